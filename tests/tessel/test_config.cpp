/*
 * Tests of the typed settings bag: values are put under a name, read back with conversion,
 * renamed, moved to and from value handles, loaded in bulk and masked. Small builders make the
 * handles, and whoever ends up with a handle has to release it. The fixture compares the number of
 * live handles before and after each of its tests, so a forgotten release in a test, a helper or
 * the bag shows up as a failure. The test of secrets runs without that check.
 */
#include <gtest/gtest.h>

#include "tessel.h"

namespace {

// A name/value pair in the settings value shape.
HVALUE Pair(const char *name, HVALUE value)
{
    // A pair is an array of two values with the name at 0 and the value at 1.
    HVALUE pair = hvCreate();
    hvDim(pair, HV_ARRAY | HV_HVAL, 2);
    hvSetAtSTR(pair, 0, name);
    hvSetAtHVALUE(pair, 1, value);
    // The caller's handle is given up here, so Pair("A", I32(1)) can be nested without a leak, and
    // the handle passed in must not be used again.
    hvRelease(value);
    return pair;
}

// The caller owns the result and releases it, or passes it to Pair or ListOf, which do that.
HVALUE I32(int32_t v)
{
    HVALUE h = hvCreate();
    hvSetI32(h, v);
    return h;
}

HVALUE Str(const char *v)
{
    HVALUE h = hvCreate();
    hvSetSTR(h, v);
    return h;
}

// Uses up the handles in items as Pair does with its value; the returned list is the one handle
// left to release.
HVALUE ListOf(std::initializer_list<HVALUE> items)
{
    HVALUE list = hvCreate();
    // A list starts empty and grows with hvAddTail, while the arrays in this file get their size
    // from hvDim.
    hvDim(list, HV_LIST, 0);
    for (HVALUE item : items) {
        hvAddTail(list, item);
        hvRelease(item);
    }
    return list;
}

// GetHVALUE hands out a handle that belongs to the caller, so it is released here once its type is
// read; without that the fixture would count a leak.
uint8_t TypeOf(const CConfigData &c, const char16_t *key)
{
    HVALUE h = c.GetHVALUE(key);
    uint8_t t = hvGetType(h);
    hvRelease(h);
    return t;
}

// A bag declared in a test body is destroyed before TearDown counts, so its values do not matter.
// Handles from hvCreate or GetHVALUE have no such owner and must be released by the end of the
// body.
class ConfigData : public ::testing::Test {
protected:
    void SetUp() override { m_live = hvLiveCount(); }
    void TearDown() override { EXPECT_EQ(hvLiveCount(), m_live) << "value handles leaked"; }
    uint32_t m_live = 0;
};

TEST_F(ConfigData, KeysIgnoreCaseAndKeepFirstSpelling)
{
    CConfigData c;
    EXPECT_TRUE(c.IsEmpty());
    c.PutInt(u"IO.TimeoutMs", 1);
    // This put finds the key in spite of its case. It replaces value and type, HV_I32 by HV_U32,
    // while the name keeps its first spelling and its place in the order.
    c.PutUInt(u"io.timeoutms", 5);
    c.PutStr(u"IO.Type", u"NONE");
    EXPECT_EQ(c.GetNames(), (std::vector<std::u16string>{u"IO.TimeoutMs", u"IO.Type"}));
    EXPECT_EQ(c.GetUInt(u"IO.TIMEOUTMS", 0), 5u);
    EXPECT_EQ(TypeOf(c, u"IO.TimeoutMs"), HV_U32);
    EXPECT_TRUE(c.PropertyExists(u"io.type"));
    // The beginning of a key is not a match.
    EXPECT_FALSE(c.PropertyExists(u"IO.Typ"));
    c.Clear();
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(c.GetCount(), 0u);
}

TEST_F(ConfigData, TypedGettersConvert)
{
    CConfigData c;
    c.PutUInt(u"U", 7);
    c.PutInt(u"Negative", -2);
    c.PutStr(u"NumberText", u"42");
    c.PutStr(u"Text", u"caf\u00E9");
    EXPECT_EQ(TypeOf(c, u"Negative"), HV_I32);
    EXPECT_EQ(TypeOf(c, u"Text"), HV_STR);

    // The stored type need not be the one asked for: an unsigned 7 reads as signed and the text
    // "42" as a number. Text that is no number gives the default, just as an absent key does.
    EXPECT_EQ(c.GetInt(u"U", -1), 7);
    EXPECT_EQ(c.GetInt(u"NumberText", -1), 42);
    EXPECT_EQ(c.GetUInt(u"NumberText", 0), 42u);
    EXPECT_EQ(c.GetInt(u"Text", -1), -1);
    EXPECT_EQ(c.GetInt(u"Absent", -1), -1);

    std::u16string s;
    EXPECT_TRUE(c.GetStr(u"Negative", s));
    EXPECT_EQ(s, u"-2");
    EXPECT_TRUE(c.GetStr(u"Text", s));
    EXPECT_EQ(s, u"caf\u00E9");
    // False means the key is absent, but s is written all the same: with the fallback, or with
    // empty text when none is given, so the text of an earlier call does not linger.
    EXPECT_FALSE(c.GetStr(u"Absent", s, u"fallback"));
    EXPECT_EQ(s, u"fallback");
    EXPECT_FALSE(c.GetStr(u"Absent", s));
    EXPECT_EQ(s, u"");
    // An absent key gives handle 0, so there is nothing to release.
    EXPECT_EQ(c.GetHVALUE(u"Absent"), 0u);
}

TEST_F(ConfigData, RenameRules)
{
    CConfigData c;
    c.PutUInt(u"IO.msTimeout", 500);
    c.PutUInt(u"IO.RecoverPeriod", 10);
    c.PutUInt(u"IO.RecoverPeriodSec", 99);
    c.PutInt(u"Last", 1);

    EXPECT_TRUE(c.RenameProperty(u"io.mstimeout", u"IO.TimeoutMs"));            // renamed in place
    EXPECT_TRUE(c.RenameProperty(u"IO.RecoverPeriod", u"IO.RecoverPeriodSec")); // old dropped, new kept
    EXPECT_FALSE(c.RenameProperty(u"IO.Absent", u"IO.Other"));                  // nothing happens
    // IO.TimeoutMs stands where IO.msTimeout was. Removing the old key and putting a new one would
    // have moved it behind Last.
    EXPECT_EQ(c.GetNames(), (std::vector<std::u16string>{u"IO.TimeoutMs", u"IO.RecoverPeriodSec", u"Last"}));
    EXPECT_EQ(c.GetUInt(u"IO.TimeoutMs", 0), 500u);
    EXPECT_EQ(c.GetUInt(u"IO.RecoverPeriodSec", 0), 99u);
    EXPECT_FALSE(c.PropertyExists(u"IO.Other"));
}

TEST_F(ConfigData, HvalueRoundTripIsDeep)
{
    CConfigData c;
    c.PutStr(u"IO.Type", u"Serial");
    c.PutUInt(u"IO.Serial.Baudrate", 19200);
    c.PutInt(u"IO.Log.Enable", 1);

    HVALUE settings = hvCreate();
    // Fills a handle made by the caller with a list of one pair per key. The rest of the test
    // reads it, hence the assertion.
    ASSERT_TRUE(c.CopyToHVALUE(settings));
    EXPECT_EQ(hvGetType(settings), HV_LIST);
    EXPECT_EQ(hvGetListCount(settings), 3u);

    CConfigData back(settings);
    EXPECT_EQ(back.GetNames(), c.GetNames());
    EXPECT_EQ(back.GetUInt(u"IO.Serial.Baudrate", 0), 19200u);
    EXPECT_EQ(TypeOf(back, u"IO.Serial.Baudrate"), HV_U32);
    std::u16string type;
    back.GetStr(u"IO.Type", type);
    EXPECT_EQ(type, u"Serial");

    // Neither the settings value, a copy nor a handed-out value share storage with the bag.
    CConfigData copy(back);
    copy.PutUInt(u"IO.Serial.Baudrate", 1);
    HVALUE given = back.GetHVALUE(u"IO.Serial.Baudrate");
    // Writing 2 into the handed-out value must leave the bag at 19200. The assignment below is
    // made after this write, so it would carry a 2 along if storage were shared.
    hvSetU32(given, 2);
    hvRelease(given);
    CConfigData assigned;
    assigned = back;
    // Emptying the source after the assignment shows that assigned holds values of its own.
    back.Clear();
    EXPECT_EQ(assigned.GetUInt(u"IO.Serial.Baudrate", 0), 19200u);
    EXPECT_EQ(copy.GetUInt(u"IO.Serial.Baudrate", 0), 1u);
    CConfigData reread(settings);
    EXPECT_EQ(reread.GetUInt(u"IO.Serial.Baudrate", 0), 19200u);
    hvRelease(settings);
}

TEST_F(ConfigData, CopyFromRefusesOtherShapes)
{
    CConfigData c;
    c.PutInt(u"Old", 1);
    HVALUE number = I32(5);
    // The bag is emptied even when the shape is refused, so a failed load does not leave Old
    // behind.
    EXPECT_FALSE(c.CopyFromHVALUE(number));
    EXPECT_TRUE(c.IsEmpty());
    hvRelease(number);

    // Good pairs of a list load even when another item is not a pair.
    HVALUE list = ListOf({Pair("A", I32(1)), I32(9), Pair("B", Str("x"))});
    EXPECT_FALSE(c.CopyFromHVALUE(list));
    EXPECT_EQ(c.GetNames(), (std::vector<std::u16string>{u"A", u"B"}));
    hvRelease(list);

    HVALUE fresh = hvCreate();
    c.PutInt(u"Old", 1);
    // A value that was just created counts as settings without entries: unlike the number above it
    // is accepted, and it still clears the bag.
    EXPECT_TRUE(c.CopyFromHVALUE(fresh));
    EXPECT_TRUE(c.IsEmpty());
    hvRelease(fresh);
}

TEST_F(ConfigData, PutBulkSetsGoodItemsAndNamesTheFirstBad)
{
    CConfigData c;
    c.PutUInt(u"IO.TimeoutMs", 1000);
    std::u16string error;
    std::vector<std::u16string> names;

    // Items count from 0, so the bare 9 is item 1, the one the error must name. The pair at 2
    // comes after it and is set nevertheless.
    HVALUE bulk = ListOf({Pair("io.timeoutms", I32(250)), I32(9), Pair("IO.Type", Str("Serial")), Str("bad")});
    EXPECT_FALSE(c.PutBulk(bulk, error, names));
    EXPECT_NE(error.find(u"item 1"), std::u16string::npos) << IOToUtf8(error);
    // The names come back as the caller spelled them, whereas the bag goes on showing the spelling
    // it saw first.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"io.timeoutms", u"IO.Type"}));
    EXPECT_EQ(c.GetInt(u"IO.TimeoutMs", 0), 250);
    EXPECT_EQ(c.GetNames()[0], u"IO.TimeoutMs");
    hvRelease(bulk);

    // A lone pair and the block of two pairs further down have the same outer shape, an array of
    // two values. Here the first element is a text, there it is a pair.
    HVALUE single = Pair("IO.Log.Enable", I32(1));
    EXPECT_TRUE(c.PutBulk(single, error, names));
    // A call that succeeds clears the error text of the previous one, and names holds the keys of
    // this call alone.
    EXPECT_EQ(error, u"");
    EXPECT_EQ(names, (std::vector<std::u16string>{u"IO.Log.Enable"}));
    EXPECT_EQ(c.GetInt(u"IO.Log.Enable", 0), 1);
    hvRelease(single);

    // A block of pairs, as a block write hands it over.
    HVALUE block = hvCreate();
    hvDim(block, HV_ARRAY | HV_HVAL, 2);
    HVALUE p1 = Pair("X", I32(1)), p2 = Pair("Y", I32(2));
    hvSetAtHVALUE(block, 0, p1);
    hvSetAtHVALUE(block, 1, p2);
    // Storing an element does not take over the handle, so both are released here.
    hvRelease(p1);
    hvRelease(p2);
    EXPECT_TRUE(c.PutBulk(block, error, names));
    EXPECT_EQ(names, (std::vector<std::u16string>{u"X", u"Y"}));
    hvRelease(block);

    HVALUE number = I32(3);
    EXPECT_FALSE(c.PutBulk(number, error, names));
    EXPECT_FALSE(error.empty());
    // The list of names is emptied even when nothing could be set.
    EXPECT_TRUE(names.empty());
    hvRelease(number);
}

TEST_F(ConfigData, StandardSettingsAndParameterTypes)
{
    CConfigData c;
    IOLoadStandardSettings(c);
    std::vector<std::u16string> names = c.GetNames();
    // Stops here on a different count, since names[11] could otherwise read past the end.
    ASSERT_EQ(names.size(), 47u);
    EXPECT_EQ(names.front(), u"IO.Type");
    EXPECT_EQ(names[11], u"IO.Log.Filename");
    EXPECT_EQ(names.back(), u"IO.RAS.CommandTimeoutSec");
    // Every default has to be stored with the type declared for its key, so the two tables cannot
    // drift apart.
    for (const auto &name : names)
        EXPECT_EQ(TypeOf(c, name.c_str()), IOGetParameterType(name.c_str())) << IOToUtf8(name);

    std::u16string s;
    c.GetStr(u"IO.Type", s);
    EXPECT_EQ(s, u"NONE");
    c.GetStr(u"IO.Log.Filename", s);
    EXPECT_EQ(s, u"\\Tessel.log");
    EXPECT_EQ(c.GetUInt(u"IO.TimeoutMs", 0), 1000u);
    EXPECT_EQ(c.GetUInt(u"IO.Serial.Baudrate", 0), 9600u);
    EXPECT_EQ(c.GetUInt(u"IO.Ethernet.MainPort", 0), 502u);

    // A driver's own keys are known once the driver registers them.
    EXPECT_EQ(IOGetParameterType(u"Driver.Mode"), 0);
    // Type 0 stands for an unknown key. Registration takes no bag, so it is not tied to c, and the
    // check for 0 has to come before it.
    IORegisterParameterType(u"Driver.Mode", HV_U32);
    IORegisterParameterType(u"driver.mode", HV_I32); // the same key: its type is replaced
    IORegisterParameterType(u"Driver.Text", HV_STR);
    IORegisterParameterType(nullptr, HV_STR);
    const std::pair<const char16_t *, int> known[] = {
        {u"io.serial.device", HV_STR},
        {u"DRIVER.MODE", HV_I32},
        {u"Driver.Text", HV_STR},
        {u"IO.Serial.SupressEcho", HV_I32},
        // "1.3" stays text, not a number.
        {u"IO.Ethernet.TLS.MinVersion", HV_STR},
        {u"io.ethernet.tls.keypassword", HV_STR},
        {u"IO.Ethernet.TLS.ServerName", HV_STR},
        {u"IO.Unknown", 0},
        {u"ModbusMode", 0},
    };
    // Lookup ignores case, for built-in keys as for registered ones, and a key nobody declared
    // answers 0.
    for (const auto &[name, type] : known) EXPECT_EQ(IOGetParameterType(name), type) << IOToUtf8(name);
    EXPECT_EQ(IOGetParameterType(nullptr), 0);
    EXPECT_TRUE(IOIsSecretParameter(u"io.ethernet.tls.KeyPassword"));
    EXPECT_FALSE(IOIsSecretParameter(u"IO.Ethernet.TLS.KeyFile"));
    EXPECT_FALSE(IOIsSecretParameter(nullptr));
}

// Between uses a bag shows a secret masked; the host's settings give it back.
TEST(ConfigSecrets, AreMaskedAndRestoredFromTheHostsSettings)
{
    const char16_t *key = u"IO.Ethernet.TLS.KeyPassword";
    CConfigData host;
    host.PutStr(key, u"pw-7");
    HVALUE settings = hvCreate();
    ASSERT_TRUE(host.CopyToHVALUE(settings));
    // The settings were copied before masking and keep the clear text, so c can lose its own copy
    // to kSecretShown and get pw-7 back from them.
    CConfigData c(settings);
    c.PutStr(u"IO.Ethernet.TLS.KeyFile", u"k.pem");
    c.MaskSecrets();
    std::u16string v;
    EXPECT_TRUE(c.GetStr(key, v));
    EXPECT_EQ(v, kSecretShown);
    EXPECT_TRUE(c.GetStr(u"IO.Ethernet.TLS.KeyFile", v));
    EXPECT_EQ(v, u"k.pem");
    c.RestoreSecrets(settings);
    EXPECT_TRUE(c.GetStr(key, v));
    EXPECT_EQ(v, u"pw-7");
    // An empty secret stays empty; one set anew is not taken back.
    CConfigData empty;
    empty.PutStr(key, u"");
    empty.MaskSecrets();
    EXPECT_TRUE(empty.GetStr(key, v));
    EXPECT_EQ(v, u"");
    c.PutStr(key, u"new");
    // The bag holds "new" and not the mask at this point, and restoring replaces just the mask.
    c.RestoreSecrets(settings);
    EXPECT_TRUE(c.GetStr(key, v));
    EXPECT_EQ(v, u"new");
    hvRelease(settings);

    std::string text = "secret text longer than the short-string buffer";
    std::u16string wide = u"secret";
    IOWipe(text);
    IOWipe(wide);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(wide.empty());
}

} // namespace
