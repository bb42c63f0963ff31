// What the event reader asks of the IO driver that owns it.
#pragma once

#include <cstdint>

#include "ModbusRequest.h"
#include "tessel.h"

class ISOEHost {
public:
    // The read and write flow of the IO driver's own requests. failure,
    // when given, tells a refusal (an exception) from a write whose outcome
    // is unknown (no answer, a lost connection).
    virtual HRESULT32 ReadTransfer(ModbusRequestInfo &info, HVALUE value) = 0;
    virtual HRESULT32 WriteTransfer(ModbusRequestInfo &info, HVALUE value, CallFailure *failure) = 0;
    // The largest PDU of one request.
    virtual int32_t PDULimit() const = 0;
    virtual bool LinkConnected() = 0;

protected:
    ~ISOEHost() = default;
};
