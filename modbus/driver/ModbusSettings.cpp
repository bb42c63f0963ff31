/*
 * Maps the driver's configuration keys to fields of a settings record through one table, which
 * loading, reloading, key look-up and writing of defaults all walk. A full load reads each row
 * that has a target field and then settles the PDU limit through the driver state passed in, so
 * one driver's limit can carry over to a later one. A partial reload touches just the rows marked
 * as belonging to the layer. A key that needs no special handling is added as a single row.
 */
#include "ModbusSettings.h"

#include <atomic>
#include <iterator>

#include "DefaultOperations.h"
#include "ModbusOperations.h"
#include "tessel.h"

namespace {

using S = ModbusSettings;
using C = SettingChange;

// In the order a new configuration gets them.
constexpr ModbusSettingRow kRows[] = {
    {u"VarnelModbus.ModbusMode", HV_I32, true, 0, 0, &S::protocolMode, nullptr, ~0u, C::RecreateLayer},
    {u"VarnelModbus.Olderaddr", HV_I32, true, 1, 0, &S::olderAddressing, nullptr, ~0u, C::RecordAndLayer},
    {u"VarnelModbus.ConfigFile", HV_STR, true, 0, 0, nullptr, nullptr, ~0u, C::Ignored},
    {u"VarnelModbus.UseDefaultSlaveAddress", HV_I32, true, 0, 0, &S::useDefaultSlaveAddress, nullptr, ~0u, C::Record},
    {u"VarnelModbus.DefaultSlaveAddress", HV_U32, true, 1, 0, nullptr, &S::defaultSlaveAddress, 0xFFu, C::Record},
    {u"VarnelModbus.UseSwapAddressDelay", HV_I32, true, 0, 0, &S::useSwapAddressDelay, nullptr, ~0u, C::Record},
    {u"VarnelModbus.SwapAddressDelay", HV_I32, true, 0, 0, &S::swapAddressDelay, nullptr, ~0u, C::Record},
    {u"VarnelModbus.WaitSilenceOnError", HV_I32, true, 1, 0, &S::waitSilenceOnError, nullptr, ~0u, C::Layer},
    {u"VarnelModbus.EnableCMSAddressing", HV_I32, true, 0, 0, &S::cmsAddressing, nullptr, ~0u, C::Layer},
    {u"VarnelModbus.EnCustomizeMaxPDUSize", HV_I32, true, 0, 0, &S::customizePDUSize, nullptr, ~0u, C::Ignored},
    {u"VarnelModbus.MaxPDUSize", HV_I32, true, 253, 253, &S::maxPDUSize, nullptr, ~0u, C::Ignored},
    {u"VarnelModbus.TCPSilencePeriodMs", HV_U32, false, 0, 50, nullptr, &S::tcpSilencePeriodMs, ~0u, C::Layer},
    {u"VarnelModbus.MaxOutstanding", HV_U32, false, 0, 1, nullptr, &S::maxOutstanding, ~0u, C::Layer},
};

// Registers the keys' types with the kit services when the plug-in loads, so
// that hosts type a key they are given as text.
[[maybe_unused]] const bool kRegistered = [] {
    // Runs during static initialization; the table is constexpr, so it is complete by then.
    for (const ModbusSettingRow &row : kRows) IORegisterParameterType(row.name, row.type);
    return true;
}();

} // namespace

const ModbusSettingRow *FindModbusSetting(const char16_t *name)
{
    if (!name) return nullptr;
    // The pointer returned leads into the static table, so callers may keep it.
    for (const ModbusSettingRow &row : kRows)
        if (IOCompareNoCase(name, row.name) == 0) return &row;
    return nullptr;
}

void ReloadModbusSetting(const CConfigData &config, const ModbusSettingRow &row, ModbusSettings &settings)
{
    // A row sets at most one of the two member pointers; with neither, as for ConfigFile, nothing
    // is read. The mask trims the stored number: a DefaultSlaveAddress of 257 & 0xFF becomes 1.
    if (row.i32)
        settings.*row.i32 =
            static_cast<int32_t>(config.GetInt(row.name, static_cast<int32_t>(row.absent)) & row.keptBits);
    if (row.u32) settings.*row.u32 = config.GetUInt(row.name, row.absent) & row.keptBits;
}

void ReloadLayerSettings(const CConfigData &config, ModbusSettings &settings)
{
    // Olderaddr is RecordAndLayer, so it isn't read again here.
    for (const ModbusSettingRow &row : kRows)
        if (row.change == SettingChange::Layer) ReloadModbusSetting(config, row, settings);
}

void LoadModbusSettings(const CConfigData &config, ModbusSettings &settings, ModbusDriverState &state)
{
    for (const ModbusSettingRow &row : kRows) ReloadModbusSetting(config, row, settings);
    // Must follow the loop that fills cmsAddressing. A later layer reload changes that field but
    // leaves this copy alone.
    settings.tagCMSAddressing = settings.cmsAddressing;
    // Without customizing, the limit of an earlier IO driver stays in force.
    if (!settings.customizePDUSize) {
        settings.pduLimit = state.InheritedPDULimit();
        return;
    }
    // The limit state returns is the one used; maxPDUSize keeps the configured number, so
    // comparing them shows whether it was reduced.
    settings.pduLimit = state.SetInheritedPDULimit(settings.maxPDUSize);
    if (settings.pduLimit != settings.maxPDUSize)
        Log(logDriver, u"Warning: VarnelModbus.MaxPDUSize = %d is above the Modbus limit, %d bytes are used!",
            settings.maxPDUSize, settings.pduLimit);
}

void PutModbusDefaultSettings(CConfigData &config)
{
    for (const ModbusSettingRow &row : kRows) {
        // TCPSilencePeriodMs and MaxOutstanding are skipped, so a new configuration lacks them and
        // loads their absent values, 50 and 1.
        if (!row.writtenAsDefault) continue;
        if (row.type == HV_STR)
            config.PutStr(row.name, GetDefaultOperationsText().c_str());
        else if (row.type == HV_U32)
            config.PutUInt(row.name, row.defaultNumber);
        else
            config.PutInt(row.name, static_cast<int32_t>(row.defaultNumber));
    }
}

int32_t InheritedPDULimit() { return PluginDriverState().InheritedPDULimit(); }
int32_t SetInheritedPDULimit(int32_t bytes) { return PluginDriverState().SetInheritedPDULimit(bytes); }

const std::u16string &GetDefaultOperationsText()
{
    // Made once, on first use, and never changed: every driver shares it.
    static const std::u16string text = IOFromUtf8(reinterpret_cast<const char *>(kDefaultOperationsText));
    // A reference to the function's static string, so calls after the first convert nothing.
    return text;
}
