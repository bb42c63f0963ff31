// A device as the gateway runs it: its worker, its broker connection, its
// tags' last payloads and its counters; and the metrics page over them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "JsonOut.h"
#include "MqttLink.h"
#include "PlantFile.h"

struct TagState {
    std::string changeKey; // value and quality of the last payload published
    std::string payload;   // the latest payload, published or not
    double publishedAt = -1e18;
    Json value; // null when the last read failed
};

struct DeviceRun {
    const PlantDevice *config = nullptr;
    int tagFd = -1; // the tag lines, which each start of the worker reads
    pid_t pid = -1;
    int out = -1, in = -1; // the worker's standard output and input
    std::string received;
    std::chrono::steady_clock::time_point restartAt{};
    double backoffSeconds = 1;
    bool online = false, known = false; // known: a cycle or the worker's end has told
    std::string published;              // the $status last published
    std::unique_ptr<MqttLink> mqtt;
    std::map<std::string, size_t> tagIndex;
    std::vector<TagState> tags;
    std::map<uint64_t, std::string> pendingWrites; // request id -> result topic
    uint64_t requests = 0, failedRequests = 0, cycles = 0, restarts = 0;
    double cycleSeconds = 0;
};

// The devices' values and counters in Prometheus' text exposition format.
std::string MetricsPage(const std::vector<DeviceRun> &devices);
