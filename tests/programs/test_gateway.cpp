// drvhost gateway against a real broker (Debian's mosquitto, on a free
// loopback port) and mbsim slaves: topics and payloads, a dead device beside
// live ones, writes through /set, a broker that goes away, the last will,
// the metrics page and the plant file's errors.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "../interop/ProcessUtil.h"
#include "TestCertificates.h"

namespace {

using Json = nlohmann::json;

// The process id in the path keeps two test processes running at once apart. Within one process
// the same name gives the same path, so files in use together need different names.
std::string Temp(const std::string &name) { return "/tmp/varnel-gateway-" + std::to_string(getpid()) + "-" + name; }

// Reads the whole file as it stands now. A file that can't be opened gives an empty string, so the
// waiting loops can poll for a log before its writer has put anything there. The text may end in
// the middle of a line while a child process is still writing.
std::string Slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool HaveBroker() { return proc::HaveMosquitto(); }

// mosquitto on one loopback port, anonymous, with TLS when tls names its files.
struct Broker : proc::Mosquitto {
    // Goes into the broker's configuration when Start runs, so it must be set before that. Empty
    // leaves a plain listener.
    std::string tls; // listener options: TLS with these files
    // Hides the base class's Start, hence the qualified call. Without allow_anonymous a current
    // mosquitto turns away clients that give no user name, and neither the subscribers nor the
    // plant files here give one.
    bool Start() { return Mosquitto::Start("allow_anonymous true\n" + tls); }
};

// mosquitto_sub on PREFIX/#, one "TOPIC PAYLOAD" line per message.
struct Subscriber {
    // -1 stands for no child. Stop puts it back to that, so the destructor can call Stop again
    // after a test already has.
    pid_t pid = -1;
    std::string file;
    // Extra arguments go to mosquitto_sub as they are; the TLS test passes its CA file this way.
    // Messages are recorded from the moment the child has subscribed, so tests start it before the
    // gateway whose status changes they want to see.
    void Start(int port, const std::string &name, const std::vector<std::string> &extra = {})
    {
        file = Temp(name + ".sub");
        int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The -v option makes mosquitto_sub print the topic before the payload, which is what
        // Messages splits on.
        std::vector<std::string> args = {
            "/usr/bin/mosquitto_sub", "-p", std::to_string(port), "-h", "127.0.0.1", "-v", "-t", "plant/#", "-t",
            "plant/+/$status"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = proc::Spawn(args, out);
        // The child writes through its own copy of the descriptor, so the parent's can go at once.
        close(out);
    }
    // Reads the file anew on each call, so every query sees what has arrived by then. The split is
    // at the first space: topics must hold none, while a payload such as "[300, 400]" keeps its
    // own. Lines without a space are skipped.
    std::vector<std::pair<std::string, std::string>> Messages() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        std::istringstream in(Slurp(file));
        std::string line;
        while (std::getline(in, line)) {
            size_t space = line.find(' ');
            if (space != std::string::npos) out.emplace_back(line.substr(0, space), line.substr(space + 1));
        }
        return out;
    }
    // The topic must match exactly, while contains may stand anywhere in the payload. The default
    // empty string is found in every payload, so it counts all messages on the topic.
    size_t Count(const std::string &topic, const std::string &contains = "") const
    {
        size_t n = 0;
        for (auto &[t, p] : Messages()) n += t == topic && p.find(contains) != std::string::npos;
        return n;
    }
    // The newest payload on the topic, or an empty string when none has come. ParsePayload turns
    // that empty string into a value that is no object.
    std::string Last(const std::string &topic) const
    {
        std::string last;
        for (auto &[t, p] : Messages())
            if (t == topic) last = p;
        return last;
    }
    // Waits up to limitMs for the count-th message on topic holding contains.
    bool WaitFor(const std::string &topic, const std::string &contains, size_t count = 1, int limitMs = 15000) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            // Counts from the subscriber's start, not from this call. To wait for a new message a
            // caller passes the earlier count plus one: an "online" after a device has come back
            // is number 2, as number 1 came at start-up.
            if (Count(topic, contains) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void Stop()
    {
        proc::Stop(pid);
        pid = -1;
    }
    // The child is stopped before its file is removed. The file name is empty when Start was not
    // called, and then there is nothing to remove.
    ~Subscriber()
    {
        Stop();
        if (!file.empty()) unlink(file.c_str());
    }
};

// Runs drvhost gateway as a child process on a plant file written for the test, with both its
// output streams in one log. The plant and log paths are the same for each object, so a test
// process holds one Gateway at a time. The test steers it by signals and judges it by its exit
// status, its log and what a Subscriber records.
struct Gateway {
    pid_t pid = -1;
    std::string plant = Temp("plant.toml"), log = Temp("gateway.log");
    void Start(const std::string &text)
    {
        // The temporary stream is closed at the end of this statement, so the plant file is
        // complete on disk before the child is spawned to read it.
        std::ofstream(plant) << text;
        int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid = proc::Spawn({proc::BuildDir() + "/drvhost", "gateway", plant}, err, err);
        close(err);
    }
    // SIGTERM; the exit status.
    int Terminate()
    {
        // Polls for up to 500 times 20 ms, about ten seconds. The gateway is expected to catch the
        // signal and exit by itself with 128 + 15 = 143. A process that dies of the signal instead
        // has no exit status and gives -1, so the two can be told apart.
        kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The system may give a reaped process id to another process, so the destructor must not
        // use the old number.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Gateway()
    {
        proc::Stop(pid);
        unlink(plant.c_str());
        unlink(log.c_str());
    }
};

// The start of a plant file; Device tables are appended to it. Tests that pass 60 for publishEvery
// have messages arrive for another reason than the regular period, since their waits are shorter
// than that.
std::string Header(const Broker &broker, int publishEvery, const std::string &metrics = "")
{
    std::string s = "[mqtt]\nbroker = \"mqtt://127.0.0.1:" + std::to_string(broker.port) +
                    "\"\nprefix = \"plant\"\nqos = 1\npublish_every_s = " + std::to_string(publishEvery) + "\n";
    // A TOML key belongs to the table header before it, so this table comes after the last [mqtt]
    // key. With no address given the table is left out altogether.
    if (!metrics.empty()) s += "[metrics]\nlisten = \"" + metrics + "\"\n";
    return s;
}

// Settings keys quoted and bare: both are drvhost's dotted keys.
std::string Device(const std::string &name, int port, const std::string &tags, int periodMs = 200,
                   const std::string &more = "")
{
    // The tags argument is the inside of a TOML array, quotes included. Olderaddr 0 makes the last
    // number of a tag the register itself, so "level,1,6,0,0" reads what mbsim was given as hr:0;
    // the default would send one less. The text in more follows the tags key, so a line such as
    // writable = true lands in the same device table.
    return "[[device]]\nname = \"" + name + "\"\ntarget = \"tcp://127.0.0.1:" + std::to_string(port) +
           "\"\nperiod_ms = " + std::to_string(periodMs) +
           "\nsettings = { \"VarnelModbus.Olderaddr\" = 0, IO.TimeoutMs = 1000 }\ntags = [" + tags + "]\n" + more;
}

// The false turns exceptions off: text that is no JSON gives a discarded value, which is_object
// answers with false, so a test can report the payload instead of ending in a parse error.
Json ParsePayload(const std::string &text) { return Json::parse(text, nullptr, false); }

// The page at http://127.0.0.1:port/metrics, without its header.
std::string FetchMetrics(int port)
{
    // A small HTTP client on a raw socket. It gives an empty string when the connection or the
    // request fails, when the status is not 200, or when the reply has no end of header.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return {};
    }
    std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", reply;
    if (write(s, request.data(), request.size()) < 0) return {};
    char buf[4096];
    pollfd p{s, POLLIN, 0};
    // Reads until the server closes the connection or stays silent for five seconds. The request
    // doesn't ask for the connection to be closed, so the poll limit is what ends the loop with a
    // server that keeps it open.
    for (ssize_t n; poll(&p, 1, 5000) > 0 && (n = read(s, buf, sizeof buf)) > 0;) reply.append(buf, n);
    close(s);
    size_t body = reply.find("\r\n\r\n");
    // rfind from position 0 can match at the start alone, so this tests for a prefix. The body
    // begins four bytes on, past the empty line that ends the header.
    return reply.rfind("HTTP/1.1 200", 0) == 0 && body != std::string::npos ? reply.substr(body + 4) : "";
}

// A parser of the text exposition format: every sample belongs to a family
// declared by # TYPE before it, labels are name="escaped value", and the value
// is a float. The samples by "name{labels}".
bool ParseExposition(const std::string &page, std::map<std::string, double> &samples, std::string &why)
{
    // Static, as building a std::regex costs far more than using it. On a fault the function sets
    // why and returns false, and samples then holds what was read before the faulty line.
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|untyped|histogram|summary))");
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)");
    // The groups used below are 1, the metric's name, and 7, the value. Groups 2 to 6 belong to
    // the optional label block, so adding or removing a bracket there shifts the value's number.
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*")*\})? ([-+]?([0-9.eE+-]+|Inf|NaN)))");
    std::set<std::string> families;
    std::istringstream in(page);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        // TYPE lines are tried first because they open a family, HELP lines are accepted without
        // further use, and everything else must be a sample. Other comments, empty lines and
        // samples with a time stamp end in the last branch as faults.
        if (std::regex_match(line, m, type)) {
            // The comma operator stores the reason and then returns false. insert reports false in
            // second when the family is already there.
            if (!families.insert(m[1]).second) return why = "family declared twice: " + line, false;
        } else if (std::regex_match(line, help)) {
        } else if (std::regex_match(line, m, sample)) {
            if (!families.count(m[1])) return why = "sample before its # TYPE: " + line, false;
            // A label value may itself hold spaces, so the last space is the one before the
            // number. The line modbus_device_up{device="boiler"} 1 gives the key
            // modbus_device_up{device="boiler"}, which is how the tests look samples up.
            std::string key = line.substr(0, line.rfind(' '));
            if (samples.count(key)) return why = "sample twice: " + line, false;
            // strtod also reads the Inf and NaN that the pattern lets through.
            samples[key] = std::strtod(m[7].str().c_str(), nullptr);
        } else {
            return why = "not the text format: '" + line + "'", false;
        }
    }
    // The text format wants a line end after the last line too. The test for an empty page comes
    // first because back() needs at least one character.
    if (!page.empty() && page.back() != '\n') return why = "no final line end", false;
    return true;
}

// googletest makes a new fixture for each test, so each starts its own broker and finds no
// messages retained from another. The broker is a member and therefore outlives the gateway and
// subscribers, which are locals of the test bodies.
class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed assertion in SetUp keeps googletest from running the test body, so
        // the bodies can rely on a started broker.
        if (!HaveBroker()) GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
        ASSERT_TRUE(broker.Start());
    }
    Broker broker;
};

// One gateway polls two slaves that answer and one that doesn't. The test follows the values, the
// live devices' rhythm, the metrics page and an orderly end, to show that the waits of the one
// don't hold up the others.
TEST_F(GatewayTest, DevicesPublishSideBySideAndADeadOneIsOfflineWithAnErrorPayload)
{
    proc::Mbsim a, b, mute;
    ASSERT_TRUE(a.Start({"--set", "hr:0=5,6,7", "--set", "coil:0=1,0,1"}));
    ASSERT_TRUE(b.Start({"--set", "hr:f32:20=21.5"}));
    // Takes every request and answers none: each cycle of its device waits out the time-out.
    ASSERT_TRUE(mute.Start({"--no-answer"}));
    int metricsPort = proc::FreePort();
    Subscriber sub;
    sub.Start(broker.port, "side");
    Gateway gw;
    gw.Start(Header(broker, 1, "127.0.0.1:" + std::to_string(metricsPort)) +
             Device("boiler", a.port, "\"level,1,6,0,0\", \"three,1,6,0,0,3\", \"pumps,1,1,0,0,3\"") +
             Device("chiller", b.port, "\"temp,1,16,0,20\"") + Device("mute", mute.port, "\"x,1,6,0,0\""));

    ASSERT_TRUE(sub.WaitFor("plant/boiler/$status", "online")) << Slurp(gw.log);
    ASSERT_TRUE(sub.WaitFor("plant/chiller/temp", "21.5"));
    ASSERT_TRUE(sub.WaitFor("plant/mute/x", "\"error\"")) << Slurp(gw.log);
    EXPECT_EQ(sub.Last("plant/mute/$status"), "offline");
    // The count covers everything since the subscriber started, so this also rules out a short
    // "online" before the present "offline".
    EXPECT_EQ(sub.Count("plant/mute/$status", "online"), 0u);

    struct Expected {
        std::string topic;
        Json value;
    };
    // A tag without a count publishes a bare value and one with a count of 3 an array, so Json{5,
    // 6, 7} is compared as a list. The coils come as the numbers 1 and 0, not as true and false.
    for (const Expected &e : {Expected{"plant/boiler/level", 5}, Expected{"plant/boiler/three", Json{5, 6, 7}},
                              Expected{"plant/boiler/pumps", Json{1, 0, 1}}, Expected{"plant/chiller/temp", 21.5}}) {
        Json p = ParsePayload(sub.Last(e.topic));
        ASSERT_TRUE(p.is_object()) << e.topic << ": " << sub.Last(e.topic);
        EXPECT_EQ(p["value"], e.value) << e.topic;
        EXPECT_EQ(p["quality"], 192) << e.topic;
        // With the member missing, value() gives an empty string, which fails the pattern as an
        // ordinary test failure instead of throwing.
        EXPECT_TRUE(std::regex_match(p.value("time", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
            << p.dump();
        EXPECT_FALSE(p.contains("error"));
    }
    // A failed read still publishes its tag: value is there but null, and error carries the
    // reason.
    Json failed = ParsePayload(sub.Last("plant/mute/x"));
    EXPECT_TRUE(failed["value"].is_null());
    EXPECT_FALSE(failed.value("error", "").empty());

    // The live devices keep their one-second rhythm while the mute one's
    // cycles wait out their time-outs.
    size_t before = sub.Count("plant/boiler/level");
    // At one message a second, 3.5 seconds hold three or four, depending on where in the second
    // the count began. Three is therefore the least a steady rhythm can give.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_GE(sub.Count("plant/boiler/level") - before, 3u);
    EXPECT_GE(sub.Count("plant/chiller/temp"), 3u);

    std::map<std::string, double> samples;
    std::string why;
    std::string page = FetchMetrics(metricsPort);
    ASSERT_TRUE(ParseExposition(page, samples, why)) << why << "\n" << page;
    EXPECT_EQ(samples["modbus_device_up{device=\"boiler\"}"], 1);
    EXPECT_EQ(samples["modbus_device_up{device=\"mute\"}"], 0);
    EXPECT_EQ(samples["modbus_tag_value{device=\"chiller\",tag=\"temp\"}"], 21.5);
    // Elements are numbered from 0: with hr:0=5,6,7 element 2 is the 7.
    EXPECT_EQ(samples["modbus_tag_value{device=\"boiler\",tag=\"three\",element=\"2\"}"], 7);
    // The device is polled every 200 ms, so the 3.5 seconds above alone hold about 17 cycles; 10
    // leaves room for a slow machine.
    EXPECT_GE(samples["modbus_requests_total{device=\"boiler\"}"], 10);
    EXPECT_EQ(samples["modbus_request_errors_total{device=\"boiler\"}"], 0);
    EXPECT_GE(samples["modbus_request_errors_total{device=\"mute\"}"], 1);
    // The time-out set by Device is 1000 ms, and a cycle of this device waits it out, so its
    // duration must come out well above half a second.
    EXPECT_GT(samples["modbus_cycle_seconds{device=\"mute\"}"], 0.5);

    // SIGTERM: every device and the gateway say offline themselves.
    EXPECT_EQ(gw.Terminate(), 128 + SIGTERM);
    // The message may still be on its way through the broker and mosquitto_sub when the gateway
    // has exited, hence a wait and not a direct look.
    EXPECT_TRUE(sub.WaitFor("plant/boiler/$status", "offline", 1, 3000));
    EXPECT_EQ(sub.Last("plant/chiller/$status"), "offline");
    EXPECT_TRUE(sub.WaitFor("plant/$status", "offline", 1, 3000));
    EXPECT_NE(Slurp(gw.log).find("drvhost: gateway: stopping"), std::string::npos);
}

// Each case publishes a payload to a tag's /set topic, waits for the answer on /set/result and
// then reads the slave directly. The answer shows what the gateway says it did, the registers show
// what it did.
TEST_F(GatewayTest, WritesThroughSetReachTheSlaveOrAreRefusedWithNothingSent)
{
    proc::Mbsim slave;
    ASSERT_TRUE(slave.Start({"--set", "hr:10=7"}));
    Subscriber sub;
    sub.Start(broker.port, "set");
    Gateway gw;
    gw.Start(Header(broker, 60) + Device("boiler", slave.port,
                                         "\"setpoint,1,6,0,10\", \"pair,1,11,0,12,2\", \"fixed,1,6,0,14\"", 200,
                                         "writable = [\"setpoint\", \"pair\"]\n"));
    ASSERT_TRUE(sub.WaitFor("plant/boiler/$status", "online")) << Slurp(gw.log);
    // An assertion that fails in here leaves the lambda alone, not the test. The case then goes on
    // and the wait for a result reports the missing answer.
    auto publish = [&](const std::string &topic, const std::string &payload) {
        proc::Result r = proc::Run({"/usr/bin/mosquitto_pub", "-p", std::to_string(broker.port), "-h", "127.0.0.1",
                                    "-q", "1", "-t", topic, "-m", payload});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    // Asks the slave through a drvhost of its own, past the gateway, so a value the gateway merely
    // believes written would not pass. Olderaddr 0 makes n4 the same register number as in the
    // tags.
    auto readBack = [&](const std::string &n4, const std::string &count) {
        std::vector<std::string> args = {proc::BuildDir() + "/drvhost",
                                         "--target",
                                         "tcp://127.0.0.1:" + std::to_string(slave.port),
                                         "-s",
                                         "VarnelModbus.Olderaddr=0",
                                         "--format",
                                         "log",
                                         "read",
                                         "1",
                                         "11",
                                         "0",
                                         n4,
                                         "--count",
                                         count};
        return proc::Run(args).out;
    };

    struct Case {
        std::string tag, payload;
        bool ok;
        std::string readN4, readCount, slaveHolds;
    };
    // The cases share one slave and run in order, so the refused ones expect what the accepted
    // ones left. Where too many values are sent, the read covers one register more than the tag:
    // "[5, 6, 7]" for the pair at 12 and 13 must leave register 14 at 0.
    const Case cases[] = {
        {"setpoint", "1234", true, "10", "1", "{1234}"},
        {"pair", "[300, 400]", true, "12", "2", "{300,400}"},
        // Refused before anything is sent: no value, or one of the wrong shape.
        {"setpoint", "{\"v\": 1}", false, "10", "1", "{1234}"},
        {"setpoint", "[[1]]", false, "10", "1", "{1234}"},
        {"setpoint", "not json", false, "10", "1", "{1234}"},
        // More values than the tag holds would write into the next tags' registers.
        {"setpoint", "[1, 2]", false, "10", "2", "{1234,0}"},
        {"pair", "[5, 6, 7]", false, "12", "3", "{300,400,0}"},
        // Not named writable.
        {"fixed", "9", false, "14", "1", "{0}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag + " <- " + c.payload);
        std::string topic = "plant/boiler/" + c.tag + "/set";
        // Several cases use the same tag and so the same result topic. Without the count taken
        // before publishing, the wait would be met by the answer to an earlier case.
        size_t before = sub.Count(topic + "/result");
        publish(topic, c.payload);
        ASSERT_TRUE(sub.WaitFor(topic + "/result", "", before + 1)) << Slurp(gw.log);
        Json result = ParsePayload(sub.Last(topic + "/result"));
        // The default is the opposite of what is expected, so an answer without an ok member fails
        // here.
        EXPECT_EQ(result.value("ok", !c.ok), c.ok) << result.dump();
        if (!c.ok) {
            EXPECT_FALSE(result.value("error", "").empty());
        }
        std::string held = readBack(c.readN4, c.readCount);
        // Spaces and line ends are taken out so that the comparison doesn't hang on how drvhost
        // lays out its list.
        held.erase(std::remove_if(held.begin(), held.end(), [](char ch) { return ch == ' ' || ch == '\n'; }),
                   held.end());
        EXPECT_NE(held.find(c.slaveHolds), std::string::npos) << held;
    }
    gw.Terminate();
}

// Needs drvhost's strict write rules: until they refuse 70000 for a uint16
// operation the gateway, which uses them, cannot either.
TEST_F(GatewayTest, AValueTheWriteRulesRefuseIsPublishedAsRefusedAndNotSent)
{
    proc::Mbsim slave;
    ASSERT_TRUE(slave.Start({"--set", "hr:10=7"}));
    std::vector<std::string> target = {proc::BuildDir() + "/drvhost", "--target",
                                       "tcp://127.0.0.1:" + std::to_string(slave.port), "-s",
                                       "VarnelModbus.Olderaddr=0"};
    std::vector<std::string> probe = target;
    // The probe writes to register 11, next to the tag's register 10, so the 7 checked at the end
    // is untouched even if the write is taken. 70000 is beyond the 65535 a 16-bit register can
    // hold.
    probe.insert(probe.end(), {"write", "1", "6", "0", "11", "70000"});
    if (proc::Run(probe).exitCode == 0) GTEST_SKIP() << "drvhost write still takes 70000 for operation 6";
    Subscriber sub;
    sub.Start(broker.port, "refuse");
    Gateway gw;
    gw.Start(Header(broker, 60) + Device("boiler", slave.port, "\"setpoint,1,6,0,10\"", 200, "writable = true\n"));
    ASSERT_TRUE(sub.WaitFor("plant/boiler/$status", "online")) << Slurp(gw.log);
    proc::Result r = proc::Run({"/usr/bin/mosquitto_pub", "-p", std::to_string(broker.port), "-h", "127.0.0.1", "-q",
                                "1", "-t", "plant/boiler/setpoint/set", "-m", "70000"});
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_TRUE(sub.WaitFor("plant/boiler/setpoint/set/result", "")) << Slurp(gw.log);
    Json result = ParsePayload(sub.Last("plant/boiler/setpoint/set/result"));
    // The default of true makes an answer without an ok member fail.
    EXPECT_EQ(result.value("ok", true), false);
    EXPECT_NE(result.value("error", "").find("70000"), std::string::npos) << result.dump();
    std::vector<std::string> read = target;
    read.insert(read.end(), {"--format", "json", "read", "1", "6", "0", "10"});
    // The register still holds the 7 it started with, which shows that the refusal came before the
    // write and no shortened value was sent. For 70000 that would have been 70000 - 65536 = 4464.
    EXPECT_EQ(Json::parse(proc::Run(read).out).value("value", -1), 7);
    gw.Terminate();
}

TEST_F(GatewayTest, ABrokerBackAfterFiveSecondsGetsTheValuesAgain)
{
    proc::Mbsim slave;
    ASSERT_TRUE(slave.Start({"--set", "hr:0=99"}));
    Gateway gw;
    gw.Start(Header(broker, 60) + Device("boiler", slave.port, "\"level,1,6,0,0\""));
    {
        // This subscriber lives in its own block, so it is stopped before the broker goes away and
        // the one started later begins with an empty file.
        Subscriber sub;
        sub.Start(broker.port, "before");
        ASSERT_TRUE(sub.WaitFor("plant/boiler/level", "99")) << Slurp(gw.log);
    }
    broker.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // The gateway has the broker's address from its plant file and doesn't read a new one, so the
    // broker must come back on the port it had.
    ASSERT_TRUE(broker.Start());
    // The broker kept nothing: what arrives now was published anew.
    Subscriber sub;
    sub.Start(broker.port, "after");
    // The wait of 40 seconds and the 5 before it stay below the publish period of 60, so the value
    // has to come from the reconnection and not from the regular round.
    EXPECT_TRUE(sub.WaitFor("plant/boiler/level", "99", 1, 40000)) << Slurp(gw.log);
    EXPECT_TRUE(sub.WaitFor("plant/boiler/$status", "online", 1, 5000));
    EXPECT_TRUE(sub.WaitFor("plant/$status", "online", 1, 5000));
    // The polls went on meanwhile.
    std::string log = Slurp(gw.log);
    // The log would name a device that went offline, so its silence shows that losing the broker
    // did not count as losing the slave.
    EXPECT_EQ(log.find("offline"), std::string::npos) << log;
    const std::string broker_ = "broker 127.0.0.1:" + std::to_string(broker.port);
    EXPECT_NE(log.find(broker_ + ": connection lost"), std::string::npos) << log;
    EXPECT_NE(log.find(broker_ + ": connection back"), std::string::npos) << log;
    EXPECT_EQ(gw.Terminate(), 128 + SIGTERM);
}

TEST_F(GatewayTest, TheBrokerSaysOfflineForTheGatewayWhenItIsKilled)
{
    proc::Mbsim a, b;
    ASSERT_TRUE(a.Start({}));
    ASSERT_TRUE(b.Start({}));
    Subscriber sub;
    sub.Start(broker.port, "will");
    Gateway gw;
    gw.Start(Header(broker, 60) + Device("boiler", a.port, "\"level,1,6,0,0\"") +
             Device("chiller", b.port, "\"level,1,6,0,0\""));
    ASSERT_TRUE(sub.WaitFor("plant/boiler/$status", "online")) << Slurp(gw.log);
    ASSERT_TRUE(sub.WaitFor("plant/chiller/$status", "online"));
    ASSERT_TRUE(sub.WaitFor("plant/$status", "online"));
    // One process, one connection, whatever the number of devices.
    EXPECT_EQ(Slurp("/proc/" + std::to_string(gw.pid) + "/task/" + std::to_string(gw.pid) + "/children"), "");
    // SIGKILL can't be caught, so the gateway has no chance to publish anything itself and the
    // "offline" below must be the broker's doing.
    kill(gw.pid, SIGKILL);
    waitpid(gw.pid, nullptr, 0);
    // The child is reaped already, and the destructor must not signal its old number.
    gw.pid = -1;
    // The last will: a device is available only while both statuses say online.
    EXPECT_TRUE(sub.WaitFor("plant/$status", "offline", 1, 5000));
}

// Both devices are up before one slave is frozen and later let go on. The test follows that device
// offline and back while the other keeps its status throughout.
TEST_F(GatewayTest, ASlaveThatStopsAnsweringTakesOnlyItsOwnDeviceOffline)
{
    proc::Mbsim a, b;
    ASSERT_TRUE(a.Start({"--set", "hr:0=11"}));
    ASSERT_TRUE(b.Start({"--set", "hr:0=22"}));
    Subscriber sub;
    sub.Start(broker.port, "hang");
    Gateway gw;
    gw.Start(Header(broker, 1) + Device("boiler", a.port, "\"level,1,6,0,0\"") +
             Device("chiller", b.port, "\"level,1,6,0,0\""));
    ASSERT_TRUE(sub.WaitFor("plant/boiler/$status", "online")) << Slurp(gw.log);
    ASSERT_TRUE(sub.WaitFor("plant/chiller/$status", "online"));
    // A stopped process keeps its sockets open, so the gateway meets requests that get no answer
    // instead of a refused or closed connection.
    kill(a.pid, SIGSTOP);
    EXPECT_TRUE(sub.WaitFor("plant/boiler/$status", "offline", 1, 10000)) << Slurp(gw.log);
    // Quality 0 marks the failed reading, where a good one carries 192.
    EXPECT_TRUE(sub.WaitFor("plant/boiler/level", "\"quality\":0"));
    kill(a.pid, SIGCONT);
    // The second "online" is awaited, as the first one was published at start-up and would satisfy
    // the wait at once.
    EXPECT_TRUE(sub.WaitFor("plant/boiler/$status", "online", 2, 10000)) << Slurp(gw.log);
    EXPECT_TRUE(sub.WaitFor("plant/boiler/level", "\"value\":11", 2));
    const std::string log = Slurp(gw.log);
    EXPECT_NE(log.find("device 'boiler': offline: "), std::string::npos) << log;
    EXPECT_NE(log.find("device 'boiler': online again"), std::string::npos) << log;
    // Counted over the whole run, so not even a brief "offline" of the other device passes.
    EXPECT_EQ(sub.Count("plant/chiller/$status", "offline"), 0u);
    EXPECT_EQ(gw.Terminate(), 128 + SIGTERM);
}

// mqtts:// with the broker's certificate checked against ca_file.
// A Sparkplug B host on npm's mqtt and sparkplug-payload (installed by
// scripts/install-deps.sh under the build folder's node-host) decodes every
// message: births, seq, a write and a refused one, a rebirth, a dead device,
// and the NDEATH the broker sends for a gateway killed.
TEST_F(GatewayTest, ASparkplugHostSeesBirthsSeqWritesRebirthAndTheDeathOfAKilledGateway)
{
    const std::string modules = proc::BuildDir() + "/node-host/node_modules";
    if (!proc::Exists("/usr/bin/node") || !proc::Exists(modules + "/mqtt") ||
        !proc::Exists(modules + "/sparkplug-payload"))
        GTEST_SKIP() << "node and npm's mqtt and sparkplug-payload in " << modules
                     << " are needed (scripts/install-deps.sh node)";
    proc::Mbsim slave, mute;
    ASSERT_TRUE(
        slave.Start({"--set", "hr:0=5,6,7", "--set", "hr:10=0xFFFD", "--set", "hr:f32:20=21.5", "--set", "coil:0=1"}));
    ASSERT_TRUE(mute.Start({"--no-answer"}));
    const std::string hostLog = Temp("sparkplug-host.log"), state = Temp("plant.bdseq");
    // Starting from 41 makes the 42 expected below proof that the file was read: a gateway that
    // ignored it could not be told apart with a small start value such as 0.
    std::ofstream(state) << "41\n";
    int out = open(hostLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Node looks in NODE_PATH for modules it doesn't find near the script, and the script lies in
    // the source tree while the modules lie in the build folder. It must be set before the spawn,
    // as the child inherits the environment of that moment.
    setenv("NODE_PATH", modules.c_str(), 1);
    // The host is told the broker's port, the group, the edge node, the live device and the dead
    // one. These names must match those in the plant text below.
    pid_t host = proc::Spawn({"/usr/bin/node", proc::SourceDir() + "/tests/programs/sparkplug_host.js",
                              std::to_string(broker.port), "plant1", "gw1", "boiler", "mute"},
                             out, out);
    close(out);
    // Gives the host time to connect and subscribe before the gateway sends its births.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Gateway gw;
    // The tags cover different types, so that the host has more to decode than plain unsigned
    // numbers: operation 3 reads hr:10 as a signed value, and 0xFFFD is then 65533 - 65536 = -3.
    gw.Start(Header(broker, 5) + "[sparkplug]\ngroup_id = \"plant1\"\nedge_node_id = \"gw1\"\nstate_file = \"" + state +
             "\"\n" +
             Device("boiler", slave.port,
                    "\"level,1,6,0,0\", \"three,1,6,0,0,3\", \"signed,1,3,0,10\", \"temp,1,16,0,20\", "
                    "\"pump,1,1,0,0\"",
                    200, "writable = [\"level\"]\n") +
             Device("mute", mute.port, "\"x,1,6,0,0\"", 200));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The host writes KILL when it is ready for the gateway's death. The loop also ends when the
    // host exits early or 20 seconds have passed, and the assertion after it then shows both logs.
    while (Slurp(hostLog).find("KILL") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           waitpid(host, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(Slurp(hostLog).find("KILL"), std::string::npos) << Slurp(hostLog) << Slurp(gw.log);
    // Killed outright, the gateway can't announce its own death, so the host must get the message
    // from the broker.
    kill(gw.pid, SIGKILL);
    waitpid(gw.pid, nullptr, 0);
    gw.pid = -1;
    // A host that is still running after the 15 seconds of the loop leaves -1 here, which
    // WIFEXITED doesn't take for a normal exit.
    int status = -1;
    for (int i = 0; i < 300 && waitpid(host, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    proc::Stop(host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(hostLog) << Slurp(gw.log);
    // bdSeq counts on from the one kept.
    EXPECT_NE(Slurp(hostLog).find("bdSeq 42"), std::string::npos) << Slurp(hostLog);
    // The whole file is compared, so the new number must have replaced the old one and not been
    // added below it.
    EXPECT_EQ(Slurp(state), "42\n");
    unlink(hostLog.c_str());
    unlink(state.c_str());
}

TEST(GatewayTls, PublishesThroughATlsBroker)
{
    if (!HaveBroker()) GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    const TestCertificates &certs = TestCertificates::Get();
    ASSERT_TRUE(certs.ok);
    Broker broker;
    // Set before Start, which writes it into the configuration. The broker's one listener then
    // speaks TLS, so the subscriber below needs the CA file as much as the gateway does.
    broker.tls = "cafile " + (certs / "ca.pem") + "\ncertfile " + (certs / "slave.pem") + "\nkeyfile " +
                 (certs / "slave.key") + "\n";
    ASSERT_TRUE(broker.Start());
    proc::Mbsim slave;
    ASSERT_TRUE(slave.Start({"--set", "hr:0=77"}));
    Subscriber sub;
    sub.Start(broker.port, "tls", {"--cafile", certs / "ca.pem"});
    Gateway gw;
    std::string header = "[mqtt]\nbroker = \"mqtts://127.0.0.1:" + std::to_string(broker.port) + "\"\nca_file = \"" +
                         (certs / "ca.pem") + "\"\n";
    gw.Start(header + Device("boiler", slave.port, "\"level,1,6,0,0\""));
    EXPECT_TRUE(sub.WaitFor("plant/boiler/level", "\"value\":77")) << Slurp(gw.log);
    EXPECT_EQ(gw.Terminate(), 128 + SIGTERM);
}

TEST(GatewayPlantFile, AFaultIsNamedWithItsFileLineAndColumn)
{
    struct Case {
        std::string text, mentions;
    };
    const std::string mqtt = "[mqtt]\nbroker = \"mqtt://127.0.0.1:1\"\n";
    const std::string device = "[[device]]\nname = \"d\"\ntarget = \"tcp://127.0.0.1:1502\"\n";
    // The column is that of the faulty value, counted from 1. In the tags line with the bad 'x',
    // the bracket is column 8, the first string fills 9 to 19, and the second opens at 22, hence
    // :6:22:. The client_id of 24 letters is one more than the limit.
    const Case cases[] = {
        {mqtt + "[[device]\n", ":3:"},
        {mqtt + "colour = 1\n", ":3:1: unknown key 'colour'"},
        {"[mqtt]\nbroker = \"http://x\"\n", ":2:10: broker 'http://x' must be mqtt://"},
        {"[mqtt]\nqos = 3\n", ":2:7: 'qos' must be from 0 to 2"},
        {"[mqtt]\nclient_id = \"line 3\"\n", ":2:13: client_id 'line 3' must be 1 to 23 of 0-9, A-Z, a-z, '_' and '-'"},
        {"[mqtt]\nclient_id = \"\"\n", ":2:13: client_id '' must be"},
        {"[mqtt]\nclient_id = \"" + std::string(24, 'c') + "\"\n", ":2:13: client_id 'cccc"},
        {mqtt, "the plant needs [[device]] tables"},
        {mqtt + device, ":3:1: a device needs either 'tags' or 'tag_file'"},
        {mqtt + device + "tags = [\"a,1,6,0,0\", \"b,1,x,0,0\"]\n", ":6:22: 'x' is not a valid tag number"},
        {mqtt + device + "tags = [\"a/b,1,6,0,0\"]\n", "tag name 'a/b' must be a topic level"},
        {mqtt + "[[device]]\nname = \"d\"\ntarget = \"tcp://127.0.0.1:99999\"\ntags = [\"a,1,6,0,0\"]\n",
         ":5:10: target 'tcp://127.0.0.1:99999'"},
        {mqtt + device + "tags = [\"a,1,6,0,0\"]\nsettings = { \"IO.TimeoutMs\" = \"soon\" }\n",
         ":7:31: device 'd': value 'soon' of IO.TimeoutMs"},
        {mqtt + device + "tags = [\"a,1,6,0,0\"]\n[device.settings]\nIO.Serial.Baudrate = -5\n",
         ":8:22: device 'd': value '-5' of IO.Serial.Baudrate"},
        {mqtt + device + "tag_file = \"/nonexistent.tags\"\n", "cannot read tag file '/nonexistent.tags'"},
        {mqtt + device + "tags = [\"a,1,6,0,0\"]\n" + device + "tags = [\"a,1,6,0,0\"]\n", "device 'd' appears twice"},
    };
    std::string plant = Temp("bad.toml");
    for (const Case &c : cases) {
        std::ofstream(plant) << c.text;
        // Run without --check, so an exit with 2 shows that a real start refuses the file as well.
        proc::Result r = proc::Run({proc::BuildDir() + "/drvhost", "gateway", plant});
        EXPECT_EQ(r.exitCode, 2) << c.text;
        EXPECT_NE(r.err.find(plant), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << c.text << "\n---\n" << r.err;
    }
    unlink(plant.c_str());

    // The example the package installs is a plant the gateway takes.
    proc::Result r =
        proc::Run({proc::BuildDir() + "/drvhost", "gateway", "--check", proc::SourceDir() + "/service/plant.toml"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("plant.toml: 2 devices, 5 tags: ok"), std::string::npos) << r.out;
}

// What --check passes a run must be able to use: nothing in the plant file
// hangs, exhausts or crashes either.
TEST(GatewayPlantFile, CheckRefusesWhatARunCouldNotUseAndNeverHangsOrCrashes)
{
    const std::string mqtt = "[mqtt]\nbroker = \"mqtt://127.0.0.1:1\"\n";
    const std::string device = "[[device]]\nname = \"d\"\ntarget = \"tcp://127.0.0.1:1502\"\n";
    // These devices leave older addressing at its default, which sends one less than the number
    // given. The tags therefore begin at 1; a case below shows that 0 is refused.
    const std::string tags = "tags = [\"a,1,6,0,1\", \"b,1,6,0,2,4\"]\n";
    std::string plant = Temp("check.toml"), fifo = Temp("check.fifo");
    // Opening a FIFO for reading blocks until somebody opens it for writing, which nobody does
    // here. A program that opened it without looking at its kind first would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string deep = "a";
    // One dotted key of 100001 parts, enough to exhaust the stack of a parser that calls itself
    // for each level. Part k begins at column 2k - 1, so the 65th is at 129 and the error at
    // column 130 comes right after it, one level past the limit of 64.
    for (int i = 0; i < 100000; ++i) deep += ".a";
    struct Case {
        std::string text, mentions; // mentions empty: ok
    };
    const Case cases[] = {
        {mqtt + device + tags + "writable = [\"b\"]\n", ""},
        {mqtt + device + tags + "writable = [\"a\", \"c\"]\n", ":7:18: writable: device 'd' has no tag 'c'"},
        {mqtt + device + "tag_file = \"/dev/zero\"\n", ":6:12: cannot read tag file '/dev/zero': not a regular file"},
        {mqtt + device + "tag_file = \"" + fifo + "\"\n", "not a regular file"},
        {deep + " = 1\n", ":1:130: nested deeper than 64 levels"},
        {"[}]\n", ":1:2: "},
        {"[mqtt]\nprefix = \"$SYS/plant\"\n" + device + tags, ":2:10: prefix '$SYS/plant' must not start with '$'"},
        {mqtt + "[[device]]\nname = \"d\\u0000e\"\n" + tags, ":4:8: device name 'd\\x00e' holds a control character"},
        // N4 0 with the default older addressing would reach register 65535.
        {mqtt + device + "tags = [\"z,1,6,0,0\"]\n", "tag 'z': address 0 with older addressing"},
        {mqtt + "[[device]]\nname = \"d\"\n" + tags, "device 'd': needs a target or an IO.Type setting"},
    };
    for (const Case &c : cases) {
        std::ofstream(plant) << c.text;
        // The limit of ten seconds turns a hang into a failed case instead of a test run that
        // doesn't end.
        proc::Result r = proc::Run({proc::BuildDir() + "/drvhost", "gateway", "--check", plant}, 10000);
        // An accepted plant must also be counted right: the text has one device with two tags. The
        // checks after this block are for refusals, so the loop goes on to the next case.
        if (c.mentions.empty()) {
            EXPECT_EQ(r.exitCode, 0) << c.text << "\n" << r.err;
            EXPECT_NE(r.out.find(": 1 devices, 2 tags: ok"), std::string::npos) << r.out;
            continue;
        }
        // The text is cut for the message because the deeply nested case is over 200000 characters
        // long.
        EXPECT_EQ(r.exitCode, 2) << c.text.substr(0, 200) << "\n" << r.err;
        EXPECT_NE(r.err.find("drvhost: " + plant + ":"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << c.text.substr(0, 200) << "\n---\n" << r.err;
    }
    // Nor is a FIFO read as the plant file.
    proc::Result r = proc::Run({proc::BuildDir() + "/drvhost", "gateway", "--check", fifo}, 10000);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("cannot read plant file '" + fifo + "': not a regular file"), std::string::npos) << r.err;
    unlink(plant.c_str());
    unlink(fifo.c_str());
}

} // namespace
