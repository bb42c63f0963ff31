// mbsim: a Modbus slave simulator with its own framing code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mbsim {

using Bytes = std::vector<uint8_t>;

enum Exception : uint8_t {
    EX_ILLEGAL_FUNCTION = 1,
    EX_ILLEGAL_ADDRESS = 2,
    EX_ILLEGAL_VALUE = 3,
};

enum Kind { KIND_COIL, KIND_DI, KIND_HR, KIND_IR, KIND_COUNT };

constexpr size_t kSpace = 65536;

struct SlaveMemory {
    std::map<uint16_t, uint8_t> exceptionAt;  // this slave's own, beside the common ones
    std::vector<uint8_t> bits[2];             // coils, discrete inputs
    std::vector<uint16_t> regs[2];            // holding, input registers
    std::map<uint32_t, uint16_t> fileRecords; // file << 16 | record number
    SlaveMemory();
    void SetBit(Kind kind, uint32_t address, bool on) { bits[kind == KIND_DI][address] = on; }
    void SetReg(Kind kind, uint32_t address, uint16_t v) { regs[kind == KIND_IR][address] = v; }
};

struct Range {
    uint32_t first = 0;
    uint32_t last = kSpace - 1;
};

// Slave side of the protocol: every PDU of every framing comes here.
class Slaves {
public:
    std::map<uint8_t, SlaveMemory> memory;
    std::map<uint16_t, uint8_t> exceptionAt; // holding register address -> exception code
    Range ranges[KIND_COUNT];
    uint8_t exceptionStatus = 0;

    bool Serves(uint8_t id) const { return id == 0 || memory.count(id) != 0; }
    // Fills answer with the response PDU; false when none goes out
    // (broadcast, id not served).
    bool Process(uint8_t id, const Bytes &pdu, Bytes &answer);

private:
    bool Execute(SlaveMemory &m, const Bytes &pdu, Bytes &answer);
    uint8_t CheckHolding(const SlaveMemory &m, uint32_t start, uint32_t count) const;
    bool InRange(Kind kind, uint32_t start, uint32_t count) const;
    std::mutex m_mutex;
};

// ---- framing ------------------------------------------------------------------------
enum class Framing { Rtu, Ascii, Tcp };

struct Request {
    uint8_t id = 0;
    uint16_t tid = 0; // TCP only
    Bytes pdu;
};

struct Faults {
    bool badCheck = false; // RTU CRC or ASCII LRC wrong
    bool badTid = false;
    bool wrongSlave = false;
};

enum class ParseResult { Complete, NeedMore, Garbage };

// Takes the next request out of buffer. `idle` tells that the line has been
// silent for a frame gap, which ends an RTU frame of unknown length.
ParseResult ParseRequest(Framing framing, Bytes &buffer, bool idle, Request &out);
Bytes BuildAnswer(Framing framing, const Request &request, const Bytes &pdu, const Faults &faults);

uint16_t Crc16(const uint8_t *data, size_t size);
uint8_t Lrc(const uint8_t *data, size_t size);
std::string Hex(const uint8_t *data, size_t size);

} // namespace mbsim
