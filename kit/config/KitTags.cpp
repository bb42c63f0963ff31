#include "KitTags.h"

const KitTagInfo g_kitTags[] = {{0, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, nullptr}};

HRESULT32 LookupKitTag(const char16_t *, IOTagAddress *) { return E_INVALIDARG; }
HRESULT32 CheckKitTag(const IOTagAddress *) { return E_INVALIDARG; }
