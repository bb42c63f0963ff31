// A small JSON reader for settings files and a writer for drvhost's output.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    bool integral = false; // the number was written without fraction or exponent
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members; // in file order
};

// Parses a whole document; on failure answers false and describes the error
// with its line and column.
bool ParseJson(const std::string &text, JsonValue &out, std::string &error);

std::string JsonQuote(const std::string &text);
