// drvhost status: drvGetStatus of a name, or drvSetStatus with a value.
#include <climits>
#include <cstdio>

#include "CommandEntries.h"
#include "CommandKit.h"
#include "ParseNumber.h"

namespace {

// A status value: a number when it reads as one, else the text.
HVALUE ParseStatusValue(const std::string &text)
{
    // Tried from narrow to wide: "42" becomes an I32, "3000000000" a U32, and "5000000000", too
    // big for both, goes on to ParseReal. The caller releases the handle.
    HVALUE v = hvCreate();
    long long n;
    double r;
    if (ParseInteger(text, n) && n >= INT32_MIN && n <= INT32_MAX)
        hvSetI32(v, static_cast<int32_t>(n));
    else if (ParseInteger(text, n) && n >= 0 && n <= 0xFFFFFFFFll)
        hvSetU32(v, static_cast<uint32_t>(n));
    else if (ParseReal(text, r))
        hvSetR64(v, r);
    else
        hvSetSTR(v, text.c_str());
    return v;
}

} // namespace

// One argument reads the status, two set it. Returns 0 on success and 1 when the start or the call
// fails.
int RunStatusCommand(HostContext &ctx, const CommandLine &line)
{
    const std::vector<std::string> &args = line.args;
    if (args.empty() || args.size() > 2) Usage("status needs NAME and optionally VALUE");
    if (!StartComm(ctx)) return 1;
    // A set sends the typed value and a get needs a fresh handle for the answer; either way there
    // is one handle to release at the end.
    HVALUE value = args.size() == 2 ? ParseStatusValue(args[1]) : hvCreate();
    // Clears older lines, so that CapturedReasons below gives the reasons of this call and not
    // those of StartComm.
    ClearCapturedLog();
    int32_t rc =
        args.size() == 2 ? ctx.plugin.SetStatus(args[0].c_str(), value) : ctx.plugin.GetStatus(args[0].c_str(), value);
    int exitCode = 0;
    if (rc == 1) {
        if (args.size() == 2)
            PrintOk(ctx);
        else
            PrintValue(ctx, value, false);
    } else {
        std::string what = (args.size() == 2 ? "drvSetStatus('" : "drvGetStatus('") + args[0] + "') failed";
        if (ctx.format == OutputFormat::Json) {
            std::printf("%s\n", JsonText(Json{{"ok", false}, {"error", what}, {"status", "0x80070057"}}).c_str());
        } else {
            std::fprintf(stderr, "drvhost: %s\n", what.c_str());
            for (auto &reason : CapturedReasons()) std::fprintf(stderr, "drvhost: driver: %s\n", reason.c_str());
        }
        exitCode = 1;
    }
    hvRelease(value);
    StopComm(ctx);
    return exitCode;
}
