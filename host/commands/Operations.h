// drvhost ops: the operations table of the settings in force, as a table or
// one JSON object per operation.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Host.h"
#include "OperationTable.h"

// Prints the table read from text (the "VarnelModbus.ConfigFile" setting);
// 1 with a message on standard error when the text is not a table.
int PrintOperations(HostContext &ctx, const std::string &text);

// The entries of an operations text, as OperationTable.h reads them.
using OperationEntry = OperationRow;
inline bool ReadOperationsTable(const std::string &text, std::vector<OperationEntry> &entries, std::string &error)
{
    return ReadOperationsText(text, entries, error);
}
