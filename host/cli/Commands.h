// drvhost's commands and their dispatch.
#pragma once

#include "Host.h"
#include "Options.h"

// Runs line.command on the loaded driver with the settings in force; the exit status.
int RunCommand(HostContext &ctx, const CommandLine &line, const char *self);
