// Settings values of any shape given to drvSetSettingsHandle and PutBulk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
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
    return 0;
}
