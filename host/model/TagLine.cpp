#include "TagLine.h"

#include <sstream>
#include <vector>

#include "ParseNumber.h"

std::string TagAddressFault(const TagRules &rules, const uint16_t n[4])
{
    if (!rules.olderAddressing || n[3] != 0 || !rules.addresses) return {};
    const char *what = rules.addresses(n[0], n[1]);
    if (!what) return {};
    const std::string kind = what;
    return "address 0 with older addressing (VarnelModbus.Olderaddr = 1) reaches " + kind + " 65535; " + kind +
           "s count from 1 here, or set VarnelModbus.Olderaddr = 0";
}

TagLineRead ReadTagLine(std::string line, TagLine &out, std::string &error, const TagRules *rules)
{
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') return TagLineRead::Skip;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ',')) {
        size_t a = f.find_first_not_of(" \t"), b = f.find_last_not_of(" \t");
        fields.push_back(a == std::string::npos ? "" : f.substr(a, b - a + 1));
    }
    if (fields.size() < 5 || fields.size() > 6) {
        error = "expected name,N1,N2,N3,N4[,count]";
        return TagLineRead::Shape;
    }
    out = TagLine{};
    out.name = fields[0];
    for (size_t i = 1; i < fields.size(); ++i) {
        unsigned long long v = 0;
        if (!ParseUnsigned(fields[i], 65535, v) || (i == 5 && v == 0)) {
            error = "'" + fields[i] + "' is not a valid " + (i == 5 ? "count (1 to 65535)" : "tag number (0 to 65535)");
            return TagLineRead::Number;
        }
        if (i < 5)
            out.n[i - 1] = static_cast<uint16_t>(v);
        else
            out.count = static_cast<uint16_t>(v);
    }
    out.block = fields.size() == 6;
    if (rules) {
        const std::string fault = TagAddressFault(*rules, out.n);
        if (!fault.empty()) {
            error = "tag '" + out.name + "': " + fault;
            return TagLineRead::Number;
        }
    }
    return TagLineRead::Tag;
}
