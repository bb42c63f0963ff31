// The Modbus protocol layer: frames requests, exchanges them through the IO
// driver, receives and checks answers, converts data.
#pragma once

#include <memory>

#include "IODriver.h"
#include "ModbusRequest.h"
#include "sync.h"
#include "tessel.h"

class CModbusLayer;

// Receiver of the layer's reports about answers (the IO driver's slave
// status record).
class IModbusStatusReceiver {
public:
    virtual void OnException(uint16_t slave, uint32_t function, uint8_t code, int log) = 0;
    virtual void OnResponse(uint16_t slave) = 0;

protected:
    ~IModbusStatusReceiver() = default;
};

class CModbusFunction {
public:
    CModbusFunction(uint32_t code, CModbusLayer *layer) : m_code(code), m_layer(layer) {}
    virtual ~CModbusFunction() = default;
    virtual HRESULT32 PutRequest(const ModbusRequest &request, CBuffer &frame) = 0;
    virtual HRESULT32 GetPDUDataField(CBuffer &data, CBuffer &frame) = 0;
    virtual HRESULT32 CheckResponse(const CBuffer &data, const CBuffer &sentPdu) = 0;
    uint32_t Code() const { return m_code; }

protected:
    uint32_t m_code;
    CModbusLayer *m_layer;
};

class CModbusLayer {
public:
    CModbusLayer(IODriver *ioDriver, int32_t olderAddressing);
    virtual ~CModbusLayer();

    // Slots in order.
    virtual HRESULT32 PutByte(uint8_t byte, CBuffer &frame);
    virtual HRESULT32 GetByte(uint8_t *out);
    virtual uint8_t ByteAt(const CBuffer &buffer, size_t i) = 0;
    virtual HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *sent) = 0;
    virtual HRESULT32 ReceivePDU(CBuffer &receive, CBuffer &frame, bool hunting);
    virtual HRESULT32 BuildWriteFrame(const ModbusRequest &request, const CBuffer &data, CBuffer &frame) = 0;
    virtual HRESULT32 BuildReadFrame(const ModbusRequest &request, CBuffer &frame) = 0;
    virtual int GetMode() = 0;
    // Appends count received bytes, as count GetByte calls would give them;
    // the base reads them with one sgets.
    virtual HRESULT32 GetBytes(CBuffer &data, uint32_t count);

    // Exchanges.
    HRESULT32 ReadTransaction(const ModbusRequest &request, CBuffer &receive);
    HRESULT32 WriteTransaction(const ModbusRequest &request, const CBuffer &data);
    HRESULT32 WaitSilence();

    // Data conversion.
    HRESULT32 GetValue(const ModbusRequestInfo &info, const CBuffer &data, HVALUE value, uint16_t bitSelector);
    HRESULT32 SetData(const ModbusRequestInfo &info, HVALUE value, CBuffer &data, uint16_t first);

    // Written directly by the host.
    int32_t m_useChecksum = 1;
    int32_t m_checkChecksum = 1;
    IODriver *m_ioDriver;
    int32_t m_frameOrder = 0;
    int32_t m_waitSilence = 1;
    // A read of the wait for silence ends after this many quiet milliseconds;
    // 0 waits the physical layer's whole time-out.
    uint32_t m_silencePeriodMs = 0;
    int32_t m_cmsAddressing = 0;
    int32_t m_olderAddressing;
    uint16_t byCpu = 0;
    uint16_t m_receivedSlave = 0;
    uint8_t m_receivedFunction = 0;
    uint8_t m_exceptionCode = 0;
    int32_t m_exception = 0;
    CBuffer m_sentPdu;
    IModbusStatusReceiver *m_statusReceiver = nullptr;

protected:
    HRESULT32 PutSlaveAddress(uint16_t address, CBuffer &frame);
    HRESULT32 PutReadPDU(const ModbusRequest &request, CBuffer &frame);
    HRESULT32 PutWritePDU(const ModbusRequest &request, const CBuffer &data, CBuffer &frame);
    void ApplyFrameOrder(CBuffer &receive);
    HRESULT32 ValidateResponse(CBuffer &receive);
    CModbusFunction *FindFunction(uint32_t code);

    CCriticalSection m_lock;
    // The function map, indexed by internal code.
    static constexpr uint32_t kFunctionCodes = 64;
    CModbusFunction *m_functions[kFunctionCodes] = {};
    std::unique_ptr<CModbusFunction> m_functionObjects[14];
};

class CModbusRTULayer : public CModbusLayer {
public:
    CModbusRTULayer(IODriver *ioDriver, int32_t olderAddressing);
    uint8_t ByteAt(const CBuffer &buffer, size_t i) override;
    HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *sent) override;
    HRESULT32 BuildWriteFrame(const ModbusRequest &request, const CBuffer &data, CBuffer &frame) override;
    HRESULT32 BuildReadFrame(const ModbusRequest &request, CBuffer &frame) override;
    int GetMode() override { return 0; }

    static uint16_t CRC16(const uint8_t *bytes, size_t count, uint16_t start);
    static void AppendCRC(CBuffer &frame, size_t from);
    static bool CheckCRC(const CBuffer &frame);
};

class CModbusASCIILayer : public CModbusLayer {
public:
    CModbusASCIILayer(IODriver *ioDriver, int32_t olderAddressing);
    HRESULT32 PutByte(uint8_t byte, CBuffer &frame) override;
    HRESULT32 GetByte(uint8_t *out) override;
    uint8_t ByteAt(const CBuffer &buffer, size_t i) override;
    HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *sent) override;
    HRESULT32 BuildWriteFrame(const ModbusRequest &request, const CBuffer &data, CBuffer &frame) override;
    HRESULT32 BuildReadFrame(const ModbusRequest &request, CBuffer &frame) override;
    int GetMode() override { return 1; }
    HRESULT32 GetBytes(CBuffer &data, uint32_t count) override;

    static HRESULT32 Hex2Byte(uint8_t c1, uint8_t c2, uint8_t *out);
    static uint8_t HexDigitValue(uint8_t c);
    static uint8_t LRC(const uint8_t *bytes, size_t count, uint8_t start);
    static void AppendLRC(CBuffer &frame, size_t from);
    static bool CheckLRC(const CBuffer &frame, size_t from);
};

class CModbusTCPLayer : public CModbusLayer {
public:
    CModbusTCPLayer(IODriver *ioDriver, int32_t olderAddressing);
    uint8_t ByteAt(const CBuffer &buffer, size_t i) override;
    HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *sent) override;
    HRESULT32 BuildWriteFrame(const ModbusRequest &request, const CBuffer &data, CBuffer &frame) override;
    HRESULT32 BuildReadFrame(const ModbusRequest &request, CBuffer &frame) override;
    int GetMode() override { return 2; }

    uint16_t TransactionId = 0;

private:
    bool IsLateAnswer(const CBuffer &header, const CBuffer &sent) const;

    // Requests built since the last one that got its answer, the current one included.
    uint16_t m_open = 0;
};

// Data type sizes and hex helpers of the data conversion.
int32_t GetDataTypeSize(uint32_t type);
uint16_t HexWord(const char *text);
uint32_t HexDWord(const char *text);
