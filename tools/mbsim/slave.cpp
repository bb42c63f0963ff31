/*
 * Executes Modbus request PDUs on the slaves' memory and builds the answer PDUs, without slave id
 * or framing. Process takes the lock and picks the slave, or all of them for a broadcast; Execute
 * then switches on the function code. The writing functions check the whole request before they
 * change memory, so a refused one leaves it as it was. In the memory, bits[0] holds coils, bits[1]
 * discrete inputs, regs[0] holding registers and regs[1] input registers.
 */
#include "mbsim.h"

namespace mbsim {

namespace {

// High byte first: 0x01, 0x2C is 300. The caller must have checked that both bytes exist.
uint16_t Word(const Bytes &pdu, size_t at) { return static_cast<uint16_t>(pdu[at] << 8 | pdu[at + 1]); }

void PutWord(Bytes &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// The functions a broadcast carries out; a new writing case in Execute has to be added here to be
// reachable by broadcast.
bool IsWrite(uint8_t function)
{
    return function == 5 || function == 6 || function == 15 || function == 16 || function == 21;
}

// Longest PDU in bytes, function code included.
constexpr size_t kMaxPdu = 253;

} // namespace

SlaveMemory::SlaveMemory()
{
    for (auto &b : bits) b.assign(kSpace, 0);
    for (auto &r : regs) r.assign(kSpace, 0);
}

// The arguments are 32 bits wide so the sum cannot wrap at 16: start 0xFFFF with count 2 ends at
// 0x10000 and is refused. For a range 0-99, start 90 fits with count 10 but not with 11.
bool Slaves::InRange(Kind kind, uint32_t start, uint32_t count) const
{
    const Range &r = ranges[kind];
    return count > 0 && start >= r.first && start + count - 1 <= r.last;
}

// Gives 0 when access is allowed, otherwise the exception code to answer. The slave's own table is
// searched before the shared one and wins, even if the shared entry has a lower address.
uint8_t Slaves::CheckHolding(const SlaveMemory &m, uint32_t start, uint32_t count) const
{
    if (!InRange(KIND_HR, start, count)) return EX_ILLEGAL_ADDRESS;
    for (const auto *table : {&m.exceptionAt, &exceptionAt})
        for (auto it = table->lower_bound(static_cast<uint16_t>(start)); it != table->end(); ++it) {
            // The table is ordered, so its first entry at or after start decides. With an entry at
            // 105, a read of 10 from 100 hits it; a read of 5 ends at 104 and goes on to the next
            // table.
            if (it->first >= start + count) break;
            return it->second;
        }
    return 0;
}

// False means nothing is sent back. The lock is held for the whole request, so a write of several
// registers is not seen half done from another connection.
bool Slaves::Process(uint8_t id, const Bytes &pdu, Bytes &answer)
{
    // Serves is asked first because memory[id] below would create a missing slave; Execute relies
    // on a PDU that is not empty.
    if (pdu.empty() || !Serves(id)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (id != 0) return Execute(memory[id], pdu, answer);
    // Broadcast: writes go to every slave, nobody answers.
    if (IsWrite(pdu[0]))
        for (auto &entry : memory) Execute(entry.second, pdu, answer);
    return false;
}

// Returns true in each case, as a refusal is an answer too.
bool Slaves::Execute(SlaveMemory &m, const Bytes &pdu, Bytes &answer)
{
    const uint8_t function = pdu[0];
    answer.clear();
    answer.push_back(function);
    auto fail = [&](uint8_t code) {
        // Replaces whatever was already in the answer: function 3 refused with code 2 gives 0x83,
        // 0x02.
        answer.assign({static_cast<uint8_t>(function | 0x80), code});
        return true;
    };
    auto readRegisters = [&](const std::vector<uint16_t> &regs, uint32_t start, uint32_t count) {
        // The byte count has to fit one byte; callers allow at most 125 registers, 250 bytes.
        answer.push_back(static_cast<uint8_t>(count * 2));
        for (uint32_t i = 0; i < count; ++i) PutWord(answer, regs[start + i]);
    };

    switch (function) {
    case 1:
    case 2: {
        if (pdu.size() != 5) return fail(EX_ILLEGAL_VALUE);
        uint32_t start = Word(pdu, 1), count = Word(pdu, 3);
        if (count < 1 || count > 2000) return fail(EX_ILLEGAL_VALUE);
        Kind kind = function == 1 ? KIND_COIL : KIND_DI;
        if (!InRange(kind, start, count)) return fail(EX_ILLEGAL_ADDRESS);
        const auto &bits = m.bits[function == 2];
        // Ten bits take two bytes. The first address goes into the lowest bit, and unused high
        // bits of the last byte stay 0.
        answer.push_back(static_cast<uint8_t>((count + 7) / 8));
        for (uint32_t i = 0; i < count; i += 8) {
            uint8_t byte = 0;
            for (uint32_t b = 0; b < 8 && i + b < count; ++b)
                if (bits[start + i + b]) byte |= static_cast<uint8_t>(1u << b);
            answer.push_back(byte);
        }
        return true;
    }
    case 3:
    case 4: {
        if (pdu.size() != 5) return fail(EX_ILLEGAL_VALUE);
        uint32_t start = Word(pdu, 1), count = Word(pdu, 3);
        if (count < 1 || count > 125) return fail(EX_ILLEGAL_VALUE);
        if (function == 3) {
            // Configured exceptions apply to holding registers; input registers are checked
            // against their range alone.
            if (uint8_t code = CheckHolding(m, start, count)) return fail(code);
        } else if (!InRange(KIND_IR, start, count)) {
            return fail(EX_ILLEGAL_ADDRESS);
        }
        readRegisters(m.regs[function == 4], start, count);
        return true;
    }
    case 5: {
        if (pdu.size() != 5) return fail(EX_ILLEGAL_VALUE);
        uint16_t address = Word(pdu, 1), value = Word(pdu, 3);
        if (value != 0 && value != 0xFF00) return fail(EX_ILLEGAL_VALUE);
        if (!InRange(KIND_COIL, address, 1)) return fail(EX_ILLEGAL_ADDRESS);
        m.bits[0][address] = value != 0;
        answer = pdu;
        return true;
    }
    case 6: {
        if (pdu.size() != 5) return fail(EX_ILLEGAL_VALUE);
        uint16_t address = Word(pdu, 1);
        if (uint8_t code = CheckHolding(m, address, 1)) return fail(code);
        m.regs[0][address] = Word(pdu, 3);
        answer = pdu;
        return true;
    }
    case 7:
        if (pdu.size() != 1) return fail(EX_ILLEGAL_VALUE);
        answer.push_back(exceptionStatus);
        return true;
    case 15: {
        if (pdu.size() < 6) return fail(EX_ILLEGAL_VALUE);
        uint32_t start = Word(pdu, 1), count = Word(pdu, 3), bytes = pdu[5];
        // The quantity, the byte count and the real length must agree: 10 coils need bytes 2 and a
        // PDU of 8. Coil 9 of these comes from bit 1 of pdu[7].
        if (count < 1 || count > 1968 || bytes != (count + 7) / 8 || pdu.size() != 6 + bytes)
            return fail(EX_ILLEGAL_VALUE);
        if (!InRange(KIND_COIL, start, count)) return fail(EX_ILLEGAL_ADDRESS);
        for (uint32_t i = 0; i < count; ++i) m.bits[0][start + i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
        answer.assign(pdu.begin(), pdu.begin() + 5);
        return true;
    }
    case 16: {
        if (pdu.size() < 6) return fail(EX_ILLEGAL_VALUE);
        uint32_t start = Word(pdu, 1), count = Word(pdu, 3), bytes = pdu[5];
        if (count < 1 || count > 123 || bytes != count * 2 || pdu.size() != 6 + bytes) return fail(EX_ILLEGAL_VALUE);
        if (uint8_t code = CheckHolding(m, start, count)) return fail(code);
        for (uint32_t i = 0; i < count; ++i) m.regs[0][start + i] = Word(pdu, 6 + 2 * i);
        // The answer repeats function, start and quantity, without the values.
        answer.assign(pdu.begin(), pdu.begin() + 5);
        return true;
    }
    case 20: {
        // Each sub-request is 7 bytes long, so a byte count of 14 means two of them and a PDU of
        // 16.
        if (pdu.size() < 2 || pdu[1] < 7 || pdu[1] % 7 || pdu.size() != 2u + pdu[1]) return fail(EX_ILLEGAL_VALUE);
        Bytes data;
        for (size_t at = 2; at < pdu.size(); at += 7) {
            if (pdu[at] != 6) return fail(EX_ILLEGAL_ADDRESS);
            uint32_t file = Word(pdu, at + 1), record = Word(pdu, at + 3), length = Word(pdu, at + 5);
            if (length < 1 || record + length > kSpace) return fail(EX_ILLEGAL_ADDRESS);
            // Counts the type byte and the data: 2 records give 5. A length too big for this byte
            // is refused by the size check below.
            data.push_back(static_cast<uint8_t>(1 + 2 * length));
            data.push_back(6);
            for (uint32_t i = 0; i < length; ++i) {
                auto it = m.fileRecords.find(file << 16 | (record + i));
                // A record that was not set reads as 0; find is used so that reading adds no
                // entries.
                PutWord(data, it == m.fileRecords.end() ? 0 : it->second);
            }
            // The 2 are the function code and the byte count in front of the data.
            if (data.size() + 2 > kMaxPdu) return fail(EX_ILLEGAL_VALUE);
        }
        answer.push_back(static_cast<uint8_t>(data.size()));
        answer.insert(answer.end(), data.begin(), data.end());
        return true;
    }
    case 21: {
        if (pdu.size() < 2 || pdu.size() != 2u + pdu[1]) return fail(EX_ILLEGAL_VALUE);
        // Checked whole before anything is written.
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t at = 2; at < pdu.size();) {
                if (at + 7 > pdu.size()) return fail(EX_ILLEGAL_VALUE);
                if (pdu[at] != 6) return fail(EX_ILLEGAL_ADDRESS);
                uint32_t file = Word(pdu, at + 1), record = Word(pdu, at + 3), length = Word(pdu, at + 5);
                if (length < 1 || at + 7 + 2 * length > pdu.size()) return fail(EX_ILLEGAL_VALUE);
                if (record + length > kSpace) return fail(EX_ILLEGAL_ADDRESS);
                if (pass == 1)
                    for (uint32_t i = 0; i < length; ++i)
                        m.fileRecords[file << 16 | (record + i)] = Word(pdu, at + 7 + 2 * i);
                // Groups vary in size: 7 header bytes plus the data, so 2 records take 11.
                at += 7 + 2 * length;
            }
        }
        answer = pdu;
        return true;
    }
    case 65: {
        if (pdu.size() < 2) return fail(EX_ILLEGAL_VALUE);
        uint8_t sub = pdu[1];
        answer.push_back(sub);
        // Subfunctions 1 and 2 are acknowledged with a 0 and change nothing; 3 reads holding
        // registers like function 3, its fields one byte later because of the subfunction.
        if (sub == 1 || sub == 2) {
            answer.push_back(0);
            return true;
        }
        if (sub != 3) return fail(EX_ILLEGAL_FUNCTION);
        if (pdu.size() != 6) return fail(EX_ILLEGAL_VALUE);
        uint32_t start = Word(pdu, 2), count = Word(pdu, 4);
        if (count < 1 || count > 125) return fail(EX_ILLEGAL_VALUE);
        if (uint8_t code = CheckHolding(m, start, count)) return fail(code);
        readRegisters(m.regs[0], start, count);
        return true;
    }
    default: return fail(EX_ILLEGAL_FUNCTION);
    }
}

} // namespace mbsim
