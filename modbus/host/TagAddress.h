// The tag address model: what N1..N4 mean, the checks before every request,
// and the arithmetic that maps elements onto 16-bit registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driverapi.h"
#include "ModbusRequest.h"

class CModbusLinearTag;

bool AlmostEqual(double a, double b);
bool IsEightBitType(uint32_t type);
bool CheckTagAddress(const IOTagRequest &request);
HRESULT32 GetRequestInfo(const IOTagRequest &request, const CModbusLinearTag *linear, ModbusRequestInfo &info);
bool CheckRequest(const ModbusRequestInfo &info, uint16_t service, int32_t olderAddressing);
// Refuses a transfer whose registers or coils would pass address 65535 on
// the wire (after older addressing).
bool CheckTransferRange(const ModbusRequestInfo &info, int32_t olderAddressing);
double GetRegistersPerElement(const ModbusRequestInfo &info);
// Registers a request of the info asks for, rounded up to whole registers.
double GetRegisterQuantity(const ModbusRequestInfo &info);
uint32_t GetModbusAddress(const ModbusRequestInfo &info);
uint32_t GetTransferSize(const ModbusRequestInfo &info);
void MakeRequest(const ModbusRequestInfo &info, ModbusRequest &request);
// Bytes the conversion of the value needs; the operation's Size alone may
// understate it when it disagrees with the data type's own size.
uint32_t ConversionBytes(const ModbusRequestInfo &info);
// Logs and answers false when a data field is shorter than needed.
bool EnoughBytes(size_t size, uint32_t needed);
