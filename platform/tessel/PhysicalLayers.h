// The real physical layers behind IOCreateIOInterface2. Exported so that
// their tests can drive them without the dispatcher.
#pragma once

#include "tessel.h"

TESSEL_API HRESULT32 CreateSerialInterface(CConfigData &config, IIOHost *host, IIOInterface **out);
TESSEL_API HRESULT32 CreateEthernetInterface(CConfigData &config, IIOHost *host, IIOInterface **out);
