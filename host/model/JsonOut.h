// drvhost's JSON: objects keep the order their members were added in.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

using Json = nlohmann::ordered_json;

// One line of JSON; bytes that are not UTF-8 (a slave's text registers can
// hold any) become U+FFFD instead of failing the output.
std::string JsonText(const Json &value, int indent = -1);

// A number in the shortest form that reads back as the same double, or the
// same float: an integral value below 1e15 without a fraction; null for NaN
// and infinities, which JSON has no number for.
Json JsonNumber(double value);
Json JsonNumber(float value);

// The same shortest forms as text, laid out as %g does (fixed from 1e-4 to
// below 1e15 for a double, below 1e7 for a float); "inf", "-inf" and "nan"
// as printf writes them.
std::string RealText(double value);
std::string RealText(float value);
