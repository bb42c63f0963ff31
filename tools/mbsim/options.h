// mbsim's command line: the options, their usage text and their checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TargetUrl.h"
#include "mbsim.h"

namespace mbsim {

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

extern Options g_options;

// Prints the problem and the usage text, exits 2.
[[noreturn]] void Usage(const std::string &problem);
unsigned ParseUnsigned(const std::string &text, const char *what, unsigned long long max);
std::vector<std::string> Split(const std::string &text, char separator);
std::string Trim(const std::string &s);

// Fills g_options and the slaves' ranges and exceptions; the --preset files are left to the caller.
void ParseArguments(int argc, char **argv, std::vector<std::string> &presets);

} // namespace mbsim
