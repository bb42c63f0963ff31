// Our driver as a host drives it: loads the plug-in with dlopen and reads
// registers through drvIO over Modbus TCP.
// bench_drvio PLUGIN PORT QUANTITY SECONDS [LIMIT] -> "transactions=N seconds=S"
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driverapi.h"
#include "tessel.h"

// Times register reads through the plug-in's exported C functions, so the cost measured includes
// the driver's own work. Settings are built in a CConfigData, copied into a value handle and
// handed to the driver before drvStartComm. One request record and one result value are then
// reused for each read. A failed read ends the run with no result line.
int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_drvio PLUGIN PORT QUANTITY SECONDS [LIMIT]\n");
        return 2;
    }
    void *h = dlopen(argv[1], RTLD_NOW);
    if (!h) {
        std::fprintf(stderr, "bench_drvio: %s\n", dlerror());
        return 1;
    }
    auto setSettings = reinterpret_cast<PFN_drvSetSettingsHandle>(dlsym(h, "drvSetSettingsHandle"));
    auto start = reinterpret_cast<PFN_drvStartComm>(dlsym(h, "drvStartComm"));
    auto stop = reinterpret_cast<PFN_drvStopComm>(dlsym(h, "drvStopComm"));
    auto io = reinterpret_cast<PFN_drvIO>(dlsym(h, "drvIO"));
    uint32_t port = static_cast<uint32_t>(std::atoi(argv[2]));
    uint16_t qty = static_cast<uint16_t>(std::atoi(argv[3]));
    double seconds = std::atof(argv[4]);
    // Zero means no limit, so the run is ended by time.
    long limit = argc > 5 ? std::atol(argv[5]) : 0;

    HVALUE settings = hvCreate();
    setSettings(settings);
    CConfigData cfg(settings);
    cfg.PutStr(u"IO.Type", u"Ethernet");
    cfg.PutStr(u"IO.Ethernet.MainIP", u"127.0.0.1");
    cfg.PutUInt(u"IO.Ethernet.MainPort", port);
    cfg.PutInt(u"VarnelModbus.ModbusMode", 2);
    cfg.PutInt(u"VarnelModbus.Olderaddr", 0);
    // More string settings, "KEY=VALUE;KEY=VALUE" (the TLS transport's).
    if (const char *more = std::getenv("BENCH_SETTINGS")) {
        std::string list(more);
        // Walks the items by position: "A=1;B=2" gives "A=1" with at moving to 4, then "B=2" with
        // at moving to 8, past the end.
        for (size_t at = 0; at < list.size();) {
            size_t end = list.find(';', at);
            if (end == std::string::npos) end = list.size();
            std::string item = list.substr(at, end - at);
            // Splits at the first '=', so a value may itself contain '='. An item without one is
            // skipped.
            size_t eq = item.find('=');
            if (eq != std::string::npos)
                cfg.PutStr(IOFromUtf8(item.substr(0, eq)).c_str(), IOFromUtf8(item.substr(eq + 1)).c_str());
            at = end + 1;
        }
    }
    if (std::getenv("BENCH_LOG")) {
        cfg.PutInt(u"IO.Log.Enable", 1);
        cfg.PutStr(u"IO.Log.Filename", IOFromUtf8(std::getenv("BENCH_LOG")).c_str());
    }
    cfg.CopyToHVALUE(settings);
    // The handle was first given over empty; this call follows the copy that fills it.
    setSettings(settings);
    if (start(0, 0, 0, 0) != 1) {
        std::fprintf(stderr, "bench_drvio: drvStartComm failed\n");
        return 1;
    }
    IOTagRequest r;
    // Leaves firstElement, the masks, the flags and the pointers at zero.
    std::memset(&r, 0, sizeof r);
    r.version = 6;
    r.service = qty > 1 ? ReadBlock : ReadValue;
    r.elementCount = qty;
    r.blockSize = qty;
    r.n1 = 1;
    r.n2 = 6; // holding register, unsigned 16-bit, in the default operations
    r.n4 = 0;
    HVALUE value = hvCreate();
    r.value = value;
    long n = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    // With a limit the clock is not read between transactions.
    while (limit ? n < limit : std::chrono::steady_clock::now() < end) {
        if (io(&r, value) != 1) {
            std::fprintf(stderr, "bench_drvio: read failed after %ld transactions\n", n);
            return 1;
        }
        ++n;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("transactions=%ld seconds=%.3f\n", n, s);
    hvRelease(value);
    stop(0, 0, 0, 0);
    hvRelease(settings);
    return 0;
}
