// One line of a tag file, "name,N1,N2,N3,N4[,count]" or, with a plain
// address, "name,[ID:]KIND:ADDRESS[,TYPE[,ORDER[,COUNT]]]", as poll and the
// gateway's plant files read it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct TagLine {
    std::string name;
    uint16_t n[4] = {};
    uint16_t count = 1;
    bool block = false; // a count given: read as a block of count elements
    // The plain form as the line gives it: [ID:]KIND:ADDRESS, the type and
    // the order (empty for their defaults); an empty address for the numbers.
    std::string address, as, order;
    bool resolved = true; // n holds the tag's numbers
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
    // Gives a tag of the plain form its numbers, as a plain address on the
    // command line gets them; false with the reason. Unset: the tag stays
    // unresolved.
    std::function<bool(TagLine &tag, std::string &error)> resolve;
};

// The tag's numbers from its plain form through rules.resolve (nothing to do
// for the numbers' form); false with the reason.
bool ResolveTagLine(const TagRules &rules, TagLine &tag, std::string &error);

// Empty when the tag reaches what its numbers say, else why not, in one line.
std::string TagAddressFault(const TagRules &rules, const uint16_t n[4]);

// Without rules only the numbers' range is checked, and a plain tag stays
// unresolved; with them a plain tag is resolved, and a tag that cannot be or
// that TagAddressFault refuses is a Number fault as well.
TagLineRead ReadTagLine(std::string line, TagLine &out, std::string &error, const TagRules *rules = nullptr);
