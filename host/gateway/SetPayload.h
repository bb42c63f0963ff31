// The payload of a PREFIX/DEVICE/TAG/set message as the texts drvhost's
// write rules take, one per value.
#pragma once

#include <string>
#include <vector>

// A JSON number (its digits as sent), boolean ("true", "false"), string (its
// text) or a flat array of them; false with the reason for anything else.
bool SetPayloadTexts(const std::string &payload, std::vector<std::string> &texts, std::string &error);
