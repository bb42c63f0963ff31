// Driver settings, protocol mode and the life of CModbusHost.
#include "HostFixture.h"

namespace {

// The names are compared as an ordered list, so a default key added, dropped or moved fails here
// just as a changed value does. VarnelModbus.TCPSilencePeriodMs has a type in the test further
// down but is not among the defaults.
TEST(ModbusDriverClass, IdentityAndDefaultSettings)
{
    EXPECT_STREQ(drvGetDriverName(), "Kestrane Driver Varnel Modbus v2.07 Build 1");
    EXPECT_EQ(drvGetCaps(), 63u);
    EXPECT_STREQ(TheModbusDriverClass().GetSettingsTitle(), "Kestrane Driver Varnel Modbus v2.07 Build 1 Settings");

    CConfigData c;
    TheModbusDriverClass().LoadDefaultSettings(c);
    const std::vector<std::u16string> order = {u"IO.Type",
                                               u"IO.Serial.Port",
                                               u"IO.Serial.Baudrate",
                                               u"IO.Serial.DataBits",
                                               u"IO.Serial.Parity",
                                               u"IO.Serial.StopBits",
                                               u"IO.Ethernet.MainPort",
                                               u"IO.Log.Filename",
                                               u"IO.TimeoutMs",
                                               u"VarnelModbus.ModbusMode",
                                               u"VarnelModbus.Olderaddr",
                                               u"VarnelModbus.ConfigFile",
                                               u"VarnelModbus.UseDefaultSlaveAddress",
                                               u"VarnelModbus.DefaultSlaveAddress",
                                               u"VarnelModbus.UseSwapAddressDelay",
                                               u"VarnelModbus.SwapAddressDelay",
                                               u"VarnelModbus.WaitSilenceOnError",
                                               u"VarnelModbus.EnableCMSAddressing",
                                               u"VarnelModbus.EnCustomizeMaxPDUSize",
                                               u"VarnelModbus.MaxPDUSize"};
    EXPECT_EQ(c.GetNames(), order);
    std::u16string text;
    c.GetStr(u"IO.Type", text);
    EXPECT_EQ(text, u"Serial");
    // The fallback passed to each getter differs from the expected value, so a key missing from
    // the defaults cannot pass as present.
    EXPECT_EQ(c.GetUInt(u"IO.Serial.Baudrate", 0), 9600u);
    EXPECT_EQ(c.GetUInt(u"IO.Ethernet.MainPort", 0), 502u);
    EXPECT_EQ(c.GetUInt(u"IO.TimeoutMs", 0), 1000u);
    EXPECT_EQ(c.GetInt(u"VarnelModbus.Olderaddr", 0), 1);
    EXPECT_EQ(c.GetInt(u"VarnelModbus.WaitSilenceOnError", 0), 1);
    EXPECT_EQ(c.GetInt(u"VarnelModbus.MaxPDUSize", 0), 253);
    EXPECT_EQ(c.GetUInt(u"VarnelModbus.DefaultSlaveAddress", 0), 1u);
    c.GetStr(u"VarnelModbus.ConfigFile", text);
    // rfind with start position 0 can match only at the beginning of the text, so this checks how
    // the text starts.
    EXPECT_EQ(text.rfind(u"[Functions]", 0), 0u);
}

// The modes used elsewhere are 0, 1 and 2, and 3 is refused. The failure is logged from the inside
// out: first the layer, then its owner, then Create. The test pins that order as well as the lines
// themselves.
TEST_F(HostTest, UnknownModeFailsTheStart)
{
    EXPECT_FALSE(Start(3));
    std::vector<std::string> lines = log.Lines();
    // The search wants a whole equal line and answers lines.size() when there is none. A missing
    // line therefore breaks the chain of comparisons below, because its index is not smaller than
    // that of the line that should follow it.
    auto at = [&](const char *text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
    ASSERT_LT(at("ERROR: ModbusLayer creation failed!"), static_cast<long>(lines.size()));
    EXPECT_LT(at("ERROR: ModbusLayer creation failed!"), at("Error: error creating ModbusLayer!"));
    EXPECT_LT(at("Error: error creating ModbusLayer!"), at("CModbusHost::Create() FAILED"));
    EXPECT_LT(at("CModbusHost::Create() FAILED"), static_cast<long>(lines.size()));
    EXPECT_EQ(CurrentIODriver(), nullptr);
}

// The operations text is parsed while the host is being created, so a text in which the parser
// does not find [Functions] fails the whole start, not the first read.
TEST_F(HostTest, EmptyOperationsTextFailsTheStart)
{
    EXPECT_FALSE(Start(0, [](CConfigData &c) { c.PutStr(u"VarnelModbus.ConfigFile", u""); }));
    EXPECT_TRUE(log.Contains("LoadConfigFile error: [Functions] not found!!"));
    EXPECT_TRUE(log.Contains("CModbusHost::Create() FAILED"));
}

// One start of the driver and what it must log. A null warning means that no line containing
// "Warning:" may appear at all.
struct ModeCase {
    const char16_t *ioType;
    int mode;
    const char *selected;
    const char *warning; // or null
};

TEST_F(HostTest, ModeSelectionAndItsWarnings)
{
    // The cases below select these two plants through IO.Type, and both have to live until the
    // last case has stopped.
    ScriptedPlant ethernet(u"Ethernet"), lower(u"ethernet");
    // The rows with mode 1 show that the IO type is compared with regard to case: "Ethernet"
    // brings the warning and "ethernet" does not. Mode 2 turns the rule round and warns when the
    // IO type is not Ethernet.
    const ModeCase cases[] = {
        {u"Scripted", 0, "Selected RTU mode!", nullptr},
        {u"Ethernet", 0, "Selected RTU mode!", "Warning: Ethernet layer being used without ModbusTCP protocol!"},
        {u"ethernet", 1, "Selected ASCII mode!", nullptr},
        {u"Ethernet", 1, "Selected ASCII mode!", "Warning: Ethernet layer being used without ModbusTCP protocol!"},
        {u"Scripted", 2, "Selected ModbusTCP protocol!", "Warning: ModbusTCP protocol used without Ethernet Layer!"},
        {u"Ethernet", 2, "Selected ModbusTCP protocol!", nullptr},
    };
    for (const ModeCase &c : cases) {
        // The counts below are for one case, so lines left from the previous start have to go
        // first.
        log.Clear();
        ASSERT_TRUE(Start(c.mode, [&](CConfigData &cfg) { cfg.PutStr(u"IO.Type", c.ioType); })) << c.selected;
        EXPECT_EQ(Host()->Layer()->GetMode(), c.mode);
        EXPECT_EQ(log.CountContaining(c.selected), 1) << c.mode;
        // Counting each warning, not just the expected one, also catches a wrong or second
        // warning.
        EXPECT_EQ(log.CountContaining("Warning:"), c.warning ? 1 : 0) << c.mode;
        if (c.warning) {
            EXPECT_TRUE(log.Contains(c.warning));
        }
        // Mode 1 puts the log into its mode 2; modes 0 and 2 both give log mode 1.
        EXPECT_EQ(LogGetMode(), c.mode == 1 ? 2 : 1);
        // The session ends here so that the next case starts afresh with its own IO type and mode.
        drvStopComm(0, 0, 0, 0);
    }
}

// A key that is absent is not the same as a key at its default. LoadDefaultSettings writes 1 for
// both of these, but with the keys missing the running layer has 0.
TEST_F(HostTest, AbsentKeysRunWithOlderAddressingAndWaitSilenceOff)
{
    plant.responder = [this](const Bytes &r) { return slave.Answer(r); };
    // The configuration is rebuilt by copying each key but the two, and then replaces the
    // original. Handles obtained from GetHVALUE belong to the loop, which releases them.
    ApplySettings([](CConfigData &c) {
        CConfigData kept;
        for (const std::u16string &name : c.GetNames()) {
            if (name == u"VarnelModbus.Olderaddr" || name == u"VarnelModbus.WaitSilenceOnError") continue;
            HVALUE v = c.GetHVALUE(name.c_str());
            kept.PutHVALUE(name.c_str(), v);
            hvRelease(v);
        }
        // This test calls drvStartComm itself instead of going through Start, so it has to name
        // the scripted plant here.
        kept.PutStr(u"IO.Type", u"Scripted");
        c = kept;
    });
    ASSERT_EQ(drvStartComm(0, 0, 0, 0), 1);
    EXPECT_EQ(Host()->Layer()->Options()->olderAddressing, 0);
    EXPECT_EQ(Host()->Layer()->Options()->waitSilence, 0);
}

TEST_F(HostTest, DefaultSlaveAddressKeepsItsLow8Bits)
{
    ASSERT_TRUE(Start(0, [](CConfigData &c) {
        c.PutInt(u"VarnelModbus.UseDefaultSlaveAddress", 1);
        // 300 is 0x12C, whose low 8 bits are 0x2C, that is 44. With UseDefaultSlaveAddress on,
        // this slave replaces N1 in each request, so the reads with N1 7 and N1 4000 both go to
        // slave 44.
        c.PutUInt(u"VarnelModbus.DefaultSlaveAddress", 300);
    }));
    EXPECT_EQ(Host()->Settings().defaultSlaveAddress, 44u);
    EXPECT_EQ(IO(Request(ReadValue, 7, 3, 0, 0)), 1);
    EXPECT_EQ(IO(Request(ReadValue, 4000, 3, 0, 0)), 1); // N1 is not checked
    ASSERT_EQ(slave.seen.size(), 2u);
    EXPECT_EQ(slave.seen[0].slave, 44);
    EXPECT_EQ(slave.seen[1].slave, 44);
}

// Here UseDefaultSlaveAddress is not set by the test. N1 1000 alone picks the default slave, so
// the request goes out to slave 9.
TEST_F(HostTest, SlaveAddress1000IsTheDefaultSlaveWithoutCMS)
{
    ASSERT_TRUE(Start(0, [](CConfigData &c) { c.PutUInt(u"VarnelModbus.DefaultSlaveAddress", 9); }));
    EXPECT_EQ(IO(Request(ReadValue, 1000, 3, 0, 0)), 1);
    ASSERT_EQ(slave.seen.size(), 1u);
    EXPECT_EQ(slave.seen[0].slave, 9);
}

// Follows one host through changes made while it runs: an option passed on to the living layer, a
// mode change without a link, and a mode change with one. The order matters, because the last
// change leaves the host unusable.
TEST_F(HostTest, ParameterChanges)
{
    ASSERT_TRUE(Start(0));
    CModbusHost *host = Host();
    // IOOnParameterModified is given only the key and takes the value from the host's Config, so
    // the value must be put there first. The key is matched without regard to case, and the new
    // value reaches both the settings record and the layer's options.
    host->Config().PutInt(u"VarnelModbus.Olderaddr", 1);
    EXPECT_EQ(host->IOOnParameterModified(u"varnelmodbus.OLDERADDR"), S_OK);
    EXPECT_EQ(host->Layer()->Options()->olderAddressing, 1);
    EXPECT_EQ(host->Settings().olderAddressing, 1);
    host->Config().PutInt(u"VarnelModbus.MaxPDUSize", 20);
    EXPECT_EQ(host->IOOnParameterModified(u"VarnelModbus.MaxPDUSize"), S_OK);
    // S_OK does not mean that the new size took effect: the limit is still 253, not 20.
    EXPECT_EQ(host->PDULimit(), 253);

    // Not connected: the layer is replaced.
    plant.linkState = 0;
    host->Config().PutInt(u"VarnelModbus.ModbusMode", 1);
    EXPECT_EQ(host->IOOnParameterModified(u"VarnelModbus.ModbusMode"), S_OK);
    EXPECT_EQ(host->Layer()->GetMode(), 1);

    // Connected: the change fails and leaves the IO driver without a layer.
    plant.linkState = IO_LINK_CONNECTED;
    host->Config().PutInt(u"VarnelModbus.ModbusMode", 2);
    EXPECT_EQ(host->IOOnParameterModified(u"VarnelModbus.ModbusMode"), E_UNEXPECTED);
    EXPECT_TRUE(log.Contains("IOOnParameterModified Error: error creating ModbusLayer!"));
    EXPECT_TRUE(log.Contains("Destroying ModbusLayer..."));
    EXPECT_EQ(host->Layer(), nullptr);
    // Without a layer, reads, writes and even a change of an unrelated parameter answer
    // E_UNEXPECTED. The host object itself stays valid and can still be called.
    IOTagRequest r = Request(ReadValue, 1, 3, 0, 0);
    HVALUE v = hvCreate();
    EXPECT_EQ(host->Read(&r, v), E_UNEXPECTED);
    EXPECT_EQ(host->Write(&r, v), E_UNEXPECTED);
    hvRelease(v);
    EXPECT_EQ(host->IOOnParameterModified(u"VarnelModbus.Olderaddr"), E_UNEXPECTED);
}

TEST_F(HostTest, CustomPDULimitOutlivesItsIODriver)
{
    ASSERT_TRUE(Start(0, [](CConfigData &c) {
        c.PutInt(u"VarnelModbus.EnCustomizeMaxPDUSize", 1);
        c.PutInt(u"VarnelModbus.MaxPDUSize", 100);
    }));
    drvStopComm(0, 0, 0, 0);
    // The second Start passes no change of its own, yet the limit is still the 100 set for the
    // first IO driver. The limit is thus shared state, and a test that sets it can affect those
    // that run later.
    ASSERT_TRUE(Start(0));
    EXPECT_EQ(Host()->PDULimit(), 100);
    // N2 11 reads one 16-bit register per element, so 100 elements are 100 registers. At 49 a
    // request, two full requests cover 98 and the third asks for the 2 left over.
    EXPECT_EQ(IO(Request(ReadBlock, 1, 11, 0, 0, 100)), 1);
    ASSERT_EQ(slave.seen.size(), 3u); // 98 data bytes a request: 49 + 49 + 2
    EXPECT_EQ(slave.seen[0].quantity, 49);
    EXPECT_EQ(slave.seen[2].quantity, 2);
}

} // namespace

// The plug-in registers its keys' types with the kit services when it loads.
TEST(DriverParameterTypes, EveryKeyIsTypedAsTheDriverReadsIt)
{
    // Two keys are spelled in another case on purpose, as lookup must ignore case. The last row
    // stands for a key that is not registered, whose type is 0.
    const std::pair<const char16_t *, int> keys[] = {
        {u"VarnelModbus.ModbusMode", HV_I32},
        {u"varnelmodbus.olderaddr", HV_I32},
        {u"VarnelModbus.UseDefaultSlaveAddress", HV_I32},
        {u"VarnelModbus.DefaultSlaveAddress", HV_U32},
        {u"VarnelModbus.UseSwapAddressDelay", HV_I32},
        {u"VarnelModbus.SwapAddressDelay", HV_I32},
        {u"VarnelModbus.WaitSilenceOnError", HV_I32},
        {u"VarnelModbus.TCPSilencePeriodMs", HV_U32},
        {u"VarnelModbus.EnableCMSAddressing", HV_I32},
        {u"VarnelModbus.EnCustomizeMaxPDUSize", HV_I32},
        {u"VARNELMODBUS.MAXPDUSIZE", HV_I32},
        {u"VarnelModbus.ConfigFile", HV_STR},
        {u"VarnelModbus.Unknown", 0},
    };
    for (const auto &[name, type] : keys) {
        EXPECT_EQ(IOGetParameterType(name), type) << IOToUtf8(name);
        // The kit's registered types and the driver's own table are two sources that must agree. A
        // null row counts as type 0, which is how the unknown key passes both checks.
        const ModbusSettingRow *row = FindModbusSetting(name);
        EXPECT_EQ(row ? row->type : 0, type) << IOToUtf8(name);
    }
}

// Each IO driver keeps its own record: a later one does not change an earlier one's.
TEST_F(HostTest, EachIODriverKeepsItsOwnSettings)
{
    ASSERT_TRUE(Start(0, [](CConfigData &c) {
        c.PutInt(u"VarnelModbus.UseDefaultSlaveAddress", 1);
        c.PutUInt(u"VarnelModbus.DefaultSlaveAddress", 5);
        c.PutInt(u"VarnelModbus.UseSwapAddressDelay", 1);
        c.PutInt(u"VarnelModbus.SwapAddressDelay", 7);
    }));
    // The second host gets a single key, so a value of the first host that leaked into it would
    // show: its useSwapAddressDelay must be 0 although the first host has 1.
    CConfigData other;
    other.PutUInt(u"VarnelModbus.DefaultSlaveAddress", 9);
    HVALUE settings = hvCreate();
    other.CopyToHVALUE(settings);
    CModbusHost second(settings);
    hvRelease(settings);
    EXPECT_EQ(second.Settings().defaultSlaveAddress, 9u);
    EXPECT_EQ(second.Settings().useSwapAddressDelay, 0);
    // The first host's record is read only after the second host was built, since that is when a
    // shared record would have been overwritten.
    const ModbusSettings first = Host()->Settings();
    EXPECT_EQ(first.defaultSlaveAddress, 5u);
    EXPECT_EQ(first.swapAddressDelay, 7);
    // Checks the behaviour as well as the record: N1 7 is still replaced by the first host's
    // default slave 5, not by the second host's 9.
    EXPECT_EQ(IO(Request(ReadValue, 7, 3, 0, 0)), 1);
    ASSERT_EQ(slave.seen.size(), 1u);
    EXPECT_EQ(slave.seen[0].slave, 5);
}
