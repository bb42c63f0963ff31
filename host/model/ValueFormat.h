// Text and JSON forms of values for drvhost's output. The text form follows
// the driver log's rendering, "(quality; time) body", with arrays as
// "{1,2,3}"; the driver log's own "array(3;U16) {1,2,3}" on request.
#pragma once

#include <string>

#include "JsonOut.h"
#include "morrow.h"

const char *TypeName(uint8_t type);
// The elements of a value: an array's size, 1 for anything else.
uint32_t ElementCount(HVALUE value);
// Element i of an array (the value itself when it is none), as text, as JSON,
// and its type's name.
std::string ElementValueText(HVALUE value, uint32_t i);
Json ElementValueJson(HVALUE value, uint32_t i);
const char *ElementTypeName(HVALUE value, uint32_t i);
// Full text form; with unwrapSingle a one-element array shows as its element;
// with driverLogForm arrays as the driver log writes them, with their size and
// element type (--format log).
std::string ValueTextForm(HVALUE value, bool unwrapSingle, bool driverLogForm = false);
// {"value":...,"type":...,"quality":...,"time":...}
Json ValueJson(HVALUE value, bool unwrapSingle);
// Its "value" alone.
Json ValueBodyJson(HVALUE value, bool unwrapSingle);
std::string IsoTime(double timestamp);
std::string LocalTimeText(double timestamp);
