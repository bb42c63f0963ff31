// Tag lines of any text, as poll and the gateway read them: a tag, a line
// to skip, or a fault with its reason; a tag read back from its own line,
// with its numbers typed in any of the forms a user may type them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TagLine.h"

namespace {

void Require(bool holds)
{
    if (!holds) std::abort();
}

bool Same(const TagLine &a, const TagLine &b)
{
    for (int i = 0; i < 4; ++i)
        if (a.n[i] != b.n[i]) return false;
    return a.name == b.name && a.count == b.count && a.block == b.block;
}

// A number as typed: plain, with leading zeros, with a plus sign, or in hexadecimal.
std::string Typed(unsigned v, unsigned form)
{
    char text[16];
    switch (form % 4) {
    case 0: std::snprintf(text, sizeof text, "%u", v); break;
    case 1: std::snprintf(text, sizeof text, "00%u", v); break;
    case 2: std::snprintf(text, sizeof text, "+%u", v); break;
    default: std::snprintf(text, sizeof text, "0x%X", v); break;
    }
    return text;
}

} // namespace

// Byte 0: how the tag's numbers are typed again (bits 0-3), the older
// addressing (bit 4) and whether rules are checked (bit 5); the rest is the line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
    TagRules rules;
    rules.olderAddressing = data[0] & 16;
    // Odd operations address registers, N1 255 none of them.
    rules.addresses = [](uint16_t n1, uint16_t n2) -> const char * {
        return n1 != 255 && (n2 & 1) ? "register" : nullptr;
    };
    const TagRules *checked = (data[0] & 32) ? &rules : nullptr;
    TagLine tag;
    std::string error;
    const TagLineRead read = ReadTagLine(line, tag, error, checked);
    if (read == TagLineRead::Shape || read == TagLineRead::Number) {
        Require(!error.empty());
        return 0;
    }
    if (read == TagLineRead::Skip) return 0;
    Require(read == TagLineRead::Tag && tag.count >= 1);
    if (checked) Require(TagAddressFault(rules, tag.n).empty());
    if (!tag.block) Require(tag.count == 1);
    // The same tag from its own line: the name as read (no comma, no spaces
    // at its ends) and the numbers in another form.
    if (tag.name.find_first_of(",\r\n") != std::string::npos || tag.name.empty() || tag.name[0] == '#') return 0;
    std::string again = tag.name;
    for (int i = 0; i < 4; ++i) again += "," + Typed(tag.n[i], data[0] + i);
    if (tag.block) again += ", " + Typed(tag.count, data[0] >> 2);
    TagLine back;
    Require(ReadTagLine(again, back, error, checked) == TagLineRead::Tag && Same(back, tag));
    return 0;
}
