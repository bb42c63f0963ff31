// The serial physical layer: a termios line opened exclusively, with the
// line timing of RS-232 and two-wire RS-485 adapters.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "PhysicalLayers.h"
#include "LinkBase.h"
#include "SerialBaud.h"

namespace {

struct BaudRate {
    uint32_t rate;
    speed_t code;
};

constexpr BaudRate kBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

constexpr tcflag_t kDataBits[] = {CS5, CS6, CS7, CS8};

// Parity 0 none, 1 odd, 2 even, 3 mark, 4 space.
constexpr tcflag_t kParity[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD, PARENB | CMSPAR};

bool NoModemLines(int err) { return err == ENOTTY || err == EINVAL; }

const char *const kParityNames[] = {"none", "odd", "even", "mark", "space"};

// The parity a c_cflag gives, as an index of kParity; -1 for none of them.
int ParityOf(tcflag_t cflag)
{
    const tcflag_t bits = cflag & (PARENB | PARODD | CMSPAR);
    for (int i = 0; i < 5; ++i)
        if (bits == kParity[i] || (i == 0 && !(cflag & PARENB))) return i;
    return -1;
}

// A rate the UART keeps within the tolerance of an asynchronous line.
bool CloseRate(uint32_t asked, uint32_t got)
{
    return got && (got > asked ? got - asked : asked - got) * 100 <= asked * 3;
}

constexpr int64_t kNsPerMs = 1000000;
// Above 19200 baud the silent interval is fixed, as the serial line guide has it.
constexpr uint32_t kFixedIntervalAbove = 19200;
constexpr int64_t kFixedIntervalNs = 1750000;
// Every microsecond of the interval that the wake-up overshoots is lost to
// throughput: this much of it is waited for awake. A wake-up comes within
// the default timer slack (50 us) and some tens of microseconds; waiting
// longer awake costs CPU and gains nothing.
constexpr int64_t kSilenceSpinNs = 100000;

// The time one character takes on the line: start bit, data bits, parity bit
// and stop bits; one and a half stop bits go out as two (see OpenLink).
int64_t CharacterNs(uint32_t baud, uint32_t dataBits, uint32_t parity, uint32_t stopBits)
{
    const int64_t bits = 1 + int64_t(dataBits) + (parity ? 1 : 0) + (stopBits ? 2 : 1);
    return (bits * 1000000000 + baud / 2) / int64_t(baud);
}

class CSerialLink : public CLinkBase {
public:
    CSerialLink(CConfigData &config, IIOHost *host) : CLinkBase(config, host, kSourceSerial)
    {
        std::u16string device;
        if (config.GetStr(u"IO.Serial.Device", device) && !device.empty()) {
            m_path = IOToUtf8(device);
        } else {
            m_port = config.GetUInt(u"IO.Serial.Port", 1);
            m_path = "/dev/ttyS" + std::to_string(m_port ? m_port - 1 : 0);
        }
        m_baud = config.GetUInt(u"IO.Serial.Baudrate", 9600);
        m_dataBits = config.GetUInt(u"IO.Serial.DataBits", 8);
        m_stopBits = config.GetUInt(u"IO.Serial.StopBits", 0);
        m_parity = config.GetUInt(u"IO.Serial.Parity", 0);
        m_rts = config.GetInt(u"IO.Serial.RTS", 0) != 0;
        m_dtr = config.GetInt(u"IO.Serial.DTR", 0) != 0;
        m_delayBeforeMs = config.GetUInt(u"IO.Serial.DelayBeforeMs", 0);
        m_delayAfterMs = config.GetUInt(u"IO.Serial.DelayAfterMs", 0);
        m_waitCts = config.GetInt(u"IO.Serial.WaitCTS", 0) != 0;
        m_ctsTimeoutMs = config.GetUInt(u"IO.Serial.CTSTimeoutMs", 0);
        m_interbyteUs = config.GetUInt(u"IO.Serial.InterbyteDelayUs", 0);
        m_interframeMs = config.GetUInt(u"IO.Serial.InterframeDelayMs", 0);
        m_suppressEcho = config.GetInt(u"IO.Serial.SupressEcho", 0) != 0;
        m_keepSilence = config.GetInt(u"IO.Serial.SilentInterval", 1) != 0;
        m_turnaroundMs = config.GetUInt(u"IO.Serial.TurnaroundDelayMs", 100);
        // Line noise and other stations' late answers come at any time; one
        // flush is nothing beside a frame's time on the wire.
        m_alwaysDrain = true;
        // An answer takes long on the line: the quiet time before the next
        // frame follows its last byte, and its values take its arrival time.
        m_endReading = true;
    }

    HRESULT32 Start()
    {
        if (m_port == 0) {
            Log(logDriver, u"Serial: port number 0 is not valid");
            return E_INVALIDARG;
        }
        if (m_baud == 0) {
            Log(logDriver, u"Serial: baud rate 0 is not valid");
            return E_INVALIDARG;
        }
        if (m_dataBits < 5 || m_dataBits > 8) {
            Log(logDriver, u"Serial: %u data bits are not supported", m_dataBits);
            return E_INVALIDARG;
        }
        if (m_parity >= sizeof kParity / sizeof kParity[0]) {
            Log(logDriver, u"Serial: parity %u is not valid", m_parity);
            return E_INVALIDARG;
        }
        if (m_stopBits > 2) {
            Log(logDriver, u"Serial: stop bits %u is not valid", m_stopBits);
            return E_INVALIDARG;
        }
        m_charNs = CharacterNs(m_baud, m_dataBits, m_parity, m_stopBits);
        m_silentNs = m_baud > kFixedIntervalAbove ? kFixedIntervalNs : (7 * m_charNs + 1) / 2;
        int fd = -1;
        HRESULT32 hr = OpenLink(&fd);
        if (Failed(hr)) return hr;
        InstallConnection(fd, false);
        return StartWorker(false);
    }

protected:
    HRESULT32 OpenLink(int *out) override
    {
        int fd = open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return OpenFailed(errno, -1);
        // TIOCEXCL keeps other openers out; the lock also covers other users of flock.
        ioctl(fd, TIOCEXCL);
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) return OpenFailed(errno, fd);
        termios original{};
        if (tcgetattr(fd, &original) < 0) return OpenFailed(errno, fd);
        termios t = original;
        cfmakeraw(&t);
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
        t.c_cflag |= CLOCAL | CREAD | kDataBits[m_dataBits - 5] | kParity[m_parity];
        // One and a half stop bits do not exist in termios; two come closest.
        if (m_stopBits) t.c_cflag |= CSTOPB;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        speed_t code = 0;
        for (const auto &b : kBaudRates)
            if (b.rate == m_baud) code = b.code;
        if (code) {
            cfsetispeed(&t, code);
            cfsetospeed(&t, code);
        }
        if (tcsetattr(fd, TCSANOW, &t) < 0) return OpenFailed(errno, fd, &original);
        if (!code) {
            if (int err = SetCustomBaudRate(fd, m_baud)) return OpenFailed(err, fd, &original);
        }
        // tcsetattr succeeds when the port took any of the settings: what it
        // kept is read back, and a line at other settings than the slave's is refused.
        if (HRESULT32 hr = CheckTaken(fd, original); Failed(hr)) return hr;
        int rts = TIOCM_RTS, dtr = TIOCM_DTR;
        if ((ioctl(fd, m_rts ? TIOCMBIS : TIOCMBIC, &rts) < 0 && !NoModemLines(errno)) ||
            (ioctl(fd, m_dtr ? TIOCMBIS : TIOCMBIC, &dtr) < 0 && !NoModemLines(errno)))
            return OpenFailed(errno, fd, &original);
        tcflush(fd, TCIOFLUSH);
        // The port gets these back when the link lets it go.
        m_original = original;
        m_originalFd = fd;
        *out = fd;
        return S_OK;
    }

    void CloseConnection(int fd) override
    {
        if (fd == m_originalFd) {
            // What we sent is on its way out before the line changes under it.
            tcdrain(fd);
            tcsetattr(fd, TCSANOW, &m_original);
            m_originalFd = -1;
        }
        close(fd);
    }

    HRESULT32 SendFrame(const uint8_t *data, size_t size) override
    {
        const bool silence = KeepsSilence();
        const int64_t interframeNs = int64_t(m_interframeMs) * kNsPerMs;
        int64_t quietUntil = m_interframeMs ? LastUseNs() + interframeNs : 0;
        if (silence && m_lineEndNs) quietUntil = m_lineEndNs + m_silentNs + interframeNs;
        if (m_turnaroundUntilNs > quietUntil) quietUntil = m_turnaroundUntilNs;
        // Most of the interval has passed while the answer was parsed: only the rest is waited for.
        if (quietUntil > Now()) SleepUntil(quietUntil, kSilenceSpinNs);
        if (m_waitCts && !WaitCts()) {
            Log(logDriver, u"%hs: CTS not set within %u ms", m_path.c_str(), m_ctsTimeoutMs);
            return E_FAIL;
        }
        if (m_delayBeforeMs) SleepFor(m_delayBeforeMs);
        HRESULT32 hr = S_OK;
        int64_t lastWriteAt = 0;
        size_t lastWriteBytes = size;
        if (m_interbyteUs) {
            lastWriteBytes = 1;
            for (size_t i = 0; i < size && Succeeded(hr); ++i) {
                if (i) std::this_thread::sleep_for(std::chrono::microseconds(m_interbyteUs));
                lastWriteAt = Now();
                hr = WriteAll(data + i, 1);
            }
        } else {
            lastWriteAt = Now();
            hr = WriteAll(data, size);
        }
        if (Failed(hr)) return hr;
        // Our frame ends when the UART has sent it, not when write() returned;
        // a pty drains at once, but no line sends faster than its characters.
        if (silence || !m_answerDue || m_delayAfterMs) tcdrain(m_fd);
        m_lineEndNs = std::max(Now(), lastWriteAt + int64_t(lastWriteBytes) * m_charNs);
        // A broadcast gets no answer: the slaves get the turnaround delay to act on it.
        m_turnaroundUntilNs = !m_answerDue && m_turnaroundMs ? m_lineEndNs + int64_t(m_turnaroundMs) * kNsPerMs : 0;
        if (m_delayAfterMs) SleepFor(m_delayAfterMs);
        return hr;
    }

    ssize_t ReadSome(uint8_t *buffer, size_t size) override
    {
        ssize_t r = read(m_fd, buffer, size);
        // The last byte received ends the frame on the line; it came at the latest now.
        if (r > 0) m_lineEndNs = Now();
        return r;
    }

    size_t DropPendingInput() override
    {
        // Bytes that came since the last read (noise, a late answer) may still
        // be on the line: the interval counts from here.
        int pending = 0;
        const bool some = ioctl(m_fd, FIONREAD, &pending) == 0 && pending > 0;
        if (some && KeepsSilence()) m_lineEndNs = Now();
        tcflush(m_fd, TCIFLUSH);
        return some ? size_t(pending) : 0;
    }

    // The rest of a read comes at the line's pace: wait for all but the last
    // two of the missing bytes, so that the frame's last byte is still read
    // as soon as it is there and gives its time to the interval.
    int64_t PieceWaitNs(uint32_t missing) const override { return missing > 2 ? int64_t(missing - 2) * m_charNs : 0; }

    const char *PeerName() const override { return m_path.c_str(); }

private:
    // The silent interval of RTU; ASCII frames have their own delimiters.
    bool KeepsSilence() const { return m_keepSilence && LogGetMode() != 2; }

    // The settings the port did not take, from what it holds after they were set.
    std::string Refused(int fd, const termios &got) const
    {
        std::string refused;
        auto add = [&](const std::string &what) { refused += (refused.empty() ? "" : ", ") + what; };
        const uint32_t rate = ReadBaudRate(fd);
        if (rate && !CloseRate(m_baud, rate))
            add(std::to_string(m_baud) + " baud (it is at " + std::to_string(rate) + ")");
        const tcflag_t size = got.c_cflag & CSIZE;
        if (size != kDataBits[m_dataBits - 5]) {
            unsigned kept = 5;
            for (unsigned i = 0; i < 4; ++i)
                if (kDataBits[i] == size) kept = 5 + i;
            add(std::to_string(m_dataBits) + " data bits (it keeps " + std::to_string(kept) + ")");
        }
        const int parity = ParityOf(got.c_cflag);
        if (parity != int(m_parity))
            add(std::string("parity ") + kParityNames[m_parity] + " (it keeps " +
                (parity >= 0 ? kParityNames[parity] : "another") + ")");
        if (bool(got.c_cflag & CSTOPB) != (m_stopBits != 0))
            add(std::string(m_stopBits ? "2" : "1") + " stop bits (it keeps " + (got.c_cflag & CSTOPB ? "2" : "1") +
                ")");
        return refused;
    }

    HRESULT32 CheckTaken(int fd, const termios &original)
    {
        termios got{};
        if (tcgetattr(fd, &got) < 0) return OpenFailed(errno, fd, &original);
        const std::string refused = Refused(fd, got);
        if (refused.empty()) return S_OK;
        tcsetattr(fd, TCSANOW, &original);
        close(fd);
        Notify(kEventConnectFailed, EINVAL, u"Serial: %hs does not take %hs", m_path.c_str(), refused.c_str());
        return StatusFromErrno(EINVAL);
    }

    // original: the settings the port had, which it gets back.
    HRESULT32 OpenFailed(int err, int fd, const termios *original = nullptr)
    {
        if (fd >= 0 && original) tcsetattr(fd, TCSANOW, original);
        if (fd >= 0) close(fd);
        Notify(kEventConnectFailed, err, u"Serial: cannot open %hs (%hs)", m_path.c_str(), strerror(err));
        return StatusFromErrno(err);
    }

    // Sleeps that Close cuts short.
    void SleepFor(uint32_t ms)
    {
        int err;
        WaitReady(-1, 0, int(std::min<uint32_t>(ms, INT32_MAX)), &err);
    }

    bool WaitCts()
    {
        int64_t deadline = Now() + int64_t(m_ctsTimeoutMs) * 1000000;
        for (;;) {
            int lines = 0;
            if (ioctl(m_fd, TIOCMGET, &lines) < 0) return NoModemLines(errno);
            if (lines & TIOCM_CTS) return true;
            if (Now() >= deadline || Stopping()) return false;
            SleepFor(1);
        }
    }

    std::string m_path;
    uint32_t m_port = 1;
    uint32_t m_baud, m_dataBits, m_stopBits, m_parity;
    bool m_rts, m_dtr;
    uint32_t m_delayBeforeMs, m_delayAfterMs;
    bool m_waitCts;
    uint32_t m_ctsTimeoutMs;
    uint32_t m_interbyteUs, m_interframeMs;
    bool m_keepSilence;
    uint32_t m_turnaroundMs;
    int64_t m_charNs = 0, m_silentNs = 0;
    // Under the I/O lock: the end of the previous frame on the line (our own
    // or the last byte received), and when the turnaround after a broadcast ends.
    int64_t m_lineEndNs = 0;
    int64_t m_turnaroundUntilNs = 0;
    // The port's settings before the link set its own, for the connection m_originalFd.
    termios m_original{};
    int m_originalFd = -1;
};

} // namespace

HRESULT32 CreateSerialInterface(CConfigData &config, IIOHost *host, IIOInterface **out)
{
    return CreateLink<CSerialLink>(config, host, out);
}
