// drvhost ops: the operations table of the settings in force, as a table or
// one JSON object per operation.
#pragma once

#include <string>

#include "Host.h"

// Prints the table read from text (the "VarnelModbus.ConfigFile" setting);
// 1 with a message on standard error when the text is not a table.
int PrintOperations(HostContext &ctx, const std::string &text);
