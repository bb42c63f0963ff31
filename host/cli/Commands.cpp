/*
 * Runs one drvhost command and returns its exit status. RunCommand picks the branch by name; poll,
 * watch, scan and the like go to their own functions, while read, write and status are carried out
 * here. Those three share one path: start the driver's communication, make one call with a value
 * handle, print the result or the failure, release the handles, then stop communication.
 * InitRequest must fill a request before its value and status handles are set, because it clears
 * the whole structure. Output follows ctx.format, as plain text or as one JSON object.
 */
#include "Commands.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "AnswerBytes.h"
#include "JsonOut.h"
#include "Keys.h"
#include "OperationTable.h"
#include "Operations.h"
#include "Options.h"
#include "ParseNumber.h"
#include "PlainAddress.h"
#include "Scan.h"
#include "ValueFormat.h"
#include "Watch.h"
#include "WriteValues.h"
#include "gateway/Gateway.h"

// This type can be written from a signal handler while ordinary code reads it.
volatile sig_atomic_t g_interrupted = 0;

namespace {

bool ParseU16(const std::string &s, uint16_t &out)
{
    unsigned long long v;
    // The upper bound passed to ParseUnsigned makes the narrowing below lossless. On failure out
    // keeps its old value, so callers' defaults survive.
    if (!ParseUnsigned(s, 65535, v)) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

bool ParseU32(const std::string &s, uint32_t &out)
{
    unsigned long long v;
    if (!ParseUnsigned(s, 0xFFFFFFFFull, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool StartComm(HostContext &ctx)
{
    CheckLinkNamed(ctx);
    // The log is emptied before the start so that what is captured afterwards belongs to this
    // attempt.
    ClearCapturedLog();
    if (ctx.plugin.StartComm(0, 0, 0, 0) == 1) return true;
    // The failure is reported here, so callers only return 1, and they do not call StopComm for a
    // start that did not succeed.
    ReportFailure(ctx, "drvStartComm failed", 0);
    return false;
}

void StopComm(HostContext &ctx) { ctx.plugin.StopComm(0, 0, 0, 0); }

void PrintValue(HostContext &ctx, HVALUE value, bool unwrap)
{
    if (ctx.format == OutputFormat::Json) {
        Json line{{"ok", true}};
        // The value's fields are merged after "ok", which gives one flat object.
        line.update(ValueJson(value, unwrap));
        std::printf("%s\n", JsonText(line).c_str());
    } else
        std::printf("%s\n", ValueTextForm(value, unwrap).c_str());
}

void PrintOk(HostContext &ctx)
{
    if (ctx.format == OutputFormat::Json)
        std::printf("%s\n", JsonText(Json{{"ok", true}}).c_str());
    else
        std::printf("ok\n");
}

void ParseTag(HostContext &ctx, const std::vector<std::string> &args, size_t at, uint16_t n[4])
{
    static const char *names[] = {"N1", "N2", "N3", "N4"};
    // The four numbers must be present from index at on; the loop below reads them without further
    // checks of the size.
    if (args.size() < at + 4) Usage("the command needs the four tag numbers N1 N2 N3 N4");
    for (int i = 0; i < 4; ++i)
        if (!ParseU16(args[at + i], n[i]))
            Usage(std::string("tag number ") + names[i] + " '" + args[at + i] + "' is not a number from 0 to 65535");
    // The address is checked only once all four numbers are known to fit 16 bits.
    CheckTagAddress(ctx, n);
}

// A status value: a number when it reads as one, else the text.
HVALUE ParseStatusValue(const std::string &text)
{
    // The caller owns the returned handle and must release it. Readings are tried from narrow to
    // wide: -5 becomes I32, 3000000000 becomes U32, then a real, then a string.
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

int CmdRead(HostContext &ctx, std::vector<std::string> args)
{
    std::string why;
    // args is a copy because a plain address is rewritten in it. From here on the tag numbers
    // stand at 0 to 3 and options start at 4.
    if (!ExpandPlainAddress(ctx, args, false, why)) Usage(why);
    uint16_t n[4];
    ParseTag(ctx, args, 0, n);
    // A count of 0 means that --count was not given, which is why a typed 0 is refused below.
    // --first 0 is valid, so it needs its own flag.
    uint16_t count = 0, first = 0;
    bool haveFirst = false, hex = false;
    for (size_t i = 4; i < args.size(); ++i) {
        if (args[i] == "--hex") {
            hex = true;
        } else if (args[i] == "--count" && i + 1 < args.size()) {
            if (!ParseU16(args[++i], count) || count == 0)
                Usage("--count '" + args[i] + "' must be a number from 1 to 65535");
        } else if (args[i] == "--first" && i + 1 < args.size()) {
            if (!ParseU16(args[++i], first)) Usage("--first '" + args[i] + "' must be a number from 0 to 65535");
            haveFirst = true;
        } else {
            Usage("read: unexpected argument '" + args[i] + "'");
        }
    }
    if (!StartComm(ctx)) return 1;
    IOTagRequest r;
    // --first selects the element read only together with --count; without a count the request
    // stays a single value.
    uint16_t service = count ? (haveFirst ? ReadBlockElement : ReadBlock) : ReadValue;
    InitRequest(r, service, n, count ? count : 1, first);
    if (haveFirst && count) {
        // The block must reach from its start to the last element wanted: --first 10 --count 5
        // reads elements 10 to 14 of a block of 15. The sum is limited so that it fits the 16-bit
        // blockSize.
        if (uint32_t(first) + count > 65535) Usage("--first plus --count must stay below 65536");
        r.blockSize = static_cast<uint16_t>(first + count);
    }
    HVALUE value = hvCreate();
    r.value = value;
    // The capture has to exist before the call whose answer it is to show.
    std::unique_ptr<AnswerCapture> capture(hex ? new AnswerCapture : nullptr);
    int32_t rc = CallIO(ctx, r, value);
    int exitCode = 0;
    if (rc == 1) {
        // Only a read without --count is unwrapped: --count 1 still prints an array, so the output
        // of a block read keeps its shape for any count.
        if (capture)
            PrintValueWithHex(ctx, value, count == 0, *capture);
        else
            PrintValue(ctx, value, count == 0);
    } else {
        ReportFailure(ctx, "read failed", 0);
        exitCode = 1;
    }
    hvRelease(value);
    StopComm(ctx);
    return exitCode;
}

int CmdWrite(HostContext &ctx, std::vector<std::string> args)
{
    std::string why;
    if (!ExpandPlainAddress(ctx, args, true, why)) Usage(why);
    uint16_t n[4];
    ParseTag(ctx, args, 0, n);
    if (args.size() < 5) Usage("write needs a VALUE after the tag numbers");
    size_t values = args.size() - 4;
    // The element count in the request has 16 bits, so more values could not be stated.
    if (values > 65535) Usage("too many values");
    HVALUE value = hvCreate();
    std::string refusal;
    // The values are parsed before communication starts, so a refused value never reaches the
    // driver.
    if (!ParseWriteValues(ctx, n[1], std::vector<std::string>(args.begin() + 4, args.end()), value, refusal)) {
        hvRelease(value);
        Usage(refusal);
    }
    if (!StartComm(ctx)) {
        hvRelease(value);
        return 1;
    }
    IOTagRequest r;
    // The service must match the shape ParseWriteValues made: one value is a scalar, several are
    // an array.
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
        // note was zeroed, so a status that holds no string counts as no note.
        if (!note[0]) {
            PrintOk(ctx);
        } else if (ctx.format == OutputFormat::Json) {
            std::printf("%s\n", JsonText(Json{{"ok", true}, {"note", note}}).c_str());
        } else {
            // The note goes to standard error, so a script reading standard output still sees just
            // "ok".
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

int CmdStatus(HostContext &ctx, const std::vector<std::string> &args)
{
    if (args.empty() || args.size() > 2) Usage("status needs NAME and optionally VALUE");
    if (!StartComm(ctx)) return 1;
    // One handle serves both directions: filled for a set, empty and to be filled by the driver
    // for a get.
    HVALUE value = args.size() == 2 ? ParseStatusValue(args[1]) : hvCreate();
    // Drops what the start logged, so the reasons printed below concern this call alone.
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
            // The JSON form carries a fixed status text; the driver's captured reasons appear only
            // in the text form.
            std::printf("%s\n", JsonText(Json{{"ok", false}, {"error", what}, {"status", "0x80070057"}}).c_str());
        } else {
            std::fprintf(stderr, "drvhost: %s\n", what.c_str());
            for (auto &line : CapturedReasons()) std::fprintf(stderr, "drvhost: driver: %s\n", line.c_str());
        }
        exitCode = 1;
    }
    hvRelease(value);
    StopComm(ctx);
    return exitCode;
}

} // namespace

void InitRequest(IOTagRequest &r, uint16_t service, const uint16_t n[4], uint16_t count, uint16_t first)
{
    // Fields not set below, the value and status handles among them, start as zero.
    std::memset(&r, 0, sizeof r);
    r.version = 6;
    r.service = service;
    r.elementCount = count;
    r.firstElement = first;
    // A service with the block bit covers count elements and any other covers one. CmdRead
    // enlarges this afterwards when --first is given.
    r.blockSize = (service & IO_SVC_BLOCK) ? count : 1;
    r.n1 = n[0];
    r.n2 = n[1];
    r.n3 = n[2];
    r.n4 = n[3];
}

int RunCommand(HostContext &ctx, const CommandLine &line, const char *self)
{
    const std::string &command = line.command, &settingsPath = line.settingsPath;
    const std::vector<std::string> &args = line.args;
    int rc = 0;
    if (command == "read") {
        rc = CmdRead(ctx, args);
    } else if (command == "write") {
        rc = CmdWrite(ctx, args);
    } else if (command == "status") {
        rc = CmdStatus(ctx, args);
    } else if (command == "browse") {
        if (!args.empty()) Usage("browse takes no arguments");
        rc = RunBrowse(ctx);
    } else if (command == "dialog") {
        if (!args.empty()) Usage("dialog takes no arguments");
        // Any result other than 1 counts as cancelled: the file stays untouched and the exit
        // status is 0.
        if (ctx.plugin.DriverDialog(nullptr) == 1) {
            CConfigData edited(ctx.settings);
            if (!SaveSettingsFile(edited, settingsPath)) {
                // errno is read right after the failed save, before another call can change it.
                std::fprintf(stderr, "drvhost: cannot write settings file '%s': %s\n", settingsPath.c_str(),
                             std::strerror(errno));
                rc = 1;
            } else {
                std::printf("settings saved to %s\n", settingsPath.c_str());
            }
        } else {
            std::printf("cancelled, nothing saved\n");
        }
    } else if (command == "poll") {
        if (args.empty()) Usage("poll needs a TAGFILE");
        PollOptions o;
        // The tag file is argument 0, so options start at 1.
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--period" && i + 1 < args.size()) {
                if (!ParseU32(args[++i], o.periodMs))
                    Usage("--period '" + args[i] + "' is not a number of milliseconds");
            } else if (args[i] == "--cycles" && i + 1 < args.size()) {
                uint32_t c;
                // Parsed into a local first, so o.cycles keeps its default unless a positive
                // number was given.
                if (!ParseU32(args[++i], c) || c == 0) Usage("--cycles '" + args[i] + "' must be a positive number");
                o.cycles = c;
            } else if (args[i] == "--no-merge") {
                o.merge = false;
            } else if (args[i] == "--quiet") {
                o.quiet = true;
            } else if (args[i] == "--parallel" && i + 1 < args.size()) {
                // The range is tested after parsing, since ParseU32 accepts 0 and values far above
                // 256.
                if (!ParseU32(args[++i], o.parallel) || o.parallel == 0 || o.parallel > 256)
                    Usage("--parallel '" + args[i] + "' must be a number from 1 to 256");
            } else {
                Usage("poll: unexpected argument '" + args[i] + "'");
            }
        }
        rc = RunPoll(ctx, args[0], o);
    } else if (command == "demo") {
        rc = RunDemo(ctx, self);
    } else if (command == "keys") {
        if (!args.empty()) Usage("keys takes no arguments");
        rc = PrintSettingKeys(ctx);
    } else if (command == "watch") {
        rc = RunWatch(ctx, args);
    } else if (command == "scan") {
        rc = RunScan(ctx, args);
    } else if (command == "gateway") {
        rc = RunGateway(args);
    } else if (command == "ops") {
        if (!args.empty()) Usage("ops takes no arguments");
        std::u16string text;
        CConfigData(ctx.settings).GetStr(u"VarnelModbus.ConfigFile", text);
        rc = PrintOperations(ctx, IOToUtf8(text));
    }
    return rc;
}
