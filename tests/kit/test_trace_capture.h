// The log capture and text helper of the tag-service tests.
#pragma once

#include <string>

#include "LogCapture.h"
#include "tessel.h"

inline std::string Utf8(const char16_t *text) { return IOToUtf8(text ? text : u""); }
