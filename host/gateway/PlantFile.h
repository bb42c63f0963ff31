// The plant file of `drvhost gateway`: the broker, the metrics listener and
// the devices, each with its link, settings, period and tags.
#pragma once

#include "TagLine.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

using PlantTag = TagLine;

struct PlantSetting {
    std::string key, text;
    std::string where; // FILE:LINE:COLUMN of the value, for the messages of its check
};

struct PlantDevice {
    std::string name;
    std::string where;  // FILE:LINE:COLUMN of the [[device]] table
    std::string target; // a --target URL, empty when the settings give the link
    uint32_t periodMs = 1000;
    std::vector<PlantSetting> settings;
    std::string tagText; // the tag-file lines, as a worker reads them
    std::vector<PlantTag> tags;
    // What /set may write: every tag, or the tags named; nothing by default.
    // IsWritable takes one of the device's tags: the gateway looks it up first.
    bool allWritable = false;
    std::set<std::string> writable;

    bool IsWritable(const std::string &tag) const { return allWritable || writable.count(tag) != 0; }
};

// The refusal of a /set to a tag the plant file does not make writable.
std::string NotWritableText(const PlantDevice &device, const std::string &tag);

// Bounds of a plant file, checked before a run can trip on them.
constexpr size_t kPlantFileLimit = size_t(16) << 20; // bytes of the plant file
constexpr size_t kTagFileLimit = size_t(16) << 20;   // bytes of a tag file
constexpr int kPlantNestingLimit = 64;               // tables, arrays and dotted-key levels
constexpr size_t kPlantNameLimit = 128;              // bytes of a device or tag name
constexpr size_t kTopicLimit = 65535;                // bytes of an MQTT topic

struct PlantMqtt {
    std::string host = "127.0.0.1";
    int port = 1883;
    bool tls = false;
    std::string caFile, certFile, keyFile, username, password;
    std::string prefix = "plant";
    int qos = 1;
    uint32_t publishEverySec = 60;
    int keepaliveSec = 30;
    std::string clientId; // empty: the gateway makes one (GatewayClientId)
};

// [sparkplug]: the plant as a Sparkplug B edge node instead of JSON topics.
struct PlantSparkplug {
    bool on = false;
    std::string groupId, edgeNodeId;
    std::string primaryHostId; // empty: births at once, no host's STATE awaited
    std::string stateFile;     // where bdSeq is kept across starts
    std::string where;         // FILE:LINE:COLUMN of the table
};

struct Plant {
    PlantMqtt mqtt;
    PlantSparkplug sparkplug;
    std::string metricsHost; // empty: no metrics listener
    int metricsPort = 0;
    std::vector<PlantDevice> devices;
};

// Reads and checks the plant file; false with "FILE:LINE:COLUMN: reason" in
// error when it cannot be used.
bool LoadPlantFile(const std::string &path, Plant &plant, std::string &error);

// The same for a plant file's text, read from path (whose folder a relative
// tag_file is in).
bool ReadPlantText(const std::string &text, const std::string &path, Plant &plant, std::string &error);

// Tag-file lines (name,N1,N2,N3,N4[,count]); false with "LINE: reason".
bool ParsePlantTags(const std::string &text, std::vector<PlantTag> &tags, std::string &error, int &errorLine);
