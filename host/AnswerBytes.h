// The raw registers behind a decoded value: what the link received during a
// call, cut into the data fields of the read answers (drvhost --hex).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Host.h"

// Catches the link's received bytes from construction to destruction. One at
// a time: it takes the driver log's full sink.
class AnswerCapture {
public:
    AnswerCapture();
    ~AnswerCapture();
    AnswerCapture(const AnswerCapture &) = delete;
    AnswerCapture &operator=(const AnswerCapture &) = delete;
    // The data fields of the read answers received, in order, under the
    // framing of the settings in force (VarnelModbus.ModbusMode).
    std::vector<uint8_t> DataBytes(HostContext &ctx, bool &bits) const;
    // Starts afresh, for the next call.
    void Clear();

    static void OnLine(void *self, const char *line);

private:
    std::vector<uint8_t> m_received; // guarded by the log's own lock: OnLine runs under it
};

// The bytes of register answers as 4-digit hex words, of bit answers as bytes.
std::vector<std::string> HexWords(const std::vector<uint8_t> &data, bool bits);
std::string JoinWords(const std::vector<std::string> &words);
// The data fields of read answers (functions 1 to 4) in the received bytes of
// a framing (0 RTU, 1 ASCII, 2 TCP); what cannot be read as a frame ends it.
// bits tells whether they answered a bit read (functions 1 and 2).
std::vector<uint8_t> ReadAnswerData(const std::vector<uint8_t> &received, int framing, bool &bits);

// The value of a read with its raw registers beside it: text "VALUE  hex:
// 0001 0002", json the read's object with "hex":["0001","0002"].
void PrintValueWithHex(HostContext &ctx, HVALUE value, bool unwrap, const AnswerCapture &capture);
