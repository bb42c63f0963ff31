// One function object per internal function code: request PDU, data field of
// the normal answer, and the check of that field against the request sent.
#pragma once

#include "ModbusFunctions.h"
#include "ModbusLayer.h"

// Shared shapes; the numbered classes below only fix the code.
class CReadCountedFunction : public CModbusFunction {
public:
    using CModbusFunction::CModbusFunction;
    HRESULT32 PutRequest(const ModbusRequest &request, CBuffer &frame) override;
    HRESULT32 GetPDUDataField(CBuffer &data, CBuffer &frame) override;
    HRESULT32 CheckResponse(const CBuffer &data, const CBuffer &sentPdu) override;
};

class CWriteEchoFunction : public CModbusFunction {
public:
    using CModbusFunction::CModbusFunction;
    HRESULT32 PutRequest(const ModbusRequest &request, CBuffer &frame) override;
    HRESULT32 GetPDUDataField(CBuffer &data, CBuffer &frame) override;
    HRESULT32 CheckResponse(const CBuffer &data, const CBuffer &sentPdu) override;
};

class CModbusFunction1 : public CReadCountedFunction {
public:
    explicit CModbusFunction1(CModbusLayer *layer) : CReadCountedFunction(MB_READ_COILS, layer) {}
};
class CModbusFunction2 : public CReadCountedFunction {
public:
    explicit CModbusFunction2(CModbusLayer *layer) : CReadCountedFunction(MB_READ_DISCRETE_INPUTS, layer) {}
};
class CModbusFunction3 : public CReadCountedFunction {
public:
    explicit CModbusFunction3(CModbusLayer *layer) : CReadCountedFunction(MB_READ_HOLDING_REGISTERS, layer) {}
};
class CModbusFunction4 : public CReadCountedFunction {
public:
    explicit CModbusFunction4(CModbusLayer *layer) : CReadCountedFunction(MB_READ_INPUT_REGISTERS, layer) {}
};
class CModbusFunction63 : public CReadCountedFunction {
public:
    explicit CModbusFunction63(CModbusLayer *layer) : CReadCountedFunction(MB_FUNC65_3, layer) {}
};

class CModbusFunction5 : public CWriteEchoFunction {
public:
    explicit CModbusFunction5(CModbusLayer *layer) : CWriteEchoFunction(MB_WRITE_SINGLE_COIL, layer) {}
};
class CModbusFunction6 : public CWriteEchoFunction {
public:
    explicit CModbusFunction6(CModbusLayer *layer) : CWriteEchoFunction(MB_WRITE_SINGLE_REGISTER, layer) {}
};
class CModbusFunction15 : public CWriteEchoFunction {
public:
    explicit CModbusFunction15(CModbusLayer *layer) : CWriteEchoFunction(MB_WRITE_MULTIPLE_COILS, layer) {}
};
class CModbusFunction16 : public CWriteEchoFunction {
public:
    explicit CModbusFunction16(CModbusLayer *layer) : CWriteEchoFunction(MB_WRITE_MULTIPLE_REGISTERS, layer) {}
};

class CModbusFunction7 : public CModbusFunction {
public:
    explicit CModbusFunction7(CModbusLayer *layer) : CModbusFunction(MB_READ_EXCEPTION_STATUS, layer) {}
    HRESULT32 PutRequest(const ModbusRequest &request, CBuffer &frame) override;
    HRESULT32 GetPDUDataField(CBuffer &data, CBuffer &frame) override;
    HRESULT32 CheckResponse(const CBuffer &data, const CBuffer &sentPdu) override;
};

class CModbusFunction20 : public CModbusFunction {
public:
    explicit CModbusFunction20(CModbusLayer *layer) : CModbusFunction(MB_READ_FILE_RECORD, layer) {}
    HRESULT32 PutRequest(const ModbusRequest &request, CBuffer &frame) override;
    HRESULT32 GetPDUDataField(CBuffer &data, CBuffer &frame) override;
    HRESULT32 CheckResponse(const CBuffer &data, const CBuffer &sentPdu) override;
};

class CModbusFunction21 : public CModbusFunction {
public:
    explicit CModbusFunction21(CModbusLayer *layer) : CModbusFunction(MB_WRITE_FILE_RECORD, layer) {}
    HRESULT32 PutRequest(const ModbusRequest &request, CBuffer &frame) override;
    HRESULT32 GetPDUDataField(CBuffer &data, CBuffer &frame) override;
    HRESULT32 CheckResponse(const CBuffer &data, const CBuffer &sentPdu) override;
};

// 65/1 and 65/2: commands that answer a single status byte.
class CStatusCommandFunction : public CModbusFunction {
public:
    using CModbusFunction::CModbusFunction;
    HRESULT32 PutRequest(const ModbusRequest &request, CBuffer &frame) override;
    HRESULT32 GetPDUDataField(CBuffer &data, CBuffer &frame) override;
    HRESULT32 CheckResponse(const CBuffer &data, const CBuffer &sentPdu) override;
};
class CModbusFunction61 : public CStatusCommandFunction {
public:
    explicit CModbusFunction61(CModbusLayer *layer) : CStatusCommandFunction(MB_FUNC65_1, layer) {}
};
class CModbusFunction62 : public CStatusCommandFunction {
public:
    explicit CModbusFunction62(CModbusLayer *layer) : CStatusCommandFunction(MB_FUNC65_2, layer) {}
};
