#include "CGE_SOE.h"

CGE_SOE::CGE_SOE() = default;
CGE_SOE::~CGE_SOE() = default;

bool CGE_SOE::CheckSOERequest(const ModbusRequestInfo &, uint16_t) { return false; }

HRESULT32 CGE_SOE::ReadEventList(CModbusHost *, const ModbusRequestInfo &, HVALUE) { return E_NOTIMPL; }

HRESULT32 CGE_SOE::ReadRealTimeEvent(const ModbusRequestInfo &, uint16_t, HVALUE) { return E_NOTIMPL; }

HRESULT32 CGE_SOE::ReadPointEventList(const ModbusRequestInfo &, uint16_t, HVALUE) { return E_NOTIMPL; }

void CGE_SOE::StopAllThreads() {}

HRESULT32 CGE_SOE::StartDownload(uint16_t, uint16_t, uint16_t, CModbusHost *) { return E_NOTIMPL; }

void CGE_SOE::AddEvent(uint16_t, uint16_t, const SOEEvent &) {}

void CGE_SOE::PublishEvents(uint16_t, uint16_t) {}

void CGE_SOE::EndDownload(uint16_t, uint16_t) {}
