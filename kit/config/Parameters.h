// The IO.* configuration parameters and their older names.
#pragma once

#include <cstdint>

struct IOParameterInfo {
    const char16_t *name;
    uint8_t type; // 5 I32, 6 U32, 9 STR
    uint32_t textNumber;
};

extern const IOParameterInfo g_ioParameters[]; // 47 rows, then a null name
constexpr int kIOParameterCount = 47;

void DumpConfiguration(class CConfigData &config);
