// drvhost: loads a driver plug-in, gives it settings, starts communication,
// reads, writes and polls tags, browses tags, opens the settings dialog.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include "AnswerBytes.h"
#include "Host.h"
#include "gateway/Gateway.h"
#include "InputFile.h"
#include "JsonOut.h"
#include "Keys.h"
#include "Messages.h"
#include "Operations.h"
#include "Pipeline.h"
#include "ParseNumber.h"
#include "PlainAddress.h"
#include "Scan.h"
#include "SettingKeys.h"
#include "SettingsFile.h"
#include "StandardStreams.h"
#include "TargetUrl.h"
#include "ValueFormat.h"
#include "Watch.h"
#include "WriteValues.h"
#include "tessel.h"

// Zero until a stop signal arrives, then its number. It lies outside the unnamed namespace, so
// other sources can link to it; main turns it into the exit status, 130 for SIGINT (128 + 2).
volatile sig_atomic_t g_interrupted = 0;

namespace {

// Printed on standard output by --help. The gateway-worker command is accepted by main but not
// listed here.
const char kUsage[] =
    "usage: drvhost [--driver PATH] [--target URL] [--settings FILE.json] [--operations FILE] [-s KEY=VALUE]...\n"
    "               [--log FILE] [--verbose] [--format text|json|csv] [--allow-unknown-keys] [--allow-nonfinite]\n"
    "               [--version] COMMAND ARGS...\n"
    "\n"
    "  read   ADDRESS [--count C] [--first F] [--hex]  ReadValue, or ReadBlock of C elements\n"
    "  write  ADDRESS VALUE [VALUE...]              WriteValue, or WriteBlock for several values\n"
    "  poll   TAGFILE [--period MS] [--cycles N] [--no-merge] [--quiet] [--parallel N]\n"
    "  browse                                       the tag browser tree\n"
    "  status NAME [VALUE]                          drvGetStatus / drvSetStatus\n"
    "  dialog                                       the settings dialog; accepted changes are saved to --settings\n"
    "  demo                                         starts mbsim on loopback and polls it\n"
    "  ops                                          the operations table in force, with each plain form\n"
    "  keys                                         every setting key with its type and default\n"
    "  gateway [--check] PLANT.toml                 polls a plant's devices and publishes them to MQTT\n"
    "  watch  ADDRESS [ADDRESS...] [--period MS] [--cycles N] [--hex]   a read repeated, redrawn in place\n"
    "  scan   [--ids A-B] [--timeout MS] [ADDRESS | --function CODE] [--bauds LIST] [--parities LIST]\n"
    "                                               which slave ids answer\n"
    "\n"
    "  ADDRESS is N1 N2 N3 N4 (slave, operation, bit, address) or plain: KIND:ADDR [--as TYPE]\n"
    "          [--order ORDER] [--base 0|1] [--id SLAVE]; KIND coil di hr ir; TYPE int16 uint16 (default)\n"
    "          int32 uint32 float double text:N bcd16 bcd32; ORDER ABCD (default) CDAB BADC DCBA;\n"
    "          --base 1 counts addresses from 1; --id defaults to 1. read, write, watch and scan may\n"
    "          take the target URL as their first argument: drvhost read tcp://HOST hr:100 --as float\n"
    "  --hex         the raw registers in hexadecimal beside the decoded value\n"
    "\n"
    "  --target URL  the link in one word, for the settings it stands for (-s after it still wins):\n"
    "                tcp://HOST[:PORT] udp://HOST[:PORT] tls://HOST[:PORT] (ports 502, tls 802),\n"
    "                rtu+tcp://HOST[:PORT] ascii+tcp://HOST[:PORT] (that framing over a TCP gateway),\n"
    "                rtu:///dev/ttyUSB0?baud=19200&parity=even&data=8&stop=1, ascii:///dev/ttyS0?...\n"
    "  --format csv  poll only: a header line, then one row per tag per cycle\n"
    "  --verbose     the driver's lines about its own course too (\"Selected RTU mode!\"), on standard error\n"
    "  --allow-unknown-keys  -s and --settings keys that neither the kit nor the driver declares\n"
    "  --allow-nonfinite     float and double writes may take nan, inf and -inf\n"
    "\n"
    "Write values are checked against the operation's type before anything is sent:\n"
    "  integers decimal or 0x hexadecimal within the type's range; floats in C-locale form (1.5, -2e3);\n"
    "  bits 0, 1, on, off, true, false (any case); BCD at most 4 digits (2 bytes) or 8 (4 bytes);\n"
    "  text at most the operation's size. A refused value is a usage error and nothing is sent.\n"
    "\n"
    "Exit status: 0 success, 1 the driver refused or failed, 2 usage error;\n"
    "128 + the signal number when SIGINT or SIGTERM ended the command; 141 when the output was closed.\n";

// Does nothing but store the number, since little else is allowed in a signal handler.
void OnStopSignal(int signal) { g_interrupted = signal; }

// The first SIGINT or SIGTERM lets the command finish the request in flight
// and stop communication; the handler then falls back to the default, so a
// second one ends the program at once.
void CatchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a blocking read or write can come back with EINTR, which is why the file
    // loops below retry it. The reset is per signal: a SIGTERM after a first SIGINT still goes
    // through the handler once.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// std::exit does not unwind the stack, so the callers' locals are not destroyed and code after a
// call to Usage never runs.
[[noreturn]] void Usage(const std::string &message)
{
    std::fprintf(stderr, "drvhost: %s\nsee drvhost --help\n", message.c_str());
    std::exit(2);
}

// Set while the options are parsed. Keys are checked only after that, so the option may stand
// before or after the -s it is meant for.
bool g_allowUnknownKeys = false;

// A key neither the kit nor the plug-in declares would be ignored, and the
// link would run on a default the user meant to replace.
void CheckSettingKey(const std::string &key, const std::string &where)
{
    // main calls this after the plug-in is loaded, because the plug-in's own keys count as known
    // too.
    if (g_allowUnknownKeys || IsKnownSettingKey(key)) return;
    Usage("unknown setting key '" + key + "' " + where + " (did you mean " + NearestSettingKey(key) +
          "?); --allow-unknown-keys lets it through");
}

// Guards g_log, g_failedStatus and g_failure, which driver threads may write while the command's
// thread reads them.
std::mutex g_logMutex;
std::vector<std::string> g_log;
// E_FAIL also stands for "no status reported since the last clear"; ReportFailure prints its hint
// for that value.
int32_t g_failedStatus = E_FAIL;
CallFailureInfo g_failure;
std::atomic<bool> g_captured{false};  // a line or a status since the last clear
std::atomic<uint16_t> g_lastSlave{0}; // N1 of the latest drvIO call, for the hint after a failure

// A thread of a parallel poll keeps what its own calls log apart from the others'.
struct ThreadCapture {
    std::vector<std::string> log;
    int32_t failedStatus = E_FAIL;
    CallFailureInfo failure;
};
// Null on a thread that has not asked for its own capture. Where it is set, the capture functions
// use it without a lock, as no other thread can reach it.
thread_local std::unique_ptr<ThreadCapture> t_capture;

// Runs on whichever thread logs. Past 10000 lines the new ones are dropped and the oldest kept,
// which bounds memory when nobody clears the log for long.
void CaptureLine(void *, const char *line)
{
    if (ThreadCapture *c = t_capture.get()) {
        if (c->log.size() < 10000) c->log.emplace_back(line);
        return;
    }
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_log.size() < 10000) g_log.emplace_back(line);
    // Relaxed order is enough: the flag only says whether clearing is worth the lock, and the data
    // itself is read and written under the mutex.
    g_captured.store(true, std::memory_order_relaxed);
}

// Lines pile up, but a status replaces the one before it, so the last failure reported since the
// clear is the one shown.
void CaptureStatus(void *, HRESULT32 status, CallFailureInfo failure)
{
    if (ThreadCapture *c = t_capture.get()) {
        c->failedStatus = status;
        c->failure = failure;
        return;
    }
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_failedStatus = status;
    g_failure = failure;
    g_captured.store(true, std::memory_order_relaxed);
}

// out is written only on success; a refused text leaves the caller's default in place.
bool ParseU16(const std::string &s, uint16_t &out)
{
    unsigned long long v;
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

// Stores one setting, typed by the parameter table where the key is known,
// else as a number when it parses as one, else as text.
void PutSetting(CConfigData &cfg, const std::string &key, const std::string &text, bool quotedString)
{
    std::u16string k = IOFromUtf8(key);
    // The table's type decides first. Type 0 is treated as a key it doesn't know, and then the
    // look of the text decides.
    int type = IOGetParameterType(k.c_str());
    long long n = 0;
    double r = 0;
    bool isInt = ParseInteger(text, n);
    // A quoted "5" of an unknown key in a settings file stays text, while -s passes false for
    // quotedString and so stores the number 5.
    if (type == HV_STR || (type == 0 && quotedString)) {
        std::u16string v = IOFromUtf8(text);
        cfg.PutStr(k.c_str(), v.c_str());
        // The value may be a password, so the UTF-16 copy is wiped before its memory is freed.
        IOWipe(v);
        return;
    }
    if (type == HV_I32) {
        // The range is tested before the cast; otherwise 4294967295 would be stored as -1.
        if (!isInt || n < INT32_MIN || n > INT32_MAX)
            Usage("value '" + text + "' of " + key + " is not a 32-bit integer");
        cfg.PutInt(k.c_str(), static_cast<int32_t>(n));
        return;
    }
    if (type == HV_U32) {
        if (!isInt || n < 0 || n > 0xFFFFFFFFll)
            Usage("value '" + text + "' of " + key + " is not an unsigned 32-bit integer");
        cfg.PutUInt(k.c_str(), static_cast<uint32_t>(n));
        return;
    }
    // The narrowest fit wins: 5 goes in signed, 3000000000 is too big for that and goes in
    // unsigned, and 5000000000 fits neither and is tried as a real.
    if (isInt && n >= INT32_MIN && n <= INT32_MAX) {
        cfg.PutInt(k.c_str(), static_cast<int32_t>(n));
    } else if (isInt && n >= 0 && n <= 0xFFFFFFFFll) {
        cfg.PutUInt(k.c_str(), static_cast<uint32_t>(n));
    } else if (ParseReal(text, r)) {
        HVALUE v = hvCreate();
        hvSetR64(v, r);
        cfg.PutHVALUE(k.c_str(), v);
        hvRelease(v);
    } else {
        cfg.PutStr(k.c_str(), IOFromUtf8(text).c_str());
    }
}

// Read straight into the one string, with no stream buffers that would keep
// copies of a secret in freed memory.
std::string ReadFile(const std::string &path, bool &ok)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0;
    if (!ok) return text;
    struct stat st {};
    // With the size reserved up front, an ordinary file is appended without moving the string. The
    // size is only a hint: a pipe reports 0, and a file may grow while it is read.
    if (fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(size_t(st.st_size));
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        // A signal that came before any byte is no error; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // n is 0 at the end of the file, which is success, and negative on a real error.
            ok = n == 0;
            break;
        }
        // Growth is done by hand because the string's own reallocation would free the old buffer
        // with its contents. The new one gets twice the need: 4096 bytes held plus 4096 read
        // reserve 16384. The old text is wiped before the swap hands its buffer to bigger, which
        // then frees it.
        if (text.size() + size_t(n) > text.capacity()) {
            std::string bigger;
            bigger.reserve(2 * (text.size() + size_t(n)));
            bigger = text;
            IOWipe(text);
            text.swap(bigger);
        }
        text.append(chunk, size_t(n));
    }
    // The cleanup calls may change errno, and callers print it as the reason, so it is saved here
    // and put back last.
    int err = errno;
    explicit_bzero(chunk, sizeof chunk);
    close(fd);
    // A half-read file is of no use to the caller, and its text may already hold a secret.
    if (!ok) IOWipe(text);
    errno = err;
    return text;
}

void ApplySettingsFile(CConfigData &cfg, const std::string &path, bool mayBeMissing)
{
    bool ok;
    std::string text = ReadFile(path, ok);
    if (!ok) {
        // The dialog command may name a file it is yet to create; cfg then stays as it was.
        if (mayBeMissing) return;
        Usage("cannot read settings file '" + path + "': " + std::strerror(errno));
    }
    std::vector<SettingEntry> entries;
    std::string error;
    bool parsed = ParseSettingsText(text, entries, error);
    IOWipe(text); // it may hold the key password
    if (!parsed) Usage("settings file '" + path + "'" + error);
    // All keys are checked before the first is stored, so one unknown key stops the command with
    // nothing applied.
    for (const SettingEntry &e : entries) CheckSettingKey(e.key, "in '" + path + "'");
    for (SettingEntry &e : entries) {
        PutSetting(cfg, e.key, e.text, e.quoted);
        IOWipe(e.text);
    }
}

// Writes the configuration as a JSON object (numbers and strings).
bool SaveSettingsFile(const CConfigData &cfg, const std::string &path)
{
    std::vector<std::pair<std::string, HVALUE>> values;
    // The handles gathered here are needed until SettingsText has made the text, and are released
    // right after it.
    for (const std::u16string &name : cfg.GetNames()) values.emplace_back(IOToUtf8(name), cfg.GetHVALUE(name.c_str()));
    bool secret = false;
    for (const auto &[name, v] : values) {
        // Two bytes are enough to tell a secret that is set from an empty one without copying it
        // whole. The probe may still hold its first character, hence the wipe.
        char probe[2];
        if (IOIsSecretParameter(IOFromUtf8(name).c_str()) && hvGetType(v) == HV_STR && hvGetSTR(v, probe, 2) > 1)
            secret = true;
        explicit_bzero(probe, sizeof probe);
    }
    std::string out = SettingsText(values);
    for (auto &[name, v] : values) hvRelease(v);
    // A new file that holds a secret is for its owner only; an existing file keeps its mode.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0666);
    bool ok = fd >= 0;
    // write may take only part of the data. If it takes 4096 of 10000 bytes, done becomes 4096 and
    // the next round sends the other 5904.
    for (size_t done = 0; ok && done < out.size();) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    int err = errno;
    // close can be the first to report a failed write, so its result counts as well, but an error
    // from the loop is kept in preference to it.
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // The text may contain the secrets. errno is set again afterwards because the caller prints
    // it.
    IOWipe(out);
    errno = err;
    return ok;
}

// The settings a --target URL stands for, as the long form would give them.
std::vector<std::pair<std::string, std::string>> TargetSettings(const TargetUrl &t)
{
    // Indexed by the framing of the target, so this order must match that enum.
    static const char *const modes[] = {"0", "1", "2"}; // VarnelModbus.ModbusMode of RTU, ASCII, TCP
    std::vector<std::pair<std::string, std::string>> out;
    if (t.link == TargetUrl::Link::Serial) {
        out = {{"IO.Type", "Serial"}, {"IO.Serial.Device", t.device}};
        // Parts the URL leaves out add no entry, so a baud rate from the settings file or the
        // driver's default stays in force.
        if (t.baud) out.emplace_back("IO.Serial.Baudrate", std::to_string(*t.baud));
        if (t.parity) out.emplace_back("IO.Serial.Parity", std::to_string(*t.parity));
        if (t.dataBits) out.emplace_back("IO.Serial.DataBits", std::to_string(*t.dataBits));
        if (t.stopBits) out.emplace_back("IO.Serial.StopBits", std::to_string(*t.stopBits));
    } else {
        // Link kinds other than Serial, Udp and Tls count as TCP. Framing is separate from the
        // transport, so rtu+tcp gives TCP here and mode 0 below.
        const char *transport = t.link == TargetUrl::Link::Udp ? "UDP" : t.link == TargetUrl::Link::Tls ? "TLS" : "TCP";
        out = {{"IO.Type", "Ethernet"},
               {"IO.Ethernet.MainIP", t.host},
               {"IO.Ethernet.MainPort", std::to_string(t.port)},
               {"IO.Ethernet.Transport", transport}};
    }
    out.emplace_back("VarnelModbus.ModbusMode", modes[static_cast<int>(t.framing)]);
    return out;
}

// The log is cleared first so that a failure report shows only what this start logged. On false
// the failure has been reported and the caller just returns 1.
bool StartComm(HostContext &ctx)
{
    ClearCapturedLog();
    if (ctx.plugin.StartComm(0, 0, 0, 0) == 1) return true;
    ReportFailure(ctx, "drvStartComm failed", 0);
    return false;
}

void StopComm(HostContext &ctx) { ctx.plugin.StopComm(0, 0, 0, 0); }

// Callers pass unwrap as true for a single element that was read, and false for a block or a
// status value, which are shown as they are.
void PrintValue(HostContext &ctx, HVALUE value, bool unwrap)
{
    if (ctx.format == OutputFormat::Json) {
        Json line{{"ok", true}};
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

// at is the index of N1 in args. Usage ends the program on a bad number, so on return all four are
// set.
void ParseTag(const std::vector<std::string> &args, size_t at, uint16_t n[4])
{
    static const char *names[] = {"N1", "N2", "N3", "N4"};
    if (args.size() < at + 4) Usage("the command needs the four tag numbers N1 N2 N3 N4");
    for (int i = 0; i < 4; ++i)
        if (!ParseU16(args[at + i], n[i]))
            Usage(std::string("tag number ") + names[i] + " '" + args[at + i] + "' is not a number from 0 to 65535");
}

// A status value: a number when it reads as one, else the text.
HVALUE ParseStatusValue(const std::string &text)
{
    // The caller owns the handle and must release it. The first type that fits is taken: 7 is
    // signed, 3000000000 unsigned, 1.5 a double, and anything else text.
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
    // After this args begins with the four tag numbers whichever form the user typed, so ParseTag
    // and the option loop from index 4 serve both.
    if (!ExpandPlainAddress(ctx, args, false, why)) Usage(why);
    uint16_t n[4];
    ParseTag(args, 0, n);
    uint16_t count = 0, first = 0;
    bool haveFirst = false, hex = false;
    for (size_t i = 4; i < args.size(); ++i) {
        if (args[i] == "--hex") {
            // An option that needs a value but stands last fails the i + 1 test and ends up as an
            // unexpected argument.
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
    // The options are parsed before this point, so a mistyped one is refused without opening the
    // link.
    if (!StartComm(ctx)) return 1;
    IOTagRequest r;
    // count stays 0 without --count, since an explicit 0 is refused above; 0 therefore means a
    // single value. --first selects the element service only together with --count.
    uint16_t service = count ? (haveFirst ? ReadBlockElement : ReadBlock) : ReadValue;
    InitRequest(r, service, n, count ? count : 1, first);
    if (haveFirst && count) {
        if (uint32_t(first) + count > 65535) Usage("--first plus --count must stay below 65536");
        // The block is counted from its element 0, not from the first one wanted: --first 10
        // --count 5 needs a block of 15, of which elements 10 to 14 are read. InitRequest had set
        // it to 5.
        r.blockSize = static_cast<uint16_t>(first + count);
    }
    HVALUE value = hvCreate();
    r.value = value;
    // Made before CallIO and kept until printing, as PrintValueWithHex shows what it gathered
    // during the call. Without --hex it stays null.
    std::unique_ptr<AnswerCapture> capture(hex ? new AnswerCapture : nullptr);
    int32_t rc = CallIO(ctx, r, value);
    int exitCode = 0;
    if (rc == 1) {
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
    ParseTag(args, 0, n);
    if (args.size() < 5) Usage("write needs a VALUE after the tag numbers");
    size_t values = args.size() - 4;
    // The element count of a request has 16 bits; more values would be cut off by the cast below.
    if (values > 65535) Usage("too many values");
    HVALUE value = hvCreate();
    std::string refusal;
    // The values are checked against the operation n[1] before communication starts, so a refused
    // value sends nothing.
    if (!ParseWriteValues(ctx, n[1], std::vector<std::string>(args.begin() + 4, args.end()), value, refusal)) {
        hvRelease(value);
        Usage(refusal);
    }
    if (!StartComm(ctx)) {
        hvRelease(value);
        return 1;
    }
    IOTagRequest r;
    // One value is a plain WriteValue and two or more a WriteBlock, matching the two ways the
    // driver is asked.
    InitRequest(r, values == 1 ? WriteValue : WriteBlock, n, static_cast<uint16_t>(values), 0);
    HVALUE status = hvCreate();
    r.value = value;
    // A handle apart from the value, in which the driver can leave a text; ReportFailure adds it
    // to the message when it is a string.
    r.status = status;
    int32_t rc = CallIO(ctx, r, value);
    int exitCode = 0;
    if (rc == 1) {
        PrintOk(ctx);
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
    // With a VALUE the handle carries it to the driver; without one it starts out empty and the
    // driver fills it.
    HVALUE value = args.size() == 2 ? ParseStatusValue(args[1]) : hvCreate();
    // Starting communication may have logged lines of its own; they are dropped so that the
    // reasons printed belong to this one call.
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
            for (auto &line : CapturedReasons()) std::fprintf(stderr, "drvhost: driver: %s\n", line.c_str());
        }
        exitCode = 1;
    }
    hvRelease(value);
    StopComm(ctx);
    return exitCode;
}

} // namespace

// ---- shared helpers ------------------------------------------------------------
void StartLogCapture() { LogSetFailureSink(CaptureLine, CaptureStatus, nullptr); }

// Affects only the calling thread, so a worker thread must call it itself. true starts a fresh
// capture and discards an earlier one; false sends the thread back to the shared log.
void CaptureOnThisThread(bool own) { t_capture = own ? std::make_unique<ThreadCapture>() : nullptr; }

// Puts the status back to E_FAIL and not to a success code, so a call that fails without reporting
// a status still shows as a failure.
void ClearCapturedLog()
{
    if (ThreadCapture *c = t_capture.get()) {
        c->log.clear();
        c->failedStatus = E_FAIL;
        c->failure = {};
        return;
    }
    // Called before every call of a poll; most find nothing to clear.
    if (!g_captured.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.clear();
    g_failedStatus = E_FAIL;
    g_failure = {};
    // Reset while the lock is held, as the sinks set it under the same lock; a line logged just
    // after the clear then keeps its mark.
    g_captured.store(false, std::memory_order_relaxed);
}

// Returns a copy, so the caller can go through the lines without the lock while driver threads
// keep logging.
std::vector<std::string> CapturedLog()
{
    if (t_capture) return t_capture->log;
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log;
}

// Reads the same store the sinks wrote to for this thread: its own capture if it has one, else the
// shared one.
int32_t LastCapturedStatus()
{
    if (t_capture) return t_capture->failedStatus;
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_failedStatus;
}

CallFailureInfo LastCapturedFailure()
{
    if (t_capture) return t_capture->failure;
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_failure;
}

// Keeps the lines that can explain a failure and drops the trace around them. The order of the log
// is kept, and the result may be empty.
std::vector<std::string> CapturedReasons()
{
    std::vector<std::string> out;
    for (auto &line : CapturedLog()) {
        // rfind with position 0 can match only at the start, so this tests the prefix without
        // searching the line.
        if (line.rfind("<==", 0) == 0 || line.rfind("==>", 0) == 0) continue;
        if (line.rfind("TX: ", 0) == 0 || line.rfind("RX: ", 0) == 0) continue; // frames of a trace, not causes
        if (line.find(".Validate = SUCCESS") != std::string::npos) continue;
        // Either --verbose or --log turns these lines on, and then they count as reasons too.
        if (!InternalLinesShown() && IsInternalLine(line)) continue;
        out.push_back(line);
    }
    return out;
}

// Two reasons "a" and "b" give "a; b"; an empty list gives an empty string.
std::string ReasonsText(const std::vector<std::string> &reasons)
{
    std::string text;
    for (const std::string &line : reasons) {
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text;
}

// Everything is zeroed first, so the value and status handles are null until the caller sets them.
// n holds N1 to N4 in that order.
void InitRequest(IOTagRequest &r, uint16_t service, const uint16_t n[4], uint16_t count, uint16_t first)
{
    std::memset(&r, 0, sizeof r);
    r.version = 6;
    r.service = service;
    r.elementCount = count;
    r.firstElement = first;
    // A service without the block bit has a block of 1. CmdRead overrides this when it starts past
    // the first element.
    r.blockSize = (service & IO_SVC_BLOCK) ? count : 1;
    r.n1 = n[0];
    r.n2 = n[1];
    r.n3 = n[2];
    r.n4 = n[3];
}

// Remembers the slave and clears the log just before the call, so that ReportFailure afterwards
// sees this request alone. Callers treat 1 as success and anything else as failure.
int32_t CallIO(HostContext &ctx, IOTagRequest &request, HVALUE value)
{
    g_lastSlave.store(request.n1, std::memory_order_relaxed);
    ClearCapturedLog();
    return ctx.plugin.IO(&request, value);
}

// Must be called before the next CallIO or clear, which would erase the status and lines it reads,
// and on the thread that made the call if that thread has its own capture. Pass 0 for statusText
// when there is none.
void ReportFailure(HostContext &ctx, const std::string &what, HVALUE statusText)
{
    int32_t status = LastCapturedStatus();
    std::string text;
    if (statusText && hvGetType(statusText) == HV_STR) {
        char buf[2048];
        if (hvGetSTR(statusText, buf, sizeof buf)) text = buf;
    }
    std::vector<std::string> reasons = CapturedReasons();
    char hex[16];
    // The cast shows the bits of a negative status: -1 prints as 0xFFFFFFFF.
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(status));
    // JSON goes to standard output as a single line; the readable form below goes to standard
    // error in every format, so the two do not mix.
    if (ctx.format == OutputFormat::Json) {
        std::string error = reasons.empty() ? StatusMeaning(status) : ReasonsText(reasons);
        if (!text.empty()) error += " (status text: " + text + ")";
        std::printf("%s\n", JsonText(Json{{"ok", false}, {"error", error}, {"status", hex}}).c_str());
    }
    std::fprintf(stderr, "drvhost: %s: status %s (%s)\n", what.c_str(), hex, StatusMeaning(status).c_str());
    for (auto &line : reasons) std::fprintf(stderr, "drvhost: driver: %s\n", line.c_str());
    if (!text.empty()) std::fprintf(stderr, "drvhost: status text: %s\n", text.c_str());
    // A more specific status already names its cause; the hint is kept for the general one, which
    // is also what stands when no status was reported.
    if (status == E_FAIL)
        PrintFailureHint(ctx, NoByteCame(LastCapturedFailure(), reasons), g_lastSlave.load(std::memory_order_relaxed));
}

// Parses the options up to the command, loads the plug-in, merges the settings into ctx.settings,
// runs the command and then takes everything down in reverse. A usage error ends the program
// through Usage; the other commands' results pass through rc, which a closed output or a signal
// can replace at the end.
int main(int argc, char **argv)
{
    // Comes before any file is opened, as a new descriptor takes the lowest free number and could
    // otherwise land on 0, 1 or 2.
    OpenMissingStandardStreams();
    HostContext ctx;
    std::string driverPath, settingsPath, operationsPath, logPath;
    std::vector<std::pair<std::string, std::string>> overrides;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances i past the value it returns, so afterwards argv[i] is that value and the loop
        // goes on behind it.
        auto next = [&](const char *opt) -> std::string {
            if (i + 1 >= argc) Usage(std::string(opt) + " needs a value");
            return argv[++i];
        };
        // From the command on, every word belongs to it, even one that starts with a dash. In
        // "read 1 3 0 0 --format json" the option reaches CmdRead, which refuses it.
        if (!rest.empty()) {
            rest.push_back(a);
        } else if (a == "--driver") {
            driverPath = next("--driver");
        } else if (a == "--target") {
            std::string url = next("--target");
            TargetUrl target;
            std::string why;
            if (!ParseTargetUrl(url, target, why)) Usage("--target '" + url + "': " + why);
            // Entries are applied in this order and a later one replaces an earlier one, so an -s
            // after --target wins over it.
            for (auto &kv : TargetSettings(target)) overrides.push_back(kv);
        } else if (a == "--settings") {
            settingsPath = next("--settings");
        } else if (a == "--operations") {
            operationsPath = next("--operations");
        } else if (a == "-s") {
            std::string kv = next("-s");
            // Only the first = separates: "A=b=c" gives key A and value "b=c". An empty value is
            // allowed, an empty key is not.
            size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) Usage("-s needs KEY=VALUE, got '" + kv + "'");
            overrides.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
            // next has moved i, so argv[i] is the KEY=VALUE word itself. The value was copied into
            // overrides first; that copy is wiped after it has been stored.
            if (IOIsSecretParameter(IOFromUtf8(overrides.back().first).c_str())) {
                // Nor in ps, /proc/PID/cmdline or this process's memory.
                explicit_bzero(argv[i] + eq + 1, std::strlen(argv[i] + eq + 1));
                IOWipe(kv);
            }
        } else if (a == "--log") {
            logPath = next("--log");
        } else if (a == "--verbose") {
            ShowInternalLines(true);
        } else if (a == "--allow-unknown-keys") {
            g_allowUnknownKeys = true;
        } else if (a == "--allow-nonfinite") {
            ctx.allowNonFinite = true;
        } else if (a == "--format") {
            std::string f = next("--format");
            if (f == "text")
                ctx.format = OutputFormat::Text;
            else if (f == "json")
                ctx.format = OutputFormat::Json;
            else if (f == "csv")
                ctx.format = OutputFormat::Csv;
            else
                Usage("unknown format '" + f + "' (text, json or csv)");
        } else if (a == "--version") {
            std::printf("drvhost %s\n", VARNEL_VERSION);
            return 0;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            Usage("unknown option '" + a + "'");
        } else {
            rest.push_back(a);
        }
    }
    if (rest.empty()) Usage("no command given");
    std::string command = rest[0];
    std::vector<std::string> args(rest.begin() + 1, rest.end());
    static const char *commands[] = {"read", "write", "poll", "browse", "status",  "dialog",        "demo",
                                     "ops",  "watch", "scan", "keys",   "gateway", "gateway-worker"};
    bool known = false;
    for (const char *c : commands) known = known || command == c;
    if (!known) Usage("unknown command '" + command + "'");
    // drvhost read tcp://HOST hr:100: the target may come first after the command; -s still wins.
    bool addressed = command == "read" || command == "write" || command == "watch" || command == "scan";
    // The "://" tells a target URL from a plain address such as hr:100, which has a colon but no
    // slashes.
    if (addressed && !args.empty() && args[0].find("://") != std::string::npos) {
        TargetUrl target;
        std::string why;
        if (!ParseTargetUrl(args[0], target, why)) Usage("target '" + args[0] + "': " + why);
        auto implied = TargetSettings(target);
        // Put in front of the options already gathered, so both -s and an earlier --target replace
        // what this URL implies.
        overrides.insert(overrides.begin(), implied.begin(), implied.end());
        args.erase(args.begin());
    }
    if (command == "dialog" && settingsPath.empty())
        Usage("dialog needs --settings FILE to save the accepted settings");
    if (ctx.format == OutputFormat::Csv && command != "poll" && command != "demo") Usage("--format csv is for poll");

    std::string error;
    if (driverPath.empty()) driverPath = DefaultPluginPath();
    // A plug-in that cannot be loaded exits with 2, like a usage error, before there is anything
    // to release.
    if (!ctx.plugin.Load(driverPath, error)) {
        std::fprintf(stderr, "drvhost: %s\n", error.c_str());
        return 2;
    }
    StartLogCapture();
    // A write to a closed pipe then fails with an error instead of killing the program, so
    // communication can still be stopped; OutputClosed below sets the exit status.
    signal(SIGPIPE, SIG_IGN);
    // The commands not named here keep the default action, so Ctrl-C ends them at once.
    if (command == "read" || command == "write" || command == "poll" || command == "demo" || command == "status" ||
        command == "watch" || command == "scan" || command == "gateway" || command == "gateway-worker")
        CatchStopSignals();

    // Driver defaults, then the settings file, then -s, then --operations.
    ctx.settings = hvCreate();
    // The handle is given to the plug-in twice: here, before cfg is built on it, and again once
    // the merged settings have been copied back.
    ctx.plugin.SetSettingsHandle(ctx.settings);
    CConfigData cfg(ctx.settings);
    // Only the dialog may start without the file, since it saves to it when the user accepts.
    if (!settingsPath.empty()) ApplySettingsFile(cfg, settingsPath, command == "dialog");
    // Again all keys are checked before any is stored. If a key occurs twice, its last value
    // stands.
    for (auto &[k, v] : overrides) CheckSettingKey(k, "in -s");
    for (auto &[k, v] : overrides) {
        PutSetting(cfg, k, v, false);
        IOWipe(v);
    }
    if (!operationsPath.empty()) {
        std::string text, reason;
        // The setting receives the contents of the file, not its path, so the file is read here
        // and a failure is a usage error.
        if (!ReadInputFile(operationsPath, text, reason))
            Usage("cannot read operations file '" + operationsPath + "': " + reason);
        cfg.PutStr(u"VarnelModbus.ConfigFile", IOFromUtf8(text).c_str());
    }
    if (!logPath.empty()) {
        // A log file is meant to be complete, so it also brings the internal lines that --verbose
        // would show.
        ShowInternalLines(true);
        cfg.PutInt(u"IO.Log.Enable", 1);
        cfg.PutStr(u"IO.Log.Filename", IOFromUtf8(logPath).c_str());
    }
    cfg.CopyToHVALUE(ctx.settings);
    cfg.Clear(); // ctx.settings is the one copy of the settings the host keeps
    ctx.plugin.SetSettingsHandle(ctx.settings);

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
        // Only a result of 1 counts as accepted; with any other the file is left untouched. The
        // edited settings are read back from the shared handle.
        if (ctx.plugin.DriverDialog(nullptr) == 1) {
            CConfigData edited(ctx.settings);
            if (!SaveSettingsFile(edited, settingsPath)) {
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
        // args[0] is the tag file, so the options begin at 1.
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--period" && i + 1 < args.size()) {
                if (!ParseU32(args[++i], o.periodMs))
                    Usage("--period '" + args[i] + "' is not a number of milliseconds");
            } else if (args[i] == "--cycles" && i + 1 < args.size()) {
                uint32_t c;
                // Zero is refused here; to leave the number of cycles at its default, the option
                // is left out.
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
        rc = RunPoll(ctx, args[0], o);
    } else if (command == "demo") {
        rc = RunDemo(ctx, argv[0]);
    } else if (command == "keys") {
        if (!args.empty()) Usage("keys takes no arguments");
        rc = PrintSettingKeys(ctx);
    } else if (command == "watch") {
        rc = RunWatch(ctx, args);
    } else if (command == "scan") {
        rc = RunScan(ctx, args);
    } else if (command == "gateway") {
        // Takes the plug-in's path and not ctx, because the devices are run by worker processes
        // that load it themselves.
        rc = RunGateway(driverPath, args);
    } else if (command == "gateway-worker") {
        rc = RunGatewayWorker(ctx, args);
    } else if (command == "ops") {
        if (!args.empty()) Usage("ops takes no arguments");
        std::u16string text;
        // Read back from the merged settings, so the table is the one in force whether it came
        // from the settings file, -s or --operations.
        CConfigData(ctx.settings).GetStr(u"VarnelModbus.ConfigFile", text);
        rc = PrintOperations(ctx, IOToUtf8(text));
    }
    // Reached after every command, including those that have already stopped communication or
    // never started it.
    ctx.plugin.StopComm(0, 0, 0, 0);
    if (OutputClosed()) rc = kOutputClosedExit;
    // Tested last, so a stop signal decides the exit status even when the output was closed as
    // well: SIGTERM gives 143.
    if (g_interrupted) rc = 128 + g_interrupted;
    // The sinks are taken out before the settings are released, so nothing logged from here on is
    // captured.
    LogSetFailureSink(nullptr, nullptr, nullptr);
    hvRelease(ctx.settings);
    return rc;
}
