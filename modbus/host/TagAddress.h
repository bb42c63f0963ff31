// The tag address model: what N1..N4 mean, the checks before every request,
// and the arithmetic that maps elements onto 16-bit registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driverapi.h"
#include "ModbusRequest.h"

class CModbusLinearTag;

bool AlmostEqual(double a, double b);
bool CheckTagAddress(const IOTagRequest &request);
HRESULT32 GetRequestInfo(const IOTagRequest &request, const CModbusLinearTag *linear, ModbusRequestInfo &info);
bool CheckRequest(const ModbusRequestInfo &info, uint16_t service);
// Refuses a transfer whose registers or coils would pass address 65535.
bool CheckTransferRange(const ModbusRequestInfo &info);
double GetRegistersPerElement(const ModbusRequestInfo &info);
uint32_t GetModbusAddress(const ModbusRequestInfo &info);
uint32_t GetTransferSize(const ModbusRequestInfo &info);
void MakeRequest(const ModbusRequestInfo &info, ModbusRequest &request);
// Bytes the conversion of the value needs; the operation's Size alone may
// understate it when it disagrees with the data type's own size.
uint32_t ConversionBytes(const ModbusRequestInfo &info);
// Logs and answers false when a data field is shorter than needed.
bool EnoughBytes(size_t size, uint32_t needed);
