#include "Messages.h"

#include <atomic>
#include <cstdio>
#include <iterator>

namespace {

// Beginnings of the driver's lines about its own course.
const char *const kInternalLines[] = {
    "drvStartComm(",
    "drvStopComm(",
    "drvGetStatus(",
    "drvSetStatus(",
    "Selected RTU mode!",
    "Selected ASCII mode!",
    "Selected ModbusTCP protocol!",
    "Destroying ModbusLayer...",
    "Driver name:",
    "TesselLib version",
    "Current configuration (",
    "  - ",
    "SOE destructor...",
};

std::atomic<bool> g_showInternal{false};

const char *const kParities[] = {"none", "odd", "even", "mark", "space"};
const char *const kStopBits[] = {"1", "1.5", "2"};

template <size_t N> const char *Named(const char *const (&names)[N], uint32_t i) { return i < N ? names[i] : "?"; }

std::string SlaveText(uint16_t slave) { return slave ? "N1=" + std::to_string(slave) : "N1"; }

} // namespace

bool IsInternalLine(const std::string &line)
{
    for (const char *start : kInternalLines)
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

void ShowInternalLines(bool show) { g_showInternal = show; }
bool InternalLinesShown() { return g_showInternal; }

bool NoByteCame(CallFailureInfo failure) { return failure.kind == CallFailure::TimeOut && failure.silent; }

std::string FailureReport::StatusHex() const
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(status));
    return hex;
}

std::string FailureReport::Reason(bool firstOnly) const
{
    if (reasons.empty()) return StatusMeaning(status);
    return firstOnly ? reasons.front() : ReasonsText(reasons);
}

std::string FailureReport::Line(bool firstOnly) const
{
    std::string line = Reason(firstOnly) + " (status " + StatusHex() + ")";
    if (!statusText.empty()) line += " (status text: " + statusText + ")";
    return line;
}

FailureReport CapturedFailure(HVALUE statusText)
{
    FailureReport r;
    r.status = LastCapturedStatus();
    r.reasons = CapturedReasons();
    r.failure = LastCapturedFailure();
    if (statusText && hvGetType(statusText) == HV_STR) {
        char buf[2048];
        if (hvGetSTR(statusText, buf, sizeof buf)) r.statusText = buf;
    }
    return r;
}

uint16_t AnsweredBy(CallFailureInfo failure) { return failure.kind == CallFailure::WrongSlave ? failure.slave : 0; }

void PrintFailureHint(HostContext &ctx, bool noByte, uint16_t slave, uint16_t answeredBy)
{
    if (answeredBy) {
        std::fprintf(stderr,
                     "drvhost: hint: an answer of slave %u came and was ignored: check the slave address (%s); "
                     "another slave may answer to it too\n",
                     unsigned(answeredBy), SlaveText(slave).c_str());
        return;
    }
    CConfigData cfg(ctx.settings);
    std::u16string type16;
    cfg.GetStr(u"IO.Type", type16);
    const int32_t mode = cfg.GetInt(u"VarnelModbus.ModbusMode", 0);
    const bool ethernet = IOCompareNoCase(type16, u"Ethernet") == 0;
    if (noByte) {
        if (IOCompareNoCase(type16, u"Serial") == 0) {
            std::fprintf(stderr,
                         "drvhost: hint: no byte came back: check the slave address (%s) and that the line settings "
                         "(%u baud, parity %s, %u data bits, stop bits %s) and the framing (%s) are the slave's\n",
                         SlaveText(slave).c_str(), cfg.GetUInt(u"IO.Serial.Baudrate", 0),
                         Named(kParities, cfg.GetUInt(u"IO.Serial.Parity", 0)), cfg.GetUInt(u"IO.Serial.DataBits", 0),
                         Named(kStopBits, cfg.GetUInt(u"IO.Serial.StopBits", 0)), mode == 1 ? "ASCII" : "RTU");
        } else if (ethernet && (mode == 0 || mode == 1)) {
            std::fprintf(stderr,
                         "drvhost: hint: no byte came back: check the slave address (%s) of the device behind the "
                         "gateway, and the gateway's %s framing and serial line settings; a device that speaks "
                         "Modbus TCP itself needs VarnelModbus.ModbusMode=2\n",
                         SlaveText(slave).c_str(), mode == 1 ? "ASCII" : "RTU");
        } else {
            std::fprintf(stderr,
                         "drvhost: hint: no byte came back: check the slave address (%s, the unit id a gateway "
                         "forwards to) and that the device at the address and port answers Modbus TCP\n",
                         SlaveText(slave).c_str());
        }
        return;
    }
    if (!ethernet || (mode != 0 && mode != 1)) return;
    std::fprintf(stderr,
                 "drvhost: hint: IO.Type is Ethernet with %s framing (VarnelModbus.ModbusMode=%d); a Modbus TCP "
                 "slave needs TCP framing: --target tcp://HOST[:PORT] or -s VarnelModbus.ModbusMode=2\n",
                 mode == 1 ? "ASCII" : "RTU", static_cast<int>(mode));
}
