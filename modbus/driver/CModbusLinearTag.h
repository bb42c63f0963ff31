// A range of a linear space made into a tag by UnnormalizeTag: the host's
// block reads come back to the driver with this object as the request's blob.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ModbusRequest.h"
#include "RefCounted.h"
#include "driverapi.h"

// What the checks of a linear read depend on besides the tag: the request's
// elements and service, the settings of the slave address, the addressing
// and the PDU limit in force.
struct LinearReadKey {
    uint16_t elementCount = 0;
    uint16_t firstElement = 0;
    uint16_t service = 0;
    int32_t tagCMSAddressing = 0;
    int32_t useDefaultSlaveAddress = 0;
    uint32_t defaultSlaveAddress = 0;
    int32_t olderAddressing = 0;
    int32_t pduLimit = 0;
    bool operator==(const LinearReadKey &) const = default;
};

// A linear read that passed every check for its key: its transfer and its
// request as they go to the layer, each without the context of a call.
struct LinearReadPlan {
    LinearReadKey key;
    ModbusRequestInfo info;
    ModbusRequest request;
};

class CModbusLinearTag : public IUnknownLike, public RefCounted<CModbusLinearTag> {
public:
    CModbusLinearTag(uint16_t slave, uint8_t function, uint32_t start)
        : m_slaveAddress(slave), m_function(function), m_startAddress(start)
    {
    }
    HRESULT32 QueryInterface(const IOGUID &iid, void **out) override;
    uint32_t AddRef() override { return AddReference(); }
    uint32_t Release() override { return ReleaseReference(); }

    // The blob of a request, if it is one of ours; no reference is taken.
    static CModbusLinearTag *FromBlob(IUnknownLike *blob);

    // The plan of the last key checked, if it is that of key.
    const LinearReadPlan *PlanFor(const LinearReadKey &key) const
    {
        const LinearReadPlan *plan = m_plan.load(std::memory_order_acquire);
        return plan && plan->key == key ? plan : nullptr;
    }
    // Keeps the plan of a read that passed its checks, and makes it the one
    // in force; a plan stays until the tag goes, since reads on other threads
    // may hold it. Beyond a few keys, reads are checked anew each time.
    void KeepPlan(const LinearReadPlan &plan);

    uint16_t m_slaveAddress;
    uint8_t m_function;
    uint32_t m_startAddress;

private:
    static constexpr size_t kMostPlans = 8;
    std::atomic<const LinearReadPlan *> m_plan{nullptr};
    std::mutex m_plansMutex;
    std::unique_ptr<const LinearReadPlan> m_plans[kMostPlans];
    size_t m_planCount = 0;

    friend class RefCounted<CModbusLinearTag>;
    virtual ~CModbusLinearTag() = default;
};
