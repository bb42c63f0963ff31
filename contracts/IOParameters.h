// The standard IO.* parameters: one list for the platform's defaults, the
// kit's parameter table and the special tags of the parameters.
// X(name, type, default number of I32 and U32, default text of STR, text number)
#pragma once

#include "morrow.h"

// Expands the caller's macro X once per row, in the order listed and with nothing between the
// rows, so X must supply its own comma or semicolon. Number rows carry a null text and STR rows a
// 0, so X has to pick the default by the type: IO.TimeoutMs gives 1000 and nullptr, IO.Type gives
// 0 and "NONE". Text numbers do not follow row position (68 and 69 sit between 28 and 29), so a
// new row needs its own unused number. Adding or removing a row also means changing
// kIOStandardParameterCount, and every row but the last must end in a backslash.
#define IO_STANDARD_PARAMETERS(X)                                                                                      \
    X(u"IO.Type", HV_STR, 0, u"NONE", 5)                                                                               \
    X(u"IO.TimeoutMs", HV_U32, 1000, nullptr, 6)                                                                       \
    X(u"IO.StartOffline", HV_I32, 0, nullptr, 7)                                                                       \
    X(u"IO.ConnectionMode", HV_U32, 0, nullptr, 8)                                                                     \
    X(u"IO.RecoverEnable", HV_I32, 1, nullptr, 9)                                                                      \
    X(u"IO.RecoverPeriodSec", HV_U32, 5, nullptr, 10)                                                                  \
    X(u"IO.GiveUpEnable", HV_I32, 0, nullptr, 11)                                                                      \
    X(u"IO.GiveUpTries", HV_U32, 0, nullptr, 12)                                                                       \
    X(u"IO.InactivityEnable", HV_I32, 0, nullptr, 13)                                                                  \
    X(u"IO.InactivityPeriodSec", HV_U32, 0, nullptr, 14)                                                               \
    X(u"IO.Log.Enable", HV_I32, 0, nullptr, 15)                                                                        \
    X(u"IO.Log.Filename", HV_STR, 0, u"\\Tessel.log", 16)                                                              \
    X(u"IO.Serial.Port", HV_U32, 1, nullptr, 17)                                                                       \
    X(u"IO.Serial.Baudrate", HV_U32, 9600, nullptr, 18)                                                                \
    X(u"IO.Serial.DataBits", HV_U32, 8, nullptr, 19)                                                                   \
    X(u"IO.Serial.StopBits", HV_U32, 0, nullptr, 20)                                                                   \
    X(u"IO.Serial.Parity", HV_U32, 0, nullptr, 21)                                                                     \
    X(u"IO.Serial.RTS", HV_I32, 0, nullptr, 22)                                                                        \
    X(u"IO.Serial.DTR", HV_I32, 0, nullptr, 23)                                                                        \
    X(u"IO.Serial.DelayBeforeMs", HV_U32, 0, nullptr, 24)                                                              \
    X(u"IO.Serial.DelayAfterMs", HV_U32, 0, nullptr, 25)                                                               \
    X(u"IO.Serial.CTSTimeoutMs", HV_U32, 0, nullptr, 26)                                                               \
    X(u"IO.Serial.WaitCTS", HV_I32, 0, nullptr, 27)                                                                    \
    X(u"IO.Serial.InterbyteDelayUs", HV_U32, 0, nullptr, 28)                                                           \
    X(u"IO.Serial.InterframeDelayMs", HV_U32, 0, nullptr, 68)                                                          \
    X(u"IO.Serial.SupressEcho", HV_I32, 0, nullptr, 69)                                                                \
    X(u"IO.TAPI.AcceptIncoming", HV_I32, 0, nullptr, 29)                                                               \
    X(u"IO.TAPI.PhoneNumber", HV_STR, 0, u"", 30)                                                                      \
    X(u"IO.TAPI.ModemID", HV_U32, 0, nullptr, 31)                                                                      \
    X(u"IO.Ethernet.MainIP", HV_STR, 0, u"127.0.0.1", 32)                                                              \
    X(u"IO.Ethernet.MainPort", HV_U32, 502, nullptr, 33)                                                               \
    X(u"IO.Ethernet.MainLocalPortEnable", HV_I32, 0, nullptr, 71)                                                      \
    X(u"IO.Ethernet.MainLocalPort", HV_U32, 0, nullptr, 72)                                                            \
    X(u"IO.Ethernet.BackupEnable", HV_I32, 0, nullptr, 34)                                                             \
    X(u"IO.Ethernet.BackupIP", HV_STR, 0, u"", 35)                                                                     \
    X(u"IO.Ethernet.BackupPort", HV_U32, 0, nullptr, 36)                                                               \
    X(u"IO.Ethernet.BackupLocalPortEnable", HV_I32, 0, nullptr, 73)                                                    \
    X(u"IO.Ethernet.BackupLocalPort", HV_U32, 0, nullptr, 74)                                                          \
    X(u"IO.Ethernet.PingEnable", HV_I32, 0, nullptr, 37)                                                               \
    X(u"IO.Ethernet.PingTimeoutMs", HV_U32, 1000, nullptr, 38)                                                         \
    X(u"IO.Ethernet.PingTries", HV_U32, 1, nullptr, 39)                                                                \
    X(u"IO.Ethernet.Transport", HV_STR, 0, u"TCP", 40)                                                                 \
    X(u"IO.Ethernet.AcceptConnection", HV_I32, 0, nullptr, 41)                                                         \
    X(u"IO.Ethernet.ListenPort", HV_U32, 502, nullptr, 42)                                                             \
    X(u"IO.Ethernet.SupressEcho", HV_I32, 0, nullptr, 70)                                                              \
    X(u"IO.RAS.ATCommand", HV_STR, 0, u"", 43)                                                                         \
    X(u"IO.RAS.CommandTimeoutSec", HV_U32, 30, nullptr, 44)

// How many the list holds.
constexpr int kIOStandardParameterCount = 47;
