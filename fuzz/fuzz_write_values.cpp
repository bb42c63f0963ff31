// The values a user types for a write, for every operation of the default
// table and the tags outside it: refused with one line and nothing stored,
// or stored as the operation's type can carry them to the slave.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DefaultOperations.h"
#include "OperationTable.h"
#include "WriteValues.h"

namespace {

void Require(bool holds)
{
    if (!holds) std::abort();
}

HostContext *g_ctx;
std::vector<OperationRow> g_rows;

void Setup()
{
    g_ctx = new HostContext;
    g_ctx->settings = hvCreate();
    const std::string text = reinterpret_cast<const char *>(kDefaultOperationsText);
    CConfigData cfg;
    cfg.PutStr(u"VarnelModbus.ConfigFile", IOFromUtf8(text).c_str());
    cfg.CopyToHVALUE(g_ctx->settings);
    std::string error;
    Require(ReadOperationsText(text, g_rows, error));
    // The kit's special tags, the wait for silence, the slave status and an operation that is not there.
    for (long n : {0L, 9001L, 9999L, 499L}) {
        OperationRow row;
        row.number = n;
        g_rows.push_back(row);
    }
}

// An integer as a user means it, read apart from the code under test.
long long ReadWhole(const std::string &text)
{
    const char *p = text.c_str();
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    const bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    const long long m = std::strtoll(hex ? p + 2 : p, nullptr, hex ? 16 : 10);
    return negative ? -m : m;
}

// The element as stored, for the checks of its type.
void CheckElement(const OperationRow &row, bool coil, HVALUE value, uint32_t i, const std::string &text, bool nonFinite)
{
    const long type = row.Field("Type"), size = row.Field("Size");
    double d = 0;
    if (coil || type == 0 || type == 14) {
        Require(hvGetAtR64(value, i, &d) && (d == 0 || d == 1));
        return;
    }
    struct Range {
        long type;
        double min, max;
    };
    const Range ranges[] = {{1, INT8_MIN, INT8_MAX},   {2, 0, UINT8_MAX},         {3, INT8_MIN, INT8_MAX},
                            {4, INT16_MIN, INT16_MAX}, {5, INT32_MIN, INT32_MAX}, {6, 0, UINT16_MAX},
                            {7, 0, UINT32_MAX}};
    for (const Range &r : ranges)
        if (r.type == type) {
            Require(hvGetAtR64(value, i, &d) && d >= r.min && d <= r.max && std::trunc(d) == d);
            // Decimal, or hexadecimal after 0x: a leading zero is no octal.
            Require(double(ReadWhole(text)) == d);
            return;
        }
    if (type == 8 || type == 10) {
        if (!hvGetAtR64(value, i, &d)) {
            Require(nonFinite); // NaN and infinities do not convert to a whole number
            return;
        }
        if (std::isnan(d) || std::isinf(d)) {
            Require(nonFinite);
            return;
        }
        // The C library's reading of the text, rounded once to the type: a
        // text past the largest float is refused, not sent as infinity.
        if (type == 8) Require(double(std::strtof(text.c_str(), nullptr)) == d);
        if (type == 10) Require(std::strtod(text.c_str(), nullptr) == d);
        return;
    }
    if (type == 11) {
        std::vector<char> buf(text.size() + 2);
        const uint32_t n = hvGetAtSTR(value, i, buf.data(), uint32_t(buf.size()));
        Require(n == text.size() + 1 && std::string(buf.data()) == text.c_str());
        Require(long(text.size()) <= size && text.size() <= 255);
    }
}

} // namespace

// Byte 0: the operation (a row of the table, or a tag outside it); byte 1:
// NaN and infinities allowed (bit 0); the rest: the texts typed, one a line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    if (!g_ctx) Setup();
    // What a user types holds no NUL: not in argv, and /set payloads refuse it.
    if (std::memchr(data + 2, 0, size - 2)) return 0;
    const OperationRow &row = g_rows[data[0] % g_rows.size()];
    g_ctx->allowNonFinite = data[1] & 1;
    std::vector<std::string> texts;
    std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
    for (size_t at = 0; at <= rest.size() && texts.size() < 300;) {
        size_t end = rest.find('\n', at);
        if (end == std::string::npos) end = rest.size();
        texts.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    if (rest.empty()) texts.clear();
    HVALUE value = hvCreate();
    hvSetI32(value, 424242);
    std::string error;
    const bool ok = ParseWriteValues(*g_ctx, uint16_t(row.number), texts, value, error);
    if (!ok) {
        int32_t left = 0;
        Require(!error.empty() && error.find('\n') == std::string::npos);
        Require(!hvIsArray(value) && hvGetI32(value, &left) && left == 424242);
    } else {
        Require(!texts.empty() && error.empty());
        Require(texts.size() == 1 ? !hvIsArray(value) : hvGetArraySize(value) == texts.size());
        const long write = row.Field("Write");
        const bool typed = row.number != 0 && row.number != 9001 && row.number != 9999;
        if (typed)
            for (uint32_t i = 0; i < texts.size(); ++i)
                CheckElement(row, write == 5 || write == 15, value, i, texts[i], g_ctx->allowNonFinite);
    }
    hvRelease(value);
    return 0;
}
