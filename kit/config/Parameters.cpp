#include "Parameters.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "DriverClass.h"
#include "IODriver.h"
#include "TextBuilder.h"
#include "tessel.h"

#define KIT_PARAMETER_ROW(name, type, number, defaultText, text) {name, type, text},
const IOParameterInfo g_ioParameters[] = {KIT_IO_PARAMETERS(KIT_PARAMETER_ROW){nullptr, 0, 0}};
#undef KIT_PARAMETER_ROW
static_assert(sizeof(g_ioParameters) / sizeof(g_ioParameters[0]) == kIOParameterCount + 1);

// SetSettingsHandle walks this up to the null row, so new pairs go above it.
const IOParameterRename g_ioParameterRenames[] = {
    {u"IO.msTimeout", u"IO.TimeoutMs"},
    {u"IO.RecoverPeriod", u"IO.RecoverPeriodSec"},
    {u"IO.InactivityPeriod", u"IO.InactivityPeriodSec"},
    {u"IO.Serial.DelayBefore", u"IO.Serial.DelayBeforeMs"},
    {u"IO.Serial.DelayAfter", u"IO.Serial.DelayAfterMs"},
    {u"IO.Serial.CTSTimeout", u"IO.Serial.CTSTimeoutMs"},
    {u"IO.Ethernet.PingTimeout", u"IO.Ethernet.PingTimeoutMs"},
    {u"IO.RAS.CommandTimeout", u"IO.RAS.CommandTimeoutSec"},
    {nullptr, nullptr},
};

// A null handle empties the config and returns early, writing nothing back.
int32_t DriverClass::SetSettingsHandle(HVALUE settings)
{
    m_settings = ValueHandle::Use(settings);
    if (!settings) {
        m_config.Clear();
        return 0;
    }
    m_config.CopyFromHVALUE(settings);
    if (m_config.IsEmpty()) {
        // The kit's standard values come first, so the driver's own defaults can replace them.
        IOLoadStandardSettings(m_config);
        LoadDefaultSettings(m_config);
        m_config.CopyToHVALUE(settings);
    } else if (m_config.PropertyExists(u"IO.msTimeout")) {
        // The presence of IO.msTimeout alone marks settings as older; then all eight pairs are
        // tried.
        for (const IOParameterRename *r = g_ioParameterRenames; r->olderName; ++r)
            m_config.RenameProperty(r->olderName, r->currentName);
        m_config.CopyToHVALUE(settings);
    }
    m_config.MaskSecrets(); // the host's settings keep them
    return 0;
}

void IODriver::ApplyLogSettings(bool skipDump)
{
    if (m_config.GetInt(u"IO.Log.Enable", 0) != 0) {
        std::u16string file;
        m_config.GetStr(u"IO.Log.Filename", file);
        LogToFile(file.c_str());
        LogKitIdentity();
        if (!skipDump) DumpConfiguration(m_config);
    } else {
        LogClose();
    }
}

void DumpConfiguration(CConfigData &config)
{
    // Leaves before any value is fetched or sorted when nobody would see the list.
    if (!LogTraceEnabled(logDriver)) return;
    size_t count = config.GetCount();
    Log(logDriver, u"Current configuration (%u parameters):", static_cast<unsigned>(count));
    if (count == 0) return;

    std::vector<std::pair<std::u16string, HVALUE>> items;
    for (auto &name : config.GetNames()) {
        HVALUE value = config.GetHVALUE(name.c_str());
        if (!value) continue;
        // GetHVALUE hands over a reference, so a skipped value is released here and a kept one in
        // the printing loop.
        if (hvGetType(value) == HV_NULL) {
            hvRelease(value);
            continue;
        }
        items.emplace_back(std::move(name), value);
    }
    std::sort(items.begin(), items.end(),
              [](const auto &a, const auto &b) { return IOCompareNoCase(a.first, b.first) < 0; });

    unsigned omitted = 0;
    char16_t text[1024];
    for (auto &[name, value] : items) {
        TextBuilder tb(text, sizeof(text) / sizeof(text[0]), TEXT_NO_PREFIX | TEXT_NO_ARRAY_HEADER);
        ValueText(value, tb);
        const char16_t *shown = tb.Finish();
        hvRelease(value);
        // A secret "0" becomes "?" here, so the zero test below neither omits it nor gives its
        // value away.
        if (IOIsSecretParameter(name.c_str()) && shown[0]) {
            explicit_bzero(text, sizeof text);
            text[0] = u'?'; // not empty: shown masked below
        }
        // Just the exact text "0" is omitted; "0.5" and an empty text are still listed.
        if (shown[0] == u'0' && shown[1] == 0) {
            ++omitted;
            continue;
        }
        if (IOIsSecretParameter(name.c_str()) && shown[0]) shown = kSecretShown;
        Log(logDriver, u"  - %s = %s", name.c_str(), shown);
    }
    if (omitted) Log(logDriver, u"  - %u parameters with value = 0 were omitted", omitted);
}
