// The operations table: what N2 of a tag selects, filled from the
// operations text held in "VarnelModbus.ConfigFile".
#pragma once

#include <atomic>
#include <string>
#include <vector>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "OperationsText.h"
#include "driverapi.h"

// The 500 entries an operations text gives, parsed whole and never changed
// afterwards.
class ModbusOperationTable {
public:
    // The table of the text; null, with its "LoadConfigFile error: ..." line
    // logged, when any of it is invalid.
    static std::shared_ptr<const ModbusOperationTable> Parse(std::u16string_view text);
    // Copies operation number (1..500); E_INVALIDARG when out of range or empty.
    HRESULT32 Get(uint32_t number, ModbusOperation &out) const;

private:
    ModbusOperation m_entries[kModbusOperationCount] = {};
};

// What a driver-class object and the IO drivers it makes share: the
// operations table in force and the PDU limit a driver without customizing
// inherits. The plug-in has one for the whole process; each driver instance
// made apart has its own.
class ModbusDriverState {
public:
    ModbusDriverState();
    ~ModbusDriverState();
    ModbusDriverState(const ModbusDriverState &) = delete;
    ModbusDriverState &operator=(const ModbusDriverState &) = delete;

    // Parses the text and, only when all of it is valid, puts its table in
    // force. S_OK or E_FAIL.
    HRESULT32 LoadOperations(std::u16string_view text);
    // The entry of the table in force; E_INVALIDARG when out of range or empty.
    HRESULT32 GetOperation(uint32_t number, ModbusOperation &out) const;

    // The last limit a customizing IO driver or the driver class set.
    int32_t InheritedPDULimit() const { return m_inheritedPDULimit.load(std::memory_order_relaxed); }
    // Stores a customized limit (at most the Modbus limit) and answers what it stored.
    int32_t SetInheritedPDULimit(int32_t bytes);

private:
    // Replaced whole by a load; a reader copies its entry from the table in
    // force without a lock, counted in m_readers while it does: a load lets
    // the table it replaced go only when no reader is left that may hold it.
    std::atomic<const ModbusOperationTable *> m_table{nullptr};
    mutable std::atomic<uint32_t> m_readers{0};
    std::mutex m_lock; // loads
    std::shared_ptr<const ModbusOperationTable> m_current;
    std::atomic<int32_t> m_inheritedPDULimit;
};

// The plug-in's own state, shared by its driver-class objects and IO drivers;
// the shared form never deletes it.
ModbusDriverState &PluginDriverState();
std::shared_ptr<ModbusDriverState> SharedPluginDriverState();

// The plug-in's operations table: LoadOperations and GetOperation of its state.
HRESULT32 LoadConfigFile(std::u16string_view text);
HRESULT32 GetModbusOperation(uint32_t number, ModbusOperation &out);
