// One function class per PDU shape: the request PDU, how the data field of
// the normal answer lies in the bytes after the function code, and the check
// of that field against the request sent; all over bytes. The code and its
// variations come from the function table's row.
#pragma once

#include "ModbusCodec.h"
#include "ModbusFunctions.h"
#include "ModbusRequest.h"

// The data field in the bytes that follow the function code: more to read,
// where it lies (it ends the PDU), or what is wrong with it.
struct DataField {
    uint32_t need = 0;
    size_t from = 0, to = 0;
    // Found in the field's bytes; from and to are still set when the field was read whole.
    Problem problem;
    bool read = false;
};

class CModbusFunction {
public:
    explicit CModbusFunction(const FunctionRow &row) : m_row(row) {}
    virtual ~CModbusFunction() = default;
    // Appends the request PDU, as plain bytes.
    virtual HRESULT32 PutRequest(const ModbusRequest &request, CBuffer &pdu) const = 0;
    virtual DataField GetPDUDataField(Bytes8 rest) const = 0;
    virtual Problem CheckResponse(Bytes8 data, const CBuffer &sentPdu) const = 0;
    uint32_t Code() const { return m_row.code; }

protected:
    const FunctionRow &m_row;
};

#define VARNEL_MODBUS_SHAPE(Name)                                                                                      \
    class Name : public CModbusFunction {                                                                              \
    public:                                                                                                            \
        using CModbusFunction::CModbusFunction;                                                                        \
        HRESULT32 PutRequest(const ModbusRequest &request, CBuffer &pdu) const override;                               \
        DataField GetPDUDataField(Bytes8 rest) const override;                                                         \
        Problem CheckResponse(Bytes8 data, const CBuffer &sentPdu) const override;                                     \
    }

VARNEL_MODBUS_SHAPE(CReadCountedFunction);
VARNEL_MODBUS_SHAPE(CWriteEchoFunction);
VARNEL_MODBUS_SHAPE(CExceptionStatusFunction);
VARNEL_MODBUS_SHAPE(CFileReadFunction);
VARNEL_MODBUS_SHAPE(CFileWriteFunction);
VARNEL_MODBUS_SHAPE(CStatusCommandFunction);

#undef VARNEL_MODBUS_SHAPE

// The function object of code's row, or none for a code without a shape.
const CModbusFunction *FunctionFor(uint32_t code);
