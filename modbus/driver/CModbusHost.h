// The Modbus IO driver.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "IODriver.h"
#include "ModbusLayer.h"
#include "ModbusRequest.h"
#include "ModbusSettings.h"
#include "SOEHost.h"

class CGE_SOE;
class CModbusLinearTag;
class ModbusDriverState;

struct SlaveStatusEntry {
    uint8_t code = 0;
    uint16_t context[4] = {0, 0, 0, 0}; // N2, N3, N4, block size
    double time = 0;
};

// Remembers, per 16-bit slave address, the last exception answer and the
// request that received it.
class CModbusSlaveStatus : public IModbusStatusReceiver {
public:
    void OnException(uint16_t slave, uint32_t function, uint8_t code, int log, double time) override;
    void OnResponse(uint16_t slave, double time) override;
    void OnException(const RequestContext &context, uint16_t slave, uint32_t function, uint8_t code, int log,
                     double time) override;
    void OnResponse(const RequestContext &context, uint16_t slave, double time) override;
    void SetRequestContext(uint16_t slave, uint16_t n2, uint16_t n3, uint16_t n4, uint16_t block);
    HRESULT32 ReadSlaveStatus(uint16_t slave, HVALUE value, uint16_t count);
    HRESULT32 WriteSlaveStatus(uint16_t slave, HVALUE value);
    static void LogException(uint8_t code);
    // The time values of the answer of t take: that of its exchange, the
    // time now if none came.
    static double AnswerTime(const ModbusTransaction &t);

private:
    struct Slave {
        uint16_t context[4] = {0, 0, 0, 0};
        SlaveStatusEntry status;
        SlaveStatusEntry recovery;
        // Per slave, so that one slave's recovery never overwrites another's exception.
        bool recoveryPending = false;
    };
    void SetStatus(Slave &slave, uint8_t code, double time);
    void NoteContext(const RequestContext &context);
    void Respond(uint16_t slave, double now);
    void Respond(Slave &slave, double now);
    // Reports arrive on the threads of the sequence-of-events reader too.
    std::mutex m_mutex;
    std::map<uint16_t, Slave> m_slaves;
};

class CModbusHost : public IODriver, public ISOEHost {
public:
    // state: the operations table and inherited PDU limit this IO driver
    // shares with the driver class that makes it.
    static CModbusHost *Create(HVALUE settings, std::shared_ptr<ModbusDriverState> state);
    CModbusHost(HVALUE settings, std::shared_ptr<ModbusDriverState> state);
    // With the plug-in's state.
    explicit CModbusHost(HVALUE settings);
    ~CModbusHost() override;

    HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *sent) override;
    HRESULT32 Read(IOTagRequest *request, HVALUE value) override;
    HRESULT32 Write(IOTagRequest *request, HVALUE value) override;
    HRESULT32 OnStopComm() override;
    HRESULT32 IOOnParameterModified(const char16_t *name) override;
    virtual HRESULT32 Initialize();

    HRESULT32 CreateModbusLayer();
    // Quiet time that ends the wait for silence in TCP framing without "VarnelModbus.TCPSilencePeriodMs".
    static constexpr uint32_t kDefaultSilencePeriodMs = 50;

    // The read and write flow, also used by the sequence-of-events reader.
    HRESULT32 ReadTransfer(ModbusRequestInfo &info, HVALUE value) override;
    // failure, when given, tells a refusal (an exception) from a write whose
    // outcome is unknown (no answer, a lost connection).
    HRESULT32 WriteTransfer(ModbusRequestInfo &info, HVALUE value, ModbusFailure *failure = nullptr) override;

    CGE_SOE *GetSOE();

    // The protocol layer in force, or none; a transaction holds it until it
    // ends, so that a layer replaced or destroyed meanwhile outlives it.
    std::shared_ptr<CModbusLayer> Layer() const;
    uint16_t LastSlaveAddress() const { return m_lastSlaveAddress.load(); }
    // A copy of this IO driver's settings: the event download threads read them too.
    ModbusSettings Settings() const;
    // What a request takes once: the layer and the settings in force, and
    // the link in context (S_OK), or E_FAIL while offline.
    HRESULT32 TakeRequestState(std::shared_ptr<CModbusLayer> &layer, std::shared_ptr<const ModbusSettings> &settings,
                               RequestContext &context);
    // Set at construction only.
    int32_t PDULimit() const override { return m_settings.pduLimit; }
    bool LinkConnected() override { return IsLinkConnected(); }
    CModbusSlaveStatus &SlaveStatus() { return m_slaveStatus; }
    ModbusDriverState &State() const { return *m_state; }

protected:
    // The transfers on the layer their request holds already.
    HRESULT32 ReadTransfer(CModbusLayer &layer, ModbusRequestInfo &info, HVALUE value);
    // outcome, when given, gets the text of what a write split over several
    // requests did: that it was not done at once, or what a failure left written.
    HRESULT32 WriteTransfer(CModbusLayer &layer, ModbusRequestInfo &info, HVALUE value, ModbusFailure *failure,
                            std::string *outcome);
    HRESULT32 ReadSplit(CModbusLayer &layer, ModbusRequestInfo &info, HVALUE value);
    HRESULT32 WriteSplit(CModbusLayer &layer, ModbusRequestInfo &info, HVALUE value, uint32_t bytes,
                         ModbusFailure *failure, std::string *outcome);
    // planned: the request of the tag's plan, made when its checks passed.
    HRESULT32 ReadLinear(CModbusLayer &layer, ModbusRequestInfo &info, HVALUE value, const ModbusRequest *planned);
    bool LinkConnectedOrLog();
    // As LinkConnectedOrLog, of the link a request took.
    bool LinkConnectedOrLog(const IODriver::LinkRef &link);
    // The context the status tag of the request's slave shows.
    void SetStatusContext(const IOTagRequest &request, const CModbusLinearTag *linear, const ModbusRequestInfo &info,
                          RequestContext &context);
    HRESULT32 ReadGESOE(const IOTagRequest &request, const ModbusRequestInfo &info, HVALUE value);
    void SwapDelay();
    void ApplySilencePeriod(int mode, const ModbusSettings &settings, LayerOptions &options);
    void ApplyMaxOutstanding(int mode, const ModbusSettings &settings, LayerOptions &options);
    void SetLayer(std::shared_ptr<CModbusLayer> layer);

    const std::shared_ptr<ModbusDriverState> m_state;
    // Replaced by parameter changes while other host threads and the event
    // download threads take them: written under the link lock, and
    // published together in m_request, which a request takes without a
    // lock (IODriver::Taking) with the link.
    std::shared_ptr<CModbusLayer> m_layer;
    std::shared_ptr<const ModbusSettings> m_current;
    struct RequestState {
        std::shared_ptr<CModbusLayer> layer;
        std::shared_ptr<const ModbusSettings> settings;
    };
    // Called holding the link lock: m_layer and m_current published anew;
    // the state they replace, to be let go outside the lock.
    std::unique_ptr<const RequestState> PublishRequestState();
    std::atomic<const RequestState *> m_request{nullptr};
    // Parameter changes of several host threads, one at a time.
    std::mutex m_changeMutex;
    // The reads and writes of the event download threads move it as well.
    std::atomic<uint16_t> m_lastSlaveAddress{0xFFFF};
    // Changed by parameter changes, one at a time; what they make is
    // published whole in m_current.
    mutable std::mutex m_settingsMutex;
    ModbusSettings m_settings;
    void PublishSettings();
    CModbusSlaveStatus m_slaveStatus;
    // Made by the first event read; two first reads at once make one.
    std::mutex m_soeMutex;
    std::unique_ptr<CGE_SOE> m_soe;
};
