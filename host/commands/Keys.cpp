#include "Keys.h"

#include <cstdio>

#include "ValueFormat.h"

namespace {

// A long or many-line default (the operations text) is shown by its first line.
std::string ShortText(const std::string &text)
{
    size_t cut = text.find('\n');
    std::string s = text.substr(0, cut);
    if (cut != std::string::npos || s.size() > 48) s = s.substr(0, 48) + "...";
    return "\"" + s + "\"";
}

} // namespace

int PrintSettingKeys(HostContext &ctx)
{
    // The driver's own defaults: an empty value handed to it comes back filled.
    HVALUE defaults = hvCreate();
    ctx.plugin.SetSettingsHandle(defaults);
    CConfigData cfg(defaults);
    for (const std::u16string &name : cfg.GetNames()) {
        HVALUE v = cfg.GetHVALUE(name.c_str());
        Json j = ValueJson(v, false);
        std::string type = TypeName(hvGetType(v));
        std::string shown = j["value"].is_string() ? ShortText(j["value"].get<std::string>()) : j["value"].dump();
        if (ctx.format == OutputFormat::Json)
            std::printf("%s\n",
                        JsonText(Json{{"key", IOToUtf8(name)}, {"type", type}, {"default", j["value"]}}).c_str());
        else
            std::printf("%-40s %-4s %s\n", IOToUtf8(name).c_str(), type.c_str(), shown.c_str());
        hvRelease(v);
    }
    // Keys the kit and the driver know that a new configuration leaves out.
    for (const std::u16string &name : IOGetParameterNames()) {
        if (cfg.PropertyExists(name.c_str())) continue;
        const int t = IOGetParameterType(name.c_str());
        const std::string type = t == HV_STR ? "STR" : t == HV_U32 ? "U32" : t == HV_I32 ? "I32" : "?";
        if (ctx.format == OutputFormat::Json)
            std::printf("%s\n", JsonText(Json{{"key", IOToUtf8(name)}, {"type", type}, {"default", nullptr}}).c_str());
        else
            std::printf("%-40s %-4s %s\n", IOToUtf8(name).c_str(), type.c_str(), "(not set)");
    }
    ctx.plugin.SetSettingsHandle(ctx.settings);
    hvRelease(defaults);
    return 0;
}
