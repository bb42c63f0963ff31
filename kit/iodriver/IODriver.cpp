#include "IODriver.h"

IODriver::IODriver(HVALUE settings) : m_refCount(1), m_link(nullptr), m_firstIO(1), m_config(settings) {}
IODriver::~IODriver() {}

HRESULT32 IODriver::QueryInterface(const IOGUID &, void **out)
{
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}
uint32_t IODriver::AddRef() { return ++m_refCount; }
uint32_t IODriver::Release() { return --m_refCount; }
HRESULT32 IODriver::GetHostVersion(uint32_t *first, uint32_t *second)
{
    if (first) *first = 271;
    if (second) *second = 262;
    return S_OK;
}
HRESULT32 IODriver::ReportEvent(int32_t, int32_t, int32_t, const char16_t *, ...) { return S_OK; }
HRESULT32 IODriver::ReadValue(IOTagRequest *r, HVALUE v) { return Read(r, v); }
HRESULT32 IODriver::WriteValue(IOTagRequest *r, HVALUE v) { return Write(r, v); }
HRESULT32 IODriver::ReadBlock(IOTagRequest *r, HVALUE v) { return Read(r, v); }
HRESULT32 IODriver::WriteBlock(IOTagRequest *r, HVALUE v) { return Write(r, v); }
HRESULT32 IODriver::ReadBlockElement(IOTagRequest *r, HVALUE v) { return Read(r, v); }
HRESULT32 IODriver::WriteBlockElement(IOTagRequest *r, HVALUE v) { return Write(r, v); }
HRESULT32 IODriver::MaskWriteValue(IOTagRequest *r, HVALUE v) { return MaskWrite(r, v); }
HRESULT32 IODriver::MaskWriteBlockElement(IOTagRequest *r, HVALUE v) { return MaskWrite(r, v); }
HRESULT32 IODriver::MaskWrite(IOTagRequest *, HVALUE) { return E_NOTIMPL; }
HRESULT32 IODriver::Read(IOTagRequest *, HVALUE) { return E_NOTIMPL; }
HRESULT32 IODriver::Write(IOTagRequest *, HVALUE) { return E_NOTIMPL; }
HRESULT32 IODriver::OnStartComm() { return S_OK; }
HRESULT32 IODriver::OnStartCommDone(HRESULT32 status) { return status; }
HRESULT32 IODriver::OnStopCommDone() { return S_OK; }
HRESULT32 IODriver::OnStopComm() { return S_OK; }
HRESULT32 IODriver::IOOnParameterModified(const char16_t *) { return S_OK; }
HRESULT32 IODriver::PrepareIO(IOTagRequest *, HVALUE) { return S_OK; }
HRESULT32 IODriver::StartComm(bool) { return E_FAIL; }
HRESULT32 IODriver::StopComm() { return S_OK; }
HRESULT32 IODriver::GetIOInterface(IIOInterface **out)
{
    if (out) *out = nullptr;
    return E_FAIL;
}
HRESULT32 IODriver::SendReceive(CBuffer &, CBuffer &) { return E_FAIL; }
HRESULT32 IODriver::Send(CBuffer &) { return E_FAIL; }
HRESULT32 IODriver::sgets(CBuffer &, int32_t) { return E_FAIL; }
bool IODriver::IsLinkConnected() { return false; }
HRESULT32 IODriver::GetStatus(const char *, HVALUE) { return E_FAIL; }
HRESULT32 IODriver::SetStatus(const char *, HVALUE) { return E_FAIL; }
HRESULT32 IODriver::KitTagIO(uint16_t, IOTagRequest *, HVALUE) { return E_INVALIDARG; }
void IODriver::ApplyLogSettings(bool) {}
size_t IODriver::QueuedEventCount() { return 0; }
