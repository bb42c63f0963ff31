// drvhost gateway: the devices of a plant file polled side by side, each by a
// driver and a thread of its own, their values published to an MQTT broker.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Host.h"

// The supervisor: args are [--check] PLANT.toml (--check: only load and check
// the plant). The devices use the driver linked into drvhost, not a plug-in.
int RunGateway(const std::vector<std::string> &args);

class GatewayEncoder;
class MqttClient;
struct Plant;

// The run on a broker client given (the tests give a fake one), until SIGINT,
// SIGTERM or stop() answers true: 0, or 2 when a device is refused and 1
// when the run cannot start, each with its line on standard error.
int RunGatewayOn(const Plant &plant, MqttClient &mqtt, GatewayEncoder &encoder, const std::function<bool()> &stop);
