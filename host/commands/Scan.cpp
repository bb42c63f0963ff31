/*
 * Asks one slave id after another for a value and sorts the outcomes into answered, silent and
 * lost connection. RunScan first turns the arguments into a list of ids, a tag and a list of line
 * settings, and only then touches the link. For each line setting it writes the settings, starts
 * the driver, reads with the ids in turn and stops the driver again, until Ctrl-C or a lost
 * connection ends it. The kind of failure comes from the captured log, so it is read straight
 * after the call. Results go to stdout; progress and a summary line go to stderr.
 */
#include "Scan.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>

#include "Messages.h"
#include "Options.h"
#include "ParseNumber.h"
#include "PlainAddress.h"
#include "ValueFormat.h"

namespace {

// Wait for one silent id; at one wait each, 247 silent ids take 247 x 200 ms, about 49 s.
constexpr uint32_t kDefaultTimeoutMs = 200;

// The parity numbers of "IO.Serial.Parity".
struct ParityRow {
    const char *name;
    int number;
};
// Row i must hold number i: RunScan looks names up by number as kParities[parity].name.
constexpr ParityRow kParities[] = {{"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};

int ScanUsage(const std::string &message)
{
    std::fprintf(stderr, "drvhost: scan: %s (drvhost --help shows the usage)\n", message.c_str());
    return 2;
}

// Empty parts between separators are kept but one after a last separator isn't: "1,,2" gives "1",
// "" and "2", "1," gives just "1", and an empty text gives nothing.
std::vector<std::string> Split(const std::string &text, char by)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);) parts.push_back(part);
    return parts;
}

// One round of the scan. baud 0 and parity -1 mean that PutSettings leaves that setting as
// configured.
struct LinkSetting {
    std::string label; // "" on a link without a list
    uint32_t baud = 0;
    int parity = -1;
};

// Has to run before StartComm. ctx.settings itself is changed, so what one round puts there is
// still present in the next.
void PutSettings(HostContext &ctx, uint32_t timeoutMs, const LinkSetting &link)
{
    CConfigData cfg(ctx.settings);
    cfg.PutUInt(u"IO.TimeoutMs", timeoutMs);
    // A silent id is the normal case here: no pause for the line to fall quiet.
    cfg.PutInt(u"VarnelModbus.WaitSilenceOnError", 0);
    if (link.baud) cfg.PutUInt(u"IO.Serial.Baudrate", link.baud);
    if (link.parity >= 0) cfg.PutInt(u"IO.Serial.Parity", link.parity);
    cfg.CopyToHVALUE(ctx.settings);
    ctx.plugin.SetSettingsHandle(ctx.settings);
}

} // namespace

// Ids keep the order typed and a repeat is dropped: "5-7,6,1" gives 5, 6, 7, 1. The list is
// cleared first, so on failure the earlier contents are gone.
bool ParseIdList(const std::string &text, std::vector<uint16_t> &ids, std::string &error)
{
    std::set<uint16_t> seen;
    ids.clear();
    for (const std::string &part : Split(text, ',')) {
        size_t dash = part.find('-');
        unsigned long long a, b;
        // Without a dash, substr(0, npos) is the whole part and last equals first, so "5" is
        // handled as the range 5-5.
        std::string first = part.substr(0, dash), last = dash == std::string::npos ? first : part.substr(dash + 1);
        // b < a refuses "7-5"; testing only a for 0 is enough, as b can't be below it.
        if (!ParseUnsigned(first, 255, a) || !ParseUnsigned(last, 255, b) || a == 0 || b < a) {
            error = "--ids '" + text + "': '" + part + "' is not an id or a range of ids from 1 to 255";
            return false;
        }
        for (unsigned long long id = a; id <= b; ++id)
            if (seen.insert(static_cast<uint16_t>(id)).second) ids.push_back(static_cast<uint16_t>(id));
    }
    if (ids.empty()) {
        error = "--ids '" + text + "' names no id";
        return false;
    }
    return true;
}

// Returns 2 for bad arguments, 1 when the link fails or no id answers, and 0 when at least one id
// answered.
int RunScan(HostContext &ctx, const std::vector<std::string> &typed)
{
    std::vector<uint16_t> ids;
    // Modbus gives single slaves the addresses 1 to 247; --ids may go beyond that, up to 255.
    for (uint16_t id = 1; id <= 247; ++id) ids.push_back(id);
    uint32_t timeoutMs = kDefaultTimeoutMs;
    std::vector<uint32_t> bauds;
    std::vector<int> parities;
    std::vector<std::string> address;
    // 0 means no --function, which is why that code is refused below.
    long function = 0;
    for (size_t i = 0; i < typed.size(); ++i) {
        const std::string &a = typed[i];
        bool valued = a == "--ids" || a == "--timeout" || a == "--bauds" || a == "--parities" || a == "--function";
        // Checked once here, so each ++i below stays inside typed.
        if (valued && i + 1 >= typed.size()) return ScanUsage(a + " needs a value");
        std::string error;
        unsigned long long v;
        if (a == "--ids") {
            if (!ParseIdList(typed[++i], ids, error)) return ScanUsage(error);
        } else if (a == "--timeout") {
            if (!ParseUnsigned(typed[++i], 60000, v) || v == 0)
                return ScanUsage("--timeout '" + typed[i] + "' must be 1 to 60000 ms");
            timeoutMs = static_cast<uint32_t>(v);
        } else if (a == "--bauds") {
            for (const std::string &b : Split(typed[++i], ',')) {
                if (!ParseUnsigned(b, 4000000, v) || v == 0)
                    return ScanUsage("--bauds: '" + b + "' is not a baud rate");
                bauds.push_back(static_cast<uint32_t>(v));
            }
        } else if (a == "--parities") {
            for (const std::string &p : Split(typed[++i], ',')) {
                int number = -1;
                for (const ParityRow &row : kParities)
                    if (p == row.name) number = row.number;
                if (number < 0) return ScanUsage("--parities: '" + p + "' is not none, odd, even, mark or space");
                parities.push_back(number);
            }
        } else if (a == "--function") {
            if (!ParseUnsigned(typed[++i], 255, v) || v == 0)
                return ScanUsage("--function '" + typed[i] + "' is not a function code");
            function = static_cast<long>(v);
        } else if (a == "--id") {
            return ScanUsage("--id: scan sets the slave id itself (--ids LIST)");
        } else {
            // Other words wait for TakeTagNumbers; what it doesn't take is refused after that
            // call.
            address.push_back(a);
        }
    }
    uint16_t n[4];
    std::string error;
    if (function) {
        // The function's first operation in the table, at address 0.
        if (!address.empty()) return ScanUsage("--function or an address, not both");
        std::u16string text;
        CConfigData(ctx.settings).GetStr(u"VarnelModbus.ConfigFile", text);
        std::vector<OperationEntry> table;
        if (!ReadOperationsTable(IOToUtf8(text), table, error)) return ScanUsage("the operations text: " + error);
        long number = 0;
        // The lowest number wins whatever the order of the table: with operations 12 and 4 both
        // reading by the function, 4 is used. Entries with UseBitMask are passed over.
        for (const OperationEntry &e : table)
            if (e.Field("Read") == function && !e.Field("UseBitMask") && (!number || e.number < number))
                number = e.number;
        if (!number) return ScanUsage("no operation of the table reads with function " + std::to_string(function));
        // The first 0 only fills the slave's place, since each request puts its own id there.
        address = {"0", std::to_string(number), "0",
                   CConfigData(ctx.settings).GetInt(u"VarnelModbus.Olderaddr", 1) ? "1" : "0"};
    }
    if (address.empty()) address = {"hr:0"};
    if (!TakeTagNumbers(ctx, address, n, error)) return ScanUsage(error);
    if (!address.empty()) return ScanUsage("unexpected argument '" + address[0] + "'");

    CheckLinkNamed(ctx);
    std::u16string linkType;
    CConfigData(ctx.settings).GetStr(u"IO.Type", linkType);
    bool serial = IOToUtf8(linkType) == "Serial";
    if ((!bauds.empty() || !parities.empty()) && !serial)
        return ScanUsage("--bauds and --parities are for a serial link (IO.Type Serial)");
    std::vector<LinkSetting> links;
    if (bauds.empty() && parities.empty()) {
        links.push_back({});
    } else {
        CConfigData cfg(ctx.settings);
        // A list that wasn't given is filled with the one configured value, so --bauds 9600,19200
        // alone makes two rounds, and with --parities none,even four: 9600 none, 9600 even, 19200
        // none, 19200 even.
        if (bauds.empty()) bauds.push_back(cfg.GetUInt(u"IO.Serial.Baudrate", 9600));
        if (parities.empty()) parities.push_back(cfg.GetInt(u"IO.Serial.Parity", 0));
        for (uint32_t baud : bauds)
            for (int parity : parities)
                links.push_back({std::to_string(baud) + " " + kParities[parity].name, baud, parity});
    }

    const bool progress = isatty(STDERR_FILENO);
    // Each asked id ends as answered or silent, so asked is the sum of both unless a lost
    // connection ends the scan early.
    uint64_t answered = 0, silent = 0, asked = 0;
    const auto start = std::chrono::steady_clock::now();
    int rc = 0;
    for (const LinkSetting &link : links) {
        if (g_interrupted) break;
        PutSettings(ctx, timeoutMs, link);
        ClearCapturedLog();
        if (ctx.plugin.StartComm(0, 0, 0, 0) != 1) {
            // A line setting the adapter refuses ends that round only.
            ReportFailure(ctx, "drvStartComm failed" + (link.label.empty() ? "" : " at " + link.label), 0);
            ctx.plugin.StopComm(0, 0, 0, 0);
            if (links.size() == 1) return 1;
            continue;
        }
        if (ctx.format == OutputFormat::Text) {
            if (!link.label.empty()) std::printf("%s:\n", link.label.c_str());
            std::printf("%-4s %s\n", "id", "answer");
        }
        uint64_t linkSilent = 0;
        for (size_t k = 0; k < ids.size() && !g_interrupted; ++k) {
            uint16_t id = ids[k];
            if (progress)
                std::fprintf(stderr, "\r\x1b[Kscan: id %u (%zu of %zu), %llu answered", id, k + 1, ids.size(),
                             static_cast<unsigned long long>(answered));
            uint16_t tag[4] = {id, n[1], n[2], n[3]};
            IOTagRequest r;
            InitRequest(r, ReadValue, tag, 1, 0);
            HVALUE value = hvCreate();
            r.value = value;
            ++asked;
            bool ok = CallIO(ctx, r, value) == 1;
            CallFailureInfo failure = ok ? CallFailureInfo{} : LastCapturedFailure();
            if (!ok && failure.kind == CallFailure::TimeOut) {
                ++silent;
                ++linkSilent;
                hvRelease(value);
                continue;
            }
            // A broken connection tells nothing about this id, so it counts as neither silent nor
            // answered and ends the whole scan.
            if (!ok && failure.kind == CallFailure::Connection) {
                if (progress) std::fprintf(stderr, "\r\x1b[K");
                ReportFailure(ctx, "scan: id " + std::to_string(id), 0);
                hvRelease(value);
                ctx.plugin.StopComm(0, 0, 0, 0);
                return 1;
            }
            // An exception or a garbled answer counts too: something replied at this id, even if
            // the read was refused.
            ++answered;
            std::string why = ok ? StatusMeaning(LastCapturedStatus()) : CapturedFailure().Reason(true);
            if (progress) std::fprintf(stderr, "\r\x1b[K");
            if (ctx.format == OutputFormat::Json) {
                Json line{{"id", id}};
                // The label also guards the lookup: without a list parity is -1 and can't index
                // kParities.
                if (!link.label.empty())
                    line.update(Json{{"baud", link.baud}, {"parity", kParities[link.parity].name}});
                line["ok"] = ok;
                if (ok) {
                    line.update(ValueJson(value, true));
                } else {
                    if (failure.kind == CallFailure::Exception) line["exception"] = failure.exceptionCode;
                    line["error"] = why;
                }
                std::printf("%s\n", JsonText(line).c_str());
            } else if (ok) {
                std::printf("%-4u %s\n", id, ValueJson(value, true)["value"].dump().c_str());
            } else if (failure.kind == CallFailure::Exception) {
                std::printf("%-4u exception %u: %s\n", id, failure.exceptionCode, why.c_str());
            } else {
                std::printf("%-4u garbled answer: %s\n", id, why.c_str());
            }
            // Shows each answer at once, even into a pipe, while the scan goes on.
            std::fflush(stdout);
            hvRelease(value);
        }
        ctx.plugin.StopComm(0, 0, 0, 0);
        if (progress) std::fprintf(stderr, "\r\x1b[K");
        if (ctx.format == OutputFormat::Text)
            std::printf("silent: %llu\n", static_cast<unsigned long long>(linkSilent));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ctx.format == OutputFormat::Json)
        std::printf(
            "%s\n",
            JsonText(
                Json{{"asked", asked}, {"answered", answered}, {"silent", silent}, {"seconds", JsonNumber(seconds)}})
                .c_str());
    std::fprintf(stderr, "scan: asked=%llu answered=%llu silent=%llu seconds=%.3f\n",
                 static_cast<unsigned long long>(asked), static_cast<unsigned long long>(answered),
                 static_cast<unsigned long long>(silent), seconds);
    if (!answered) rc = 1;
    return rc;
}
