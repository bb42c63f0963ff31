/*
 * Cuts Modbus requests out of a byte buffer and wraps answers for the same three framings. The
 * caller appends what it receives and calls ParseRequest; on Complete the frame has left the
 * buffer and the Request holds its id and PDU, while bytes after it stay for the next call.
 * BuildAnswer uses that Request again to echo the id and, for TCP, the transaction id. Nothing is
 * remembered between calls except the buffer itself.
 */
#include <algorithm>
#include <cstring>

#include "mbsim.h"

namespace mbsim {

// The Modbus CRC, computed bit by bit from the low end; 0xA001 is its polynomial with the bits
// reversed. Frames carry the low byte first.
uint16_t Crc16(const uint8_t *data, size_t size)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// The negated sum, so that the bytes and their LRC add up to 0 modulo 256: 01 03 00 00 00 0A sum
// to 0E and give F2.
uint8_t Lrc(const uint8_t *data, size_t size)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    return static_cast<uint8_t>(-sum);
}

std::string Hex(const uint8_t *data, size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        if (i) text += ' ';
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

namespace {

// Length of an RTU request frame from its first bytes: 0 when more bytes are
// needed to tell, -1 for a function whose length is unknown.
int RtuRequestLength(const Bytes &b)
{
    if (b.size() < 2) return 0;
    switch (b[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    // Id, function, two 16-bit fields and the CRC: 1 + 1 + 4 + 2.
    case 6: return 8;
    case 7: return 4;
    case 15:
    // The byte count is at index 6, and 9 covers everything but the data: id, function, address,
    // quantity, the count itself and the CRC. Two registers give 9 + 4 = 13.
    case 16: return b.size() < 7 ? 0 : 9 + b[6];
    case 20:
    case 21: return b.size() < 3 ? 0 : 5 + b[2];
    case 65:
        if (b.size() < 3) return 0;
        if (b[2] == 1 || b[2] == 2) return 6;
        if (b[2] == 3) return 9;
        return -1;
    default: return -1;
    }
}

bool RtuFrameValid(const uint8_t *frame, size_t size)
{
    // Id, function and CRC are the least there can be; the check also keeps size - 2 from
    // wrapping.
    if (size < 4) return false;
    uint16_t crc = Crc16(frame, size - 2);
    return frame[size - 2] == (crc & 0xFF) && frame[size - 1] == (crc >> 8);
}

// Copies the PDU before erasing, since both offsets count from the start of the frame. count also
// covers the check bytes behind the PDU.
void Take(Bytes &buffer, size_t count, Request &out, size_t pduFrom, size_t pduTo)
{
    out.pdu.assign(buffer.begin() + pduFrom, buffer.begin() + pduTo);
    buffer.erase(buffer.begin(), buffer.begin() + count);
}

// RTU has no start mark, so a start is accepted when the length its function implies ends in a
// matching CRC. Otherwise one byte is dropped and the next one tried.
ParseResult ParseRtu(Bytes &buffer, bool idle, Request &out)
{
    while (!buffer.empty()) {
        int length = RtuRequestLength(buffer);
        if (length < 0) {
            // Unknown function: the frame is what arrived before the gap.
            if (!idle) return ParseResult::NeedMore;
            if (RtuFrameValid(buffer.data(), buffer.size())) {
                out.id = buffer[0];
                Take(buffer, buffer.size(), out, 1, buffer.size() - 2);
                return ParseResult::Complete;
            }
            buffer.erase(buffer.begin());
            continue;
        }
        // Until the gap the rest may still come. After it this start can't be completed, but a
        // shorter frame may begin further on.
        if (length == 0 || buffer.size() < static_cast<size_t>(length)) {
            if (!idle) return ParseResult::NeedMore;
            buffer.erase(buffer.begin());
            continue;
        }
        if (RtuFrameValid(buffer.data(), length)) {
            out.id = buffer[0];
            Take(buffer, length, out, 1, length - 2);
            return ParseResult::Complete;
        }
        // Hunt for the next frame start.
        buffer.erase(buffer.begin());
    }
    return ParseResult::NeedMore;
}

int HexValue(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

ParseResult ParseAscii(Bytes &buffer, Request &out)
{
    // Bytes before the colon are noise and are dropped, even when no colon has come yet.
    auto colon = std::find(buffer.begin(), buffer.end(), ':');
    if (colon == buffer.end()) {
        buffer.clear();
        return ParseResult::NeedMore;
    }
    buffer.erase(buffer.begin(), colon);
    static const uint8_t crlf[] = {'\r', '\n'};
    auto end = std::search(buffer.begin(), buffer.end(), crlf, crlf + 2);
    if (end == buffer.end()) {
        // Far longer than any frame: nothing sensible is coming.
        if (buffer.size() > 600) buffer.clear();
        return ParseResult::NeedMore;
    }
    // Counts the digits between the colon and CR. Six are id, function and LRC; this minimum also
    // guarantees raw.back() exists when ok holds.
    size_t chars = static_cast<size_t>(end - buffer.begin()) - 1;
    Bytes raw;
    bool ok = chars >= 6 && chars % 2 == 0;
    for (size_t i = 1; ok && i + 1 <= chars; i += 2) {
        int hi = HexValue(buffer[i]), lo = HexValue(buffer[i + 1]);
        if (hi < 0 || lo < 0)
            ok = false;
        else
            raw.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    // The line goes before the LRC is checked, so a bad one is not read again.
    buffer.erase(buffer.begin(), end + 2);
    if (!ok || Lrc(raw.data(), raw.size() - 1) != raw.back()) return ParseResult::Garbage;
    out.id = raw[0];
    out.pdu.assign(raw.begin() + 1, raw.end() - 1);
    return ParseResult::Complete;
}

ParseResult ParseTcp(Bytes &buffer, Request &out)
{
    if (buffer.size() < 7) return ParseResult::NeedMore;
    // The length counts from the unit id on: 6 means a frame of 12 bytes with a 5-byte PDU.
    size_t length = static_cast<size_t>(buffer[4]) << 8 | buffer[5];
    // At least an id and a function, at most an id and a 253-byte PDU. With a wrong length the
    // next frame can't be located, so the whole buffer goes.
    if (length < 2 || length > 254) {
        buffer.clear();
        return ParseResult::Garbage;
    }
    if (buffer.size() < 6 + length) return ParseResult::NeedMore;
    // Read before Take erases the header. A foreign protocol id still has its frame removed whole,
    // which leaves the buffer at the next frame.
    bool modbus = buffer[2] == 0 && buffer[3] == 0;
    out.tid = static_cast<uint16_t>(buffer[0] << 8 | buffer[1]);
    out.id = buffer[6];
    Take(buffer, 6 + length, out, 7, 6 + length);
    return modbus ? ParseResult::Complete : ParseResult::Garbage;
}

void PutHex(Bytes &frame, uint8_t byte)
{
    static const char digits[] = "0123456789ABCDEF";
    frame.push_back(static_cast<uint8_t>(digits[byte >> 4]));
    frame.push_back(static_cast<uint8_t>(digits[byte & 15]));
}

} // namespace

ParseResult ParseRequest(Framing framing, Bytes &buffer, bool idle, Request &out)
{
    switch (framing) {
    case Framing::Rtu: return ParseRtu(buffer, idle, out);
    case Framing::Ascii: return ParseAscii(buffer, out);
    case Framing::Tcp: return ParseTcp(buffer, out);
    }
    return ParseResult::Garbage;
}

Bytes BuildAnswer(Framing framing, const Request &request, const Bytes &pdu, const Faults &faults)
{
    // The cast wraps id 255 to 0. The check value is computed over the changed id, so this fault
    // alone leaves the frame otherwise valid.
    uint8_t id = static_cast<uint8_t>(faults.wrongSlave ? request.id + 1 : request.id);
    Bytes frame;
    frame.reserve(pdu.size() * 2 + 16);
    switch (framing) {
    case Framing::Rtu: {
        frame.push_back(id);
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        uint16_t crc = Crc16(frame.data(), frame.size());
        // Flips every bit, so both CRC bytes are wrong.
        if (faults.badCheck) crc ^= 0xFFFF;
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        break;
    }
    case Framing::Ascii: {
        Bytes raw{id};
        raw.insert(raw.end(), pdu.begin(), pdu.end());
        uint8_t lrc = Lrc(raw.data(), raw.size());
        if (faults.badCheck) lrc = static_cast<uint8_t>(lrc + 1);
        raw.push_back(lrc);
        frame.push_back(':');
        for (uint8_t b : raw) PutHex(frame, b);
        frame.push_back('\r');
        frame.push_back('\n');
        break;
    }
    case Framing::Tcp: {
        uint16_t tid = static_cast<uint16_t>(faults.badTid ? request.tid + 1 : request.tid);
        size_t length = pdu.size() + 1;
        const uint8_t header[] = {static_cast<uint8_t>(tid >> 8),    static_cast<uint8_t>(tid & 0xFF),    0, 0,
                                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF), id};
        frame.assign(header, header + sizeof header);
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        break;
    }
    }
    return frame;
}

} // namespace mbsim
