/*
 * Runs the Ethernet link against peers on the loopback interface and checks what its caller can
 * observe: link state, host events, log lines, exchange results and system-call counts. A test
 * starts a peer or picks a port, fills a config, creates the link and waits for the state it
 * needs, because connecting goes on in the background. An exchange then sends one 12-byte Modbus
 * TCP read, and the host collects the 11-byte answer through the link, so the host must hold the
 * link pointer before the first transfer. Upper bounds on elapsed time separate a prompt failure
 * from one that waited for a time-out.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LoopbackPort.h"
#include "PhysicalFixture.h"

namespace {

// StateOf gives 4 while an accepting link has no slave, and 3 once the configured number of tries
// is used up.
constexpr uint32_t kStateListening = 4;
constexpr uint32_t kStateGivenUp = 3;
// Type 3, a failed connection attempt, has no name here; GivesUpAfterTheConfiguredTries compares
// it as a number.
constexpr int32_t kEventConnected = 1, kEventLost = 2, kEventGaveUp = 4, kEventSwitched = 5, kEventIdleClosed = 6;

// Connects to the loopback port, from the given loopback source address.
int ConnectTo(uint16_t port, const char *from = nullptr)
{
    // The caller owns the descriptor returned, and after -1 there is nothing left to close. A
    // failed socket() needs no branch of its own, since bind or connect on -1 fails too.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        // The port stays 0, so the kernel picks the local port and only the source address is
        // fixed.
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, from, &src.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) < 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Holds one link per test, with its host and counters. TearDown runs after the locals of the test
// body are destroyed, so a link still open then outlives the test's peers and log captures.
class EthernetLink : public ::testing::Test {
protected:
    void TearDown() override { Drop(); }
    // The host gets the link only after the factory returns, as it reads answers through that
    // pointer. When the config is refused the link stays null, and Drop then has nothing to do.
    HRESULT32 Create(CConfigData config)
    {
        HRESULT32 hr = CreateEthernetInterface(config, &host, &link);
        host.link = link;
        return hr;
    }
    // Close comes before Release because Release gives up the fixture's reference. Setting the
    // pointer to null lets a test drop the link itself and TearDown call this again.
    void Drop()
    {
        if (link) {
            link->Close();
            link->Release();
        }
        link = nullptr;
    }
    bool Connected(int ms = 3000)
    {
        // Polls the state until it is connected; false means that ms milliseconds passed without
        // it.
        return WaitFor([&] { return StateOf(link) == IO_LINK_CONNECTED; }, ms);
    }
    // One read of a holding register; the answer's value, or -1.
    int Exchange(uint16_t tid, HRESULT32 *status = nullptr)
    {
        CBuffer tx, rx;
        Bytes req = TcpRequest(tid);
        tx.Append(req.data(), req.size());
        HRESULT32 hr = link->Transfer(&tx, &rx, &stats);
        // Stored before the checks below, so a caller can tell a failed transfer from an answer of
        // the wrong length, which both return -1.
        if (status) *status = hr;
        // An answer to a one-register read has 11 bytes: nine up to and including the byte count,
        // then the register with its high byte first. Bytes 01 02 give 0x0102 = 258. A register
        // lies in 0..65535, so -1 cannot be mistaken for a value.
        if (Failed(hr) || rx.GetSize() != 11) return -1;
        return rx[9] << 8 | rx[10];
    }

    TestHost host;
    IIOInterface *link = nullptr;
    // Adds up over the exchanges of one test, so expected counts are totals and not per exchange.
    CStats stats;
};

TEST_F(EthernetLink, ConnectsInTheBackgroundAndExchanges)
{
    LoopbackPeer peer(AnswerTcpRequests);
    ASSERT_EQ(Create(EthernetConfig(peer.Port())), S_OK);
    ASSERT_TRUE(Connected());
    // The peer answers with the transaction id as the register value, so an answer matched to the
    // wrong request shows up as a wrong number.
    EXPECT_EQ(Exchange(7), 7);
    EXPECT_EQ(Exchange(8), 8);
    EXPECT_EQ(stats.framesSent, 2u);
    EXPECT_EQ(stats.framesReceived, 2u);
    // Two answers of 11 bytes each.
    EXPECT_EQ(stats.bytesReceived, 22u);

    HVALUE v = hvCreate();
    // The pair 0, 2 reads the link state as a number, 2 when connected. An unknown second number
    // (9) and an unknown first one (5) are both refused with E_NOTIMPL.
    EXPECT_EQ(link->ReadTag(0, 2, nullptr, v), S_OK);
    int32_t state = -1;
    EXPECT_TRUE(hvGetI32(v, &state));
    EXPECT_EQ(state, 2);
    EXPECT_EQ(link->ReadTag(0, 9, nullptr, v), E_NOTIMPL);
    EXPECT_EQ(link->ReadTag(5, 0, nullptr, v), E_NOTIMPL);
    hvRelease(v);
}

TEST_F(EthernetLink, ConnectingStateAndPromptCloseWhileTheSynGoesUnanswered)
{
    // A listener whose accept queue is full leaves further connects pending.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // bind was given port 0, so the port the kernel chose has to be read back before the fillers
    // and the link can use it.
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    listen(lfd, 0);
    std::vector<int> fillers;
    // Even a backlog of 0 can admit a connection, so several fillers are needed to use up the
    // queue. They are non-blocking, as a connect left pending would otherwise hang the test here.
    for (int i = 0; i < 4; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(f);
    }
    // Gives the fillers' handshakes time to occupy the queue before the link tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // The 5000 ms time-out is ten times the 500 ms allowed to Drop below, so a Close that sat out
    // the connect could not pass.
    ASSERT_EQ(Create(EthernetConfig(ntohs(a.sin_port), 5000)), S_OK);
    uint32_t state = 0;
    EXPECT_EQ(link->GetLinkState(&state), IO_S_CONNECTING);
    EXPECT_EQ(state, 1u);
    HRESULT32 hr = S_OK;
    auto start = Clock::now();
    EXPECT_EQ(Exchange(1, &hr), -1);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_LT(MsSince(start), 50) << "transfers fail fast while connecting";

    // Leaves the link's background connect time to be under way, so that Close has something to
    // interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    start = Clock::now();
    Drop();
    EXPECT_LT(MsSince(start), 500) << "Close must not wait for the connect time-out";
    for (int f : fillers) close(f);
    close(lfd);
}

TEST_F(EthernetLink, SilentSlaveFailsWithinTheTimeout)
{
    ModeLogCapture log;
    LoopbackPeer peer([](int fd, LoopbackPeer &p) {
        // Any result but -2 goes round again: requests are read and none is answered, while the
        // connection stays open.
        while (!p.Stopping() && ReadTcpRequest(fd, 100) != -2) {
        }
    });
    ASSERT_EQ(Create(EthernetConfig(peer.Port(), 300)), S_OK);
    ASSERT_TRUE(Connected());
    auto start = Clock::now();
    HRESULT32 hr = S_OK;
    EXPECT_EQ(Exchange(1, &hr), -1);
    EXPECT_EQ(hr, E_FAIL);
    // The configured time-out is 300 ms. The lower bound shows that the link really waited, with
    // 10 ms of slack, and the upper bound that it waited only once.
    EXPECT_GE(MsSince(start), 290);
    EXPECT_LT(MsSince(start), 450);
    // The host asks for the answer byte by byte, so the message says 0 of 1 and not 0 of 11.
    EXPECT_TRUE(
        log.Contains("127.0.0.1:" + std::to_string(peer.Port()) + ": time-out, 0 of 1 bytes received within 300 ms"))
        << log.All();
    EXPECT_EQ(StateOf(link), IO_LINK_CONNECTED) << "a time-out keeps the connection";
    EXPECT_EQ(stats.failures, 1u);
}

TEST_F(EthernetLink, LateAnswerIsNotTakenForTheNextOne)
{
    // Exchange 1 gives up after 200 ms, the answer 111 arrives at about 300 ms, and exchange 2
    // starts at about 450 ms with those bytes already waiting. Getting 2 back means the link threw
    // the stale answer away before it read its own.
    LoopbackPeer peer([](int fd, LoopbackPeer &p) {
        int first = ReadTcpRequest(fd, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        WriteAll(fd, TcpAnswer(uint16_t(first), 111)); // too late
        AnswerTcpRequests(fd, p);
    });
    ASSERT_EQ(Create(EthernetConfig(peer.Port(), 200)), S_OK);
    ASSERT_TRUE(Connected());
    EXPECT_EQ(Exchange(1), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(Exchange(2), 2);
}

// The exchange's thread reads its answer without the lock; any other reader
// waits until the exchange is over and cannot take bytes of its answer.
TEST_F(EthernetLink, ReaderOfAnotherThreadWaitsForTheExchange)
{
    // Starts a second reader from inside the callback, when the exchange is certainly in progress.
    // The intruder gets 50 ms to return from GetBytes; whether it did is sampled before the answer
    // is read. doneDuringExchange starts as true, so the test also fails if the callback never
    // runs.
    struct IntrudingHost : TestHost {
        std::thread intruder;
        std::atomic<bool> intruderDone{false};
        bool doneDuringExchange = true;
        HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *sent) override
        {
            intruder = std::thread([this] {
                uint8_t b;
                link->GetBytes(&b, 1);
                intruderDone = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            doneDuringExchange = intruderDone;
            return TestHost::IOReceiveBuffer(receive, sent);
        }
    } intruding;
    LoopbackPeer peer(AnswerTcpRequests);
    CConfigData config = EthernetConfig(peer.Port(), 200);
    // Calls the factory directly, because Create would pass the fixture's own host and the
    // overriding callback would not run.
    ASSERT_EQ(CreateEthernetInterface(config, &intruding, &link), S_OK);
    intruding.link = link;
    ASSERT_TRUE(Connected());
    EXPECT_EQ(Exchange(3), 3);
    // The thread must be joined before its object is destroyed, or the program terminates. The
    // join also waits for GetBytes to come back once the exchange has let it in.
    intruding.intruder.join();
    EXPECT_FALSE(intruding.doneDuringExchange);
}

TEST_F(EthernetLink, ClosedMidFrameFailsAtOnceAndRecoversAfterRestart)
{
    // Kept outside the inner block so that the second peer can listen on the same port, the one
    // the link goes on trying.
    uint16_t port;
    {
        LoopbackPeer peer([](int fd, LoopbackPeer &) {
            ReadTcpRequest(fd, 2000);
            Bytes half = TcpAnswer(1, 1);
            // Only 5 of the 11 bytes go out before the handler returns and the connection ends, so
            // the link is left waiting in the middle of a frame.
            half.resize(5);
            WriteAll(fd, half);
        });
        port = peer.Port();
        // With a time-out of 2000 ms, failing within 500 ms can only come from noticing the close.
        ASSERT_EQ(Create(EthernetConfig(port, 2000)), S_OK);
        ASSERT_TRUE(Connected());
        auto start = Clock::now();
        EXPECT_EQ(Exchange(1), -1);
        EXPECT_LT(MsSince(start), 500) << "a closed connection does not wait for the time-out";
        EXPECT_TRUE(host.HasEvent(kEventLost));
        EXPECT_NE(StateOf(link), IO_LINK_CONNECTED);
        start = Clock::now();
        EXPECT_EQ(Exchange(2), -1);
        EXPECT_LT(MsSince(start), 20) << "fail fast between recovery attempts";
    }
    LoopbackPeer restarted(AnswerTcpRequests, SOCK_STREAM, port);
    ASSERT_TRUE(Connected(4000));
    EXPECT_EQ(Exchange(3), 3);
    // The state turns connected just before the event is reported.
    EXPECT_TRUE(WaitFor([&] { return host.HasEvent(kEventConnected); }, 2000));
}

TEST_F(EthernetLink, BackupAddressAndTheSwitchingTags)
{
    LoopbackPeer main(AnswerTcpRequests), backup(AnswerTcpRequests);
    ClosedLoopbackPort closed;
    CConfigData c = EthernetConfig(closed.Port());
    c.PutInt(u"IO.Ethernet.BackupEnable", 1);
    // A host name instead of a numeric address, so the link has to resolve it.
    c.PutStr(u"IO.Ethernet.BackupIP", u"localhost");
    c.PutUInt(u"IO.Ethernet.BackupPort", backup.Port());
    ASSERT_EQ(Create(c), S_OK);
    ASSERT_TRUE(Connected());
    EXPECT_EQ(Exchange(1), 1);
    EXPECT_EQ(backup.Connections(), 1);
    EXPECT_TRUE(host.HasEvent(kEventSwitched));

    HVALUE v = hvCreate();
    int32_t selected = -1;
    // The pair 4, 0 holds the selected address: 0 for main, 1 for backup. It reads 1 here although
    // nobody wrote it, because the link moved over by itself.
    ASSERT_EQ(link->ReadTag(4, 0, nullptr, v), S_OK);
    EXPECT_TRUE(hvGetI32(v, &selected));
    EXPECT_EQ(selected, 1);

    // Switching back to a main address that does not answer falls over to the backup again.
    hvSetI32(v, 0);
    ASSERT_EQ(link->WriteTag(4, 0, nullptr, v), S_OK);
    ASSERT_TRUE(Connected());
    // The link may see the connection before the peer's thread has accepted it.
    EXPECT_TRUE(WaitFor([&] { return backup.Connections() == 2; }, 2000)) << backup.Connections();

    // Only 0 and 1 name an address, so 7 is refused as an argument. The pair 4, 1 can be written
    // but not read.
    hvSetI32(v, 7);
    EXPECT_EQ(link->WriteTag(4, 0, nullptr, v), E_INVALIDARG);
    EXPECT_EQ(link->ReadTag(4, 1, nullptr, v), E_NOTIMPL);
    EXPECT_EQ(link->WriteTag(4, 2, nullptr, v), E_NOTIMPL);
    hvRelease(v);
    (void)main;
}

TEST_F(EthernetLink, SwitchTagMovesBetweenLiveAddresses)
{
    LoopbackPeer main(AnswerTcpRequests), backup(AnswerTcpRequests);
    CConfigData c = EthernetConfig(main.Port());
    c.PutInt(u"IO.Ethernet.BackupEnable", 1);
    c.PutStr(u"IO.Ethernet.BackupIP", u"127.0.0.1");
    c.PutUInt(u"IO.Ethernet.BackupPort", backup.Port());
    ASSERT_EQ(Create(c), S_OK);
    ASSERT_TRUE(Connected());
    // Lets the peer's thread accept the first connection before the link is moved away, so that it
    // is counted.
    EXPECT_TRUE(WaitFor([&] { return main.Connections() == 1; }, 2000)) << main.Connections();
    HVALUE v = hvCreate();
    hvSetI32(v, 1);
    // A write to 4, 1 moves to the other address: main to backup, back to main, then to backup
    // again. The read of 4, 0 overwrites v, so the three passes write 1, 1 and 0, and the move
    // happens with either value.
    for (int expectBackup : {1, 0, 1}) {
        ASSERT_EQ(link->WriteTag(4, 1, nullptr, v), S_OK);
        ASSERT_TRUE(Connected());
        EXPECT_EQ(Exchange(5), 5);
        int32_t selected = -1;
        link->ReadTag(4, 0, nullptr, v);
        hvGetI32(v, &selected);
        EXPECT_EQ(selected, expectBackup);
    }
    // Main was connected at the start and in the second pass, backup in the first and third. The
    // exchange in each pass was answered by the peer's thread, so these connections are already
    // accepted and no wait is needed.
    EXPECT_EQ(main.Connections(), 2);
    EXPECT_EQ(backup.Connections(), 2);
    hvRelease(v);
}

TEST_F(EthernetLink, SelectingBackupWithoutOneFails)
{
    ModeLogCapture log;
    LoopbackPeer peer(AnswerTcpRequests);
    ASSERT_EQ(Create(EthernetConfig(peer.Port())), S_OK);
    HVALUE v = hvCreate();
    hvSetI32(v, 1);
    // The value 1 is valid in itself, so the result is E_FAIL and not E_INVALIDARG. Selecting the
    // backup and switching over fail alike.
    EXPECT_EQ(link->WriteTag(4, 0, nullptr, v), E_FAIL);
    EXPECT_EQ(link->WriteTag(4, 1, nullptr, v), E_FAIL);
    EXPECT_TRUE(log.Contains("Ethernet: no backup address enabled"));
    hvRelease(v);
}

TEST_F(EthernetLink, AcceptsTheSlavesConnectionAndANewerOneReplacesIt)
{
    uint16_t port = UnusedLoopbackPort();
    // Port 0 is accepted as the slave's port here because the link listens instead of connecting;
    // without AcceptConnection it would be refused.
    CConfigData c = EthernetConfig(0);
    c.PutInt(u"IO.Ethernet.AcceptConnection", 1);
    c.PutUInt(u"IO.Ethernet.ListenPort", port);
    ASSERT_EQ(Create(c), S_OK);
    EXPECT_EQ(StateOf(link), kStateListening);
    EXPECT_EQ(Exchange(1), -1);

    int slaves[2];
    for (int i = 0; i < 2; ++i) {
        slaves[i] = ConnectTo(port);
        ASSERT_GE(slaves[i], 0);
        // Waits on the number of events, one for each accepted connection. The state would not do
        // for the second slave, as it is already connected from the first.
        ASSERT_TRUE(WaitFor([&] { return int(host.Events().size()) == i + 1; }));
        ASSERT_EQ(StateOf(link), IO_LINK_CONNECTED);
    }
    // Only the newer connection gets an answer, so reading 42 shows that the request went there.
    // The thread is needed because Exchange blocks until the answer comes.
    std::thread slave([&] {
        int tid = ReadTcpRequest(slaves[1], 2000);
        if (tid >= 0) WriteAll(slaves[1], TcpAnswer(uint16_t(tid), 42));
    });
    EXPECT_EQ(Exchange(9), 42);
    slave.join();
    char c1;
    // recv returning 0 means that the other end closed the connection in an orderly way, with no
    // data before it.
    EXPECT_EQ(recv(slaves[0], &c1, 1, 0), 0) << "the older connection is closed";
    close(slaves[1]);
    // Once its slave has gone the link returns to listening. It may take several rounds until the
    // link has noticed the close, so the exchange is repeated.
    EXPECT_TRUE(WaitFor([&] { return Exchange(10) == -1 && StateOf(link) == kStateListening; }));
    close(slaves[0]);
}

TEST_F(EthernetLink, AcceptModeTakesOnlyTheConfiguredSlave)
{
    ModeLogCapture log;
    uint16_t port = UnusedLoopbackPort();
    CConfigData c = EthernetConfig(0);
    c.PutStr(u"IO.Ethernet.MainIP", u"127.0.0.2");
    c.PutInt(u"IO.Ethernet.AcceptConnection", 1);
    c.PutUInt(u"IO.Ethernet.ListenPort", port);
    ASSERT_EQ(Create(c), S_OK);

    int stranger = ConnectTo(port, "127.0.0.1");
    ASSERT_GE(stranger, 0);
    // The text stops at the colon, as the stranger's port is chosen by the kernel.
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Ethernet: refused a connection from 127.0.0.1:"); }));
    EXPECT_EQ(StateOf(link), kStateListening);
    char c1;
    EXPECT_EQ(recv(stranger, &c1, 1, 0), 0) << "the stranger's connection is closed";
    close(stranger);

    int slave = ConnectTo(port, "127.0.0.2");
    ASSERT_GE(slave, 0);
    EXPECT_TRUE(WaitFor([&] { return StateOf(link) == IO_LINK_CONNECTED; }));
    close(slave);
}

TEST_F(EthernetLink, UdpSendsOneDatagramPerFrame)
{
    LoopbackPeer peer(
        [](int fd, LoopbackPeer &p) {
            while (!p.Stopping()) {
                pollfd q{fd, POLLIN, 0};
                // The short wait lets the loop look at Stopping about every 20 ms when no datagram
                // comes.
                if (poll(&q, 1, 20) <= 0) continue;
                uint8_t buf[300];
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
                // A request is 12 bytes. A frame split over datagrams, or two joined in one, gets
                // no answer, and the exchange then fails.
                if (n != 12) continue;
                Bytes a = TcpAnswer(uint16_t(buf[0] << 8 | buf[1]), 77);
                sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
            }
        },
        SOCK_DGRAM);
    CConfigData c = EthernetConfig(peer.Port());
    c.PutStr(u"IO.Ethernet.Transport", u"udp");
    ASSERT_EQ(Create(c), S_OK);
    ASSERT_TRUE(Connected());
    EXPECT_EQ(Exchange(3), 77);
    // The first wait has the whole time-out: no clock reading beside the exchange's own.
    CountSyscallsOnThisThread(true);
    EXPECT_EQ(Exchange(4), 77);
    SyscallCounts counts = ThreadSyscalls();
    CountSyscallsOnThisThread(false);
    EXPECT_EQ(counts.send, 1);
    EXPECT_EQ(counts.clock, 1);
}

// A datagram the slave's host refused fails that send only: one line, and
// the link stays connected for the next frame.
TEST_F(EthernetLink, UdpRefusedSendFailsWithoutEndingTheLink)
{
    const uint16_t port = UnusedLoopbackPort();
    CConfigData c = EthernetConfig(port);
    c.PutStr(u"IO.Ethernet.Transport", u"UDP");
    ASSERT_EQ(Create(c), S_OK);
    // Connecting a UDP socket sends nothing, so the link counts as connected even though no one
    // listens on the port.
    ASSERT_TRUE(Connected());
    IIOPipelined *pipelined = nullptr;
    ASSERT_EQ(link->QueryInterface(IID_IIOPipelined, reinterpret_cast<void **>(&pipelined)), S_OK);
    ModeLogCapture log;
    const Bytes req = TcpRequest(1);
    // The port-unreachable answer to one datagram fails the next send.
    HRESULT32 hr = S_OK;
    // The first datagram leaves without error; the refusal comes back afterwards and waits on the
    // socket for the next call. SendWhole is used because it does not read, whereas the receive of
    // an exchange could take the error first. Twenty rounds with 10 ms pauses allow about 200 ms
    // for it.
    for (int i = 0; i < 20 && Succeeded(hr); ++i) {
        hr = pipelined->SendWhole(req.data(), uint32_t(req.size()), &stats);
        if (Succeeded(hr)) usleep(10000);
    }
    pipelined->Release();
    EXPECT_EQ(hr, E_FAIL);
    const std::string line = "127.0.0.1:" + std::to_string(port) + ": send failed (" + strerror(ECONNREFUSED) + ")";
    EXPECT_TRUE(log.Contains(line)) << log.All();
    EXPECT_FALSE(log.Contains("connection lost")) << log.All();
    EXPECT_EQ(StateOf(link), IO_LINK_CONNECTED);
    EXPECT_FALSE(host.HasEvent(kEventLost));
}

TEST_F(EthernetLink, EchoOfTheRequestIsDropped)
{
    LoopbackPeer peer([](int fd, LoopbackPeer &) {
        uint8_t req[12];
        while (ReadExact(fd, req, sizeof req, 1000)) {
            Bytes both(req, req + sizeof req);
            Bytes a = TcpAnswer(uint16_t(req[0] << 8 | req[1]), 5);
            // Echo and answer leave in one write of 12 + 11 = 23 bytes, so the link must drop
            // exactly the first 12 and keep the rest of what it received.
            both.insert(both.end(), a.begin(), a.end());
            WriteAll(fd, both);
        }
    });
    CConfigData c = EthernetConfig(peer.Port());
    c.PutInt(u"IO.Ethernet.SupressEcho", 1);
    ASSERT_EQ(Create(c), S_OK);
    ASSERT_TRUE(Connected());
    EXPECT_EQ(Exchange(1), 5);
    // A second round shows that no bytes of the first echo or answer were left behind.
    EXPECT_EQ(Exchange(2), 5);
}

TEST_F(EthernetLink, ExchangeCostsSendRecvAndBufferedBytesNoCall)
{
    LoopbackPeer peer(AnswerTcpRequests);
    ASSERT_EQ(Create(EthernetConfig(peer.Port())), S_OK);
    ASSERT_TRUE(Connected());
    // Outside an exchange there is no reader of its answer.
    EXPECT_EQ(IOAnswerReaderFor(&host), nullptr);
    // A second host that takes no part in the exchange; asking for a reader on its behalf must
    // give none.
    TestHost other;
    host.otherHost = &other;
    // The answer is read byte by byte; one recv, which waits by itself, serves
    // all eleven, through GetBytes or through the link's reader of the answer,
    // which only the host of the exchange gets. One clock reading gives the
    // deadline and the last use.
    for (uint16_t tid : {1, 2, 3}) {
        // Ids 1 and 2 read through GetBytes, id 3 through the link's reader, and the same counts
        // must hold for both ways.
        host.throughReader = tid == 3;
        CountSyscallsOnThisThread(true);
        int value = Exchange(tid);
        SyscallCounts counts = ThreadSyscalls();
        CountSyscallsOnThisThread(false);
        EXPECT_EQ(value, tid);
        EXPECT_EQ(counts.send, 1);
        EXPECT_EQ(counts.poll, 0);
        EXPECT_EQ(counts.recv, 1);
        EXPECT_EQ(counts.clock, 1);
        EXPECT_TRUE(host.sawReader);
        EXPECT_FALSE(host.sawReaderOfOther);
    }
    EXPECT_EQ(IOAnswerReaderFor(&host), nullptr);
}

// An exchange that carries its own answer's handler: the link's reader comes
// as the handler's argument, the host's IOReceiveBuffer is not called, no
// reader is found through the thread, the clock reading comes back to the
// caller and none is left for IOExchangeTime; the system calls stay those of
// one request.
TEST_F(EthernetLink, ExchangeHandsItsReaderAndTimeToItsHandler)
{
    // Both flags start at the value that fails the test, so a handler that is never called cannot
    // pass. GrowAlloc makes room for 11 bytes inside the receive buffer and ReadAnswer fills it in
    // place.
    struct Handler final : IIOAnswerHandler {
        const IIOHost *host = nullptr;
        bool readerGiven = false, readerOnThread = true;
        HRESULT32 OnAnswer(CBuffer *receive, CBuffer *, IIOAnswerReader *reader) override
        {
            readerGiven = reader != nullptr;
            readerOnThread = IOAnswerReaderFor(host) != nullptr;
            if (!reader) return E_POINTER;
            uint8_t *p;
            if (Failed(receive->GrowAlloc(11, &p))) return E_OUTOFMEMORY;
            return reader->ReadAnswer(p, 11);
        }
    };
    LoopbackPeer peer(AnswerTcpRequests);
    ASSERT_EQ(Create(EthernetConfig(peer.Port())), S_OK);
    ASSERT_TRUE(Connected());
    void *exchange = nullptr;
    ASSERT_EQ(link->QueryInterface(IID_IIOExchange, &exchange), S_OK);
    auto *x = static_cast<IIOExchange *>(exchange);
    IOExchangeTime(); // takes what an earlier exchange of this thread left
    for (uint16_t tid : {4, 5}) {
        Handler handler;
        handler.host = &host;
        CBuffer tx, rx;
        Bytes req = TcpRequest(tid);
        tx.Append(req.data(), req.size());
        // This reading and the one after the exchange bracket the time handed back. Both are taken
        // while counting is off, so they do not add to the single clock call expected.
        const int64_t before = IOSteadyNs();
        int64_t at = 0;
        CountSyscallsOnThisThread(true);
        EXPECT_EQ(x->Exchange(&tx, &rx, &stats, &handler, &at), S_OK);
        SyscallCounts counts = ThreadSyscalls();
        CountSyscallsOnThisThread(false);
        const int64_t after = IOSteadyNs();
        ASSERT_EQ(rx.GetSize(), 11u);
        EXPECT_EQ(rx[9] << 8 | rx[10], tid);
        EXPECT_TRUE(handler.readerGiven);
        EXPECT_FALSE(handler.readerOnThread);
        EXPECT_FALSE(host.sawReader); // the host was not called
        EXPECT_GE(at, before);
        EXPECT_LE(at, after);
        EXPECT_EQ(counts.send, 1);
        EXPECT_EQ(counts.recv, 1);
        EXPECT_EQ(counts.clock, 1);
        // Nothing of it stays with the thread.
        const double wall = etGetTimeDouble();
        // With nothing left over, IOExchangeTime gives the present time, which is not earlier than
        // wall; 0.001 allows a millisecond of difference between the readings. A stored time would
        // be that of the exchange, taken before wall.
        EXPECT_GE(IOExchangeTime(), wall - 0.001);
    }
    // Without a handler there is no exchange, and nothing is sent.
    CBuffer tx, rx;
    Bytes req = TcpRequest(6);
    tx.Append(req.data(), req.size());
    // Starts at 1 so that the 0 expected below proves the call wrote it even though it failed.
    int64_t at = 1;
    EXPECT_EQ(x->Exchange(&tx, &rx, &stats, nullptr, &at), E_POINTER);
    EXPECT_EQ(at, 0);
    x->Release();
    // The link still works after the refused call, and the ordinary path through the host is
    // unaffected.
    EXPECT_EQ(Exchange(7), 7);
}

TEST_F(EthernetLink, AConnectionThatReachesItselfIsRefused)
{
    // The local port is the slave's port and nothing listens there: the kernel
    // joins the socket to itself, and each request would read back as its answer.
    ModeLogCapture log;
    uint16_t port = UnusedLoopbackPort();
    CConfigData c = EthernetConfig(port);
    c.PutInt(u"IO.Ethernet.MainLocalPortEnable", 1);
    c.PutUInt(u"IO.Ethernet.MainLocalPort", port);
    // One try is enough: the refused self-connection counts as a failed attempt, so the give-up
    // event follows directly and the test has a definite end to wait for.
    c.PutInt(u"IO.GiveUpEnable", 1);
    c.PutUInt(u"IO.GiveUpTries", 1);
    ASSERT_EQ(Create(c), S_OK);
    ASSERT_TRUE(WaitFor([&] { return host.HasEvent(kEventGaveUp); }, 2000));
    EXPECT_NE(StateOf(link), IO_LINK_CONNECTED);
    EXPECT_TRUE(log.Contains("Ethernet: the connection to 127.0.0.1:" + std::to_string(port) +
                             " reached itself (nothing listens there), closed"));
    EXPECT_EQ(Exchange(1), -1);
}

TEST_F(EthernetLink, GivesUpAfterTheConfiguredTries)
{
    ClosedLoopbackPort closed;
    CConfigData c = EthernetConfig(closed.Port());
    // A period of 0 removes the pause between attempts, so three of them fit easily into the 2 s
    // wait.
    c.PutUInt(u"IO.RecoverPeriodSec", 0);
    c.PutInt(u"IO.GiveUpEnable", 1);
    c.PutUInt(u"IO.GiveUpTries", 3);
    ASSERT_EQ(Create(c), S_OK);
    // The state changes just before the event is reported: wait for both.
    ASSERT_TRUE(WaitFor([&] { return StateOf(link) == kStateGivenUp && host.HasEvent(kEventGaveUp); }, 2000));
    int failures = 0;
    for (const auto &e : host.Events())
        if (e.type == 3) {
            ++failures;
            // qemu-user passes SO_ERROR on in the host's errno numbers, which differ on MIPS.
            if (!std::getenv("VARNEL_EMULATOR")) {
                EXPECT_EQ(e.error, ECONNREFUSED);
            }
        }
    // One failure event per try, with no fourth attempt after giving up.
    EXPECT_EQ(failures, 3);
}

TEST_F(EthernetLink, IdleConnectionClosesAndTheNextTransferReopensIt)
{
    LoopbackPeer peer(AnswerTcpRequests);
    CConfigData c = EthernetConfig(peer.Port());
    c.PutInt(u"IO.InactivityEnable", 1);
    c.PutUInt(u"IO.InactivityPeriodSec", 1);
    ASSERT_EQ(Create(c), S_OK);
    ASSERT_TRUE(Connected());
    EXPECT_EQ(Exchange(1), 1);
    // The idle period is 1 s, counted from the last use, and the wait leaves 1.5 s beyond it.
    ASSERT_TRUE(WaitFor([&] { return host.HasEvent(kEventIdleClosed); }, 2500));
    EXPECT_EQ(StateOf(link), IO_LINK_CONNECTED) << "an idled link stays usable";
    // The transfer itself brings the connection back. It does not fail fast as it would after a
    // lost connection.
    EXPECT_EQ(Exchange(2), 2);
    // The state never showed the idle close, so the second accepted connection is the proof that
    // the socket was really closed and reopened.
    EXPECT_EQ(peer.Connections(), 2);
}

TEST_F(EthernetLink, FramesGoToTheLogAsHexOrText)
{
    LoopbackPeer peer(AnswerTcpRequests);
    ASSERT_EQ(Create(EthernetConfig(peer.Port())), S_OK);
    ASSERT_TRUE(Connected());
    {
        ModeLogCapture log(1);
        // The id 0x0102 appears twice in the answer, as its first two bytes and as the register
        // value in its last two.
        Exchange(0x0102);
        EXPECT_TRUE(log.Contains("TX: 01 02 00 00 00 06 01 03 00 00 00 01")) << log.All();
        EXPECT_TRUE(log.Contains("RX: 01 02 00 00 00 05 01 03 02 01 02")) << log.All();
    }
    {
        ModeLogCapture log(2);
        // In text mode printable bytes stand as characters and the others as hex in angle
        // brackets. The id 0x4142 therefore starts the line as AB.
        Exchange(0x4142);
        EXPECT_TRUE(log.Contains("TX: AB<00><00><00><06><01><03><00><00><00><01>")) << log.All();
    }
}

// One setting the link must refuse, with the text expected in the log. A null text means that
// number is stored; otherwise the text is stored and number is not used.
struct BadSetting {
    const char16_t *key;
    const char16_t *text;
    uint32_t number;
    const char *logged;
};

TEST_F(EthernetLink, RefusesSettingsItCannotUse)
{
    // 70000 is above 65535; cut down to 16 bits it would become 4464, a valid port, so the check
    // has to see the full value.
    const BadSetting cases[] = {
        {u"IO.Ethernet.Transport", u"SCTP", 0, "Ethernet: unknown transport 'SCTP'"},
        {u"IO.Ethernet.MainIP", u"", 0, "Ethernet: no address in IO.Ethernet.MainIP"},
        {u"IO.Ethernet.MainPort", nullptr, 70000, "Ethernet: port 70000 is not valid"},
        {u"IO.Ethernet.MainPort", nullptr, 0, "Ethernet: port 0 is not valid"},
    };
    for (const auto &bad : cases) {
        ModeLogCapture log;
        // The base config is valid, so the one setting replaced below is the only reason for a
        // refusal.
        CConfigData c = EthernetConfig(502);
        if (bad.text)
            c.PutStr(bad.key, bad.text);
        else
            c.PutUInt(bad.key, bad.number);
        EXPECT_EQ(Create(c), E_INVALIDARG) << bad.logged;
        // A refused config hands out no link, so the loop can call Create again without a Drop in
        // between.
        EXPECT_EQ(link, nullptr);
        EXPECT_TRUE(log.Contains(bad.logged)) << log.All();
    }
    // Each of these transports is valid for an outgoing connection; it is the combination with
    // AcceptConnection that is refused.
    for (const char16_t *transport : {u"UDP", u"TLS"}) {
        ModeLogCapture log;
        CConfigData c = EthernetConfig(502);
        c.PutInt(u"IO.Ethernet.AcceptConnection", 1);
        c.PutStr(u"IO.Ethernet.Transport", transport);
        EXPECT_EQ(Create(c), E_INVALIDARG);
        EXPECT_EQ(link, nullptr);
        EXPECT_TRUE(log.Contains("Ethernet: accepting a connection needs the TCP transport")) << log.All();
    }
}

TEST_F(EthernetLink, ReachabilityCheckBeforeConnecting)
{
    LoopbackPeer peer(AnswerTcpRequests);
    CConfigData c = EthernetConfig(peer.Port());
    c.PutInt(u"IO.Ethernet.PingEnable", 1);
    // Two tries of 200 ms stay well below the 3 s that Connected waits.
    c.PutUInt(u"IO.Ethernet.PingTimeoutMs", 200);
    c.PutUInt(u"IO.Ethernet.PingTries", 2);
    ASSERT_EQ(Create(c), S_OK);
    ASSERT_TRUE(Connected());
    EXPECT_EQ(Exchange(1), 1);
}

TEST(PhysicalLayers, NoDescriptorLeaks)
{
    // Counted before the peer starts and again after its block ends, so the descriptors of the
    // peer must be gone as well as those of the links.
    int before = CountOpenFds();
    {
        LoopbackPeer peer(AnswerTcpRequests);
        // Each round builds four links that end in different states: connected over TCP, UDP,
        // listening for a slave, and still failing against a closed port.
        for (int round = 0; round < 3; ++round) {
            TestHost host;
            IIOInterface *links[4] = {};
            ClosedLoopbackPort closed;
            CConfigData tcp = EthernetConfig(peer.Port()), udp = EthernetConfig(peer.Port()),
                        accept = EthernetConfig(0), refused = EthernetConfig(closed.Port());
            udp.PutStr(u"IO.Ethernet.Transport", u"UDP");
            accept.PutInt(u"IO.Ethernet.AcceptConnection", 1);
            accept.PutUInt(u"IO.Ethernet.ListenPort", UnusedLoopbackPort());
            ASSERT_EQ(CreateEthernetInterface(tcp, &host, &links[0]), S_OK);
            ASSERT_EQ(CreateEthernetInterface(udp, &host, &links[1]), S_OK);
            ASSERT_EQ(CreateEthernetInterface(accept, &host, &links[2]), S_OK);
            ASSERT_EQ(CreateEthernetInterface(refused, &host, &links[3]), S_OK);
            host.link = links[0];
            // Only the TCP link is waited for; the others are torn down in whatever state they
            // have reached.
            ASSERT_TRUE(WaitFor([&] { return StateOf(links[0]) == IO_LINK_CONNECTED; }));
            CConfigData serial;
            serial.PutStr(u"IO.Serial.Device", u"/nonexistent/tty");
            IIOInterface *none = nullptr;
            // A creation that fails must not leave a descriptor behind either.
            EXPECT_LT(CreateSerialInterface(serial, &host, &none), 0);
            links[3]->Release(); // without Close, as a destroyed IO driver does
            for (int i = 0; i < 3; ++i) {
                links[i]->Close();
                links[i]->Release();
            }
        }
    }
    EXPECT_EQ(CountOpenFds(), before);
}

} // namespace
