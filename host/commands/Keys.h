// drvhost keys: every setting key the driver starts from, with its type and
// default, as the driver's parameter table gives them.
#pragma once

#include "Host.h"

int PrintSettingKeys(HostContext &ctx);
