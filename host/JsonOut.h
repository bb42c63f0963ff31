// drvhost's JSON: objects keep the order their members were added in.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

using Json = nlohmann::ordered_json;

// One line of JSON; bytes that are not UTF-8 (a slave's text registers can
// hold any) become U+FFFD instead of failing the output.
std::string JsonText(const Json &value, int indent = -1);

// A number as drvhost has always printed it: 15 significant digits, an
// integral value without a fraction.
Json JsonNumber(double value);
