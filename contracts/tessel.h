// Kit services: configuration bag, byte buffer, statistics, driver log, text
// helpers, text resources, settings dialog and the physical layers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driverapi.h"
#include "morrow.h"

#define TESSEL_API __attribute__((visibility("default")))

// ---- text helpers ------------------------------------------------------------
// Wide text is UTF-16 in char16_t; 8-bit text is UTF-8 (the "system code page").
TESSEL_API std::string IOToUtf8(std::u16string_view text);
TESSEL_API std::u16string IOFromUtf8(std::string_view text);
TESSEL_API size_t IOStrLen16(const char16_t *s); // 0 for null
// Zeroes the text's storage (in a way the compiler keeps) and empties it: for
// the copies of a secret.
TESSEL_API void IOWipe(std::string &text);
TESSEL_API void IOWipe(std::u16string &text);
// Compares ignoring ASCII letter case; <0, 0, >0.
TESSEL_API int IOCompareNoCase(std::u16string_view a, std::u16string_view b);

// printf over a wide format. Conversions: %s and %ls wide text, %hs 8-bit
// text, %c, %d %i %u %x %X %o with h/l/ll/z flags, %e %f %g (l ignored),
// %p, %%, with flags, width and precision as in C. Writes at most cap - 1
// characters and a terminator (cap > 0) and answers the length the whole
// text would have, as vsnprintf does.
TESSEL_API int IOFormatV(char16_t *buf, size_t cap, const char16_t *fmt, va_list ap);
TESSEL_API int IOFormat(char16_t *buf, size_t cap, const char16_t *fmt, ...);
TESSEL_API std::u16string IOFormatString(const char16_t *fmt, ...);
TESSEL_API std::u16string IOFormatStringV(const char16_t *fmt, va_list ap);

// ---- configuration bag --------------------------------------------------------
// A settings value (HVALUE) is a list (type 12) whose items are arrays of two
// HVAL elements (type 138): element 0 the parameter name (STR), element 1 its
// value (any type). CopyFromHVALUE, CopyToHVALUE and PutBulk use this shape;
// PutBulk also takes a single such pair.
// Keys compare ignoring ASCII letter case and keep the spelling first stored.
// All members are safe to call from several threads.
class TESSEL_API CConfigData {
public:
    CConfigData();
    explicit CConfigData(HVALUE settings);
    CConfigData(const CConfigData &other);
    CConfigData &operator=(const CConfigData &other);
    ~CConfigData();

    int32_t GetInt(const char16_t *key, int32_t def) const;
    uint32_t GetUInt(const char16_t *key, uint32_t def) const;
    // Fills out and answers true when the key exists and converts to text;
    // otherwise out becomes def (or empty) and the answer is false.
    bool GetStr(const char16_t *key, std::u16string &out, const char16_t *def = nullptr) const;
    int PutInt(const char16_t *key, int32_t v);         // stored as I32
    int PutUInt(const char16_t *key, uint32_t v);       // stored as U32
    int PutStr(const char16_t *key, const char16_t *v); // stored as STR
    int PutHVALUE(const char16_t *key, HVALUE v);       // stores a copy
    HVALUE GetHVALUE(const char16_t *key) const;        // a new handle the caller releases, or 0
    int PropertyExists(const char16_t *key) const;
    // Renames old to new; absent old: nothing; new present already: old is
    // dropped and new keeps its value.
    int RenameProperty(const char16_t *oldKey, const char16_t *newKey);
    int IsEmpty() const;
    void Clear();
    size_t GetCount() const;
    // Snapshot of the names in insertion order.
    std::vector<std::u16string> GetNames() const;
    int CopyFromHVALUE(HVALUE settings); // replaces the whole bag; 0 for a value of another shape (bag cleared)
    int CopyToHVALUE(HVALUE settings) const;
    // Sets every pair of the value. Items that are not name/value pairs are
    // refused: the answer is 0 and error names the first one refused, but
    // every acceptable item is still set and listed in names, in order.
    int PutBulk(HVALUE value, std::u16string &error, std::vector<std::u16string> &names);
    // Replaces the value of every secret parameter that has one by
    // kSecretShown (the old value's text is wiped as it goes), so that the bag
    // still shows that a secret is set.
    void MaskSecrets();
    // Takes the secrets that MaskSecrets replaced from settings again.
    void RestoreSecrets(HVALUE settings);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// ---- byte buffer ---------------------------------------------------------------
// Growable bytes with a failure mark set when growing failed. Inline storage
// covers every Modbus frame, so exchanges do not touch the heap.
class CBuffer {
public:
    CBuffer() = default;
    CBuffer(const CBuffer &o)
    {
        Append(o.Data(), o.GetSize());
        m_error = o.m_error;
    }
    CBuffer &operator=(const CBuffer &o)
    {
        if (this != &o) {
            Clear();
            Append(o.Data(), o.GetSize());
            m_error = o.m_error;
        }
        return *this;
    }
    ~CBuffer()
    {
        if (m_heap) std::free(m_heap);
    }

    int32_t Append(uint8_t b)
    {
        if (m_size >= m_cap && !Reserve(m_size + 1)) return E_OUTOFMEMORY;
        Ptr()[m_size++] = b;
        return S_OK;
    }
    int32_t Append(const uint8_t *bytes, size_t count)
    {
        if (count == 0) return S_OK;
        if (m_size + count > m_cap && !Reserve(m_size + count)) return E_OUTOFMEMORY;
        std::memcpy(Ptr() + m_size, bytes, count);
        m_size += count;
        return S_OK;
    }
    // Adds count bytes at the end, to be filled through *out.
    int32_t GrowAlloc(size_t count, uint8_t **out)
    {
        if (out) *out = nullptr;
        if (m_size + count > m_cap && !Reserve(m_size + count)) return E_OUTOFMEMORY;
        if (out) *out = Ptr() + m_size;
        m_size += count;
        return S_OK;
    }
    uint8_t &operator[](size_t i) { return Ptr()[i]; }
    uint8_t operator[](size_t i) const { return Ptr()[i]; }
    size_t GetSize() const { return m_size; }
    const uint8_t *Data() const { return Ptr(); }
    uint8_t *Data() { return Ptr(); }
    void Clear()
    {
        m_size = 0;
        m_error = false;
    }
    void Truncate(size_t size)
    {
        if (size < m_size) m_size = size;
    }
    bool GetErrorFlag() const { return m_error; }
    void SetErrorFlag() { m_error = true; } // for tests of the failure paths

private:
    static constexpr size_t kInline = 600;
    uint8_t *Ptr() { return m_heap ? m_heap : m_inline; }
    const uint8_t *Ptr() const { return m_heap ? m_heap : m_inline; }
    bool Reserve(size_t need)
    {
        if (need > (size_t(1) << 30)) {
            m_error = true;
            return false;
        }
        size_t cap = m_cap * 2;
        if (cap < need) cap = need;
        auto *p = static_cast<uint8_t *>(std::malloc(cap));
        if (!p) {
            m_error = true;
            return false;
        }
        std::memcpy(p, Ptr(), m_size);
        if (m_heap) std::free(m_heap);
        m_heap = p;
        m_cap = cap;
        return true;
    }

    uint8_t m_inline[kInline];
    uint8_t *m_heap = nullptr;
    size_t m_size = 0;
    size_t m_cap = kInline;
    bool m_error = false;
};

// Statistics of one IO driver's transfers, kept by the physical layer.
struct CStats {
    uint64_t framesSent = 0;
    uint64_t framesReceived = 0;
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    uint64_t failures = 0;
};

// ---- driver log -------------------------------------------------------------------
enum LogChannel { logDriver = 1 };

// One formatted line per call, prefixed with the local time, written to the
// file chosen by LogToFile. Lines go nowhere while no file is open and no
// sink is set; LogEnabled tells whether a line would be written, so callers
// can skip building texts. Safe from several threads.
TESSEL_API void Log(int channel, const char16_t *fmt, ...);
TESSEL_API void LogV(int channel, const char16_t *fmt, va_list ap);
TESSEL_API bool LogEnabled(int channel);
// Opens (appends to) the file; a leading "\" and "\" separators map to a path
// relative to the working directory. A file that cannot be opened is reported
// once on standard error and logging stays off.
TESSEL_API void LogToFile(const char16_t *path);
TESSEL_API void LogClose();
TESSEL_API void LogMode(int mode); // 1 raw frames as hex, 2 as text
TESSEL_API int LogGetMode();
TESSEL_API void T(const char *fmt, ...); // 8-bit trace line, to the same log
// Test seam: every line (UTF-8, without the time prefix) also goes to sink.
using LogSink = void (*)(void *context, const char *line);
TESSEL_API void LogSetSink(LogSink sink, void *context);
// Why a drvIO call failed, beside its status: the first cause the driver
// found, None when it named none. exceptionCode goes with Exception.
enum class CallFailure : uint8_t {
    None,
    TimeOut, // no complete answer within the time-out
    Crc,
    Lrc,
    WrongSlave,
    WrongFunction,
    Exception,
    ByteCount,
    Echo,
    Framing,
    Connection, // the link refused the exchange
};
struct CallFailureInfo {
    CallFailure kind = CallFailure::None;
    uint8_t exceptionCode = 0;
    // WrongSlave: the slave whose answer came instead, 0 when none is known.
    uint16_t slave = 0;
    // TimeOut: not one byte of an answer came.
    bool silent = false;
};
// A sink for what explains failures only: lines still go to it, but the
// texts of successful calls (call traces, frames) are not built for it;
// instead the status and cause of each failed call come through failed.
using LogFailedSink = void (*)(void *context, HRESULT32 status, CallFailureInfo failure);
TESSEL_API void LogSetFailureSink(LogSink sink, LogFailedSink failed, void *context);
// Whether the texts of successful calls are wanted: a file is open or a sink
// takes every line.
TESSEL_API bool LogTraceEnabled(int channel);
// A drvIO call ended with status; hands it to the failure sink.
TESSEL_API void LogCallFailed(HRESULT32 status, CallFailureInfo failure = {});

// ---- clock of the exchanges ---------------------------------------------------------
// A request costs one clock reading: the link reads the steady clock when its
// frame has gone out, for the answer's deadline and its own last use, and the
// answer's values take the wall time of that same reading.
// A steady reading in nanoseconds (any origin).
TESSEL_API int64_t IOSteadyNs();
// Seconds since the epoch at a steady reading: the reading plus the offset
// between the two clocks. The offset is sampled again once a second of
// steady time has passed since the last sample, and after the wall clock was
// set (IOClockWasSet; the links watch for it).
TESSEL_API double IOWallTimeAt(int64_t steadyNs);
// The wall time of the calling thread's latest exchange on a link, once: when
// its request went out (on a serial line: when its answer was in). Without
// one since, or when that exchange failed, the wall clock's time now.
TESSEL_API double IOExchangeTime();
// The wall clock was set: the next IOWallTimeAt samples the offset anew.
TESSEL_API void IOClockWasSet();
// Test seam: the clocks behind IOSteadyNs and the offset, in nanoseconds
// (the wall clock's since the epoch); null is the system's. Set it while no
// link runs: deadlines do not cross from one source to the other.
class IOClockSource {
public:
    virtual int64_t SteadyNs() = 0;
    virtual int64_t WallNs() = 0;

protected:
    ~IOClockSource() = default;
};
TESSEL_API void IOSetClockSourceForTests(IOClockSource *source);

// ---- physical layer ---------------------------------------------------------------
// The IO driver as the physical layer's host.
struct IIOHost : IUnknownLike {
    virtual HRESULT32 GetHostVersion(uint32_t *first, uint32_t *second) = 0;
    virtual HRESULT32 HostReserved5() = 0;
    virtual HRESULT32 HostReserved6() = 0;
    virtual HRESULT32 HostReserved7() = 0;
    virtual HRESULT32 HostReserved8() = 0;
    virtual HRESULT32 HostReserved9() = 0;
    virtual HRESULT32 HostReserved10() = 0;
    // Called during Transfer once the send buffer went out; reads the answer
    // with the host's sgets into receive.
    virtual HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *sent) = 0;
    virtual HRESULT32 ReportEvent(int32_t type, int32_t source, int32_t errorNumber, const char16_t *fmt, ...) = 0;
    virtual HRESULT32 HostReserved13() = 0;
};

struct IIOInterface : IUnknownLike {
    virtual HRESULT32 Close() = 0;
    virtual HRESULT32 Transfer(CBuffer *send, CBuffer *receive, CStats *stats) = 0;
    virtual HRESULT32 ReadByte(uint8_t *out) = 0;
    virtual HRESULT32 GetBytes(uint8_t *destination, uint32_t count) = 0;
    virtual HRESULT32 ReadTag(int16_t n3, uint16_t n4, IOTagRequest *request, HVALUE value) = 0;
    virtual HRESULT32 WriteTag(int16_t n3, uint16_t n4, IOTagRequest *request, HVALUE value) = 0;
    virtual HRESULT32 GetLinkState(uint32_t *state) = 0;
};

constexpr uint32_t IO_LINK_CONNECTED = 2;

// A link's reads of the answer, for the host whose IOReceiveBuffer the
// link's Transfer is calling: the same reads as the link's GetBytes, without
// the trip through the host's IIOInterface and the link's check of the
// calling thread.
class IIOAnswerReader {
public:
    // As GetBytes: waits for bytes that have not come, and a time-out is
    // logged and answered as there.
    virtual HRESULT32 ReadAnswer(uint8_t *destination, uint32_t count) = 0;
    // The exchange's steady readings (IOSteadyNs): when its frame had gone
    // out, and the deadline of its answer. Reading them reads no clock.
    virtual int64_t SentAtNs() = 0;
    virtual int64_t AnswerDeadlineNs() = 0;
    // most bytes when all of them are at hand already (no wait), otherwise
    // as ReadAnswer of need bytes; *got: how many came.
    virtual HRESULT32 ReadAnswerUpTo(uint8_t *destination, uint32_t need, uint32_t most, uint32_t *got) = 0;

protected:
    ~IIOAnswerReader() = default;
};
// While a link of this library calls host->IOReceiveBuffer on this thread,
// that link's reader; null otherwise (another thread, another host, a link
// of another kind).
TESSEL_API IIOAnswerReader *IOAnswerReaderFor(const IIOHost *host);

// What a physical layer may offer besides IIOInterface, found through its
// QueryInterface: reads bounded by a time-out of the caller's, for a caller
// that waits for a quiet line rather than for an answer.
struct IIOTimedRead : IUnknownLike {
    // As GetBytes, but fails with E_FAIL, without a log line, when the bytes
    // have not arrived within timeoutMs.
    virtual HRESULT32 GetBytesWithin(uint8_t *destination, uint32_t count, uint32_t timeoutMs) = 0;
};
constexpr IOGUID IID_IIOTimedRead = MakeGuid(0x6BD27189, 0xE316, 0x42EC, 0xA9B1, 0xB7ABB78F50FCull);

// What a stream link may offer for several exchanges in flight at once on
// one connection: sends that leave the bytes received for the others alone,
// and reads whose wait for an answer does not hold the link, so that other
// callers may send meanwhile. One caller at a time reads.
// A read of IIOPipelined found nothing within its time (success, no bytes).
constexpr HRESULT32 IO_S_NOTHING = 0x0004E010;
struct IIOPipelined : IUnknownLike {
    // Sends one whole frame (one write, one TLS record); frames of several
    // callers never interleave.
    virtual HRESULT32 SendWhole(const uint8_t *data, uint32_t size, CStats *stats) = 0;
    // Reads count bytes: waits up to firstByteMs for the first of them, then
    // the rest must follow within the link's time-out. IO_S_NOTHING, without
    // a log line, when nothing came within firstByteMs; E_FAIL when the
    // connection ended or the rest did not follow.
    virtual HRESULT32 ReceiveFollowing(uint8_t *destination, uint32_t count, uint32_t firstByteMs) = 0;
    // Ends the connection, whose stream can no longer be followed; it is
    // re-made as after a loss.
    virtual HRESULT32 DropConnection() = 0;
};
constexpr IOGUID IID_IIOPipelined = MakeGuid(0x3F0C5A21, 0x9B7E, 0x4D12, 0x8C44, 0x51E2A7D90B36ull);

// What a link may offer to a framing without transaction identifiers (RTU
// or ASCII over a network): the bytes that arrived outside any exchange (a
// doubled or late answer) dropped before the next request, without waiting.
struct IIOStaleInput : IUnknownLike {
    // Drops every byte received and not yet read, buffered or held by the
    // kernel; *count, when given, is how many there were.
    virtual HRESULT32 DiscardReceived(uint32_t *count) = 0;
};
constexpr IOGUID IID_IIOStaleInput = MakeGuid(0x9E41D7C3, 0x2A6B, 0x4F08, 0xB35D, 0x6C19E8A4F217ull);

// The reader of one exchange's answer, given with that exchange: the link
// calls it in place of its host's IOReceiveBuffer, with the link's reader.
class IIOAnswerHandler {
public:
    // As IIOHost::IOReceiveBuffer; reader reads the answer (as the link's
    // GetBytes would).
    virtual HRESULT32 OnAnswer(CBuffer *receive, CBuffer *sent, IIOAnswerReader *reader) = 0;

protected:
    ~IIOAnswerHandler() = default;
};

// What a link may offer besides IIOInterface: an exchange that carries the
// reader of its own answer and hands back its clock reading, so that nothing
// of it needs to be found again from the calling thread.
struct IIOExchange : IUnknownLike {
    // As Transfer, but a receive buffer's answer is read by handler; *atNs
    // (if given) is the exchange's steady reading (as IOExchangeTime's) when
    // it succeeded, 0 otherwise. IOExchangeTime and IOAnswerReaderFor do not
    // see this exchange.
    virtual HRESULT32 Exchange(CBuffer *send, CBuffer *receive, CStats *stats, IIOAnswerHandler *handler,
                               int64_t *atNs) = 0;
};
constexpr IOGUID IID_IIOExchange = MakeGuid(0x7C2E94B1, 0x5D3A, 0x4E6F, 0x9A17, 0x0B8C3F6D2E45ull);

// Creates the physical layer that "IO.Type" names (compared ignoring case):
// "Serial", "Ethernet", "NONE" (0x8004E001), or a type registered below.
TESSEL_API HRESULT32 IOCreateIOInterface2(CConfigData &config, IIOHost *host, IIOInterface **out);
// Registration seam for in-memory physical layers in tests. A null factory
// removes the registration. Registered types take precedence.
using IOInterfaceFactory = HRESULT32 (*)(void *context, CConfigData &config, IIOHost *host, IIOInterface **out);
TESSEL_API void IORegisterInterfaceFactory(const char16_t *type, IOInterfaceFactory factory, void *context);

// Standard values of every IO.* parameter.
TESSEL_API void IOLoadStandardSettings(CConfigData &config);
// Value type code (5 I32, 6 U32, 9 STR) of a known parameter, IO.* or one a
// driver registered, ignoring case; 0 for an unknown name.
TESSEL_API int IOGetParameterType(const char16_t *name);
// Makes a driver's own key known to IOGetParameterType; a later call for the
// same name replaces its type.
TESSEL_API void IORegisterParameterType(const char16_t *name, int type);
// Every name IOGetParameterType knows: the IO.* parameters, the other kit
// keys and those drivers registered, in that order.
TESSEL_API std::vector<std::u16string> IOGetParameterNames();
// True for a parameter whose value is shown masked (the TLS key password).
TESSEL_API bool IOIsSecretParameter(const char16_t *name);
// How a secret's value is shown.
constexpr const char16_t *kSecretShown = u"********";

// ---- settings dialog ---------------------------------------------------------------
class TESSEL_API IOConfigPage {
public:
    virtual ~IOConfigPage();
    virtual const char16_t *GetTitle() = 0;
};

// The settings dialog on the terminal: lists the parameters, takes
// KEY=VALUE lines, "ok" accepts (S_OK), "cancel" or end of input cancels
// (a negative status). Reads standard input, writes standard output.
TESSEL_API HRESULT32 IOConfigDialog(CConfigData &config, void *parentWindow, const char16_t *title,
                                    std::vector<IOConfigPage *> &pages);

// ---- identity and text resources -----------------------------------------------------
TESSEL_API const char16_t *IOGetKitVersionString();
TESSEL_API HRESULT32 IOGetVersionInfo(uint32_t *major, uint32_t *minor); // first number 271
// Test seam: what IOGetVersionInfo answers from now on.
TESSEL_API void IOSetVersionInfoForTests(uint32_t major, uint32_t minor);
// Handle of a loaded module by name ("TESSEL.DLL" names this library), or null.
TESSEL_API void *IOGetModuleHandle(const char *name);
// Copies text number id of the module's text table; answers its length, 0 when absent.
TESSEL_API int IOLoadString(void *module, uint32_t id, char16_t *buf, int cap);
