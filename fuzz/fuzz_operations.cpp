// The operations text parser with arbitrary text; a table it accepts then
// serves reads and writes of its first operations against an RTU slave, so
// that every data type, size and order the text can name meets real data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSlave.h"
#include "ModbusFunctions.h"
#include "ModbusOperations.h"
#include "driverapi.h"
#include "tessel.h"

namespace {

ScriptedPlant *g_plant;

void Start()
{
    g_plant = new ScriptedPlant(u"FuzzLink");
    g_plant->responder = FuzzSlaveAnswer;
    StartOnFuzzLink(0);
}

void Exchange(uint16_t service, uint16_t n2, uint16_t n3, uint16_t count, HVALUE written)
{
    IOTagRequest r;
    std::memset(&r, 0, sizeof r);
    r.version = 6;
    r.service = service;
    r.elementCount = count;
    r.blockSize = service == ReadValue || service == WriteValue ? 1 : count;
    r.n1 = 1;
    r.n2 = n2;
    r.n3 = n3;
    r.n4 = 7;
    HVALUE value = written ? written : hvCreate();
    r.value = value;
    drvIO(&r, value);
    if (!written) hvRelease(value);
}

// The values a write hands over: numbers for the numeric types, text for text.
HVALUE WriteValues(const ModbusOperation &op, uint16_t count)
{
    HVALUE v = hvCreate();
    hvDim(v, HV_ARRAY | HV_HVAL, count);
    for (uint16_t i = 0; i < count; ++i) {
        if (op.byDataType == 11)
            hvSetAtSTR(v, i, "fuzzed text of some length");
        else
            hvSetAtI32(v, i, static_cast<int32_t>(0x9E3779B9u * (i + 1)));
    }
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_plant) Start();
    ForgetExchanges(*g_plant);
    std::u16string text = IOFromUtf8(std::string_view(reinterpret_cast<const char *>(data), size));
    if (Failed(LoadConfigFile(text))) return 0;
    int served = 0;
    for (uint32_t n = 1; n <= kModbusOperationCount && served < 4; ++n) {
        ModbusOperation op;
        // The event download runs on threads of its own, outliving the input.
        if (Failed(GetModbusOperation(n, op)) || op.dwReadFunction == MB_GE_SOE) continue;
        ++served;
        uint16_t n2 = static_cast<uint16_t>(n);
        uint16_t n3 = op.bUseBitMask ? 5 : 0;
        Exchange(ReadValue, n2, n3, 1, 0);
        Exchange(ReadBlock, n2, n3, 3, 0);
        for (uint16_t count : {uint16_t(1), uint16_t(3)}) {
            HVALUE v = WriteValues(op, count);
            Exchange(count == 1 ? WriteValue : WriteBlock, n2, n3, count, v);
            hvRelease(v);
        }
    }
    return 0;
}
