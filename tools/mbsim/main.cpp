/*
 * Fills the options and the slave memory, then installs signal handling and the deadline, and
 * serves TCP or a serial line until that call returns its exit code.
 */
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "StandardStreams.h"
#include "options.h"
#include "plant.h"
#include "serve.h"
#include "transports.h"

using namespace mbsim;

namespace {

void OnSignal(int) { g_stop = true; }

} // namespace

int main(int argc, char **argv)
{
    // Comes before any other file or socket is opened, or one could take a missing stream's
    // number.
    OpenMissingStandardStreams();
    std::vector<std::string> presets;
    ParseArguments(argc, argv, presets);
    // Presets go first, so --set is applied after them wherever it stands.
    for (const std::string &p : presets) ApplyPreset(p);
    for (const std::string &s : g_options.sets) ApplySet(s);
    for (const Options::Soe &soe : g_options.soe) ApplySoe(soe);

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    g_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(g_options.maxSeconds);
    WriteCounter(0);

    int rc = g_options.serial.empty() ? ServeTcp() : ServeSerial();
    std::printf("mbsim: %llu requests received\n", static_cast<unsigned long long>(g_requests.load()));
    std::fflush(stdout);
    return rc;
}
