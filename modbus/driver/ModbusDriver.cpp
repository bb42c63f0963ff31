/*
 * Builds a driver whose class object has fresh state of its own.
 */
#include "ModbusDriver.h"

#include <new>

#include "CModbusDriverClass.h"
#include "ModbusOperations.h"

std::unique_ptr<DriverInstance> CreateModbusDriver()
{
    auto state = std::make_shared<ModbusDriverState>();
    auto *driverClass = new (std::nothrow) CModbusDriverClass(std::move(state));
    if (!driverClass) return nullptr;
    std::unique_ptr<DriverInstance> instance(new (std::nothrow) DriverInstance(driverClass, true));
    // No instance took the class object, so its reference is dropped here.
    if (!instance) driverClass->Release();
    return instance;
}
