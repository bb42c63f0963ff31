/*
 * Reads the command line into g_options and g_slaves. ParseArguments makes one pass from left to
 * right, then settles the defaults and the checks that depend on several options, and last hands
 * the collected ranges and exceptions to SetUpSlaves. Preset names go back to the caller. Bad
 * input ends in Usage, which exits, so the code after a check can rely on what it checked.
 */
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "ParseNumber.h"
#include "plant.h"

namespace mbsim {

namespace {

// Printed by --help to stdout and by Usage to stderr. The option names are matched separately in
// ParseArguments, so a new option has to be added in both places.
const char kUsage[] =
    "usage: mbsim [options]\n"
    "A Modbus slave simulator.\n"
    "\n"
    "Transport:\n"
    "  --listen URL             tcp://HOST[:PORT], rtu+tcp:// or ascii+tcp:// (that framing over TCP),\n"
    "                           rtu:///dev/DEVICE?baud=19200&parity=even&data=8&stop=1 or ascii:///dev/...\n"
    "                           or tls://HOST[:PORT] with the --tls options (ports 502, tls 802;\n"
    "                           0 picks a free port)\n"
    "  --tcp HOST:PORT          TCP server (default 127.0.0.1:0; port 0 picks a free port)\n"
    "                           --tcp and --listen may be given several times: one server per address\n"
    "  --serial DEVICE          serve a tty or pty in raw mode instead\n"
    "  --baud N                 serial speed (default 9600)\n"
    "  --framing rtu|ascii|tcp  default tcp with --tcp, rtu with --serial\n"
    "  --tls-cert FILE          serve --tcp inside TLS (Modbus/TCP Security) with this certificate chain\n"
    "  --tls-key FILE           its key\n"
    "  --tls-ca FILE            trust anchors for the master's certificate, which is required; its role\n"
    "                           (extension 1.3.6.1.4.1.50316.802.1) is logged to stderr\n"
    "  --tls-max 1.2|1.3        highest TLS version offered (default 1.3)\n"
    "\n"
    "Slaves and memory (65536 coils, discrete inputs, holding and input registers per id):\n"
    "  --ids LIST               slave ids answered, e.g. 1,2,5-7 (default 1); id 0 broadcast writes\n"
    "                           are applied and never answered\n"
    "  --set [ID:]KIND:ADDR=V[,V...]   KIND coil, di, hr, ir; V decimal or 0x hex\n"
    "  --set [ID:]hr:f32:ADDR=1.5      also f32sw (word-swapped), i32, u32 (high word first)\n"
    "  --set [ID:]hr:str:ADDR=TEXT     two characters per register, first in the high byte\n"
    "  --set [ID:]file:FILE:RECORD=V[,V...]   file records of functions 20 and 21\n"
    "  --preset FILE            the same assignments, one per line, '#' starts a comment\n"
    "  --range KIND:FIRST-LAST  addresses outside answer exception 2 (default the whole space)\n"
    "  --exception [ID:]ADDR=CODE  requests touching holding register ADDR (of slave ID only) answer\n"
    "                           exception CODE\n"
    "  --exception-status N     the status byte of function 7\n"
    "  --soe ID:BASE:EVENTS     GE sequence-of-events stack at holding register BASE; EVENTS is a file\n"
    "                           or a list of ms/point/state triples, e.g. 500/7/1,0/7/0\n"
    "  --soe-basetime DDD-HH:MM:SS.mmm   base time of the stacks (default 001-00:00:00.000)\n"
    "\n"
    "Faults (applied to every request, or every N-th with --fault-every N):\n"
    "  --delay MS               wait before every answer\n"
    "  --concurrent N           requests of one TCP connection served at once, each with its own\n"
    "                           --delay (default 1: one at a time, in order)\n"
    "  --ignore-busy            drop a request that arrives while --concurrent others are pending\n"
    "  --no-answer              never answer\n"
    "  --noise N                N random bytes before each answer\n"
    "  --bad-crc                wrong RTU CRC or ASCII LRC\n"
    "  --bad-tid                TCP transaction id + 1\n"
    "  --wrong-slave            answer with slave id + 1\n"
    "  --close-mid-frame        send half an answer, then close the connection\n"
    "  --fault-every N\n"
    "\n"
    "Other:\n"
    "  --counter FILE           rewritten after every request with the number of requests received\n"
    "                           and, on a second line, the most requests seen in flight at once\n"
    "  --max-seconds N          exit after N seconds (default 0, no limit)\n"
    "  --verbose                log requests and answers to stderr\n"
    "  --help, --version\n"
    "\n"
    "Prints \"mbsim: listening on HOST:PORT\" once per address (or \"mbsim: serving DEVICE\") once started;\n"
    "exits on SIGTERM or SIGINT and prints the number of requests received.\n";

// Expands a list such as 1,2,5-7 into 1, 2, 5, 6, 7, in the order given and with duplicates kept.
// An empty list gives no ids; an empty item, as in 1,,2, is refused by ParseUnsigned.
std::vector<uint8_t> ParseIds(const std::string &list)
{
    std::vector<uint8_t> ids;
    for (const std::string &item : Split(list, ',')) {
        size_t dash = item.find('-');
        // Without a dash, substr gets npos and returns the whole item, and last below becomes the
        // same id.
        unsigned first = ParseUnsigned(item.substr(0, dash), "slave id", 255);
        unsigned last = dash == std::string::npos ? first : ParseUnsigned(item.substr(dash + 1), "slave id", 255);
        // Id 0 is refused because Slaves::Serves answers true for it without an entry. A range
        // that runs backwards, such as 7-5, is refused too.
        if (first == 0 || last < first) Usage("bad slave id list '" + list + "'");
        // id is wider than uint8_t on purpose: with last at 255 an 8-bit counter would wrap to 0
        // and never end the loop.
        for (unsigned id = first; id <= last; ++id) ids.push_back(static_cast<uint8_t>(id));
    }
    return ids;
}

} // namespace

Options g_options;

// Exits with status 2, while --help and --version exit with 0. As it does not return, callers use
// it in the middle of an expression or a loop without a branch for afterwards.
[[noreturn]] void Usage(const std::string &problem)
{
    std::fprintf(stderr, "mbsim: %s\n%s", problem.c_str(), kUsage);
    std::exit(2);
}

// Ends the program on bad text, unlike the function of the same name in ParseNumber.h, which it
// hides inside this namespace. The base follows the prefix, so 0x10 is 16 and 010 is 8. max has to
// fit in unsigned for the cast to lose nothing.
unsigned ParseUnsigned(const std::string &text, const char *what, unsigned long long max)
{
    long long v;
    if (!ParseInteger(text, v) || v < 0 || static_cast<unsigned long long>(v) > max)
        Usage(std::string("bad ") + what + " '" + text + "'");
    return static_cast<unsigned>(v);
}

// Keeps empty pieces, so "a,,b" gives three parts, but an empty text gives none rather than one
// empty part.
std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline reports no empty piece after a final separator: "a," would yield just "a" without
    // this line.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

std::string Trim(const std::string &s)
{
    // In a text of blanks a is npos, which is tested before b is used. For "  x " both are 2 and
    // the length is 1.
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// A single-valued option given again overwrites the earlier one, while lists such as --set, --tcp
// and --preset grow in the order given.
void ParseArguments(int argc, char **argv, std::vector<std::string> &presets)
{
    bool framingSet = false;
    bool listenTls = false;
    int listens = 0;
    std::vector<std::string> ranges, exceptions;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves the loop's own i past it, so it may be called once per
        // option. It does not look at the text: an argument starting with dashes is taken as the
        // value too.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("mbsim %s\n", VARNEL_VERSION);
            std::exit(0);
        } else if (arg == "--listen") {
            std::string url = value(), why;
            // The parser resets this object, so after several --listen it describes the last URL.
            // The true passed below allows port 0.
            TargetUrl &t = g_options.line;
            if (!ParseTargetUrl(url, t, why, true)) Usage("--listen '" + url + "': " + why);
            // The servers share the slaves and their framing: the URLs must agree on it.
            bool tlsUrl = t.link == TargetUrl::Link::Tls;
            // TargetUrl and mbsim have separate Framing enums with the same names, so the value is
            // mapped by name and not cast.
            Framing urlFraming = t.framing == TargetUrl::Framing::Rtu     ? Framing::Rtu
                                 : t.framing == TargetUrl::Framing::Ascii ? Framing::Ascii
                                                                          : Framing::Tcp;
            if (listens++ > 0 && (t.link == TargetUrl::Link::Serial || !g_options.serial.empty() ||
                                  tlsUrl != listenTls || urlFraming != g_options.framing))
                Usage("--listen '" + url + "': several --listen URLs must all be TCP with one scheme");
            if (t.link == TargetUrl::Link::Udp)
                Usage("--listen '" + url + "': mbsim serves tcp, tls, rtu+tcp, ascii+tcp, rtu and ascii");
            listenTls = t.link == TargetUrl::Link::Tls;
            g_options.framing = t.framing == TargetUrl::Framing::Rtu     ? Framing::Rtu
                                : t.framing == TargetUrl::Framing::Ascii ? Framing::Ascii
                                                                         : Framing::Tcp;
            framingSet = true;
            if (t.link == TargetUrl::Link::Serial) {
                // Of the line parameters just the baud rate is copied out; parity, data and stop
                // bits remain in g_options.line.
                g_options.serial = t.device;
                if (t.baud) g_options.baud = *t.baud;
            } else {
                // main chooses the serial side whenever serial is set, so an earlier --serial has
                // to be cleared for this URL to take effect.
                g_options.serial.clear();
                // The parser removed the brackets of an IPv6 host. They are put back to give the
                // same HOST:PORT form as --tcp: "::1" and 1502 become "[::1]:1502".
                bool v6 = t.host.find(':') != std::string::npos;
                g_options.tcp.push_back((v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port));
            }
        } else if (arg == "--tcp")
            g_options.tcp.push_back(value());
        else if (arg == "--serial")
            g_options.serial = value();
        else if (arg == "--tls-cert")
            g_options.tlsCert = value();
        else if (arg == "--tls-key")
            g_options.tlsKey = value();
        else if (arg == "--tls-ca")
            g_options.tlsCa = value();
        else if (arg == "--tls-max")
            g_options.tlsMax = value();
        else if (arg == "--baud")
            g_options.baud = ParseUnsigned(value(), "baud rate", 4000000);
        else if (arg == "--framing") {
            std::string f = value();
            if (f == "rtu")
                g_options.framing = Framing::Rtu;
            else if (f == "ascii")
                g_options.framing = Framing::Ascii;
            else if (f == "tcp")
                g_options.framing = Framing::Tcp;
            else
                Usage("bad framing '" + f + "'");
            // Marks the framing as chosen, so the default after the loop leaves it alone.
            framingSet = true;
        } else if (arg == "--ids")
            g_options.ids = ParseIds(value());
        else if (arg == "--set")
            g_options.sets.push_back(value());
        else if (arg == "--preset")
            presets.push_back(value());
        else if (arg == "--range")
            ranges.push_back(value());
        else if (arg == "--exception")
            exceptions.push_back(value());
        else if (arg == "--exception-status")
            g_slaves.exceptionStatus = static_cast<uint8_t>(ParseUnsigned(value(), "status", 255));
        else if (arg == "--soe") {
            std::string stackArg = value();
            std::vector<std::string> f = Split(stackArg, ':');
            if (f.size() < 3) Usage("bad --soe '" + stackArg + "' (ID:BASE:EVENTS)");
            // Takes everything after the second colon instead of f[2], because EVENTS may be a
            // file name with colons in it. For 1:100:500/7/1 the offset is 1 + 3 + 2 = 6, which
            // leaves 500/7/1.
            std::string events = stackArg.substr(f[0].size() + f[1].size() + 2);
            g_options.soe.push_back({static_cast<uint8_t>(ParseUnsigned(f[0], "slave id", 255)),
                                     static_cast<uint16_t>(ParseUnsigned(f[1], "base address", 0xFFFF)), events});
        } else if (arg == "--soe-basetime")
            g_options.soeBaseTime = value();
        else if (arg == "--delay")
            g_options.delayMs = ParseUnsigned(value(), "delay", 3600000);
        else if (arg == "--concurrent") {
            g_options.concurrent = ParseUnsigned(value(), "concurrency", 256);
            if (!g_options.concurrent) Usage("--concurrent needs a number above 0");
        } else if (arg == "--ignore-busy")
            g_options.ignoreBusy = true;
        else if (arg == "--no-answer")
            g_options.noAnswer = true;
        else if (arg == "--noise")
            g_options.noise = ParseUnsigned(value(), "noise count", 1000);
        else if (arg == "--bad-crc")
            g_options.badCrc = true;
        else if (arg == "--bad-tid")
            g_options.badTid = true;
        else if (arg == "--wrong-slave")
            g_options.wrongSlave = true;
        else if (arg == "--close-mid-frame")
            g_options.closeMidFrame = true;
        else if (arg == "--fault-every") {
            g_options.faultEvery = ParseUnsigned(value(), "fault period", 1u << 30);
            if (!g_options.faultEvery) Usage("--fault-every needs a number above 0");
        } else if (arg == "--counter")
            g_options.counterFile = value();
        else if (arg == "--max-seconds")
            g_options.maxSeconds = ParseUnsigned(value(), "seconds", 1u << 30);
        else if (arg == "--verbose")
            g_options.verbose = true;
        else
            Usage("unknown option '" + arg + "'");
    }
    // Decided after the loop because --serial may stand anywhere on the command line.
    if (!framingSet) g_options.framing = g_options.serial.empty() ? Framing::Tcp : Framing::Rtu;
    // Filled in even for a serial line, where main does not call ServeTcp.
    if (g_options.tcp.empty()) g_options.tcp.push_back("127.0.0.1:0");
    bool tls = !g_options.tlsCert.empty() || !g_options.tlsKey.empty() || !g_options.tlsCa.empty();
    if (listenTls && !tls) Usage("--listen tls:// needs --tls-cert, --tls-key and --tls-ca");
    if (tls && (g_options.tlsCert.empty() || g_options.tlsKey.empty() || g_options.tlsCa.empty()))
        Usage("TLS needs --tls-cert, --tls-key and --tls-ca");
    if (tls && !g_options.serial.empty()) Usage("TLS serves --tcp only");
    // An empty tlsMax is the option not given, so the check lets it through.
    if (!g_options.tlsMax.empty() && g_options.tlsMax != "1.2" && g_options.tlsMax != "1.3")
        Usage("bad --tls-max '" + g_options.tlsMax + "' (1.2 or 1.3)");

    // Ranges and exceptions were held back until here, so their place relative to --ids on the
    // command line does not matter. main applies presets and --set after this returns.
    SetUpSlaves(ranges, exceptions);
}

} // namespace mbsim
