// Data conversion between the data field of a transfer and the tag's value,
// as free functions over the request description and the bytes.
#pragma once

#include <cstdint>

#include "ModbusDataTypes.h"
#include "ModbusRequest.h"
#include "tessel.h"

// GetValue stores into an array of wElementCount elements the caller shaped;
// GetNewValue shapes the value so first, as hvDim would, in the same pass.
// The elements stored take `stamp`, the time of the answer they come from;
// while it is negative, the time they are stored.
HRESULT32 GetValue(const ModbusRequestInfo &info, const CBuffer &data, HVALUE value, uint16_t bitSelector,
                   double stamp = -1.0);
HRESULT32 GetNewValue(const ModbusRequestInfo &info, const CBuffer &data, HVALUE value, uint16_t bitSelector,
                      double stamp = -1.0);
// GetNewValue of `available` registers in the machine's order, where they
// are the values themselves (a 16-bit type, no byte swap, no bit selected);
// false, and nothing done, for any other.
bool GetNewValueOfRegisters(const ModbusRequestInfo &info, const uint16_t *registers, uint32_t available, HVALUE value,
                            uint16_t bitSelector, HRESULT32 &status, double stamp = -1.0);
HRESULT32 SetData(const ModbusRequestInfo &info, HVALUE value, CBuffer &data, uint16_t first);

// Data type sizes and hex helpers of the data conversion.
int32_t GetDataTypeSize(uint32_t type);
uint16_t HexWord(const char *text);
uint32_t HexDWord(const char *text);
