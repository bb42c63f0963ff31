/*
 * Pins down how elements of an HVALUE array behave, from single stores up to the calls that build
 * a whole array at once. The first tests fix the basic rules: what type, text, quality and stamp
 * an element has, and how a view handed out by hvGetAtHVALUE stays tied to its element or comes
 * loose. The later ones hold each bulk call to a slower route made of calls already covered, so
 * hvDimFrom is judged by hvDim and hvSetAtRange, and hvDimFromRegisters by hvDimFrom. Where a bulk
 * call may find older contents, both sides start from the same earlier state, since what the value
 * held before must not show in the result.
 */
#include "LiveCheck.h"

namespace {

using Elements = LiveCheck;

TEST_F(Elements, NumbersInAnHvalArrayBehaveAsValuesOfTheirOwn)
{
    HVALUE a = hvCreate();
    ASSERT_TRUE(hvDim(a, HV_ARRAY | HV_HVAL, 3));
    // The two clock readings enclose the first stores. A stamp taken by a later store would lie
    // past the second one, which is how the checks below tell a kept stamp from a new one.
    const double before = etGetTimeDouble();
    ASSERT_TRUE(hvSetAtU16(a, 0, 65535));
    ASSERT_TRUE(hvSetAtR32(a, 1, 2.5f));
    const double after = etGetTimeDouble();
    EXPECT_EQ(hvGetAtType(a, 0), HV_U16);
    EXPECT_EQ(hvGetAtType(a, 1), HV_R32);
    // An element that was never stored to has the null type, and reading it as text fails instead
    // of giving an empty string.
    EXPECT_EQ(hvGetAtType(a, 2), HV_NULL);
    // A signed read of an unsigned element succeeds and keeps the 16 bits: 65535 is 0xFFFF, which
    // reads as -1. It is not refused as out of range.
    int16_t wrapped = 0;
    EXPECT_TRUE(hvGetAtI16(a, 0, &wrapped));
    EXPECT_EQ(wrapped, -1);
    EXPECT_EQ(Text(a, 1), "2.5");
    EXPECT_EQ(Text(a, 2), "<fail>");

    // A second store keeps the element's stamp; the view handed out carries it.
    ASSERT_TRUE(hvSetAtI32(a, 0, -7));
    HVALUE view = 0;
    ASSERT_TRUE(hvGetAtHVALUE(a, 0, &view));
    EXPECT_EQ(hvGetType(view), HV_I32);
    EXPECT_EQ(Text(view), "-7");
    EXPECT_EQ(hvGetQuality(view), HV_QUALITY_GOOD);
    EXPECT_GE(hvGetTimeStampDouble(view), before);
    EXPECT_LE(hvGetTimeStampDouble(view), after);
    // Quality set through the view belongs to the element. The store that follows replaces the
    // number, and the 64 must still be there afterwards.
    ASSERT_TRUE(hvSetQuality(view, 64));
    ASSERT_TRUE(hvSetAtU8(a, 0, 3));
    EXPECT_EQ(Text(view), "3") << "stores reach the view once it was handed out";
    EXPECT_EQ(hvGetQuality(view), 64);

    // Text turns an element with a number into a value of its own, stamp kept.
    ASSERT_TRUE(hvSetAtSTR(a, 1, "abc"));
    EXPECT_EQ(hvGetAtType(a, 1), HV_STR);
    HVALUE text = 0;
    ASSERT_TRUE(hvGetAtHVALUE(a, 1, &text));
    EXPECT_EQ(Text(text), "abc");
    // The element got its number before the second clock reading, so a stamp no later than that
    // shows the change to text did not stamp it anew.
    EXPECT_LE(hvGetTimeStampDouble(text), after);

    HVALUE copy = hvCopyOf(a);
    ASSERT_NE(copy, 0u);
    // Stored after the copy was taken: the source now holds 4, and the copy must still read 3.
    ASSERT_TRUE(hvSetAtU8(a, 0, 4));
    EXPECT_EQ(Text(copy, 0), "3") << "copies are deep";
    EXPECT_EQ(Text(copy, 1), "abc");
    // The views and the copy are handles in their own right, so each is released beside the array.
    for (HVALUE h : {a, view, text, copy}) hvRelease(h);
}

TEST_F(Elements, DimOfTheSameShapeEmptiesEveryElement)
{
    // What counts as empty depends on the array type: an HVAL element goes back to null and cannot
    // be read as text, a U16 element becomes 0, and a text element becomes the empty string.
    struct Shape {
        uint8_t type;
        const char *empty; // text of an element after the second hvDim
    } const shapes[] = {{HV_ARRAY | HV_HVAL, "<fail>"}, {HV_ARRAY | HV_U16, "0"}, {HV_ARRAY | HV_STR, ""}};
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(static_cast<int>(shape.type));
        HVALUE a = hvCreate();
        ASSERT_TRUE(hvDim(a, shape.type, 2));
        ASSERT_TRUE(hvSetAtU16(a, 0, 9));
        ASSERT_TRUE(hvSetAtU16(a, 1, 8));
        HVALUE view = 0;
        // The view is taken while the element holds 8, so the next hvDim finds an element that
        // someone else still refers to.
        ASSERT_TRUE(hvGetAtHVALUE(a, 1, &view));
        ASSERT_TRUE(hvDim(a, shape.type, 2));
        EXPECT_EQ(hvGetArraySize(a), 2u);
        EXPECT_EQ(Text(a, 0), shape.empty);
        EXPECT_EQ(Text(a, 1), shape.empty);
        EXPECT_EQ(Text(view), "8") << "a view handed out before lives on, detached";
        // The array's element 1 is a new one by now. A store of 5 that showed in the view would
        // mean the two still share storage.
        ASSERT_TRUE(hvSetAtU16(a, 1, 5));
        EXPECT_EQ(Text(view), "8");
        ASSERT_TRUE(hvDim(a, shape.type, 2)); // no view this time: the storage is reused
        // The element held 5 just before, so reused storage has to be cleared and not merely kept.
        EXPECT_EQ(Text(a, 1), shape.empty);
        hvRelease(view);
        hvRelease(a);
    }
}

TEST_F(Elements, RangeStoresAsSingleStoresWould)
{
    const uint16_t numbers[] = {1, 2, 3, 4};
    // Each case offers four numbers from index first on, and only those that fit are stored. With
    // size 4 and first 2, indexes 2 and 3 take 1 and 2, the call returns 2, and the elements
    // before first stay empty. The source is read from its start, not from first. A scalar counts
    // as one element at index 0.
    struct Case {
        uint8_t type; // 0: a scalar
        uint32_t size;
        uint32_t first;
        uint32_t stored;
        const char *texts; // elements 0..size-1 afterwards
    } const cases[] = {
        {HV_ARRAY | HV_HVAL, 4, 0, 4, "1,2,3,4,"}, {HV_ARRAY | HV_HVAL, 4, 2, 2, "<fail>,<fail>,1,2,"},
        {HV_ARRAY | HV_U8, 3, 1, 2, "0,1,2,"},     {HV_ARRAY | HV_U16, 3, 1, 2, "0,1,2,"},
        {HV_ARRAY | HV_STR, 2, 0, 2, "1,2,"},      {0, 1, 0, 1, "1,"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        HVALUE a = hvCreate();
        if (c.type) {
            ASSERT_TRUE(hvDim(a, c.type, c.size));
        }
        EXPECT_EQ(hvSetAtRange(a, c.first, 4, HV_U16, numbers), c.stored);
        std::string texts;
        for (uint32_t i = 0; i < c.size; ++i) texts += Text(a, i) + ",";
        EXPECT_EQ(texts, c.texts);
        hvRelease(a);
    }

    // Elements handed out take the stores through their own values.
    HVALUE a = hvCreate();
    ASSERT_TRUE(hvDim(a, HV_ARRAY | HV_HVAL, 3));
    HVALUE view = 0;
    // Handing out element 1 gives it a value of its own, so the range store below meets plain
    // elements on both sides of it.
    ASSERT_TRUE(hvGetAtHVALUE(a, 1, &view));
    const double reals[] = {0.5, 1.5, 2.5};
    EXPECT_EQ(hvSetAtRange(a, 0, 3, HV_R64, reals), 3u);
    EXPECT_EQ(Text(view), "1.5");
    const char *words[] = {"x", nullptr, "z"};
    // The run stops at the null in index 1 and counts only what came before it. The "z" behind it
    // is not stored, which is why element 2 still reads 2.5 from the store of reals.
    EXPECT_EQ(hvSetAtRange(a, 0, 3, HV_STR, words), 1u) << "a null text ends the run";
    EXPECT_EQ(Text(a, 0), "x");
    EXPECT_EQ(Text(a, 2), "2.5");
    EXPECT_EQ(hvSetAtRange(a, 0, 1, HV_HVAL, numbers), 0u);
    // In 32 bits this start plus the count of 4 wraps round to 3, so a bounds check on the plain
    // sum would let it through.
    EXPECT_EQ(hvSetAtRange(a, 0xFFFFFFFFu, 4, HV_U16, numbers), 0u);
    EXPECT_EQ(hvSetAtRange(a, 0, 1, HV_U16, nullptr), 0u);
    EXPECT_EQ(hvSetAtRange(0, 0, 1, HV_U16, numbers), 0u);
    hvRelease(view);
    hvRelease(a);

    // Like single stores, a range stamps empty elements only.
    a = hvCreate();
    ASSERT_TRUE(hvDim(a, HV_ARRAY | HV_HVAL, 2));
    const double before = etGetTimeDouble();
    // Fills element 0 only. Element 1 stays empty, so the second range store meets one filled and
    // one empty element.
    ASSERT_EQ(hvSetAtRange(a, 0, 1, HV_U16, numbers), 1u);
    const double after = etGetTimeDouble();
    // Waits until the clock has visibly moved on. Without this, a new stamp could equal the old
    // reading and the strict comparison for element 1 would fail.
    while (etGetTimeDouble() <= after) {
    }
    // Stores 3 and 4. Element 0 takes the new number but keeps its first stamp, while element 1
    // gets its stamp here.
    ASSERT_EQ(hvSetAtRange(a, 0, 2, HV_U16, numbers + 2), 2u);
    HVALUE first = 0;
    ASSERT_TRUE(hvGetAtHVALUE(a, 0, &first));
    EXPECT_EQ(Text(first), "3");
    EXPECT_GE(hvGetTimeStampDouble(first), before);
    EXPECT_LE(hvGetTimeStampDouble(first), after);
    HVALUE second = 0;
    ASSERT_TRUE(hvGetAtHVALUE(a, 1, &second));
    EXPECT_GT(hvGetTimeStampDouble(second), after);
    for (HVALUE h : {first, second, a}) hvRelease(h);
}

} // namespace

namespace {

// hvGetAtRange against the single reads it stands for: same count, same values.
template <class T>
void ExpectRangeReadsLikeSingleReads(HVALUE h, uint32_t first, uint8_t type, int (*single)(HVALUE, uint32_t, T *))
{
    // The single reads stop at the first index that fails, be it the end of the array or an
    // element that does not convert, and the range read has to stop at the same place.
    std::vector<T> expected;
    T x{};
    for (uint32_t i = first; i < first + 8 && single(h, i, &x); ++i) expected.push_back(x);
    std::vector<T> got(8, T{});
    // Eight is more than any value in the calling test holds, so the count returned is always a
    // cut-off one. A wrong count leaves this helper only, and the caller goes on with the next
    // type.
    ASSERT_EQ(hvGetAtRange(h, first, 8, type, got.data()), expected.size());
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
}

} // namespace

TEST_F(Elements, RangeReadsAsSingleReadsWould)
{
    HVALUE words = hvCreate();
    const uint16_t numbers[] = {1, 2, 65535};
    ASSERT_TRUE(hvDim(words, HV_ARRAY | HV_U16, 3));
    ASSERT_EQ(hvSetAtRange(words, 0, 3, HV_U16, numbers), 3u);
    HVALUE nested = hvCreate();
    ASSERT_TRUE(hvSetU16(nested, 9));
    HVALUE mixed = hvCreate(); // U16, I32, a value of its own, text, R64, U16
    ASSERT_TRUE(hvDim(mixed, HV_ARRAY | HV_HVAL, 6));
    ASSERT_TRUE(hvSetAtU16(mixed, 0, 5));
    ASSERT_TRUE(hvSetAtI32(mixed, 1, -3));
    ASSERT_TRUE(hvSetAtHVALUE(mixed, 2, nested));
    ASSERT_TRUE(hvSetAtSTR(mixed, 3, "12"));
    ASSERT_TRUE(hvSetAtR64(mixed, 4, 2.5));
    ASSERT_TRUE(hvSetAtU16(mixed, 5, 4));
    // Runs of one type broken by another: three U16, one I32, two U16, one R64. A range read has
    // to notice each change of type within the run.
    HVALUE plain = hvCreate(); // numbers only, none with a value of its own: U16 U16 U16 I32 U16 U16 R64
    ASSERT_TRUE(hvDim(plain, HV_ARRAY | HV_HVAL, 7));
    for (uint32_t i : {0u, 1u, 2u, 4u, 5u}) ASSERT_TRUE(hvSetAtU16(plain, i, static_cast<uint16_t>(10 + i)));
    ASSERT_TRUE(hvSetAtI32(plain, 3, -3));
    ASSERT_TRUE(hvSetAtR64(plain, 6, 2.5));
    HVALUE scalar = hvCreate();
    ASSERT_TRUE(hvSetU16(scalar, 7));
    for (HVALUE h : {words, mixed, plain, scalar, HVALUE{0}}) {
        // The starts go past the end as well: 3 is just behind the last of words, 6 just behind
        // the last of mixed, and 6 is the last element of plain.
        for (uint32_t first : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) {
            SCOPED_TRACE(testing::Message() << "value " << h << " first " << first);
            ExpectRangeReadsLikeSingleReads<uint16_t>(h, first, HV_U16, hvGetAtU16);
            ExpectRangeReadsLikeSingleReads<int16_t>(h, first, HV_I16, hvGetAtI16);
            ExpectRangeReadsLikeSingleReads<int32_t>(h, first, HV_I32, hvGetAtI32);
            ExpectRangeReadsLikeSingleReads<uint8_t>(h, first, HV_U8, hvGetAtU8);
            ExpectRangeReadsLikeSingleReads<double>(h, first, HV_R64, hvGetAtR64);
        }
    }
    uint16_t out[2];
    EXPECT_EQ(hvGetAtRange(words, 0, 2, HV_STR, out), 0u) << "numbers only";
    EXPECT_EQ(hvGetAtRange(words, 0, 2, HV_U16, nullptr), 0u);
    // The start plus 2 wraps round to 1 in 32 bits and must not pass for a valid range.
    EXPECT_EQ(hvGetAtRange(words, 0xFFFFFFFFu, 2, HV_U16, out), 0u);
    for (HVALUE h : {words, nested, mixed, plain, scalar}) hvRelease(h);
}

TEST_F(Elements, DimFromGivesWhatDimAndARangeStoreGive)
{
    const int16_t numbers[] = {-1, 2, 300};
    const float reals[] = {-1.5f, 0.25f, 7.0f};
    // The states the destination may be in beforehand: untouched, text, an array of the right
    // shape, the same with an element handed out, an array of another length, and a packed U16
    // array.
    enum Start { kFresh, kText, kSameShape, kSameShapeHandedOut, kOtherCount, kTyped };
    for (Start start : {kFresh, kText, kSameShape, kSameShapeHandedOut, kOtherCount, kTyped}) {
        for (uint8_t type : {HV_I16, HV_U16, HV_R32}) {
            SCOPED_TRACE(testing::Message() << "start " << start << " type " << int(type));
            // The signed numbers serve for HV_U16 too, where the bits of -1 are taken as 65535.
            const void *values = type == HV_R32 ? static_cast<const void *>(reals) : numbers;
            HVALUE made[2] = {hvCreate(), hvCreate()};
            HVALUE views[2] = {0, 0};
            for (int k = 0; k < 2; ++k) {
                HVALUE h = made[k];
                // Quality and stamp of the value itself are part of Contents, so both routes must
                // treat them alike. The 2000.5 given to hvDimFrom is for the elements.
                ASSERT_TRUE(hvSetQuality(h, 64));
                ASSERT_TRUE(hvSetTimeStampDouble(h, 1000.0));
                if (start == kText) {
                    ASSERT_TRUE(hvSetSTR(h, "old"));
                }
                if (start == kSameShape || start == kSameShapeHandedOut || start == kOtherCount) {
                    ASSERT_TRUE(hvDim(h, HV_ARRAY | HV_HVAL, start == kOtherCount ? 5 : 3));
                    ASSERT_EQ(hvSetAtRange(h, 0, 3, HV_I16, numbers + 0), 3u);
                    // Leaves a U8 among the I16 elements, so that old storage of mixed types has
                    // to be overwritten.
                    ASSERT_TRUE(hvSetAtU8(h, 1, 9));
                }
                if (start == kSameShapeHandedOut) {
                    ASSERT_TRUE(hvGetAtHVALUE(h, 1, &views[k]));
                }
                if (start == kTyped) {
                    ASSERT_TRUE(hvDim(h, HV_ARRAY | HV_U16, 3));
                }
            }
            ASSERT_TRUE(hvDim(made[0], HV_ARRAY | HV_HVAL, 3));
            ASSERT_EQ(hvSetAtRange(made[0], 0, 3, type, values), 3u);
            ASSERT_TRUE(hvDimFrom(made[1], 3, type, values, 2000.5));
            EXPECT_EQ(Contents(made[1]), Contents(made[0]));
            for (uint32_t i = 0; i < 3; ++i) {
                HVALUE element = 0;
                ASSERT_TRUE(hvGetAtHVALUE(made[1], i, &element));
                EXPECT_EQ(hvGetTimeStampDouble(element), 2000.5) << "element " << i;
                hvRelease(element);
            }
            if (views[1]) {
                // Both views were taken at the U8 element, so neither route may let its new
                // numbers reach them.
                EXPECT_EQ(Text(views[1]), Text(views[0])) << "a view handed out lives on, detached";
            }
            for (HVALUE h : {made[0], made[1], views[0], views[1]})
                if (h) hvRelease(h);
        }
    }
    HVALUE a = hvCreate();
    EXPECT_FALSE(hvDimFrom(a, 3, HV_STR, numbers, 1.0)) << "numbers only";
    EXPECT_FALSE(hvDimFrom(a, 3, HV_U16, nullptr, 1.0));
    EXPECT_FALSE(hvDimFrom(0, 3, HV_U16, numbers, 1.0));
    EXPECT_EQ(hvGetType(a), HV_NULL);
    // No source is needed when the count is zero: the call succeeds and leaves an array without
    // elements, seen below as nothing after the colon.
    EXPECT_TRUE(hvDimFrom(a, 0, HV_U16, nullptr, 1.0));
    EXPECT_EQ(Contents(a), std::to_string(HV_ARRAY | HV_HVAL) + " q" + std::to_string(HV_QUALITY_GOOD) + " t" +
                               std::to_string(hvGetTimeStampDouble(a)) + ":");
    hvRelease(a);
}

// Registers as they come on the wire, high byte first, give what the same
// numbers give through hvDimFrom and a stamp of the value, whatever h held before.
TEST_F(Elements, DimFromRegistersGivesWhatDimFromGivesOfTheNumbers)
{
    // Four registers of two bytes each. The pair 0x80, 0x00 is 0x8000, so 32768 as HV_U16 and
    // -32768 as HV_I16; 0x12, 0x34 would show up as 0x3412 if the bytes were taken in the wrong
    // order.
    const uint8_t wire[] = {0x00, 0x01, 0x80, 0x00, 0xFF, 0xFF, 0x12, 0x34};
    const uint16_t unsignedWords[] = {1, 0x8000, 0xFFFF, 0x1234};
    const int16_t signedWords[] = {1, -32768, -1, 0x1234};
    enum Start { kFresh, kSameShape, kSameShapeHandedOut, kOtherCount, kTyped };
    for (Start start : {kFresh, kSameShape, kSameShapeHandedOut, kOtherCount, kTyped}) {
        for (uint8_t type : {HV_U16, HV_I16}) {
            SCOPED_TRACE(testing::Message() << "start " << start << " type " << int(type));
            HVALUE made[2] = {hvCreate(), hvCreate()};
            HVALUE views[2] = {0, 0};
            for (int k = 0; k < 2; ++k) {
                ASSERT_TRUE(hvSetTimeStampDouble(made[k], 1000.0));
                if (start == kSameShape || start == kSameShapeHandedOut || start == kOtherCount) {
                    ASSERT_TRUE(hvDim(made[k], HV_ARRAY | HV_HVAL, start == kOtherCount ? 2 : 4));
                    // Puts text into element 1, so the old storage holds something other than a
                    // plain number when the registers come in.
                    ASSERT_TRUE(hvSetAtSTR(made[k], 1, "text"));
                }
                if (start == kSameShapeHandedOut) {
                    ASSERT_TRUE(hvGetAtHVALUE(made[k], 1, &views[k]));
                }
                if (start == kTyped) {
                    ASSERT_TRUE(hvDim(made[k], HV_ARRAY | HV_U16, 4));
                }
            }
            const void *numbers = type == HV_I16 ? static_cast<const void *>(signedWords) : unsignedWords;
            ASSERT_TRUE(hvDimFrom(made[0], 4, type, numbers, 2000.5));
            // hvDimFromRegisters stamps the value as well as its elements, whereas hvDimFrom
            // stamps the elements only. The reference needs this extra step to compare equal.
            ASSERT_TRUE(hvSetTimeStampDouble(made[0], 2000.5));
            ASSERT_TRUE(hvDimFromRegisters(made[1], 4, type, wire, 2000.5));
            EXPECT_EQ(Contents(made[1]), Contents(made[0]));
            for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(hvGetAtTimeStampDouble(made[1], i), 2000.5) << "element " << i;
            for (HVALUE h : {made[0], made[1], views[0], views[1]})
                if (h) hvRelease(h);
        }
    }
    HVALUE a = hvCreate();
    EXPECT_FALSE(hvDimFromRegisters(a, 4, HV_U32, wire, 1.0)) << "16-bit numbers only";
    EXPECT_FALSE(hvDimFromRegisters(a, 4, HV_U16, nullptr, 1.0));
    EXPECT_FALSE(hvDimFromRegisters(0, 4, HV_U16, wire, 1.0));
    EXPECT_EQ(hvGetType(a), HV_NULL);
    hvRelease(a);
}

// The word copy of a cast gives what a range read as HV_U16 and hvDimFrom
// give, each element stamped as its source element; any source it cannot
// take, it refuses and leaves the destination as it was.
TEST_F(Elements, WordCopyGivesWhatARangeReadAndDimFromGive)
{
    const uint16_t words[3] = {1, 0x8000, 0xFFFF};
    enum Source { kDimFrom, kPacked, kSameTypeStored, kOtherTypeStored, kHandedOut, kShort, kSetAtRange };
    // Length, element types and how the source was filled decide whether it is taken. A U16 stored
    // over a U16 does no harm, while a single R64, an element handed out or a missing third
    // element makes the call refuse the whole source. An HVAL array filled by hvSetAtRange is
    // refused too, though it reads the same.
    const struct {
        Source source;
        bool copies;
    } cases[] = {{kDimFrom, true},    {kPacked, true}, {kSameTypeStored, true}, {kOtherTypeStored, false},
                 {kHandedOut, false}, {kShort, false}, {kSetAtRange, false}};
    for (const auto &c : cases) {
        for (uint8_t type : {HV_U16, HV_I16}) {
            SCOPED_TRACE(testing::Message() << "source " << c.source << ", type " << int(type));
            HVALUE source = hvCreate(), copied = hvCreate(), expected = hvCreate();
            ASSERT_TRUE(hvSetTimeStampDouble(source, 500.25));
            HVALUE view = 0;
            switch (c.source) {
            case kPacked:
                ASSERT_TRUE(hvDim(source, HV_ARRAY | HV_U16, 3));
                ASSERT_EQ(hvSetAtRange(source, 0, 3, HV_U16, words), 3u);
                break;
            case kShort: ASSERT_TRUE(hvDimFrom(source, 2, HV_U16, words, 700.5)); break;
            case kSetAtRange:
                ASSERT_TRUE(hvDim(source, HV_ARRAY | HV_HVAL, 3));
                ASSERT_EQ(hvSetAtRange(source, 0, 3, HV_U16, words), 3u);
                break;
            default: ASSERT_TRUE(hvDimFrom(source, 3, HV_U16, words, 700.5)); break;
            }
            if (c.source == kSameTypeStored) {
                ASSERT_TRUE(hvSetAtU16(source, 1, 0x7FFF));
            }
            if (c.source == kOtherTypeStored) {
                ASSERT_TRUE(hvSetAtR64(source, 1, 3.0));
            }
            if (c.source == kHandedOut) {
                ASSERT_TRUE(hvGetAtHVALUE(source, 1, &view));
            }
            // Gives the destination contents that a refused copy could damage, so that the
            // comparison with before means something.
            ASSERT_TRUE(hvSetAtSTR(copied, 0, "before"));
            const std::string before = Contents(copied);
            EXPECT_EQ(hvDimFromWords(copied, source, 3, type), c.copies ? 1 : 0);
            if (!c.copies) {
                EXPECT_EQ(Contents(copied), before);
            } else {
                uint16_t read[3] = {};
                ASSERT_EQ(hvGetAtRange(source, 0, 3, HV_U16, read), 3u);
                // A packed array has no stamp per element, so its elements count as stamped with
                // the source value's own 500.25. The others carry the 700.5 given to hvDimFrom,
                // also after the single U16 store, which keeps the stamp.
                const double stamp = c.source == kPacked ? 500.25 : 700.5;
                ASSERT_TRUE(hvDimFrom(expected, 3, type, read, stamp));
                // The value's own stamp is not compared here, so the reference takes over the one
                // the copy has.
                ASSERT_TRUE(hvSetTimeStampDouble(expected, hvGetTimeStampDouble(copied)));
                EXPECT_EQ(Contents(copied), Contents(expected));
                for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(hvGetAtTimeStampDouble(copied, i), stamp) << i;
                // Into the shape it has now, in place, and again as it would be read.
                EXPECT_EQ(hvDimFromWords(copied, source, 3, type), 1);
                EXPECT_EQ(Contents(copied), Contents(expected));
            }
            for (HVALUE h : {source, copied, expected, view})
                if (h) hvRelease(h);
        }
    }
    HVALUE a = hvCreate();
    EXPECT_FALSE(hvDimFromWords(a, a, 1, HV_U16)) << "a value onto itself";
    EXPECT_FALSE(hvDimFromWords(a, 0, 1, HV_U16));
    hvRelease(a);
}
