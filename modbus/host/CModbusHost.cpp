#include "CModbusHost.h"

#include <algorithm>
#include <new>
#include <string>

#include "CGE_SOE.h"
#include "ModbusFunctions.h"
#include "ModbusOperations.h"
#include "ModbusSettings.h"

CModbusHost *CModbusHost::Create(HVALUE settings)
{
    auto *host = new (std::nothrow) CModbusHost(settings);
    if (!host) return nullptr;
    if (Failed(host->Initialize())) {
        Log(logDriver, u"CModbusHost::Create() FAILED");
        delete host;
        return nullptr;
    }
    return host;
}

CModbusHost::CModbusHost(HVALUE settings) : IODriver(settings)
{
    ModbusSettings::SetUseSwapAddressDelay(m_config.GetInt(u"VarnelModbus.UseSwapAddressDelay", 0));
    ModbusSettings::SetSwapAddressDelay(m_config.GetUInt(u"VarnelModbus.SwapAddressDelay", 0));
    ModbusSettings::SetProtocolMode(m_config.GetInt(u"VarnelModbus.ModbusMode", 0));
    ModbusSettings::SetUseDefaultSlaveAddress(m_config.GetInt(u"VarnelModbus.UseDefaultSlaveAddress", 0));
    ModbusSettings::SetDefaultSlaveAddress(
        static_cast<uint8_t>(m_config.GetUInt(u"VarnelModbus.DefaultSlaveAddress", 0) & 0xFF));
    ModbusSettings::SetOlderAddressing(m_config.GetInt(u"VarnelModbus.Olderaddr", 0));
    ModbusSettings::SetCMSAddressing(m_config.GetInt(u"VarnelModbus.EnableCMSAddressing", 0));
    // Without customizing, the limit of an earlier IO driver stays in force.
    if (m_config.GetInt(u"VarnelModbus.EnCustomizeMaxPDUSize", 0)) {
        int32_t configured = m_config.GetInt(u"VarnelModbus.MaxPDUSize", 253);
        int32_t used = ModbusSettings::SetPDULimit(configured);
        if (used != configured)
            Log(logDriver, u"Warning: VarnelModbus.MaxPDUSize = %d is above the Modbus limit, %d bytes are used!",
                configured, used);
    }
}

CModbusHost::~CModbusHost()
{
    delete m_soe;
    m_soe = nullptr;
    m_layer.reset();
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
    return LoadConfigFile(text);
}

HRESULT32 CModbusHost::CreateModbusLayer()
{
    std::u16string ioType;
    m_config.GetStr(u"IO.Type", ioType);
    if (m_layer) {
        if (IsLinkConnected()) return E_UNEXPECTED;
        m_layer.reset();
    }
    bool ethernet = ioType == u"Ethernet";
    int32_t older = ModbusSettings::GetOlderAddressing();
    switch (ModbusSettings::GetProtocolMode()) {
    case 0:
        LogMode(1);
        m_layer.reset(new (std::nothrow) CModbusRTULayer(this, older));
        if (m_layer) Log(logDriver, u"Selected RTU mode!");
        break;
    case 1:
        LogMode(2);
        m_layer.reset(new (std::nothrow) CModbusASCIILayer(this, older));
        if (m_layer) Log(logDriver, u"Selected ASCII mode!");
        break;
    case 2: {
        LogMode(1);
        auto *tcp = new (std::nothrow) CModbusTCPLayer(this, older);
        if (tcp) {
            tcp->TransactionId = 0;
            m_layer.reset(tcp);
            Log(logDriver, u"Selected ModbusTCP protocol!");
            if (!ethernet) Log(logDriver, u"Warning: ModbusTCP protocol used without Ethernet Layer!");
        }
        break;
    }
    default:
        break;
    }
    if (!m_layer) {
        Log(logDriver, u"ERROR: ModbusLayer creation failed!");
        return E_OUTOFMEMORY;
    }
    if (ethernet && m_layer->GetMode() != 2) Log(logDriver, u"Warning: Ethernet layer being used without ModbusTCP protocol!");
    m_layer->m_statusReceiver = &m_slaveStatus;
    m_layer->m_waitSilence = m_config.GetInt(u"VarnelModbus.WaitSilenceOnError", 0);
    m_layer->m_cmsAddressing = m_config.GetInt(u"VarnelModbus.EnableCMSAddressing", 0);
    ApplySilencePeriod();
    return S_OK;
}

// Transaction identifiers keep a late answer from passing for the next
// request's in TCP framing only; RTU and ASCII keep waiting a whole time-out.
// The quiet period never waits longer than that time-out would.
void CModbusHost::ApplySilencePeriod()
{
    uint32_t period = m_config.GetUInt(u"VarnelModbus.TCPSilencePeriodMs", kDefaultSilencePeriodMs);
    uint32_t timeout = m_config.GetUInt(u"IO.TimeoutMs", 1000);
    m_layer->m_silencePeriodMs = m_layer->GetMode() == 2 ? std::min(period, timeout) : 0;
}

HRESULT32 CModbusHost::IOOnParameterModified(const char16_t *name)
{
    if (!m_layer) return E_UNEXPECTED;
    if (!name) return S_OK;
    auto is = [name](const char16_t *key) { return IOCompareNoCase(name, key) == 0; };
    if (is(u"VarnelModbus.ModbusMode")) {
        ModbusSettings::SetProtocolMode(m_config.GetInt(u"VarnelModbus.ModbusMode", 0));
        HRESULT32 status = CreateModbusLayer();
        if (Failed(status)) {
            Log(logDriver, u"IOOnParameterModified Error: error creating ModbusLayer!");
            if (m_layer) {
                Log(logDriver, u"Destroying ModbusLayer...");
                m_layer.reset();
            }
            return status;
        }
    } else if (is(u"VarnelModbus.Olderaddr")) {
        ModbusSettings::SetOlderAddressing(m_config.GetInt(u"VarnelModbus.Olderaddr", 0));
        m_layer->m_olderAddressing = ModbusSettings::GetOlderAddressing();
    } else if (is(u"VarnelModbus.UseDefaultSlaveAddress")) {
        ModbusSettings::SetUseDefaultSlaveAddress(m_config.GetInt(u"VarnelModbus.UseDefaultSlaveAddress", 0));
    } else if (is(u"VarnelModbus.DefaultSlaveAddress")) {
        ModbusSettings::SetDefaultSlaveAddress(
            static_cast<uint8_t>(m_config.GetUInt(u"VarnelModbus.DefaultSlaveAddress", 0) & 0xFF));
    } else if (is(u"VarnelModbus.UseSwapAddressDelay")) {
        ModbusSettings::SetUseSwapAddressDelay(m_config.GetInt(u"VarnelModbus.UseSwapAddressDelay", 0));
    } else if (is(u"VarnelModbus.SwapAddressDelay")) {
        ModbusSettings::SetSwapAddressDelay(m_config.GetUInt(u"VarnelModbus.SwapAddressDelay", 0));
    } else if (is(u"VarnelModbus.WaitSilenceOnError")) {
        m_layer->m_waitSilence = m_config.GetInt(u"VarnelModbus.WaitSilenceOnError", 0);
    } else if (is(u"VarnelModbus.TCPSilencePeriodMs")) {
        ApplySilencePeriod();
    } else if (is(u"VarnelModbus.EnableCMSAddressing")) {
        // Only the layer: the tag address rules keep the value read at construction.
        m_layer->m_cmsAddressing = m_config.GetInt(u"VarnelModbus.EnableCMSAddressing", 0);
    }
    return S_OK;
}

// Stops the threads but keeps the object, so GetSOE goes on returning the same one.
HRESULT32 CModbusHost::OnStopComm()
{
    if (m_soe) m_soe->StopAllThreads();
    return S_OK;
}

HRESULT32 CModbusHost::IOReceiveBuffer(CBuffer *receive, CBuffer *sent)
{
    if (!m_layer) return E_UNEXPECTED;
    return m_layer->IOReceiveBuffer(receive, sent);
}

CGE_SOE *CModbusHost::GetSOE()
{
    if (!m_soe) {
        m_soe = new (std::nothrow) CGE_SOE();
        if (!m_soe) Log(logDriver, u"ERROR: out of memory creating SOE object!");
    }
    return m_soe;
}
