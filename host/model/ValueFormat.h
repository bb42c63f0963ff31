// Text and JSON forms of values for drvhost's output. The text form follows
// the driver log's rendering: "(quality; time) body".
#pragma once

#include <string>

#include "JsonOut.h"
#include "morrow.h"

const char *TypeName(uint8_t type);
// Full text form; with unwrapSingle a one-element array shows as its element.
std::string ValueTextForm(HVALUE value, bool unwrapSingle);
// {"value":...,"type":...,"quality":...,"time":...}
Json ValueJson(HVALUE value, bool unwrapSingle);
// Its "value" alone.
Json ValueBodyJson(HVALUE value, bool unwrapSingle);
std::string IsoTime(double timestamp);
std::string LocalTimeText(double timestamp);
