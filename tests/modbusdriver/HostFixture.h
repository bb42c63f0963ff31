// End-to-end fixture: the plug-in's own driver class, drvIO and a scripted
// physical layer, with a tiny slave that answers from its register and coil
// images in RTU, ASCII or TCP framing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CModbusDriverClass.h"
#include "CModbusHost.h"
#include "ModbusSettings.h"
#include "Crc16.h"
#include "LogCapture.h"
#include "ScriptedLink.h"
#include "driverapi.h"
#include "tessel.h"

// A frame of the mode around slave address and PDU.
inline Bytes Frame(int mode, const Bytes &adu, uint16_t transaction = 0)
{
    // Tests use the same function for both directions: the slave wraps its answers here, and
    // expected or forged frames are built the same way. The transaction number matters only for
    // mode 2.
    Bytes out;
    if (mode == 0) {
        out = adu;
        AppendCrc16(out);
    } else if (mode == 1) {
        // The LRC is the two's complement of the byte sum, modulo 256: 01 03 00 64 00 01 adds up
        // to 69h, so 97h is appended. It is summed over the raw bytes, before they become hex
        // text.
        uint8_t lrc = 0;
        for (uint8_t b : adu) lrc = static_cast<uint8_t>(lrc + b);
        lrc = static_cast<uint8_t>(-lrc);
        Bytes all = adu;
        all.push_back(lrc);
        out.push_back(':');
        // Two digits and the terminating zero that snprintf writes; only the digits go into the
        // frame.
        char hex[3];
        for (uint8_t b : all) {
            std::snprintf(hex, sizeof hex, "%02X", b);
            out.push_back(static_cast<uint8_t>(hex[0]));
            out.push_back(static_cast<uint8_t>(hex[1]));
        }
        out.push_back('\r');
        out.push_back('\n');
    } else {
        out.resize(6 + adu.size());
        // The last two bytes count what follows the header, slave address included: a register
        // read of 6 bytes gets 00 06. Both 16-bit fields go out high byte first.
        const uint8_t header[6] = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0, 0,
                                   static_cast<uint8_t>(adu.size() >> 8),  static_cast<uint8_t>(adu.size())};
        std::copy(header, header + 6, out.begin());
        std::copy(adu.begin(), adu.end(), out.begin() + 6);
    }
    return out;
}

// The slave address and PDU of a frame of the mode (no checks: the tests
// compare whole frames where it matters).
inline Bytes Adu(int mode, const Bytes &frame, uint16_t *transaction = nullptr)
{
    // Drops the two CRC bytes without checking them; a frame too short to hold them gives an empty
    // result.
    if (mode == 0) return frame.size() >= 2 ? Bytes(frame.begin(), frame.end() - 2) : Bytes{};
    if (mode == 2) {
        // Six header bytes and at least the slave address.
        if (frame.size() < 7) return {};
        if (transaction) *transaction = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
        return Bytes(frame.begin() + 6, frame.end());
    }
    Bytes out;
    // Starts behind the colon and takes two hex digits per byte up to the carriage return; the
    // bound on i + 1 keeps the pair inside a frame that was cut short.
    for (size_t i = 1; i + 1 < frame.size() && frame[i] != '\r'; i += 2) {
        unsigned v = 0;
        std::sscanf(std::string(frame.begin() + i, frame.begin() + i + 2).c_str(), "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    if (!out.empty()) out.pop_back(); // LRC
    return out;
}

// Answers functions 1 to 6, 15 and 16 from its images; an exception code
// per slave can be armed.
class TinySlave {
public:
    // One entry for each 16-bit address, so an index masked with 0xFFFF stays inside the vector
    // and wraps from 65535 to 0.
    std::vector<uint16_t> registers = std::vector<uint16_t>(65536);
    std::vector<uint8_t> coils = std::vector<uint8_t>(65536);
    std::map<uint8_t, uint8_t> exceptionFor; // slave -> code, answered once
    int mode = 0;
    struct Seen {
        uint8_t slave, function;
        uint16_t start, quantity;
    };
    std::vector<Seen> seen;
    // Compared with the size of seen, so clearing seen in the middle of a test also restarts this
    // count. With -1 the slave keeps answering.
    int failAfter = -1; // requests answered before silence

    Bytes Answer(const Bytes &frame)
    {
        uint16_t transaction = 0;
        Bytes adu = Adu(mode, frame, &transaction);
        if (adu.size() < 2) return {};
        uint8_t slave = adu[0], fc = adu[1];
        // Requests without these fields, such as function 7, are recorded with start and quantity
        // 0.
        uint16_t start = adu.size() >= 4 ? static_cast<uint16_t>(adu[2] << 8 | adu[3]) : 0;
        uint16_t qty = adu.size() >= 6 ? static_cast<uint16_t>(adu[4] << 8 | adu[5]) : 0;
        // In functions 5 and 6 these two bytes hold the value to write, not a quantity.
        if (fc == 5 || fc == 6) qty = 1;
        // Recorded before the silence check: a request that gets no answer still appears in seen.
        // With failAfter 1, the second request makes the size 2 and is met with silence, and its
        // write is not carried out.
        seen.push_back({slave, fc, start, qty});
        if (failAfter >= 0 && static_cast<int>(seen.size()) > failAfter) return {};
        Bytes out = {slave};
        // An armed exception replaces the whole answer: the request is not executed, and the entry
        // is erased so that the next one succeeds.
        auto ex = exceptionFor.find(slave);
        if (ex != exceptionFor.end()) {
            out.push_back(static_cast<uint8_t>(fc | 0x80));
            out.push_back(ex->second);
            exceptionFor.erase(ex);
            return Frame(mode, out, transaction);
        }
        out.push_back(fc);
        switch (fc) {
        case 1:
        case 2: {
            // Coils are packed eight to a byte, lowest address in the lowest bit. 2000 coils take
            // 250 bytes and a single one takes 1; unused bits of the last byte stay 0.
            out.push_back(static_cast<uint8_t>((qty + 7) / 8));
            for (int i = 0; i < (qty + 7) / 8; ++i) {
                uint8_t b = 0;
                for (int k = 0; k < 8 && i * 8 + k < qty; ++k)
                    if (coils[(start + i * 8 + k) & 0xFFFF]) b |= static_cast<uint8_t>(1 << k);
                out.push_back(b);
            }
            break;
        }
        case 3:
        case 4:
            // The byte count is one byte: 125 registers give 250, but from 128 registers on it
            // would wrap.
            out.push_back(static_cast<uint8_t>(2 * qty));
            for (int i = 0; i < qty; ++i) {
                uint16_t r = registers[(start + i) & 0xFFFF];
                out.push_back(static_cast<uint8_t>(r >> 8));
                out.push_back(static_cast<uint8_t>(r));
            }
            break;
        case 7: out.push_back(0x5A); break;
        case 5:
            // The high byte of the value decides: FF 00 switches the coil on, 00 00 off.
            coils[start] = adu[4] != 0;
            out.insert(out.end(), adu.begin() + 2, adu.begin() + 6);
            break;
        case 6:
            registers[start] = static_cast<uint16_t>(adu[4] << 8 | adu[5]);
            out.insert(out.end(), adu.begin() + 2, adu.begin() + 6);
            break;
        case 15:
            // adu[6] is the byte count, so the data starts at adu[7]; the answer repeats only
            // start and quantity.
            for (int i = 0; i < qty; ++i) coils[(start + i) & 0xFFFF] = (adu[7 + i / 8] >> (i % 8)) & 1;
            out.insert(out.end(), adu.begin() + 2, adu.begin() + 6);
            break;
        case 16:
            for (int i = 0; i < qty; ++i)
                registers[(start + i) & 0xFFFF] = static_cast<uint16_t>(adu[7 + 2 * i] << 8 | adu[8 + 2 * i]);
            out.insert(out.end(), adu.begin() + 2, adu.begin() + 6);
            break;
        // The function code is already in out[1], so it is overwritten with its exception form;
        // code 1 means illegal function.
        default: out[1] = static_cast<uint8_t>(fc | 0x80); out.push_back(1);
        }
        return Frame(mode, out, transaction);
    }
};

// Fills a settings value from the driver's defaults, lets the test change
// the bag, and hands it to the driver.
inline void ApplySettings(const std::function<void(CConfigData &)> &change)
{
    // Two rounds: the first hands over an empty value and builds the config from it, the second
    // copies the changed config into a new value and hands that over. Each handle is released here
    // once it has been used, so the caller has nothing to free.
    HVALUE empty = hvCreate();
    drvSetSettingsHandle(empty);
    CConfigData config(empty);
    hvRelease(empty);
    change(config);
    HVALUE settings = hvCreate();
    config.CopyToHVALUE(settings);
    drvSetSettingsHandle(settings);
    hvRelease(settings);
}

// Tests run against one plant, one slave and one log. Start connects them and TearDown stops
// communication while they still exist, which matters because the responder holds a pointer to the
// fixture.
class HostTest : public ::testing::Test {
protected:
    // Start selects the layer by this same name in IO.Type.
    ScriptedPlant plant{u"Scripted"};
    TinySlave slave;
    LogCapture log;

    // The limit is set at both ends of a test, so a test that lowers it through its settings does
    // not affect the next one.
    void SetUp() override { SetInheritedPDULimit(ModbusSettings::kMaxPDULimit); }
    void TearDown() override
    {
        // Runs also after tests that have already stopped communication themselves.
        drvStopComm(0, 0, 0, 0);
        drvSetSettingsHandle(0);
        SetInheritedPDULimit(ModbusSettings::kMaxPDULimit);
    }

    // Starts communication in the mode with the tiny slave answering.
    bool Start(int mode, const std::function<void(CConfigData &)> &more = {})
    {
        // The slave must decode the same framing that ModbusMode selects below. Start also
        // installs the standard responder, so a test that wants its own sets it after this call.
        slave.mode = mode;
        plant.responder = [this](const Bytes &request) { return slave.Answer(request); };
        ApplySettings([&](CConfigData &c) {
            c.PutStr(u"IO.Type", u"Scripted");
            c.PutInt(u"VarnelModbus.ModbusMode", mode);
            c.PutInt(u"VarnelModbus.Olderaddr", 0);
            c.PutInt(u"VarnelModbus.WaitSilenceOnError", 0);
            // Runs last, so a test can override the values above, as the tests of older addressing
            // do.
            if (more) more(c);
        });
        return drvStartComm(0, 0, 0, 0) == 1;
    }

    // The cast is unchecked: call this only while communication runs with the Modbus driver as the
    // current one.
    static CModbusHost *Host() { return static_cast<CModbusHost *>(CurrentIODriver()); }

    // n1 is the slave address, n2 the operation number and n4 the register or coil address. Flags
    // and the status handle stay zero unless the test sets them.
    static IOTagRequest Request(uint16_t service, uint16_t n1, uint16_t n2, uint16_t n3, uint16_t n4,
                                uint16_t count = 1, uint16_t first = 0)
    {
        IOTagRequest r{};
        r.version = 6;
        r.service = service;
        r.elementCount = count;
        r.firstElement = first;
        r.blockSize = (service & IO_SVC_BLOCK) ? count : 0;
        r.n1 = n1;
        r.n2 = n2;
        r.n3 = n3;
        r.n4 = n4;
        return r;
    }

    // drvIO with a fresh value; answers the drvIO result and keeps the value.
    int32_t IO(IOTagRequest r, HVALUE *out = nullptr, HVALUE in = 0)
    {
        // A value passed in gets an extra reference, so the caller still releases its own. With
        // out, the reference held here moves to the caller, who must release it even when the call
        // failed.
        HVALUE value = in ? in : hvCreate();
        if (in) hvUse(in);
        r.value = value;
        int32_t result = drvIO(&r, value);
        if (out)
            *out = value;
        else
            hvRelease(value);
        return result;
    }

    // Reads, answers the value as double (element i), or NaN on failure.
    double ReadNumber(uint16_t n1, uint16_t n2, uint16_t n4, uint32_t element = 0)
    {
        HVALUE v = 0;
        // NaN equals nothing, so a failed read also fails an EXPECT_EQ on the result.
        double d = std::nan("");
        if (IO(Request(ReadValue, n1, n2, 0, n4), &v) == 1) hvGetAtR64(v, element, &d);
        hvRelease(v);
        return d;
    }

    // Reads `count` registers of slave 1, operation 6, from `address`: how
    // many of them differ from expected(their address), or -1 when the read failed.
    int WrongInBlock(uint16_t address, uint32_t count, const std::function<uint16_t(uint32_t)> &expected)
    {
        HVALUE v = 0;
        int wrong = -1;
        if (IO(Request(ReadBlock, 1, 6, 0, address, static_cast<uint16_t>(count)), &v) == 1) {
            wrong = 0;
            for (uint32_t e = 0; e < count; ++e) {
                uint16_t got = 0;
                // An element that cannot be read counts as wrong too. The callback gets the
                // register address, not the element index.
                if (!hvGetAtU16(v, e, &got) || got != expected(address + e)) ++wrong;
            }
        }
        hvRelease(v);
        return wrong;
    }

    std::vector<std::string> SentHex()
    {
        // Copies under the plant's lock, because other threads may be sending.
        std::lock_guard<std::mutex> lock(plant.mutex);
        std::vector<std::string> out;
        for (const Bytes &b : plant.sent) out.push_back(HexOf(b));
        return out;
    }
};

// The caller owns the returned value and releases it, also after passing it to IO.
inline HVALUE U16Array(const std::vector<uint16_t> &values)
{
    HVALUE v = hvCreate();
    hvDim(v, HV_ARRAY | HV_HVAL, static_cast<uint32_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) hvSetAtU16(v, static_cast<uint32_t>(i), values[i]);
    return v;
}
