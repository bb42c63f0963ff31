/*
 * Runs CastBeforeWrite on the shared driver class object over a table of source values, counts,
 * factors and codes, and checks the status, destination type and destination elements. Each row
 * holds a callable instead of a handle, so the loop builds a fresh source, casts it and releases
 * both handles. Results are read back widened to 32 bits, which lets one comparison serve byte and
 * word arrays. A second test covers null handles and the exact log lines for a success and a
 * refusal.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "TestDriver.h"
#include "test_trace_capture.h"

namespace {

// The setter's result is dropped, so a failed set shows up only as a failed cast later. The caller
// owns the returned handle.
HVALUE Scalar(std::function<int(HVALUE)> set)
{
    HVALUE h = hvCreate();
    set(h);
    return h;
}

// hvDim gives the array its length before the elements are set by index. The caller releases the
// handle.
HVALUE StrArray(std::initializer_list<const char *> texts)
{
    HVALUE h = hvCreate();
    hvDim(h, HV_STR | HV_ARRAY, static_cast<uint32_t>(texts.size()));
    uint32_t i = 0;
    for (const char *t : texts) hvSetAtSTR(h, i++, t);
    return h;
}

// Signed elements arrive sign-extended: an I8 of -56 reads as 0xFFFFFFC8, which is why that row
// expects uint32_t(int32_t(-56)). An element that cannot be read appears as 0, not as a missing
// entry.
std::vector<uint32_t> Elements(HVALUE h)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < hvGetArraySize(h); i++) {
        uint32_t v = 0;
        hvGetAtU32(h, i, &v);
        out.push_back(v);
    }
    return out;
}

struct CastCase {
    const char *what;
    std::function<HVALUE()> source;
    uint32_t count, factor, code;
    HRESULT32 status;
    uint8_t type; // destination type on success
    // Compared only when status is S_OK, so the refused rows leave it empty.
    std::vector<uint32_t> elements;
};

} // namespace

TEST(CastBeforeWriteTest, Table)
{
    // Each helper returns a callable with the value copied into it, and no handle exists until the
    // loop calls it. The string helper copies only the pointer, so its argument must outlive the
    // table, as literals do.
    auto u16 = [](uint16_t v) { return [v] { return Scalar([v](HVALUE h) { return hvSetU16(h, v); }); }; };
    auto i32 = [](int32_t v) { return [v] { return Scalar([v](HVALUE h) { return hvSetI32(h, v); }); }; };
    auto str = [](const char *v) { return [v] { return Scalar([v](HVALUE h) { return hvSetSTR(h, v); }); }; };
    const uint8_t U8A = HV_U8 | HV_ARRAY, I8A = HV_I8 | HV_ARRAY, U16A = HV_U16 | HV_ARRAY;

    // The split rows show the byte order by value: 0xABCD gives CD, AB with 0x8001.... and AB, CD
    // with 0x8002..... The R32 row splits the bit pattern of 1.0f, 0x3F800000, into 0x3F80 and
    // 0x0000, so nothing is converted numerically. U8 200 is 0xC8, which reads as -56 in an I8.
    const CastCase cases[] = {
        {"U16 split low first", u16(0xABCD), 1, 2, 0x80010204, S_OK, U8A, {0xCD, 0xAB}},
        {"U16 split high first", u16(0xABCD), 1, 2, 0x80020204, S_OK, U8A, {0xAB, 0xCD}},
        {"I32 in four low first", i32(0x11223344), 1, 4, 0x80010205, S_OK, U8A, {0x44, 0x33, 0x22, 0x11}},
        {"I32 in four high first", i32(0x11223344), 1, 4, 0x80020205, S_OK, U8A, {0x11, 0x22, 0x33, 0x44}},
        {"I32 in two words", i32(0x11223344), 1, 2, 0x80010405, S_OK, U16A, {0x3344, 0x1122}},
        {"I32 -1 in two words", i32(-1), 1, 2, 0x80020405, S_OK, U16A, {0xFFFF, 0xFFFF}},
        {"R32 bit for bit",
         [] { return Scalar([](HVALUE h) { return hvSetR32(h, 1.0f); }); },
         1,
         2,
         0x80020407,
         S_OK,
         U16A,
         {0x3F80, 0x0000}},
        {"U16 array split",
         [] {
             // Two words times factor 2 give four bytes. Elements stay in order and each is split
             // high byte first, so 0x0102, 0x0304 becomes 1, 2, 3, 4.
             HVALUE h = hvCreate();
             hvDim(h, HV_U16 | HV_ARRAY, 2);
             hvSetAtU16(h, 0, 0x0102);
             hvSetAtU16(h, 1, 0x0304);
             return h;
         },
         2,
         2,
         0x80020204,
         S_OK,
         U8A,
         {1, 2, 3, 4}},
        {"U8 to I8 keeps the bits",
         [] { return Scalar([](HVALUE h) { return hvSetU8(h, 200); }); },
         1,
         0,
         0x80000102,
         S_OK,
         I8A,
         {uint32_t(int32_t(-56))}},
        {"I16 to U16 keeps the bits",
         [] { return Scalar([](HVALUE h) { return hvSetI16(h, -1); }); },
         1,
         1,
         0x80000403,
         S_OK,
         U16A,
         {65535}},
        {"string to words low first", str("ABC"), 1, 2, 0x80010409, S_OK, U16A, {0x4241, 0x0043}},
        {"string to words high first", str("ABC"), 1, 2, 0x80020409, S_OK, U16A, {0x4142, 0x4300}},
        {"string to bytes cut", str("ABCDEF"), 1, 4, 0x80000209, S_OK, U8A, {'A', 'B', 'C', 'D'}},
        {"string to bytes padded", str("AB"), 1, 4, 0x80000209, S_OK, U8A, {'A', 'B', 0, 0}},
        {"strings in fields",
         [] {
             // Each string gets its own field of factor bytes: "AB" fills two, and "C" is padded
             // with a zero so the next field would start on its boundary.
             return StrArray({"AB", "C"});
         },
         2,
         2,
         0x80000209,
         S_OK,
         U8A,
         {'A', 'B', 'C', 0}},
        {"wrong factor for split", u16(0xABCD), 1, 4, 0x80010204, IO_E_CANNOTCAST, 0, {}},
        {"count differs", u16(0xABCD), 2, 2, 0x80010204, IO_E_CANNOTCAST, 0, {}},
        {"same size with factor 2",
         [] { return Scalar([](HVALUE h) { return hvSetU8(h, 1); }); },
         1,
         2,
         0x80000102,
         IO_E_CANNOTCAST,
         0,
         {}},
        {"order digit on a same-size code", u16(1), 1, 1, 0x80010304, IO_E_CANNOTCAST, 0, {}},
        {"split without an order", u16(1), 1, 2, 0x80000204, IO_E_CANNOTCAST, 0, {}},
        {"bit 31 clear", u16(0xABCD), 1, 2, 0x00010204, IO_E_CANNOTCAST, 0, {}},
        {"R64 code not in the table", u16(1), 1, 2, 0x80010208, IO_E_CANNOTCAST, 0, {}},
        {"empty array passes the count, fails the element",
         [] {
             // An array without elements is not refused for its count of 1. The failure is E_FAIL
             // instead of IO_E_CANNOTCAST, so the loop checks nothing but the status here.
             HVALUE h = hvCreate();
             hvDim(h, HV_U16 | HV_ARRAY, 0);
             return h;
         },
         1,
         2,
         0x80010204,
         E_FAIL,
         0,
         {}},
        {"count times factor beyond the limit", str("A"), 1, 16777217, 0x80000209, IO_E_CANNOTCAST, 0, {}},
        {"count times factor overflowing 32 bits",
         [] {
             // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would slip under a limit
             // tested on the wrapped product. The array really has 65536 elements, so a differing
             // count cannot be the cause of the refusal.
             HVALUE h = hvCreate();
             hvDim(h, HV_STR | HV_ARRAY, 65536);
             return h;
         },
         65536,
         65536,
         0x80000209,
         IO_E_CANNOTCAST,
         0,
         {}},
    };

    DriverClass &driver = TestDriverClass::Instance();
    for (const auto &c : cases) {
        HVALUE source = c.source();
        HVALUE destination = hvCreate();
        EXPECT_EQ(driver.CastBeforeWrite(source, c.count, c.factor, c.code, destination), c.status) << c.what;
        if (c.status == S_OK) {
            EXPECT_EQ(hvGetType(destination), c.type) << c.what;
            EXPECT_EQ(Elements(destination), c.elements) << c.what;
        } else if (c.status == IO_E_CANNOTCAST) {
            EXPECT_EQ(hvGetType(destination), HV_NULL) << c.what << ": no destination made";
        }
        hvRelease(source);
        hvRelease(destination);
    }
}

TEST(CastBeforeWriteTest, NullHandlesAndLogLines)
{
    DriverClass &driver = TestDriverClass::Instance();
    LogCapture log;
    HVALUE source = Scalar([](HVALUE h) { return hvSetU16(h, 0xABCD); });
    HVALUE destination = hvCreate();

    EXPECT_EQ(driver.CastBeforeWrite(0, 1, 2, 0x80010204, destination), E_POINTER);
    EXPECT_EQ(driver.CastBeforeWrite(source, 1, 2, 0x80010204, 0), E_POINTER);
    // Null handles are refused before any log line is written; the two casts below each write one.
    EXPECT_TRUE(log.Lines().empty());

    EXPECT_EQ(driver.CastBeforeWrite(source, 1, 2, 0x80010204, destination), S_OK);
    EXPECT_EQ(driver.CastBeforeWrite(source, 1, 4, 0x80010204, destination), IO_E_CANNOTCAST);
    // 43981 is 0xABCD in decimal, and 205 and 171 are 0xCD and 0xAB. A refused cast still logs its
    // source value, followed by the status in hex.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "CAST BEFORE WRITE (1*2;80010204) 43981 => {205,171}",
                               "CAST BEFORE WRITE (1*4;80010204) 43981 => FAILED (8004E003)",
                           }));
    hvRelease(source);
    hvRelease(destination);
}
