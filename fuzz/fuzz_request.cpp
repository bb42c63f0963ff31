// IOTagRequest records of every version handed to drvIO. Pointer fields are
// the host's contract (valid or null), so the fuzzer chooses among valid ones;
// every number and handle field is arbitrary.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzSlave.h"
#include "driverapi.h"
#include "tessel.h"

namespace {

struct Blob : IUnknownLike {
    HRESULT32 QueryInterface(const IOGUID &, void **out) override
    {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
};

ScriptedPlant *g_plant;
Bytes g_answer;
bool g_appendCrc = false;
Blob g_blob;
const char16_t kName[] = u"IO.Log.Filename";
const char16_t kEmpty[] = u"";

// The fuzzed answer, or an echo of the request when there is none (the right
// answer to the single writes).
Bytes Answer(const Bytes &request)
{
    if (g_answer.empty()) return request;
    Bytes a = g_answer;
    if (g_appendCrc) AppendCrc16(a);
    return a;
}

void WriteWorkOnline(int32_t on)
{
    IOTagRequest r;
    std::memset(&r, 0, sizeof r);
    r.version = 6;
    r.service = WriteValue;
    r.elementCount = 1;
    r.blockSize = 1;
    r.n1 = IO_SPECIAL_N1;
    r.n4 = 4;
    HVALUE value = hvCreate();
    hvSetI32(value, on);
    r.value = value;
    drvIO(&r, value);
    hvRelease(value);
}

// Offline and online again after every input: that ends the download threads
// a request may have started and undoes a request that took the driver offline.
void Reconnect()
{
    WriteWorkOnline(0);
    WriteWorkOnline(1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    if (!g_plant) {
        g_plant = new ScriptedPlant(u"FuzzLink");
        g_plant->responder = Answer;
        StartOnFuzzLink(0);
    }
    ForgetExchanges(*g_plant);
    uint8_t pointers = data[0];
    alignas(8) uint8_t record[sizeof(IOTagRequest)] = {};
    std::memcpy(record, data + 1, std::min(size - 1, sizeof record));
    // Past the record: the slave's answer, its CRC appended here when bit 7 asks.
    g_answer.assign(data + std::min(size, 1 + sizeof record), data + size);
    g_appendCrc = pointers & 128;
    auto *r = reinterpret_cast<IOTagRequest *>(record);
    if (r->version >= 3) {
        r->blob = (pointers & 1) ? &g_blob : nullptr;
        r->name = (pointers & 2) ? kName : ((pointers & 4) ? kEmpty : nullptr);
        r->param = (pointers & 8) ? kName : ((pointers & 16) ? kEmpty : nullptr);
    }
    HVALUE value = hvCreate();
    if (pointers & 32) hvDim(value, HV_ARRAY | HV_HVAL, 3);
    if (!(pointers & 64)) r->value = value;
    if (r->version < 3) {
        // An old record is only as long as its layout: 36 bytes packed, 40
        // aligned. On the heap at its exact size, a read past it is reported.
        bool aligned = !(r->service & 32) && std::all_of(record + 20, record + 30, [](uint8_t b) { return b == 0; });
        const size_t length = aligned ? 40 : 36;
        std::unique_ptr<uint8_t[]> old(new uint8_t[length]);
        std::memcpy(old.get(), record, length);
        drvIO(reinterpret_cast<IOTagRequest *>(old.get()), value);
    } else {
        drvIO(r, value);
    }
    hvRelease(value);
    Reconnect();
    return 0;
}
