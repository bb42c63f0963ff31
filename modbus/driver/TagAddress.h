// The tag address model: what N1..N4 mean, the checks before every request,
// and the arithmetic that maps elements onto 16-bit registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driverapi.h"
#include "ModbusRequest.h"

class CModbusLinearTag;
class ModbusDriverState;
struct ModbusSettings;

bool CheckTagAddress(const IOTagRequest &request, const ModbusSettings &settings);
// The operation of N2 comes from state's table.
HRESULT32 GetRequestInfo(const IOTagRequest &request, const CModbusLinearTag *linear, const ModbusSettings &settings,
                         const ModbusDriverState &state, ModbusRequestInfo &info);
bool CheckRequest(const ModbusRequestInfo &info, uint16_t service, int32_t olderAddressing, int32_t pduLimit);
// Refuses a transfer whose registers or coils would pass address 65535 on
// the wire (after older addressing).
bool CheckTransferRange(const ModbusRequestInfo &info, int32_t olderAddressing);
// Bytes of one element (2 for one bit: a register's worth of address), 0
// for a number that names no type.
uint32_t GetElementBytes(const ModbusRequestInfo &info);
// Registers a request of the info asks for, rounded up to whole registers.
uint64_t GetRegisterQuantity(const ModbusRequestInfo &info);
uint32_t GetModbusAddress(const ModbusRequestInfo &info);
uint32_t GetTransferSize(const ModbusRequestInfo &info);
void MakeRequest(const ModbusRequestInfo &info, ModbusRequest &request);
// Bytes the conversion of the value needs; the operation's Size alone may
// understate it when it disagrees with the data type's own size.
uint32_t ConversionBytes(const ModbusRequestInfo &info);
// Logs and answers false when a data field is shorter than needed.
bool EnoughBytes(size_t size, uint32_t needed);
