// The RTU frame check (CRC-16, polynomial 0xA001 reflected, start 0xFFFF) as
// the tests and fuzz targets build their frames with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline uint16_t Crc16(const uint8_t *bytes, size_t count)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// Appends the check, low byte first.
inline void AppendCrc16(std::vector<uint8_t> &frame)
{
    const uint16_t crc = Crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}
