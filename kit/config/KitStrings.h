// Numbered texts of the kit services library, as the browser shows them.
#pragma once

#include <cstdint>
#include <string>

// The text with that number, or the fallback (or empty) when there is none.
std::u16string LoadKitString(uint32_t number, const char16_t *fallback);
// Forgets the one-time lookup of the text module, so tests can change the
// library version it depends on.
void ResetKitStringsForTests();
