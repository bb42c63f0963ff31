// Plain addresses and their options as typed (hr:0100 --as float --order
// CDAB --base 1 --id 7): refused with one line, or taken out of the
// arguments whole and mapped onto an operation that reads or writes the
// register, coil or input typed, with the type and order typed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DefaultOperations.h"
#include "OperationTable.h"
#include "PlainAddress.h"

namespace {

void Require(bool holds)
{
    if (!holds) std::abort();
}

std::u16string g_defaultText;

} // namespace

// Byte 0: the values of a write (0 for a read, bits 0-1), the older
// addressing off (bit 2); the rest: the arguments, one a line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || std::memchr(data, 0, size)) return 0;
    if (g_defaultText.empty()) g_defaultText = IOFromUtf8(reinterpret_cast<const char *>(kDefaultOperationsText));
    const size_t writeValues = data[0] & 3;
    const bool older = !(data[0] & 4);
    std::vector<std::string> args;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    for (size_t at = 0; at <= rest.size() && args.size() < 32;) {
        size_t end = rest.find('\n', at);
        if (end == std::string::npos) end = rest.size();
        args.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    const std::vector<std::string> typed = args;
    PlainAddress plain;
    std::string error;
    if (!TakePlainAddress(args, plain, error)) {
        Require(!error.empty() && error.find('\n') == std::string::npos && args == typed);
        return 0;
    }
    Require(error.empty() && args.size() < typed.size() && plain.base <= 1 && plain.slave <= 255);
    Require(plain.address >= plain.base && plain.address - plain.base <= 65535);
    // What stays is what was no plain option, in order.
    for (const std::string &a : args) Require(a != "--as" && a != "--order" && a != "--base" && a != "--id");

    // A fresh table each time: resolving may add an operation to it.
    HostContext ctx;
    ctx.settings = hvCreate();
    {
        CConfigData cfg;
        cfg.PutStr(u"VarnelModbus.ConfigFile", g_defaultText.c_str());
        cfg.PutInt(u"VarnelModbus.Olderaddr", older ? 1 : 0);
        cfg.CopyToHVALUE(ctx.settings);
    }
    PlainOperation op;
    if (!PlainOperationOf(plain, writeValues, op, error)) {
        Require(!error.empty() && error.find('\n') == std::string::npos);
    } else {
        uint16_t n[4];
        error.clear();
        if (!ResolvePlainAddress(ctx, plain, writeValues, n, error)) {
            Require(!error.empty() && error.find('\n') == std::string::npos);
        } else {
            // The register typed, whatever its digits: older addressing sends N4 - 1.
            Require(n[0] == plain.slave && n[2] == 0);
            Require(uint32_t(n[3]) - (older ? 1 : 0) == plain.address - plain.base);
            OperationRow row;
            Require(FindOperation(ctx, n[1], row, error));
            // A write without an operation of the single write takes the multiple one.
            const long write = row.Field("Write");
            if (writeValues)
                Require(write == op.write || (op.write == 5 && write == 15) || (op.write == 6 && write == 16));
            else
                Require(row.Field("Read") == op.read);
            if (op.type != 0 && op.type != 14) Require(row.Field("Type") == op.type && row.Field("Size") == op.size);
            // The operation found (or added) has the plain form of what was typed.
            const std::string form = PlainFormOf(row);
            Require(!form.empty() && form.rfind(plain.kind, 0) == 0);
        }
    }
    hvRelease(ctx.settings);
    return 0;
}
