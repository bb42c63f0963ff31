// One background download of a GE sequence-of-events stack.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "CGE_SOE.h"

class CGE_SOE_Thread {
public:
    CGE_SOE_Thread(uint16_t slave, uint16_t base, uint16_t number, ISOEHost *ioDriver, CGE_SOE *manager);
    ~CGE_SOE_Thread();
    CGE_SOE_Thread(const CGE_SOE_Thread &) = delete;
    CGE_SOE_Thread &operator=(const CGE_SOE_Thread &) = delete;

    HRESULT32 StartThread();
    // Signals the stop event; true when this call was the first to do so.
    // The manager calls it under its lock, so that the thread's own end
    // (OnThreadEnd, under the same lock) and a stop request never both win.
    bool SignalStop();
    // Signals the stop and, unless the thread ended by itself, waits for it.
    void StopThread();

    HRESULT32 ThreadRun();
    void OnThreadEnd();
    HRESULT32 ReadModbusRegisters(uint32_t first, uint16_t count, HVALUE value);
    HRESULT32 WriteModbusRegister(uint32_t reg, uint16_t number, CallFailure *failure = nullptr);
    // After a clear of the count whose answer was lost: publishes the events
    // when the card's count reads 0 once the link is back, else leaves them
    // to be dropped and downloaded again.
    HRESULT32 SettleUnansweredClear();

    // registers: B + 1 to B + 4.
    static HRESULT32 ProcessBaseTime(const uint16_t *registers, HTIME &time);
    static bool CheckBaseTimeBCD(const uint16_t *registers);
    // Completes year, month and day from dayOfYear, relative to the current date.
    static HRESULT32 DayOfYearToDayMonthYear(HTIMEX &time);
    // The same relative to a given current year and day of the year (0-based).
    static HRESULT32 DayOfYearToDayMonthYear(HTIMEX &time, uint16_t currentYear, uint16_t currentDayOfYear);

private:
    void ThreadMain();

    uint16_t m_slave;
    uint16_t m_base;
    uint16_t m_number;
    ISOEHost *m_ioDriver;
    std::thread m_thread;
    std::unique_ptr<CEvent> m_stopEvent;
    std::atomic<uint32_t> m_selfEnded{0};
    CGE_SOE *m_manager;
    // Set as the thread function's last step when a stop was requested.
    CEvent m_ended;
    std::vector<uint16_t> m_registers;
    CGE_SOE_Thread *m_nextFinished = nullptr; // the manager's list of threads to join
    friend class CGE_SOE;
};
