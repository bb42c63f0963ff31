// The gateway's broker connection against a real broker (Debian's mosquitto,
// started by each test on a free loopback port): a broker down at the start,
// TLS failures, a message larger than the broker takes, refused connections
// and subscriptions, each logged once, and the client id.
#ifdef VARNEL_GATEWAY_MQTT
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "../interop/ProcessUtil.h"
#include "FakeMqtt.h"
#include "StdioRedirect.h"
#include "TestCertificates.h"
#include "gateway/MqttClient.h"

namespace {

using namespace std::chrono_literals;

std::string Temp(const std::string &name) { return "/tmp/varnel-mqtt-" + std::to_string(getpid()) + "-" + name; }

std::string Slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool HaveBroker() { return proc::HaveMosquitto(); }

template <typename F> bool WaitUntil(F done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

using Broker = proc::Mosquitto;

const std::string kAnonymous = "allow_anonymous true\n";

std::string TlsListener(const std::string &cert)
{
    const TestCertificates &certs = TestCertificates::Get();
    return kAnonymous + "cafile " + (certs / "ca.pem") + "\ncertfile " + (certs / (cert + ".pem")) + "\nkeyfile " +
           (certs / (cert + ".key")) + "\n";
}

// Standard error into a file while it lives: the client's log lines.
struct StderrLog {
    std::string file = Temp("stderr");
    StdioRedirect redirect{2, open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    ~StderrLog() { unlink(file.c_str()); }
    std::string All() const { return Slurp(file); }
    int Count(const std::string &text) const
    {
        std::istringstream in(All());
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        return n;
    }
    bool WaitFor(const std::string &text, std::chrono::milliseconds limit = 5000ms) const
    {
        return WaitUntil([&] { return Count(text) > 0; }, limit);
    }
};

PlantMqtt Config(int port)
{
    PlantMqtt c;
    c.host = "127.0.0.1";
    c.port = port;
    return c;
}

std::unique_ptr<MqttClient> Client(const PlantMqtt &config, const std::vector<std::string> &subscriptions = {},
                                   const std::string &id = "varnel-test")
{
    MqttClientOptions o;
    o.clientId = id + "-" + std::to_string(getpid());
    o.will = {"plant/$status", "offline", true};
    o.subscriptions = subscriptions;
    return MakeMosquittoClient(config, o);
}

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

size_t OpenFds()
{
    size_t n = 0;
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) n += !entry.is_directory();
    return n;
}

// mosquitto_sub's "TOPIC PAYLOAD" lines, until it is stopped.
struct Subscriber {
    pid_t pid = -1;
    std::string file = Temp("sub");
    void Start(int port, const std::string &topic)
    {
        int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid = proc::Spawn({"/usr/bin/mosquitto_sub", "-p", std::to_string(port), "-h", "127.0.0.1", "-v", "-t", topic},
                          out);
        close(out);
        std::this_thread::sleep_for(300ms);
    }
    bool WaitFor(const std::string &line) const
    {
        return WaitUntil([&] { return Slurp(file).find(line + "\n") != std::string::npos; }, 5000ms);
    }
    ~Subscriber()
    {
        proc::Stop(pid);
        unlink(file.c_str());
    }
};

TEST(MqttClient, ABrokerDownAtTheStartIsConnectedToOnceItIsUpAndTheWaitCostsNoCpu)
{
    if (!HaveBroker()) GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    StderrLog log;
    Broker broker;
    PlantMqtt config = Config(broker.port);
    auto client = Client(config);
    std::string error;
    double cpu = CpuSeconds();
    ASSERT_TRUE(client->Start(error)) << error;
    // Tried at once and after 1 s: one line for both.
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(CpuSeconds() - cpu, 0.05) << "the client spins while the broker is away";
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(log.Count("drvhost: gateway: broker 127.0.0.1:" + std::to_string(broker.port) +
                        ": cannot connect: Connection refused; trying again in 1 s"),
              1)
        << log.All();
    ASSERT_TRUE(broker.Start(kAnonymous));
    // The next attempt, 2 s after the last one.
    EXPECT_TRUE(WaitUntil([&] { return client->Connected(); }, 4000ms)) << log.All();
    EXPECT_TRUE(client->TakeConnected());
    EXPECT_FALSE(client->TakeConnected());
    EXPECT_EQ(client->Connections(), 1u);
    EXPECT_EQ(log.Count("Connection refused"), 1) << log.All();
    client->Close({});
}

// A broker lost and back: one line each way, TakeConnected again, the
// messages published again reach the broker; Close's messages go out and the
// will does not.
TEST(MqttClient, ALostBrokerIsFoundAgainAndCloseSendsTheFinalMessagesNotTheWill)
{
    if (!HaveBroker()) GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    StderrLog log;
    Broker broker;
    ASSERT_TRUE(broker.Start(kAnonymous));
    auto client = Client(Config(broker.port), {"plant/+/set"});
    std::atomic<int> wakes{0};
    client->onIncoming = [&] { ++wakes; };
    std::string error;
    ASSERT_TRUE(client->Start(error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return client->TakeConnected(); }, 3000ms)) << log.All();
    EXPECT_TRUE(client->Publish("plant/a/x", "1", true));

    broker.Stop();
    EXPECT_TRUE(WaitUntil([&] { return !client->Connected(); }, 3000ms));
    EXPECT_FALSE(client->Publish("plant/a/x", "2", true));
    ASSERT_TRUE(broker.Start(kAnonymous));
    ASSERT_TRUE(WaitUntil([&] { return client->TakeConnected(); }, 4000ms)) << log.All();
    EXPECT_EQ(client->Connections(), 2u);
    EXPECT_EQ(log.Count(": connection lost ("), 1) << log.All();
    EXPECT_EQ(log.Count(": connection back"), 1) << log.All();

    // A command on a subscribed topic, and a retained one marked so.
    proc::Run({"/usr/bin/mosquitto_pub", "-p", std::to_string(broker.port), "-h", "127.0.0.1", "-t", "plant/a/set",
               "-m", "7"});
    std::vector<MqttMessage> got;
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (MqttMessage &m : client->TakeIncoming()) got.push_back(m);
            return !got.empty();
        },
        3000ms));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "plant/a/set");
    EXPECT_EQ(got[0].payload, "7");
    EXPECT_FALSE(got[0].retained);
    EXPECT_GE(wakes.load(), 3);

    Subscriber sub;
    sub.Start(broker.port, "plant/#");
    EXPECT_TRUE(client->Publish("plant/a/x", "3", true));
    EXPECT_TRUE(sub.WaitFor("plant/a/x 3"));
    client->Close({{"plant/$status", "stopped", true}});
    EXPECT_TRUE(sub.WaitFor("plant/$status stopped"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Slurp(sub.file).find("offline"), std::string::npos) << Slurp(sub.file);
    EXPECT_EQ(client->Published(), 3u);
}

// Publishes from many threads at once are sent in batches: none is lost, each
// thread's arrive in the order published, and Close's last words after them.
TEST(MqttClient, MessagesPublishedFromManyThreadsAtOnceArriveInOrderBeforeTheLastWords)
{
    if (!HaveBroker()) GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    StderrLog log;
    Broker broker;
    ASSERT_TRUE(broker.Start(kAnonymous));
    Subscriber sub;
    sub.Start(broker.port, "plant/#");
    auto client = Client(Config(broker.port));
    std::string error;
    ASSERT_TRUE(client->Start(error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return client->TakeConnected(); }, 3000ms)) << log.All();
    constexpr int kThreads = 8, kEach = 60;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k)
        threads.emplace_back([&, k] {
            for (int i = 0; i < kEach; ++i) {
                if (!client->Publish("plant/t" + std::to_string(k), std::to_string(i), false)) ++refused;
                if (i % 16 == 15) std::this_thread::sleep_for(3ms);
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(refused.load(), 0);
    client->Close({{"plant/$status", "stopped", true}});
    ASSERT_TRUE(sub.WaitFor("plant/$status stopped")) << Slurp(sub.file);
    std::istringstream lines(Slurp(sub.file));
    std::vector<int> next(kThreads, 0);
    std::string line, last;
    for (; std::getline(lines, line); last = line) {
        if (line.rfind("plant/t", 0) != 0) continue;
        const size_t space = line.find(' ');
        const int k = std::stoi(line.substr(7, space - 7));
        ASSERT_TRUE(k >= 0 && k < kThreads) << line;
        EXPECT_EQ(line.substr(space + 1), std::to_string(next[k])) << "thread " << k << " out of order";
        ++next[k];
    }
    for (int k = 0; k < kThreads; ++k) EXPECT_EQ(next[k], kEach) << "thread " << k;
    EXPECT_EQ(last, "plant/$status stopped");
    EXPECT_EQ(client->Published(), static_cast<uint64_t>(kThreads * kEach + 1));
}

// Reconnect ends the connection cleanly (no will) and makes a new one at
// once, with the will nextWill gives for it.
TEST(MqttClient, AReconnectionIsCleanAndCarriesTheNextWill)
{
    if (!HaveBroker()) GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    StderrLog log;
    Broker broker;
    ASSERT_TRUE(broker.Start(kAnonymous));
    Subscriber sub;
    sub.Start(broker.port, "node/#");
    auto client = Client(Config(broker.port));
    std::atomic<int> asked{0};
    client->nextWill = [&] { return MqttWill{"node/death", "will " + std::to_string(++asked), false}; };
    std::string error;
    ASSERT_TRUE(client->Start(error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return client->TakeConnected(); }, 3000ms)) << log.All();
    client->Reconnect();
    ASSERT_TRUE(WaitUntil([&] { return client->TakeConnected(); }, 3000ms)) << log.All();
    EXPECT_EQ(client->Connections(), 2u);
    EXPECT_EQ(asked.load(), 2);
    // The first connection ended without its will; the second's is "will 2".
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Slurp(sub.file).find("will 1"), std::string::npos) << Slurp(sub.file);
    EXPECT_EQ(log.Count("connection lost"), 0) << log.All();
    client->Close({});
}

// A TLS failure is logged once and tried again until a good broker is there:
// at the start (a certificate of another CA, an expired one) and while the
// connection runs (the broker replaced by one of another CA for a while).
TEST(MqttClient, ATlsFailureIsLoggedOnceAndTriedAgainUntilTheBrokerIsGood)
{
    if (!HaveBroker()) GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    const TestCertificates &certs = TestCertificates::Get();
    ASSERT_TRUE(certs.ok);
    // A CA file that is not there is a set-up that cannot start.
    PlantMqtt config = Config(1);
    config.tls = true;
    config.caFile = "/nonexistent/ca.pem";
    std::string why;
    EXPECT_FALSE(Client(config)->Start(why));
    EXPECT_EQ(why.rfind("MQTT client set-up failed: ", 0), 0u) << why;
    for (const char *bad : {"other-slave", "expired"}) {
        SCOPED_TRACE(bad);
        StderrLog log;
        Broker broker;
        ASSERT_TRUE(broker.Start(TlsListener(bad)));
        config = Config(broker.port);
        config.tls = true;
        config.caFile = certs / "ca.pem";
        auto client = Client(config);
        std::string error;
        ASSERT_TRUE(client->Start(error)) << error;
        // Tried at once and after 1 s.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(log.Count(": TLS failed: "), 1) << log.All();
        EXPECT_EQ(log.Count(": TLS failed: certificate verify failed; trying again in 1 s"), 1) << log.All();
        EXPECT_FALSE(client->Connected());
        broker.Stop();
        ASSERT_TRUE(broker.Start(TlsListener("slave")));
        EXPECT_TRUE(WaitUntil([&] { return client->Connected(); }, 4000ms)) << log.All();
        EXPECT_EQ(log.Count("TLS failed"), 1) << log.All();
        client->Close({});
    }

    StderrLog log;
    Broker broker;
    ASSERT_TRUE(broker.Start(TlsListener("slave")));
    config.port = broker.port;
    auto client = Client(config);
    std::string error;
    ASSERT_TRUE(client->Start(error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }, 3000ms)) << log.All();
    broker.Stop();
    ASSERT_TRUE(broker.Start(TlsListener("other-slave")));
    ASSERT_TRUE(log.WaitFor("TLS failed", 3000ms)) << log.All();
    std::this_thread::sleep_for(2500ms); // and once more, 2 s later, unlogged
    broker.Stop();
    ASSERT_TRUE(broker.Start(TlsListener("slave")));
    EXPECT_TRUE(WaitUntil([&] { return client->Connected(); }, 6000ms)) << log.All();
    EXPECT_EQ(client->Connections(), 2u);
    EXPECT_EQ(log.Count("TLS failed"), 1) << log.All();
    client->Close({});
}

// A TLS failure reads the same however late in the handshake it comes: here
// the listener answers the handshake only after 300 ms, with a certificate
// of another CA, so the failure comes while the connection is under way.
TEST(MqttClient, ALateTlsFailureIsLoggedAsTheSameFailure)
{
    if (!HaveBroker() || !proc::Exists("/usr/bin/python3")) GTEST_SKIP() << "mosquitto or python3 not installed";
    const TestCertificates &certs = TestCertificates::Get();
    ASSERT_TRUE(certs.ok);
    const int port = proc::FreePort();
    const char *listener = R"(
import socket, ssl, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8); s.settimeout(10)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[2], sys.argv[3])
end = time.time() + 10
while time.time() < end:
    try:
        c, _ = s.accept()
    except OSError:
        break
    time.sleep(0.3)
    try:
        ctx.wrap_socket(c, server_side=True).close()
    except (OSError, ssl.SSLError):
        c.close()
)";
    pid_t pid = proc::Spawn({"/usr/bin/python3", "-c", listener, std::to_string(port), certs / "other-slave.pem",
                             certs / "other-slave.key"});
    ASSERT_TRUE(proc::WaitForPort(port));
    StderrLog log;
    PlantMqtt config = Config(port);
    config.tls = true;
    config.caFile = certs / "ca.pem";
    auto client = Client(config);
    std::string error;
    ASSERT_TRUE(client->Start(error)) << error;
    // Tried at once and after 1 s: one line, that of the failure itself.
    EXPECT_TRUE(log.WaitFor("trying again in 1 s", 3000ms)) << log.All();
    std::this_thread::sleep_for(1500ms);
    client->Close({});
    proc::Stop(pid);
    EXPECT_EQ(log.Count("TLS failed"), 1) << log.All();
    EXPECT_EQ(log.Count(":" + std::to_string(port) + ": TLS failed: certificate verify failed; trying again in 1 s"), 1)
        << log.All();
}

// A message larger than the broker's maximum packet size is skipped with one
// line for its topic, and the connection stays.
TEST(MqttClient, AMessageLargerThanTheBrokerTakesIsSkippedAndTheConnectionStays)
{
    if (!HaveBroker()) GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    StderrLog log;
    Broker broker;
    ASSERT_TRUE(broker.Start(kAnonymous + "max_packet_size 1000\n"));
    Subscriber sub;
    sub.Start(broker.port, "plant/#");
    auto client = Client(Config(broker.port));
    std::string error;
    ASSERT_TRUE(client->Start(error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return client->TakeConnected(); }, 3000ms)) << log.All();
    const std::string big(2000, 'x');
    EXPECT_FALSE(client->Publish("plant/a/big", big, true));
    EXPECT_FALSE(client->Publish("plant/a/big", big, true));
    EXPECT_FALSE(client->Publish("plant/b/big", big, true));
    EXPECT_TRUE(client->Publish("plant/a/small", std::string(900, 'y'), true));
    EXPECT_TRUE(sub.WaitFor("plant/a/small " + std::string(900, 'y')));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(client->Connected());
    EXPECT_EQ(client->Connections(), 1u);
    EXPECT_EQ(log.Count("a message on 'plant/a/big' is 2019 bytes, more than the broker takes (1000); not published"),
              1)
        << log.All();
    EXPECT_EQ(log.Count("'plant/b/big'"), 1) << log.All();
    EXPECT_EQ(log.Count("connection lost"), 0) << log.All();
    client->Close({});
}

// Each way a connection or subscription fails is one line, however often it
// is tried again.
TEST(MqttClient, EachKindOfRefusalIsLoggedOnce)
{
    if (!HaveBroker()) GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    struct Case {
        std::string name, broker, line;
        bool connects;
        int lines; // of the client's, in all
    };
    // Anonymous clients may subscribe to plant/# only.
    const std::string acl = Temp("dynsec.json");
    std::ofstream(acl) << R"({"defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true,
        "subscribe": false, "unsubscribe": true}, "clients": [], "groups": [{"groupname": "anon",
        "roles": [{"rolename": "plant"}]}], "roles": [{"rolename": "plant", "acls": [{"acltype": "subscribePattern",
        "topic": "plant/#", "priority": 0, "allow": true}]}], "anonymousGroup": "anon"})";
    const Case cases[] = {
        {"login refused", "allow_anonymous false\n", ": refused the connection: Not authorized; trying again in 1 s",
         false, 1},
        {"subscription denied",
         kAnonymous + "plugin /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so\nplugin_opt_config_file " + acl +
             "\n",
         ": subscription to 'forbidden/#' refused: Not authorized", true, 1},
        // The will's QoS too high: the broker refuses the connection, which is made again with QoS 0.
        {"QoS 1 not taken", kAnonymous + "max_qos 0\n", ": takes QoS 0 at most; publishing with it", true, 1},
        {"no CONNACK", "", ": no CONNACK within 5 s; trying again in 1 s", false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StderrLog log;
        Broker broker;
        int silent = -1;
        if (c.name == "subscription denied" && !proc::Exists("/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so"))
            continue;
        if (c.name == "no CONNACK") {
            // A listener that takes the connection and never answers.
            broker.port = loopback_detail::BindAny(&silent);
            ASSERT_EQ(listen(silent, 4), 0);
        } else {
            ASSERT_TRUE(broker.Start(c.broker));
        }
        PlantMqtt config = Config(broker.port);
        config.keepaliveSec = 5; // the least: the CONNACK is waited for as long
        auto client = Client(config, {"plant/+/set", "forbidden/#"});
        const size_t fds = OpenFds();
        std::string error;
        ASSERT_TRUE(client->Start(error)) << error;
        // Tried at 0 and 1 s; the silent one ends its first at 5 s.
        std::this_thread::sleep_for(c.name == "no CONNACK" ? 5500ms : 1500ms);
        EXPECT_EQ(log.Count(c.line), 1) << log.All();
        EXPECT_EQ(client->Connected(), c.connects);
        EXPECT_EQ(client->TakeConnected(), c.connects);
        std::istringstream lines(log.All());
        int n = 0;
        for (std::string line; std::getline(lines, line);) n += line.rfind("drvhost: gateway: broker ", 0) == 0;
        EXPECT_EQ(n, c.lines) << log.All();
        EXPECT_LE(OpenFds(), fds + 3) << "a socket left open by a failed attempt";
        client->Close({});
        if (silent >= 0) close(silent);
    }
    unlink(acl.c_str());
}

TEST(MqttClient, TheGatewaysClientIdIsStableShortAndDifferentForEachPlant)
{
    PlantMqtt config;
    const std::string longName = "/srv/plants/" + std::string(80, 'p');
    const std::string ids[] = {
        GatewayClientId(config, longName + "/north.toml"),
        GatewayClientId(config, longName + "/south.toml"),
        GatewayClientId(config, "/srv/plants/north.toml"),
    };
    config.prefix = "other";
    const std::string otherPrefix = GatewayClientId(config, longName + "/north.toml");
    config.prefix = "plant";
    for (const std::string &id : ids) {
        EXPECT_EQ(id.rfind("drvhost-gw-", 0), 0u) << id;
        EXPECT_LE(id.size(), 23u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz-"), std::string::npos) << id;
        EXPECT_NE(id, otherPrefix);
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[0], ids[2]);
    EXPECT_EQ(GatewayClientId(config, longName + "/north.toml"), ids[0]);
    // A relative path is the same plant as its absolute one.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(GatewayClientId(config, "north.toml"), GatewayClientId(config, std::string(cwd) + "/north.toml"));
    EXPECT_EQ(GatewayClientId(config, "./x/../north.toml"), GatewayClientId(config, "north.toml"));
    config.clientId = "line-3_gw";
    EXPECT_EQ(GatewayClientId(config, longName + "/north.toml"), "line-3_gw");
}

// Two gateways of long, nearly equal plant paths on one broker: neither takes
// the other's connection over.
TEST(MqttClient, TwoGatewaysOnOneBrokerKeepTheirConnections)
{
    if (!HaveBroker()) GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    StderrLog log;
    Broker broker;
    ASSERT_TRUE(broker.Start(kAnonymous));
    PlantMqtt config = Config(broker.port);
    const std::string dir = "/srv/plants/" + std::string(60, 'p');
    std::unique_ptr<MqttClient> clients[2];
    for (int i = 0; i < 2; ++i) {
        MqttClientOptions o;
        o.clientId = GatewayClientId(config, dir + "/line" + std::to_string(i) + ".toml");
        clients[i] = MakeMosquittoClient(config, o);
        std::string error;
        ASSERT_TRUE(clients[i]->Start(error)) << error;
    }
    std::this_thread::sleep_for(2500ms);
    for (auto &c : clients) {
        EXPECT_TRUE(c->Connected());
        EXPECT_EQ(c->Connections(), 1u) << log.All();
    }
    EXPECT_EQ(log.Count("connection lost"), 0) << log.All();

    // What a shared id does: the broker ends the older connection.
    MqttClientOptions o;
    o.clientId = GatewayClientId(config, dir + "/line0.toml");
    auto twin = MakeMosquittoClient(config, o);
    std::string error;
    ASSERT_TRUE(twin->Start(error)) << error;
    EXPECT_TRUE(log.WaitFor(": connection lost (the broker closed it); trying again in 1 s")) << log.All();
    twin->Close({});
    for (auto &c : clients) c->Close({});
}

// The fake keeps what the gateway relies on of the real one.
TEST(FakeMqttClient, RefusesWhileDownSaysOnceThatItIsBackAndKeepsWhatWasSent)
{
    FakeMqttClient fake;
    int wakes = 0;
    fake.onIncoming = [&] { ++wakes; };
    std::string error;
    ASSERT_TRUE(fake.Start(error));
    EXPECT_TRUE(fake.TakeConnected());
    EXPECT_FALSE(fake.TakeConnected());
    fake.Refuse("plant/a/big");
    EXPECT_FALSE(fake.Publish("plant/a/big", "x", true));
    EXPECT_TRUE(fake.Publish("plant/a/x", "1", true));
    fake.Lose();
    EXPECT_FALSE(fake.Publish("plant/a/x", "2", true));
    fake.Connect();
    EXPECT_TRUE(fake.TakeConnected());
    fake.Inject("plant/a/set", "5");
    std::vector<MqttMessage> in = fake.TakeIncoming();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].payload, "5");
    EXPECT_EQ(wakes, 3);
    fake.Close({{"plant/$status", "stopped", true}});
    EXPECT_EQ(fake.Last("plant/$status"), "stopped");
    EXPECT_EQ(fake.Last("plant/a/x"), "1");
    EXPECT_EQ(fake.Published(), 2u);
    EXPECT_EQ(fake.Connections(), 2u);
}

} // namespace
#endif
