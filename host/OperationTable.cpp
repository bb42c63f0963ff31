/*
 * Reads the operations text into rows of named numbers and looks up one operation in them. The
 * text is taken as tokens parted by any white space, so line breaks carry no meaning: each "KEY:"
 * is followed by its number, "Function:" opens a row, and later keys fill that row until the next
 * one. FindOperation parses the settings' text afresh on each call, so it follows a change of the
 * settings.
 */
#include "OperationTable.h"

#include <cstdlib>
#include <iterator>
#include <sstream>

namespace {

// Data type numbers of the operations text.
const char *const kTypeNames[] = {"bit",   "int8",      "uint8",  "int8", "int16", "int32", "uint16", "uint32",
                                  "float", "expmant32", "double", "text", "bcd",   nullptr, "bits15"};

// The whole token must be a decimal number, so "12x" is refused. An empty token is refused first,
// since strtol would stop at its terminator and make it look like a valid 0.
bool Number(const std::string &token, long &out)
{
    if (token.empty()) return false;
    char *end = nullptr;
    out = std::strtol(token.c_str(), &end, 10);
    return *end == '\0';
}

} // namespace

// Numbers outside the table and the null entry at 13 both give "?".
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
        // Whatever follows [End] is not read.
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
            // "Read: 65 3" is stored as 63; the extra token must be consumed here, or it would be
            // taken for the next key.
            long sub = 0;
            if (!(in >> value) || !Number(value, sub)) {
                error = "function 65 lacks its sub-function";
                return false;
            }
            n = 60 + sub;
        }
        if (key == "Function") {
            // The map holds indexes because adding a row may move the others; the current pointer
            // is taken anew after each addition.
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
    // On a false return, rows may already hold what was read before the error.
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
