/*
 * Parses one line of a tag file: it drops a trailing carriage return, skips blanks and comments,
 * splits at commas and checks each number. The result tells the caller which case applied, and out
 * is complete only for Tag.
 */
#include "TagLine.h"

#include <cstdlib>
#include <sstream>
#include <vector>

TagLineRead ReadTagLine(std::string line, TagLine &out, std::string &error)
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
        char *end = nullptr;
        // Base 0 also accepts hexadecimal and octal, so "0x10" is 16 and "010" is 8.
        unsigned long v = std::strtoul(fields[i].c_str(), &end, 0);
        // strtoul takes an empty text as 0 and accepts a minus sign, so both are refused
        // separately.
        if (fields[i].empty() || *end || v > 65535 || fields[i][0] == '-' || (i == 5 && v == 0)) {
            error = "'" + fields[i] + "' is not a valid " + (i == 5 ? "count (1 to 65535)" : "tag number (0 to 65535)");
            return TagLineRead::Number;
        }
        if (i < 5)
            out.n[i - 1] = static_cast<uint16_t>(v);
        else
            out.count = static_cast<uint16_t>(v);
    }
    out.block = fields.size() == 6;
    return TagLineRead::Tag;
}
