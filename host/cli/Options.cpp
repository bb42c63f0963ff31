/*
 * Turns drvhost's argument words and an optional JSON file into the settings value that the driver
 * plug-in receives. ParseCommandLine runs first and collects the paths, the command, its own
 * arguments and an ordered list of overrides, to which a target URL adds its keys.
 * AssembleSettings then stores the file, the overrides, the operations text and the log settings
 * in that order, so a later source replaces an earlier one. It leaves a missing link in
 * ctx.linkMissing for CheckLinkNamed to report. Errors on that path end the process with status 2,
 * while AssembleDeviceSettings applies the same checks but returns the reason to its caller.
 */
#include "Options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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
#include "ValueFormat.h"
#include "CommandTable.h"

namespace {

// PrintUsage puts the list from CommandListText between this text and kUsageTail, so the commands
// themselves are not spelled out in either.
const char kUsageHead[] =
    "usage: drvhost [--driver PATH] [--target URL] [--settings FILE.json] [--operations FILE] [-s KEY=VALUE]...\n"
    "               [--log FILE] [--verbose] [--format text|json|csv|log] [--allow-unknown-keys] [--allow-nonfinite]\n"
    "               [--version] COMMAND ARGS...\n"
    "\n";

// The exit statuses quoted here are produced elsewhere and must change together with this text: 2
// in Usage and CommandUsage, 141 and 128 plus the signal in main. SIGINT is signal 2, for example,
// and gives 130.
const char kUsageTail[] =
    "\n"
    "  drvhost COMMAND --help, or drvhost help COMMAND, shows a command's own options. Options may come\n"
    "  before or after the command, as --count 10 or --count=10; -- ends them (a text value of write\n"
    "  that starts with a dash follows it).\n"
    "\n"
    "  ADDRESS is N1 N2 N3 N4 (slave, operation, bit, address) or plain: KIND:ADDR [--as TYPE]\n"
    "          [--order ORDER] [--base 0|1] [--id SLAVE]; KIND coil di hr ir; TYPE int16 uint16 (default)\n"
    "          int32 uint32 float double text:N bcd16 bcd32; ORDER ABCD (default) CDAB BADC DCBA;\n"
    "          --base 1 counts addresses from 1; --id defaults to 1. read, write, watch and scan may\n"
    "          take the target URL as their first argument: drvhost read tcp://HOST hr:100 --as float\n"
    "  --count C     read and watch: a block of C elements from ADDRESS on, one a line: [100]: 1000\n"
    "  --first F     read with --count: elements F to F+C-1 of the block at ADDRESS; for 16-bit\n"
    "                types the same as ADDRESS+F, for 8-bit types of a table it reaches the odd byte\n"
    "  --hex         the raw registers in hexadecimal beside the decoded value\n"
    "\n"
    "  --target URL  the link in one word, for the settings it stands for (-s after it still wins);\n"
    "                read, write, poll, watch and scan need it, or IO.Type with -s or --settings:\n"
    "                tcp://HOST[:PORT] udp://HOST[:PORT] tls://HOST[:PORT] (ports 502, tls 802),\n"
    "                rtu+tcp://HOST[:PORT] ascii+tcp://HOST[:PORT] (that framing over a TCP gateway),\n"
    "                'rtu:///dev/ttyUSB0?baud=19200&parity=even&data=8&stop=1', 'ascii:///dev/ttyS0?...'\n"
    "                (quoted: the shell would take & and ? for its own)\n"
    "  --format csv  read, watch and poll: a header line, then one row per value\n"
    "  --format json one JSON object a line; a block read one per element, with its address\n"
    "  --format log  values as the driver log writes them: a block in one line, with its size and type\n"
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

} // namespace

void PrintUsage()
{
    std::fputs(kUsageHead, stdout);
    std::fputs(CommandListText().c_str(), stdout);
    std::fputs(kUsageTail, stdout);
}

namespace {

// Set by ParseCommandLine and read when the settings are assembled afterwards, so
// --allow-unknown-keys works wherever it stands on the command line, even after the -s it is meant
// for.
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

// The form for the command line: an unknown key ends the process through Usage.
// AssembleDeviceSettings calls KnownSettingKey directly because it has to return to its caller.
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
    // The number is parsed up front for all types, but isInt matters only in the branches below
    // that want an integer.
    std::u16string k = IOFromUtf8(key);
    int type = IOGetParameterType(k.c_str());
    long long n = 0;
    double r = 0;
    bool isInt = ParseInteger(text, n);
    // A declared string keeps its text as typed, so a value such as 0042 does not turn into the
    // number 42. Quotes count only where the table gives no type: a quoted "502" in a settings
    // file is still parsed as a number for a key declared as an integer.
    if (type == HV_STR || (type == 0 && quotedString)) {
        std::u16string v = IOFromUtf8(text);
        cfg.PutStr(k.c_str(), v.c_str());
        IOWipe(v);
        return true;
    }
    // The range is checked on the 64-bit value before the cast. 3000000000 is refused here; cast
    // unchecked it would be stored as -1294967296.
    if (type == HV_I32) {
        if (!isInt || n < INT32_MIN || n > INT32_MAX) {
            error = "value '" + text + "' of " + key + " is not a 32-bit integer";
            return false;
        }
        cfg.PutInt(k.c_str(), static_cast<int32_t>(n));
        return true;
    }
    // -1 is refused rather than wrapped to 4294967295.
    if (type == HV_U32) {
        if (!isInt || n < 0 || n > 0xFFFFFFFFll) {
            error = "value '" + text + "' of " + key + " is not an unsigned 32-bit integer";
            return false;
        }
        cfg.PutUInt(k.c_str(), static_cast<uint32_t>(n));
        return true;
    }
    // Reached for a key without a declared type and for declared types not handled above. The
    // first form that fits wins: 502 is stored as a signed integer, 3000000000 as an unsigned one,
    // and 5000000000 fits neither and goes on to ParseReal. What does not parse as a number at all
    // is stored as text.
    if (isInt && n >= INT32_MIN && n <= INT32_MAX) {
        cfg.PutInt(k.c_str(), static_cast<int32_t>(n));
    } else if (isInt && n >= 0 && n <= 0xFFFFFFFFll) {
        cfg.PutUInt(k.c_str(), static_cast<uint32_t>(n));
    } else if (ParseReal(text, r)) {
        // This function created v, so it gives up its own reference once the configuration has
        // been handed the value.
        HVALUE v = hvCreate();
        hvSetR64(v, r);
        cfg.PutHVALUE(k.c_str(), v);
        hvRelease(v);
    } else {
        cfg.PutStr(k.c_str(), IOFromUtf8(text).c_str());
    }
    return true;
}

// The form for the command line and the settings file: a value that does not fit its declared type
// ends the process through Usage.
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
    // The size is only a hint that spares regrowing. A pipe reports no useful size, and a file may
    // grow while it is read, so the loop reads on until read returns 0.
    if (fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(size_t(st.st_size));
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // The string is grown by hand because append would free the old buffer with its contents
        // still in it. The text is copied to a larger buffer, the old one is wiped, and the two
        // are swapped. If nothing was reserved, a first chunk of 4096 bytes leads to a reserve of
        // 8192. The append below therefore always finds enough room and never reallocates.
        if (text.size() + size_t(n) > text.capacity()) {
            std::string bigger;
            bigger.reserve(2 * (text.size() + size_t(n)));
            bigger = text;
            IOWipe(text);
            text.swap(bigger);
        }
        text.append(chunk, size_t(n));
    }
    // The wipes and close may change errno, and the caller builds its message from it, so the
    // value left by read is put back before returning.
    int err = errno;
    explicit_bzero(chunk, sizeof chunk);
    close(fd);
    // After a failed read the part already read is wiped too, since it may hold a secret.
    if (!ok) IOWipe(text);
    errno = err;
    return text;
}

// The comparison ignores case, so io.type names the link just as IO.Type does.
bool IsLinkTypeKey(const std::string &key) { return IOCompareNoCase(IOFromUtf8(key).c_str(), u"IO.Type") == 0; }

// Answers whether the file names the link type.
bool ApplySettingsFile(CConfigData &cfg, const std::string &path, bool mayBeMissing)
{
    bool ok;
    std::string text = ReadFile(path, ok);
    if (!ok) {
        // AssembleSettings passes true for dialog, which saves its result to this path. A file
        // that cannot be read then counts as one without settings.
        if (mayBeMissing) return false;
        Usage("cannot read settings file '" + path + "': " + std::strerror(errno));
    }
    std::vector<SettingEntry> entries;
    std::string error;
    bool parsed = ParseSettingsText(text, entries, error);
    IOWipe(text); // it may hold the key password
    if (!parsed) Usage("settings file '" + path + "'" + error);
    bool linkType = false;
    // All keys are checked before the first value is stored, so an unknown key is reported before
    // any value of the wrong type.
    for (const SettingEntry &e : entries) CheckSettingKey(e.key, "in '" + path + "'");
    for (SettingEntry &e : entries) {
        // Once one entry has named the link type the answer stays true, whatever entries follow.
        linkType = linkType || IsLinkTypeKey(e.key);
        PutSetting(cfg, e.key, e.text, e.quoted);
        IOWipe(e.text);
    }
    return linkType;
}

// The settings a --target URL stands for, as the long form would give them.
std::vector<std::pair<std::string, std::string>> TargetSettings(const TargetUrl &t)
{
    // Indexed by the framing's enum value, so the order here must stay that of the enumerators in
    // TargetUrl.
    static const char *const modes[] = {"0", "1", "2"}; // VarnelModbus.ModbusMode of RTU, ASCII, TCP
    std::vector<std::pair<std::string, std::string>> out;
    if (t.link == TargetUrl::Link::Serial) {
        out = {{"IO.Type", "Serial"}, {"IO.Serial.Device", t.device}};
        // Only what the URL spells out becomes a setting. An absent baud, parity, data or stop
        // value adds no key, which leaves a value from the driver's defaults or the settings file
        // in place.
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

// AssembleSettings puts the command's name in ctx.linkMissing when the command talks to a slave
// and no source named IO.Type. Empty means that there is nothing to complain about.
void CheckLinkNamed(const HostContext &ctx)
{
    if (ctx.linkMissing.empty()) return;
    Usage(ctx.linkMissing +
          " talks to a slave: name its link with --target URL (such as tcp://HOST or rtu:///dev/ttyUSB0) or IO.Type "
          "with -s or --settings (the driver's default would be serial port 1, /dev/ttyS0, at 9600 baud)");
}

// std::exit flushes the standard streams but does not unwind the stack, so destructors of the
// callers' local objects do not run.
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
    // Becomes true when a secret parameter holds a string that passes the length test below; it
    // then decides the mode of a newly created file.
    bool secret = false;
    for (const auto &[name, v] : values) {
        char probe[2];
        if (IOIsSecretParameter(IOFromUtf8(name).c_str()) && hvGetType(v) == HV_STR && hvGetSTR(v, probe, 2) > 1)
            secret = true;
        explicit_bzero(probe, sizeof probe);
    }
    std::string out = SettingsText(values);
    // The values are released only after SettingsText has read them, and before the file is
    // opened, so no later failure can leak them.
    for (auto &[name, v] : values) hvRelease(v);
    // A new file that holds a secret is for its owner only; an existing file keeps its mode.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0666);
    bool ok = fd >= 0;
    // write may take only part of the data, so done advances by what was accepted and the loop
    // sends the rest. An interrupted call is repeated, and a return of 0 counts as a failure
    // instead of looping forever.
    for (size_t done = 0; ok && done < out.size();) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    int err = errno;
    // Some file systems report a write error only at close, so a failing close makes the whole
    // save fail. If a write had failed already, its errno is the one kept.
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    IOWipe(out);
    errno = err;
    return ok;
}

namespace {

// A word that is meant as an option: --name, or -x; not a negative number
// nor -inf and -nan, which write takes as values.
bool LooksLikeOption(const std::string &a)
{
    // A lone dash is a plain word, and so is a bare -- by the size test below.
    if (a.size() < 2 || a[0] != '-') return false;
    if (a[1] == '-') return a.size() > 2;
    // Only a letter after the single dash makes an option, so -5 and -.5 pass as values.
    if (!std::isalpha(static_cast<unsigned char>(a[1]))) return false;
    std::string lower = a;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower != "-inf" && lower != "-infinity" && lower != "-nan";
}

void SetFormat(HostContext &ctx, const std::string &f)
{
    // Assigned on every call, so with --format log --format json the last one wins and no log form
    // is left over.
    ctx.driverLogForm = f == "log";
    if (f == "text" || f == "log")
        ctx.format = OutputFormat::Text;
    else if (f == "json")
        ctx.format = OutputFormat::Json;
    else if (f == "csv")
        ctx.format = OutputFormat::Csv;
    else
        Usage("unknown format '" + f + "' (text, json, csv or log)");
}

} // namespace

// For errors found once the command is known; it points to the help of that command instead of the
// general one.
[[noreturn]] void CommandUsage(const std::string &command, const std::string &message)
{
    std::fprintf(stderr, "drvhost: %s: %s; see drvhost %s --help\n", command.c_str(), message.c_str(), command.c_str());
    std::exit(2);
}

bool ParseCommandLine(int argc, char **argv, HostContext &ctx, CommandLine &line, int &exitCode)
{
    std::vector<std::pair<std::string, std::string>> &overrides = line.overrides;
    std::vector<std::string> &args = line.args;
    // Null until the command word is found. From then on the command's own options are recognised,
    // other words become its arguments, and errors are worded by CommandUsage.
    const CommandRow *row = nullptr;
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Tested before anything else, so words after -- are passed on untouched: a text with
        // dashes and an equals sign is not split, and a second -- is an ordinary argument.
        if (row && endOfOptions) {
            args.push_back(a);
            continue;
        }
        if (row && a == "--") {
            endOfOptions = true;
            continue;
        }
        // --name=value stands for --name value.
        std::string inlineValue;
        bool hasInline = false;
        if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            size_t eq = a.find('=');
            if (eq != std::string::npos) {
                inlineValue = a.substr(eq + 1);
                a.resize(eq);
                hasInline = true;
            }
        }
        // Yields the option's value, from the same word if it had an equals sign, else by moving i
        // on to the next word. That word is taken whatever it looks like, even with a leading
        // dash.
        auto next = [&](const std::string &opt) -> std::string {
            if (hasInline) {
                hasInline = false;
                return inlineValue;
            }
            if (i + 1 >= argc) {
                if (row) CommandUsage(row->name, opt + " needs a value");
                Usage(opt + " needs a value");
            }
            return argv[++i];
        };
        // Called for options without a value, so that --verbose=1 is refused rather than having
        // its value dropped.
        auto flag = [&](const std::string &opt) {
            if (!hasInline) return;
            if (row) CommandUsage(row->name, opt + " takes no value");
            Usage(opt + " takes no value");
        };
        if (row) {
            // The command's own options are looked up before the global ones, so a command's
            // option hides a global one of the same name. Name and value go to args as two words,
            // so the command sees --count=10 and --count 10 alike.
            if (const CommandOption *o = FindCommandOption(*row, a)) {
                args.push_back(a);
                if (o->value)
                    args.push_back(next(a));
                else
                    flag(a);
                continue;
            }
            if (a == "-h" || a == "--help") {
                flag(a);
                std::fputs(CommandHelpText(*row).c_str(), stdout);
                exitCode = 0;
                return false;
            }
        }
        if (a == "--driver") {
            line.driverPath = next(a);
        } else if (a == "--target") {
            std::string url = next(a);
            TargetUrl target;
            std::string why;
            if (!ParseTargetUrl(url, target, why)) Usage("--target '" + url + "': " + why);
            // The URL's keys join the same list as -s, in order of appearance, so an -s after
            // --target replaces a key of the URL and one before it is replaced.
            for (auto &kv : TargetSettings(target)) overrides.push_back(kv);
        } else if (a == "--settings") {
            line.settingsPath = next(a);
        } else if (a == "--operations") {
            line.operationsPath = next(a);
        } else if (a == "-s") {
            std::string kv = next(a);
            size_t eq = kv.find('=');
            // An empty value is allowed, an empty key is not. The key ends at the first equals
            // sign, and the value may contain more of them.
            if (eq == std::string::npos || eq == 0) Usage("-s needs KEY=VALUE, got '" + kv + "'");
            overrides.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
            // next has moved i on to the KEY=VALUE word, so argv[i] + eq + 1 is the start of the
            // value. The copy in overrides must survive until AssembleSettings has stored it, and
            // is wiped there.
            if (IOIsSecretParameter(IOFromUtf8(overrides.back().first).c_str())) {
                // Nor in ps, /proc/PID/cmdline or this process's memory.
                explicit_bzero(argv[i] + eq + 1, std::strlen(argv[i] + eq + 1));
                IOWipe(kv);
            }
        } else if (a == "--log") {
            line.logPath = next(a);
        } else if (a == "--verbose") {
            flag(a);
            ShowInternalLines(true);
        } else if (a == "--allow-unknown-keys") {
            flag(a);
            g_allowUnknownKeys = true;
        } else if (a == "--allow-nonfinite") {
            flag(a);
            ctx.allowNonFinite = true;
        } else if (a == "--format") {
            SetFormat(ctx, next(a));
        } else if (a == "--version") {
            flag(a);
            std::printf("drvhost %s\n", VARNEL_VERSION);
            exitCode = 0;
            return false;
        } else if (a == "-h" || a == "--help") {
            flag(a);
            PrintUsage();
            exitCode = 0;
            return false;
        } else if (LooksLikeOption(a)) {
            if (row) CommandUsage(row->name, "unknown option '" + a + "'");
            Usage("unknown option '" + a + "'");
        } else if (row) {
            args.push_back(a);
        } else if (a == "help") {
            // drvhost help [COMMAND]
            exitCode = 0;
            if (i + 1 >= argc) {
                PrintUsage();
                return false;
            }
            std::string name = argv[i + 1];
            // Asking help about -h or --help shows the entry of the help command itself.
            const CommandRow *asked = FindCommand(name == "-h" || name == "--help" ? "help" : name);
            if (!asked) Usage("unknown command '" + name + "'");
            std::fputs(CommandHelpText(*asked).c_str(), stdout);
            return false;
        } else {
            // The first word that is no option is the command. Parsing goes on after it, so global
            // options are accepted on both sides.
            row = FindCommand(a);
            if (!row) Usage("unknown command '" + a + "'");
            line.command = a;
        }
    }
    if (!row) Usage("no command given");
    // drvhost read tcp://HOST hr:100: the target may come first after the command; -s still wins.
    if (row->targetFirst && !args.empty() && args[0].find("://") != std::string::npos) {
        TargetUrl target;
        std::string why;
        if (!ParseTargetUrl(args[0], target, why)) Usage("target '" + args[0] + "': " + why);
        auto implied = TargetSettings(target);
        overrides.insert(overrides.begin(), implied.begin(), implied.end());
        // The URL is removed so that the command finds its address where it would be without a
        // target.
        args.erase(args.begin());
    }
    // Write's values may be texts, which may be URLs; poll's tag file is any path.
    if (row->targetFirst && row->addressArgs)
        for (const std::string &a : args)
            if (a.find("://") != std::string::npos)
                CommandUsage(row->name, "'" + a + "' is a target URL: it goes first after the command (drvhost " +
                                            line.command + " " + a + " ...) or after --target");
    if (line.command == "dialog" && line.settingsPath.empty())
        Usage("dialog needs --settings FILE to save the accepted settings");
    // Checked after the loop because --format may come before the command, when it is not yet
    // known whether the command has a CSV form.
    if (ctx.format == OutputFormat::Csv && !row->csv) Usage("--format csv is for read, watch and poll");
    return true;
}

void AssembleSettings(HostContext &ctx, CommandLine &line)
{
    const std::string &settingsPath = line.settingsPath, &operationsPath = line.operationsPath;
    const std::string &logPath = line.logPath, &command = line.command;
    std::vector<std::pair<std::string, std::string>> &overrides = line.overrides;
    ctx.settings = hvCreate();
    // The plug-in gets the new value before cfg is built from it, so that the driver's defaults
    // are the base on which the settings below are laid.
    ctx.plugin.SetSettingsHandle(ctx.settings);
    CConfigData cfg(ctx.settings);
    bool linkNamed = !settingsPath.empty() && ApplySettingsFile(cfg, settingsPath, command == "dialog");
    // The keys are all checked before the first override is stored. Those that came from a target
    // URL are in this list too.
    for (auto &[k, v] : overrides) CheckSettingKey(k, "in -s");
    for (auto &[k, v] : overrides) linkNamed = linkNamed || IsLinkTypeKey(k);
    const CommandRow *row = FindCommand(command);
    // Only noted here, not reported, so that mistakes in the command's own arguments can be
    // reported before CheckLinkNamed complains about the link.
    if (row && row->talksToSlave && !linkNamed) ctx.linkMissing = command;
    for (auto &[k, v] : overrides) {
        // A -s value never counts as quoted, so for a key without a declared type a value that
        // looks like a number is stored as one.
        PutSetting(cfg, k, v, false);
        IOWipe(v);
    }
    if (!operationsPath.empty()) {
        std::string text, reason;
        if (!ReadInputFile(operationsPath, text, reason, kInputFileLimit, InputFiles::PipesToo))
            Usage("cannot read operations file '" + operationsPath + "': " + reason);
        // The setting receives the contents of the file, not its path. Stored after the overrides,
        // it replaces a value given for the same key with -s.
        cfg.PutStr(u"VarnelModbus.ConfigFile", IOFromUtf8(text).c_str());
    }
    if (!logPath.empty()) {
        // --log also turns on the internal lines, as --verbose does, and its two settings replace
        // any given by file or -s.
        ShowInternalLines(true);
        cfg.PutInt(u"IO.Log.Enable", 1);
        cfg.PutStr(u"IO.Log.Filename", IOFromUtf8(logPath).c_str());
    }
    // The edits were made in cfg, so they are copied back to the shared value before cfg is
    // cleared, and the plug-in is then handed the completed settings.
    cfg.CopyToHVALUE(ctx.settings);
    cfg.Clear(); // ctx.settings is the one copy of the settings the host keeps
    ctx.plugin.SetSettingsHandle(ctx.settings);
}

bool AssembleDeviceSettings(Plugin &plugin, const std::string &target,
                            const std::vector<std::pair<std::string, std::string>> &settings, HVALUE &out,
                            std::string &error)
{
    // Errors are returned rather than ending the process. Until the value is created below, a
    // failure leaves out untouched.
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
    // The explicit settings follow those of the target, so they win where both name the same key.
    all.insert(all.end(), settings.begin(), settings.end());
    for (auto &[k, v] : all)
        if (!KnownSettingKey(k, "in the settings", error)) return false;
    // On success the new value stays with the caller in out, and this function does not release
    // it.
    out = hvCreate();
    plugin.SetSettingsHandle(out);
    CConfigData cfg(out);
    for (auto &[k, v] : all) {
        // A value that does not fit its key abandons the whole set: the new value is released and
        // out becomes 0, so the caller has nothing to release.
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
