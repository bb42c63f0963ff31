// drvhost over TLS (Modbus/TCP Security) with mutual certificates, against
// mbsim's TLS mode, pymodbus's TLS server and stunnel4 in front of a plain
// pymodbus server; the failure cases; the key password kept secret.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "ProcessUtil.h"
#include "TestCertificates.h"

namespace {

// Whether out holds every fragment of expect, fragments parted by '|' (a
// block's JSON is one line per element).
bool HasFragments(const std::string &out, const std::string &expect)
{
    // A text without a bar takes a single pass. Since the fragments are looked up separately,
    // other fields, such as times, may stand between them in the output.
    for (size_t from = 0;;) {
        size_t bar = expect.find('|', from);
        if (out.find(expect.substr(from, bar == std::string::npos ? std::string::npos : bar - from)) ==
            std::string::npos)
            return false;
        if (bar == std::string::npos) return true;
        from = bar + 1;
    }
}

std::string ReadAll(const std::string &path)
{
    // A file that cannot be opened gives an empty string rather than an error, so a missing log
    // shows up in the checks that look for a line in it.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const TestCertificates &Certs() { return TestCertificates::Get(); }

bool Have(const char *path) { return proc::Exists(path); }

// A peer process whose standard error goes to a file, stopped at the end.
struct Peer {
    pid_t pid = -1;
    int stdinWrite = -1; // held open: some servers end at the end of their input
    std::string errFile;
    // Both outputs of the server go to errFile, so Errors() can explain a start that failed. If
    // the pipe cannot be made, pid stays -1 and nothing runs.
    void Start(const std::vector<std::string> &args, const std::string &name)
    {
        errFile = Certs() / (name + ".err");
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in[2];
        if (pipe(in)) return;
        pid = proc::Spawn(args, err, err, in[0]);
        // The child has its own copy of the read end. The parent keeps the write end, so the
        // server sees no end of input while it is in use.
        close(in[0]);
        close(err);
        stdinWrite = in[1];
    }
    std::string Errors() const { return ReadAll(errFile); }
    // Both members go back to -1, so the destructor can follow an explicit Stop without signalling
    // a pid that may belong to another process by then, or closing a descriptor twice.
    void Stop()
    {
        proc::Stop(pid);
        pid = -1;
        if (stdinWrite >= 0) close(stdinWrite);
        stdinWrite = -1;
    }
    ~Peer() { Stop(); }
};

// Adds a Start that hides Peer::Start: mbsim chooses its own port and reports it on standard
// output, so that stream goes to a pipe and standard error alone to the file. Stop, Errors and the
// destructor come from Peer.
struct MbsimPeer : Peer {
    int port = 0;
    // mbsim prints its port first on standard output.
    bool Start(std::vector<std::string> extra, const std::string &name)
    {
        // Port 0 lets the system pick a free one. The registers are preset to what the reads
        // expect: 1234 and 65535 at 0 and 1, and the float 1.5 at 2.
        std::vector<std::string> args = {
            proc::BuildDir() + "/mbsim", "--tcp", "127.0.0.1:0", "--max-seconds", "120", "--set",
            "hr:0=1234,65535",           "--set", "hr:f32:2=1.5"};
        args.insert(args.end(), extra.begin(), extra.end());
        int out[2];
        if (pipe(out)) return false;
        errFile = Certs() / (name + ".err");
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid = proc::Spawn(args, out[1], err);
        // With the parent's write end closed, ReadListeningPort meets the end of the stream if
        // mbsim exits early, instead of waiting out its ten seconds.
        close(out[1]);
        close(err);
        return proc::ReadListeningPort(out[0], port);
    }
};

std::vector<std::string> TlsServerArgs(const std::string &cert, const std::string &key)
{
    // The CA is what the slave checks the master's certificate against, which makes the
    // authentication mutual. The failure cases pass other certificates here and keep the CA.
    return {"--tls-cert", Certs() / cert, "--tls-key", Certs() / key, "--tls-ca", Certs() / "ca.pem"};
}

std::vector<std::string> MasterSettings(int port, int timeoutMs = 1000)
{
    // The / joins directory and file name and binds tighter than +, so each path is complete
    // before the key is put in front of it. Tests change a setting by appending the same key again
    // and so depend on the later value taking effect.
    return {"IO.Type=Ethernet",
            "IO.Ethernet.MainIP=127.0.0.1",
            "IO.Ethernet.MainPort=" + std::to_string(port),
            "IO.Ethernet.Transport=tls",
            "IO.Ethernet.TLS.CAFile=" + Certs() / "ca.pem",
            "IO.Ethernet.TLS.CertFile=" + Certs() / "master.pem",
            "IO.Ethernet.TLS.KeyFile=" + Certs() / "master.key",
            "IO.Ethernet.TLS.KeyPassword=" + Certs().Password(),
            "IO.TimeoutMs=" + std::to_string(timeoutMs),
            "VarnelModbus.ModbusMode=2",
            "VarnelModbus.Olderaddr=0"};
}

proc::Result Drvhost(const std::vector<std::string> &settings, const std::vector<std::string> &command,
                     const std::string &log = "", const std::string &input = "")
{
    std::vector<std::string> args = proc::Memcheck();
    args.insert(args.end(), {proc::BuildDir() + "/drvhost", "--format", "json"});
    if (!log.empty()) args.insert(args.end(), {"--log", log});
    for (const std::string &s : settings) args.insert(args.end(), {"-s", s});
    args.insert(args.end(), command.begin(), command.end());
    // The limit is 60 s, three times Run's default, as a start under memcheck takes seconds.
    return proc::Run(args, 60000, input);
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Have("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(Certs().ok);
    }
};

// ---- reads and writes against each peer -------------------------------------

class TlsPeerTest : public TlsTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override
    {
        TlsTest::SetUp();
        // GTEST_SKIP leaves just the function it stands in, here the base SetUp, so this one has
        // to ask before it starts a server.
        if (IsSkipped()) return;
        std::string kind = GetParam();
        std::string script = proc::SourceDir() + "/tests/interop/peer_server.py";
        if (kind == "mbsim") {
            ASSERT_TRUE(m_sim.Start(TlsServerArgs("slave.pem", "slave.key"), "mbsim"));
            m_port = m_sim.port;
            return;
        }
        // Both remaining kinds need pymodbus: stunnel handles the TLS side and passes the requests
        // on to a plain pymodbus server.
        if (!proc::HavePymodbus()) GTEST_SKIP() << "pymodbus is not installed";
        if (kind == "pymodbus") {
            m_port = proc::FreePort();
            m_peer.Start({"/usr/bin/python3", script, "tls", std::to_string(m_port), Certs() / "slave.pem",
                          Certs() / "slave.key", Certs() / "ca.pem"},
                         "pymodbus");
            ASSERT_TRUE(proc::WaitForPort(m_port)) << m_peer.Errors();
            return;
        }
        if (!Have("/usr/bin/stunnel4")) GTEST_SKIP() << "stunnel4 is not installed";
        int plain = proc::FreePort();
        m_backend.Start({"/usr/bin/python3", script, "tcp", std::to_string(plain)}, "backend");
        // The backend listens before stunnel is started, so the first forwarded request finds a
        // server behind it.
        ASSERT_TRUE(proc::WaitForPort(plain));
        m_port = proc::FreePort();
        std::string conf = Certs() / "stunnel.conf";
        // The temporary stream closes at the end of the statement, so the file is complete when
        // stunnel reads it. Staying in the foreground keeps stunnel the process whose pid Peer
        // holds; as a daemon it would escape Stop. verifyChain and requireCert make it demand a
        // master certificate that chains to ca.pem.
        std::ofstream(conf) << "foreground = yes\npid =\n[modbus]\naccept = 127.0.0.1:" << m_port
                            << "\nconnect = 127.0.0.1:" << plain << "\ncert = " << Certs() / "slave.pem"
                            << "\nkey = " << Certs() / "slave.key"
                            << "\nCAfile = " << Certs() / "ca.pem"
                            << "\nverifyChain = yes\nrequireCert = yes\n";
        m_peer.Start({"/usr/bin/stunnel4", conf}, "stunnel");
        ASSERT_TRUE(proc::WaitForPort(m_port)) << m_peer.Errors();
    }

    MbsimPeer m_sim;
    Peer m_peer, m_backend;
    int m_port = 0;
};

TEST_P(TlsPeerTest, ReadsAndWritesWithMutualCertificates)
{
    std::vector<std::string> settings = MasterSettings(m_port);
    struct Step {
        std::vector<std::string> command;
        std::string expect;
    };
    // The order matters: the last step reads back what the fourth wrote. Each step is a drvhost
    // process with a handshake of its own, so 4321 can come only from the slave.
    const Step steps[] = {
        {{"read", "1", "6", "0", "0"}, "\"value\":1234,\"type\":\"U16\""},
        {{"read", "1", "16", "0", "2"}, "\"value\":1.5,\"type\":\"R32\""},
        {{"read", "1", "6", "0", "0", "--count", "2"}, "\"address\":0,\"value\":1234,|\"address\":1,\"value\":65535,"},
        {{"write", "1", "6", "0", "20", "4321"}, "\"ok\":true"},
        {{"read", "1", "6", "0", "20"}, "\"value\":4321"},
    };
    for (const Step &s : steps) {
        proc::Result r = Drvhost(settings, s.command);
        EXPECT_EQ(r.exitCode, 0) << s.command[0] << " " << s.command[4] << ": " << r.err;
        EXPECT_TRUE(HasFragments(r.out, s.expect)) << s.command[4] << ": " << r.out << r.err;
    }

    // The URL form stands for the link settings and the framing; the certificates stay settings.
    std::vector<std::string> certificates;
    // rfind with position 0 is a prefix test. It keeps the four TLS settings, the time-out and
    // Olderaddr; the type, address, port, transport and ModbusMode are left out and have to come
    // from the URL.
    for (const std::string &setting : settings)
        if (setting.rfind("IO.Ethernet.TLS.", 0) == 0 || setting.rfind("IO.TimeoutMs", 0) == 0 ||
            setting.rfind("VarnelModbus.Olderaddr", 0) == 0)
            certificates.push_back(setting);
    std::string url = "tls://127.0.0.1:" + std::to_string(m_port);
    proc::Result r = Drvhost(certificates, {"--target", url, "read", "1", "6", "0", "0"});
    EXPECT_EQ(r.exitCode, 0) << url << ": " << r.err;
    EXPECT_NE(r.out.find("\"value\":1234,\"type\":\"U16\""), std::string::npos) << url << ": " << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsPeerTest, ::testing::Values("mbsim", "pymodbus", "stunnel"));

// ---- mbsim: the role, resumption on reconnect ---------------------------------

TEST_F(TlsTest, SlaveSeesTheRoleAndTheReconnectResumesTheSession)
{
    MbsimPeer sim;
    ASSERT_TRUE(sim.Start(TlsServerArgs("slave.pem", "slave.key"), "resume"));
    std::string tags = Certs() / "resume.tags", log = Certs() / "resume.log";
    std::ofstream(tags) << "t,1,6,0,0\n";
    // The idle connection closes after a second; the next cycle opens it again.
    std::vector<std::string> settings = MasterSettings(sim.port);
    // With 3 s between the two cycles and an inactivity period of 1 s, the link is closed in
    // between, and the second cycle needs a second handshake.
    settings.insert(settings.end(), {"IO.InactivityEnable=1", "IO.InactivityPeriodSec=1"});
    proc::Result r = Drvhost(settings, {"poll", tags, "--period", "3000", "--cycles", "2"}, log);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("errors=0"), std::string::npos) << r.err;
    std::string text = ReadAll(log);
    EXPECT_NE(text.find("idle connection closed"), std::string::npos) << text;
    EXPECT_NE(text.find("session resumed"), std::string::npos) << text;
    // mbsim is stopped before its file is read, so nothing more can be added to it while the lines
    // are counted.
    sim.Stop();
    std::string slave = sim.Errors();
    // Two handshakes name the role twice, but just the second can resume, as the first has no
    // earlier session to build on.
    EXPECT_EQ(Count(slave, "role 'operator'"), 2u) << slave;
    EXPECT_EQ(Count(slave, "resumed"), 1u) << slave;
}

// ---- failures: each within the time-out, one line naming slave and reason ---

TEST_F(TlsTest, FailuresAreBoundedNamedAndYieldNoValue)
{
    constexpr int kTimeoutMs = 800;
    // What listens follows from slave and peer: mbsim with the given options if slave is not
    // empty, else the named peer, else nothing. The reason must stand in the log exactly once.
    struct Case {
        const char *name;
        std::vector<std::string> slave;  // mbsim options; empty: the peer below
        const char *peer;                // "plain", "tls11" or nullptr
        std::vector<std::string> master; // settings over MasterSettings
        const char *reason;
        bool atStart; // refused before any connection, the file named
    };
    const std::string certs = Certs().dir;
    // Without a ServerName the slave's certificate is checked against the address, hence "IP
    // address mismatch"; with one it is checked against that name, hence "hostname mismatch".
    // Where the slave is the one to refuse, the reason is the alert it sent. The rows with atStart
    // set name the setting at fault instead, and most of them its file.
    const Case cases[] = {
        {"untrusted chain",
         TlsServerArgs("other-slave.pem", "other-slave.key"),
         nullptr,
         {},
         "unable to get local issuer certificate",
         false},
        {"address not in the certificate",
         TlsServerArgs("wrongname.pem", "wrongname.key"),
         nullptr,
         {},
         "IP address mismatch",
         false},
        {"server name mismatch",
         TlsServerArgs("slave.pem", "slave.key"),
         nullptr,
         {"IO.Ethernet.TLS.ServerName=elsewhere.example"},
         "hostname mismatch",
         false},
        {"expired", TlsServerArgs("expired.pem", "expired.key"), nullptr, {}, "certificate has expired", false},
        {"not yet valid",
         TlsServerArgs("future.pem", "future.key"),
         nullptr,
         {},
         "certificate is not yet valid",
         false},
        {"slave refuses our certificate",
         TlsServerArgs("slave.pem", "slave.key"),
         nullptr,
         {"IO.Ethernet.TLS.CertFile=" + certs + "/other-master.pem",
          "IO.Ethernet.TLS.KeyFile=" + certs + "/other-master.key"},
         "tlsv1 alert unknown ca",
         false},
        {"slave without TLS 1.3",
         [] {
             auto a = TlsServerArgs("slave.pem", "slave.key");
             // The slave stops at TLS 1.2 while this row's master settings start at 1.3, so no
             // common version is left.
             a.insert(a.end(), {"--tls-max", "1.2"});
             return a;
         }(),
         nullptr,
         {"IO.Ethernet.TLS.MinVersion=1.3"},
         "tlsv1 alert protocol version",
         false},
        {"plain TCP slave", {}, "plain", {}, "no handshake within 800 ms", false},
        {"slave offering only TLS 1.1", {}, "tls11", {}, "tlsv1 alert protocol version", false},
        {"wrong password",
         {},
         nullptr,
         {"IO.Ethernet.TLS.KeyPassword=wrong"},
         "cannot load the key '/KEY' of IO.Ethernet.TLS.KeyFile (bad decrypt)",
         true},
        {"no password", {}, nullptr, {"IO.Ethernet.TLS.KeyPassword="}, "cannot load the key '/KEY'", true},
        {"missing key file",
         {},
         nullptr,
         {"IO.Ethernet.TLS.KeyFile=" + certs + "/missing.key"},
         "/missing.key' of IO.Ethernet.TLS.KeyFile (No such file or directory)",
         true},
        {"key of another certificate",
         {},
         nullptr,
         {"IO.Ethernet.TLS.KeyFile=" + certs + "/slave.key"},
         "slave.key' of IO.Ethernet.TLS.KeyFile (key values mismatch)",
         true},
        {"unreadable trust anchors",
         {},
         nullptr,
         {"IO.Ethernet.TLS.CAFile=" + certs + "/missing.pem"},
         "/missing.pem' of IO.Ethernet.TLS.CAFile",
         true},
        {"TLS version 1.1 asked for",
         {},
         nullptr,
         {"IO.Ethernet.TLS.MinVersion=1.1"},
         "IO.Ethernet.TLS.MinVersion '1.1' is neither 1.2 nor 1.3",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MbsimPeer sim;
        Peer peer;
        int port = 0;
        if (!c.slave.empty()) {
            ASSERT_TRUE(sim.Start(c.slave, "failure"));
            port = sim.port;
        } else if (c.peer && std::string(c.peer) == "plain") {
            // Without TLS options mbsim speaks plain Modbus/TCP, so the handshake cannot complete
            // and ends at the time-out. The 800 in the expected text is kTimeoutMs, and the two
            // have to change together.
            ASSERT_TRUE(sim.Start({}, "failure"));
            port = sim.port;
        } else if (c.peer) {
            port = proc::FreePort();
            // OpenSSL 3 allows TLS 1.1 only at security level 0, so without the cipher string this
            // server would fail for its own reasons and not because of the version drvhost
            // demands.
            peer.Start({"/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                        "-cert", Certs() / "slave.pem", "-key", Certs() / "slave.key", "-tls1_1", "-cipher",
                        "DEFAULT:@SECLEVEL=0"},
                       "s_server");
            ASSERT_TRUE(proc::WaitForPort(port)) << peer.Errors();
        } else {
            port = proc::FreePort(); // refused at start: nothing listens
        }
        std::vector<std::string> settings = MasterSettings(port, kTimeoutMs);
        // The long recover period goes with the checks below that expect a single failed handshake
        // in the log.
        settings.push_back("IO.RecoverPeriodSec=60");
        // Appended last, so that a case's own values replace those of MasterSettings.
        settings.insert(settings.end(), c.master.begin(), c.master.end());
        std::string log = Certs() / "failure.log";
        // The cases share one log name; removing the file first makes the counts below cover this
        // case alone.
        std::remove(log.c_str());
        auto start = std::chrono::steady_clock::now();
        proc::Result r = Drvhost(settings, {"read", "1", "6", "0", "0"}, log);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::string text = ReadAll(log);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        // A failed read must not print a value field at all, not even an empty or old one.
        EXPECT_EQ(r.out.find("\"value\""), std::string::npos) << r.out;
        std::string reason = c.reason;
        // "/KEY" stands in the table for the path of the master's key: its 4 characters are
        // replaced by the certificate directory and "/master.key". A reason without it stays as it
        // is.
        if (size_t at = reason.find("/KEY"); at != std::string::npos) reason.replace(at, 4, certs + "/master.key");
        EXPECT_EQ(Count(text, reason), 1u) << text;
        if (!c.atStart) {
            std::string line = "Ethernet: TLS handshake with 127.0.0.1:" + std::to_string(port) + " failed (";
            EXPECT_EQ(Count(text, line), 1u) << text;
            // Looking for both texts joined shows that the reason stands in the brackets of this
            // very line and not elsewhere in the log.
            EXPECT_NE(text.find(line + reason), std::string::npos) << text;
        }
        // Without memcheck the bound is 2 * 800 + 1500 = 3100 ms: twice the time-out, and room for
        // starting the process.
        if (proc::Memcheck().empty()) {
            EXPECT_LT(ms, 2 * kTimeoutMs + 1500) << text;
        }
    }
}

// ---- slaves that refuse late or answer in slices -----------------------------

// pymodbus's TLS server refuses a master certificate of another CA by closing
// without an alert once the handshake is done: a failed connect, not a link.
TEST_F(TlsTest, PymodbusClosingAfterTheHandshakeIsAFailedConnectThatGivesUp)
{
    if (!proc::HavePymodbus()) GTEST_SKIP() << "pymodbus is not installed";
    Peer peer;
    int port = proc::FreePort();
    peer.Start({"/usr/bin/python3", proc::SourceDir() + "/tests/interop/peer_server.py", "tls", std::to_string(port),
                Certs() / "slave.pem", Certs() / "slave.key", Certs() / "ca.pem"},
               "refusing");
    ASSERT_TRUE(proc::WaitForPort(port)) << peer.Errors();
    std::string tags = Certs() / "refusing.tags", log = Certs() / "refusing.log";
    std::ofstream(tags) << "t,1,6,0,0\n";
    std::vector<std::string> settings = MasterSettings(port);
    // The other CA's certificate and key are given as a pair, so drvhost can load them and the
    // refusal is left to the slave. Two tries against six cycles let the driver give up while the
    // poll is still running.
    settings.insert(settings.end(), {"IO.Ethernet.TLS.CertFile=" + Certs() / "other-master.pem",
                                     "IO.Ethernet.TLS.KeyFile=" + Certs() / "other-master.key", "IO.RecoverPeriodSec=0",
                                     "IO.GiveUpEnable=1", "IO.GiveUpTries=2"});
    proc::Result r = Drvhost(settings, {"poll", tags, "--period", "300", "--cycles", "6", "--quiet"}, log);
    // One tag in six cycles gives six errors: the cycles after the driver has given up count as
    // failed too.
    EXPECT_NE(r.err.find("errors=6"), std::string::npos) << r.err;
    std::string text = ReadAll(log);
    EXPECT_EQ(Count(text, "Ethernet: TLS handshake with 127.0.0.1:" + std::to_string(port) +
                              " failed (the slave closed the connection right after the handshake; it may not "
                              "accept the master's certificate)"),
              2u)
        << text;
    EXPECT_EQ(Count(text, "giving up after 2 failed attempts"), 1u) << text;
    // The handshake itself succeeded, so these two checks make sure that the link was never
    // reported as connected and that no request was sent into it and failed there.
    EXPECT_EQ(Count(text, ": connected"), 0u) << text;
    EXPECT_EQ(Count(text, "TLS send failed"), 0u) << text;
}

// A slave that starts a record and falls silent: every cycle of a poll ends at
// the time-out, the process stays idle meanwhile, and SIGTERM ends the poll.
TEST_F(TlsTest, PollAgainstAPartialRecordIsBoundedQuietAndEndsOnSigterm)
{
    constexpr int kTimeoutMs = 1000;
    // python3 is enough here, since the slave is a script of its own and not the pymodbus server.
    if (!Have("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    Peer slave;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    slave.pid = proc::Spawn({"/usr/bin/python3", proc::SourceDir() + "/tests/support/raw_tls_slave.py", "header1", "0",
                             Certs() / "slave.pem", Certs() / "slave.key", Certs() / "ca.pem"},
                            out[1]);
    // Once the parent's copy is closed, the slave's exit ends the stream and the loop below stops
    // reading.
    close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    // The port follows the last colon. Without a colon rfind gives npos, and adding 1 wraps to 0,
    // so an empty line yields port 0 and the check below fails.
    int port = std::atoi(line.c_str() + line.rfind(':') + 1);
    ASSERT_GT(port, 0) << line;

    std::string tags = Certs() / "partial.tags", errFile = Certs() / "partial.err";
    std::ofstream(tags) << "t,1,6,0,0\n";
    // The Drvhost helper waits for the end of the process, but this poll has no --cycles and runs
    // until it is signalled, so the command is built here and spawned with its pid at hand.
    std::vector<std::string> args = proc::Memcheck();
    args.insert(args.end(), {proc::BuildDir() + "/drvhost", "--format", "json"});
    for (const std::string &s : MasterSettings(port, kTimeoutMs)) args.insert(args.end(), {"-s", s});
    args.insert(args.end(), {"poll", tags, "--period", "0", "--quiet"});
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t host = proc::Spawn(args, -1, err);
    close(err);
    // Under memcheck drvhost takes seconds to reach its first request.
    std::this_thread::sleep_for(std::chrono::milliseconds(proc::Memcheck().empty() ? 2500 : 12000));
    kill(host, SIGTERM);
    auto signalled = std::chrono::steady_clock::now();
    int status = 0;
    rusage usage{};
    pid_t done = 0;
    // wait4 gives the resource usage of the child along with its status, which waitpid does not.
    // With WNOHANG it returns 0 while drvhost is still running, and the loop gives up after 20 s.
    while ((done = wait4(host, &status, WNOHANG, &usage)) == 0 &&
           std::chrono::steady_clock::now() - signalled < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
    // Called only if the process was not collected above: once waited for, its pid may belong to
    // another process.
    if (done != host) proc::Stop(host);
    ASSERT_EQ(done, host) << "SIGTERM did not end the poll";
    std::string errors = ReadAll(errFile);
    // 143 is 128 + 15, the number of SIGTERM. WIFEXITED must hold as well: drvhost has to catch
    // the signal and exit by itself, as a process killed by it would not count as exited.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << errors;
    EXPECT_NE(errors.find("poll: cycles="), std::string::npos) << errors;
    // At least one cycle must have ended in an error before the signal; a summary with errors=0
    // would mean that no request had timed out yet.
    EXPECT_EQ(errors.find("errors=0"), std::string::npos) << errors;
    if (proc::Memcheck().empty()) {
        double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        // The signal may come at the start of a cycle, so up to one whole time-out of 1000 ms is
        // allowed, plus 200 ms to finish.
        EXPECT_LT(ms, kTimeoutMs + 200);
        // User and system time of the whole run, start included. A loop that spun while waiting
        // for the rest of the record would use far more than 0.2 s in the 2.5 s before the signal.
        EXPECT_LT(cpu, 0.2) << errors;
    }
}

// ---- the key password is a secret ------------------------------------------

TEST_F(TlsTest, KeyPasswordAppearsInNoLogDumpOrOutput)
{
    MbsimPeer sim;
    ASSERT_TRUE(sim.Start(TlsServerArgs("slave.pem", "slave.key"), "secret"));
    const std::string password = Certs().Password();
    // find locates an empty string in any text, so the checks at the end mean something only with
    // a real password.
    ASSERT_FALSE(password.empty());
    std::string hostLog = Certs() / "secret-host.log";
    std::vector<std::string> settings = MasterSettings(sim.port);
    std::string everything;
    // A read, the configuration dump (switching the driver log on), the
    // dialog's list, and a failed start.
    for (const auto &command : std::vector<std::vector<std::string>>{
             {"read", "1", "6", "0", "0"}, {"status", "LOG", "1"}, {"--settings", Certs() / "dialog.json", "dialog"}}) {
        // The input holds the dialog's commands and is handed to each of the three runs.
        proc::Result r = Drvhost(settings, command, hostLog, "list\ncancel\n");
        everything += r.out + r.err + ReadAll(hostLog);
    }
    std::vector<std::string> wrong = settings;
    // slave.key does not belong to the master's certificate, so this start fails while loading the
    // key, the step in which the password is used.
    wrong.push_back("IO.Ethernet.TLS.KeyFile=" + Certs() / "slave.key");
    proc::Result failed = Drvhost(wrong, {"read", "1", "6", "0", "0"}, hostLog);
    everything += failed.out + failed.err + ReadAll(hostLog);
    // The masked line must show up in both forms, with "- " and with two spaces in front. This
    // proves that the setting was listed, so the password's absence below is not due to a missing
    // dump.
    EXPECT_NE(everything.find("- IO.Ethernet.TLS.KeyPassword = ********"), std::string::npos) << everything;
    EXPECT_NE(everything.find("  IO.Ethernet.TLS.KeyPassword = ********"), std::string::npos) << everything;
    // No text is attached to this check: on a failure, printing what was collected would itself
    // show the password.
    EXPECT_EQ(everything.find(password), std::string::npos);
    // The slave's side is searched too, as mbsim writes its own account of the connections to
    // standard error.
    EXPECT_EQ(sim.Errors().find(password), std::string::npos);
}

} // namespace
