// The values typed for a write, turned into the value handed to drvIO.
#pragma once

#include <string>
#include <vector>

#include "Host.h"

// The texts typed for a write to operation n2 of the table in force, as one
// value: a scalar for one text, an array for several. false, with the
// one-line reason in error and value left as it was, when a text cannot be
// written as typed; nothing may then be sent.
bool ParseWriteValues(HostContext &ctx, uint16_t n2, const std::vector<std::string> &texts, HVALUE value,
                      std::string &error);
