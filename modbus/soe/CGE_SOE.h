// Download of sequence-of-events stacks from GE controllers.
#pragma once

#include <deque>
#include <map>

#include "ModbusRequest.h"
#include "SOEHost.h"
#include "sync.h"
#include "tessel.h"

class CGE_SOE;

struct SOEEvent {
    double time = 0;
    uint8_t state = 0;
    uint8_t point = 0;
    uint8_t quality = HV_QUALITY_GOOD;
};

class CGE_SOE_Thread; // CGE_SOE_Thread.h

class CGE_SOE {
public:
    CGE_SOE();
    ~CGE_SOE();

    static bool CheckSOERequest(const ModbusRequestInfo &info, uint16_t service);
    HRESULT32 ReadEventList(ISOEHost *ioDriver, const ModbusRequestInfo &info, HVALUE value);
    HRESULT32 ReadRealTimeEvent(const ModbusRequestInfo &info, uint16_t point, HVALUE value);
    HRESULT32 ReadPointEventList(const ModbusRequestInfo &info, uint16_t point, HVALUE value);
    void StopAllThreads();
    bool IsDownloading(uint16_t slave, uint16_t base);

    // Used by the download threads.
    HRESULT32 StartDownload(uint16_t slave, uint16_t base, uint16_t number, ISOEHost *ioDriver);
    void AddEvent(uint16_t slave, uint16_t base, const SOEEvent &event);
    void PublishEvents(uint16_t slave, uint16_t base);
    void EndDownload(uint16_t slave, uint16_t base);

    // listForm: a 2-element U8 array (point, state); otherwise element 0 = state.
    static HRESULT32 FillEventValue(const SOEEvent &event, HVALUE value, bool listForm);

private:
    friend class CGE_SOE_Thread;
    void ReapFinishedThreads();

    std::map<uint32_t, std::deque<SOEEvent>> m_readyByStack;
    std::map<uint32_t, std::deque<SOEEvent>> m_readyByPoint;
    std::map<uint32_t, std::deque<SOEEvent>> m_pendingByStack;
    std::map<uint32_t, SOEEvent> m_latestByPoint;
    std::map<uint32_t, CGE_SOE_Thread *> m_threads;
    CCriticalSection m_lock;
    // Threads that ended by themselves and wait to be joined and freed.
    CGE_SOE_Thread *m_finished = nullptr;
};
