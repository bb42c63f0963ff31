// One function class per PDU shape: request PDU, data field of the normal
// answer, and the check of that field against the request sent. The code
// and its variations come from the function table's row.
#pragma once

#include <memory>

#include "ModbusFunctions.h"
#include "ModbusLayer.h"

#define VARNEL_MODBUS_SHAPE(Name)                                                                                      \
    class Name : public CModbusFunction {                                                                              \
    public:                                                                                                            \
        using CModbusFunction::CModbusFunction;                                                                        \
        HRESULT32 PutRequest(const ModbusRequest &request, CBuffer &pdu) override;                                     \
        HRESULT32 GetPDUDataField(CBuffer &data, CBuffer &frame) override;                                             \
        HRESULT32 CheckResponse(const CBuffer &data, const CBuffer &sentPdu) override;                                 \
    }

VARNEL_MODBUS_SHAPE(CReadCountedFunction);
VARNEL_MODBUS_SHAPE(CWriteEchoFunction);
VARNEL_MODBUS_SHAPE(CExceptionStatusFunction);
VARNEL_MODBUS_SHAPE(CFileReadFunction);
VARNEL_MODBUS_SHAPE(CFileWriteFunction);
VARNEL_MODBUS_SHAPE(CStatusCommandFunction);

#undef VARNEL_MODBUS_SHAPE

// The function object of row's shape, or none for a row of no shape.
std::unique_ptr<CModbusFunction> MakeFunction(const FunctionRow &row, CModbusLayer *layer);
