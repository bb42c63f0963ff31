// One line of a tag file, "name,N1,N2,N3,N4[,count]", as poll and the
// gateway's plant files read it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct TagLine {
    std::string name;
    uint16_t n[4] = {};
    uint16_t count = 1;
    bool block = false; // a sixth field: read as a block of count elements
};

enum class TagLineRead {
    Tag,    // out holds the tag
    Skip,   // a blank line or a comment
    Shape,  // not five or six fields; error says what a line holds
    Number, // a field that is no tag number or count; error names it
};

// What a tag's numbers are checked against beyond their range. The driver's
// older addressing sends N4 - 1, so N4 0 of a register or coil operation
// would reach address 65535 of the slave.
struct TagRules {
    bool olderAddressing = false;
    // What N4 of operation n2 addresses ("register", "coil", ...), or nullptr
    // when it is no register or coil address.
    std::function<const char *(uint16_t n1, uint16_t n2)> addresses;
};

// Empty when the tag reaches what its numbers say, else why not, in one line.
std::string TagAddressFault(const TagRules &rules, const uint16_t n[4]);

// Without rules only the numbers' range is checked; with them a tag that
// TagAddressFault refuses is a Number fault as well.
TagLineRead ReadTagLine(std::string line, TagLine &out, std::string &error, const TagRules *rules = nullptr);
