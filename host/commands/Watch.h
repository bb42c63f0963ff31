// drvhost watch: reads repeated every period, redrawn in place on a terminal.
#pragma once

#include <string>
#include <vector>

#include "Host.h"

// args: one or more addresses (plain or N1 N2 N3 N4, each with its --count
// and plain options), --period MS (default 1000), --cycles N, --hex.
int RunWatch(HostContext &ctx, const std::vector<std::string> &args);
