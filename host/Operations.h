// drvhost ops: the operations table of the settings in force, as a table or
// one JSON object per operation.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Host.h"

// Prints the table read from text (the "VarnelModbus.ConfigFile" setting);
// 1 with a message on standard error when the text is not a table.
int PrintOperations(HostContext &ctx, const std::string &text);

// One entry of the operations text: its number (N2) and its KEY: number pairs;
// function 65 with sub-function n is kept as 60 + n, as the driver keeps it.
struct OperationEntry {
    long number = 0;
    std::map<std::string, long> fields;
    long Field(const char *key) const; // 0 when absent
};
// The entries of an operations text as the driver reads it; false with the
// reason when the text is not a table.
bool ReadOperationsTable(const std::string &text, std::vector<OperationEntry> &entries, std::string &error);
