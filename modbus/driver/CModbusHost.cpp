/*
 * Builds and runs a Modbus IO driver around a replaceable protocol layer and a snapshot of its
 * settings. Create constructs the host, which loads and publishes the settings, and then
 * Initialize makes the layer and loads the operations table. m_layer and m_current change under
 * m_linkLock and go out together as one RequestState, which a request copies in TakeRequestState
 * without that lock. A parameter change takes m_changeMutex, then m_settingsMutex, then
 * m_linkLock, and other code has to keep that order.
 */
#include "CModbusHost.h"

#include <algorithm>
#include <new>
#include <string>

#include "CGE_SOE.h"
#include "ModbusFunctions.h"
#include "ModbusOperations.h"
#include "ModbusSettings.h"

CModbusHost *CModbusHost::Create(HVALUE settings, std::shared_ptr<ModbusDriverState> state)
{
    if (!state) return nullptr;
    auto *host = new (std::nothrow) CModbusHost(settings, std::move(state));
    if (!host) return nullptr;
    if (Failed(host->Initialize())) {
        Log(logDriver, u"CModbusHost::Create() FAILED");
        delete host;
        return nullptr;
    }
    return host;
}

CModbusHost::CModbusHost(HVALUE settings, std::shared_ptr<ModbusDriverState> state)
    : IODriver(settings), m_state(std::move(state))
{
    LoadModbusSettings(m_config, m_settings, *m_state);
    PublishSettings();
}

// Called holding m_settingsMutex, or at construction.
void CModbusHost::PublishSettings()
{
    auto current = std::make_shared<const ModbusSettings>(m_settings);
    std::unique_ptr<const RequestState> replaced;
    {
        // After the swap current holds the former settings. It and replaced are declared outside
        // this block, so what they let go is destroyed with the lock released.
        CSingleLock lock(m_linkLock);
        m_current.swap(current);
        replaced = PublishRequestState();
    }
}

std::unique_ptr<const CModbusHost::RequestState> CModbusHost::PublishRequestState()
{
    // Without memory for the new state requests go on with the one in force.
    auto *state = new (std::nothrow) RequestState{m_layer, m_current};
    if (!state) {
        Log(logDriver, u"ERROR: out of memory publishing the settings!");
        return nullptr;
    }
    // The old state may still be in use by a request that loaded it just before the exchange.
    // AwaitTakers lets such requests finish copying, and only then may the caller delete it.
    std::unique_ptr<const RequestState> replaced(m_request.exchange(state, std::memory_order_seq_cst));
    AwaitTakers();
    return replaced;
}

CModbusHost::CModbusHost(HVALUE settings) : CModbusHost(settings, SharedPluginDriverState()) {}

ModbusSettings CModbusHost::Settings() const
{
    std::shared_ptr<const ModbusSettings> current;
    {
        CSingleLock lock(m_linkLock);
        current = m_current;
    }
    return current ? *current : ModbusSettings();
}

HRESULT32 CModbusHost::TakeRequestState(std::shared_ptr<CModbusLayer> &layer,
                                        std::shared_ptr<const ModbusSettings> &settings, RequestContext &context)
{
    // Has to be in place before the load and last until both pointers are copied, since
    // PublishRequestState waits for takers before it lets the state go.
    Taking taking(*this);
    if (const RequestState *state = m_request.load(std::memory_order_seq_cst)) {
        layer = state->layer;
        settings = state->settings;
    }
    return AcquireLinkTaking(context.link);
}

CModbusHost::~CModbusHost()
{
    // The event reader goes first, because its threads read and write through this host and its
    // layer.
    m_soe.reset();
    SetLayer(nullptr);
    delete m_request.exchange(nullptr);
}

std::shared_ptr<CModbusLayer> CModbusHost::Layer() const
{
    CSingleLock lock(m_linkLock);
    return m_layer;
}

// The layer let go is destroyed by the last transaction that still holds it.
void CModbusHost::SetLayer(std::shared_ptr<CModbusLayer> layer)
{
    // Declared before the lock and so destroyed after it; the old layer, swapped into the
    // parameter, also goes after unlocking.
    std::unique_ptr<const RequestState> replaced;
    CSingleLock lock(m_linkLock);
    m_layer.swap(layer);
    replaced = PublishRequestState();
}

HRESULT32 CModbusHost::Initialize()
{
    HRESULT32 status = CreateModbusLayer();
    if (Failed(status)) {
        Log(logDriver, u"Error: error creating ModbusLayer!");
        return status;
    }
    std::u16string text;
    m_config.GetStr(u"VarnelModbus.ConfigFile", text);
    return m_state->LoadOperations(text);
}

HRESULT32 CModbusHost::CreateModbusLayer()
{
    std::u16string ioType;
    m_config.GetStr(u"IO.Type", ioType);
    if (Layer()) {
        if (IsLinkConnected()) return E_UNEXPECTED;
        SetLayer(nullptr);
    }
    bool ethernet = ioType == u"Ethernet";
    ModbusSettings settings;
    {
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        ReloadLayerSettings(m_config, m_settings);
        PublishSettings();
        settings = m_settings;
    }
    int32_t older = settings.olderAddressing;
    std::shared_ptr<CModbusLayer> layer;
    switch (settings.protocolMode) {
    case 0:
        LogMode(1);
        layer.reset(new (std::nothrow) CModbusRTULayer(this, older));
        if (layer) Log(logDriver, u"Selected RTU mode!");
        break;
    case 1:
        LogMode(2);
        layer.reset(new (std::nothrow) CModbusASCIILayer(this, older));
        if (layer) Log(logDriver, u"Selected ASCII mode!");
        break;
    case 2:
        LogMode(1);
        layer.reset(new (std::nothrow) CModbusTCPLayer(this, older));
        if (layer) {
            Log(logDriver, u"Selected ModbusTCP protocol!");
            if (!ethernet) Log(logDriver, u"Warning: ModbusTCP protocol used without Ethernet Layer!");
        }
        break;
    // Any other mode leaves layer empty and ends in the same E_OUTOFMEMORY as a failed allocation.
    default: break;
    }
    if (!layer) {
        Log(logDriver, u"ERROR: ModbusLayer creation failed!");
        return E_OUTOFMEMORY;
    }
    if (ethernet && layer->GetMode() != 2)
        Log(logDriver, u"Warning: Ethernet layer being used without ModbusTCP protocol!");
    layer->SetStatusReceiver(&m_slaveStatus);
    LayerOptions options = *layer->Options();
    // True for RTU or ASCII on anything but a serial line: RTU with Ethernet gives true, RTU with
    // Serial false, and ModbusTCP false whatever the type.
    options.discardStale = layer->GetMode() != 2 && IOCompareNoCase(ioType.c_str(), u"Serial") != 0;
    options.waitSilence = settings.waitSilenceOnError;
    options.cmsAddressing = settings.cmsAddressing;
    ApplySilencePeriod(layer->GetMode(), settings, options);
    ApplyMaxOutstanding(layer->GetMode(), settings, options);
    layer->SetOptions(options);
    // Published last, so that no request can take a layer whose options are not set yet.
    SetLayer(std::move(layer));
    return S_OK;
}

// Transaction identifiers keep a late answer from passing for the next
// request's in TCP framing only; RTU and ASCII keep waiting a whole time-out.
// The quiet period never waits longer than that time-out would.
void CModbusHost::ApplySilencePeriod(int mode, const ModbusSettings &settings, LayerOptions &options)
{
    uint32_t period = settings.tcpSilencePeriodMs;
    uint32_t timeout = m_config.GetUInt(u"IO.TimeoutMs", 1000);
    // With a time-out of 1000, a period of 50 stays 50 and one of 3000 becomes 1000.
    options.silencePeriodMs = mode == 2 ? std::min(period, timeout) : 0;
}

// Several requests in flight need transaction ids to match the answers and
// a stream that keeps them: TCP framing over TCP or TLS.
void CModbusHost::ApplyMaxOutstanding(int mode, const ModbusSettings &settings, LayerOptions &options)
{
    constexpr uint32_t kMost = 64;
    uint32_t n = settings.maxOutstanding;
    if (n > kMost) {
        Log(logDriver, u"Warning: VarnelModbus.MaxOutstanding = %u is above %u, %u are used!", n, kMost, kMost);
        n = kMost;
    }
    std::u16string type, transport;
    m_config.GetStr(u"IO.Type", type);
    m_config.GetStr(u"IO.Ethernet.Transport", transport);
    bool stream = IOCompareNoCase(type.c_str(), u"Ethernet") == 0 && IOCompareNoCase(transport.c_str(), u"UDP") != 0;
    // A setting of 100 has become 64 by now and is used as such over TCP; the same setting over
    // UDP, or in RTU mode, gives 1, and so does a setting of 0.
    options.maxOutstanding = mode == 2 && stream && n > 1 ? n : 1;
    options.timeoutMs = m_config.GetUInt(u"IO.TimeoutMs", 1000);
}

HRESULT32 CModbusHost::IOOnParameterModified(const char16_t *name)
{
    std::lock_guard<std::mutex> changing(m_changeMutex);
    std::shared_ptr<CModbusLayer> layer = Layer();
    if (!layer) return E_UNEXPECTED;
    if (!name) return S_OK;
    const ModbusSettingRow *row = FindModbusSetting(name);
    if (!row || row->change == SettingChange::Ignored) return S_OK;
    ModbusSettings settings;
    {
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        ReloadModbusSetting(m_config, *row, m_settings);
        PublishSettings();
        settings = m_settings;
    }
    // Options are set whole, so the change starts from those in force; m_changeMutex keeps two
    // changes from overwriting each other's field.
    LayerOptions options = *layer->Options();
    switch (row->change) {
    case SettingChange::RecreateLayer: {
        // Lets go of this call's own hold, which would otherwise keep the replaced layer alive
        // until the call returns.
        layer.reset();
        HRESULT32 status = CreateModbusLayer();
        if (Failed(status)) {
            Log(logDriver, u"IOOnParameterModified Error: error creating ModbusLayer!");
            // A refusal on a live link left the old layer in force; it is removed here, so after a
            // failure there is none, and later changes return E_UNEXPECTED until CreateModbusLayer
            // succeeds.
            if (Layer()) {
                Log(logDriver, u"Destroying ModbusLayer...");
                SetLayer(nullptr);
            }
            return status;
        }
        break;
    }
    case SettingChange::RecordAndLayer:
        options.olderAddressing = settings.olderAddressing;
        layer->SetOptions(options);
        break;
    // The row is told by the settings member it fills; one that is none of the three named falls
    // to the silence period, so a new row of this kind needs its own branch.
    case SettingChange::Layer:
        // Only the layer for CMS addressing: the tag address rules keep the value read at construction.
        if (row->i32 == &ModbusSettings::waitSilenceOnError)
            options.waitSilence = settings.waitSilenceOnError;
        else if (row->i32 == &ModbusSettings::cmsAddressing)
            options.cmsAddressing = settings.cmsAddressing;
        else if (row->u32 == &ModbusSettings::maxOutstanding)
            ApplyMaxOutstanding(layer->GetMode(), settings, options);
        else
            ApplySilencePeriod(layer->GetMode(), settings, options);
        layer->SetOptions(options);
        break;
    default: break;
    }
    return S_OK;
}

HRESULT32 CModbusHost::OnStopComm()
{
    CGE_SOE *soe;
    {
        std::lock_guard<std::mutex> lock(m_soeMutex);
        // Only the pointer is read under the mutex, so GetSOE is not held up while the threads
        // stop. The object stays, since m_soe is reset only in the destructor.
        soe = m_soe.get();
    }
    if (soe) soe->StopAllThreads();
    return S_OK;
}

// The answer goes to the layer whose exchange it is, even when a parameter
// change has replaced that layer since.
HRESULT32 CModbusHost::IOReceiveBuffer(CBuffer *receive, CBuffer *sent)
{
    if (IIOAnswerHandler *handler = HandlerOf(receive)) return handler->OnAnswer(receive, sent, nullptr);
    std::shared_ptr<CModbusLayer> layer = Layer();
    if (!layer) return E_UNEXPECTED;
    return layer->IOReceiveBuffer(receive, sent);
}

CGE_SOE *CModbusHost::GetSOE()
{
    std::lock_guard<std::mutex> lock(m_soeMutex);
    if (!m_soe) {
        m_soe.reset(new (std::nothrow) CGE_SOE());
        if (!m_soe) Log(logDriver, u"ERROR: out of memory creating SOE object!");
    }
    return m_soe.get();
}
