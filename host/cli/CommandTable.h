// drvhost's commands, one row each: what runs it, how it is typed, its
// options, and what the program does around it. Dispatch, --help, each
// command's own help and the manual's COMMANDS list all come from here.
#pragma once

#include <string>
#include <vector>

#include "Host.h"
#include "Options.h"

struct CommandOption {
    const char *name;  // "--count"
    const char *value; // what it takes ("C"), nullptr for a flag
    const char *help;
};

struct CommandRow {
    const char *name;
    int (*run)(HostContext &ctx, const CommandLine &line);
    const char *usage;   // what follows the name: "ADDRESS [--count C] [--hex]"
    const char *summary; // what it does, in a few words
    std::vector<CommandOption> options;
    bool talksToSlave; // needs its link named (--target, IO.Type)
    bool targetFirst;  // may take the target URL as its first argument
    bool catchesStop;  // the first SIGINT or SIGTERM lets it finish
    bool loadsDriver;  // false: runs without the plug-in (gateway)
    bool csv;          // --format csv applies
    // Its arguments are addresses, which never hold "://": a URL among them is
    // the host typed last, as other tools take it.
    bool addressArgs = false;
};

const std::vector<CommandRow> &CommandTable();
// The row of a command, or nullptr.
const CommandRow *FindCommand(const std::string &name);
// The option of a command, or nullptr.
const CommandOption *FindCommandOption(const CommandRow &row, const std::string &name);
// The commands' lines of drvhost --help.
std::string CommandListText();
// drvhost CMD --help: the usage line, what it does, its options.
std::string CommandHelpText(const CommandRow &row);

// Runs line.command on the loaded driver with the settings in force; the exit status.
int RunCommand(HostContext &ctx, const CommandLine &line);
