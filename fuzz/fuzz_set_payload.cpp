// /set payloads of any bytes for tags of any extent: refused with a reason in one line,
// or at least one and at most extent texts, none holding a NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/SetPayload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    size_t extent = size_t(data[0]) << 8 | data[1]; // 0 to 65535, as a tag line's count
    std::string payload(reinterpret_cast<const char *>(data + 2), size - 2);
    std::vector<std::string> texts;
    std::string error;
    if (!SetPayloadTexts(payload, extent, texts, error)) {
        if (error.empty() || error.find_first_of("\r\n") != std::string::npos) std::abort();
        return 0;
    }
    if (texts.empty() || texts.size() > extent || payload.size() > kSetPayloadLimit) std::abort();
    for (const std::string &t : texts)
        if (t.find('\0') != std::string::npos) std::abort();
    return 0;
}
