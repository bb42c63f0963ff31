// Process-wide values fed by the "VarnelModbus." keys, shared by every IO
// driver and the driver-class object. Plain data: written at IO driver
// creation, on parameter changes and on the first normalization only.
#pragma once

#include <cstdint>
#include <string>

class ModbusSettings {
public:
    static int32_t GetProtocolMode();
    static void SetProtocolMode(int32_t mode);
    static int32_t GetOlderAddressing();
    static void SetOlderAddressing(int32_t on);
    // Modbus's own PDU limit; a larger setting is used as this.
    static constexpr int32_t kMaxPDULimit = 253;
    static int32_t GetPDULimit();
    // Stores bytes, at most kMaxPDULimit, and answers what it stored.
    static int32_t SetPDULimit(int32_t bytes);
    static int32_t GetUseSwapAddressDelay();
    static void SetUseSwapAddressDelay(int32_t on);
    static uint32_t GetSwapAddressDelay();
    static void SetSwapAddressDelay(uint32_t ms);
    static int32_t GetUseDefaultSlaveAddress();
    static void SetUseDefaultSlaveAddress(int32_t on);
    static uint8_t GetDefaultSlaveAddress();
    static void SetDefaultSlaveAddress(uint8_t address);
    static int32_t GetCMSAddressing();
    static void SetCMSAddressing(int32_t on);
    static const std::u16string &GetDefaultOperationsText();
    static void SetDefaultOperationsText(const std::u16string &text);
};
