// drvhost dialog: the driver's settings dialog; what it accepts is saved to --settings.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CommandEntries.h"

int RunDialogCommand(HostContext &ctx, const CommandLine &line)
{
    if (!line.args.empty()) Usage("dialog takes no arguments");
    // Any answer but 1 counts as a cancel, which is no failure: the settings file stays untouched
    // and the exit code is 0. Only a file that cannot be written gives 1.
    if (ctx.plugin.DriverDialog(nullptr) != 1) {
        std::printf("cancelled, nothing saved\n");
        return 0;
    }
    CConfigData edited(ctx.settings);
    if (!SaveSettingsFile(edited, line.settingsPath)) {
        std::fprintf(stderr, "drvhost: cannot write settings file '%s': %s\n", line.settingsPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::printf("settings saved to %s\n", line.settingsPath.c_str());
    return 0;
}
