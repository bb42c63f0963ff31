// The Ethernet link's TLS transport against an in-process TLS slave: frames,
// reconnects that resume the session, and handshakes that fail as connects do;
// against a slave that writes its records in slices: bounded, quiet waits.
#include <atomic>
#include <csignal>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PhysicalFixture.h"
#include "TestCertificates.h"

// Runs a link created from TLS settings against two kinds of slave: an OpenSSL server on a thread
// of the test process, and a Python child process that sends its records in pieces. A slave has to
// be up before the link is created, because its free port goes into the configuration. The fixture
// creates the link, passes a request through it and turns the answer into a number. The tests then
// judge the outcome by link state, host events, log text, handshake counts, system calls and CPU
// time.
extern char **environ;

namespace {

constexpr int32_t kEventLost = 2, kEventConnectFailed = 3, kEventGaveUp = 4, kEventIdleClosed = 6;

const TestCertificates &Certs() { return TestCertificates::Get(); }

// A TLS slave on a loopback thread: requires the master's certificate, and
// answers each Modbus/TCP request with its transaction id as the value.
class TlsSlave {
public:
    // The context is declared before the peer, so it exists when the peer can first call Serve.
    // The certificates are loaded only in the body, but no test has the port until the constructor
    // returns, so no link connects before they are in place.
    explicit TlsSlave(const std::string &cert = "slave", const std::string &ca = "ca.pem")
        : m_ctx(SSL_CTX_new(TLS_server_method())), m_peer([this](int fd, LoopbackPeer &peer) { Serve(fd, peer); })
    {
        SSL_CTX_use_certificate_chain_file(m_ctx, (Certs() / (cert + ".pem")).c_str());
        SSL_CTX_use_PrivateKey_file(m_ctx, (Certs() / (cert + ".key")).c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(m_ctx, (Certs() / ca).c_str(), nullptr);
        // On a server SSL_VERIFY_PEER alone still lets in a client that sends no certificate; the
        // second flag turns that into a failed handshake.
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        static const unsigned char context[] = "test";
        // A server that verifies client certificates needs a session id context, or OpenSSL
        // refuses to resume its sessions. The length leaves out the terminating zero, so the
        // context is the four bytes of the word.
        SSL_CTX_set_session_id_context(m_ctx, context, sizeof context - 1);
    }
    ~TlsSlave()
    {
        // Serving has to end before the context is freed, since Serve makes an SSL object from it
        // for each connection. The peer's own destructor would run only after this body, too late
        // for that.
        m_peer.Stop();
        SSL_CTX_free(m_ctx);
    }
    uint16_t Port() const { return m_peer.Port(); }
    int Handshakes() const { return m_handshakes.load(); }
    int Resumed() const { return m_resumed.load(); }

private:
    void Serve(int fd, LoopbackPeer &peer)
    {
        // A receive gives up after 100 ms and OpenSSL reports SSL_ERROR_WANT_READ, which lets both
        // loops below look at Stopping() instead of blocking for good on a silent master.
        timeval bound{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        SSL *ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        int rc;
        // Only a receive time-out is tried again, so a silent client is dropped after about three
        // seconds (30 rounds of 100 ms). Any other error leaves rc unequal to 1 and goes straight
        // to the cleanup.
        for (int i = 0; (rc = SSL_accept(ssl)) != 1 && i < 30 && !peer.Stopping(); ++i)
            if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) break;
        if (rc == 1) {
            ++m_handshakes;
            if (SSL_session_reused(ssl)) ++m_resumed;
            uint8_t request[12];
            size_t have = 0;
            while (!peer.Stopping()) {
                // Asks only for what is missing of the 12 bytes of a Modbus/TCP read request, so a
                // request that comes in pieces is put together and bytes of the next one stay
                // unread.
                int n = SSL_read(ssl, request + have, int(sizeof request - have));
                if (n <= 0) {
                    if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
                    break;
                }
                have += size_t(n);
                if (have < sizeof request) continue;
                have = 0;
                Bytes answer =
                    TcpAnswer(uint16_t(request[0] << 8 | request[1]), uint16_t(request[0] << 8 | request[1]));
                SSL_write(ssl, answer.data(), int(answer.size()));
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // OpenSSL keeps its error queue per thread. An entry left by this connection would make
        // SSL_get_error misjudge a later one served on the same thread.
        ERR_clear_error();
    }

    SSL_CTX *m_ctx;
    std::atomic<int> m_handshakes{0}, m_resumed{0};
    LoopbackPeer m_peer; // last: its thread stops before the rest goes
};

// tests/support/raw_tls_slave.py on a free loopback port: the answer's TLS
// record reaches the socket in the slices its mode names.
class RawTlsSlave {
public:
    // Starts the script and learns its port from the first line it prints. Whatever goes wrong on
    // the way leaves Port() at 0, which the tests take as the sign to skip.
    explicit RawTlsSlave(const std::string &mode)
    {
        static const char python[] = "/usr/bin/python3";
        if (access(python, X_OK) != 0) return;
        std::string script = VARNEL_SOURCE_DIR "/tests/support/raw_tls_slave.py";
        std::string cert = Certs() / "slave.pem", key = Certs() / "slave.key", ca = Certs() / "ca.pem";
        const char *argv[] = {python,       script.c_str(), mode.c_str(), "0",
                              cert.c_str(), key.c_str(),    ca.c_str(),   nullptr};
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes as
        // descriptor 1 does not carry the flag and becomes its standard output.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid;
        if (posix_spawn(&pid, python, &actions, nullptr, const_cast<char **>(argv), environ) == 0) m_pid = pid;
        posix_spawn_file_actions_destroy(&actions);
        // With this writing end still open, a child that died without printing would not show as
        // end of file, and the loop below would sit out its ten seconds.
        close(out[1]);
        // "listening on 127.0.0.1:PORT"
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (m_pid > 0 && line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1)
            line += c;
        close(out[0]);
        // A line ending in ":40123" gives port 40123; stoi stops at the newline. Without a colon
        // the port stays 0.
        size_t colon = line.rfind(':');
        if (colon != std::string::npos) m_port = uint16_t(std::stoi(line.substr(colon + 1)));
    }
    ~RawTlsSlave()
    {
        // The guard matters beyond tidiness: kill with a pid of -1 would signal every process the
        // user may signal. Waiting afterwards reaps the child.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    uint16_t Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

// CPU time of the calling thread alone. A wait in poll adds next to nothing to it, while a receive
// that spins adds as much as the clock on the wall.
double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

class TlsLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestCertificates::HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(Certs().ok);
    }
    // Also runs after a failed ASSERT, so the link is closed and released then too. The slaves are
    // locals of the test bodies and are gone by now.
    void TearDown() override
    {
        if (link) {
            link->Close();
            link->Release();
        }
    }
    CConfigData Config(uint16_t port)
    {
        CConfigData c = EthernetConfig(port, 1000);
        c.PutStr(u"IO.Ethernet.Transport", u"TLS");
        c.PutStr(u"IO.Ethernet.TLS.CAFile", IOFromUtf8(Certs() / "ca.pem").c_str());
        c.PutStr(u"IO.Ethernet.TLS.CertFile", IOFromUtf8(Certs() / "master.pem").c_str());
        c.PutStr(u"IO.Ethernet.TLS.KeyFile", IOFromUtf8(Certs() / "master.key").c_str());
        c.PutStr(u"IO.Ethernet.TLS.KeyPassword", IOFromUtf8(Certs().Password()).c_str());
        return c;
    }
    HRESULT32 Create(CConfigData config)
    {
        HRESULT32 hr = CreateEthernetInterface(config, &host, &link);
        host.link = link;
        return hr;
    }
    // Returns the register value of the answer, or -1 for a failed transfer or another length. The
    // 11 bytes are a 7-byte header, function, byte count and one register, so 00 07 at offsets 9
    // and 10 gives 7.
    int Exchange(uint16_t tid)
    {
        CBuffer tx, rx;
        Bytes req = TcpRequest(tid);
        tx.Append(req.data(), req.size());
        if (Failed(link->Transfer(&tx, &rx, nullptr)) || rx.GetSize() != 11) return -1;
        return rx[9] << 8 | rx[10];
    }

    TestHost host;
    IIOInterface *link = nullptr;
};

TEST_F(TlsLink, EachFrameIsOneSendAndTheAnswerOneWaitingReceive)
{
    TlsSlave slave;
    ASSERT_EQ(Create(Config(slave.Port())), S_OK);
    ASSERT_TRUE(WaitFor([&] { return StateOf(link) == IO_LINK_CONNECTED; }));
    EXPECT_EQ(Exchange(7), 7); // takes the slave's tickets too
    for (uint16_t tid : {8, 9}) {
        CountSyscallsOnThisThread(true);
        int value = Exchange(tid);
        SyscallCounts counts = ThreadSyscalls();
        CountSyscallsOnThisThread(false);
        EXPECT_EQ(value, tid);
        EXPECT_EQ(counts.send, 1);
        // No poll and one receive: the wait for the answer happens inside the receive itself, and
        // a separate read for the record's header and body would show as a second one.
        EXPECT_EQ(counts.poll, 0);
        EXPECT_EQ(counts.recv, 1);
        EXPECT_EQ(counts.clock, 1);
    }
}

// A record begun and then silence waits in poll until the time-out, and a
// record split in two waits for its second half there too: no receive spins.
TEST_F(TlsLink, PartialRecordsWaitQuietlyWithinTheTimeOut)
{
    constexpr uint32_t kTimeoutMs = 800;
    struct Case {
        const char *mode;
        int value; // the answer's value, -1 when none comes
    };
    const Case cases[] = {{"header1", -1}, {"half", -1}, {"header", -1}, {"split", 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        RawTlsSlave slave(c.mode);
        if (!slave.Port()) GTEST_SKIP() << "no /usr/bin/python3 to run the raw TLS slave";
        CConfigData config = Config(slave.Port());
        config.PutUInt(u"IO.TimeoutMs", kTimeoutMs);
        config.PutUInt(u"IO.RecoverPeriodSec", 60);
        ASSERT_EQ(Create(config), S_OK);
        ASSERT_TRUE(WaitFor([&] { return StateOf(link) == IO_LINK_CONNECTED; }, 5000));
        double cpu = ThreadCpuSeconds();
        auto start = Clock::now();
        EXPECT_EQ(Exchange(7), c.value);
        int64_t ms = MsSince(start);
        cpu = ThreadCpuSeconds() - cpu;
        // With the time-out at 800 ms, an exchange without an answer has to last between 780 and
        // 1000 ms. The split record is answered earlier, so it has the upper bound only.
        EXPECT_LT(ms, kTimeoutMs + 200);
        if (c.value < 0) {
            EXPECT_GE(ms, kTimeoutMs - 20);
        }
        EXPECT_LT(cpu, 0.1) << ms << " ms";
        link->Close();
        link->Release();
        // Each round has its own slave and link. The pointer is cleared so that TearDown does not
        // release the last link a second time.
        link = nullptr;
    }
}

TEST_F(TlsLink, IdleCloseAndReopenResumeTheSession)
{
    ModeLogCapture log;
    TlsSlave slave;
    CConfigData c = Config(slave.Port());
    c.PutInt(u"IO.InactivityEnable", 1);
    c.PutUInt(u"IO.InactivityPeriodSec", 1);
    ASSERT_EQ(Create(c), S_OK);
    ASSERT_TRUE(WaitFor([&] { return StateOf(link) == IO_LINK_CONNECTED; }));
    // In TLS 1.3 session tickets follow the handshake and are taken in by a read. This exchange
    // supplies that read, so there is a session to resume after the idle close.
    EXPECT_EQ(Exchange(1), 1);
    ASSERT_TRUE(WaitFor([&] { return host.HasEvent(kEventIdleClosed); }, 2500));
    EXPECT_EQ(Exchange(2), 2);
    EXPECT_EQ(slave.Handshakes(), 2);
    EXPECT_EQ(slave.Resumed(), 1);
    EXPECT_TRUE(log.Contains(", session resumed)")) << log.All();
}

TEST_F(TlsLink, RefusedHandshakeIsAFailedConnectThatRecoversAndGivesUp)
{
    ModeLogCapture log;
    TlsSlave slave("other-slave");
    CConfigData c = Config(slave.Port());
    c.PutUInt(u"IO.RecoverPeriodSec", 0);
    c.PutInt(u"IO.GiveUpEnable", 1);
    c.PutUInt(u"IO.GiveUpTries", 2);
    ASSERT_EQ(Create(c), S_OK);
    ASSERT_TRUE(WaitFor([&] { return StateOf(link) == 3 && host.HasEvent(kEventGaveUp); }, 4000));
    int failures = 0;
    for (const auto &e : host.Events())
        if (e.type == kEventConnectFailed) {
            ++failures;
            EXPECT_EQ(e.text, "Ethernet: TLS handshake with 127.0.0.1:" + std::to_string(slave.Port()) +
                                  " failed (unable to get local issuer certificate)");
        }
    EXPECT_EQ(failures, 2);
    // The master rejects the slave's certificate, so SSL_accept never returns 1 and the slave
    // counts no handshake.
    EXPECT_EQ(slave.Handshakes(), 0);
    EXPECT_EQ(Exchange(1), -1);
}

// A new TLS 1.3 session that the slave closes before its first answer was
// refused, not lost: a failed connect, counted until the link gives up.
TEST_F(TlsLink, CloseBeforeTheFirstAnswerIsAFailedConnectThatGivesUp)
{
    ModeLogCapture log;
    RawTlsSlave slave("close");
    if (!slave.Port()) GTEST_SKIP() << "no /usr/bin/python3 to run the raw TLS slave";
    CConfigData c = Config(slave.Port());
    c.PutUInt(u"IO.RecoverPeriodSec", 0);
    c.PutInt(u"IO.GiveUpEnable", 1);
    c.PutUInt(u"IO.GiveUpTries", 2);
    ASSERT_EQ(Create(c), S_OK);
    // A TLS 1.3 client finishes its side before it can learn of a refusal, so the link may show as
    // connected here. The exchange brings the refusal to light; the loop repeats this until state
    // 3, for at most 100 rounds.
    for (int i = 0; i < 100 && StateOf(link) != 3; ++i) {
        WaitFor([&] { return StateOf(link) == IO_LINK_CONNECTED || StateOf(link) == 3; }, 2000);
        EXPECT_EQ(Exchange(uint16_t(i)), -1);
    }
    EXPECT_EQ(StateOf(link), 3u) << log.All();
    const std::string line = "Ethernet: TLS handshake with 127.0.0.1:" + std::to_string(slave.Port()) +
                             " failed (the slave closed the connection right after the handshake; it may not accept "
                             "the master's certificate)";
    int failures = 0, lost = 0;
    for (const auto &e : host.Events()) {
        if (e.type == kEventConnectFailed) {
            ++failures;
            EXPECT_EQ(e.text, line);
        }
        if (e.type == kEventLost) ++lost;
    }
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(lost, 0) << log.All();
    EXPECT_TRUE(host.HasEvent(kEventGaveUp));
    EXPECT_FALSE(log.Contains("TLS receive failed")) << log.All();
    EXPECT_FALSE(log.Contains("session resumed")) << log.All();
}

TEST_F(TlsLink, SettingsItCannotUseFailTheCreation)
{
    ModeLogCapture log;
    // Nothing has to listen on port 1: both configurations are expected to be refused at creation,
    // before a link exists.
    CConfigData noKey = Config(1);
    noKey.PutStr(u"IO.Ethernet.TLS.KeyFile", u"");
    EXPECT_EQ(Create(noKey), E_INVALIDARG);
    EXPECT_TRUE(log.Contains("TLS needs the master's certificate")) << log.All();
    CConfigData accept = Config(1);
    accept.PutInt(u"IO.Ethernet.AcceptConnection", 1);
    EXPECT_EQ(Create(accept), E_INVALIDARG);
    EXPECT_TRUE(log.Contains("accepting a connection needs the TCP transport")) << log.All();
    EXPECT_EQ(link, nullptr);
}

} // namespace
