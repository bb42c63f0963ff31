// Placeholder until the serial and Ethernet layers land; replaced by them.
#include "PhysicalLayers.h"

HRESULT32 CreateSerialInterface(CConfigData &, IIOHost *, IIOInterface **out)
{
    if (out) *out = nullptr;
    return E_NOTIMPL;
}

HRESULT32 CreateEthernetInterface(CConfigData &, IIOHost *, IIOInterface **out)
{
    if (out) *out = nullptr;
    return E_NOTIMPL;
}
