#include <array>

#include "ModbusLayer.h"

namespace {

struct CrcTables {
    std::array<uint8_t, 256> first{};
    std::array<uint8_t, 256> second{};
};

// The two byte tables of the table-driven Modbus CRC, from the reflected
// polynomial 0xA001.
constexpr CrcTables MakeCrcTables()
{
    CrcTables t;
    for (unsigned i = 0; i < 256; i++) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
        t.first[i] = uint8_t(crc & 0xFF);
        t.second[i] = uint8_t(crc >> 8);
    }
    return t;
}

constexpr CrcTables kCrc = MakeCrcTables();

static_assert(kCrc.first[0] == 0x00 && kCrc.first[1] == 0xC1 && kCrc.first[2] == 0x81 && kCrc.first[3] == 0x40 &&
              kCrc.first[4] == 0x01 && kCrc.first[5] == 0xC0 && kCrc.first[6] == 0x80 && kCrc.first[7] == 0x41);
static_assert(kCrc.second[0] == 0x00 && kCrc.second[1] == 0xC0 && kCrc.second[2] == 0xC1 && kCrc.second[3] == 0x01 &&
              kCrc.second[4] == 0xC3 && kCrc.second[5] == 0x03 && kCrc.second[6] == 0x02 && kCrc.second[7] == 0xC2);

} // namespace

CModbusRTULayer::CModbusRTULayer(IODriver *ioDriver, int32_t olderAddressing) : CModbusLayer(ioDriver, olderAddressing)
{
}

uint16_t CModbusRTULayer::CRC16(const uint8_t *bytes, size_t count, uint16_t start)
{
    uint8_t first = uint8_t(start >> 8);
    uint8_t second = uint8_t(start & 0xFF);
    for (size_t i = 0; i < count; i++) {
        uint8_t index = first ^ bytes[i];
        first = second ^ kCrc.first[index];
        second = kCrc.second[index];
    }
    return uint16_t(first << 8 | second);
}

void CModbusRTULayer::AppendCRC(CBuffer &frame, size_t from)
{
    size_t size = frame.GetSize();
    uint16_t c = CRC16(frame.Data() + (from < size ? from : size), from < size ? size - from : 0, 0xFFFF);
    frame.Append(uint8_t(c >> 8));
    frame.Append(uint8_t(c & 0xFF));
}

bool CModbusRTULayer::CheckCRC(const CBuffer &frame) { return CRC16(frame.Data(), frame.GetSize(), 0xFFFF) == 0; }

HRESULT32 CModbusRTULayer::EncodeFrame(ModbusTransaction &, const CBuffer &addressAndPdu, CBuffer &frame)
{
    HRESULT32 s = frame.Append(addressAndPdu.Data(), addressAndPdu.GetSize());
    if (Succeeded(s) && m_useChecksum) AppendCRC(frame, 0);
    return s;
}

HRESULT32 CModbusRTULayer::IOReceiveBuffer(CBuffer *receive, CBuffer *)
{
    if (!receive) return E_POINTER;
    ReceivingScope receiving(*this);
    ReceptionScope reception(*this);
    ModbusTransaction &t = reception.Transaction();
    CBuffer frame;
    HRESULT32 s = ReceivePDU(*receive, frame, true);
    if (Succeeded(s) && m_useChecksum) {
        uint8_t crc[2];
        s = GetByte(&crc[0]);
        if (Succeeded(s)) s = GetByte(&crc[1]);
        if (Succeeded(s)) {
            frame.Append(crc, 2);
            if (m_checkChecksum && !CheckCRC(frame)) {
                Log(logDriver, u"IOReceiveBuffer error: checksum error(%u)!",
                    unsigned(CRC16(frame.Data(), frame.GetSize() - 2, 0xFFFF)));
                s = t.Fail(ModbusFailure::Crc);
            }
        }
    }
    if (Failed(s) && t.options->waitSilence) WaitSilence(*t.options, t.failure);
    return s;
}
