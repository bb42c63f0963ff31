#include "ModbusLayer.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr int kPrefixLimit = 50;
constexpr uint8_t kEndOfFrame = 0xDA; // what CR LF decodes to

} // namespace

CModbusASCIILayer::CModbusASCIILayer(IODriver *ioDriver, int32_t olderAddressing)
    : CModbusLayer(ioDriver, olderAddressing)
{
}

uint8_t CModbusASCIILayer::HexDigitValue(uint8_t c)
{
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    return 255;
}

HRESULT32 CModbusASCIILayer::Hex2Byte(uint8_t c1, uint8_t c2, uint8_t *out)
{
    if (c1 == '\r' && c2 == '\n') {
        *out = kEndOfFrame;
        return S_OK;
    }
    uint8_t high = HexDigitValue(c1);
    uint8_t low = HexDigitValue(c2);
    if (high == 255 || low == 255) {
        Log(logDriver, u"Hex2Byte ERROR: invalid character in ASCII mode");
        return E_FAIL;
    }
    *out = uint8_t(high * 16 + low);
    return S_OK;
}

uint8_t CModbusASCIILayer::LRC(const uint8_t *bytes, size_t count, uint8_t start)
{
    uint8_t sum = start;
    for (size_t i = 0; i < count; i++) sum = uint8_t(sum + bytes[i]);
    return uint8_t(0 - sum);
}

bool CModbusASCIILayer::CheckLRC(const CBuffer &frame, size_t from)
{
    size_t size = frame.GetSize();
    if (size == 0 || from >= size) return false;
    return frame[size - 1] == LRC(frame.Data() + from, size - 1 - from, 0);
}

HRESULT32 CModbusASCIILayer::GetByte(uint8_t *out)
{
    if (!m_ioDriver) return E_UNEXPECTED;
    CBuffer two;
    HRESULT32 s = ReadLink(two, 2);
    if (Failed(s)) return Fail(ModbusFailure::TimeOut, s);
    HRESULT32 h = Hex2Byte(two[0], two[1], out);
    return Failed(h) ? Fail(ModbusFailure::Framing, h) : s;
}

HRESULT32 CModbusASCIILayer::GetBytes(CBuffer &data, uint32_t count)
{
    HRESULT32 s = S_OK;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t b;
        s = GetByte(&b);
        if (Failed(s)) return s;
        HRESULT32 a = data.Append(b);
        if (Failed(a)) return a;
    }
    return s;
}

HRESULT32 CModbusASCIILayer::EncodeFrame(ModbusTransaction &, const CBuffer &addressAndPdu, CBuffer &frame)
{
    CBuffer text;
    text.Append(':');
    for (size_t i = 0; i < addressAndPdu.GetSize(); i++) {
        text.Append(uint8_t(kHexDigits[addressAndPdu[i] >> 4]));
        text.Append(uint8_t(kHexDigits[addressAndPdu[i] & 15]));
    }
    if (m_useChecksum) {
        uint8_t l = LRC(addressAndPdu.Data(), addressAndPdu.GetSize(), 0);
        text.Append(uint8_t(kHexDigits[l >> 4]));
        text.Append(uint8_t(kHexDigits[l & 15]));
    }
    text.Append('\r');
    text.Append('\n');
    if (text.GetErrorFlag()) return E_OUTOFMEMORY;
    return frame.Append(text.Data(), text.GetSize());
}

// After the PDU of frame: the LRC, checked against it, then the ending,
// which only warns when it is not CR LF.
HRESULT32 CModbusASCIILayer::ReceiveLrcAndEnding(CBuffer &frame)
{
    uint8_t lrc, end;
    HRESULT32 s = GetByte(&lrc);
    if (Failed(s)) return s;
    frame.Append(lrc);
    s = GetByte(&end);
    if (Failed(s)) return s;
    if (end != kEndOfFrame) Log(logDriver, u"Warning: invalid termination (%02Xh)!", unsigned(end));
    if (m_checkChecksum && !CheckLRC(frame, 0)) {
        Log(logDriver, u"IOReceiveBuffer error: checksum error!");
        return Fail(ModbusFailure::Lrc);
    }
    return s;
}

HRESULT32 CModbusASCIILayer::IOReceiveBuffer(CBuffer *receive, CBuffer *)
{
    if (!m_ioDriver) return E_UNEXPECTED;
    if (!receive) return E_POINTER;
    ReceivingScope receiving(*this);
    ReceptionScope reception(*this);
    ModbusTransaction &t = reception.Transaction();
    HRESULT32 s = E_FAIL;
    bool colon = false;
    for (int i = 0; i < kPrefixLimit && !colon; i++) {
        CBuffer one;
        s = ReadLink(one, 1);
        if (Failed(s)) {
            t.Fail(ModbusFailure::TimeOut, s);
            // On a network link a late answer would meet the next request.
            if (t.options->discardStale && t.options->waitSilence) WaitSilence(*t.options, t.failure);
            return s;
        }
        colon = one[0] == ':';
    }
    if (!colon) {
        T("IOReceiveBuffer error: failed to read prefix!");
        s = t.Fail(ModbusFailure::Framing);
    } else {
        CBuffer frame;
        s = ReceivePDU(*receive, frame, false);
        if (Succeeded(s) && m_useChecksum) s = ReceiveLrcAndEnding(frame);
    }
    if (Failed(s) && t.options->waitSilence) WaitSilence(*t.options, t.failure);
    return s;
}
