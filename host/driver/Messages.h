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

// Whether the failure of a call was a time-out in which no byte of an answer came.
bool NoByteCame(CallFailureInfo failure);

// The failed call just made, as drvhost tells of it: the driver's reasons
// (its own lines, not the trace), the status, how the driver classed the
// failure, and the status text of the request.
struct FailureReport {
    int32_t status = 0;
    std::vector<std::string> reasons;
    CallFailureInfo failure;
    std::string statusText;

    // "0x80004005"
    std::string StatusHex() const;
    // The driver's reasons (or the first only), or the status's meaning when it gave none.
    std::string Reason(bool firstOnly = false) const;
    // In one line, the reason first: "REASON (status 0x80004005)", then the
    // status text when there is one.
    std::string Line(bool firstOnly = false) const;
};
// The failure of the last call since ClearCapturedLog, with the status text
// of its request (0 for none).
FailureReport CapturedFailure(HVALUE statusText = 0);

// One hint line for a failure with status E_FAIL: after a time-out in which
// no byte came, its likely causes for the link in use (slave is the tag's N1,
// 0 when several tags failed); otherwise the framing that a Modbus TCP slave
// needs, when the settings run RTU or ASCII framing over Ethernet. answeredBy
// is the slave whose answer came instead of the own one (0: none), which
// comes first.
void PrintFailureHint(HostContext &ctx, bool noByte, uint16_t slave, uint16_t answeredBy = 0);

// The slave whose answer came instead, from the failure of a call; 0 when none.
uint16_t AnsweredBy(CallFailureInfo failure);
