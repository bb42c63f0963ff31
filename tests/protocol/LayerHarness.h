// A protocol layer over the scripted link: LayerHost is the IO driver whose
// IOReceiveBuffer hands the answer to the layer under test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IODriver.h"
#include "LogCapture.h"
#include "ModbusFunctions.h"
#include "ModbusLayer.h"
#include "ScriptedLink.h"

class LayerHost : public IODriver {
public:
    LayerHost() : IODriver(0) {}
    HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *sent) override
    {
        // Without a layer the call fails cleanly instead of using a null pointer; that is the
        // state before the harness sets one and after it clears it.
        return layer ? layer->IOReceiveBuffer(receive, sent) : E_UNEXPECTED;
    }
    // Not owned; the harness sets it and clears it again.
    CModbusLayer *layer = nullptr;
};

// Keeps exceptions and normal responses in one list, so a test can check their order as well. A
// response fills in only the slave; the time argument is dropped in both cases.
struct StatusRecorder : IModbusStatusReceiver {
    struct Report {
        bool exception;
        uint16_t slave;
        uint32_t function;
        uint8_t code;
        int log;
    };
    std::vector<Report> reports;
    void OnException(uint16_t slave, uint32_t function, uint8_t code, int log, double) override
    {
        reports.push_back({true, slave, function, code, log});
    }
    void OnResponse(uint16_t slave, double) override { reports.push_back({false, slave, 0, 0, 0}); }
};

enum class Mode { RTU, ASCII, TCP };

// Changes the layer's options as a parameter change does, replacing them whole.
template <class Change> void ChangeOptions(CModbusLayer &layer, Change change)
{
    LayerOptions options = *layer.Options();
    change(options);
    layer.SetOptions(options);
}

// Plant first: it must outlive the links the host makes from it.
struct LayerHarness {
    // The order matters: the layer needs the host's address, and the host needs its layer and link
    // type before StartComm. EXPECT is used because ASSERT returns from the function, which a
    // constructor does not allow.
    explicit LayerHarness(Mode mode)
    {
        if (mode == Mode::RTU) layer = std::make_unique<CModbusRTULayer>(&host, 0);
        if (mode == Mode::ASCII) layer = std::make_unique<CModbusASCIILayer>(&host, 0);
        if (mode == Mode::TCP) layer = std::make_unique<CModbusTCPLayer>(&host, 0);
        host.layer = layer.get();
        layer->SetStatusReceiver(&status);
        host.Config().PutStr(u"IO.Type", u"Scripted");
        EXPECT_EQ(host.StartComm(true), S_OK);
    }
    ~LayerHarness()
    {
        // Communication stops while the host can still reach its layer; the pointer is cleared
        // before the layer is destroyed, which happens ahead of the host.
        host.StopComm();
        host.layer = nullptr;
    }

    // The answer is queued first because the read sends the request and waits for the answer
    // within one call. Clearing received keeps data of an earlier read from passing for this
    // one's.
    HRESULT32 Read(const ModbusRequest &request, const Bytes &answer)
    {
        plant.QueueAnswer(answer);
        received.Clear();
        last = layer->Read(request, received);
        failure = last.failure;
        return last.status;
    }
    // Leaves received alone, so Received() still shows the last Read.
    HRESULT32 Write(const ModbusRequest &request, const Bytes &data, const Bytes &answer)
    {
        plant.QueueAnswer(answer);
        CBuffer buffer;
        buffer.Append(data.data(), data.size());
        last = layer->Write(request, buffer);
        failure = last.failure;
        return last.status;
    }
    std::string LastSent() { return plant.sent.empty() ? std::string() : HexOf(plant.sent.back()); }
    std::string LastSentText()
    {
        return plant.sent.empty() ? std::string() : std::string(plant.sent.back().begin(), plant.sent.back().end());
    }
    std::string Received() { return HexOf(Bytes(received.Data(), received.Data() + received.GetSize())); }

    ScriptedPlant plant;
    LayerHost host;
    std::unique_ptr<CModbusLayer> layer;
    StatusRecorder status;
    LogCapture log;
    CBuffer received;
    ModbusFailure failure = ModbusFailure::None; // of the last Read or Write
    ModbusTransaction last{nullptr};
};

// The data kind is derived from the function code, so a request cannot combine the two wrongly.
inline ModbusRequest Request(uint16_t slave, uint32_t function, uint32_t start, uint16_t quantity,
                             uint32_t frameOrder = 0, uint16_t file = 0)
{
    ModbusRequest r;
    r.wSlaveAddress = slave;
    r.dwFunction = function;
    r.dwDataKind = GetDataKind(function);
    r.startAddress = start;
    r.wQuantity = quantity;
    r.dwFrameOrder = frameOrder;
    r.wFileNumber = file;
    return r;
}

// Reference checksums computed bit by bit, independent of the layer's tables.
inline Bytes WithCRC(const std::string &hex)
{
    Bytes b = FromHex(hex);
    uint16_t crc = 0xFFFF;
    for (uint8_t x : b) {
        crc ^= x;
        for (int i = 0; i < 8; i++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    // Low byte first, as on the line: 01 03 02 00 2A is followed by 39 9B.
    b.push_back(uint8_t(crc & 0xFF));
    b.push_back(uint8_t(crc >> 8));
    return b;
}

// ":" + hex text + LRC + CR LF.
inline std::string AsciiFrame(const std::string &hexText)
{
    // Spaces must not appear in hexText, since it is copied into the frame as it stands. The sum
    // wraps at 256: 0141030200FF adds up to 146 hex, keeps 46, and gets the LRC BA.
    Bytes b = FromHex(hexText);
    uint8_t sum = 0;
    for (uint8_t x : b) sum = uint8_t(sum + x);
    char lrc[3];
    std::snprintf(lrc, sizeof lrc, "%02X", unsigned(uint8_t(0 - sum)));
    return ":" + hexText + lrc + "\r\n";
}
