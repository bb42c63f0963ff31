// Arbitrary bytes from the slave after a valid request, for each layer form.
// Byte 0 picks the framing and the operation; the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ScriptedLink.h"
#include "driverapi.h"
#include "tessel.h"

namespace {

ScriptedPlant *g_plant;
int g_mode = -1;
Bytes g_answer;

void Start()
{
    HVALUE settings = hvCreate();
    drvSetSettingsHandle(settings);
    CConfigData cfg(settings);
    cfg.PutStr(u"IO.Type", u"FuzzLink");
    cfg.PutInt(u"VarnelModbus.WaitSilenceOnError", 1);
    cfg.CopyToHVALUE(settings);
    drvSetSettingsHandle(settings);
    drvStartComm(0, 0, 0, 0);
    hvRelease(settings);
}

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    if (!g_plant) {
        g_plant = new ScriptedPlant(u"FuzzLink");
        Start();
        g_plant->responder = [](const Bytes &request) {
            Bytes a = g_answer;
            if (g_mode == 2 && a.size() >= 2 && request.size() >= 2) { // echo the transaction id
                a[0] = request[0];
                a[1] = request[1];
            }
            return a;
        };
    }
    g_plant->sent.clear(); // a growing record would trip the leak check on every run
    int mode = data[0] % 3;
    if (mode != g_mode) SetMode(mode);
    // Operations of the default table: coils, registers, 32-bit, float, BCD, text, status, file, 65/3, and writes.
    static const uint16_t ops[] = {1, 2, 6, 12, 16, 18, 20, 22, 25, 7, 60, 72, 26, 9, 27};
    static const uint16_t writeOps[] = {6, 11, 16, 5, 60, 70};
    uint8_t pick = data[0] / 3;
    g_answer.assign(data + 1, data + size);
    IOTagRequest r;
    std::memset(&r, 0, sizeof r);
    r.version = 6;
    bool write = pick & 0x40;
    r.n1 = 1;
    r.n2 = write ? writeOps[pick % 6] : ops[pick % 15];
    r.n4 = 10;
    uint16_t count = 1 + (pick & 0x30) / 4;
    r.service = write ? (count > 1 ? WriteBlock : WriteValue) : (count > 1 ? ReadBlock : ReadValue);
    r.elementCount = count;
    r.blockSize = count;
    HVALUE value = hvCreate();
    if (write) {
        hvDim(value, HV_ARRAY | HV_HVAL, count);
        for (uint16_t i = 0; i < count; ++i) hvSetAtI32(value, i, i * 1000 + 7);
    }
    r.value = value;
    drvIO(&r, value);
    hvRelease(value);
    return 0;
}
