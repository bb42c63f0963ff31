// The raw registers behind a decoded value: what the link received during a
// call, cut into the data fields of the read answers (drvhost --hex).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AnswerData.h"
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

// The value of a read with its raw registers beside it: text "VALUE  hex:
// 0001 0002", json the read's object with "hex":["0001","0002"].
void PrintValueWithHex(HostContext &ctx, HVALUE value, bool unwrap, const AnswerCapture &capture);
