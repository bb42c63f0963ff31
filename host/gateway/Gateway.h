// drvhost gateway: the devices of a plant file polled side by side, each by a
// worker (drvhost running itself), their values published to an MQTT broker.
#pragma once

#include <string>
#include <vector>

#include "Host.h"

// The supervisor: args are [--check] PLANT.toml (--check: only load and check
// the plant); driverPath is the plug-in a worker loads (empty: the default one).
int RunGateway(const std::string &driverPath, const std::vector<std::string> &args);

// One device's worker, on the settings main() applied: args are TAGFILE
// PERIOD_MS [--check]. It polls as `poll --format json` does, ends each cycle
// with a line {"cycle_end":N,...}, and takes write requests on standard input,
// one JSON line each: {"write":ID,"n":[N1,N2,N3,N4],"values":["TEXT",...]},
// answered by {"write":ID,"ok":...}. --check only tries the settings.
int RunGatewayWorker(HostContext &ctx, const std::vector<std::string> &args);
