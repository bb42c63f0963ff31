/*
 * Checks how values, tags and whole calls are turned into trace text. The lowest layer is a text
 * builder over a fixed buffer that cuts and marks what does not fit; value, request and address
 * texts are written through it. The last group wraps a call in a TraceCall, changes the status as
 * the call would, closes it and compares the captured lines. Handles made by the helpers belong to
 * the caller, who releases them or gives them to the fixture.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>

#include "TextBuilder.h"
#include "TraceCall.h"
#include "sync.h"
#include "test_trace_capture.h"

namespace {

// Fields that are not passed, such as milliseconds, stay zero, so the result is a whole second.
uint32_t SecondsOf(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second)
{
    HTIMEX x{};
    x.year = year;
    x.month = month;
    x.day = day;
    x.hour = hour;
    x.minute = minute;
    x.second = second;
    HTIME t{};
    EXPECT_TRUE(hvXToTime(&x, &t));
    return t.seconds;
}

// Takes the date from the current clock, because values stamped today print without a date. A
// fixed date would always bring the date into the text.
uint32_t TodayAt(uint8_t hour, uint8_t minute, uint8_t second)
{
    HTIME now;
    HTIMEX x;
    EXPECT_TRUE(etGetTime(&now));
    EXPECT_TRUE(hvTimeToX(&now, &x));
    return SecondsOf(x.year, x.month, x.day, hour, minute, second);
}

// Values are stamped at today 10:20:30 plus ms unless stated.
HVALUE Stamped(HVALUE h, uint32_t ms = 0, uint32_t seconds = 0)
{
    // A seconds argument of 0 selects the default time, so it cannot stand for time zero itself.
    // The ms part is added as a fraction: 456 adds 0.456.
    hvSetTimeStampDouble(h, (seconds ? seconds : TodayAt(10, 20, 30)) + ms / 1000.0);
    return h;
}

HVALUE U16(uint16_t v, uint32_t ms = 0)
{
    HVALUE h = hvCreate();
    hvSetU16(h, v);
    return Stamped(h, ms);
}

// An empty list dimensions the array to 0 elements, which is a case of its own in the value table.
HVALUE U16Array(std::initializer_list<uint16_t> values)
{
    HVALUE h = hvCreate();
    hvDim(h, HV_U16 | HV_ARRAY, static_cast<uint32_t>(values.size()));
    uint32_t i = 0;
    for (uint16_t v : values) hvSetAtU16(h, i++, v);
    return Stamped(h);
}

// The capacity includes the terminator, so at most cap - 1 units of text come back.
std::string Text(HVALUE h, uint32_t mode = 0, size_t cap = 2048)
{
    std::u16string buffer(cap, u'\0');
    TextBuilder tb(buffer.data(), cap, mode);
    ValueText(h, tb);
    return Utf8(tb.Finish());
}

// Elapsed times vary; lines are compared with "(T)" in their place.
std::string WithoutElapsed(const std::string &line)
{
    // Anchored at the start of the line, so the indented element lines of a list pass through
    // untouched.
    static const std::regex elapsed(R"(^(<==|==>) \(\d+\.\d{3}\) )");
    return std::regex_replace(line, elapsed, "$1 (T) ");
}

std::vector<std::string> TraceLines(LogCapture &log)
{
    std::vector<std::string> out;
    for (const auto &line : log.Lines()) out.push_back(WithoutElapsed(line));
    return out;
}

} // namespace

TEST(TextBuilderTest, CutsAndMarksWhatDoesNotFit)
{
    struct Case {
        // Capacity counts the terminator. With 8 there are 7 units for text, so a cut leaves four
        // characters and the three dots. Text that fills the room exactly is treated as cut: "abc"
        // in 4 becomes "...". With 3 only two units remain, too few for the mark, so the text is
        // cut without it.
        size_t cap;
        std::vector<std::u16string> pieces;
        std::string expected;
        bool full;
    } cases[] = {
        {16, {u"abc", u"def"}, "abcdef", false},
        {8, {u"abcdefghij"}, "abcd...", true},
        {4, {u"abc"}, "...", true}, // fills the room exactly
        {8, {u"abcd", u"efgh", u"ij"}, "abcd...", true},
        {3, {u"abcdef"}, "ab", true}, // too short to hold the mark
    };
    for (const auto &c : cases) {
        // The x fill makes units that the builder did not write stand out in the result.
        std::u16string buffer(c.cap, u'x');
        TextBuilder tb(buffer.data(), c.cap);
        for (const auto &p : c.pieces) tb.Append(p.c_str());
        EXPECT_EQ(Utf8(tb.Finish()), c.expected) << c.expected;
        EXPECT_EQ(tb.Full(), c.full) << c.expected;
    }

    // Nine usable units: "12-34" takes five, the mark three, so one letter of "overflowing"
    // remains. Once the text is full, further appends return false and change nothing.
    char16_t small[10];
    TextBuilder tb(small, 10);
    EXPECT_TRUE(tb.AppendF(u"%u-%u", 12u, 34u));
    EXPECT_FALSE(tb.AppendF(u"%s", u"overflowing"));
    EXPECT_FALSE(tb.Append(u"z"));
    EXPECT_EQ(Utf8(tb.Finish()), "12-34o...");
}

TEST(ValueTextTest, FormsOfValues)
{
    // Any date other than today works here; it forces the date into the text.
    const uint32_t otherDay = SecondsOf(2020, 1, 2, 3, 4, 5);
    struct Case {
        const char *what;
        uint32_t mode;
        // A function and not a handle, so that each value is created just before its check and
        // released right after it.
        std::function<HVALUE()> make;
        std::string expected;
    } cases[] = {
        {"good quality with ms", 0, [] { return U16(5, 456); }, "(10:20:30.456) 5"},
        {"bad quality", 0,
         [] {
             HVALUE h = U16(5, 456);
             // Quality is printed only when it is not good, so the 0 appears in front of the time
             // here and nothing appears in the case above.
             hvSetQuality(h, 0);
             return h;
         },
         "(0; 10:20:30.456) 5"},
        {"on the second", 0, [] { return U16(5); }, "(10:20:30) 5"},
        {"other day", 0,
         [otherDay] {
             HVALUE h = hvCreate();
             hvSetU16(h, 5);
             return Stamped(h, 0, otherDay);
         },
         "(2020.01.02 03:04:05) 5"},
        {"other day with ms", 0,
         [otherDay] {
             HVALUE h = hvCreate();
             hvSetU16(h, 5);
             // Milliseconds are padded to three digits, so 7 prints as .007.
             return Stamped(h, 7, otherDay);
         },
         "(2020.01.02 03:04:05.007) 5"},
        {"array full", 0,
         [] {
             return U16Array({1, 2, 3});
         },
         "(10:20:30) array(3;U16) {1,2,3}"},
        {"array bare", TEXT_NO_PREFIX | TEXT_NO_ARRAY_HEADER,
         [] {
             return U16Array({1, 2, 3});
         },
         "{1,2,3}"},
        {"array no prefix", TEXT_NO_PREFIX,
         [] {
             return U16Array({1, 2, 3});
         },
         "array(3;U16) {1,2,3}"},
        {"empty array", 0, [] { return U16Array({}); }, "(10:20:30) array(0;U16) {}"},
        {"list of two", 0,
         [] {
             HVALUE list = hvCreate();
             hvDim(list, HV_LIST, 0);
             // Elements keep their own time stamps inside the list text; only the second has a
             // fraction, so only it prints .500.
             HVALUE a = U16(5), b = U16(6, 500);
             hvAddTail(list, a);
             hvAddTail(list, b);
             // The list text still shows both elements after these releases, so the list does not
             // depend on the caller's references.
             hvRelease(a);
             hvRelease(b);
             return Stamped(list);
         },
         "(10:20:30) list(2) { (10:20:30) 5, (10:20:30.500) 6 }"},
        {"list without prefixes", TEXT_NO_PREFIX,
         [] {
             HVALUE list = hvCreate();
             hvDim(list, HV_LIST, 0);
             HVALUE a = U16(5);
             hvAddTail(list, a);
             hvRelease(a);
             // Returned without a stamp, since the mode leaves out the prefixes of the list and of
             // its elements.
             return list;
         },
         "list(1) { 5 }"},
        {"null handle", 0, [] { return HVALUE(0); }, "<null>"},
        {"null value", TEXT_NO_PREFIX, [] { return hvCreate(); }, "null"},
        {"I8", TEXT_NO_PREFIX,
         [] {
             HVALUE h = hvCreate();
             hvSetI8(h, -5);
             return h;
         },
         "-5"},
        {"U8", TEXT_NO_PREFIX,
         [] {
             HVALUE h = hvCreate();
             hvSetU8(h, 200);
             return h;
         },
         "200"},
        {"I16", TEXT_NO_PREFIX,
         [] {
             HVALUE h = hvCreate();
             hvSetI16(h, -300);
             return h;
         },
         "-300"},
        {"I32", TEXT_NO_PREFIX,
         [] {
             HVALUE h = hvCreate();
             hvSetI32(h, -70000);
             return h;
         },
         "-70000"},
        {"U32", TEXT_NO_PREFIX,
         [] {
             HVALUE h = hvCreate();
             // Above the signed 32-bit range; printed as signed it would come out as -294967296.
             hvSetU32(h, 4000000000u);
             return h;
         },
         "4000000000"},
        {"R32", TEXT_NO_PREFIX,
         [] {
             HVALUE h = hvCreate();
             // The nearest float is about 0.100000001490116, so the text must be limited to float
             // precision to give 0.1.
             hvSetR32(h, 0.1f);
             return h;
         },
         "0.1"},
        {"R64", TEXT_NO_PREFIX,
         [] {
             HVALUE h = hvCreate();
             // Doubles print with 15 significant digits, hence fifteen threes.
             hvSetR64(h, 1.0 / 3.0);
             return h;
         },
         "0.333333333333333"},
        {"STR", TEXT_NO_PREFIX,
         [] {
             HVALUE h = hvCreate();
             // A two-byte and a four-byte UTF-8 character. The second needs a surrogate pair in
             // the UTF-16 buffer and must survive the way there and back.
             hvSetSTR(h, "caf\xC3\xA9 \xF0\x9F\x98\x80");
             return h;
         },
         "'caf\xC3\xA9 \xF0\x9F\x98\x80'"},
        {"TIME", TEXT_NO_PREFIX,
         [] {
             HVALUE h = hvCreate();
             // The time is the value here, not the stamp, so it stays although the mode drops
             // prefixes. Being today, it prints without a date.
             HTIME t{TodayAt(1, 2, 3), 40};
             hvSetTIME(h, &t);
             return h;
         },
         "01:02:03.040"},
        {"HVAL", TEXT_NO_PREFIX,
         [] {
             HVALUE inner = U16Array({7, 8});
             HVALUE h = hvCreate();
             // A value that holds another handle prints as the inner value, with nothing added for
             // the extra level.
             hvSetHVALUE(h, inner);
             hvRelease(inner);
             return h;
         },
         "array(2;U16) {7,8}"},
        {"HVAL array", TEXT_NO_PREFIX,
         [] {
             HVALUE h = hvCreate();
             hvDim(h, HV_HVAL | HV_ARRAY, 2);
             // Elements of one array may differ in type; the number prints bare and the string in
             // quotes.
             hvSetAtU16(h, 0, 9);
             hvSetAtSTR(h, 1, "x");
             return h;
         },
         "array(2;HVAL) {9,'x'}"},
    };
    for (const auto &c : cases) {
        HVALUE h = c.make();
        EXPECT_EQ(Text(h, c.mode), c.expected) << c.what;
        // The null handle case has nothing to release.
        if (h) hvRelease(h);
    }
}

TEST(ValueTextTest, TimeThatCannotBeBrokenDown)
{
    char16_t buffer[64];
    TextBuilder tb(buffer, 64);
    // 1000 is one past the largest millisecond value, so the time cannot be split into fields and
    // a placeholder is written.
    TimeText(TodayAt(1, 2, 3), 1000, tb);
    EXPECT_EQ(Utf8(tb.Finish()), "?TIMEX?");
}

TEST(ValueTextTest, LongArrayIsCutAtTheBuffer)
{
    HVALUE h = hvCreate();
    ASSERT_TRUE(hvDim(h, HV_U16 | HV_ARRAY, 3000));
    // Each element needs five characters with its comma, about 15000 in all, so the text must be
    // cut. The header still gives the full count of 3000.
    for (uint32_t i = 0; i < 3000; i++) hvSetAtU16(h, i, 1000);
    std::string text = Text(h, 0, 2048);
    EXPECT_EQ(text.size(), 2047u);
    EXPECT_EQ(text.substr(text.size() - 3), "...");
    EXPECT_EQ(text.find("array(3000;U16) {1000,1000,"), text.find("array("));
    hvRelease(h);
}

TEST(TagTextTest, RequestsAndAddresses)
{
    IUnknownLike *blob = reinterpret_cast<IUnknownLike *>(uintptr_t(0x1234ABCD));
    char blobText[32];
    // Pads to at least eight hex digits, in step with the request text.
    std::snprintf(blobText, sizeof(blobText), ".Blob:%08zX", size_t(0x1234ABCD));

    struct Case {
        // Changes a request that is otherwise zero. The address is left out when it is all zero
        // and a name or param is given; empty strings count as absent, so the zeros then return.
        // The first element shows only for the element service, and masks print as four hex
        // digits, so 0xFF becomes 00FF.
        std::function<void(IOTagRequest &)> setup;
        std::string expected;
    } requests[] = {
        {[](IOTagRequest &r) { r.param = u"X"; }, "'X'"},
        {[](IOTagRequest &r) { r.param = u"X", r.n1 = 3; }, "'X'3.0.0.0"},
        {[](IOTagRequest &r) { r.name = u"N"; }, "{N}''"},
        {[](IOTagRequest &r) { r.name = u"", r.param = u""; }, "0.0.0.0"},
        {[](IOTagRequest &r) { r.n1 = 1, r.n2 = 2, r.n3 = 3, r.n4 = 4; }, "1.2.3.4"},
        {[](IOTagRequest &r) { r.service = ReadBlock, r.blockSize = 10, r.firstElement = 4; }, "0.0.0.0[10]"},
        {[](IOTagRequest &r) { r.service = ReadBlockElement, r.blockSize = 10, r.firstElement = 4; }, "0.0.0.0[10].4"},
        {[](IOTagRequest &r) { r.service = MaskWriteValue, r.andMask = 0xFF, r.orMask = 0x100; },
         "0.0.0.0;and=00FF;or=0100"},
        {[blob](IOTagRequest &r) { r.blob = blob, r.n4 = 7; }, std::string("0.0.0.7") + blobText},
    };
    for (const auto &c : requests) {
        IOTagRequest r{};
        r.version = 6;
        r.service = ReadValue;
        c.setup(r);
        char16_t buffer[1024];
        TextBuilder tb(buffer, 1024);
        RequestText(r, tb);
        EXPECT_EQ(Utf8(tb.Finish()), c.expected);
    }

    struct AddressCase {
        const char16_t *name, *param;
        // A count of 0 or 1 means a single tag and adds nothing; 5 adds [5].
        uint16_t count;
        std::string expected;
    } addresses[] = {
        {nullptr, nullptr, 0, "1.2.0.4"},
        {nullptr, nullptr, 1, "1.2.0.4"},
        {nullptr, nullptr, 5, "1.2.0.4[5]"},
        {u"T", u"P", 5, "{T}'P'1.2.0.4[5]"},
    };
    for (const auto &c : addresses) {
        IOTagAddress a{};
        a.n1 = 1, a.n2 = 2, a.n4 = 4, a.count = c.count;
        char16_t buffer[1024];
        TextBuilder tb(buffer, 1024);
        AddressText(c.name, c.param, a, tb);
        EXPECT_EQ(Utf8(tb.Finish()), c.expected);
    }

    EXPECT_EQ(Utf8(ServiceName(MaskWriteBlockElement)), "MaskWriteBlockElement");
    // An unknown code gives null, so a caller must supply its own text for it.
    EXPECT_EQ(ServiceName(7), nullptr);
}

class TraceCallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        request.version = 6;
        request.service = ReadValue;
        request.n1 = 1, request.n2 = 2, request.n3 = 3, request.n4 = 4;
    }
    void TearDown() override
    {
        for (HVALUE h : owned) hvRelease(h);
    }
    // Passes the handle through, so that a value can be created and handed to the fixture in one
    // expression.
    HVALUE Own(HVALUE h)
    {
        owned.push_back(h);
        return h;
    }
    // Plays one traced call. The capture is created before the TraceCall, so the log is already on
    // when the call begins.
    std::vector<std::string> Trace(HVALUE value, HRESULT32 result, uint32_t sleepMs = 0)
    {
        LogCapture log;
        HRESULT32 status = S_OK;
        TraceCall trace(&request, value, &status);
        // Set after the TraceCall was built; it holds a pointer to the status and must read the
        // result at Close.
        status = result;
        if (sleepMs) SleepMs(sleepMs);
        trace.Close();
        return TraceLines(log);
    }
    IOTagRequest request{};
    std::vector<HVALUE> owned;
};

TEST_F(TraceCallTest, ReadsWritesAndErrors)
{
    using Lines = std::vector<std::string>;
    HVALUE five = Own(U16(5));
    // A successful read shows the value. A failed one leaves it out, while a write shows it in
    // both cases.
    EXPECT_EQ(Trace(five, S_OK), Lines{"<== (T) Tag(1.2.3.4).ReadValue = (10:20:30) 5"});
    EXPECT_EQ(Trace(five, E_FAIL), Lines{"<== (T) Tag(1.2.3.4).ReadValue = ERROR (hr=80004005)"});

    request.service = WriteValue;
    EXPECT_EQ(Trace(five, S_OK), Lines{"==> (T) Tag(1.2.3.4).WriteValue (10:20:30) 5 = SUCCESS"});
    EXPECT_EQ(Trace(five, E_INVALIDARG), Lines{"==> (T) Tag(1.2.3.4).WriteValue (10:20:30) 5 = ERROR (hr=80070057)"});

    // A status handle of null type gives no status text.
    request.status = Own(hvCreate());
    EXPECT_EQ(Trace(five, S_OK), Lines{"==> (T) Tag(1.2.3.4).WriteValue (10:20:30) 5 = SUCCESS"});
    hvSetSTR(request.status, "Unsupported tag operation");
    Stamped(request.status, 250);
    EXPECT_EQ(Trace(five, E_FAIL), Lines{"==> (T) Tag(1.2.3.4).WriteValue (10:20:30) 5 = ERROR (hr=80004005) "
                                         "(status = (10:20:30.250) 'Unsupported tag operation')"});
    // The status text is added on success too, whenever the handle holds something.
    EXPECT_EQ(Trace(five, S_OK), Lines{"==> (T) Tag(1.2.3.4).WriteValue (10:20:30) 5 = SUCCESS "
                                       "(status = (10:20:30.250) 'Unsupported tag operation')"});

    // Code 7 has the read and the write bit.
    request.service = 7;
    // The read bit gives the arrow its direction, while the value and the outcome are laid out as
    // for a write.
    EXPECT_EQ(Trace(five, E_NOTIMPL),
              Lines{"<== (T) Tag(1.2.3.4).<unknown driver service(7,0007)> (10:20:30) 5 = ERROR (hr=80004001)"});
}

// The write of the parameter tag that turns the log on gets its closing line.
TEST_F(TraceCallTest, ALogTurnedOnDuringTheCallGetsTheClosingLine)
{
    request.service = WriteValue;
    request.n1 = IO_SPECIAL_N1;
    HVALUE one = Own(U16(1));
    HRESULT32 status = S_OK;
    // The log must be off when the TraceCall is built, otherwise the test would not cover a log
    // that starts midway.
    ASSERT_FALSE(LogEnabled(logDriver));
    TraceCall trace(&request, one, &status);
    LogCapture log;
    trace.Close();
    EXPECT_EQ(TraceLines(log), std::vector<std::string>{"==> (T) Tag(65535.2.3.4).WriteValue (10:20:30) 1 = SUCCESS"});
}

TEST_F(TraceCallTest, SpecialTagReadsOnlyWhenSlow)
{
    request.n1 = IO_SPECIAL_N1;
    HVALUE five = Own(U16(5));
    // The limit for a slow read lies between the two sleeps: 20 ms leaves no line, 150 ms does.
    EXPECT_TRUE(Trace(five, S_OK, 20).empty());
    EXPECT_EQ(Trace(five, S_OK, 150), std::vector<std::string>{"<== (T) Tag(65535.2.3.4).ReadValue = (10:20:30) 5"});
    // Failures always leave a line.
    EXPECT_EQ(Trace(five, E_FAIL).size(), 1u);
}

TEST_F(TraceCallTest, ListLines)
{
    HVALUE list = Own(hvCreate());
    hvDim(list, HV_LIST, 0);
    // A successful read of an empty list has nothing to report, so no line is written.
    EXPECT_TRUE(Trace(list, S_OK).empty());

    HVALUE a = U16(5), b = U16(6);
    hvAddTail(list, a);
    // One element shares the line with the list header; from the second case on, each element gets
    // an indented line of its own.
    EXPECT_EQ(Trace(list, S_OK), std::vector<std::string>{"<== (T) Tag(1.2.3.4).ReadValue = list(1) (10:20:30) 5"});
    hvAddTail(list, b);
    hvRelease(a);
    hvRelease(b);
    request.n1 = IO_SPECIAL_N1; // lists are traced for special tags too
    EXPECT_EQ(Trace(list, S_OK),
              (std::vector<std::string>{"<== (T) Tag(65535.2.3.4).ReadValue = list(2)", "    - list[0] (10:20:30) 5",
                                        "    - list[1] (10:20:30) 6"}));
}
