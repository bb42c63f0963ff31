// One line of a tag file, "name,N1,N2,N3,N4[,count]", as poll and the
// gateway's plant files read it.
#pragma once

#include <cstdint>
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

TagLineRead ReadTagLine(std::string line, TagLine &out, std::string &error);
