// A range of a linear space made into a tag by UnnormalizeTag: the host's
// block reads come back to the driver with this object as the request's blob.
#pragma once

#include <cstdint>

#include "RefCounted.h"
#include "driverapi.h"

class CModbusLinearTag : public IUnknownLike, public RefCounted<CModbusLinearTag> {
public:
    CModbusLinearTag(uint16_t slave, uint8_t function, uint32_t start)
        : m_slaveAddress(slave), m_function(function), m_startAddress(start)
    {
    }
    HRESULT32 QueryInterface(const IOGUID &iid, void **out) override;
    uint32_t AddRef() override { return AddReference(); }
    uint32_t Release() override { return ReleaseReference(); }

    // The blob of a request, if it is one of ours; no reference is taken.
    static CModbusLinearTag *FromBlob(IUnknownLike *blob);

    uint16_t m_slaveAddress;
    uint8_t m_function;
    uint32_t m_startAddress;

private:
    friend class RefCounted<CModbusLinearTag>;
    virtual ~CModbusLinearTag() = default;
};
