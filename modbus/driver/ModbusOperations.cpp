#include "ModbusOperations.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "ModbusSettings.h"
#include "tessel.h"

std::shared_ptr<const ModbusOperationTable> ModbusOperationTable::Parse(std::u16string_view text)
{
    std::string narrow = IOToUtf8(text);
    // Drivers of the same text share one table: a process with a thousand of
    // them (drvhost's gateway) keeps one, not a thousand.
    static std::mutex cacheLock;
    static std::map<std::string, std::weak_ptr<const ModbusOperationTable>> cache;
    {
        std::lock_guard<std::mutex> lock(cacheLock);
        auto found = cache.find(narrow);
        if (found != cache.end()) {
            if (auto table = found->second.lock()) return table;
            cache.erase(found);
        }
    }
    std::shared_ptr<ModbusOperationTable> table(new (std::nothrow) ModbusOperationTable());
    if (!table) {
        T("LoadConfigFile error: %s!\n", "out of memory");
        return nullptr;
    }
    std::string error;
    if (!ParseOperationsText(narrow, table->m_entries, error)) {
        T("LoadConfigFile error: %s!\n", error.c_str());
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(cacheLock);
    // Tables no driver holds any more leave the cache with the next one made.
    for (auto it = cache.begin(); it != cache.end();) it = it->second.expired() ? cache.erase(it) : std::next(it);
    cache[narrow] = table;
    return table;
}

HRESULT32 ModbusOperationTable::Get(uint32_t number, ModbusOperation &out) const
{
    if (number < 1 || number > kModbusOperationCount || m_entries[number - 1].number == 0) return E_INVALIDARG;
    out = m_entries[number - 1];
    return S_OK;
}

ModbusDriverState::ModbusDriverState() : m_inheritedPDULimit(ModbusSettings::kMaxPDULimit) {}
ModbusDriverState::~ModbusDriverState() = default;

HRESULT32 ModbusDriverState::LoadOperations(std::u16string_view text)
{
    std::shared_ptr<const ModbusOperationTable> table = ModbusOperationTable::Parse(text);
    if (!table) return E_FAIL;
    std::lock_guard<std::mutex> lock(m_lock);
    if (table == m_current) return S_OK; // the same text shares its table
    m_table.store(table.get(), std::memory_order_seq_cst);
    // A reader counted after the store finds the new table; one counted
    // before may still copy from the old one, which stays until it is done.
    while (m_readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    m_current.swap(table);
    return S_OK;
}

HRESULT32 ModbusDriverState::GetOperation(uint32_t number, ModbusOperation &out) const
{
    m_readers.fetch_add(1, std::memory_order_seq_cst);
    const ModbusOperationTable *table = m_table.load(std::memory_order_seq_cst);
    const HRESULT32 status = table ? table->Get(number, out) : E_INVALIDARG;
    m_readers.fetch_sub(1, std::memory_order_release);
    return status;
}

int32_t ModbusDriverState::SetInheritedPDULimit(int32_t bytes)
{
    const int32_t used = bytes > ModbusSettings::kMaxPDULimit ? ModbusSettings::kMaxPDULimit : bytes;
    m_inheritedPDULimit.store(used, std::memory_order_relaxed);
    return used;
}

ModbusDriverState &PluginDriverState()
{
    // Function-local so that it exists before any static driver-class object uses it.
    static ModbusDriverState state;
    return state;
}

std::shared_ptr<ModbusDriverState> SharedPluginDriverState()
{
    return std::shared_ptr<ModbusDriverState>(&PluginDriverState(), [](ModbusDriverState *) {});
}

HRESULT32 LoadConfigFile(std::u16string_view text) { return PluginDriverState().LoadOperations(text); }

HRESULT32 GetModbusOperation(uint32_t number, ModbusOperation &out)
{
    return PluginDriverState().GetOperation(number, out);
}
