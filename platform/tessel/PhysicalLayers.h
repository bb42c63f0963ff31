// The real physical layers behind IOCreateIOInterface2.
#pragma once

#include "tessel.h"

HRESULT32 CreateSerialInterface(CConfigData &config, IIOHost *host, IIOInterface **out);
HRESULT32 CreateEthernetInterface(CConfigData &config, IIOHost *host, IIOInterface **out);
