#include "ModbusLayer.h"

namespace {

constexpr size_t kHeaderSize = 6;

HRESULT32 AppendFramed(uint16_t transactionId, const CBuffer &body, CBuffer &frame)
{
    const uint8_t header[kHeaderSize] = {uint8_t(transactionId >> 8), uint8_t(transactionId), 0, 0,
                                         uint8_t(body.GetSize() >> 8), uint8_t(body.GetSize())};
    HRESULT32 s = frame.Append(header, kHeaderSize);
    return Failed(s) ? s : frame.Append(body.Data(), body.GetSize());
}

} // namespace

CModbusTCPLayer::CModbusTCPLayer(IODriver *ioDriver, int32_t olderAddressing) : CModbusLayer(ioDriver, olderAddressing)
{
    m_useChecksum = 0;
    TransactionId = 0;
}

uint8_t CModbusTCPLayer::ByteAt(const CBuffer &buffer, size_t i) { return i < buffer.GetSize() ? buffer[i] : 0; }

HRESULT32 CModbusTCPLayer::BuildReadFrame(const ModbusRequest &request, CBuffer &frame)
{
    CBuffer body;
    PutSlaveAddress(request.wSlaveAddress, body);
    HRESULT32 s = PutReadPDU(request, body);
    if (Failed(s)) return s;
    HRESULT32 a = AppendFramed(TransactionId++, body, frame);
    return Failed(a) ? a : s;
}

HRESULT32 CModbusTCPLayer::BuildWriteFrame(const ModbusRequest &request, const CBuffer &data, CBuffer &frame)
{
    CBuffer body;
    PutSlaveAddress(request.wSlaveAddress, body);
    HRESULT32 s = PutWritePDU(request, data, body);
    if (Failed(s)) return s;
    HRESULT32 a = AppendFramed(TransactionId++, body, frame);
    return Failed(a) ? a : s;
}

HRESULT32 CModbusTCPLayer::IOReceiveBuffer(CBuffer *receive, CBuffer *sent)
{
    if (!m_ioDriver) return E_UNEXPECTED;
    if (!receive) return E_POINTER;
    CBuffer header;
    HRESULT32 s = m_ioDriver->sgets(header, kHeaderSize);
    if (Failed(s)) return s;
    bool same = sent && sent->GetSize() >= 4;
    for (size_t i = 0; same && i < 4; i++) same = header[i] == (*sent)[i];
    if (!same) {
        Log(logDriver, u"IOReceiveBuffer error: inconsistent Header or wrong transaction!");
        s = E_FAIL;
    } else {
        unsigned length = header[4] * 256u + header[5];
        CBuffer frame;
        s = ReceivePDU(*receive, frame, false);
        if (Succeeded(s) && length != frame.GetSize()) {
            Log(logDriver, u"ERROR: invalid size on Modbus TCP header(size=%u/received=%u)!", length,
                unsigned(frame.GetSize()));
            s = E_FAIL;
        }
    }
    if (Failed(s) && m_waitSilence) WaitSilence();
    return s;
}
