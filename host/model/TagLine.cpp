/*
 * Parses one line of a tag file into a TagLine, either with its numbers or with a plain address.
 * ReadTagLine splits and checks the fields, has ResolveTagLine fetch the numbers of a plain tag
 * through the caller's rules, and ends with TagAddressFault, which refuses an N4 that would wrap.
 * Without a resolver a plain tag comes back unresolved, and its n must not be used until
 * ResolveTagLine has succeeded.
 */
#include "TagLine.h"

#include <sstream>
#include <vector>

#include "ParseNumber.h"

std::string TagAddressFault(const TagRules &rules, const uint16_t n[4])
{
    // Only N4 0 can wrap: the driver sends N4 - 1, and 0 - 1 in 16 bits is 65535.
    if (!rules.olderAddressing || n[3] != 0 || !rules.addresses) return {};
    const char *what = rules.addresses(n[0], n[1]);
    if (!what) return {};
    const std::string kind = what;
    return "address 0 with older addressing (VarnelModbus.Olderaddr = 1) reaches " + kind + " 65535; " + kind +
           "s count from 1 here, or set VarnelModbus.Olderaddr = 0";
}

bool ResolveTagLine(const TagRules &rules, TagLine &tag, std::string &error)
{
    // Makes a second call harmless. The flag is set only after success, so a failed tag can be
    // tried again.
    if (tag.resolved) return true;
    if (!rules.resolve) {
        error = "the plain address '" + tag.address + "' cannot be resolved here";
        return false;
    }
    if (!rules.resolve(tag, error)) return false;
    tag.resolved = true;
    return true;
}

TagLineRead ReadTagLine(std::string line, TagLine &out, std::string &error, const TagRules *rules)
{
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') return TagLineRead::Skip;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    // Nothing is read after a closing comma, so p,1,2,0,7, has five fields.
    while (std::getline(ss, f, ',')) {
        size_t a = f.find_first_not_of(" \t"), b = f.find_last_not_of(" \t");
        fields.push_back(a == std::string::npos ? "" : f.substr(a, b - a + 1));
    }
    // A colon in the second field decides the form, as a tag number cannot hold one.
    const bool plain = fields.size() >= 2 && fields[1].find(':') != std::string::npos;
    if (plain ? fields.size() > 5 : (fields.size() < 5 || fields.size() > 6)) {
        error = "expected name,N1,N2,N3,N4[,count] or name,KIND:ADDRESS[,TYPE[,ORDER[,COUNT]]]";
        return TagLineRead::Shape;
    }
    // Reset only after the field count is right, so a Skip or Shape result leaves out alone.
    out = TagLine{};
    out.name = fields[0];
    if (plain) {
        out.address = fields[1];
        if (fields.size() > 2) out.as = fields[2];
        if (fields.size() > 3) out.order = fields[3];
        out.resolved = false;
        if (fields.size() == 5) {
            unsigned long long v = 0;
            if (!ParseUnsigned(fields[4], 65535, v) || v == 0) {
                error = "'" + fields[4] + "' is not a valid count (1 to 65535)";
                return TagLineRead::Number;
            }
            out.count = static_cast<uint16_t>(v);
            // A given count makes a block even when it is 1.
            out.block = true;
        }
        if (!rules || !rules->resolve) return TagLineRead::Tag;
        if (!ResolveTagLine(*rules, out, error)) {
            error = "tag '" + out.name + "': " + error;
            return TagLineRead::Number;
        }
    }
    for (size_t i = 1; !plain && i < fields.size(); ++i) {
        unsigned long long v = 0;
        // Field 5 is the count, which may not be 0; the tag numbers before it may.
        if (!ParseUnsigned(fields[i], 65535, v) || (i == 5 && v == 0)) {
            error = "'" + fields[i] + "' is not a valid " + (i == 5 ? "count (1 to 65535)" : "tag number (0 to 65535)");
            return TagLineRead::Number;
        }
        if (i < 5)
            out.n[i - 1] = static_cast<uint16_t>(v);
        else
            out.count = static_cast<uint16_t>(v);
    }
    if (!plain) out.block = fields.size() == 6;
    if (rules) {
        const std::string fault = TagAddressFault(*rules, out.n);
        if (!fault.empty()) {
            error = "tag '" + out.name + "': " + fault;
            return TagLineRead::Number;
        }
    }
    return TagLineRead::Tag;
}
