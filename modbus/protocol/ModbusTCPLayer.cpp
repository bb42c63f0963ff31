#include "ModbusLayer.h"

namespace {

constexpr size_t kHeaderSize = 6;
// Unit identifier (three bytes with CMS addressing) and the largest PDU.
constexpr unsigned kMaxAnswerLength = 3 + 253;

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

HRESULT32 CModbusTCPLayer::EncodeFrame(const CBuffer &addressAndPdu, CBuffer &frame)
{
    if (m_open < 0xFFFF) ++m_open;
    return AppendFramed(TransactionId++, addressAndPdu, frame);
}

// A header with the protocol identifier of the request and the transaction
// identifier of an earlier request that never got its answer: that answer,
// come late.
bool CModbusTCPLayer::IsLateAnswer(const CBuffer &header, const CBuffer &sent) const
{
    if (header[2] != sent[2] || header[3] != sent[3]) return false;
    unsigned length = header[4] * 256u + header[5];
    if (length == 0 || length > kMaxAnswerLength) return false;
    uint16_t current = uint16_t(sent[0] * 256 + sent[1]);
    uint16_t id = uint16_t(header[0] * 256 + header[1]);
    uint16_t back = uint16_t(current - id);
    return back != 0 && back < m_open;
}

// Late answers are dropped whole and the wait for this one goes on, within
// the same deadline; header is then the next one read.
HRESULT32 CModbusTCPLayer::DropLateAnswers(CBuffer &header, const CBuffer &sent)
{
    HRESULT32 s = S_OK;
    while (IsLateAnswer(header, sent)) {
        uint16_t current = uint16_t(sent[0] * 256 + sent[1]);
        uint16_t late = uint16_t(header[0] * 256 + header[1]);
        unsigned length = header[4] * 256u + header[5];
        // Answers come in order: the requests before this one will get none.
        m_open = uint16_t(current - late);
        Log(logDriver, u"IOReceiveBuffer: late answer of transaction %04Xh dropped (%u bytes), waiting for %04Xh",
            unsigned(late), length, unsigned(current));
        CBuffer dropped;
        s = m_ioDriver->sgets(dropped, int32_t(length));
        if (Succeeded(s)) {
            header.Clear();
            s = m_ioDriver->sgets(header, kHeaderSize);
        }
        if (Failed(s)) return Fail(ModbusFailure::TimeOut, s);
    }
    return s;
}

HRESULT32 CModbusTCPLayer::IOReceiveBuffer(CBuffer *receive, CBuffer *sent)
{
    if (!m_ioDriver) return E_UNEXPECTED;
    if (!receive) return E_POINTER;
    CBuffer header;
    HRESULT32 s = m_ioDriver->sgets(header, kHeaderSize);
    if (Failed(s)) return Fail(ModbusFailure::TimeOut, s);
    bool same = sent && sent->GetSize() >= 4;
    if (same) {
        s = DropLateAnswers(header, *sent);
        if (Failed(s)) return s;
    }
    for (size_t i = 0; same && i < 4; i++) same = header[i] == (*sent)[i];
    if (!same) {
        Log(logDriver, u"IOReceiveBuffer error: inconsistent Header or wrong transaction!");
        s = Fail(ModbusFailure::Framing);
    } else {
        m_open = 0;
        unsigned length = header[4] * 256u + header[5];
        CBuffer frame;
        s = ReceivePDU(*receive, frame, false);
        if (Succeeded(s) && length != frame.GetSize()) {
            Log(logDriver, u"ERROR: invalid size on Modbus TCP header(size=%u/received=%u)!", length,
                unsigned(frame.GetSize()));
            s = Fail(ModbusFailure::Framing);
        }
    }
    if (Failed(s) && m_waitSilence) WaitSilence();
    return s;
}
