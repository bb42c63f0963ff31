// Reading and writing drvhost's settings files: one JSON object of numbers
// and strings.
#pragma once

#include <string>
#include <vector>

#include "morrow.h"

struct SettingEntry {
    std::string key;
    std::string text;    // a number as text, or the string
    bool quoted = false; // the file gave a string
};

// The members of the settings object in file order. On failure answers false;
// error continues "settings file 'PATH'" (" is not valid JSON: line L, column
// C: ...", " must hold one JSON object", ": the value of 'KEY' must be ...").
bool ParseSettingsText(const std::string &text, std::vector<SettingEntry> &out, std::string &error);

// The JSON text of a settings file holding the given names and values.
std::string SettingsText(const std::vector<std::pair<std::string, HVALUE>> &values);
