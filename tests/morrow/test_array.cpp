/*
 * Exercises values used as arrays and as lists, and scalars reached through index 0. hvDim gives a
 * value its shape; the indexed calls then work on elements, while hvAddTail, hvGetHead and
 * hvGetNext work on lists. Both suites are LiveCheck under another name, so a handle from hvCreate
 * or hvGetAtHVALUE must be released before the test ends, whereas handles met on a list walk are
 * borrowed and must not be. What hvGetAtHVALUE hands out depends on the array: the element itself
 * for HV_HVAL, a copy for a typed array.
 */
#include "LiveCheck.h"

namespace {

using Arrays = LiveCheck;
using Lists = LiveCheck;

// An element type and how a new element reads. "<fail>" is what LiveCheck::Text gives when the
// text getter fails, as it does for an empty HV_HVAL element and for a time.
struct Kind {
    uint8_t element;
    const char *initial; // text of a fresh element
};

const Kind kKinds[] = {
    {HV_I8, "0"},  {HV_U8, "0"},  {HV_I16, "0"}, {HV_U16, "0"},       {HV_I32, "0"},       {HV_U32, "0"},
    {HV_R32, "0"}, {HV_R64, "0"}, {HV_STR, ""},  {HV_HVAL, "<fail>"}, {HV_TIME, "<fail>"},
};

TEST_F(Arrays, EveryElementTypeWithBounds)
{
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(static_cast<int>(k.element));
        HVALUE h = hvCreate();
        const uint8_t type = HV_ARRAY | k.element;
        ASSERT_TRUE(hvDim(h, type, 4));
        EXPECT_EQ(hvGetType(h), type);
        EXPECT_TRUE(hvIsArray(h));
        EXPECT_EQ(hvGetArraySize(h), 4u);
        EXPECT_EQ(Text(h, 3), k.initial);

        HTIME t{1700000000, 250};
        // Times have their own setter and getter. The other kinds are given the number 7 and must
        // show it as "7", HV_STR included.
        if (k.element == HV_TIME) {
            ASSERT_TRUE(hvSetAtTIME(h, 3, &t));
            HTIME back{};
            ASSERT_TRUE(hvGetAtTIME(h, 3, &back));
            EXPECT_EQ(back.seconds, t.seconds);
            EXPECT_EQ(back.milliseconds, t.milliseconds);
            EXPECT_EQ(hvGetAtType(h, 3), HV_TIME);
        } else {
            ASSERT_TRUE(hvSetAtR64(h, 3, 7.0));
            EXPECT_EQ(Text(h, 3), "7");
            // An HV_HVAL element takes on the type of what is stored, here R64. The other kinds
            // keep their declared type and convert the number.
            EXPECT_EQ(hvGetAtType(h, 3), k.element == HV_HVAL ? uint8_t{HV_R64} : k.element);
        }
        // With four elements, index 4 is the first one outside. 0xFFFFFFFF is tried as well
        // because adding 1 to it wraps to 0, which would slip past a careless bounds check.
        EXPECT_EQ(Text(h, 4), "<fail>");
        EXPECT_FALSE(hvSetAtR64(h, 4, 1.0));
        EXPECT_FALSE(hvSetAtTIME(h, 4, &t));
        EXPECT_FALSE(hvSetAtSTR(h, 0xFFFFFFFFu, "x"));
        EXPECT_EQ(hvGetAtType(h, 4), 0);
        HVALUE out = 0;
        EXPECT_FALSE(hvGetAtHVALUE(h, 4, &out));
        hvRelease(h);
    }
}

TEST_F(Arrays, DimRefusesUnknownTypesAndAbsurdCounts)
{
    HVALUE h = hvCreate();
    // Gives the value a known type, so that a refused hvDim which still changed it would show.
    ASSERT_TRUE(hvSetU8(h, 9));
    const struct {
        uint8_t type;
        uint32_t count;
    } refused[] = {
        {HV_U8, 2}, {HV_ARRAY, 2}, {HV_ARRAY | HV_LIST, 2},       {HV_ARRAY | 13, 1},
        {0xFF, 1},  {HV_LIST, 1},  {HV_ARRAY | HV_U8, 16777217u}, {HV_ARRAY | HV_R64, 0xFFFFFFFFu},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(static_cast<int>(r.type));
        EXPECT_FALSE(hvDim(h, r.type, r.count));
        EXPECT_EQ(hvGetType(h), HV_U8) << "a refused shape leaves the value alone";
    }
    // The limit itself is allowed, with 16777215 as its last index.
    ASSERT_TRUE(hvDim(h, HV_ARRAY | HV_U8, 16777216u));
    EXPECT_TRUE(hvSetAtU8(h, 16777215u, 1));
    EXPECT_FALSE(hvSetAtU8(h, 16777216u, 1));
    // An array of zero elements is valid, but unlike a scalar it has no index 0.
    ASSERT_TRUE(hvDim(h, HV_ARRAY | HV_U16, 0));
    EXPECT_EQ(hvGetArraySize(h), 0u);
    EXPECT_FALSE(hvSetAtU16(h, 0, 1));
    hvRelease(h);
}

TEST_F(Arrays, IndexZeroOfAScalarIsTheValue)
{
    HVALUE h = hvCreate();
    // A store at index 0 turns a fresh value into a scalar; no hvDim is needed.
    ASSERT_TRUE(hvSetAtU8(h, 0, 5));
    EXPECT_EQ(hvGetType(h), HV_U8);
    EXPECT_FALSE(hvSetAtU8(h, 1, 5));
    uint16_t v = 0;
    EXPECT_TRUE(hvGetAtU16(h, 0, &v));
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(hvGetAtU16(h, 1, &v));
    EXPECT_EQ(hvGetAtType(h, 0), HV_U8);
    // The size is 0 although index 0 can be read, so a loop up to hvGetArraySize never visits a
    // scalar.
    EXPECT_EQ(hvGetArraySize(h), 0u);

    HVALUE copy = 0;
    ASSERT_TRUE(hvGetAtHVALUE(h, 0, &copy));
    // For a scalar, hvGetAtHVALUE makes a new value, so both handles need their own release.
    EXPECT_NE(copy, h);
    EXPECT_EQ(Text(copy), "5");
    hvRelease(copy);
    hvRelease(h);
}

TEST_F(Arrays, HvalElementsHoldAnyTypeAndAreSharedViews)
{
    HVALUE a = hvCreate();
    ASSERT_TRUE(hvDim(a, HV_ARRAY | HV_HVAL, 3));
    ASSERT_TRUE(hvSetAtSTR(a, 0, "text"));
    ASSERT_TRUE(hvSetAtU16(a, 1, 5));
    HVALUE inner = hvCreate();
    ASSERT_TRUE(hvDim(inner, HV_ARRAY | HV_U8, 2));
    ASSERT_TRUE(hvSetAtHVALUE(a, 2, inner));
    // The array holds its own reference, so the nested value lives on after this release.
    hvRelease(inner);
    EXPECT_EQ(hvGetAtType(a, 0), HV_STR);
    EXPECT_EQ(hvGetAtType(a, 1), HV_U16);
    EXPECT_EQ(hvGetAtType(a, 2), HV_ARRAY | HV_U8);
    uint8_t v;
    EXPECT_FALSE(hvGetAtU8(a, 2, &v)) << "an array element is no scalar";

    HVALUE element = 0;
    ASSERT_TRUE(hvGetAtHVALUE(a, 1, &element));
    ASSERT_TRUE(hvSetU16(element, 9));
    uint16_t back = 0;
    EXPECT_TRUE(hvGetAtU16(a, 1, &back));
    EXPECT_EQ(back, 9) << "the element handed out is the array's own";
    ASSERT_TRUE(hvSetAtU32(a, 1, 10)); // replacing the element's contents keeps the view valid
    EXPECT_EQ(Text(element), "10");
    hvRelease(element);

    HVALUE typed = hvCreate();
    ASSERT_TRUE(hvDim(typed, HV_ARRAY | HV_I16, 1));
    HVALUE null = hvCreate();
    EXPECT_FALSE(hvSetAtHVALUE(typed, 0, null)) << "null converts to no number";
    hvRelease(null);
    ASSERT_TRUE(hvSetAtI16(typed, 0, -3));
    HVALUE held = 0;
    ASSERT_TRUE(hvGetAtHVALUE(typed, 0, &held));
    ASSERT_TRUE(hvSetI16(held, 4));
    EXPECT_EQ(Text(typed, 0), "-3") << "an element of a typed array is handed out as a copy";
    hvRelease(held);

    // A typed array takes another value converted, a nested array is refused.
    HVALUE text = hvCreate();
    hvSetSTR(text, "21");
    EXPECT_TRUE(hvSetAtHVALUE(typed, 0, text));
    EXPECT_EQ(Text(typed, 0), "21");
    hvRelease(text);
    EXPECT_FALSE(hvSetAtHVALUE(typed, 0, a));
    EXPECT_FALSE(hvSetAtHVALUE(a, 0, 0));
    hvRelease(typed);
    hvRelease(a);
}

TEST_F(Lists, AddTailKeepsItsOwnReference)
{
    HVALUE list = hvCreate();
    ASSERT_TRUE(hvDim(list, HV_LIST, 0));
    EXPECT_EQ(hvGetType(list), HV_LIST);
    EXPECT_FALSE(hvIsArray(list));
    // Starts at a nonzero value to show that hvGetHead on an empty list resets it.
    HVPOS pos = 7;
    EXPECT_EQ(hvGetHead(list, &pos), 0u);
    EXPECT_EQ(pos, 0u);

    HVALUE items[3];
    for (int i = 0; i < 3; ++i) {
        items[i] = hvCreate();
        hvSetI32(items[i], i * 10);
        ASSERT_TRUE(hvAddTail(list, items[i]));
        // From here on the list holds the only reference. The array keeps the bare handle numbers,
        // for comparison during the walk and after the list is gone.
        hvRelease(items[i]);
    }
    EXPECT_EQ(hvGetListCount(list), 3u);
    std::string seen;
    int n = 0;
    for (HVALUE it = hvGetHead(list, &pos); it; it = hvGetNext(list, &pos), ++n) {
        EXPECT_EQ(it, items[n]) << "borrowed items are the ones added";
        seen += Text(it) + ",";
    }
    EXPECT_EQ(seen, "0,10,20,");
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(hvGetNext(list, &pos), 0u);
    // 99 is no position in this list; hvGetNext must answer 0 for it.
    pos = 99;
    EXPECT_EQ(hvGetNext(list, &pos), 0u);
    EXPECT_EQ(hvGetHead(list, nullptr), 0u);

    hvRelease(list);
    // The item was an I32, so type 0 shows that its handle no longer names a live value.
    EXPECT_EQ(hvGetType(items[0]), 0) << "the list released its items";
}

TEST_F(Lists, RefusedAddsLeakNothing)
{
    HVALUE notList = hvCreate();
    HVALUE item = hvCreate();
    EXPECT_FALSE(hvAddTail(notList, item));
    EXPECT_FALSE(hvAddTail(notList, 0));
    EXPECT_EQ(hvGetListCount(notList), 0u);
    // The creator's reference must be the last one, so this release ends the item.
    ASSERT_TRUE(hvRelease(item));
    EXPECT_EQ(hvGetType(item), 0) << "a refused add keeps no reference";
    hvRelease(notList);
}

} // namespace
