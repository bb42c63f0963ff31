// The operations table in force as drvhost reads it: the text of
// "VarnelModbus.ConfigFile", read by the driver's own parser, so that the
// host shows an operation, and checks what is written through it, as the
// driver takes it.
#pragma once

#include <string>
#include <vector>

#include "Host.h"
#include "OperationsText.h"
#include "TagLine.h"

struct OperationRow {
    long number = 0;
    ModbusOperation op{};

    // A field by the name the text gives it ("Read", "Type", "ByteOrder", ...); 0 for another.
    long Field(const char *key) const;
};

// The rows of an operations text by number, lowest first; a number named
// twice keeps the later entry. false with the driver's reason when the
// driver refuses the text.
bool ReadOperationsText(const std::string &text, std::vector<OperationRow> &rows, std::string &error);

// The name of a data type number ("uint16", "float", ...), "?" for none.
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
