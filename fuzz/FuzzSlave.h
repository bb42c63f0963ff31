// What the fuzz targets share: a small RTU slave that answers
// every function the driver sends with a well-formed answer, and the start.
#pragma once

#include <cstdint>

#include "Crc16.h"
#include "ScriptedLink.h"
#include "driverapi.h"
#include "tessel.h"

// A growing record of frames would trip the leak check on every run. Under the
// plant's lock: a download thread may be exchanging meanwhile.
inline void ForgetExchanges(ScriptedPlant &plant)
{
    std::lock_guard<std::mutex> lock(plant.mutex);
    plant.sent.clear();
    plant.tagCalls.clear();
}

// Register and coil contents: a pattern with every bit set somewhere, bytes
// that are text and bytes that are no BCD digits.
inline uint8_t FuzzSlaveByte(size_t i) { return uint8_t(0x41 + (i * 37) % 191); }

// An RTU slave: right answers to reads and writes of 1 to 7, 15, 16, 20, 21 and
// 65, silence to anything else (and to requests without a valid CRC).
inline Bytes FuzzSlaveAnswer(const Bytes &q)
{
    if (q.size() < 4 || Crc16(q.data(), q.size()) != 0) return {};
    const size_t end = q.size() - 2;
    uint8_t function = q[1];
    Bytes a{q[0], function};
    auto word = [&q](size_t i) { return uint16_t(q[i] << 8 | q[i + 1]); };
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4: {
        if (end < 6) return {};
        uint16_t quantity = word(4);
        unsigned bytes = function <= 2 ? (quantity + 7u) / 8u : 2u * quantity;
        if (bytes == 0 || bytes > 250) return {};
        a.push_back(uint8_t(bytes));
        for (unsigned i = 0; i < bytes; ++i) a.push_back(FuzzSlaveByte(word(2) * 2u + i));
        break;
    }
    case 7: a.push_back(0x5A); break;
    case 5:
    case 6:
    case 15:
    case 16:
        if (end < 6) return {};
        a.insert(a.end(), q.begin() + 2, q.begin() + 6);
        break;
    case 20: {
        // One sub-request: reference type, file, record, length.
        if (end < 10) return {};
        uint16_t length = word(8);
        if (length == 0 || length > 120) return {};
        a.push_back(uint8_t(2 * length + 2));
        a.push_back(uint8_t(2 * length + 1));
        a.push_back(6);
        for (unsigned i = 0; i < 2u * length; ++i) a.push_back(FuzzSlaveByte(i));
        break;
    }
    case 21: a.insert(a.end(), q.begin() + 2, q.begin() + end); break;
    case 65: {
        if (end < 3) return {};
        a.push_back(q[2]);
        if (q[2] == 3) {
            if (end < 8) return {};
            uint16_t quantity = word(5);
            if (quantity == 0 || quantity > 125) return {};
            a.push_back(uint8_t(2 * quantity));
            for (unsigned i = 0; i < 2u * quantity; ++i) a.push_back(FuzzSlaveByte(i));
        } else {
            a.push_back(0);
        }
        break;
    }
    default: return {};
    }
    AppendCrc16(a);
    return a;
}

// Starts communication over the in-memory "FuzzLink" with the driver's
// defaults and the given wait-for-silence setting.
inline void StartOnFuzzLink(int waitSilence)
{
    HVALUE settings = hvCreate();
    drvSetSettingsHandle(settings);
    CConfigData cfg(settings);
    cfg.PutStr(u"IO.Type", u"FuzzLink");
    cfg.PutInt(u"VarnelModbus.WaitSilenceOnError", waitSilence);
    cfg.CopyToHVALUE(settings);
    drvSetSettingsHandle(settings);
    drvStartComm(0, 0, 0, 0);
    hvRelease(settings);
}
