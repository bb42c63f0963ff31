#ifndef MORROW_VALUETABLE_H
#define MORROW_VALUETABLE_H

#include "morrow.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace morrow {

// Guards one value; held only for short copies, so a spin with yield is enough.
class SlotLock {
public:
    void lock() noexcept
    {
        for (unsigned spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins) {
            if (spins >= 64) std::this_thread::yield();
        }
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_;
};

union Bits {
    int64_t i;
    uint64_t u;
    double d;
    HTIME t;
    HVALUE nested; // HVAL scalar, holds a reference
};

// An element of an HVAL array or a list item. Plain numbers and times stay
// inline with quality good; an element gets a handle of its own only when one
// is handed out or it holds anything else.
struct Element {
    HVALUE handle = 0;      // a reference, or 0
    uint8_t type = HV_NULL; // of the inline scalar; HV_NULL while empty or held by handle
    Bits s{};
    double stamp = 0.0;
};

struct Value {
    uint8_t type = HV_NULL;
    uint8_t quality = HV_QUALITY_GOOD;
    double stamp = 0.0;
    Bits s{};
    uint32_t count = 0; // elements of an array
    // False while no element of items holds a handle: set where one is
    // stored, cleared where items are made anew, so that runs of inline
    // elements are read and filled without a look at each handle.
    bool handles = false;
    // Nonzero while every element of items holds a number of that type
    // inline, with no handle: set by hvDimFrom, cleared wherever an element
    // is stored or items are made anew, so that whole runs copy as they are.
    uint8_t uniform = 0;
    std::string text;               // STR scalar
    std::vector<uint8_t> raw;       // numeric and TIME array elements, packed
    std::vector<std::string> texts; // STR array elements
    std::vector<Element> items;     // HVAL array elements or list items
};

// Moves type and contents (not quality and timestamp) from src into dst and the old ones into src.
void SwapContents(Value &dst, Value &src) noexcept;

struct Slot {
    std::atomic<uint64_t> state{0}; // live handle << 32 | references; no references while free
    SlotLock lock;
    uint16_t generation = 0; // guarded by the free-list mutex
    uint32_t nextFree = 0;
    Value value;
};

// A handle is its slot's generation above the slot's index; slots come in
// chunks that live for the life of the process, so that a stale handle
// always lands on a slot.
constexpr uint32_t kIndexBits = 22;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kChunkBits = 12;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kChunks = 1u << (kIndexBits - kChunkBits);
extern std::atomic<Slot *> g_chunks[kChunks];

inline Slot *SlotAt(uint32_t index) noexcept
{
    Slot *chunk = g_chunks[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk ? &chunk[index & (kChunkSize - 1)] : nullptr;
}

inline bool IsLive(uint64_t state, HVALUE h) noexcept
{
    return (state >> 32) == h && static_cast<uint32_t>(state) != 0;
}

// The slot of a live handle, or null. Atomic loads only; inline, as every
// call of the runtime starts with it.
inline Slot *FindLive(HVALUE h) noexcept
{
    if (!h) return nullptr;
    Slot *slot = SlotAt(h & kIndexMask);
    if (!slot || !IsLive(slot->state.load(std::memory_order_acquire), h)) return nullptr;
    return slot;
}

bool UseRef(HVALUE h) noexcept;
bool DropRef(HVALUE h) noexcept;
// Drops the references that a value's contents hold.
void DropContents(Value &v) noexcept;

// Gives v a handle holding one reference; on failure drops what v holds and answers 0.
HVALUE Publish(Value &&v) noexcept;

uint32_t LiveCount() noexcept;

// The value of a live handle under its lock.
class Locked {
public:
    explicit Locked(HVALUE h) noexcept : slot_(FindLive(h))
    {
        if (!slot_) return;
        slot_->lock.lock();
        // The handle may have died while we waited for the lock.
        if (!IsLive(slot_->state.load(std::memory_order_acquire), h)) {
            slot_->lock.unlock();
            slot_ = nullptr;
        }
    }
    ~Locked() { Unlock(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

    explicit operator bool() const noexcept { return slot_ != nullptr; }
    Value &value() const noexcept { return slot_->value; }
    void Unlock() noexcept
    {
        if (slot_) {
            slot_->lock.unlock();
            slot_ = nullptr;
        }
    }

private:
    Slot *slot_;
};

} // namespace morrow

#endif
