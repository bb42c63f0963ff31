// The payload of a PREFIX/DEVICE/TAG/set message as the texts drvhost's
// write rules take, one per value.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The most bytes a payload may hold; a larger one is refused unread.
constexpr size_t kSetPayloadLimit = 64 * 1024;

// A JSON number (its digits as sent), boolean ("true", "false"), string (its
// text) or a flat array of them, of at most extent values (the tag's
// elements: 1, or the count of its tag line); false with the reason for
// anything else, a string holding a NUL included.
bool SetPayloadTexts(const std::string &payload, size_t extent, std::vector<std::string> &texts, std::string &error);
