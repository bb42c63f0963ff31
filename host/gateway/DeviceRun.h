// A device as the gateway runs it: its own driver, polled by a thread of its
// own, its tags' last readings and payloads, the writes waiting for it and
// its counters; and the metrics page over them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverInstance.h"
#include "Encoder.h"
#include "Host.h"
#include "MqttClient.h"
#include "PlantFile.h"

struct TagState {
    uint16_t n[4] = {};    // its numbers, those of its plain address resolved
    std::string changeKey; // of the last payload published
    double publishedAt = -1e18;
    TagReading reading;
    bool read = false; // a cycle or a failure has told
};

struct PendingWrite {
    MqttMessage message; // the /set message, answered on its result topic
    size_t tag;
    std::vector<std::string> texts;
};

struct DeviceRun {
    using Clock = std::chrono::steady_clock;

    const PlantDevice *config = nullptr;
    std::unique_ptr<DriverInstance> driver;
    HostContext ctx;
    uint32_t timeoutMs = 1000;
    std::thread thread;
    std::atomic<bool> finished{false};

    // Guards everything below; the device's thread, the gateway's loop and
    // the metrics page take it.
    std::mutex lock;
    std::condition_variable writeCame;
    std::deque<PendingWrite> writes;
    std::vector<TagState> tags;
    bool online = false, known = false; // known: a cycle or a failure has told
    bool stuck = false;                 // the cycle in flight has not ended in time
    std::string publishedStatus;
    Clock::time_point progressAt = Clock::now(); // start, or the end of the last cycle
    uint64_t requestsPerCycle = 0;
    uint64_t requests = 0, failedRequests = 0, cycles = 0, restarts = 0;
    double cycleSeconds = 0;
};

// The devices' values and counters in Prometheus' text exposition format.
std::string MetricsPage(std::vector<std::unique_ptr<DeviceRun>> &devices, const MqttClient &mqtt);
