/*
 * Binds the base layer's exchange and receive loop to RtuCodec, which does the framing, decoding
 * and CRC arithmetic.
 */
#include "ModbusLayer.h"

CModbusRTULayer::CModbusRTULayer(IODriver *ioDriver, int32_t olderAddressing) : CModbusLayer(ioDriver, olderAddressing)
{
}

uint16_t CModbusRTULayer::CRC16(const uint8_t *bytes, size_t count, uint16_t start)
{
    return RtuCodec::CRC16(bytes, count, start);
}

void CModbusRTULayer::AppendCRC(CBuffer &frame, size_t from)
{
    size_t size = frame.GetSize();
    // A from beyond the end is clamped, so no bytes are summed yet two are still appended; from 2
    // in an 8-byte frame sums 6.
    uint16_t c = CRC16(frame.Data() + (from < size ? from : size), from < size ? size - from : 0, 0xFFFF);
    // High byte of the returned value first: 0x1234 is appended as 12 34.
    frame.Append(uint8_t(c >> 8));
    frame.Append(uint8_t(c & 0xFF));
}

// The frame must still carry its CRC bytes, since the sum runs over them too.
bool CModbusRTULayer::CheckCRC(const CBuffer &frame) { return CRC16(frame.Data(), frame.GetSize(), 0xFFFF) == 0; }

HRESULT32 CModbusRTULayer::EncodeFrame(ModbusTransaction &, const CBuffer &addressAndPdu, CBuffer &frame)
{
    return RtuCodec::Encode(addressAndPdu, m_useChecksum != 0, frame);
}

Decoded CModbusRTULayer::Decode(Bytes8 wire, const DecodeContext &context, CBuffer &)
{
    return RtuCodec::Decode(wire, context);
}

HRESULT32 CModbusRTULayer::IOReceiveBuffer(CBuffer *receive, CBuffer *sent)
{
    if (!receive) return E_POINTER;
    return CModbusLayer::IOReceiveBuffer(receive, sent);
}
