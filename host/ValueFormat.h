// Text and JSON forms of values for drvhost's output. The text form follows
// the driver log's rendering: "(quality; time) body".
#pragma once

#include <string>

#include "morrow.h"

const char *TypeName(uint8_t type);
// Full text form; with unwrapSingle a one-element array shows as its element.
std::string ValueTextForm(HVALUE value, bool unwrapSingle);
// {"ok":true,"value":...,"type":...,"quality":...,"time":...} without the braces' leading ok.
std::string ValueJsonFields(HVALUE value, bool unwrapSingle);
std::string IsoTime(double timestamp);
std::string LocalTimeText(double timestamp);
