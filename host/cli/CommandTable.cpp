/*
 * Holds the commands as rows of one table and answers from it both what to run and what help to
 * print. RunCommand finds the row by name and calls its function pointer; the small Run functions
 * above the table fit each command's own entry point to that one signature, refusing or
 * rearranging arguments on the way. CommandListText and CommandHelpText build their text from the
 * same rows, so a changed usage or option shows up in the help without further edits. The table is
 * constant after start-up, and the pointers handed out lead into it.
 */
#include "CommandTable.h"

#include <algorithm>
#include <cstdio>

#include "CommandEntries.h"
#include "Keys.h"
#include "Operations.h"
#include "Scan.h"
#include "Watch.h"
#include "gateway/Gateway.h"

namespace {

// How a plain address is shaped, for the commands that take one.
const CommandOption kAs{"--as", "TYPE",
                        "the type at the address: int16 uint16 (default) int32 uint32 float double text:N "
                        "bcd16 bcd32; registers only"};
const CommandOption kOrder{"--order", "ORDER", "the order of a wider type's bytes: ABCD (default) CDAB BADC DCBA"};
const CommandOption kBase{"--base", "0|1", "what the first address is called: 0 (default) or 1"};
const CommandOption kId{"--id", "SLAVE", "the slave id, 1 unless given"};
// A null value marks an option as a flag: the help then prints its name alone.
const CommandOption kHex{"--hex", nullptr, "the raw registers in hexadecimal beside each value"};
const CommandOption kPeriod{"--period", "MS", "milliseconds from the start of one cycle to the next (1000)"};
const CommandOption kCycles{"--cycles", "N", "stop after N cycles (default: until Ctrl-C)"};

int RunBrowseCommand(HostContext &ctx, const CommandLine &line)
{
    // The command runs on only if Usage returns, so these checks count on Usage ending the
    // program.
    if (!line.args.empty()) Usage("browse takes no arguments");
    return RunBrowse(ctx);
}

int RunDemoCommand(HostContext &ctx, const CommandLine &) { return RunDemo(ctx, ""); }

int RunOpsCommand(HostContext &ctx, const CommandLine &line)
{
    if (!line.args.empty()) Usage("ops takes no arguments");
    std::u16string text;
    // The table is stored in the settings as UTF-16 text, while PrintOperations reads UTF-8.
    CConfigData(ctx.settings).GetStr(u"VarnelModbus.ConfigFile", text);
    return PrintOperations(ctx, IOToUtf8(text));
}

int RunKeysCommand(HostContext &ctx, const CommandLine &line)
{
    if (!line.args.empty()) Usage("keys takes no arguments");
    return PrintSettingKeys(ctx);
}

// Reached only through the table: the command line answers help itself.
int RunHelpCommand(HostContext &, const CommandLine &)
{
    PrintUsage();
    return 0;
}

// --check may follow the plant file too; the gateway takes it first.
int RunGatewayCommand(HostContext &, const CommandLine &line)
{
    std::vector<std::string> args = line.args;
    auto check = std::find(args.begin(), args.end(), "--check");
    // Moves the first --check to the front and keeps the order of the rest: "plant.toml --check"
    // becomes "--check plant.toml". Without --check the arguments pass unchanged.
    if (check != args.end()) std::rotate(args.begin(), check, check + 1);
    return RunGateway(args);
}
// watch and scan parse their own options, so the arguments go through as typed.
int RunWatchCommand(HostContext &ctx, const CommandLine &line) { return RunWatch(ctx, line.args); }
int RunScanCommand(HostContext &ctx, const CommandLine &line) { return RunScan(ctx, line.args); }

// name, run, usage, summary, options, talks to a slave, target first, catches stop, loads the driver, csv,
// addresses only.
const std::vector<CommandRow> kCommands = {
    {"read",
     RunReadCommand,
     "ADDRESS [--count C] [--first F] [--hex]",
     "one value, or C values one a line: [ADDRESS]: VALUE",
     {{"--count", "C", "a block of C elements from ADDRESS on, one a line with its address"},
      {"--first", "F",
       "with --count: elements F to F+C-1 of the block at ADDRESS (the driver's element read); for 16-bit types the "
       "same as ADDRESS+F, for 8-bit types of an operations table it reaches the odd byte"},
      kHex,
      kAs,
      kOrder,
      kBase,
      kId},
     true,
     true,
     true,
     true,
     true,
     true},
    {"write",
     RunWriteCommand,
     "ADDRESS VALUE [VALUE...]",
     "one value, or several from ADDRESS on",
     {kAs, kOrder, kBase, kId},
     true,
     true,
     true,
     true,
     false},
    {"poll",
     RunPollCommand,
     "TAGFILE [--period MS] [--cycles N] [--no-merge] [--quiet] [--parallel N]",
     "the tags of a tag file, read every period",
     {kPeriod,
      kCycles,
      {"--no-merge", nullptr, "one request per tag, not merged with its neighbours"},
      {"--quiet", nullptr, "the summary only, no values"},
      {"--parallel", "N", "requests of a cycle at once, each from its own thread (1 to 256)"}},
     true,
     false,
     true,
     true,
     true},
    {"browse", RunBrowseCommand, "", "the tag browser tree", {}, false, false, false, true, false},
    {"status", RunStatusCommand, "NAME [VALUE]", "drvGetStatus / drvSetStatus", {}, false, false, true, true, false},
    {"dialog",
     RunDialogCommand,
     "",
     "the settings dialog; accepted changes are saved to --settings",
     {},
     false,
     false,
     false,
     true,
     false},
    {"demo", RunDemoCommand, "", "starts mbsim on loopback and polls it", {}, false, false, true, true, true},
    {"ops",
     RunOpsCommand,
     "",
     "the operations table in force, with each plain form",
     {},
     false,
     false,
     false,
     true,
     false},
    {"keys", RunKeysCommand, "", "every setting key with its type and default", {}, false, false, false, true, false},
    {"gateway",
     RunGatewayCommand,
     "[--check] PLANT.toml",
     "polls a plant's devices and publishes them to MQTT",
     {{"--check", nullptr, "reads and checks the plant file, then ends"}},
     false,
     false,
     true,
     false,
     false},
    {"watch",
     RunWatchCommand,
     "ADDRESS [ADDRESS...] [--period MS] [--cycles N] [--hex]",
     "a read repeated, redrawn in place",
     {kPeriod,
      kCycles,
      kHex,
      {"--count", "C", "after an address: a block of C elements from it on"},
      kAs,
      kOrder,
      kBase,
      kId},
     true,
     true,
     true,
     true,
     true,
     true},
    {"scan",
     RunScanCommand,
     "[--ids A-B] [--timeout MS] [ADDRESS | --function CODE] [--bauds LIST] [--parities LIST]",
     "which slave ids answer",
     {{"--ids", "LIST", "the ids asked, such as 1-247 (default) or 1,2,5-7"},
      {"--timeout", "MS", "how long each id is waited for (1 to 60000)"},
      {"--function", "CODE", "read with the first operation of the table that uses function CODE, at address 0"},
      {"--bauds", "LIST", "serial links: the baud rates tried, such as 9600,19200"},
      {"--parities", "LIST", "serial links: the parities tried: none odd even mark space"},
      kAs,
      kOrder,
      kBase,
      {"--id", "SLAVE", "not taken: scan sets the slave id itself (--ids)"}},
     true,
     true,
     true,
     true,
     false},
    {"help",
     RunHelpCommand,
     "[COMMAND]",
     "this text, or a command's usage and options",
     {},
     false,
     false,
     false,
     false,
     false,
     true},
};

} // namespace

// The table is built during static initialisation, so it must not be asked for from another file's
// static initialisers, which may run earlier.
const std::vector<CommandRow> &CommandTable() { return kCommands; }

const CommandRow *FindCommand(const std::string &name)
{
    // Names match exactly, with case and without abbreviations. The pointer leads into the table
    // and stays valid while the program runs.
    for (const CommandRow &row : kCommands)
        if (name == row.name) return &row;
    return nullptr;
}

const CommandOption *FindCommandOption(const CommandRow &row, const std::string &name)
{
    // The name is compared with its dashes, as in "--count". The pointer leads into the row's own
    // option list, so it lives as long as the row does.
    for (const CommandOption &o : row.options)
        if (name == o.name) return &o;
    return nullptr;
}

std::string CommandListText()
{
    // Summaries start at this column, counted from 1, so 46 characters stand before them.
    const size_t column = 47;
    std::string out;
    for (const CommandRow &row : kCommands) {
        std::string line = "  " + std::string(row.name);
        // Usage texts line up at the tenth character for short names; a longer name still gets one
        // space after it. "  status" is padded from 8 to 9 characters, "  gateway" from 9 to 10.
        line.resize(std::max<size_t>(9, line.size() + 1), ' ');
        line += row.usage;
        // A line of up to 45 characters is padded, which leaves at least one space before the
        // summary. The line for read comes to 48, so its summary moves to the next line.
        if (line.size() + 2 > column)
            line += "\n";
        else
            line.resize(column - 1, ' ');
        // Only the broken case ends in a newline here; it gets the full indent so that the summary
        // still meets its column.
        if (line.back() == '\n') line += std::string(column - 1, ' ');
        out += line + row.summary + "\n";
    }
    return out;
}

namespace {

// text in lines of at most width columns, those after the first indented.
std::string Wrapped(const std::string &text, size_t indent, size_t width)
{
    std::string out, word;
    // Counting starts at the indent because the caller has already filled the first line that far.
    size_t column = indent;
    auto flush = [&] {
        // An empty word comes from repeated spaces or a space at the end, so runs of spaces
        // collapse into one.
        if (word.empty()) return;
        // The 1 is the space before the word. At column 95 with width 100 a word of 4 still fits,
        // and one of 5 goes to a new line. A word too long for any line is not split: it stands on
        // a line of its own and runs over.
        if (column > indent && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        word.clear();
    };
    for (char c : text) {
        if (c == ' ')
            flush();
        else
            word += c;
    }
    // The last word has no space after it to push it out.
    flush();
    return out;
}

} // namespace

std::string CommandHelpText(const CommandRow &row)
{
    std::string out = "usage: drvhost [OPTIONS] " + std::string(row.name);
    // An empty usage means the command takes nothing; the pointer itself must not be null.
    if (*row.usage) out += " " + std::string(row.usage);
    out += "\n\n  " + std::string(row.summary) + "\n";
    if (!row.options.empty()) {
        out += "\n";
        for (const CommandOption &o : row.options) {
            std::string head = "  " + std::string(o.name) + (o.value ? " " + std::string(o.value) : "");
            // Option heads of up to 18 characters share the line with their help, padded to 20; a
            // longer head puts the help on the next line at the same indent.
            if (head.size() + 2 > 20)
                head += "\n" + std::string(20, ' ');
            else
                head.resize(20, ' ');
            out += head + Wrapped(o.help, 20, 100) + "\n";
        }
    }
    // This sentence is built in three steps, and its full stop depends on talksToSlave. A row that
    // sets targetFirst must therefore set talksToSlave too, or the help would show half a
    // sentence.
    if (row.talksToSlave)
        out += "\n  The link: --target URL (such as tcp://HOST or 'rtu:///dev/ttyUSB0?baud=19200&parity=even')";
    if (row.targetFirst) out += ",\n  or the URL as the first argument after the command";
    if (row.talksToSlave) out += ".\n";
    out += "\n  Options may come before or after the command; --NAME=VALUE is --NAME VALUE;\n  -- ends the options.\n"
           "  drvhost --help shows drvhost's own options: --target, -s, --settings, --format...\n";
    return out;
}

int RunCommand(HostContext &ctx, const CommandLine &line)
{
    // An unknown name gives status 2 and runs nothing. Only the row's function is used here; its
    // flags have no effect on this call.
    const CommandRow *row = FindCommand(line.command);
    return row ? row->run(ctx, line) : 2;
}
