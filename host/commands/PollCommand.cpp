// drvhost poll TAGFILE and its options, for RunPoll.
#include "CommandEntries.h"
#include "CommandKit.h"

// Only TAGFILE is required; options left out keep the defaults of PollOptions, and an option given
// twice takes its last value.
int RunPollCommand(HostContext &ctx, const CommandLine &line)
{
    const std::vector<std::string> &args = line.args;
    // Usage must not return: args[0] is read further down without another check.
    if (args.empty()) Usage("poll needs a TAGFILE");
    PollOptions o;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--period" && i + 1 < args.size()) {
            // ++i steps onto the value before the message is built, so args[i] in it names the bad
            // value and not the option; the loop then goes on after it.
            if (!ParseU32(args[++i], o.periodMs)) Usage("--period '" + args[i] + "' is not a number of milliseconds");
        } else if (args[i] == "--cycles" && i + 1 < args.size()) {
            uint32_t c;
            if (!ParseU32(args[++i], c) || c == 0) Usage("--cycles '" + args[i] + "' must be a positive number");
            o.cycles = c;
        } else if (args[i] == "--no-merge") {
            o.merge = false;
        } else if (args[i] == "--quiet") {
            o.quiet = true;
        } else if (args[i] == "--parallel" && i + 1 < args.size()) {
            if (!ParseU32(args[++i], o.parallel) || o.parallel == 0 || o.parallel > 256)
                Usage("--parallel '" + args[i] + "' must be a number from 1 to 256");
        } else {
            Usage("poll: unexpected argument '" + args[i] + "'");
        }
    }
    return RunPoll(ctx, args[0], o);
}
