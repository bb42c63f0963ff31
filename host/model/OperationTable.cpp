/*
 * Reads the operations table from the settings and uses it to look up single operations and to
 * build the rules by which tag addresses are resolved and checked. FindOperation and TagRulesOf
 * each parse the configured text afresh through ReadOperationsText, so a change of settings shows
 * at the next call. CheckTagAddress applies those rules to one address.
 */
#include "OperationTable.h"

#include <cctype>
#include <map>
#include <memory>

#include "ModbusDataTypes.h"
#include "Options.h"
#include "PlainAddress.h"
#include "Vocabulary.h"

long OperationRow::Field(const char *key) const
{
    const std::string k = key;
    if (k == "Read") return op.dwReadFunction;
    if (k == "Write") return op.dwWriteFunction;
    if (k == "Type") return op.byDataType;
    if (k == "Size") return op.byDataTypeSize;
    if (k == "FrameOrder") return op.dwFrameOrder;
    if (k == "ByteOrder") return op.dwByteOrder;
    if (k == "WordOrder") return op.dwWordOrder;
    if (k == "DWordOrder") return op.dwDWordOrder;
    if (k == "UseBitMask") return op.bUseBitMask;
    // An unknown key cannot be told from a field that holds 0.
    return 0;
}

const char *OperationTypeName(long type)
{
    // Negative types are turned away before the cast, which would make them large unsigned
    // numbers.
    const DataTypeRow *row = type >= 0 ? FindDataType(static_cast<uint32_t>(type)) : nullptr;
    return row ? row->name : "?";
}

bool ReadOperationsText(const std::string &text, std::vector<OperationRow> &rows, std::string &error)
{
    std::vector<ModbusOperation> ops;
    // rows is left as it was when the text cannot be read; it is cleared only after a successful
    // parse.
    if (!ReadOperations(text, ops, error)) return false;
    rows.clear();
    for (const ModbusOperation &op : ops) rows.push_back(OperationRow{static_cast<long>(op.number), op});
    return true;
}

bool FindOperation(HostContext &ctx, uint16_t n2, OperationRow &out, std::string &error)
{
    std::u16string text;
    CConfigData(ctx.settings).GetStr(u"VarnelModbus.ConfigFile", text);
    std::vector<OperationRow> rows;
    if (!ReadOperationsText(IOToUtf8(text), rows, error)) {
        error = "the operations text is not a table: " + error;
        return false;
    }
    for (const OperationRow &row : rows)
        if (row.number == n2) {
            out = row;
            return true;
        }
    error = "operation " + std::to_string(n2) + " is not in the operations table in force (drvhost ops lists it)";
    return false;
}

namespace {

// A tag line's plain form resolved as the same address typed on the command
// line: [ID:]KIND:ADDRESS --as TYPE --order ORDER --id ID.
bool ResolvePlainTag(HostContext &ctx, TagLine &tag, std::string &error)
{
    std::string address = tag.address, id;
    const size_t colon = address.find(':');
    // Only a second colon together with a leading digit marks an ID: "5:hr:100" splits into "5"
    // and "hr:100", while "hr:100" stays whole. With no colon at all, npos + 1 wraps to 0 and the
    // search finds nothing again.
    if (address.find(':', colon + 1) != std::string::npos && !address.empty() && std::isdigit(address[0])) {
        id = address.substr(0, colon);
        address = address.substr(colon + 1);
    }
    if (!LooksLikePlainAddress(address)) {
        error = "'" + tag.address + "' is not a plain address ([ID:]KIND:ADDRESS, such as hr:100 or 5:hr:100)";
        return false;
    }
    std::vector<std::string> args = {address};
    if (!tag.as.empty()) args.insert(args.end(), {"--as", tag.as});
    if (!tag.order.empty()) args.insert(args.end(), {"--order", tag.order});
    if (!id.empty()) args.insert(args.end(), {"--id", id});
    PlainAddress plain;
    if (!TakePlainAddress(args, plain, error)) return false;
    return ResolvePlainAddress(ctx, plain, 0, tag.n, error);
}

} // namespace

TagRules TagRulesOf(HostContext &ctx)
{
    TagRules rules;
    // Holds ctx by reference, so the rules must not outlive it.
    rules.resolve = [&ctx](TagLine &tag, std::string &error) { return ResolvePlainTag(ctx, tag, error); };
    CConfigData cfg(ctx.settings);
    rules.olderAddressing = cfg.GetInt(u"VarnelModbus.Olderaddr", 1) != 0;
    if (!rules.olderAddressing) return rules;
    std::u16string text;
    cfg.GetStr(u"VarnelModbus.ConfigFile", text);
    std::vector<OperationRow> rows;
    // On failure the rules go back without an addresses function, as they do when older addressing
    // is off.
    std::string error;
    // A table that cannot be read is the driver's to refuse, tag by tag.
    if (!ReadOperationsText(IOToUtf8(text), rows, error)) return rules;
    // Shared with the lambda below, which keeps the map alive after this function returns.
    auto kinds = std::make_shared<std::map<long, const char *>>();
    for (const OperationRow &row : rows) {
        const FunctionKind *kind = KindOfFunction(row.op.dwReadFunction);
        // The read function names the kind; the write function counts only where the read one has
        // none.
        if (!kind) kind = KindOfFunction(row.op.dwWriteFunction);
        if (kind) (*kinds)[row.number] = kind->noun;
    }
    rules.addresses = [kinds](uint16_t n1, uint16_t n2) -> const char * {
        if (n1 == IO_SPECIAL_N1) return nullptr;
        auto it = kinds->find(n2);
        return it == kinds->end() ? nullptr : it->second;
    };
    return rules;
}

void CheckTagAddress(HostContext &ctx, const uint16_t n[4])
{
    // Only addresses whose fourth number is 0 are checked, and the table is not parsed for the
    // others.
    if (n[3] != 0) return;
    const std::string fault = TagAddressFault(TagRulesOf(ctx), n);
    if (!fault.empty()) Usage(fault);
}
