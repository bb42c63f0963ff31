// The "VarnelModbus." keys of one IO driver: a row per key says its type, the
// default a new configuration gets, the value when the key is absent and what
// a change of it while the driver runs does; the record holds what the rows
// loaded from one configuration.
#pragma once

#include <cstdint>
#include <string>

class CConfigData;
class ModbusDriverState;

struct ModbusSettings {
    // Modbus's own PDU limit; a larger setting is used as this.
    static constexpr int32_t kMaxPDULimit = 253;

    int32_t protocolMode = 0;
    int32_t olderAddressing = 0;
    int32_t useDefaultSlaveAddress = 0;
    uint32_t defaultSlaveAddress = 0; // low 8 bits only
    int32_t useSwapAddressDelay = 0;
    int32_t swapAddressDelay = 0; // ms
    int32_t waitSilenceOnError = 0;
    uint32_t tcpSilencePeriodMs = 50;
    // Requests of different callers in flight at once on one TCP connection.
    uint32_t maxOutstanding = 1;
    // The layer's flag; changes while the driver runs.
    int32_t cmsAddressing = 0;
    // The tag address rules' flag: the value read when the IO driver was made.
    int32_t tagCMSAddressing = 0;
    int32_t customizePDUSize = 0;
    int32_t maxPDUSize = 253;
    // The limit in force: MaxPDUSize at most kMaxPDULimit when customizing,
    // else the last limit a customizing driver set in this process.
    int32_t pduLimit = kMaxPDULimit;
};

// What a change of the key while the IO driver runs does.
enum class SettingChange {
    Ignored,        // read at creation only
    RecreateLayer,  // a new protocol layer is made
    Layer,          // copied into the layer; read again whenever a layer is made
    RecordAndLayer, // the record keeps it, the layer gets a copy
    Record,         // the record only
};

struct ModbusSettingRow {
    const char16_t *name;
    uint8_t type;           // HV_I32, HV_U32 or HV_STR
    bool writtenAsDefault;  // part of a new configuration
    uint32_t defaultNumber; // what a new configuration gets (numbers)
    uint32_t absent;        // the value when the key is absent (numbers)
    int32_t ModbusSettings::*i32;
    uint32_t ModbusSettings::*u32;
    uint32_t keptBits;
    SettingChange change;
};

// The row of a key, ignoring letter case; nullptr for another name.
const ModbusSettingRow *FindModbusSetting(const char16_t *name);
// Reads every key; the constructor's warning on a PDU size above the limit is
// logged here. The PDU limit is inherited from, or left in, state.
void LoadModbusSettings(const CConfigData &config, ModbusSettings &settings, ModbusDriverState &state);
// Reads the key of one row again.
void ReloadModbusSetting(const CConfigData &config, const ModbusSettingRow &row, ModbusSettings &settings);
// Reads again the keys the layer takes when it is made.
void ReloadLayerSettings(const CConfigData &config, ModbusSettings &settings);
// Writes the keys of a new configuration in row order.
void PutModbusDefaultSettings(CConfigData &config);

// The plug-in's PDU limit (see ModbusDriverState): the last one a customizing
// IO driver or the driver class set in this process.
int32_t InheritedPDULimit();
int32_t SetInheritedPDULimit(int32_t bytes);

// The plug-in's default operations text, the one compiled into it.
const std::u16string &GetDefaultOperationsText();
