// The Modbus driver class: the plug-in's process-wide driver-class object, or
// that of a driver instance made apart.
#pragma once

#include <memory>

#include "DriverClass.h"

class ModbusDriverState;

class CModbusDriverClass : public DriverClass {
public:
    // The plug-in's own: its state is the process-wide one.
    CModbusDriverClass();
    // A driver of its own, or one sharing the state of the class that made it.
    explicit CModbusDriverClass(std::shared_ptr<ModbusDriverState> state);
    ~CModbusDriverClass() override;

    IIODriverClass *CreateDriverObject() override;
    const char *GetDriverName() override;
    uint32_t GetCaps() override;
    IODriver *CreateIODriver(HVALUE settings, uint16_t a, uint16_t b, uint16_t c, uint16_t d) override;
    const char *GetSettingsTitle() override;
    void LoadDefaultSettings(CConfigData &config) override;
    IOConfigPage *GetSettingsPage(CConfigData &config, int index) override;
    HRESULT32 ValidateTag(IOTagAddress *address) override;
    HRESULT32 NormalizeTag(IOTagRequest *request, IIOSpaceRegistry *registry, IOLinearAddress *linear) override;
    HRESULT32 UnnormalizeTag(uint32_t address, uint32_t space, const uint8_t *key, IOTagAddress *tag) override;
    HRESULT32 CastAfterRead(HVALUE source, uint32_t count, uint32_t factor, uint32_t code, HVALUE destination) override;

    int32_t OperationsLoaded() const { return m_operationsLoaded; }
    ModbusDriverState &State() const { return *m_state; }

protected:
    int32_t m_operationsLoaded = 0;
    std::shared_ptr<ModbusDriverState> m_state;
};

// The static instance constructed at load.
CModbusDriverClass &TheModbusDriverClass();
