// The kit's own special tags (N1 = 65535).
#pragma once

#include "driverapi.h"

struct KitTagElement {
    const char16_t *name;
    uint32_t textNumber;
};

struct KitTagInfo {
    uint32_t group; // 1 kit, 2 modem, 3 Ethernet, 4 parameters; 0 ends the table
    const char16_t *displayName;
    const char16_t *parameter;
    uint32_t textNumber;
    uint32_t valueType;
    uint32_t access; // 1 readable, 2 writable, 4 any element count
    uint16_t count, n1, n2, n3, n4;
    const KitTagElement *elements;
};

enum KitTagAccess : uint32_t { KT_READ = 1, KT_WRITE = 2, KT_ANYCOUNT = 4 };

extern const KitTagInfo g_kitTags[]; // ends with a row of group 0

HRESULT32 LookupKitTag(const char16_t *parameter, IOTagAddress *address);
HRESULT32 CheckKitTag(const IOTagAddress *address);
