/*
 * Turns the driver log's received lines back into bytes and shows them as hex beside a decoded
 * value. While an AnswerCapture lives, the log hands its lines to OnLine, which appends the
 * decoded bytes to m_received. DataBytes cuts these by the framing in the settings into the data
 * fields of read answers, which HexWords and JoinWords shape for printing. Without Clear between
 * two calls, the answers of the first are reported again with the second.
 */
#include "AnswerBytes.h"

#include <cstdio>
#include <cstring>

#include "ValueFormat.h"
#include "tessel.h"

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A frame line of the link: "XX XX ..." or, in the log's character mode,
// printable characters with <XX> for the others.
void AppendFrameText(const char *text, std::vector<uint8_t> &out)
{
    if (LogGetMode() == 2) {
        for (const char *p = text; *p; ++p) {
            // The tests run left to right, so p[3] is looked at only when the two characters
            // before it exist. "<0A>" gives the one byte 10; a '<' that opens no such group stands
            // for itself.
            if (p[0] == '<' && p[1] && p[2] && p[3] == '>' && HexDigit(p[1]) >= 0 && HexDigit(p[2]) >= 0) {
                out.push_back(static_cast<uint8_t>(HexDigit(p[1]) * 16 + HexDigit(p[2])));
                p += 3;
            } else {
                out.push_back(static_cast<uint8_t>(*p));
            }
        }
        return;
    }
    for (const char *p = text; p[0] && p[1]; p += 2) {
        if (*p == ' ') {
            // One back here and two on in the loop step make a net move of one, just past the
            // space.
            --p;
            continue;
        }
        int hi = HexDigit(p[0]), lo = HexDigit(p[1]);
        // Ends at the first pair that is not hex; the bytes before it stay in out.
        if (hi < 0 || lo < 0) return;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
}

bool IsReadFunction(uint8_t function) { return function >= 1 && function <= 4; }

// One PDU: appends its data field when it answers a read.
void TakePdu(const uint8_t *pdu, size_t size, std::vector<uint8_t> &out, bool &bits)
{
    // Exception answers and write answers fall out here, leaving bits as an earlier read set it.
    if (size < 2 || !IsReadFunction(pdu[0])) return;
    bits = pdu[0] <= 2;
    size_t count = pdu[1];
    // A count that runs past the PDU adds nothing, rather than a part of the data.
    if (2 + count <= size) out.insert(out.end(), pdu + 2, pdu + 2 + count);
}

} // namespace

AnswerCapture::AnswerCapture() { LogSetSink(&AnswerCapture::OnLine, this); }

AnswerCapture::~AnswerCapture() { LogSetSink(nullptr, nullptr); }

void AnswerCapture::OnLine(void *self, const char *line)
{
    if (std::strncmp(line, "RX: ", 4) == 0) AppendFrameText(line + 4, static_cast<AnswerCapture *>(self)->m_received);
}

void AnswerCapture::Clear()
{
    LogSetSink(nullptr, nullptr); // takes the log's lock: no line is being added
    m_received.clear();
    LogSetSink(&AnswerCapture::OnLine, this);
}

std::vector<uint8_t> AnswerCapture::DataBytes(HostContext &ctx, bool &bits) const
{
    int framing = CConfigData(ctx.settings).GetInt(u"VarnelModbus.ModbusMode", 0);
    // The sink is off while m_received is read, since OnLine could otherwise grow it meanwhile.
    // Lines logged before it is set again are not captured.
    LogSetSink(nullptr, nullptr);
    std::vector<uint8_t> data = ReadAnswerData(m_received, framing, bits);
    LogSetSink(&AnswerCapture::OnLine, const_cast<AnswerCapture *>(this));
    return data;
}

std::vector<uint8_t> ReadAnswerData(const std::vector<uint8_t> &rx, int framing, bool &bits)
{
    bits = false;
    std::vector<uint8_t> out;
    size_t i = 0;
    if (framing == 2) {
        while (i + 8 <= rx.size()) {
            // The length field counts the unit byte and the PDU but not the six bytes up to its
            // own end. A read of two registers has length 7 (unit, function, count, four data
            // bytes), so the frame takes 13 bytes and its PDU starts at offset 7.
            size_t length = size_t(rx[i + 4]) << 8 | rx[i + 5];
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
            // The first byte is the address and the last the checksum, so the PDU is what lies
            // between; the checksum is not verified.
            if (frame.size() >= 3) TakePdu(&frame[1], frame.size() - 2, out, bits);
            if (j <= i) break;
            i = j + 1;
        }
    } else {
        // Address, PDU, CRC: the function tells the length.
        while (i + 5 <= rx.size()) {
            uint8_t function = rx[i + 1];
            if (function & 0x80) {
                // An exception answer has a fixed length: address, function, code and two CRC
                // bytes.
                i += 5;
                continue;
            }
            // Other functions end the walk, because only read answers carry the byte count that
            // tells where the next frame starts.
            if (!IsReadFunction(function)) break;
            size_t count = rx[i + 2];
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
        // An odd last byte of register data is printed alone: 00 01 02 gives "0001" and "02".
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

void PrintValueWithHex(HostContext &ctx, HVALUE value, bool unwrap, const AnswerCapture &capture)
{
    bool bits = false;
    std::vector<uint8_t> data = capture.DataBytes(ctx, bits);
    std::vector<std::string> words = HexWords(data, bits);
    if (ctx.format == OutputFormat::Json) {
        Json line{{"ok", true}};
        line.update(ValueJson(value, unwrap));
        line["hex"] = words;
        std::printf("%s\n", JsonText(line).c_str());
    } else {
        std::printf("%s  hex: %s\n", ValueTextForm(value, unwrap).c_str(), JoinWords(words).c_str());
    }
}
