// The plain address of read, write, watch and scan (hr:100 --as float --order
// CDAB --base 0 --id 1), mapped onto an operation of the table in force.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Host.h"
#include "Operations.h"

struct PlainAddress {
    std::string kind;     // coil, di, hr or ir
    uint32_t address = 0; // as typed
    uint32_t base = 0;    // what the first address is called: 0 or 1
    uint16_t slave = 1;   // N1
    std::string as;       // the type as typed, empty for the kind's default
    std::string order;    // as typed, empty for ABCD
};

// Whether text is written as a plain address (KIND:ADDRESS).
bool LooksLikePlainAddress(const std::string &text);

// Takes the plain address at args[0] and the options that shape it (--as,
// --order, --base, --id) out of args; the other arguments stay in order.
// false with the reason when one is not understood.
bool TakePlainAddress(std::vector<std::string> &args, PlainAddress &out, std::string &error);

// What a plain address needs of an operation.
struct PlainOperation {
    long read = 0;          // the function that reads it
    long write = 0;         // the function that writes it, 0 for none
    long type = 0;          // data type number of the operations text
    long size = 0;          // bytes per element
    bool swapBytes = false; // the three orders of the text, as flags
    bool swapWords = false;
    bool swapDWords = false;
};
// The operation a plain address reads (writeValues 0) or writes with
// writeValues values; false with the reason for a type, order or kind that
// cannot go together.
bool PlainOperationOf(const PlainAddress &plain, size_t writeValues, PlainOperation &out, std::string &error);

// The number of an entry that does what op says (the lowest when several
// do), or 0.
long FindOperation(const std::vector<OperationEntry> &table, const PlainOperation &op, bool forWrite);

// The request a plain address makes of table: its four numbers, of an
// operation of the table, or of one it lacks (at the highest free number),
// which the driver must be given first. writeValues as in PlainOperationOf.
struct PlainRequest {
    uint16_t n[4] = {};
    bool added = false;
    ModbusOperation operation{}; // the operation to add, when added
};
bool ResolvePlainRequest(const std::vector<OperationEntry> &table, const PlainAddress &plain, size_t writeValues,
                         bool olderAddressing, PlainRequest &out, std::string &error);

// The four numbers of a plain address under the settings in force: the
// request of ResolvePlainRequest, with an added operation handed to the
// driver with the settings. writeValues as in PlainOperationOf.
bool ResolvePlainAddress(HostContext &ctx, const PlainAddress &plain, size_t writeValues, uint16_t n[4],
                         std::string &error);

// If args[0] is a plain address, replaces it and its options by N1 N2 N3 N4;
// for a write, the values are what remains apart from --options. true when
// args holds the four-number form afterwards, or was not plain.
bool ExpandPlainAddress(HostContext &ctx, std::vector<std::string> &args, bool forWrite, std::string &error);

// How an entry of the operations table is addressed plainly ("hr --as float
// --order CDAB"), or an empty text when it has no plain form.
std::string PlainFormOf(const OperationEntry &entry);

// Either form at the front of args, plain or N1 N2 N3 N4, taken out of args
// as its four numbers (what follows stays).
bool TakeTagNumbers(HostContext &ctx, std::vector<std::string> &args, uint16_t n[4], std::string &error);
