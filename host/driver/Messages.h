// What drvhost tells on standard error besides the driver's reasons: which
// driver lines are its internal ones, and the hint after a failure.
#pragma once

#include <string>
#include <vector>

#include "Host.h"

// The driver's lines that tell what it did rather than why a call failed
// ("Selected RTU mode!", "drvStartComm(0,0,0,0)"): shown only when asked
// for (--verbose, --log).
bool IsInternalLine(const std::string &line);
void ShowInternalLines(bool show);
bool InternalLinesShown();

// Whether the reasons of a failed call say that no byte of an answer came.
bool NoByteCame(CallFailureInfo failure, const std::vector<std::string> &reasons);

// One hint line for a failure with status E_FAIL: after a time-out in which
// no byte came, its likely causes for the link in use (slave is the tag's N1,
// 0 when several tags failed); otherwise the framing that a Modbus TCP slave
// needs, when the settings run RTU or ASCII framing over Ethernet. answeredBy
// is the slave whose answer came instead of the own one (0: none), which
// comes first.
void PrintFailureHint(HostContext &ctx, bool noByte, uint16_t slave, uint16_t answeredBy = 0);

// The slave whose answer came instead, from the failure of a call; 0 when none.
uint16_t AnsweredBy(CallFailureInfo failure);
