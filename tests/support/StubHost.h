#pragma once

#include "tessel.h"

// The parts of a physical layer's host that tests do not look at: a static
// object, the kit's version, reserved slots answering as the IO driver does.
// Tests derive and supply IOReceiveBuffer and ReportEvent.
class StubHost : public IIOHost {
public:
    HRESULT32 QueryInterface(const IOGUID &, void **out) override
    {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT32 GetHostVersion(uint32_t *a, uint32_t *b) override
    {
        *a = 271;
        *b = 262;
        return S_OK;
    }
    HRESULT32 HostReserved5() override { return S_OK; }
    HRESULT32 HostReserved6() override { return S_OK; }
    HRESULT32 HostReserved7() override { return E_FAIL; }
    HRESULT32 HostReserved8() override { return S_OK; }
    HRESULT32 HostReserved9() override { return S_OK; }
    HRESULT32 HostReserved10() override { return E_FAIL; }
    HRESULT32 HostReserved13() override { return S_OK; }
};
