// What drvhost's commands share: numbers as typed, starting and stopping
// communication, printing a value or an ok, and where the elements of a read
// sit for showing them with their addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Host.h"
#include "JsonOut.h"
#include "Options.h"

bool ParseU16(const std::string &s, uint16_t &out);
bool ParseU32(const std::string &s, uint32_t &out);

// Checks that the link is named, then drvStartComm; false after reporting the failure.
bool StartComm(HostContext &ctx);
void StopComm(HostContext &ctx);

// A value in the format in force (one element unwrapped when unwrap).
void PrintValue(HostContext &ctx, HVALUE value, bool unwrap);
void PrintOk(HostContext &ctx);

// The four tag numbers at args[at...]; a usage error when they are not numbers.
void ParseTag(HostContext &ctx, const std::vector<std::string> &args, size_t at, uint16_t n[4]);

// Where the elements of a read sit, as the user addresses them: from the
// number of a plain address in its base, or for the four numbers from the
// register or coil the driver reads. An operation that addresses neither
// shows its elements by their index.
struct ElementPlaces {
    bool known = false;
    uint32_t start = 0; // address of element 0
    uint32_t bytes = 2; // bytes per element; 0 for bits
    uint32_t At(uint32_t i) const
    {
        if (!known) return i;
        return bytes == 0 ? start + i : start + uint32_t(uint64_t(i) * bytes / 2);
    }
    // Registers per element when each element fills whole registers, else 0.
    uint32_t WordsPerElement() const { return known && bytes >= 2 && bytes % 2 == 0 ? bytes / 2 : 0; }
};
// typed: the command's arguments as typed, the address first (plain or the
// four numbers); n: the four numbers they stand for; first: the element the
// read starts at.
ElementPlaces PlacesOf(HostContext &ctx, const std::vector<std::string> &typed, const uint16_t n[4], uint16_t first);

// A text as one CSV field: quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string &text);
// An element's value as a CSV field: numbers as JSON writes them, text unquoted unless it must be.
std::string CsvValue(const Json &value);
