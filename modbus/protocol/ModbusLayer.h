// The Modbus protocol layer: frames requests with its framing's codec,
// exchanges them through the IO driver, receives and checks answers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "IODriver.h"
#include "ModbusCodec.h"
#include "ModbusFunctions.h"
#include "ModbusRequest.h"
#include "sync.h"
#include "tessel.h"

class CModbusLayer;
struct RequestContext;

// Receiver of the layer's reports about answers (the IO driver's slave
// status record).
class IModbusStatusReceiver {
public:
    // time: the wall time of the exchange the answer came in.
    virtual void OnException(uint16_t slave, uint32_t function, uint8_t code, int log, double time) = 0;
    virtual void OnResponse(uint16_t slave, double time) = 0;
    // The same for a request that carries the context its slave's status
    // shows: noted first, with the same acquisition of the record.
    virtual void OnException(const RequestContext &, uint16_t slave, uint32_t function, uint8_t code, int log,
                             double time)
    {
        OnException(slave, function, code, log, time);
    }
    virtual void OnResponse(const RequestContext &, uint16_t slave, double time) { OnResponse(slave, time); }

protected:
    ~IModbusStatusReceiver() = default;
};

// What a parameter change may alter while transactions run: one value,
// replaced whole, that each transaction reads once.
struct LayerOptions {
    int32_t olderAddressing = 0;
    int32_t waitSilence = 1;
    int32_t cmsAddressing = 0;
    // A read of the wait for silence ends after this many quiet milliseconds;
    // 0 waits the physical layer's whole time-out.
    uint32_t silencePeriodMs = 0;
    // Requests of different callers in flight at once on the connection
    // (TCP framing only; 1 is one transaction at a time), and each caller's
    // time-out for its answer then.
    uint32_t maxOutstanding = 1;
    uint32_t timeoutMs = 1000;
    // A framing without transaction identifiers on a link that keeps what
    // arrives between exchanges (not a serial line, which flushes its own):
    // a doubled or late answer is dropped before the next request, not read
    // as its answer.
    bool discardStale = false;

    bool operator==(const LayerOptions &) const = default;
};

// What one drvIO request takes once for all its transactions: the layer
// options in force when it began, the link, and the request that the status
// tag of its slave shows with the status its answer sets.
struct RequestContext {
    std::shared_ptr<const LayerOptions> options; // empty: the layer's in force
    // The request's range was checked with these options (CheckRequest).
    bool rangeChecked = false;
    IODriver::LinkRef link; // empty: each exchange takes the IO driver's
    bool hasStatus = false;
    uint16_t statusSlave = 0;
    uint16_t status[4] = {0, 0, 0, 0}; // N2, N3, N4, block size
    // Set once a transaction's answer noted the status context.
    mutable bool statusNoted = false;
};

// One transaction, on its caller's stack: the request as it went out, the
// options it runs with, and what its answer was.
struct ModbusTransaction {
    explicit ModbusTransaction(std::shared_ptr<const LayerOptions> in) : options(std::move(in)) {}
    std::shared_ptr<const LayerOptions> options;
    ModbusRequest request; // start address as on the wire
    // The address expected in the answer.
    uint16_t byCpu = 0;
    // Nonzero reverses the data field of a read's answer end to end.
    int32_t frameOrder = 0;
    uint16_t transactionId = 0; // TCP framing
    // From the function byte to the last data byte.
    CBuffer sentPdu;
    uint16_t receivedSlave = 0;
    // The internal code of the answer, exception bit removed.
    uint8_t receivedFunction = 0;
    bool exception = false;
    uint8_t exceptionCode = 0;
    // The first cause found.
    ModbusFailure failure = ModbusFailure::None;
    // Wall time of the exchange the answer came in; 0 while none came.
    double answerTime = 0.0;
    HRESULT32 status = S_OK;
    // An answer of this slave came instead of the own one and was ignored
    // (RTU framing: its hunt skipped it); 0 while none came.
    uint16_t ignoredSlave = 0;
    // A time-out in which not one byte of an answer came.
    bool silent = false;
    // While nonzero, the steady reading (IOSteadyNs) at which the reads of
    // the answer end: the grace after an answer of another transaction (TCP
    // framing), of graceMs.
    int64_t readsEndNs = 0;
    uint32_t graceMs = 0;
    // While the link reads the answer: its reader, which reads as sgets
    // would without the trip through the IO driver; null without one.
    IIOAnswerReader *reader = nullptr;
    // While the exchange is in progress: its link, which reads what the reader does not.
    IIOInterface *link = nullptr;
    // The exchange's steady reading (IOSteadyNs) from a link that gives it; 0 otherwise.
    int64_t exchangeNs = 0;

    HRESULT32 Fail(ModbusFailure kind, HRESULT32 why = E_FAIL)
    {
        if (failure == ModbusFailure::None) failure = kind;
        return why;
    }
};

class CModbusLayer {
public:
    CModbusLayer(IODriver *ioDriver, int32_t olderAddressing);
    virtual ~CModbusLayer();

    // What a framing supplies: the encoder of a request and the decoder of
    // its answer, over bytes (its codec).
    // Wraps the slave address and PDU (plain bytes) into the frame for the wire.
    virtual HRESULT32 EncodeFrame(ModbusTransaction &t, const CBuffer &addressAndPdu, CBuffer &frame) = 0;
    // The answer in the bytes received so far; binary is the framing's room for decoded bytes.
    virtual Decoded Decode(Bytes8 wire, const DecodeContext &context, CBuffer &binary) = 0;
    // The answer of the exchange in progress, read from the link as the
    // framing's decode asks (Receive).
    virtual HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *sent);
    virtual int GetMode() = 0;

    // The frame of t's request; t keeps what the answer is checked against.
    HRESULT32 BuildWriteFrame(ModbusTransaction &t, const CBuffer &data, CBuffer &frame);
    HRESULT32 BuildReadFrame(ModbusTransaction &t, CBuffer &frame);
    // Byte i of a PDU, 0 past its end.
    static uint8_t ByteAt(const CBuffer &buffer, size_t i) { return i < buffer.GetSize() ? buffer[i] : 0; }

    // Exchanges, each giving its record.
    ModbusTransaction Read(const ModbusRequest &request, CBuffer &receive);
    ModbusTransaction Write(const ModbusRequest &request, const CBuffer &data);
    // The same, giving the status and why it failed through failure, if asked.
    HRESULT32 ReadTransaction(const ModbusRequest &request, CBuffer &receive, ModbusFailure *failure = nullptr);
    HRESULT32 WriteTransaction(const ModbusRequest &request, const CBuffer &data, ModbusFailure *failure = nullptr);
    // Outside a transaction, with the options in force.
    HRESULT32 WaitSilence();

    // The options in force; a change replaces them whole, and a transaction
    // already running keeps those it started with.
    std::shared_ptr<const LayerOptions> Options() const;
    void SetOptions(const LayerOptions &options);

    IODriver *Driver() const { return m_ioDriver; }
    bool UsesChecksum() const { return m_useChecksum != 0; }
    // Set by the host before the layer is put in use.
    void SetStatusReceiver(IModbusStatusReceiver *receiver) { m_statusReceiver = receiver; }

protected:
    // Set at construction by the framing.
    int32_t m_useChecksum = 1;
    int32_t m_checkChecksum = 1;
    IODriver *m_ioDriver;
    IModbusStatusReceiver *m_statusReceiver = nullptr;

    // The receive loop: reads from the link until the framing's decode says
    // the answer is complete or bad, within the deadline of the exchange
    // (the link's reads of an answer share it); the one place that waits.
    HRESULT32 Receive(ModbusTransaction &t, CBuffer &receive, const CBuffer *sent);
    // Takes a decoded answer into t and receive; logs and gives its fault, if any.
    HRESULT32 Conclude(ModbusTransaction &t, const Decoded &answer, CBuffer &receive);
    DecodeContext ContextFor(const ModbusTransaction &t, const CBuffer *sent) const;
    // The framing's handling of what the decode found besides an answer.
    // A read that failed before the frame began (a prefix, a header).
    virtual void TimedOutBeforeFrame(ModbusTransaction &t);
    // Another transaction's answer (TCP framing); reads and drops its body.
    virtual HRESULT32 DropStray(ModbusTransaction &t, const Decoded &stray, const CBuffer *sent);
    HRESULT32 BuildFrame(ModbusTransaction &t, const CBuffer *data, CBuffer &frame);
    // Sends the frame, receives the answer through the framing and checks
    // it; called holding m_lock.
    virtual HRESULT32 Exchange(ModbusTransaction &t, CBuffer &frame, CBuffer &receive);
    // A frame that gets no answer (broadcast).
    virtual HRESULT32 SendOnly(ModbusTransaction &t, CBuffer &frame);
    void Finish(ModbusTransaction &t, HRESULT32 status);
    void DiscardStale(const LayerOptions &options);
    static void ApplyFrameOrder(const ModbusTransaction &t, CBuffer &receive);
    HRESULT32 ValidateResponse(ModbusTransaction &t, CBuffer &receive);

    // link: the link of the exchange in progress, or null outside one.
    HRESULT32 WaitSilence(const LayerOptions &options, ModbusFailure failure, IIOInterface *link);
    // After a failed answer: the wait for silence, or on a serial line after a
    // time-out, the drain of a late answer.
    void AfterFailure(ModbusTransaction &t, bool timedOut, bool bytesCame);
    // A serial line: RTU or ASCII framing on a link that keeps no input
    // between exchanges.
    bool OnSerialLine(const LayerOptions &options) { return !options.discardStale && GetMode() != 2; }
    // Reads what may still come of a late answer after a time-out on a serial
    // line, until the line is quiet; whether any byte came.
    bool DrainLateAnswer(ModbusTransaction &t);
    // count bytes of the answer of t appended to data: through the link's
    // reader within the exchange's deadline, or within t's grace.
    // most: as many as that of the bytes at hand may come with them.
    HRESULT32 ReadAnswer(ModbusTransaction &t, CBuffer &data, uint32_t count, uint32_t most = 0);

    class TransactionScope;
    CCriticalSection m_lock;
    // The caller's record of the exchange in progress, whose answer the
    // link's exchange calls back IOReceiveBuffer for; set and read holding m_lock.
    ModbusTransaction *m_transaction = nullptr;
    class AnswerHandler;
    // count bytes of t's answer from the link appended to data, as one sgets.
    HRESULT32 ReadLink(ModbusTransaction &t, CBuffer &data, uint32_t count, uint32_t most = 0);

private:
    // Swapped whole by parameter changes on one host thread while others
    // start transactions: every value set is kept (set again, it is reused),
    // so that a transaction reads the one in force without a lock.
    std::atomic<const LayerOptions *> m_options{nullptr};
    std::mutex m_optionsMutex; // parameter changes
    std::vector<std::unique_ptr<const LayerOptions>> m_kept;
    // Serial line, per slave: time-outs in a row after which no byte came,
    // neither in the exchange nor in the drain (held under m_lock).
    std::map<uint16_t, uint32_t> m_quietTimeOuts;
};

class CModbusRTULayer : public CModbusLayer {
public:
    CModbusRTULayer(IODriver *ioDriver, int32_t olderAddressing);
    HRESULT32 EncodeFrame(ModbusTransaction &t, const CBuffer &addressAndPdu, CBuffer &frame) override;
    Decoded Decode(Bytes8 wire, const DecodeContext &context, CBuffer &binary) override;
    HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *sent) override;
    int GetMode() override { return 0; }

    static uint16_t CRC16(const uint8_t *bytes, size_t count, uint16_t start);
    static void AppendCRC(CBuffer &frame, size_t from);
    static bool CheckCRC(const CBuffer &frame);
};

class CModbusASCIILayer : public CModbusLayer {
public:
    CModbusASCIILayer(IODriver *ioDriver, int32_t olderAddressing);
    HRESULT32 EncodeFrame(ModbusTransaction &t, const CBuffer &addressAndPdu, CBuffer &frame) override;
    Decoded Decode(Bytes8 wire, const DecodeContext &context, CBuffer &binary) override;
    int GetMode() override { return 1; }

    static HRESULT32 Hex2Byte(uint8_t c1, uint8_t c2, uint8_t *out);
    static uint8_t HexDigitValue(uint8_t c);
    static uint8_t LRC(const uint8_t *bytes, size_t count, uint8_t start);
    static bool CheckLRC(const CBuffer &frame, size_t from);

protected:
    void TimedOutBeforeFrame(ModbusTransaction &t) override;
};

class CModbusTCPLayer : public CModbusLayer {
public:
    CModbusTCPLayer(IODriver *ioDriver, int32_t olderAddressing);
    HRESULT32 EncodeFrame(ModbusTransaction &t, const CBuffer &addressAndPdu, CBuffer &frame) override;
    Decoded Decode(Bytes8 wire, const DecodeContext &context, CBuffer &binary) override;
    int GetMode() override { return 2; }

    uint16_t TransactionId = 0;

protected:
    HRESULT32 Exchange(ModbusTransaction &t, CBuffer &frame, CBuffer &receive) override;
    HRESULT32 SendOnly(ModbusTransaction &t, CBuffer &frame) override;
    HRESULT32 DropStray(ModbusTransaction &t, const Decoded &stray, const CBuffer *sent) override;

private:
    // The grace for the own answer after an answer of another transaction:
    // a few times the slave's recent answer time, at least this much.
    static constexpr int64_t kGraceMinNs = 20 * 1000000LL;
    static constexpr int64_t kGraceAnswerTimes = 4;
    enum class Stray { None, Late, Unknown };
    bool SentBefore(uint16_t id, uint16_t current) const;
    static void LogStray(Stray kind, uint16_t id, unsigned length, uint16_t waitingFor);
    bool Pipelines(const LayerOptions &options);
    // A caller waiting for the answer of its transaction.
    struct Waiter {
        uint16_t id;
        CBuffer answer; // header and body
        HRESULT32 status = S_OK;
        bool done = false;
    };
    HRESULT32 AwaitAnswer(Waiter &me, bool othersInFlight, uint64_t answeredBefore, const LayerOptions &options);
    // One answer off the connection to its waiter; when the stream ended,
    // every waiter fails with the status. Called and left holding lock.
    void ReadOneAnswer(Waiter &me, int64_t deadlineNs, uint32_t timeoutMs, std::unique_lock<std::mutex> &lock);
    HRESULT32 ParseAnswer(ModbusTransaction &t, const CBuffer &answer, CBuffer &receive);

    std::mutex m_waitMutex;
    std::condition_variable m_waitCond;
    std::vector<Waiter *> m_waiters; // sent, no answer yet
    uint32_t m_inFlight = 0;         // places taken, waiters or about to be
    bool m_reading = false;          // one waiter reads for all
    uint64_t m_answered = 0;         // answers handed to their waiters
    uint64_t m_headers = 0;          // answer headers read, of any transaction

    // Requests built since the last one that got its answer, the current one included.
    uint16_t m_open = 0;
    // Requests built (up to 65536, all ids then taken) and the id of the
    // last: the pipelined reader tells answers of earlier requests from
    // answers of none without the layer lock.
    std::atomic<uint32_t> m_built{0};
    std::atomic<uint16_t> m_lastBuilt{0};
};
