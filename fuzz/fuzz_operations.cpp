// The operations text parser with arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ModbusOperations.h"
#include "tessel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::u16string text = IOFromUtf8(std::string_view(reinterpret_cast<const char *>(data), size));
    LoadConfigFile(text);
    return 0;
}
