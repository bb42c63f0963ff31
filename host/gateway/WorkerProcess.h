// The worker processes of the gateway: drvhost started again on one device.
#pragma once

#include <string>
#include <vector>

#include "PlantFile.h"

std::string SelfPath();
std::vector<std::string> WorkerArgs(const std::string &self, const std::string &driverPath, const PlantDevice &d,
                                    const char *tagPath, bool check);
// The argument vector of a child, made before fork: the broker threads may
// hold the allocator's lock at that moment.
std::vector<char *> Argv(const std::vector<std::string> &args);
// Runs the worker in a forked child; never returns.
[[noreturn]] void Exec(const std::vector<char *> &argv);
// A device's settings tried by a worker as drvhost checks them; its message
// when it refuses them.
bool CheckDevice(const std::string &self, const std::string &driverPath, const PlantDevice &d, std::string &message);
