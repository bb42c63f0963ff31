// The IO.* configuration parameters and their older names.
#pragma once

#include <cstdint>

// One row of the parameter table, made from one X line of the list below: X(u"IO.TimeoutMs", 6, 6)
// becomes the row {u"IO.TimeoutMs", 6, 6}, an unsigned parameter with text number 6. A new
// parameter therefore needs one new X line and a higher kIOParameterCount, and no edit of the
// table itself.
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

// One list feeds both the parameter table and the parameter rows of the
// special-tag table, so the two cannot drift apart.
#define KIT_IO_PARAMETERS(X)                                                                                           \
    X(u"IO.Type", 9, 5)                                                                                                \
    X(u"IO.TimeoutMs", 6, 6)                                                                                           \
    X(u"IO.StartOffline", 5, 7)                                                                                        \
    X(u"IO.ConnectionMode", 6, 8)                                                                                      \
    X(u"IO.RecoverEnable", 5, 9)                                                                                       \
    X(u"IO.RecoverPeriodSec", 6, 10)                                                                                   \
    X(u"IO.GiveUpEnable", 5, 11)                                                                                       \
    X(u"IO.GiveUpTries", 6, 12)                                                                                        \
    X(u"IO.InactivityEnable", 5, 13)                                                                                   \
    X(u"IO.InactivityPeriodSec", 6, 14)                                                                                \
    X(u"IO.Log.Enable", 5, 15)                                                                                         \
    X(u"IO.Log.Filename", 9, 16)                                                                                       \
    X(u"IO.Serial.Port", 6, 17)                                                                                        \
    X(u"IO.Serial.Baudrate", 6, 18)                                                                                    \
    X(u"IO.Serial.DataBits", 6, 19)                                                                                    \
    X(u"IO.Serial.StopBits", 6, 20)                                                                                    \
    X(u"IO.Serial.Parity", 6, 21)                                                                                      \
    X(u"IO.Serial.RTS", 5, 22)                                                                                         \
    X(u"IO.Serial.DTR", 5, 23)                                                                                         \
    X(u"IO.Serial.DelayBeforeMs", 6, 24)                                                                               \
    X(u"IO.Serial.DelayAfterMs", 6, 25)                                                                                \
    X(u"IO.Serial.CTSTimeoutMs", 6, 26)                                                                                \
    X(u"IO.Serial.WaitCTS", 5, 27)                                                                                     \
    X(u"IO.Serial.InterbyteDelayUs", 6, 28)                                                                            \
    X(u"IO.Serial.InterframeDelayMs", 6, 68)                                                                           \
    X(u"IO.Serial.SupressEcho", 5, 69)                                                                                 \
    X(u"IO.TAPI.AcceptIncoming", 5, 29)                                                                                \
    X(u"IO.TAPI.PhoneNumber", 9, 30)                                                                                   \
    X(u"IO.TAPI.ModemID", 6, 31)                                                                                       \
    X(u"IO.Ethernet.MainIP", 9, 32)                                                                                    \
    X(u"IO.Ethernet.MainPort", 6, 33)                                                                                  \
    X(u"IO.Ethernet.MainLocalPortEnable", 5, 71)                                                                       \
    X(u"IO.Ethernet.MainLocalPort", 6, 72)                                                                             \
    X(u"IO.Ethernet.BackupEnable", 5, 34)                                                                              \
    X(u"IO.Ethernet.BackupIP", 9, 35)                                                                                  \
    X(u"IO.Ethernet.BackupPort", 6, 36)                                                                                \
    X(u"IO.Ethernet.BackupLocalPortEnable", 5, 73)                                                                     \
    X(u"IO.Ethernet.BackupLocalPort", 6, 74)                                                                           \
    X(u"IO.Ethernet.PingEnable", 5, 37)                                                                                \
    X(u"IO.Ethernet.PingTimeoutMs", 6, 38)                                                                             \
    X(u"IO.Ethernet.PingTries", 6, 39)                                                                                 \
    X(u"IO.Ethernet.Transport", 9, 40)                                                                                 \
    X(u"IO.Ethernet.AcceptConnection", 5, 41)                                                                          \
    X(u"IO.Ethernet.ListenPort", 6, 42)                                                                                \
    X(u"IO.Ethernet.SupressEcho", 5, 70)                                                                               \
    X(u"IO.RAS.ATCommand", 9, 43)                                                                                      \
    X(u"IO.RAS.CommandTimeoutSec", 6, 44)

// The array has no size here, so sizeof cannot give the number of rows outside Parameters.cpp.
// Loop until the name is null, or with an index below kIOParameterCount.
extern const IOParameterInfo g_ioParameters[]; // 47 rows, then a null name
// Leaves out the closing row. Parameters.cpp checks at compile time that the array holds 47 + 1 =
// 48 rows, so a row added to the list without raising this number stops the build.
constexpr int kIOParameterCount = 47;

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
