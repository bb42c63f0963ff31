// drvhost's command line: the global options, the command, and the settings they assemble.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Host.h"
#include "tessel.h"

// What the command line names, beside the output options it sets in the context.
struct CommandLine {
    std::string driverPath, settingsPath, operationsPath, logPath;
    std::vector<std::pair<std::string, std::string>> overrides; // -s and --target, in order
    std::string command;
    std::vector<std::string> args;
};

// drvhost --help: the usage summary with every command.
void PrintUsage();
// Prints the problem and a pointer to --help, exits 2.
[[noreturn]] void Usage(const std::string &message);
// The same for a command's arguments: "drvhost: read: MESSAGE; see drvhost read --help".
[[noreturn]] void CommandUsage(const std::string &command, const std::string &message);
// Reads the options, before the command or after it among its own
// arguments, and the command; false when the program ends at
// once (--help, --version) with exitCode.
bool ParseCommandLine(int argc, char **argv, HostContext &ctx, CommandLine &line, int &exitCode);
// Driver defaults, then the settings file, then -s, then --operations, into
// ctx.settings; the -s values are wiped.
void AssembleSettings(HostContext &ctx, CommandLine &line);
// A command that talks to a slave without a link named (--target, IO.Type
// with -s or in the settings file) is a usage error: the driver's default
// link, the first serial port at 9600 baud, is no one's choice. Called
// before communication starts, after the command's own arguments are checked.
void CheckLinkNamed(const HostContext &ctx);
// Writes the configuration as a JSON object (numbers and strings).
bool SaveSettingsFile(const CConfigData &cfg, const std::string &path);
// The settings of a driver made in this process, as --target URL and -s
// KEY=VALUE... would give them: the driver's defaults, the target's keys, then
// settings, in a new value (out) handed to plugin; false with the reason.
bool AssembleDeviceSettings(Plugin &plugin, const std::string &target,
                            const std::vector<std::pair<std::string, std::string>> &settings, HVALUE &out,
                            std::string &error);
