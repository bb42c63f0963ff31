// drvhost gateway: the devices of a plant file polled side by side, each by a
// driver and a thread of its own, their values published to an MQTT broker.
#pragma once

#include <string>
#include <vector>

#include "Host.h"

// The supervisor: args are [--check] PLANT.toml (--check: only load and check
// the plant). The devices use the driver linked into drvhost, not a plug-in.
int RunGateway(const std::vector<std::string> &args);
