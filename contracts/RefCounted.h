// The reference count behind AddRef and Release of an object handed out
// through a COM-style interface: either may come from any thread, and the
// last Release deletes the object.
#pragma once

#include <atomic>
#include <cstdint>

template <class Derived> class RefCounted {
protected:
    uint32_t AddReference() { return m_references.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Runs Derived::BeforeLastDelete, then deletes, when the count reaches 0.
    uint32_t ReleaseReference()
    {
        const uint32_t left = m_references.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            auto *self = static_cast<Derived *>(this);
            self->BeforeLastDelete();
            delete self;
        }
        return left;
    }
    void BeforeLastDelete() {}

private:
    std::atomic<uint32_t> m_references{1};
};
