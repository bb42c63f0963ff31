// Arbitrary bytes from the slave after a valid request, for each layer form.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzSlave.h"
#include "driverapi.h"
#include "tessel.h"

namespace {

ScriptedPlant *g_plant;
int g_mode = -1;
Bytes g_answer;
bool g_appendCrc = false;

void Start() { StartOnFuzzLink(1); }

HRESULT32 WriteKitTag(uint16_t item, const char16_t *param, int32_t number)
{
    IOTagRequest r;
    std::memset(&r, 0, sizeof r);
    r.version = 6;
    r.service = WriteValue;
    r.elementCount = 1;
    r.blockSize = 1;
    r.n1 = IO_SPECIAL_N1;
    r.n4 = item;
    r.param = param;
    r.flags = IO_FLAG_VALIDATED; // a named tag the host has validated
    HVALUE value = hvCreate();
    hvSetI32(value, number);
    r.value = value;
    int answer = drvIO(&r, value);
    hvRelease(value);
    return answer == 1 ? S_OK : E_FAIL;
}

// Offline, the mode parameter, online again: far cheaper than a restart, so
// the fuzzer can switch framings on any run.
void SetMode(int mode)
{
    WriteKitTag(4, nullptr, 0);
    WriteKitTag(5, u"VarnelModbus.ModbusMode", mode);
    WriteKitTag(4, nullptr, 1);
    g_mode = mode;
}

struct Operation {
    bool write;
    uint16_t n2;
};

// Operations of the default table: coils, inputs, registers of every type, BCD,
// text, exception status, file records, 65/3; then writes with 5, 6, 15, 16, 21, 65/1, 65/2.
const Operation kOperations[] = {
    {false, 1},  {false, 2},  {false, 6},  {false, 12}, {false, 13}, {false, 16}, {false, 18},
    {false, 19}, {false, 20}, {false, 21}, {false, 22}, {false, 25}, {false, 26}, {false, 27},
    {false, 28}, {false, 7},  {false, 9},  {false, 60}, {false, 72}, {true, 1},   {true, 6},
    {true, 5},   {true, 11},  {true, 16},  {true, 22},  {true, 60},  {true, 70},  {true, 71},
};
const uint16_t kCounts[] = {1, 1, 2, 3, 5, 8, 13, 125};

} // namespace

// Byte 0: the framing (RTU, ASCII, TCP, or RTU with the CRC appended here, since
// the fuzzer would hardly ever guess one) and the operation; byte 1: the element
// count and N3 (bit or file number); the rest is what the slave answers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    if (!g_plant) {
        g_plant = new ScriptedPlant(u"FuzzLink");
        Start();
        g_plant->responder = [](const Bytes &request) {
            Bytes a = g_answer;
            if (g_mode == 2 && a.size() >= 2 && request.size() >= 2) { // echo the transaction id
                a[0] = request[0];
                a[1] = request[1];
            }
            if (g_appendCrc) AppendCrc16(a);
            return a;
        };
    }
    ForgetExchanges(*g_plant);
    int form = data[0] % 4;
    int mode = form == 3 ? 0 : form;
    g_appendCrc = form == 3;
    if (mode != g_mode) SetMode(mode);
    const Operation &op = kOperations[(data[0] / 4) % (sizeof kOperations / sizeof kOperations[0])];
    uint16_t count = kCounts[data[1] & 7];
    g_answer.assign(data + 2, data + size);
    IOTagRequest r;
    std::memset(&r, 0, sizeof r);
    r.version = 6;
    r.n1 = 1;
    r.n2 = op.n2;
    r.n3 = data[1] >> 3;
    r.n4 = 10;
    r.service = op.write ? (count > 1 ? WriteBlock : WriteValue) : (count > 1 ? ReadBlock : ReadValue);
    r.elementCount = count;
    r.blockSize = count;
    HVALUE value = hvCreate();
    if (op.write) {
        hvDim(value, HV_ARRAY | HV_HVAL, count);
        for (uint16_t i = 0; i < count; ++i) hvSetAtI32(value, i, i * 1000 + 7);
    }
    r.value = value;
    drvIO(&r, value);
    hvRelease(value);
    return 0;
}
