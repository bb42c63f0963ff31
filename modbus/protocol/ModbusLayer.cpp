#include "ModbusLayer.h"

CModbusLayer::CModbusLayer(IODriver *ioDriver, int32_t olderAddressing)
    : m_ioDriver(ioDriver), m_olderAddressing(olderAddressing) {}
CModbusLayer::~CModbusLayer() = default;
HRESULT32 CModbusLayer::PutByte(uint8_t byte, CBuffer &frame) { return frame.Append(byte); }
HRESULT32 CModbusLayer::GetByte(uint8_t *) { return E_FAIL; }
HRESULT32 CModbusLayer::ReceivePDU(CBuffer &, CBuffer &, bool) { return E_FAIL; }
HRESULT32 CModbusLayer::ReadTransaction(const ModbusRequest &, CBuffer &) { return E_FAIL; }
HRESULT32 CModbusLayer::WriteTransaction(const ModbusRequest &, const CBuffer &) { return E_FAIL; }
HRESULT32 CModbusLayer::WaitSilence() { return S_OK; }
HRESULT32 CModbusLayer::PutSlaveAddress(uint16_t, CBuffer &) { return E_FAIL; }
HRESULT32 CModbusLayer::PutReadPDU(const ModbusRequest &, CBuffer &) { return E_FAIL; }
HRESULT32 CModbusLayer::PutWritePDU(const ModbusRequest &, const CBuffer &, CBuffer &) { return E_FAIL; }
void CModbusLayer::ApplyFrameOrder(CBuffer &) {}
HRESULT32 CModbusLayer::ValidateResponse(CBuffer &) { return E_FAIL; }
CModbusFunction *CModbusLayer::FindFunction(uint32_t) { return nullptr; }

CModbusRTULayer::CModbusRTULayer(IODriver *d, int32_t o) : CModbusLayer(d, o) {}
uint8_t CModbusRTULayer::ByteAt(const CBuffer &, size_t) { return 0; }
HRESULT32 CModbusRTULayer::IOReceiveBuffer(CBuffer *, CBuffer *) { return E_FAIL; }
HRESULT32 CModbusRTULayer::BuildWriteFrame(const ModbusRequest &, const CBuffer &, CBuffer &) { return E_FAIL; }
HRESULT32 CModbusRTULayer::BuildReadFrame(const ModbusRequest &, CBuffer &) { return E_FAIL; }
uint16_t CModbusRTULayer::CRC16(const uint8_t *, size_t, uint16_t start) { return start; }
void CModbusRTULayer::AppendCRC(CBuffer &, size_t) {}
bool CModbusRTULayer::CheckCRC(const CBuffer &) { return false; }

CModbusASCIILayer::CModbusASCIILayer(IODriver *d, int32_t o) : CModbusLayer(d, o) {}
HRESULT32 CModbusASCIILayer::PutByte(uint8_t byte, CBuffer &frame) { return frame.Append(byte); }
HRESULT32 CModbusASCIILayer::GetByte(uint8_t *) { return E_FAIL; }
uint8_t CModbusASCIILayer::ByteAt(const CBuffer &, size_t) { return 0; }
HRESULT32 CModbusASCIILayer::IOReceiveBuffer(CBuffer *, CBuffer *) { return E_FAIL; }
HRESULT32 CModbusASCIILayer::BuildWriteFrame(const ModbusRequest &, const CBuffer &, CBuffer &) { return E_FAIL; }
HRESULT32 CModbusASCIILayer::BuildReadFrame(const ModbusRequest &, CBuffer &) { return E_FAIL; }
HRESULT32 CModbusASCIILayer::Hex2Byte(uint8_t, uint8_t, uint8_t *) { return E_FAIL; }
uint8_t CModbusASCIILayer::HexDigitValue(uint8_t) { return 0; }
uint8_t CModbusASCIILayer::LRC(const uint8_t *, size_t, uint8_t start) { return start; }
void CModbusASCIILayer::AppendLRC(CBuffer &, size_t) {}
bool CModbusASCIILayer::CheckLRC(const CBuffer &, size_t) { return false; }

CModbusTCPLayer::CModbusTCPLayer(IODriver *d, int32_t o) : CModbusLayer(d, o) {}
uint8_t CModbusTCPLayer::ByteAt(const CBuffer &, size_t) { return 0; }
HRESULT32 CModbusTCPLayer::IOReceiveBuffer(CBuffer *, CBuffer *) { return E_FAIL; }
HRESULT32 CModbusTCPLayer::BuildWriteFrame(const ModbusRequest &, const CBuffer &, CBuffer &) { return E_FAIL; }
HRESULT32 CModbusTCPLayer::BuildReadFrame(const ModbusRequest &, CBuffer &) { return E_FAIL; }

