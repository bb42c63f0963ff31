#include "ValueTable.h"

#include <string.h>

#include <mutex>
#include <new>
#include <utility>

namespace morrow {

std::atomic<Slot *> g_chunks[kChunks];

namespace {

constexpr uint32_t kGenerations = (1u << (32 - kIndexBits)) - 1; // 1..1023, so no handle is 0
// Freed slots wait in a queue this long before reuse, so a stale handle
// meets its old generation again only after many reuses.
constexpr uint32_t kReuseReserve = 1024;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

std::mutex g_freeMutex;
uint32_t g_freeHead = kNoSlot;
uint32_t g_freeTail = kNoSlot;
uint32_t g_freeCount = 0;
uint32_t g_usedSlots = 0;
std::atomic<uint32_t> g_live{0};

// Picks a free slot and gives it a new generation; answers 0 when the table is full.
HVALUE TakeSlot(Slot *&slot) noexcept
{
    std::lock_guard<std::mutex> guard(g_freeMutex);
    uint32_t index;
    if (g_freeCount > kReuseReserve || (g_usedSlots > kIndexMask && g_freeCount > 0)) {
        index = g_freeHead;
        slot = SlotAt(index);
        g_freeHead = slot->nextFree;
        if (g_freeHead == kNoSlot) g_freeTail = kNoSlot;
        --g_freeCount;
    } else if (g_usedSlots <= kIndexMask) {
        index = g_usedSlots;
        if (!g_chunks[index >> kChunkBits].load(std::memory_order_relaxed)) {
            Slot *chunk = new (std::nothrow) Slot[kChunkSize];
            if (!chunk) return 0;
            g_chunks[index >> kChunkBits].store(chunk, std::memory_order_release);
        }
        ++g_usedSlots;
        slot = SlotAt(index);
    } else {
        return 0;
    }
    slot->generation = static_cast<uint16_t>(slot->generation % kGenerations + 1);
    return (static_cast<uint32_t>(slot->generation) << kIndexBits) | index;
}

void FreeSlot(Slot *slot, HVALUE h) noexcept
{
    std::lock_guard<std::mutex> guard(g_freeMutex);
    slot->state.store(0, std::memory_order_release);
    slot->nextFree = kNoSlot;
    uint32_t index = h & kIndexMask;
    if (g_freeTail == kNoSlot)
        g_freeHead = index;
    else
        SlotAt(g_freeTail)->nextFree = index;
    g_freeTail = index;
    ++g_freeCount;
}

// Text goes back to the heap zeroed: settings such as a key password travel
// as text values, and freed memory keeps what it held.
void WipeTexts(Value &v) noexcept
{
    if (!v.text.empty()) explicit_bzero(v.text.data(), v.text.size());
    for (std::string &t : v.texts)
        if (!t.empty()) explicit_bzero(t.data(), t.size());
}

// Takes the last reference's value apart; its own references are queued, not
// dropped here, so long chains of nested values need no deep recursion.
void Destroy(Slot *slot, HVALUE h, std::vector<HVALUE> &pending)
{
    Value old;
    slot->lock.lock();
    SwapContents(old, slot->value);
    slot->lock.unlock();
    FreeSlot(slot, h);
    g_live.fetch_sub(1, std::memory_order_relaxed);
    WipeTexts(old);
    if (old.type == HV_HVAL) pending.push_back(old.s.nested);
    for (const Element &child : old.items) {
        if (child.handle) pending.push_back(child.handle);
    }
}

// Answers whether h was live; sets `last` when this dropped the last reference.
bool Decrement(HVALUE h, Slot *&slot, bool &last) noexcept
{
    slot = SlotAt(h & kIndexMask);
    if (!h || !slot) return false;
    uint64_t state = slot->state.load(std::memory_order_acquire);
    do {
        if (!IsLive(state, h)) return false;
    } while (
        !slot->state.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel, std::memory_order_acquire));
    last = static_cast<uint32_t>(state) == 1;
    return true;
}

} // namespace

void SwapContents(Value &dst, Value &src) noexcept
{
    std::swap(dst.type, src.type);
    std::swap(dst.s, src.s);
    std::swap(dst.count, src.count);
    dst.text.swap(src.text);
    dst.raw.swap(src.raw);
    dst.texts.swap(src.texts);
    dst.items.swap(src.items);
    std::swap(dst.handles, src.handles);
    std::swap(dst.uniform, src.uniform);
}

bool UseRef(HVALUE h) noexcept
{
    Slot *slot = FindLive(h);
    if (!slot) return false;
    uint64_t state = slot->state.load(std::memory_order_acquire);
    do {
        if (!IsLive(state, h) || static_cast<uint32_t>(state) == 0xFFFFFFFFu) return false;
    } while (
        !slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}

bool DropRef(HVALUE h) noexcept
{
    Slot *slot;
    bool last = false;
    if (!Decrement(h, slot, last)) return false;
    if (!last) return true;
    try {
        std::vector<HVALUE> pending;
        Destroy(slot, h, pending);
        while (!pending.empty()) {
            HVALUE child = pending.back();
            pending.pop_back();
            Slot *childSlot;
            bool childLast = false;
            if (Decrement(child, childSlot, childLast) && childLast) Destroy(childSlot, child, pending);
        }
    } catch (...) {
        // Out of memory while queueing children: they leak, the table stays sound.
    }
    return true;
}

void DropContents(Value &v) noexcept
{
    WipeTexts(v);
    if (v.type == HV_HVAL) {
        DropRef(v.s.nested);
        v.s.nested = 0;
    }
    for (const Element &child : v.items) {
        if (child.handle) DropRef(child.handle);
    }
    v.items.clear();
    v.handles = false;
    v.uniform = 0;
}

HVALUE Publish(Value &&v) noexcept
{
    Slot *slot = nullptr;
    HVALUE h = TakeSlot(slot);
    if (!h) {
        DropContents(v);
        return 0;
    }
    SwapContents(slot->value, v);
    slot->value.quality = v.quality;
    slot->value.stamp = v.stamp;
    g_live.fetch_add(1, std::memory_order_relaxed);
    slot->state.store((static_cast<uint64_t>(h) << 32) | 1u, std::memory_order_release);
    return h;
}

uint32_t LiveCount() noexcept { return g_live.load(std::memory_order_relaxed); }

} // namespace morrow
