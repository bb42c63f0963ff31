// The IO.* configuration parameters and their older names.
#pragma once

#include <cstdint>

#include "IOParameters.h"

struct IOParameterInfo {
    // The full dotted key, spelled as the config lookups spell it, such as IO.Log.Enable. It
    // points to a string literal, so nobody frees it. Null is found in the closing row alone.
    const char16_t *name;
    // On/off switches such as IO.Log.Enable use 5 and are tested against 0 when read; periods and
    // port numbers use 6; addresses and file names use 9. The closing row has 0, which is no type.
    uint8_t type; // 5 I32, 6 U32, 9 STR
    // Not derived from the row's position: IO.Serial.InterframeDelayMs has 68 although its
    // neighbours have 28 and 69. The rows use 5 to 44 and 68 to 74, each once, so a row can be
    // moved without changing its number.
    uint32_t textNumber;
};

// The platform's list of the standard parameters feeds both the parameter
// table and the parameter rows of the special-tag table, so the three cannot
// drift apart: X(name, type, default number, default text, text number).
#define KIT_IO_PARAMETERS(X) IO_STANDARD_PARAMETERS(X)

extern const IOParameterInfo g_ioParameters[]; // 47 rows, then a null name
constexpr int kIOParameterCount = kIOStandardParameterCount;

// Pairs an older key with the one used now. SetSettingsHandle passes just the two names to
// RenameProperty, with no factor for the number, so a pair suits a parameter whose unit stayed the
// same, as from IO.msTimeout to IO.TimeoutMs.
struct IOParameterRename {
    // Null ends the loop over the table, so a row with a null here hides the rows after it.
    const char16_t *olderName;
    // Has to match a name in KIT_IO_PARAMETERS exactly. The compiler does not compare the two, so
    // a misspelled key would build and the setting would then be missed by lookups.
    const char16_t *currentName;
};
// No current name appears as an older name in another row, so the rows can be applied in any order
// and none undoes or repeats another.
extern const IOParameterRename g_ioParameterRenames[]; // ends with a null older name

// Needs the trace level of logDriver, otherwise it returns at once. Null values are left out,
// zeros are only counted and secrets are shown masked, so the list in the log can be shorter than
// the count in its heading. Naming the class inside the parameter list declares it, which spares
// this header an include.
void DumpConfiguration(class CConfigData &config);
