#include "Options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "InputFile.h"
#include "Messages.h"
#include "ParseNumber.h"
#include "SettingKeys.h"
#include "SettingsFile.h"
#include "TargetUrl.h"

namespace {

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
    "  --target URL  the link in one word, for the settings it stands for (-s after it still wins);\n"
    "                read, write, poll, watch and scan need it, or IO.Type with -s or --settings:\n"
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

bool g_allowUnknownKeys = false;

// A key neither the kit nor the plug-in declares would be ignored, and the
// link would run on a default the user meant to replace.
bool KnownSettingKey(const std::string &key, const std::string &where, std::string &error)
{
    if (g_allowUnknownKeys || IsKnownSettingKey(key)) return true;
    error = "unknown setting key '" + key + "' " + where + " (did you mean " + NearestSettingKey(key) +
            "?); --allow-unknown-keys lets it through";
    return false;
}

void CheckSettingKey(const std::string &key, const std::string &where)
{
    std::string error;
    if (!KnownSettingKey(key, where, error)) Usage(error);
}

// Stores one setting, typed by the parameter table where the key is known,
// else as a number when it parses as one, else as text.
bool PutSettingChecked(CConfigData &cfg, const std::string &key, const std::string &text, bool quotedString,
                       std::string &error)
{
    std::u16string k = IOFromUtf8(key);
    int type = IOGetParameterType(k.c_str());
    long long n = 0;
    double r = 0;
    bool isInt = ParseInteger(text, n);
    if (type == HV_STR || (type == 0 && quotedString)) {
        std::u16string v = IOFromUtf8(text);
        cfg.PutStr(k.c_str(), v.c_str());
        IOWipe(v);
        return true;
    }
    if (type == HV_I32) {
        if (!isInt || n < INT32_MIN || n > INT32_MAX) {
            error = "value '" + text + "' of " + key + " is not a 32-bit integer";
            return false;
        }
        cfg.PutInt(k.c_str(), static_cast<int32_t>(n));
        return true;
    }
    if (type == HV_U32) {
        if (!isInt || n < 0 || n > 0xFFFFFFFFll) {
            error = "value '" + text + "' of " + key + " is not an unsigned 32-bit integer";
            return false;
        }
        cfg.PutUInt(k.c_str(), static_cast<uint32_t>(n));
        return true;
    }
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
    return true;
}

void PutSetting(CConfigData &cfg, const std::string &key, const std::string &text, bool quotedString)
{
    std::string error;
    if (!PutSettingChecked(cfg, key, text, quotedString, error)) Usage(error);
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
    if (fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(size_t(st.st_size));
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (text.size() + size_t(n) > text.capacity()) {
            std::string bigger;
            bigger.reserve(2 * (text.size() + size_t(n)));
            bigger = text;
            IOWipe(text);
            text.swap(bigger);
        }
        text.append(chunk, size_t(n));
    }
    int err = errno;
    explicit_bzero(chunk, sizeof chunk);
    close(fd);
    if (!ok) IOWipe(text);
    errno = err;
    return text;
}

bool IsLinkTypeKey(const std::string &key) { return IOCompareNoCase(IOFromUtf8(key).c_str(), u"IO.Type") == 0; }

// Answers whether the file names the link type.
bool ApplySettingsFile(CConfigData &cfg, const std::string &path, bool mayBeMissing)
{
    bool ok;
    std::string text = ReadFile(path, ok);
    if (!ok) {
        if (mayBeMissing) return false;
        Usage("cannot read settings file '" + path + "': " + std::strerror(errno));
    }
    std::vector<SettingEntry> entries;
    std::string error;
    bool parsed = ParseSettingsText(text, entries, error);
    IOWipe(text); // it may hold the key password
    if (!parsed) Usage("settings file '" + path + "'" + error);
    bool linkType = false;
    for (const SettingEntry &e : entries) CheckSettingKey(e.key, "in '" + path + "'");
    for (SettingEntry &e : entries) {
        linkType = linkType || IsLinkTypeKey(e.key);
        PutSetting(cfg, e.key, e.text, e.quoted);
        IOWipe(e.text);
    }
    return linkType;
}

// The settings a --target URL stands for, as the long form would give them.
std::vector<std::pair<std::string, std::string>> TargetSettings(const TargetUrl &t)
{
    static const char *const modes[] = {"0", "1", "2"}; // VarnelModbus.ModbusMode of RTU, ASCII, TCP
    std::vector<std::pair<std::string, std::string>> out;
    if (t.link == TargetUrl::Link::Serial) {
        out = {{"IO.Type", "Serial"}, {"IO.Serial.Device", t.device}};
        if (t.baud) out.emplace_back("IO.Serial.Baudrate", std::to_string(*t.baud));
        if (t.parity) out.emplace_back("IO.Serial.Parity", std::to_string(*t.parity));
        if (t.dataBits) out.emplace_back("IO.Serial.DataBits", std::to_string(*t.dataBits));
        if (t.stopBits) out.emplace_back("IO.Serial.StopBits", std::to_string(*t.stopBits));
    } else {
        const char *transport = t.link == TargetUrl::Link::Udp ? "UDP" : t.link == TargetUrl::Link::Tls ? "TLS" : "TCP";
        out = {{"IO.Type", "Ethernet"},
               {"IO.Ethernet.MainIP", t.host},
               {"IO.Ethernet.MainPort", std::to_string(t.port)},
               {"IO.Ethernet.Transport", transport}};
    }
    out.emplace_back("VarnelModbus.ModbusMode", modes[static_cast<int>(t.framing)]);
    return out;
}

} // namespace

void CheckLinkNamed(const HostContext &ctx)
{
    if (ctx.linkMissing.empty()) return;
    Usage(ctx.linkMissing +
          " talks to a slave: name its link with --target URL (such as tcp://HOST or rtu:///dev/ttyUSB0) or IO.Type "
          "with -s or --settings (the driver's default would be serial port 1, /dev/ttyS0, at 9600 baud)");
}

[[noreturn]] void Usage(const std::string &message)
{
    std::fprintf(stderr, "drvhost: %s\nsee drvhost --help\n", message.c_str());
    std::exit(2);
}

// Writes the configuration as a JSON object (numbers and strings).
bool SaveSettingsFile(const CConfigData &cfg, const std::string &path)
{
    std::vector<std::pair<std::string, HVALUE>> values;
    for (const std::u16string &name : cfg.GetNames()) values.emplace_back(IOToUtf8(name), cfg.GetHVALUE(name.c_str()));
    bool secret = false;
    for (const auto &[name, v] : values) {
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
    for (size_t done = 0; ok && done < out.size();) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    int err = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    IOWipe(out);
    errno = err;
    return ok;
}

bool ParseCommandLine(int argc, char **argv, HostContext &ctx, CommandLine &line, int &exitCode)
{
    std::string &driverPath = line.driverPath, &settingsPath = line.settingsPath;
    std::string &operationsPath = line.operationsPath, &logPath = line.logPath;
    std::vector<std::pair<std::string, std::string>> &overrides = line.overrides;
    std::string &command = line.command;
    std::vector<std::string> &args = line.args;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](const char *opt) -> std::string {
            if (i + 1 >= argc) Usage(std::string(opt) + " needs a value");
            return argv[++i];
        };
        if (!rest.empty()) {
            rest.push_back(a);
        } else if (a == "--driver") {
            driverPath = next("--driver");
        } else if (a == "--target") {
            std::string url = next("--target");
            TargetUrl target;
            std::string why;
            if (!ParseTargetUrl(url, target, why)) Usage("--target '" + url + "': " + why);
            for (auto &kv : TargetSettings(target)) overrides.push_back(kv);
        } else if (a == "--settings") {
            settingsPath = next("--settings");
        } else if (a == "--operations") {
            operationsPath = next("--operations");
        } else if (a == "-s") {
            std::string kv = next("-s");
            size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) Usage("-s needs KEY=VALUE, got '" + kv + "'");
            overrides.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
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
            exitCode = 0;
            return false;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            exitCode = 0;
            return false;
        } else if (a.size() > 1 && a[0] == '-') {
            Usage("unknown option '" + a + "'");
        } else {
            rest.push_back(a);
        }
    }
    if (rest.empty()) Usage("no command given");
    command = rest[0];
    args.assign(rest.begin() + 1, rest.end());
    static const char *commands[] = {"read", "write", "poll",  "browse", "status", "dialog",
                                     "demo", "ops",   "watch", "scan",   "keys",   "gateway"};
    bool known = false;
    for (const char *c : commands) known = known || command == c;
    if (!known) Usage("unknown command '" + command + "'");
    // drvhost read tcp://HOST hr:100: the target may come first after the command; -s still wins.
    bool addressed = command == "read" || command == "write" || command == "watch" || command == "scan";
    if (addressed && !args.empty() && args[0].find("://") != std::string::npos) {
        TargetUrl target;
        std::string why;
        if (!ParseTargetUrl(args[0], target, why)) Usage("target '" + args[0] + "': " + why);
        auto implied = TargetSettings(target);
        overrides.insert(overrides.begin(), implied.begin(), implied.end());
        args.erase(args.begin());
    }
    if (command == "dialog" && settingsPath.empty())
        Usage("dialog needs --settings FILE to save the accepted settings");
    if (ctx.format == OutputFormat::Csv && command != "poll" && command != "demo") Usage("--format csv is for poll");
    return true;
}

void AssembleSettings(HostContext &ctx, CommandLine &line)
{
    const std::string &settingsPath = line.settingsPath, &operationsPath = line.operationsPath;
    const std::string &logPath = line.logPath, &command = line.command;
    std::vector<std::pair<std::string, std::string>> &overrides = line.overrides;
    ctx.settings = hvCreate();
    ctx.plugin.SetSettingsHandle(ctx.settings);
    CConfigData cfg(ctx.settings);
    bool linkNamed = !settingsPath.empty() && ApplySettingsFile(cfg, settingsPath, command == "dialog");
    for (auto &[k, v] : overrides) CheckSettingKey(k, "in -s");
    for (auto &[k, v] : overrides) linkNamed = linkNamed || IsLinkTypeKey(k);
    const bool talks =
        command == "read" || command == "write" || command == "poll" || command == "watch" || command == "scan";
    if (talks && !linkNamed) ctx.linkMissing = command;
    for (auto &[k, v] : overrides) {
        PutSetting(cfg, k, v, false);
        IOWipe(v);
    }
    if (!operationsPath.empty()) {
        std::string text, reason;
        if (!ReadInputFile(operationsPath, text, reason, kInputFileLimit, InputFiles::PipesToo))
            Usage("cannot read operations file '" + operationsPath + "': " + reason);
        cfg.PutStr(u"VarnelModbus.ConfigFile", IOFromUtf8(text).c_str());
    }
    if (!logPath.empty()) {
        ShowInternalLines(true);
        cfg.PutInt(u"IO.Log.Enable", 1);
        cfg.PutStr(u"IO.Log.Filename", IOFromUtf8(logPath).c_str());
    }
    cfg.CopyToHVALUE(ctx.settings);
    cfg.Clear(); // ctx.settings is the one copy of the settings the host keeps
    ctx.plugin.SetSettingsHandle(ctx.settings);
}

bool AssembleDeviceSettings(Plugin &plugin, const std::string &target,
                            const std::vector<std::pair<std::string, std::string>> &settings, HVALUE &out,
                            std::string &error)
{
    std::vector<std::pair<std::string, std::string>> all;
    if (!target.empty()) {
        TargetUrl url;
        std::string why;
        if (!ParseTargetUrl(target, url, why)) {
            error = "target '" + target + "': " + why;
            return false;
        }
        all = TargetSettings(url);
    }
    all.insert(all.end(), settings.begin(), settings.end());
    for (auto &[k, v] : all)
        if (!KnownSettingKey(k, "in the settings", error)) return false;
    out = hvCreate();
    plugin.SetSettingsHandle(out);
    CConfigData cfg(out);
    for (auto &[k, v] : all) {
        if (!PutSettingChecked(cfg, k, v, false, error)) {
            cfg.Clear();
            hvRelease(out);
            out = 0;
            return false;
        }
    }
    cfg.CopyToHVALUE(out);
    cfg.Clear();
    plugin.SetSettingsHandle(out);
    return true;
}
