#include "KitTags.h"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "IODriver.h"
#include "Parameters.h"
#include "sync.h"
#include "tessel.h"
#include "ValueHandle.h"

namespace {

constexpr uint32_t T_U16 = HV_U16, T_I32 = HV_I32, T_U32 = HV_U32, T_STR = HV_STR, T_ANY = HV_HVAL;
constexpr uint32_t RW = KT_READ | KT_WRITE;

// The order gives each element its index in the browser. The IO.TesselEvent row states the count
// 4, which must match.
const KitTagElement g_eventElements[] = {
    {u"EventType", 59},
    {u"EventSource", 60},
    {u"ErrorNumber", 61},
    {u"EventDescription", 62},
};

} // namespace

#define KIT_PARAMETER_TAG(name, type, number, defaultText, text)                                                       \
    {4, name, name, text, type, RW, 0, IO_SPECIAL_N1, 0, 0, 5, nullptr},
// In the rows with n3 0, n4 is the item number that KitTagIO switches on, so a new row there needs
// a case as well. The last row, with group 0, ends every loop over the table.
const KitTagInfo g_kitTags[] = {
    {1, u"IO.TesselEvent", u"IO.TesselEvent", 58, T_ANY, KT_READ, 4, IO_SPECIAL_N1, 0, 0, 1, g_eventElements},
    {1, u"IO.PhysicalLayerStatus", u"IO.PhysicalLayerStatus", 2, T_I32, KT_READ, 0, IO_SPECIAL_N1, 0, 0, 2, nullptr},
    {1, u"IO.SetConfigurationParameters", u"IO.SetConfigurationParameters", 3, T_ANY, KT_WRITE | KT_ANYCOUNT, 0,
     IO_SPECIAL_N1, 0, 0, 3, nullptr},
    {1, u"IO.WorkOnline", u"IO.WorkOnline", 4, T_I32, RW, 0, IO_SPECIAL_N1, 0, 0, 4, nullptr},
    {2, u"IO.TAPI.PhoneNumber", u"IO.TAPI.PhoneNumber", 45, T_STR, RW, 0, IO_SPECIAL_N1, 0, 3, 0, nullptr},
    {2, u"IO.TAPI.Dial", u"IO.TAPI.Dial", 46, T_ANY, KT_WRITE, 0, IO_SPECIAL_N1, 0, 3, 1, nullptr},
    {2, u"IO.TAPI.ModemStatus", u"IO.TAPI.ModemStatus", 47, T_STR, KT_READ, 0, IO_SPECIAL_N1, 0, 3, 2, nullptr},
    {2, u"IO.TAPI.IsModemConnected", u"IO.TAPI.IsModemConnected", 48, T_U16, KT_READ, 0, IO_SPECIAL_N1, 0, 3, 3,
     nullptr},
    {2, u"IO.TAPI.HangUp", u"IO.TAPI.HangUp", 49, T_ANY, KT_WRITE, 0, IO_SPECIAL_N1, 0, 3, 4, nullptr},
    {2, u"IO.TAPI.ConnectionBaudRate", u"IO.TAPI.ConnectionBaudRate", 50, T_U32, KT_READ, 0, IO_SPECIAL_N1, 0, 3, 5,
     nullptr},
    {2, u"IO.TAPI.IsModemConnecting", u"IO.TAPI.IsModemConnecting", 51, T_U16, KT_READ, 0, IO_SPECIAL_N1, 0, 3, 6,
     nullptr},
    {3, u"IO.Ethernet.IPSelect", u"IO.Ethernet.IPSelect", 55, T_I32, RW, 0, IO_SPECIAL_N1, 0, 4, 0, nullptr},
    {3, u"IO.Ethernet.IPSwitch", u"IO.Ethernet.IPSwitch", 56, T_ANY, KT_WRITE, 0, IO_SPECIAL_N1, 0, 4, 1, nullptr},
    KIT_IO_PARAMETERS(KIT_PARAMETER_TAG){0, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
};
#undef KIT_PARAMETER_TAG

namespace {

// Lowers the ASCII letters only; other characters stay as they are. The text must not be null.
std::u16string FoldCase(const char16_t *text)
{
    std::u16string folded(text);
    for (char16_t &c : folded)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return folded;
}

// Resolves the special tags for validation; each lookup is filled on first use.
class KitTagRegistry {
public:
    const KitTagInfo *ByParameter(const char16_t *parameter)
    {
        std::u16string key = FoldCase(parameter);
        CSingleLock lock(m_lock);
        // An empty map means not filled yet. Filling happens under the lock, so two first callers
        // cannot both write to it. The returned row points into the static table and stays valid
        // after the lock is gone.
        if (m_byParameter.empty())
            for (const KitTagInfo *row = g_kitTags; row->group; ++row) m_byParameter[FoldCase(row->parameter)] = row;
        auto it = m_byParameter.find(key);
        return it == m_byParameter.end() ? nullptr : it->second;
    }

    const KitTagInfo *ByItem(uint16_t n3, uint16_t n4)
    {
        CSingleLock lock(m_lock);
        // The parameter rows share one key, so the last of them stays in the map. That is enough
        // for CheckKitTag, which reads only access and count, and these are equal in all of them.
        if (m_byItem.empty())
            for (const KitTagInfo *row = g_kitTags; row->group; ++row) m_byItem[Key(row->n3, row->n4)] = row;
        auto it = m_byItem.find(Key(n3, n4));
        return it == m_byItem.end() ? nullptr : it->second;
    }

private:
    // Packs the pair without overlap: n3 3 and n4 2 give 0x00030002. The cast comes before the
    // shift so that it is done unsigned.
    static uint32_t Key(uint16_t n3, uint16_t n4) { return (uint32_t(n3) << 16) | n4; }

    CCriticalSection m_lock;
    std::unordered_map<std::u16string, const KitTagInfo *> m_byParameter;
    std::unordered_map<uint32_t, const KitTagInfo *> m_byItem;
};

KitTagRegistry g_kitTagRegistry;

// The parameters whose change must be followed by ApplyLogSettings. The comparison ignores case,
// as the lookup by name does.
bool IsLogParameter(const char16_t *name)
{
    return IOCompareNoCase(name, u"IO.Log.Enable") == 0 || IOCompareNoCase(name, u"IO.Log.Filename") == 0;
}

// A block size of 0 is accepted as well as 1.
bool IsSingleValue(const IOTagRequest &r) { return r.elementCount == 1 && r.firstElement == 0 && r.blockSize <= 1; }
// The event tag is read as a whole; a single element or part of the block does not pass.
bool IsBlockOfFour(const IOTagRequest &r) { return r.elementCount == 4 && r.firstElement == 0 && r.blockSize == 4; }

} // namespace

// Fills the address from the table row, E_FAIL for an unknown name. The address does not carry the
// name: two configuration parameters differ here at most in type.
HRESULT32 LookupKitTag(const char16_t *parameter, IOTagAddress *address)
{
    if (!parameter || !address) return E_POINTER;
    const KitTagInfo *row = g_kitTagRegistry.ByParameter(parameter);
    if (!row) return E_FAIL;
    address->n1 = row->n1;
    address->n2 = row->n2;
    address->n3 = row->n3;
    address->n4 = row->n4;
    address->count = row->count;
    // The same inverted bits as in the browser: a read-only tag gives 2, a write-only one 1.
    address->flags = ((row->access & KT_READ) ? 0u : 1u) | ((row->access & KT_WRITE) ? 0u : 2u);
    address->type = static_cast<uint8_t>(row->valueType);
    return S_OK;
}

// Checks an address by its numbers alone, without a name.
HRESULT32 CheckKitTag(const IOTagAddress *address)
{
    if (!address) return E_POINTER;
    if (address->n1 != IO_SPECIAL_N1 || address->n2 != 0) return E_FAIL;
    const KitTagInfo *row = g_kitTagRegistry.ByItem(address->n3, address->n4);
    if (!row) return E_FAIL;
    if (row->access & KT_ANYCOUNT) return S_OK;
    // Only zero against nonzero is compared. For the event row with count 4, an address count of 1
    // or 4 passes and 0 fails; a single tag needs 0.
    return ((address->count == 0) == (row->count == 0)) ? S_OK : E_FAIL;
}

// Items 1, 2 and 4 return from inside the switch. Items 3 and 5 leave it and share the code below,
// which also reports a status text.
HRESULT32 IODriver::KitTagIO(uint16_t item, IOTagRequest *request, HVALUE value)
{
    if (!request) return E_POINTER;
    switch (item) {
    case 1: {
        if (request->service != ::ReadBlock || !IsBlockOfFour(*request)) return E_FAIL;
        // The list is prepared before the queue is touched, so a failure here loses no events.
        if (!hvDim(value, HV_LIST, 0)) return E_FAIL;
        CSingleLock lock(m_eventLock);
        // Reading consumes the events: each is added to the list and the queue's own reference is
        // released. The clear must follow, or m_events would keep released handles. The lock is
        // held to the end, so no event slips in between the loop and the clear.
        for (HVALUE event : m_events) {
            hvAddTail(value, event);
            hvRelease(event);
        }
        m_events.clear();
        return S_OK;
    }
    case 2: {
        if (request->service != ::ReadValue || !IsSingleValue(*request)) return E_FAIL;
        // Zero is set first and remains the answer when there is no interface; the read still
        // succeeds then.
        hvSetI32(request->value, 0);
        IIOInterface *link = nullptr;
        if (Succeeded(GetIOInterface(&link))) {
            link->ReadTag(0, 2, request, request->value);
            link->Release();
        }
        return S_OK;
    }
    case 4: {
        if (!IsSingleValue(*request)) return E_FAIL;
        if (request->service == ::ReadValue) {
            hvSetI32(request->value, IsOnline() ? 1 : 0);
            return S_OK;
        }
        if (request->service != ::WriteValue) return E_FAIL;
        int32_t on = 0;
        if (!hvGetI32(request->value, &on)) return E_FAIL;
        // Zero stops communication and any other number starts it. Asking for the state the driver
        // is already in succeeds without doing anything.
        if (on == 0) {
            if (IsOnline()) StopComm();
            return S_OK;
        }
        if (IsOnline()) return S_OK;
        StartComm(true);
        // Success is judged by the state reached.
        return IsOnline() ? S_OK : E_FAIL;
    }
    case 3:
    case 5: break;
    default: return E_NOTIMPL;
    }

    HRESULT32 status = S_OK;
    std::u16string statusText;
    // Item 3 takes many parameters in one value. The request must cover the whole block from
    // element 0, and the driver must be offline.
    if (item == 3) {
        if (request->service != ::WriteValue && request->service != ::WriteBlock) {
            statusText = u"Unsupported tag operation";
            status = E_FAIL;
        } else if (request->elementCount != request->blockSize || request->firstElement != 0) {
            statusText = u"Block element write not supported";
            status = E_FAIL;
        } else if (IsOnline()) {
            statusText = u"Cannot set configuration parameters while the driver is ONLINE";
            status = E_FAIL;
        } else {
            std::vector<std::u16string> names;
            bool logChanged = false;
            int ok = m_config.PutBulk(request->value, statusText, names);
            // Names reported by PutBulk are announced even when it returns failure. The log
            // settings are applied once after the loop, however many log parameters were among
            // them.
            for (const auto &name : names) {
                logChanged = logChanged || IsLogParameter(name.c_str());
                IOOnParameterModified(name.c_str());
            }
            if (logChanged) ApplyLogSettings(false);
            status = ok ? S_OK : E_FAIL;
        }
    } else {
        // The version is tested before param is looked at, so an older request is refused without
        // its param being read.
        if (request->version < 5) {
            statusText = u"String parameters not supported in this version";
            status = E_FAIL;
        } else if (request->service != ::ReadValue && request->service != ::WriteValue) {
            statusText = u"Unsupported tag operation";
            status = E_FAIL;
        } else if (!request->param) {
            statusText = u"String parameter not provided";
            status = E_FAIL;
        } else if (request->service == ::ReadValue) {
            // A parameter that is not stored reads as null with S_OK, not as an error.
            ValueHandle stored(m_config.GetHVALUE(request->param));
            if (stored) {
                hvCopyFrom(request->value, stored.Get());
            } else {
                hvSetToNull(request->value);
            }
        } else {
            // The value is stored before the notice and before ApplyLogSettings, which is given no
            // value of its own.
            m_config.PutHVALUE(request->param, request->value);
            IOOnParameterModified(request->param);
            if (IsLogParameter(request->param)) ApplyLogSettings(false);
        }
    }
    // status is used only from version 2 on. On success the text is empty, which replaces any
    // earlier message.
    if (request->version >= 2 && request->status) hvSetSTR(request->status, IOToUtf8(statusText).c_str());
    return status;
}

HRESULT32 IODriver::GetStatus(const char *name, HVALUE value)
{
    if (!name || !value) return E_POINTER;
    // Cleared first, so an unknown name leaves null in value. Names are matched exactly, in
    // capitals.
    hvSetToNull(value);
    const std::string_view which(name);
    if (which == "LOG") {
        // A log switch that was never set reads as 0, off.
        int32_t enabled = m_config.GetInt(u"IO.Log.Enable", 0);
        hvSetI32(value, enabled);
        Log(logDriver, u"drvGetStatus('%hs') = %d (%s)", name, enabled, enabled ? u"ON" : u"OFF");
        return S_OK;
    }
    if (which == "LOGFILE") {
        std::u16string file;
        m_config.GetStr(u"IO.Log.Filename", file);
        hvSetSTR(value, IOToUtf8(file).c_str());
        Log(logDriver, u"drvGetStatus('%hs') = '%s'", name, file.c_str());
        return S_OK;
    }
    Log(logDriver, u"drvGetStatus('%hs') = error, invalid parameter", name);
    return E_INVALIDARG;
}

HRESULT32 IODriver::SetStatus(const char *name, HVALUE value)
{
    if (!name || !value) return E_POINTER;
    const std::string_view which(name);
    if (which == "LOG") {
        int32_t enabled = 0;
        if (!hvGetI32(value, &enabled)) return E_INVALIDARG;
        // Stored before either branch applies it; a refused value leaves the log settings
        // unapplied.
        if (!m_config.PutInt(u"IO.Log.Enable", enabled)) return E_INVALIDARG;
        // The OFF line goes to the log being closed, the ON line to the new one.
        if (enabled == 0) {
            Log(logDriver, u"drvSetStatus('%hs') = OFF", name);
            ApplyLogSettings(false);
        } else {
            ApplyLogSettings(false);
            Log(logDriver, u"drvSetStatus('%hs') = ON", name);
        }
        return S_OK;
    }
    if (which == "LOGFILE") {
        char small[512];
        // The returned length counts the terminator and is given even when the buffer is too
        // small: "abc" returns 4 and 3 characters are kept. 0 means no text could be had.
        uint32_t length = hvGetSTR(value, small, sizeof(small));
        if (length == 0) return E_INVALIDARG;
        std::string text;
        if (length > sizeof(small)) {
            // A text of 600 characters returns 601, so it is read again into 601 bytes and then
            // cut back to 600. Exactly 512 still fits the small buffer.
            text.resize(length);
            if (hvGetSTR(value, text.data(), length) == 0) return E_INVALIDARG;
            text.resize(length - 1);
        } else {
            text.assign(small, length - 1);
        }
        std::u16string file = IOFromUtf8(text);
        if (!m_config.PutStr(u"IO.Log.Filename", file.c_str())) return E_INVALIDARG;
        // Logged on both sides of the switch, so that the log in use before it and the one in use
        // after it can each show the new name.
        Log(logDriver, u"drvSetStatus('%hs') = '%s' (before apply)", name, file.c_str());
        ApplyLogSettings(false);
        Log(logDriver, u"drvSetStatus('%hs') = '%s' (after apply)", name, file.c_str());
        return S_OK;
    }
    Log(logDriver, u"drvSetStatus('%hs') = error, invalid parameter", name);
    return E_INVALIDARG;
}
