/*
 * Turns the text of received frames back into bytes, then walks those bytes frame by frame and
 * keeps the data fields of read answers. Each framing finds its frame ends differently, but all
 * three hand the bare PDU to TakePdu, which decides what is kept. Nothing is held between calls.
 */
#include "AnswerData.h"

#include <cstdio>

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool IsReadFunction(uint8_t function) { return function >= 1 && function <= 4; }

// One PDU: appends its data field when it answers a read.
void TakePdu(const uint8_t *pdu, size_t size, std::vector<uint8_t> &out, bool &bits)
{
    // Exception answers fail this test too, as their function code has the high bit set. The last
    // read PDU decides bits for the whole result.
    if (size < 2 || !IsReadFunction(pdu[0])) return;
    bits = pdu[0] <= 2;
    size_t count = pdu[1];
    if (2 + count <= size) out.insert(out.end(), pdu + 2, pdu + 2 + count);
}

} // namespace

void AppendFrameText(const char *text, bool characterMode, std::vector<uint8_t> &out)
{
    if (characterMode) {
        for (const char *p = text; *p; ++p) {
            // The tests run left to right and stop at the terminator, so a '<' near the end is not
            // read past. "<0D>" gives the one byte 13; a '<' that opens no such group is kept as
            // itself.
            if (p[0] == '<' && p[1] && p[2] && p[3] == '>' && HexDigit(p[1]) >= 0 && HexDigit(p[2]) >= 0) {
                out.push_back(static_cast<uint8_t>(HexDigit(p[1]) * 16 + HexDigit(p[2])));
                p += 3;
            } else {
                out.push_back(static_cast<uint8_t>(*p));
            }
        }
        return;
    }
    for (const char *p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        int hi = HexDigit(p[0]), lo = p[1] ? HexDigit(p[1]) : -1;
        // Bytes appended before the bad pair stay in out.
        if (hi < 0 || lo < 0) return;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
        p += 2;
    }
}

std::vector<uint8_t> ReadAnswerData(const std::vector<uint8_t> &rx, int framing, bool &bits)
{
    bits = false;
    std::vector<uint8_t> out;
    size_t i = 0;
    if (framing == 2) {
        while (i + 8 <= rx.size()) {
            size_t length = size_t(rx[i + 4]) << 8 | rx[i + 5];
            // The length counts the unit byte and the PDU, not the six bytes before them. With
            // length 7 the frame takes 13 bytes and the PDU is the 6 from offset 7.
            if (length < 2 || i + 6 + length > rx.size()) break;
            TakePdu(&rx[i + 7], length - 1, out, bits);
            i += 6 + length;
        }
    } else if (framing == 1) {
        while (i < rx.size()) {
            size_t colon = i;
            while (colon < rx.size() && rx[colon] != ':') ++colon;
            std::vector<uint8_t> frame;
            size_t j = colon + 1;
            for (; j + 1 < rx.size() && HexDigit(char(rx[j])) >= 0 && HexDigit(char(rx[j + 1])) >= 0; j += 2)
                frame.push_back(static_cast<uint8_t>(HexDigit(char(rx[j])) * 16 + HexDigit(char(rx[j + 1]))));
            // Drops the address in front and the check byte behind.
            if (frame.size() >= 3) TakePdu(&frame[1], frame.size() - 2, out, bits);
            if (j <= i) break;
            i = j + 1;
        }
    } else {
        // Address, PDU, CRC: the function tells the length.
        while (i + 5 <= rx.size()) {
            uint8_t function = rx[i + 1];
            if (function & 0x80) {
                // An exception answer has a fixed size: address, function, code and two CRC bytes.
                i += 5;
                continue;
            }
            if (!IsReadFunction(function)) break;
            size_t count = rx[i + 2];
            // For 01 03 02 00 2A and two CRC bytes, count is 2: the frame takes 7 bytes and its
            // PDU 4. A frame cut short ends the walk.
            if (i + 5 + count > rx.size()) break;
            TakePdu(&rx[i + 1], 2 + count, out, bits);
            i += 5 + count;
        }
    }
    return out;
}

std::vector<std::string> HexWords(const std::vector<uint8_t> &data, bool bits)
{
    std::vector<std::string> words;
    char buf[8];
    for (size_t i = 0; i < data.size(); i += bits ? 1 : 2) {
        // An odd last register byte stands alone: 00 01 02 gives "0001" and "02".
        if (bits || i + 1 >= data.size())
            std::snprintf(buf, sizeof buf, "%02X", data[i]);
        else
            std::snprintf(buf, sizeof buf, "%02X%02X", data[i], data[i + 1]);
        words.emplace_back(buf);
    }
    return words;
}

std::string JoinWords(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}
