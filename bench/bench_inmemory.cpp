// drvIO one-register reads over the in-memory link, for counting
// instructions per read with callgrind: bench_inmemory COUNT [LOGFILE]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ScriptedLink.h"
#include "driverapi.h"
#include "tessel.h"

int main(int argc, char **argv)
{
    long count = argc > 1 ? std::atol(argv[1]) : 1000;
    ScriptedPlant plant(u"Memory");
    // Modbus TCP answer of one register holding 42, transaction id echoed.
    plant.responder = [](const Bytes &q) {
        Bytes a = {q[0], q[1], 0, 0, 0, 5, q[6], 3, 2, 0, 42};
        return a;
    };
    HVALUE settings = hvCreate();
    drvSetSettingsHandle(settings);
    CConfigData cfg(settings);
    cfg.PutStr(u"IO.Type", u"Memory");
    cfg.PutInt(u"VarnelModbus.ModbusMode", 2);
    cfg.PutInt(u"VarnelModbus.Olderaddr", 0);
    if (argc > 2) {
        cfg.PutInt(u"IO.Log.Enable", 1);
        cfg.PutStr(u"IO.Log.Filename", IOFromUtf8(argv[2]).c_str());
    }
    cfg.CopyToHVALUE(settings);
    drvSetSettingsHandle(settings);
    if (drvStartComm(0, 0, 0, 0) != 1) return 1;
    IOTagRequest r;
    std::memset(&r, 0, sizeof r);
    r.version = 6;
    r.service = ReadValue;
    r.elementCount = 1;
    r.blockSize = 1;
    r.n1 = 1;
    r.n2 = 6;
    HVALUE value = hvCreate();
    r.value = value;
    for (long i = 0; i < count; ++i)
        if (drvIO(&r, value) != 1) return 1;
    hvRelease(value);
    drvStopComm(0, 0, 0, 0);
    hvRelease(settings);
    std::printf("reads=%ld\n", count);
    return 0;
}
