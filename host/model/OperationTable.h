// The operations table in force as drvhost reads it: the text of
// "VarnelModbus.ConfigFile", read leniently, so that the host can show an
// operation and check what is written through it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Host.h"
#include "TagLine.h"

struct OperationRow {
    long number = 0;
    std::map<std::string, long> fields; // "Read", "Write", "Type", "Size", ... as the text names them

    long Field(const char *key) const
    {
        auto it = fields.find(key);
        return it == fields.end() ? 0L : it->second;
    }
};

// The rows of an operations text in the order they first appear; a number
// named twice keeps the later entry, as in the driver. false with the reason
// when the text is not a table.
bool ReadOperationsText(const std::string &text, std::vector<OperationRow> &rows, std::string &error);

// The table's name of a data type number ("uint16", "float", ...), "?" for none.
const char *OperationTypeName(long type);

// Operation n2 of the table in force (ctx.settings). false with a one-line
// reason when the table cannot be read or does not hold the operation.
bool FindOperation(HostContext &ctx, uint16_t n2, OperationRow &out, std::string &error);

// The rules that the tags typed for the settings in force (ctx.settings) are
// checked against: the older addressing, and which operations of the table
// address registers or coils by N4. The table is read once, here.
TagRules TagRulesOf(HostContext &ctx);

// Usage error when the tag would not reach what its numbers say.
void CheckTagAddress(HostContext &ctx, const uint16_t n[4]);
