// The plant file of `drvhost gateway`: the broker, the metrics listener and
// the devices, each with its link, settings, period and tags.
#pragma once

#include "TagLine.h"

#include <cstdint>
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
};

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

struct Plant {
    PlantMqtt mqtt;
    std::string metricsHost; // empty: no metrics listener
    int metricsPort = 0;
    std::vector<PlantDevice> devices;
};

// Reads and checks the plant file; false with "FILE:LINE:COLUMN: reason" in
// error when it cannot be used.
bool LoadPlantFile(const std::string &path, Plant &plant, std::string &error);

// Tag-file lines (name,N1,N2,N3,N4[,count]); false with "LINE: reason".
bool ParsePlantTags(const std::string &text, std::vector<PlantTag> &tags, std::string &error, int &errorLine);
