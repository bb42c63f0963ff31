// The setting keys drvhost accepts: those the kit and the plug-in declare in
// the parameter table, so that a misspelt key is not silently ignored.
#pragma once

#include <string>

// Whether the kit or the loaded plug-in declares key (compared ignoring case).
bool IsKnownSettingKey(const std::string &key);
// The declared key nearest to key, for a "did you mean" suggestion.
std::string NearestSettingKey(const std::string &key);
