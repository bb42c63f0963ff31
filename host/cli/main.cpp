// drvhost: loads a driver plug-in, gives it settings, starts communication,
// reads, writes and polls tags, browses tags, opens the settings dialog.
#include <signal.h>

#include <cstdio>
#include <string>

#include "CommandTable.h"
#include "Host.h"
#include "Messages.h"
#include "Options.h"
#include "Pipeline.h"
#include "StandardStreams.h"
#include "tessel.h"

namespace {

void OnStopSignal(int signal) { g_interrupted = signal; }

// The first SIGINT or SIGTERM lets the command finish the request in flight
// and stop communication; the handler then falls back to the default, so a
// second one ends the program at once.
void CatchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    OpenMissingStandardStreams();
    HostContext ctx;
    CommandLine line;
    if (int exitCode; !ParseCommandLine(argc, argv, ctx, line, exitCode)) return exitCode;
    const CommandRow &row = *FindCommand(line.command);
    std::string &driverPath = line.driverPath;

    if (!row.loadsDriver) {
        // Its devices are drivers made in this process: no plug-in is loaded.
        StartLogCapture();
        signal(SIGPIPE, SIG_IGN);
        CatchStopSignals();
        int rc = row.run(ctx, line);
        if (g_interrupted) rc = 128 + g_interrupted;
        LogSetFailureSink(nullptr, nullptr, nullptr);
        return rc;
    }
    std::string error;
    if (driverPath.empty()) driverPath = DefaultPluginPath();
    if (!ctx.plugin.Load(driverPath, error)) {
        std::fprintf(stderr, "drvhost: %s\n", error.c_str());
        return 2;
    }
    StartLogCapture();
    signal(SIGPIPE, SIG_IGN);
    if (row.catchesStop) CatchStopSignals();

    AssembleSettings(ctx, line);

    int rc = RunCommand(ctx, line);
    ctx.plugin.StopComm(0, 0, 0, 0);
    if (OutputClosed()) rc = kOutputClosedExit;
    if (g_interrupted) rc = 128 + g_interrupted;
    LogSetFailureSink(nullptr, nullptr, nullptr);
    hvRelease(ctx.settings);
    return rc;
}
