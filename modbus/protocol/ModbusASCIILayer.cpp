/*
 * Connects the common Modbus layer to AsciiCodec, which does the hex, LRC and framing work. Added
 * here are the layer's checksum setting, the logging of bad hex pairs and the wait for silence
 * after a timeout.
 */
#include "ModbusLayer.h"

CModbusASCIILayer::CModbusASCIILayer(IODriver *ioDriver, int32_t olderAddressing)
    : CModbusLayer(ioDriver, olderAddressing)
{
}

uint8_t CModbusASCIILayer::HexDigitValue(uint8_t c) { return AsciiCodec::HexDigitValue(c); }

HRESULT32 CModbusASCIILayer::Hex2Byte(uint8_t c1, uint8_t c2, uint8_t *out)
{
    if (AsciiCodec::HexPair(c1, c2, out)) return S_OK;
    WriteLine({ProblemLine::HexCharacter, ModbusFailure::Framing});
    return E_FAIL;
}

uint8_t CModbusASCIILayer::LRC(const uint8_t *bytes, size_t count, uint8_t start)
{
    return AsciiCodec::LRC(bytes, count, start);
}

bool CModbusASCIILayer::CheckLRC(const CBuffer &frame, size_t from)
{
    size_t size = frame.GetSize();
    if (size == 0 || from >= size) return false;
    // Expects decoded bytes without the line ending, as the last one is taken for the LRC: after
    // 01 03 it must be FC.
    return frame[size - 1] == LRC(frame.Data() + from, size - 1 - from, 0);
}

HRESULT32 CModbusASCIILayer::EncodeFrame(ModbusTransaction &, const CBuffer &addressAndPdu, CBuffer &frame)
{
    return AsciiCodec::Encode(addressAndPdu, m_useChecksum != 0, frame);
}

Decoded CModbusASCIILayer::Decode(Bytes8 wire, const DecodeContext &context, CBuffer &binary)
{
    return AsciiCodec::Decode(wire, context, binary);
}

// On a network link a late answer would meet the next request.
void CModbusASCIILayer::TimedOutBeforeFrame(ModbusTransaction &t)
{
    // Needs both options; with either one off, nothing is done here.
    if (t.options->discardStale && t.options->waitSilence) WaitSilence(*t.options, t.failure, t.link);
}
