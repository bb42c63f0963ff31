/*
 * Exercises the HVALUE handle functions from a single thread: creation, reference counts, dead and
 * made-up handles, quality and time stamp, nested containers and deep copies. A handle starts with
 * one reference, hvUse adds one and hvRelease drops one; a container takes a reference of its own
 * to an added list item, so a test still releases the handles it created. Live counts are compared
 * with baseline_ from the LiveCheck fixture or with a count taken inside the test.
 */
#include "LiveCheck.h"

#include <vector>

namespace {

using Life = LiveCheck;

TEST_F(Life, NewValueIsGoodNullStampedNow)
{
    // Reading the clock before creation and again after it brackets the stamp, so no tolerance is
    // needed.
    double before = etGetTimeDouble();
    HVALUE h = hvCreate();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(hvLiveCount(), baseline_ + 1);
    EXPECT_EQ(hvGetType(h), HV_NULL);
    EXPECT_EQ(hvGetQuality(h), HV_QUALITY_GOOD);
    EXPECT_GE(hvGetTimeStampDouble(h), before);
    EXPECT_LE(hvGetTimeStampDouble(h), etGetTimeDouble());
    int32_t i;
    EXPECT_FALSE(hvGetI32(h, &i));
    EXPECT_EQ(hvRelease(h), 1);
}

TEST_F(Life, ReferencesCountUpAndDown)
{
    HVALUE h = hvCreate();
    ASSERT_TRUE(hvSetU16(h, 7));
    ASSERT_TRUE(hvUse(h));
    // Two references exist here, one from hvCreate and one from hvUse. This release leaves one, so
    // the value must still read 7; the next one ends it.
    ASSERT_TRUE(hvRelease(h));
    uint16_t v = 0;
    EXPECT_TRUE(hvGetU16(h, &v)) << "one reference is still held";
    EXPECT_EQ(v, 7);
    ASSERT_TRUE(hvRelease(h));
    EXPECT_FALSE(hvRelease(h)) << "a dead handle cannot be released twice";
    EXPECT_FALSE(hvUse(h)) << "a dead handle cannot be revived";
}

// After its slot is reused, an old handle must fail rather than reach the new value.
TEST_F(Life, StaleAndForeignHandlesFail)
{
    HVALUE stale = hvCreate();
    ASSERT_TRUE(hvRelease(stale));
    std::vector<HVALUE> fresh;
    for (int i = 0; i < 3000; ++i) {
        HVALUE h = hvCreate();
        // The dead handle must not be issued again in 3000 creations, or the checks below would
        // reach a live value through it.
        ASSERT_NE(h, stale);
        ASSERT_TRUE(hvSetI32(h, i));
        fresh.push_back(h);
    }
    // Besides the dead handle and plain numbers, two entries are real handles altered at bit 22,
    // so they resemble valid ones but were not obtained from hvCreate here.
    const HVALUE bad[] = {stale, 0, 1, 0xFFFFFFFFu, stale ^ 0x00400000u, fresh[0] + (1u << 22)};
    for (HVALUE h : bad) {
        SCOPED_TRACE(h);
        int32_t i;
        char buf[8];
        HVALUE out = 0;
        // Starts nonzero so that the check below proves a failed hvGetHead resets the position to
        // 0.
        HVPOS pos = 5;
        HTIME t{1, 2};
        EXPECT_EQ(hvGetType(h), 0);
        EXPECT_FALSE(hvUse(h));
        EXPECT_FALSE(hvSetI32(h, -1));
        EXPECT_FALSE(hvSetSTR(h, "x"));
        EXPECT_FALSE(hvSetTIME(h, &t));
        EXPECT_FALSE(hvGetI32(h, &i));
        EXPECT_EQ(hvGetSTR(h, buf, sizeof buf), 0u);
        EXPECT_FALSE(hvDim(h, HV_ARRAY | HV_U8, 2));
        EXPECT_FALSE(hvSetAtU8(h, 0, 1));
        EXPECT_FALSE(hvGetAtHVALUE(h, 0, &out));
        EXPECT_FALSE(hvSetQuality(h, 0));
        EXPECT_EQ(hvGetHead(h, &pos), 0u);
        EXPECT_EQ(pos, 0u);
        EXPECT_EQ(hvCopyOf(h), 0u);
        EXPECT_FALSE(hvCopyFrom(fresh[0], h));
        EXPECT_FALSE(hvCopyFrom(h, fresh[0]));
        EXPECT_FALSE(hvAddTail(h, fresh[0]));
        EXPECT_FALSE(hvRelease(h));
    }
    // The rejected calls tried to write -1, "x" and array elements. Finding i still in fresh[i]
    // shows none of them landed in a live value, including fresh[0], the target of a failed
    // hvCopyFrom.
    for (size_t i = 0; i < fresh.size(); ++i) {
        int32_t v = -1;
        ASSERT_TRUE(hvGetI32(fresh[i], &v));
        ASSERT_EQ(v, static_cast<int32_t>(i));
        ASSERT_TRUE(hvRelease(fresh[i]));
    }
}

TEST_F(Life, QualityAndTimeStamp)
{
    // Both attributes are set before the contents change twice, once by a plain write and once by
    // hvDim, so either path would show a reset.
    HVALUE h = hvCreate();
    EXPECT_TRUE(hvSetQuality(h, 0));
    EXPECT_TRUE(hvSetTimeStampDouble(h, 1234.5));
    ASSERT_TRUE(hvSetSTR(h, "kept"));
    ASSERT_TRUE(hvDim(h, HV_ARRAY | HV_U16, 3));
    EXPECT_EQ(hvGetQuality(h), 0) << "changing contents keeps the quality";
    EXPECT_EQ(hvGetTimeStampDouble(h), 1234.5);
    hvRelease(h);
}

TEST_F(Life, ReleasingAContainerReleasesWhatItHolds)
{
    HVALUE item = hvCreate();
    HVALUE list = hvCreate();
    ASSERT_TRUE(hvDim(list, HV_LIST, 0));
    ASSERT_TRUE(hvAddTail(list, item));
    // inner joins the list while still null and is filled last. Since arr took its copy of the
    // list before that, inner ends up holding an older copy and not the list itself, so no cycle
    // arises.
    HVALUE inner = hvCreate();
    ASSERT_TRUE(hvAddTail(list, inner));
    HVALUE arr = hvCreate();
    ASSERT_TRUE(hvDim(arr, HV_ARRAY | HV_HVAL, 3));
    ASSERT_TRUE(hvSetAtHVALUE(arr, 1, list)); // a copy of the list and its items
    ASSERT_TRUE(hvSetHVALUE(inner, arr));     // and a copy of that
    hvRelease(item);
    hvRelease(inner);
    hvRelease(arr);
    EXPECT_GT(hvLiveCount(), baseline_ + 1);
    hvRelease(list);
}

TEST_F(Life, CopiesAreDeep)
{
    HVALUE src = hvCreate();
    ASSERT_TRUE(hvDim(src, HV_ARRAY | HV_HVAL, 2));
    ASSERT_TRUE(hvSetAtSTR(src, 0, "alpha"));
    HVALUE list = hvCreate();
    ASSERT_TRUE(hvDim(list, HV_LIST, 0));
    HVALUE item = hvCreate();
    ASSERT_TRUE(hvSetU32(item, 5));
    ASSERT_TRUE(hvAddTail(list, item));
    ASSERT_TRUE(hvSetAtHVALUE(src, 1, list));
    hvSetQuality(src, 64);
    hvSetTimeStampDouble(src, 99.0);

    HVALUE copy = hvCopyOf(src);
    ASSERT_NE(copy, 0u);
    // The target starts as 100 bytes, so hvCopyFrom has to replace type and size as well as
    // contents.
    HVALUE dst = hvCreate();
    ASSERT_TRUE(hvDim(dst, HV_ARRAY | HV_U8, 100));
    ASSERT_TRUE(hvCopyFrom(dst, src));

    // Change everything the source reaches; the copies must not see it.
    ASSERT_TRUE(hvSetAtSTR(src, 0, "beta"));
    // hvGetAtHVALUE hands out a handle that must be released, as srcList is below; the item from
    // hvGetHead is used without a release.
    HVALUE srcList = 0;
    ASSERT_TRUE(hvGetAtHVALUE(src, 1, &srcList));
    HVPOS pos;
    HVALUE srcItem = hvGetHead(srcList, &pos);
    ASSERT_TRUE(hvSetU32(srcItem, 6));
    hvRelease(srcList);

    for (HVALUE c : {copy, dst}) {
        EXPECT_EQ(hvGetType(c), HV_ARRAY | HV_HVAL);
        EXPECT_EQ(hvGetQuality(c), 64);
        EXPECT_EQ(hvGetTimeStampDouble(c), 99.0);
        EXPECT_EQ(Text(c, 0), "alpha");
        HVALUE l = 0;
        ASSERT_TRUE(hvGetAtHVALUE(c, 1, &l));
        EXPECT_EQ(hvGetListCount(l), 1u);
        HVPOS p;
        HVALUE first = hvGetHead(l, &p);
        EXPECT_NE(first, srcItem) << "list items are copied too";
        EXPECT_EQ(Text(first), "5");
        hvRelease(l);
    }
    // Copying a value onto itself must succeed and must not clear the contents before reading
    // them.
    EXPECT_TRUE(hvCopyFrom(src, src));
    EXPECT_EQ(Text(src, 0), "beta");
    for (HVALUE h : {src, list, item, copy, dst}) hvRelease(h);
}

TEST_F(Life, CopyOfAListHoldingItselfFailsInsteadOfLooping)
{
    HVALUE list = hvCreate();
    ASSERT_TRUE(hvDim(list, HV_LIST, 0));
    ASSERT_TRUE(hvAddTail(list, list));
    // Taken after the list exists, so the only growth allowed below is the one handle for nested.
    uint32_t before = hvLiveCount();
    EXPECT_EQ(hvCopyOf(list), 0u);
    HVALUE nested = hvCreate();
    EXPECT_FALSE(hvSetHVALUE(nested, list));
    EXPECT_EQ(hvLiveCount(), before + 1) << "a failed copy leaves nothing behind";
    hvRelease(nested);
    // The list holds a reference to itself, so releasing the caller's reference alone would leave
    // it alive.
    ASSERT_TRUE(hvSetToNull(list)); // breaks the cycle
    hvRelease(list);
}

} // namespace
