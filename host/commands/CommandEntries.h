// The commands of drvhost's table that live in this folder, each as the
// table runs it: the context with the settings in force and the command line.
#pragma once

#include "Host.h"
#include "Options.h"

int RunReadCommand(HostContext &ctx, const CommandLine &line);
int RunWriteCommand(HostContext &ctx, const CommandLine &line);
int RunStatusCommand(HostContext &ctx, const CommandLine &line);
int RunDialogCommand(HostContext &ctx, const CommandLine &line);
int RunPollCommand(HostContext &ctx, const CommandLine &line);
