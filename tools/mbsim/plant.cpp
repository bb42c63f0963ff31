/*
 * Turns the option strings into the contents of g_slaves. SetUpSlaves has to run first: it creates
 * the slaves, and ApplySet, ApplyPreset and ApplySoe refuse an id that is not in g_slaves.memory
 * by then. ApplyPreset feeds a file line by line to ApplySet, while ApplySoe lays out an event
 * stack directly in the holding registers. Bad input ends the program through Usage, so the Apply
 * functions report no error to their caller. The memory is written without a lock, so these calls
 * belong before the first request is served.
 */
#include "plant.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ParseNumber.h"

namespace mbsim {

namespace {

// Registers of one typed value, first register first.
std::vector<uint16_t> TypedRegisters(const std::string &type, const std::string &text, const std::string &where)
{
    // Two characters per register, the first in the high byte; an odd length is padded with 0, so
    // "ABC" gives 0x4142, 0x4300.
    if (type == "str") {
        std::vector<uint16_t> regs;
        for (size_t i = 0; i < text.size(); i += 2)
            regs.push_back(static_cast<uint16_t>(static_cast<uint8_t>(text[i]) << 8 |
                                                 (i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : 0)));
        return regs;
    }
    uint32_t bits;
    if (type == "f32" || type == "f32sw") {
        char *end = nullptr;
        float f = std::strtof(text.c_str(), &end);
        // strtof must have stopped at the terminator. Empty text needs its own test, because there
        // the end pointer already stands on the terminator.
        if (text.empty() || *end) Usage("bad number in '" + where + "'");
        std::memcpy(&bits, &f, 4);
    } else {
        long long v;
        // ApplySet lets five types through, so what arrives here is i32 or u32; both are checked
        // in 64 bits before the cast below narrows them.
        if (!ParseInteger(text, v) || (type == "u32" && (v < 0 || v > 0xFFFFFFFFLL)) ||
            (type == "i32" && (v < INT32_MIN || v > INT32_MAX)))
            Usage("bad number in '" + where + "'");
        // A negative i32 becomes its two's complement: -2 is 0xFFFFFFFE, registers 0xFFFF, 0xFFFE.
        bits = static_cast<uint32_t>(v);
    }
    uint16_t hi = static_cast<uint16_t>(bits >> 16), lo = static_cast<uint16_t>(bits & 0xFFFF);
    // The swapped order puts the low word first: 1.5 is 0x3FC00000, so f32 gives 0x3FC0, 0x0000
    // and f32sw gives 0x0000, 0x3FC0.
    if (type == "f32sw") return {lo, hi};
    return {hi, lo};
}

// Two decimal digits, one per nibble: 59 becomes 0x59. Hundreds are dropped, so callers keep v
// below 100.
uint16_t Bcd(unsigned v) { return static_cast<uint16_t>((v / 10 % 10) << 4 | v % 10); }

} // namespace

Slaves g_slaves;

bool KindOf(const std::string &name, Kind &kind)
{
    // The index is cast to Kind, so the order must match the enumerators. On an unknown name
    // `kind` is left unset.
    static const char *const names[KIND_COUNT] = {"coil", "di", "hr", "ir"};
    for (int k = 0; k < KIND_COUNT; ++k)
        if (name == names[k]) {
            kind = static_cast<Kind>(k);
            return true;
        }
    return false;
}

void SetUpSlaves(const std::vector<std::string> &ranges, const std::vector<std::string> &exceptions)
{
    // Indexing creates the slave with zeroed memory; an id given twice changes nothing.
    for (uint8_t id : g_options.ids) g_slaves.memory[id];
    for (const std::string &r : ranges) {
        size_t colon = r.find(':'), dash = r.find('-');
        Kind kind;
        // "hr:0-99" splits at the colon and the dash into first 0 and last 99. A range belongs to
        // the kind and is shared by the slaves; a later one for the same kind replaces it.
        if (colon == std::string::npos || dash == std::string::npos || dash < colon ||
            !KindOf(r.substr(0, colon), kind))
            Usage("bad --range '" + r + "' (KIND:FIRST-LAST)");
        Range &range = g_slaves.ranges[kind];
        range.first = ParseUnsigned(r.substr(colon + 1, dash - colon - 1), "address", kSpace - 1);
        range.last = ParseUnsigned(r.substr(dash + 1), "address", kSpace - 1);
        if (range.last < range.first) Usage("bad --range '" + r + "'");
    }
    for (const std::string &e : exceptions) {
        size_t eq = e.find('=');
        if (eq == std::string::npos) Usage("bad --exception '" + e + "' ([ID:]ADDR=CODE)");
        size_t colon = e.find(':');
        // A colon behind the '=' does not mark an id. In "3:100=2" the colon is at 1 and '=' at 5,
        // which gives slave 3, address 100, code 2.
        if (colon > eq) colon = std::string::npos;
        size_t from = colon == std::string::npos ? 0 : colon + 1;
        unsigned address = ParseUnsigned(e.substr(from, eq - from), "address", kSpace - 1);
        unsigned code = ParseUnsigned(e.substr(eq + 1), "exception code", 255);
        // CheckHolding returns 0 for "no exception", so a stored 0 would end its search as if
        // access were allowed.
        if (!code) Usage("exception code 0 is no exception");
        std::map<uint16_t, uint8_t> *table = &g_slaves.exceptionAt;
        if (colon != std::string::npos) {
            unsigned id = ParseUnsigned(e.substr(0, colon), "slave id", 255);
            if (!id || !g_slaves.memory.count(static_cast<uint8_t>(id)))
                Usage("--exception '" + e + "': slave " + std::to_string(id) + " is not one of --ids");
            table = &g_slaves.memory[static_cast<uint8_t>(id)].exceptionAt;
        }
        (*table)[static_cast<uint16_t>(address)] = static_cast<uint8_t>(code);
    }
}

// Takes [ID:]KIND:[TYPE:]ADDRESS=VALUES or [ID:]file:FILE:RECORD=VALUES. "2:hr:f32:10=1.5" writes
// 0x3FC0 to register 10 and 0 to register 11 of slave 2.
void ApplySet(const std::string &assignment)
{
    size_t eq = assignment.find('=');
    if (eq == std::string::npos) Usage("bad assignment '" + assignment + "'");
    std::vector<std::string> target = Split(assignment.substr(0, eq), ':');
    std::string values = assignment.substr(eq + 1);

    std::vector<uint8_t> ids;
    long long id;
    // A leading number can only be an id, since neither the kinds nor "file" are numeric. Once it
    // is removed, both forms look the same below.
    if (!target.empty() && ParseInteger(target[0], id)) {
        // The limits are tested before the cast, which would turn 257 into 1.
        if (id < 1 || id > 255 || !g_slaves.memory.count(static_cast<uint8_t>(id)))
            Usage("'" + assignment + "' names a slave id that is not served");
        ids.push_back(static_cast<uint8_t>(id));
        target.erase(target.begin());
    } else {
        for (auto &entry : g_slaves.memory) ids.push_back(entry.first);
    }

    if (target.size() == 3 && target[0] == "file") {
        uint32_t file = ParseUnsigned(target[1], "file number", 0xFFFF);
        uint32_t record = ParseUnsigned(target[2], "record number", 0xFFFF);
        for (const std::string &v : Split(values, ',')) {
            uint16_t reg = static_cast<uint16_t>(ParseUnsigned(v, "register value", 0xFFFF));
            // File number in the upper 16 bits, record in the lower: file 4, record 7 is key
            // 0x00040007. Slave::Execute builds the same key.
            for (uint8_t i : ids) g_slaves.memory[i].fileRecords[file << 16 | record] = reg;
            ++record;
        }
        return;
    }
    Kind kind;
    if (target.size() < 2 || target.size() > 3 || !KindOf(target[0], kind))
        Usage("bad assignment '" + assignment + "'");
    // The address comes last with or without a type in front of it.
    uint32_t address = ParseUnsigned(target.back(), "address", kSpace - 1);

    std::vector<uint16_t> regs;
    if (target.size() == 3) {
        const std::string &type = target[1];
        if ((kind != KIND_HR && kind != KIND_IR) ||
            (type != "f32" && type != "f32sw" && type != "i32" && type != "u32" && type != "str"))
            Usage("bad value type in '" + assignment + "'");
        // Text is taken whole, since a comma may be part of it; the other types split there.
        if (type == "str") {
            regs = TypedRegisters(type, values, assignment);
        } else {
            for (const std::string &v : Split(values, ',')) {
                std::vector<uint16_t> r = TypedRegisters(type, v, assignment);
                regs.insert(regs.end(), r.begin(), r.end());
            }
        }
    } else {
        unsigned max = kind == KIND_COIL || kind == KIND_DI ? 1 : 0xFFFF;
        for (const std::string &v : Split(values, ','))
            regs.push_back(static_cast<uint16_t>(ParseUnsigned(Trim(v), "value", max)));
    }
    // Checked after the whole list is converted and before the first cell is written, as one value
    // can fill several registers.
    if (address + regs.size() > kSpace) Usage("'" + assignment + "' runs past the end of the address space");
    for (uint8_t i : ids) {
        SlaveMemory &m = g_slaves.memory[i];
        for (size_t k = 0; k < regs.size(); ++k) {
            if (kind == KIND_COIL || kind == KIND_DI)
                m.SetBit(kind, address + k, regs[k] != 0);
            else
                m.SetReg(kind, address + k, regs[k]);
        }
    }
}

void ApplyPreset(const std::string &path)
{
    std::ifstream in(path);
    if (!in) Usage("cannot read preset file '" + path + "'");
    std::string line;
    while (std::getline(in, line)) {
        // The comment is cut before the line is parsed, so a str value in a preset cannot contain
        // '#'.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (!line.empty()) ApplySet(line);
    }
}

void ApplySoe(const Options::Soe &soe)
{
    auto slave = g_slaves.memory.find(soe.id);
    if (slave == g_slaves.memory.end()) Usage("--soe names slave id " + std::to_string(soe.id) + ", not served");

    std::string list = soe.events;
    // The events are tried as a file name first; if no such file opens, the text itself is the
    // list.
    std::ifstream file(soe.events);
    if (file) {
        std::string line;
        list.clear();
        while (std::getline(file, line)) {
            size_t hash = line.find('#');
            if (hash != std::string::npos) line.erase(hash);
            for (char &c : line)
                if (c == '\n' || c == '\r' || c == ' ' || c == '\t') c = ',';
            // The comma keeps the last event of this line apart from the first of the next; the
            // empty items it causes are skipped below.
            list += line + ",";
        }
    }
    std::vector<uint16_t> regs;
    for (const std::string &raw : Split(list, ',')) {
        std::string item = Trim(raw);
        if (item.empty()) continue;
        std::vector<std::string> f = Split(item, '/');
        if (f.size() != 3) Usage("bad event '" + item + "' (ms/point/state)");
        regs.push_back(static_cast<uint16_t>(ParseUnsigned(f[0], "event milliseconds", 0xFFFF)));
        unsigned point = ParseUnsigned(f[1], "event point", 255), state = ParseUnsigned(f[2], "event state", 1);
        // An event takes two registers, milliseconds and then state over point: "250/17/1" gives
        // 250, 0x0111.
        regs.push_back(static_cast<uint16_t>(state << 8 | point));
    }

    unsigned day, hour, minute, second, ms;
    char tail;
    // The trailing %c converts only if something follows the milliseconds, so exactly 5 means the
    // text ended there. The limits keep each field within its BCD digits, not within a real
    // clock's range.
    if (std::sscanf(g_options.soeBaseTime.c_str(), "%u-%u:%u:%u.%u%c", &day, &hour, &minute, &second, &ms, &tail) !=
            5 ||
        day > 999 || hour > 99 || minute > 99 || second > 99 || ms > 999)
        Usage("bad --soe-basetime '" + g_options.soeBaseTime + "' (DDD-HH:MM:SS.mmm)");
    // "123-04:05:06.789" packs into 0x0001, 0x2304, 0x0506, 0x7890.
    uint16_t base[4] = {
        static_cast<uint16_t>(day / 100),
        static_cast<uint16_t>((day / 10 % 10) << 12 | (day % 10) << 8 | Bcd(hour)),
        static_cast<uint16_t>(Bcd(minute) << 8 | Bcd(second)),
        static_cast<uint16_t>((ms / 100) << 12 | (ms / 10 % 10) << 8 | (ms % 10) << 4),
    };
    // One register for the event count, four for the base time, two per event: three events take
    // 11.
    size_t total = 1 + 4 + regs.size();
    if (soe.base + total > kSpace) Usage("the --soe stack runs past the end of the holding registers");
    SlaveMemory &m = slave->second;
    m.regs[0][soe.base] = static_cast<uint16_t>(regs.size() / 2);
    for (int i = 0; i < 4; ++i) m.regs[0][soe.base + 1 + i] = base[i];
    for (size_t i = 0; i < regs.size(); ++i) m.regs[0][soe.base + 5 + i] = regs[i];
}

} // namespace mbsim
