#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ParseNumber.h"
#include "StandardStreams.h"
#include "TargetUrl.h"
#include "mbsim.h"

using namespace mbsim;

namespace {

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

struct Options {
    std::vector<std::string> tcp; // empty: 127.0.0.1:0
    std::string serial;
    std::string tlsCert, tlsKey, tlsCa, tlsMax;
    unsigned baud = 9600;
    TargetUrl line; // parity, data and stop bits of a serial --listen
    bool framingGiven = false;
    Framing framing = Framing::Tcp;
    std::vector<uint8_t> ids{1};
    std::vector<std::string> sets;
    struct Soe {
        uint8_t id;
        uint16_t base;
        std::string events;
    };
    std::vector<Soe> soe;
    std::string soeBaseTime = "001-00:00:00.000";
    unsigned delayMs = 0;
    unsigned concurrent = 1;
    bool ignoreBusy = false;
    bool noAnswer = false;
    unsigned noise = 0;
    bool badCrc = false, badTid = false, wrongSlave = false, closeMidFrame = false;
    unsigned faultEvery = 1;
    std::string counterFile;
    unsigned maxSeconds = 0;
    bool verbose = false;
};

Options g_options;
Slaves g_slaves;
// Read by every connection thread; a lock-free atomic is safe to set from the handler.
std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_requests{0};
std::mutex g_counterMutex;
// Requests received and not yet answered or dropped, over every connection.
std::atomic<unsigned> g_inFlight{0};
std::atomic<unsigned> g_inFlightMost{0};
std::chrono::steady_clock::time_point g_deadline;

[[noreturn]] void Usage(const std::string &problem)
{
    std::fprintf(stderr, "mbsim: %s\n%s", problem.c_str(), kUsage);
    std::exit(2);
}

unsigned ParseUnsigned(const std::string &text, const char *what, unsigned long long max)
{
    long long v;
    if (!ParseInteger(text, v) || v < 0 || static_cast<unsigned long long>(v) > max)
        Usage(std::string("bad ") + what + " '" + text + "'");
    return static_cast<unsigned>(v);
}

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

std::string Trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<uint8_t> ParseIds(const std::string &list)
{
    std::vector<uint8_t> ids;
    for (const std::string &item : Split(list, ',')) {
        size_t dash = item.find('-');
        unsigned first = ParseUnsigned(item.substr(0, dash), "slave id", 255);
        unsigned last = dash == std::string::npos ? first : ParseUnsigned(item.substr(dash + 1), "slave id", 255);
        if (first == 0 || last < first) Usage("bad slave id list '" + list + "'");
        for (unsigned id = first; id <= last; ++id) ids.push_back(static_cast<uint8_t>(id));
    }
    return ids;
}

bool KindOf(const std::string &name, Kind &kind)
{
    static const char *const names[KIND_COUNT] = {"coil", "di", "hr", "ir"};
    for (int k = 0; k < KIND_COUNT; ++k)
        if (name == names[k]) {
            kind = static_cast<Kind>(k);
            return true;
        }
    return false;
}

// Registers of one typed value, first register first.
std::vector<uint16_t> TypedRegisters(const std::string &type, const std::string &text, const std::string &where)
{
    if (type == "str") {
        std::vector<uint16_t> regs;
        for (size_t i = 0; i < text.size(); i += 2)
            regs.push_back(static_cast<uint16_t>(static_cast<uint8_t>(text[i]) << 8 |
                                                 (i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : 0)));
        return regs;
    }
    uint32_t bits;
    if (type == "f32" || type == "f32sw") {
        char *end = nullptr;
        float f = std::strtof(text.c_str(), &end);
        if (text.empty() || *end) Usage("bad number in '" + where + "'");
        std::memcpy(&bits, &f, 4);
    } else {
        long long v;
        if (!ParseInteger(text, v) || (type == "u32" && (v < 0 || v > 0xFFFFFFFFLL)) ||
            (type == "i32" && (v < INT32_MIN || v > INT32_MAX)))
            Usage("bad number in '" + where + "'");
        bits = static_cast<uint32_t>(v);
    }
    uint16_t hi = static_cast<uint16_t>(bits >> 16), lo = static_cast<uint16_t>(bits & 0xFFFF);
    if (type == "f32sw") return {lo, hi};
    return {hi, lo};
}

void ApplySet(const std::string &assignment)
{
    size_t eq = assignment.find('=');
    if (eq == std::string::npos) Usage("bad assignment '" + assignment + "'");
    std::vector<std::string> target = Split(assignment.substr(0, eq), ':');
    std::string values = assignment.substr(eq + 1);

    std::vector<uint8_t> ids;
    long long id;
    if (!target.empty() && ParseInteger(target[0], id)) {
        if (id < 1 || id > 255 || !g_slaves.memory.count(static_cast<uint8_t>(id)))
            Usage("'" + assignment + "' names a slave id that is not served");
        ids.push_back(static_cast<uint8_t>(id));
        target.erase(target.begin());
    } else {
        for (auto &entry : g_slaves.memory) ids.push_back(entry.first);
    }

    if (target.size() == 3 && target[0] == "file") {
        uint32_t file = ParseUnsigned(target[1], "file number", 0xFFFF);
        uint32_t record = ParseUnsigned(target[2], "record number", 0xFFFF);
        for (const std::string &v : Split(values, ',')) {
            uint16_t reg = static_cast<uint16_t>(ParseUnsigned(v, "register value", 0xFFFF));
            for (uint8_t i : ids) g_slaves.memory[i].fileRecords[file << 16 | record] = reg;
            ++record;
        }
        return;
    }
    Kind kind;
    if (target.size() < 2 || target.size() > 3 || !KindOf(target[0], kind))
        Usage("bad assignment '" + assignment + "'");
    uint32_t address = ParseUnsigned(target.back(), "address", kSpace - 1);

    std::vector<uint16_t> regs;
    if (target.size() == 3) {
        const std::string &type = target[1];
        if ((kind != KIND_HR && kind != KIND_IR) ||
            (type != "f32" && type != "f32sw" && type != "i32" && type != "u32" && type != "str"))
            Usage("bad value type in '" + assignment + "'");
        if (type == "str") {
            regs = TypedRegisters(type, values, assignment);
        } else {
            for (const std::string &v : Split(values, ',')) {
                std::vector<uint16_t> r = TypedRegisters(type, v, assignment);
                regs.insert(regs.end(), r.begin(), r.end());
            }
        }
    } else {
        unsigned max = kind == KIND_COIL || kind == KIND_DI ? 1 : 0xFFFF;
        for (const std::string &v : Split(values, ','))
            regs.push_back(static_cast<uint16_t>(ParseUnsigned(Trim(v), "value", max)));
    }
    if (address + regs.size() > kSpace) Usage("'" + assignment + "' runs past the end of the address space");
    for (uint8_t i : ids) {
        SlaveMemory &m = g_slaves.memory[i];
        for (size_t k = 0; k < regs.size(); ++k) {
            if (kind == KIND_COIL || kind == KIND_DI)
                m.SetBit(kind, address + k, regs[k] != 0);
            else
                m.SetReg(kind, address + k, regs[k]);
        }
    }
}

void ApplyPreset(const std::string &path)
{
    std::ifstream in(path);
    if (!in) Usage("cannot read preset file '" + path + "'");
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (!line.empty()) ApplySet(line);
    }
}

uint16_t Bcd(unsigned v) { return static_cast<uint16_t>((v / 10 % 10) << 4 | v % 10); }

void ApplySoe(const Options::Soe &soe)
{
    auto slave = g_slaves.memory.find(soe.id);
    if (slave == g_slaves.memory.end()) Usage("--soe names slave id " + std::to_string(soe.id) + ", not served");

    std::string list = soe.events;
    std::ifstream file(soe.events);
    if (file) {
        std::string line;
        list.clear();
        while (std::getline(file, line)) {
            size_t hash = line.find('#');
            if (hash != std::string::npos) line.erase(hash);
            for (char &c : line)
                if (c == '\n' || c == '\r' || c == ' ' || c == '\t') c = ',';
            list += line + ",";
        }
    }
    std::vector<uint16_t> regs;
    for (const std::string &raw : Split(list, ',')) {
        std::string item = Trim(raw);
        if (item.empty()) continue;
        std::vector<std::string> f = Split(item, '/');
        if (f.size() != 3) Usage("bad event '" + item + "' (ms/point/state)");
        regs.push_back(static_cast<uint16_t>(ParseUnsigned(f[0], "event milliseconds", 0xFFFF)));
        unsigned point = ParseUnsigned(f[1], "event point", 255), state = ParseUnsigned(f[2], "event state", 1);
        regs.push_back(static_cast<uint16_t>(state << 8 | point));
    }

    unsigned day, hour, minute, second, ms;
    char tail;
    if (std::sscanf(g_options.soeBaseTime.c_str(), "%u-%u:%u:%u.%u%c", &day, &hour, &minute, &second, &ms, &tail) !=
            5 ||
        day > 999 || hour > 99 || minute > 99 || second > 99 || ms > 999)
        Usage("bad --soe-basetime '" + g_options.soeBaseTime + "' (DDD-HH:MM:SS.mmm)");
    uint16_t base[4] = {
        static_cast<uint16_t>(day / 100),
        static_cast<uint16_t>((day / 10 % 10) << 12 | (day % 10) << 8 | Bcd(hour)),
        static_cast<uint16_t>(Bcd(minute) << 8 | Bcd(second)),
        static_cast<uint16_t>((ms / 100) << 12 | (ms / 10 % 10) << 8 | (ms % 10) << 4),
    };
    size_t total = 1 + 4 + regs.size();
    if (soe.base + total > kSpace) Usage("the --soe stack runs past the end of the holding registers");
    SlaveMemory &m = slave->second;
    m.regs[0][soe.base] = static_cast<uint16_t>(regs.size() / 2);
    for (int i = 0; i < 4; ++i) m.regs[0][soe.base + 1 + i] = base[i];
    for (size_t i = 0; i < regs.size(); ++i) m.regs[0][soe.base + 5 + i] = regs[i];
}

void ParseArguments(int argc, char **argv, std::vector<std::string> &presets)
{
    bool framingSet = false;
    bool listenTls = false;
    int listens = 0;
    std::vector<std::string> ranges, exceptions;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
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
            TargetUrl &t = g_options.line;
            if (!ParseTargetUrl(url, t, why, true)) Usage("--listen '" + url + "': " + why);
            // The servers share the slaves and their framing: the URLs must agree on it.
            bool tlsUrl = t.link == TargetUrl::Link::Tls;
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
                g_options.serial = t.device;
                if (t.baud) g_options.baud = *t.baud;
            } else {
                g_options.serial.clear();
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
    if (!framingSet) g_options.framing = g_options.serial.empty() ? Framing::Tcp : Framing::Rtu;
    if (g_options.tcp.empty()) g_options.tcp.push_back("127.0.0.1:0");
    bool tls = !g_options.tlsCert.empty() || !g_options.tlsKey.empty() || !g_options.tlsCa.empty();
    if (listenTls && !tls) Usage("--listen tls:// needs --tls-cert, --tls-key and --tls-ca");
    if (tls && (g_options.tlsCert.empty() || g_options.tlsKey.empty() || g_options.tlsCa.empty()))
        Usage("TLS needs --tls-cert, --tls-key and --tls-ca");
    if (tls && !g_options.serial.empty()) Usage("TLS serves --tcp only");
    if (!g_options.tlsMax.empty() && g_options.tlsMax != "1.2" && g_options.tlsMax != "1.3")
        Usage("bad --tls-max '" + g_options.tlsMax + "' (1.2 or 1.3)");

    for (uint8_t id : g_options.ids) g_slaves.memory[id];
    for (const std::string &r : ranges) {
        size_t colon = r.find(':'), dash = r.find('-');
        Kind kind;
        if (colon == std::string::npos || dash == std::string::npos || dash < colon ||
            !KindOf(r.substr(0, colon), kind))
            Usage("bad --range '" + r + "' (KIND:FIRST-LAST)");
        Range &range = g_slaves.ranges[kind];
        range.first = ParseUnsigned(r.substr(colon + 1, dash - colon - 1), "address", kSpace - 1);
        range.last = ParseUnsigned(r.substr(dash + 1), "address", kSpace - 1);
        if (range.last < range.first) Usage("bad --range '" + r + "'");
    }
    for (const std::string &e : exceptions) {
        size_t eq = e.find('=');
        if (eq == std::string::npos) Usage("bad --exception '" + e + "' ([ID:]ADDR=CODE)");
        size_t colon = e.find(':');
        if (colon > eq) colon = std::string::npos;
        size_t from = colon == std::string::npos ? 0 : colon + 1;
        unsigned address = ParseUnsigned(e.substr(from, eq - from), "address", kSpace - 1);
        unsigned code = ParseUnsigned(e.substr(eq + 1), "exception code", 255);
        if (!code) Usage("exception code 0 is no exception");
        std::map<uint16_t, uint8_t> *table = &g_slaves.exceptionAt;
        if (colon != std::string::npos) {
            unsigned id = ParseUnsigned(e.substr(0, colon), "slave id", 255);
            if (!id || !g_slaves.memory.count(static_cast<uint8_t>(id)))
                Usage("--exception '" + e + "': slave " + std::to_string(id) + " is not one of --ids");
            table = &g_slaves.memory[static_cast<uint8_t>(id)].exceptionAt;
        }
        (*table)[static_cast<uint16_t>(address)] = static_cast<uint8_t>(code);
    }
}

void WriteCounter(uint64_t count)
{
    if (g_options.counterFile.empty()) return;
    std::lock_guard<std::mutex> lock(g_counterMutex);
    std::string temp = g_options.counterFile + ".tmp";
    FILE *f = std::fopen(temp.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "%llu\n%u\n", static_cast<unsigned long long>(count), g_inFlightMost.load());
    std::fclose(f);
    std::rename(temp.c_str(), g_options.counterFile.c_str());
}

bool Stopping()
{
    if (g_stop) return true;
    return g_options.maxSeconds && std::chrono::steady_clock::now() >= g_deadline;
}

bool WriteAll(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One write per answer, or one TLS record.
bool Send(int fd, SSL *ssl, const uint8_t *data, size_t size)
{
    if (!ssl) return WriteAll(fd, data, size);
    return SSL_write(ssl, data, static_cast<int>(size)) == static_cast<int>(size);
}

void NoteArrival()
{
    unsigned now = ++g_inFlight, most = g_inFlightMost.load();
    while (now > most && !g_inFlightMost.compare_exchange_weak(most, now)) {
    }
}

// One request's answer with the faults of its number applied; `wait` sleeps
// the delay and tells false when the connection goes away meanwhile.
struct Outcome {
    bool send = false;
    bool close = false; // after a half answer
    Bytes frame;
};

template <typename Wait> Outcome Answer(const Request &request, uint64_t number, std::minstd_rand &random, Wait wait)
{
    Outcome out;
    Bytes answerPdu;
    if (!g_slaves.Process(request.id, request.pdu, answerPdu)) return out;
    bool faulty = number % g_options.faultEvery == 0;
    if (faulty && g_options.noAnswer) return out;
    if (faulty && g_options.delayMs && !wait(g_options.delayMs)) return out;
    Faults faults;
    faults.badCheck = faulty && g_options.badCrc;
    faults.badTid = faulty && g_options.badTid;
    faults.wrongSlave = faulty && g_options.wrongSlave;
    out.frame = BuildAnswer(g_options.framing, request, answerPdu, faults);
    if (faulty && g_options.noise) {
        Bytes noise(g_options.noise);
        for (uint8_t &b : noise) b = static_cast<uint8_t>(random());
        out.frame.insert(out.frame.begin(), noise.begin(), noise.end());
    }
    if (g_options.verbose) std::fprintf(stderr, "mbsim: -> %s\n", Hex(out.frame.data(), out.frame.size()).c_str());
    if (faulty && g_options.closeMidFrame) {
        out.frame.resize(out.frame.size() / 2 ? out.frame.size() / 2 : 1);
        out.close = true;
    }
    out.send = true;
    return out;
}

// The requests of one connection served by --concurrent threads, each
// answer sent whole under one lock, which also keeps the TLS session to one
// thread at a time.
class Workers {
public:
    Workers(int fd, SSL *ssl) : m_fd(fd), m_ssl(ssl)
    {
        for (unsigned i = 0; i < g_options.concurrent; ++i) m_threads.emplace_back([this, i] { Run(i); });
    }
    ~Workers()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closing = true;
            g_inFlight -= static_cast<unsigned>(m_queue.size());
            m_queue.clear();
        }
        m_wake.notify_all();
        for (std::thread &t : m_threads) t.join();
    }
    std::mutex &StreamLock() { return m_sendMutex; }

    // False when the request is dropped because the slave is busy.
    bool Submit(Request &&request, uint64_t number)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (g_options.ignoreBusy && m_pending >= g_options.concurrent) return false;
            ++m_pending;
            NoteArrival();
            m_queue.push_back({std::move(request), number});
        }
        m_wake.notify_one();
        return true;
    }

private:
    struct Item {
        Request request;
        uint64_t number;
    };

    void Run(unsigned index)
    {
        std::minstd_rand random(static_cast<unsigned>(m_fd) * 7919u + 1u + index);
        auto wait = [this](unsigned ms) {
            std::unique_lock<std::mutex> lock(m_mutex);
            return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_closing; });
        };
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_closing || !m_queue.empty(); });
                if (m_closing) return;
                item = std::move(m_queue.front());
                m_queue.pop_front();
            }
            Outcome out = Answer(item.request, item.number, random, wait);
            {
                // No longer pending once its answer goes out: the master may send the next at once.
                std::lock_guard<std::mutex> lock(m_mutex);
                --m_pending;
                --g_inFlight;
            }
            if (out.send) {
                std::lock_guard<std::mutex> lock(m_sendMutex);
                if (!Send(m_fd, m_ssl, out.frame.data(), out.frame.size()) || out.close) ::shutdown(m_fd, SHUT_RDWR);
            }
        }
    }

    int m_fd;
    SSL *m_ssl;
    std::mutex m_mutex, m_sendMutex;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    unsigned m_pending = 0; // queued or being answered
    bool m_closing = false;
    std::vector<std::thread> m_threads;
};

// Serves one stream (a TCP connection, the same inside TLS, or a serial
// line) until it closes or the program stops.
void Serve(int fd, bool closable, SSL *ssl = nullptr)
{
    const Framing framing = g_options.framing;
    std::minstd_rand random(static_cast<unsigned>(fd) * 7919u + 1u);
    std::unique_ptr<Workers> workers;
    if (closable && (g_options.concurrent > 1 || g_options.ignoreBusy)) workers = std::make_unique<Workers>(fd, ssl);
    std::mutex unshared;
    std::mutex &streamLock = workers ? workers->StreamLock() : unshared;
    auto sleep = [](unsigned ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    };
    Bytes buffer;
    buffer.reserve(1024);
    std::deque<std::pair<Request, uint64_t>> arrived; // with its number
    uint8_t chunk[512];
    bool idle = false;
    while (!Stopping()) {
        pollfd p{fd, POLLIN, 0};
        bool pending;
        {
            std::lock_guard<std::mutex> lock(streamLock);
            pending = ssl && SSL_has_pending(ssl);
        }
        int ready = pending ? 1 : ::poll(&p, 1, 20);
        if (ready < 0 && errno != EINTR) break;
        idle = ready == 0;
        if (ready > 0) {
            ssize_t n;
            if (ssl) {
                std::lock_guard<std::mutex> lock(streamLock);
                n = SSL_read(ssl, chunk, sizeof chunk);
                if (n <= 0) {
                    int e = SSL_get_error(ssl, static_cast<int>(n));
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                    ERR_clear_error();
                    n = 0;
                }
            } else {
                n = ::read(fd, chunk, sizeof chunk);
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                if (closable) break;
                // A pty whose other side is closed reads as end of file: wait for it to come back.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            buffer.insert(buffer.end(), chunk, chunk + n);
        }
        // Every request that has arrived counts as in flight before the first is answered.
        for (;;) {
            Request request;
            ParseResult result = ParseRequest(framing, buffer, idle, request);
            if (result == ParseResult::NeedMore) break;
            if (result == ParseResult::Garbage) continue;
            uint64_t number = ++g_requests;
            if (g_options.verbose)
                std::fprintf(stderr, "mbsim: <- id %u pdu %s\n", request.id,
                             Hex(request.pdu.data(), request.pdu.size()).c_str());
            if (workers) {
                if (!workers->Submit(std::move(request), number) && g_options.verbose)
                    std::fprintf(stderr, "mbsim: busy, request %llu ignored\n",
                                 static_cast<unsigned long long>(number));
            } else {
                NoteArrival();
                arrived.emplace_back(std::move(request), number);
            }
            WriteCounter(number);
        }
        while (!arrived.empty()) {
            auto [request, number] = std::move(arrived.front());
            arrived.pop_front();
            Outcome out = Answer(request, number, random, sleep);
            --g_inFlight;
            if (!out.send) continue;
            // One write per answer: some peers want whole frames in one segment.
            bool sent = Send(fd, ssl, out.frame.data(), out.frame.size());
            if ((!sent || out.close) && closable) {
                g_inFlight -= static_cast<unsigned>(arrived.size());
                return;
            }
        }
    }
}

void OnSignal(int) { g_stop = true; }

bool SplitHostPort(const std::string &text, std::string &host, std::string &port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !host.empty() && !port.empty();
}

// ---- TLS ------------------------------------------------------------------------

std::string PeerOf(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        ::getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + ":" + port;
}

std::string TlsError()
{
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char *reason = e ? ERR_reason_error_string(e) : nullptr;
    return reason ? reason : "no reason given";
}

// The role the master's certificate carries: an UTF8String in the extension
// 1.3.6.1.4.1.50316.802.1.
std::string RoleOf(X509 *cert)
{
    static ASN1_OBJECT *oid = OBJ_txt2obj("1.3.6.1.4.1.50316.802.1", 1);
    int at = cert && oid ? X509_get_ext_by_OBJ(cert, oid, -1) : -1;
    if (at < 0) return "no role";
    ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(X509_get_ext(cert, at));
    const unsigned char *p = ASN1_STRING_get0_data(data);
    ASN1_UTF8STRING *text = d2i_ASN1_UTF8STRING(nullptr, &p, ASN1_STRING_length(data));
    if (!text) {
        ERR_clear_error();
        return "a role that is no UTF8String";
    }
    std::string role = "role '" +
                       std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)),
                                   static_cast<size_t>(ASN1_STRING_length(text))) +
                       "'";
    ASN1_UTF8STRING_free(text);
    return role;
}

SSL_CTX *MakeTlsContext()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (g_options.tlsMax == "1.2") SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    const char *failed = nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, g_options.tlsCert.c_str()) != 1)
        failed = g_options.tlsCert.c_str();
    else if (SSL_CTX_use_PrivateKey_file(ctx, g_options.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1)
        failed = g_options.tlsKey.c_str();
    else if (SSL_CTX_load_verify_locations(ctx, g_options.tlsCa.c_str(), nullptr) != 1)
        failed = g_options.tlsCa.c_str();
    if (failed) {
        std::fprintf(stderr, "mbsim: cannot load %s: %s\n", failed, TlsError().c_str());
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(g_options.tlsCa.c_str()));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Resumption with verified masters needs a session id context.
    static const unsigned char context[] = "mbsim";
    SSL_CTX_set_session_id_context(ctx, context, sizeof context - 1);
    return ctx;
}

// The handshake on a new connection; null (logged) when it fails.
SSL *AcceptTls(SSL_CTX *ctx, int fd)
{
    timeval bound{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    std::string peer = PeerOf(fd);
    SSL *ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    SSL_set_fd(ssl, fd);
    // Whole records in one read, as the plain server reads whole frames.
    SSL_set_read_ahead(ssl, 1);
    auto started = std::chrono::steady_clock::now();
    for (;;) {
        int rc = SSL_accept(ssl);
        if (rc == 1) break;
        int e = SSL_get_error(ssl, rc);
        bool again = (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
                     std::chrono::steady_clock::now() - started < std::chrono::seconds(5) && !Stopping();
        if (again) continue;
        long verify = SSL_get_verify_result(ssl);
        std::string reason = verify != X509_V_OK                           ? X509_verify_cert_error_string(verify)
                             : e == SSL_ERROR_SYSCALL && !ERR_peek_error() ? "connection closed"
                                                                           : TlsError();
        std::fprintf(stderr, "mbsim: TLS handshake with %s failed: %s\n", peer.c_str(), reason.c_str());
        SSL_free(ssl);
        return nullptr;
    }
    X509 *cert = SSL_get1_peer_certificate(ssl);
    std::fprintf(stderr, "mbsim: TLS connection from %s (%s%s), %s\n", peer.c_str(), SSL_get_version(ssl),
                 SSL_session_reused(ssl) ? ", resumed" : "", RoleOf(cert).c_str());
    X509_free(cert);
    return ssl;
}

// Binds and listens on one --tcp address and prints its listening line; -1
// after the reason on standard error.
int OpenListener(const std::string &address)
{
    std::string host, port;
    if (!SplitHostPort(address, host, port)) Usage("bad --tcp '" + address + "' (HOST:PORT)");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found)) {
        std::fprintf(stderr, "mbsim: cannot resolve %s: %s\n", address.c_str(), gai_strerror(rc));
        return -1;
    }
    int listener = -1;
    for (addrinfo *a = found; a && listener < 0; a = a->ai_next) {
        listener = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (listener < 0) continue;
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener, a->ai_addr, a->ai_addrlen) < 0 || ::listen(listener, 64) < 0) {
            ::close(listener);
            listener = -1;
        }
    }
    ::freeaddrinfo(found);
    if (listener < 0) {
        std::fprintf(stderr, "mbsim: cannot listen on %s: %s\n", address.c_str(), std::strerror(errno));
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &length);
    unsigned actualPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port)
                                                      : ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    bool v6 = host.find(':') != std::string::npos;
    std::printf("mbsim: listening on %s%s%s:%u\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "", actualPort);
    std::fflush(stdout);
    return listener;
}

int ServeTcp()
{
    SSL_CTX *tls = nullptr;
    if (!g_options.tlsCert.empty() && !(tls = MakeTlsContext())) return 1;
    std::vector<pollfd> listeners;
    for (const std::string &address : g_options.tcp) {
        int fd = OpenListener(address);
        if (fd < 0) {
            for (pollfd &p : listeners) ::close(p.fd);
            if (tls) SSL_CTX_free(tls);
            return 1;
        }
        listeners.push_back({fd, POLLIN, 0});
    }

    struct Connection {
        int fd;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Connection> connections;
    while (!Stopping()) {
        if (::poll(listeners.data(), listeners.size(), 50) > 0) {
            for (pollfd &p : listeners) {
                if (!(p.revents & POLLIN)) continue;
                int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    int on = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    Connection &c = connections.emplace_back();
                    c.fd = fd;
                    c.thread = std::thread([&c, tls] {
                        if (!tls) {
                            Serve(c.fd, true);
                        } else if (SSL *ssl = AcceptTls(tls, c.fd)) {
                            Serve(c.fd, true, ssl);
                            SSL_shutdown(ssl);
                            SSL_free(ssl);
                        }
                        c.done = true;
                    });
                }
            }
        }
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done) {
                it->thread.join();
                ::close(it->fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Connection &c : connections) {
        c.thread.join();
        ::close(c.fd);
    }
    for (pollfd &p : listeners) ::close(p.fd);
    if (tls) SSL_CTX_free(tls);
    return 0;
}

speed_t SpeedOf(unsigned baud)
{
    static const struct {
        unsigned baud;
        speed_t speed;
    } speeds[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
                  {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
                  {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto &s : speeds)
        if (s.baud == baud) return s.speed;
    Usage("unsupported baud rate " + std::to_string(baud));
}

int ServeSerial()
{
    int fd = ::open(g_options.serial.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "mbsim: cannot open %s: %s\n", g_options.serial.c_str(), std::strerror(errno));
        return 1;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        speed_t speed = SpeedOf(g_options.baud);
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
        tio.c_cflag |= CLOCAL | CREAD;
        const TargetUrl &line = g_options.line;
        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        static const tcflag_t parities[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD, PARENB | CMSPAR};
        if (line.dataBits) tio.c_cflag = (tio.c_cflag & ~CSIZE) | sizes[*line.dataBits - 5];
        if (line.parity) tio.c_cflag = (tio.c_cflag & ~(PARENB | PARODD | CMSPAR)) | parities[*line.parity];
        if (line.stopBits) tio.c_cflag = *line.stopBits ? tio.c_cflag | CSTOPB : tio.c_cflag & ~CSTOPB;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    std::printf("mbsim: serving %s\n", g_options.serial.c_str());
    std::fflush(stdout);
    Serve(fd, false);
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    OpenMissingStandardStreams();
    std::vector<std::string> presets;
    ParseArguments(argc, argv, presets);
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
