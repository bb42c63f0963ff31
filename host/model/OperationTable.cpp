#include "OperationTable.h"

#include <cstdlib>
#include <iterator>
#include <memory>
#include <sstream>

#include "Options.h"

namespace {

// Data type numbers of the operations text.
const char *const kTypeNames[] = {"bit",   "int8",      "uint8",  "int8", "int16", "int32", "uint16", "uint32",
                                  "float", "expmant32", "double", "text", "bcd",   nullptr, "bits15"};

bool Number(const std::string &token, long &out)
{
    if (token.empty()) return false;
    char *end = nullptr;
    out = std::strtol(token.c_str(), &end, 10);
    return *end == '\0';
}

// What N4 addresses under a register or coil function, nullptr for others
// (file records, diagnostics, the slave's own records).
const char *AddressedBy(long function)
{
    switch (function) {
    case 1:
    case 5:
    case 15: return "coil";
    case 2: return "discrete input";
    case 3:
    case 6:
    case 16:
    case 22:
    case 23: return "register";
    case 4: return "input register";
    default: return nullptr;
    }
}

// The kit's own tags: N1 65535.
constexpr uint16_t kKitTags = 65535;

} // namespace

const char *OperationTypeName(long type)
{
    return type >= 0 && type < static_cast<long>(std::size(kTypeNames)) && kTypeNames[type] ? kTypeNames[type] : "?";
}

bool ReadOperationsText(const std::string &text, std::vector<OperationRow> &rows, std::string &error)
{
    std::istringstream in(text);
    std::string token;
    if (!(in >> token) || token != "[Functions]") {
        error = "[Functions] not found";
        return false;
    }
    std::map<long, size_t> byNumber;
    OperationRow *current = nullptr;
    while (in >> token) {
        if (token == "[End]") return true;
        if (token.size() < 2 || token.back() != ':') {
            error = "'" + token + "' is not a KEY:";
            return false;
        }
        std::string key = token.substr(0, token.size() - 1), value;
        long n = 0;
        if (!(in >> value) || !Number(value, n)) {
            error = "'" + token + "' is not followed by a number";
            return false;
        }
        // Function 65 with sub-function n is written "65 n" and stands for 60 + n.
        if ((key == "Read" || key == "Write") && n == 65) {
            long sub = 0;
            if (!(in >> value) || !Number(value, sub)) {
                error = "function 65 lacks its sub-function";
                return false;
            }
            n = 60 + sub;
        }
        if (key == "Function") {
            auto [it, fresh] = byNumber.emplace(n, rows.size());
            if (fresh) rows.emplace_back();
            current = &rows[it->second];
            *current = OperationRow{};
            current->number = n;
        } else if (!current) {
            error = "'" + token + "' before the first Function:";
            return false;
        } else {
            current->fields[key] = n;
        }
    }
    error = "[End] not found";
    return false;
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

TagRules TagRulesOf(HostContext &ctx)
{
    TagRules rules;
    CConfigData cfg(ctx.settings);
    rules.olderAddressing = cfg.GetInt(u"VarnelModbus.Olderaddr", 1) != 0;
    if (!rules.olderAddressing) return rules;
    std::u16string text;
    cfg.GetStr(u"VarnelModbus.ConfigFile", text);
    std::vector<OperationRow> rows;
    std::string error;
    // A table that cannot be read is the driver's to refuse, tag by tag.
    if (!ReadOperationsText(IOToUtf8(text), rows, error)) return rules;
    auto kinds = std::make_shared<std::map<long, const char *>>();
    for (const OperationRow &row : rows) {
        const char *kind = AddressedBy(row.Field("Read"));
        if (!kind) kind = AddressedBy(row.Field("Write"));
        if (kind) (*kinds)[row.number] = kind;
    }
    rules.addresses = [kinds](uint16_t n1, uint16_t n2) -> const char * {
        if (n1 == kKitTags) return nullptr;
        auto it = kinds->find(n2);
        return it == kinds->end() ? nullptr : it->second;
    };
    return rules;
}

void CheckTagAddress(HostContext &ctx, const uint16_t n[4])
{
    if (n[3] != 0) return;
    const std::string fault = TagAddressFault(TagRulesOf(ctx), n);
    if (!fault.empty()) Usage(fault);
}
