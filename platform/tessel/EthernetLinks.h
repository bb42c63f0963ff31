// The Ethernet links, one per transport; CreateEthernetInterface (IOFactory.cpp)
// picks one by "IO.Ethernet.Transport" and "IO.Ethernet.AcceptConnection".
#pragma once

#include "tessel.h"

HRESULT32 CreateTcpClientLink(CConfigData &config, IIOHost *host, IIOInterface **out);
HRESULT32 CreateTlsLink(CConfigData &config, IIOHost *host, IIOInterface **out);
HRESULT32 CreateUdpLink(CConfigData &config, IIOHost *host, IIOInterface **out);
HRESULT32 CreateAcceptLink(CConfigData &config, IIOHost *host, IIOInterface **out);
