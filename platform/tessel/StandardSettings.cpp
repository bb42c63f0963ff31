/*
 * Answers which parameters exist, what type each has and which default the standard ones start
 * with. Two constant tables hold the built-in names and need no lock; a third list grows at run
 * time as types are registered, and its mutex guards every access. Type lookups go through the
 * standard table, then the other known names, then the registered ones, and ignore case.
 */
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "IOParameters.h"
#include "tessel.h"

namespace {

struct StandardParameter {
    const char16_t *name;
    uint8_t type;
    uint32_t number;      // default of I32 and U32 parameters
    const char16_t *text; // default of STR parameters
};

// The IO.* parameters in the order the kit offers them to the host.
#define IO_STANDARD_ROW(name, type, number, text, textNumber) {name, type, number, text},
constexpr StandardParameter kStandard[] = {IO_STANDARD_PARAMETERS(IO_STANDARD_ROW)};
#undef IO_STANDARD_ROW
// Stops the build when the rows and the published count differ.
static_assert(sizeof kStandard / sizeof kStandard[0] == kIOStandardParameterCount);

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

// Constructed on the first call, which C++ makes thread-safe, so registration does not depend on
// the initialization order of other statics.
Registered &RegisteredTypes()
{
    static Registered registered;
    return registered;
}

} // namespace

// A null name is ignored. Registering a name again, in whatever case, replaces its type and keeps
// the first spelling. Search and insertion share one lock, so two threads cannot both add the same
// name.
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

void IOLoadStandardSettings(CConfigData &config)
{
    for (const auto &p : kStandard) {
        switch (p.type) {
        case HV_STR: config.PutStr(p.name, p.text); break;
        // The table holds defaults unsigned: 0xFFFFFFFF arrives here as -1.
        case HV_I32: config.PutInt(p.name, static_cast<int32_t>(p.number)); break;
        default: config.PutUInt(p.name, p.number); break;
        }
    }
}

std::vector<std::u16string> IOGetParameterNames()
{
    std::vector<std::u16string> names;
    for (const auto &p : kStandard) names.emplace_back(p.name);
    for (const auto &p : kOthers) names.emplace_back(p.name);
    Registered &r = RegisteredTypes();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Copied under the lock, so the result stays valid when later registrations reallocate the
    // list.
    for (const auto &[known, type] : r.types) names.push_back(known);
    return names;
}

bool IOIsSecretParameter(const char16_t *name)
{
    return name && IOCompareNoCase(name, u"IO.Ethernet.TLS.KeyPassword") == 0;
}

int IOGetParameterType(const char16_t *name)
{
    if (!name) return 0;
    // The built-in tables come first, so a registration cannot change the type reported for their
    // names.
    for (const auto &p : kStandard)
        if (IOCompareNoCase(p.name, name) == 0) return p.type;
    for (const auto &p : kOthers)
        if (IOCompareNoCase(p.name, name) == 0) return p.type;
    Registered &r = RegisteredTypes();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto &[known, type] : r.types)
        if (IOCompareNoCase(known, name) == 0) return type;
    return 0;
}
