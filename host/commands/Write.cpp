// drvhost write: one value, or several from the address on.
#include <cstdio>

#include "CommandEntries.h"
#include "CommandKit.h"
#include "PlainAddress.h"
#include "WriteValues.h"

int RunWriteCommand(HostContext &ctx, const CommandLine &line)
{
    std::vector<std::string> args = line.args;
    std::string why;
    if (!ExpandPlainAddress(ctx, args, true, why)) Usage(why);
    uint16_t n[4];
    ParseTag(ctx, args, 0, n);
    if (args.size() < 5) Usage("write needs a VALUE after the tag numbers");
    size_t values = args.size() - 4;
    if (values > 65535) Usage("too many values");
    HVALUE value = hvCreate();
    std::string refusal;
    if (!ParseWriteValues(ctx, n[1], std::vector<std::string>(args.begin() + 4, args.end()), value, refusal)) {
        hvRelease(value);
        Usage(refusal);
    }
    if (!StartComm(ctx)) {
        hvRelease(value);
        return 1;
    }
    IOTagRequest r;
    InitRequest(r, values == 1 ? WriteValue : WriteBlock, n, static_cast<uint16_t>(values), 0);
    HVALUE status = hvCreate();
    r.value = value;
    r.status = status;
    int32_t rc = CallIO(ctx, r, value);
    int exitCode = 0;
    if (rc == 1) {
        // A write the driver split over several requests was not done at once: its status text says so.
        char note[512] = {};
        if (hvGetType(status) == HV_STR) hvGetSTR(status, note, sizeof note);
        if (!note[0]) {
            PrintOk(ctx);
        } else if (ctx.format == OutputFormat::Json) {
            std::printf("%s\n", JsonText(Json{{"ok", true}, {"note", note}}).c_str());
        } else {
            PrintOk(ctx);
            std::fprintf(stderr, "drvhost: note: %s\n", note);
        }
    } else {
        ReportFailure(ctx, "write failed", status);
        exitCode = 1;
    }
    hvRelease(status);
    hvRelease(value);
    StopComm(ctx);
    return exitCode;
}
