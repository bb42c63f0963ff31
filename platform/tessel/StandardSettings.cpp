/*
 * Holds the built-in IO.* parameters with their types and defaults, and answers questions about
 * parameter names. IOLoadStandardSettings writes the defaults into a configuration; the name and
 * type queries also cover a second table without defaults and the types that drivers add at run
 * time through IORegisterParameterType. Both tables are constant and read without a lock, while
 * the run-time list is shared by all callers and touched only under its mutex. Names are compared
 * with IOCompareNoCase, so the case of ASCII letters does not matter.
 */
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tessel.h"

namespace {

// The type decides which default counts: text for HV_STR, number for the rest. Numeric rows have a
// null text, so giving one of them the type HV_STR would hand that null to PutStr.
struct StandardParameter {
    const char16_t *name;
    uint8_t type;
    uint32_t number;      // default of I32 and U32 parameters
    const char16_t *text; // default of STR parameters
};

// The IO.* parameters in the order the kit offers them to the host.
constexpr StandardParameter kStandard[] = {
    {u"IO.Type", HV_STR, 0, u"NONE"},
    {u"IO.TimeoutMs", HV_U32, 1000, nullptr},
    {u"IO.StartOffline", HV_I32, 0, nullptr},
    {u"IO.ConnectionMode", HV_U32, 0, nullptr},
    {u"IO.RecoverEnable", HV_I32, 1, nullptr},
    {u"IO.RecoverPeriodSec", HV_U32, 5, nullptr},
    {u"IO.GiveUpEnable", HV_I32, 0, nullptr},
    {u"IO.GiveUpTries", HV_U32, 0, nullptr},
    {u"IO.InactivityEnable", HV_I32, 0, nullptr},
    {u"IO.InactivityPeriodSec", HV_U32, 0, nullptr},
    {u"IO.Log.Enable", HV_I32, 0, nullptr},
    {u"IO.Log.Filename", HV_STR, 0, u"\\Tessel.log"},
    {u"IO.Serial.Port", HV_U32, 1, nullptr},
    {u"IO.Serial.Baudrate", HV_U32, 9600, nullptr},
    {u"IO.Serial.DataBits", HV_U32, 8, nullptr},
    {u"IO.Serial.StopBits", HV_U32, 0, nullptr},
    {u"IO.Serial.Parity", HV_U32, 0, nullptr},
    {u"IO.Serial.RTS", HV_I32, 0, nullptr},
    {u"IO.Serial.DTR", HV_I32, 0, nullptr},
    {u"IO.Serial.DelayBeforeMs", HV_U32, 0, nullptr},
    {u"IO.Serial.DelayAfterMs", HV_U32, 0, nullptr},
    {u"IO.Serial.CTSTimeoutMs", HV_U32, 0, nullptr},
    {u"IO.Serial.WaitCTS", HV_I32, 0, nullptr},
    {u"IO.Serial.InterbyteDelayUs", HV_U32, 0, nullptr},
    {u"IO.Serial.InterframeDelayMs", HV_U32, 0, nullptr},
    {u"IO.Serial.SupressEcho", HV_I32, 0, nullptr},
    {u"IO.TAPI.AcceptIncoming", HV_I32, 0, nullptr},
    {u"IO.TAPI.PhoneNumber", HV_STR, 0, u""},
    {u"IO.TAPI.ModemID", HV_U32, 0, nullptr},
    {u"IO.Ethernet.MainIP", HV_STR, 0, u"127.0.0.1"},
    {u"IO.Ethernet.MainPort", HV_U32, 502, nullptr},
    {u"IO.Ethernet.MainLocalPortEnable", HV_I32, 0, nullptr},
    {u"IO.Ethernet.MainLocalPort", HV_U32, 0, nullptr},
    {u"IO.Ethernet.BackupEnable", HV_I32, 0, nullptr},
    {u"IO.Ethernet.BackupIP", HV_STR, 0, u""},
    {u"IO.Ethernet.BackupPort", HV_U32, 0, nullptr},
    {u"IO.Ethernet.BackupLocalPortEnable", HV_I32, 0, nullptr},
    {u"IO.Ethernet.BackupLocalPort", HV_U32, 0, nullptr},
    {u"IO.Ethernet.PingEnable", HV_I32, 0, nullptr},
    {u"IO.Ethernet.PingTimeoutMs", HV_U32, 1000, nullptr},
    {u"IO.Ethernet.PingTries", HV_U32, 1, nullptr},
    {u"IO.Ethernet.Transport", HV_STR, 0, u"TCP"},
    {u"IO.Ethernet.AcceptConnection", HV_I32, 0, nullptr},
    {u"IO.Ethernet.ListenPort", HV_U32, 502, nullptr},
    {u"IO.Ethernet.SupressEcho", HV_I32, 0, nullptr},
    {u"IO.RAS.ATCommand", HV_STR, 0, u""},
    {u"IO.RAS.CommandTimeoutSec", HV_U32, 30, nullptr},
};
// Adding or removing a row without changing this count stops the build.
static_assert(sizeof kStandard / sizeof kStandard[0] == 47, "47 standard parameters");

struct KnownParameter {
    const char16_t *name;
    uint8_t type;
};

// Parameters that are not standard settings but whose type is known.
constexpr KnownParameter kOthers[] = {
    {u"IO.Serial.Device", HV_STR},
    {u"IO.Serial.SilentInterval", HV_I32},
    {u"IO.Serial.TurnaroundDelayMs", HV_U32},
    {u"IO.Ethernet.TLS.CAFile", HV_STR},
    {u"IO.Ethernet.TLS.CertFile", HV_STR},
    {u"IO.Ethernet.TLS.KeyFile", HV_STR},
    {u"IO.Ethernet.TLS.KeyPassword", HV_STR},
    {u"IO.Ethernet.TLS.ServerName", HV_STR},
    {u"IO.Ethernet.TLS.MinVersion", HV_STR},
};

// Types a driver registers for its own keys; names are copied, since a
// plug-in's text goes away when it is unloaded.
struct Registered {
    std::mutex mutex;
    std::vector<std::pair<std::u16string, int>> types;
};

// A function-local static is built on the first call, so a driver can register from its own static
// initialisers whatever order the units start in.
Registered &RegisteredTypes()
{
    static Registered registered;
    return registered;
}

} // namespace

// A name already registered keeps its first spelling and takes the new type: My.Key as HV_U32
// followed by my.key as HV_STR leaves one entry, My.Key with HV_STR. A name that a built-in table
// holds is stored too, but IOGetParameterType finds the table's type first.
void IORegisterParameterType(const char16_t *name, int type)
{
    if (!name) return;
    Registered &r = RegisteredTypes();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto &[known, t] : r.types)
        if (IOCompareNoCase(known, name) == 0) {
            t = type;
            return;
        }
    r.types.emplace_back(name, type);
}

// Each default is put without a look at what the configuration already holds for that key.
void IOLoadStandardSettings(CConfigData &config)
{
    for (const auto &p : kStandard) {
        switch (p.type) {
        case HV_STR: config.PutStr(p.name, p.text); break;
        case HV_I32: config.PutInt(p.name, static_cast<int32_t>(p.number)); break;
        default: config.PutUInt(p.name, p.number); break;
        }
    }
}

// Returns copies: the standard names, the other known ones, then the registered ones in order of
// registration. A registered name that also stands in a table appears twice.
std::vector<std::u16string> IOGetParameterNames()
{
    std::vector<std::u16string> names;
    for (const auto &p : kStandard) names.emplace_back(p.name);
    for (const auto &p : kOthers) names.emplace_back(p.name);
    Registered &r = RegisteredTypes();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto &[known, type] : r.types) names.push_back(known);
    return names;
}

bool IOIsSecretParameter(const char16_t *name)
{
    return name && IOCompareNoCase(name, u"IO.Ethernet.TLS.KeyPassword") == 0;
}

int IOGetParameterType(const char16_t *name)
{
    // The comparison builds a string view from the pointer, which must not be null.
    if (!name) return 0;
    for (const auto &p : kStandard)
        if (IOCompareNoCase(p.name, name) == 0) return p.type;
    for (const auto &p : kOthers)
        if (IOCompareNoCase(p.name, name) == 0) return p.type;
    Registered &r = RegisteredTypes();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto &[known, type] : r.types)
        if (IOCompareNoCase(known, name) == 0) return type;
    // An unknown name gives 0, so a type registered as 0 looks the same as no entry.
    return 0;
}
