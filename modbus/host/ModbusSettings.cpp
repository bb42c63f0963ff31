#include "ModbusSettings.h"

namespace {
int32_t g_protocolMode = -1;
int32_t g_olderAddressing = 1;
int32_t g_pduLimit = 253;
int32_t g_useSwapAddressDelay = 0;
uint32_t g_swapAddressDelay = 0;
int32_t g_useDefaultSlaveAddress = 0;
uint8_t g_defaultSlaveAddress = 0;
int32_t g_cmsAddressing = 0;

std::u16string &DefaultOperationsText()
{
    // Function-local so that it exists before any static driver-class object uses it.
    static std::u16string text;
    return text;
}
} // namespace

int32_t ModbusSettings::GetProtocolMode() { return g_protocolMode; }
void ModbusSettings::SetProtocolMode(int32_t mode) { g_protocolMode = mode; }
int32_t ModbusSettings::GetOlderAddressing() { return g_olderAddressing; }
void ModbusSettings::SetOlderAddressing(int32_t on) { g_olderAddressing = on; }
int32_t ModbusSettings::GetPDULimit() { return g_pduLimit; }
int32_t ModbusSettings::SetPDULimit(int32_t bytes)
{
    g_pduLimit = bytes > kMaxPDULimit ? kMaxPDULimit : bytes;
    return g_pduLimit;
}
int32_t ModbusSettings::GetUseSwapAddressDelay() { return g_useSwapAddressDelay; }
void ModbusSettings::SetUseSwapAddressDelay(int32_t on) { g_useSwapAddressDelay = on; }
uint32_t ModbusSettings::GetSwapAddressDelay() { return g_swapAddressDelay; }
void ModbusSettings::SetSwapAddressDelay(uint32_t ms) { g_swapAddressDelay = ms; }
int32_t ModbusSettings::GetUseDefaultSlaveAddress() { return g_useDefaultSlaveAddress; }
void ModbusSettings::SetUseDefaultSlaveAddress(int32_t on) { g_useDefaultSlaveAddress = on; }
uint8_t ModbusSettings::GetDefaultSlaveAddress() { return g_defaultSlaveAddress; }
void ModbusSettings::SetDefaultSlaveAddress(uint8_t address) { g_defaultSlaveAddress = address; }
int32_t ModbusSettings::GetCMSAddressing() { return g_cmsAddressing; }
void ModbusSettings::SetCMSAddressing(int32_t on) { g_cmsAddressing = on; }
const std::u16string &ModbusSettings::GetDefaultOperationsText() { return DefaultOperationsText(); }
void ModbusSettings::SetDefaultOperationsText(const std::u16string &text) { DefaultOperationsText() = text; }
