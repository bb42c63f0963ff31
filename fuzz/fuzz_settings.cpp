// Settings values of any shape given to drvSetSettingsHandle and PutBulk; then,
// with the bytes left, known keys set to fuzzed values for a session of reads
// and writes against the RTU slave.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSlave.h"
#include "driverapi.h"
#include "tessel.h"

namespace {

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t Byte() { return n ? (--n, *p++) : 0; }
    std::string Text()
    {
        size_t len = Byte() % 24;
        std::string s;
        while (len-- && n) s += static_cast<char>(Byte());
        return s;
    }
};

// The keys a session reads. The log, the link type and the swap delay are the
// harness's own (a log file per input, a real link, an hour of sleep help nobody).
const char16_t *const kSessionKeys[] = {
    u"VarnelModbus.ModbusMode",
    u"VarnelModbus.Olderaddr",
    u"VarnelModbus.ConfigFile",
    u"VarnelModbus.UseDefaultSlaveAddress",
    u"VarnelModbus.DefaultSlaveAddress",
    u"VarnelModbus.WaitSilenceOnError",
    u"VarnelModbus.EnableCMSAddressing",
    u"VarnelModbus.EnCustomizeMaxPDUSize",
    u"VarnelModbus.MaxPDUSize",
    u"IO.StartOffline",
    u"IO.TimeoutMs",
    u"IO.msTimeout",
    u"IO.RecoverEnable",
    u"IO.GiveUpEnable",
    u"IO.GiveUpTries",
};

// A value built from the bytes: scalars, texts, arrays, lists, nested, depth-bounded.
HVALUE Build(Reader &rd, int depth)
{
    HVALUE v = hvCreate();
    uint8_t kind = rd.Byte();
    switch (depth > 3 ? kind % 6 : kind % 9) {
    case 0: break;
    case 1: hvSetI32(v, static_cast<int32_t>(rd.Byte() * 16777619u)); break;
    case 2: hvSetU32(v, rd.Byte()); break;
    case 3: hvSetR64(v, rd.Byte() / 3.0); break;
    case 4: hvSetSTR(v, rd.Text().c_str()); break;
    case 5: hvSetSTR(v, ("IO." + rd.Text()).c_str()); break;
    case 6: { // a pair
        hvDim(v, HV_ARRAY | HV_HVAL, rd.Byte() % 4);
        for (uint32_t i = 0; i < hvGetArraySize(v); ++i) {
            HVALUE e = Build(rd, depth + 1);
            hvSetAtHVALUE(v, i, e);
            hvRelease(e);
        }
        break;
    }
    case 7: { // a list
        hvDim(v, HV_LIST, 0);
        uint8_t items = rd.Byte() % 6;
        while (items--) {
            HVALUE e = Build(rd, depth + 1);
            hvAddTail(v, e);
            hvRelease(e);
        }
        break;
    }
    default: hvDim(v, static_cast<uint8_t>(HV_ARRAY | (rd.Byte() % 13)), rd.Byte() % 5); break;
    }
    return v;
}

// A session value: mostly numbers across the whole 32-bit range, sometimes text.
HVALUE BuildSetting(Reader &rd)
{
    HVALUE v = hvCreate();
    uint8_t kind = rd.Byte();
    uint32_t number = uint32_t(rd.Byte()) << 24 | uint32_t(rd.Byte()) << 16 | uint32_t(rd.Byte()) << 8 | rd.Byte();
    switch (kind % 5) {
    case 0: hvSetI32(v, static_cast<int32_t>(number)); break;
    case 1: hvSetI32(v, static_cast<int8_t>(number)); break;
    case 2: hvSetU32(v, number); break;
    case 3: hvSetR64(v, static_cast<int32_t>(number) / 7.0); break;
    default: hvSetSTR(v, rd.Text().c_str()); break;
    }
    return v;
}

ScriptedPlant *g_plant;

struct Tag {
    uint16_t service, n2, count;
};

// A single register, split block reads of registers and coils, a split write.
const Tag kSessionTags[] = {
    {ReadValue, 3, 1},   {ReadBlock, 11, 300},  {ReadBlock, 1, 2001},
    {ReadBlock, 18, 40}, {WriteBlock, 11, 150}, {WriteValue, 3, 1},
};

void RunTags();

void RunSession(Reader &rd)
{
    HVALUE settings = hvCreate();
    drvSetSettingsHandle(settings); // an empty value comes back with the defaults
    CConfigData cfg(settings);
    for (uint8_t pairs = rd.Byte() % 6; pairs--;) {
        const char16_t *key = kSessionKeys[rd.Byte() % (sizeof kSessionKeys / sizeof kSessionKeys[0])];
        HVALUE value = BuildSetting(rd);
        cfg.PutHVALUE(key, value);
        hvRelease(value);
    }
    cfg.PutStr(u"IO.Type", u"FuzzLink");
    cfg.PutInt(u"IO.Log.Enable", 0);
    cfg.PutInt(u"VarnelModbus.UseSwapAddressDelay", 0);
    cfg.CopyToHVALUE(settings);
    drvSetSettingsHandle(settings);
    if (drvStartComm(0, 0, 0, 0) == 1) RunTags();
    drvStopComm(0, 0, 0, 0);
    drvSetSettingsHandle(0);
    hvRelease(settings);
}

void RunTags()
{
    for (const Tag &tag : kSessionTags) {
        IOTagRequest r;
        std::memset(&r, 0, sizeof r);
        r.version = 6;
        r.service = tag.service;
        r.elementCount = tag.count;
        r.blockSize = tag.service == ReadValue || tag.service == WriteValue ? 1 : tag.count;
        r.n1 = 1;
        r.n2 = tag.n2;
        r.n4 = 1;
        HVALUE value = hvCreate();
        if (tag.service == WriteBlock || tag.service == WriteValue) {
            hvDim(value, HV_ARRAY | HV_HVAL, tag.count);
            for (uint16_t i = 0; i < tag.count; ++i) hvSetAtI32(value, i, i);
        }
        r.value = value;
        drvIO(&r, value);
        hvRelease(value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_plant) {
        g_plant = new ScriptedPlant(u"FuzzLink");
        g_plant->responder = FuzzSlaveAnswer;
    }
    ForgetExchanges(*g_plant);
    Reader rd{data, size};
    HVALUE v = Build(rd, 0);
    drvSetSettingsHandle(v);
    CConfigData cfg;
    std::u16string error;
    std::vector<std::u16string> names;
    cfg.PutBulk(v, error, names);
    CConfigData copy(v);
    copy.CopyToHVALUE(v);
    drvSetSettingsHandle(0);
    hvRelease(v);
    if (rd.n) RunSession(rd);
    return 0;
}
