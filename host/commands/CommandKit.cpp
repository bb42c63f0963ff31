/*
 * Shared helpers for the commands: they turn typed text into checked numbers and requests, start
 * and stop the driver's communication, and print results as JSON lines or plain text. ParseTag
 * fills the four numbers that InitRequest puts into a request and that PlacesOf turns into an
 * address. Bad tag input ends in Usage, while a failed start is reported and returned as false.
 */
#include "CommandKit.h"

#include <cstdio>
#include <cstring>

#include "OperationTable.h"
#include "ParseNumber.h"
#include "PlainAddress.h"
#include "ValueFormat.h"

std::atomic<int> g_interrupted{0};

bool ParseU16(const std::string &s, uint16_t &out)
{
    unsigned long long v;
    // The limit given to ParseUnsigned keeps the cast below from cutting off bits; out is left
    // untouched when parsing fails.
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

bool StartComm(HostContext &ctx)
{
    CheckLinkNamed(ctx);
    ClearCapturedLog();
    if (ctx.plugin.StartComm(0, 0, 0, 0) == 1) return true;
    ReportFailure(ctx, "drvStartComm failed", 0);
    return false;
}

void StopComm(HostContext &ctx) { ctx.plugin.StopComm(0, 0, 0, 0); }

void PrintValue(HostContext &ctx, HVALUE value, bool unwrap)
{
    if (ctx.format == OutputFormat::Json) {
        Json line{{"ok", true}};
        line.update(ValueJson(value, unwrap));
        std::printf("%s\n", JsonText(line).c_str());
    } else
        std::printf("%s\n", ValueTextForm(value, unwrap, ctx.driverLogForm).c_str());
}

void PrintOk(HostContext &ctx)
{
    if (ctx.format == OutputFormat::Json)
        std::printf("%s\n", JsonText(Json{{"ok", true}}).c_str());
    else
        std::printf("ok\n");
}

void ParseTag(HostContext &ctx, const std::vector<std::string> &args, size_t at, uint16_t n[4])
{
    static const char *names[] = {"N1", "N2", "N3", "N4"};
    // The loop below reads up to args[at + 3] with no check of its own, so it relies on Usage not
    // returning.
    if (args.size() < at + 4) Usage("the command needs the four tag numbers N1 N2 N3 N4");
    for (int i = 0; i < 4; ++i)
        if (!ParseU16(args[at + i], n[i]))
            Usage(std::string("tag number ") + names[i] + " '" + args[at + i] + "' is not a number from 0 to 65535");
    CheckTagAddress(ctx, n);
}

void InitRequest(IOTagRequest &r, uint16_t service, const uint16_t n[4], uint16_t count, uint16_t first)
{
    std::memset(&r, 0, sizeof r);
    r.version = 6;
    r.service = service;
    r.elementCount = count;
    r.firstElement = first;
    // Only a block service asks for count elements at once; any other gets a block size of 1,
    // whatever count says.
    r.blockSize = (service & IO_SVC_BLOCK) ? count : 1;
    r.n1 = n[0];
    r.n2 = n[1];
    r.n3 = n[2];
    r.n4 = n[3];
}

ElementPlaces PlacesOf(HostContext &ctx, const std::vector<std::string> &typed, const uint16_t n[4], uint16_t first)
{
    ElementPlaces p;
    OperationRow op;
    std::string error;
    if (!FindOperation(ctx, n[1], op, error)) return p;
    long function = op.Field("Read");
    if (function < 1 || function > 4) return p;
    long size = op.Field("Size");
    // Functions 1 and 2 read bits, marked by 0 bytes; for 3 and 4 a Size of 0 or less falls back
    // to one 16-bit register.
    p.bytes = function <= 2 ? 0 : static_cast<uint32_t>(size > 0 ? size : 2);
    uint32_t start;
    PlainAddress plain;
    std::vector<std::string> copy = typed;
    // Parsing works on a copy, so typed stays as the caller passed it.
    if (!typed.empty() && LooksLikePlainAddress(typed[0]) && TakePlainAddress(copy, plain, error)) {
        start = plain.address;
    } else {
        // Older addressing reads N4 - 1.
        bool older = CConfigData(ctx.settings).GetInt(u"VarnelModbus.Olderaddr", 1) != 0;
        // With N4 = 0 nothing is subtracted, as the unsigned result would wrap round.
        start = older && n[3] > 0 ? n[3] - 1u : n[3];
    }
    p.known = true;
    p.start = start;
    // At gives back the bare index until known is set, so known, bytes and start must come first.
    // With start 100, 4 bytes per element and first 3, the new start is 100 + 3 * 4 / 2 = 106.
    p.start = p.At(first);
    return p;
}

std::string CsvField(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string CsvValue(const Json &value)
{
    if (value.is_string()) return CsvField(value.get<std::string>());
    return CsvField(JsonText(value));
}
