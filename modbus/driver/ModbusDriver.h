// Modbus drivers made apart from the plug-in's own: each has its own
// driver-class object, settings, operations table and PDU limit (none is
// inherited from another), and from StartComm its own IO driver, link and
// protocol layer. A program that drives several links makes one per link.
#pragma once

#include <memory>

#include "DriverInstance.h"

std::unique_ptr<DriverInstance> CreateModbusDriver();
