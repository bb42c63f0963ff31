/*
 * Stresses the handle functions from several threads at once: private values, one shared value
 * replaced as a whole, and handles that die while others still use them. Worker threads don't
 * assert; they count mismatches in an atomic that the test checks once RunThreads has joined them.
 * Shared handles are released only after that join.
 */
#include "LiveCheck.h"

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Threads = LiveCheck;

constexpr int kThreads = 8;

// Runs f(0) to f(count - 1), each on its own thread, and returns when all have ended. Each thread
// gets a copy of f, but what the lambda captures by reference stays shared and outlives the
// threads because of the join.
template <class F> void RunThreads(int count, F f)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) threads.emplace_back(f, t);
    for (auto &th : threads) th.join();
}

TEST_F(Threads, ManyThreadsCreateWriteReadRelease)
{
    std::atomic<int> wrong{0};
    RunThreads(kThreads, [&](int t) {
        HVALUE list = hvCreate();
        hvDim(list, HV_LIST, 0);
        for (int k = 0; k < 3000; ++k) {
            HVALUE h = hvCreate();
            // Differs for each thread and round, for example 200005 for t = 2 and k = 5, so a
            // value written by another thread would be noticed.
            int32_t want = t * 100000 + k;
            int32_t got = -1;
            if (!hvSetI32(h, want) || !hvGetI32(h, &got) || got != want) ++wrong;
            HVALUE a = hvCreate();
            hvDim(a, HV_ARRAY | HV_U16, 8);
            uint16_t e = 0;
            if (!hvSetAtU16(a, 7, static_cast<uint16_t>(k)) || !hvGetAtU16(a, 7, &e) || e != static_cast<uint16_t>(k))
                ++wrong;
            hvAddTail(list, h);
            hvAddTail(list, a);
            // The list has its own references, so both values live on until the list is cleared.
            hvRelease(h);
            hvRelease(a);
            // Each round adds two items, so 50 rounds make 100. The last round, k = 2999, also
            // clears, which leaves the list empty at the end.
            if (k % 50 == 49) {
                if (hvGetListCount(list) != 100) ++wrong;
                hvSetToNull(list); // releases the items
                hvDim(list, HV_LIST, 0);
            }
        }
        hvRelease(list);
    });
    EXPECT_EQ(wrong.load(), 0);
}

// Writers replace one value as a whole; readers must never see half of one.
TEST_F(Threads, OneHandleIsSeenWhole)
{
    constexpr uint32_t kLength = 64;
    HVALUE shared = hvCreate();
    hvSetSTR(shared, std::string(kLength, 'a').c_str());
    std::array<HVALUE, 8> arrays;
    // Array k holds k in all 64 elements, so a mixture of two arrays shows up as unequal elements.
    for (uint32_t k = 0; k < arrays.size(); ++k) {
        arrays[k] = hvCreate();
        hvDim(arrays[k], HV_ARRAY | HV_U32, kLength);
        for (uint32_t i = 0; i < kLength; ++i) hvSetAtU32(arrays[k], i, k);
    }
    std::atomic<int> torn{0};
    RunThreads(6, [&](int t) {
        for (int n = 0; n < 4000; ++n) {
            // Threads 0 and 1 write and the other four read. Odd rounds write text and even ones
            // an array: n = 3 stores 64 times 'd', n = 10 copies arrays[2].
            if (t < 2) {
                if (n % 2)
                    hvSetSTR(shared, std::string(kLength, static_cast<char>('a' + n % 26)).c_str());
                else
                    hvCopyFrom(shared, arrays[n % arrays.size()]);
                continue;
            }
            // The main thread keeps its reference until after the join, so hvUse must succeed
            // here.
            if (!hvUse(shared)) {
                ++torn;
                continue;
            }
            char text[kLength * 2];
            if (hvGetSTR(shared, text, sizeof text) &&
                (std::strlen(text) != kLength || std::string(kLength, text[0]) != text))
                ++torn;
            // Elements are read one call at a time, and a writer could step in between calls. The
            // private copy freezes one state, so unequal elements mean the copy itself was torn.
            HVALUE snap = hvCopyOf(shared);
            if (hvGetType(snap) == (HV_ARRAY | HV_U32)) {
                uint32_t first = 0, e = 0;
                hvGetAtU32(snap, 0, &first);
                for (uint32_t i = 1; i < hvGetArraySize(snap); ++i)
                    if (!hvGetAtU32(snap, i, &e) || e != first) ++torn;
                if (hvGetArraySize(snap) != kLength) ++torn;
            }
            hvRelease(snap);
            hvRelease(shared);
        }
    });
    EXPECT_EQ(torn.load(), 0);
    for (HVALUE a : arrays) hvRelease(a);
    hvRelease(shared);
}

// Handles die and slots are reused while other threads still try the old handles.
TEST_F(Threads, StaleHandlesUnderChurnFailCleanly)
{
    std::array<std::atomic<HVALUE>, 32> ring;
    for (auto &r : ring) {
        HVALUE h = hvCreate();
        hvSetI32(h, 1);
        r.store(h);
    }
    std::atomic<int> wrong{0};
    RunThreads(kThreads, [&](int t) {
        for (int n = 0; n < 5000; ++n) {
            // As 7 and 32 share no factor, each thread visits all 32 slots in 32 rounds; t = 1 and
            // n = 5 gives slot 4.
            auto &slot = ring[(n * 7 + t) % ring.size()];
            if (t % 2 == 0) {
                HVALUE h = hvCreate();
                hvSetI32(h, 1);
                // The exchange gives each old handle to exactly one thread, so its creation
                // reference is dropped once.
                hvRelease(slot.exchange(h));
                continue;
            }
            // Loading takes no reference, so the value may die at any moment. The read and write
            // below may therefore fail; only a value other than 1 or 2 is an error.
            HVALUE maybe = slot.load();
            int32_t v = 0;
            if (hvGetI32(maybe, &v) && v != 1 && v != 2) ++wrong;
            hvSetI32(maybe, 2);
            if (hvUse(maybe)) {
                // Holding a reference, the value must stay whole and readable.
                if (!hvGetI32(maybe, &v) || (v != 1 && v != 2)) ++wrong;
                hvRelease(maybe);
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    for (auto &r : ring) hvRelease(r.load());
}

} // namespace
