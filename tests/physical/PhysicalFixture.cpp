/*
 * Support code for tests of the physical links: call counting, exact reads and writes, a loopback
 * socket peer, a pair of linked ptys and a ready configuration. Definitions of recv, send, poll
 * and the clock functions take the place of the C library's, count calls on threads that asked for
 * it and forward them. LoopbackPeer runs a handler on its own thread, for which AnswerTcpRequests
 * supplies a ready loop.
 */
#include "PhysicalFixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {
// The switch and the counts exist once per thread, so calls made by other threads don't disturb a
// measurement.
thread_local bool t_counting = false;
thread_local SyscallCounts t_counts;

// RTLD_NEXT finds the definition after the one in this module. A plain lookup could return the
// wrapper itself, which would then call itself without end.
template <typename F> F Next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

// With a 64-bit time_t on a 32-bit target the headers route these calls to
// the C library's 64-bit entry points, so the definitions below take their
// names and must forward to them, not to the old 32-bit ones.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
constexpr const char *kClockGettime = "__clock_gettime64";
constexpr const char *kGettimeofday = "__gettimeofday64";
constexpr const char *kTime = "__time64";
#else
constexpr const char *kClockGettime = "clock_gettime";
constexpr const char *kGettimeofday = "gettimeofday";
constexpr const char *kTime = "time";
#endif
} // namespace

// Interposed on the library's calls; they forward to the C library.
extern "C" __attribute__((visibility("default"))) ssize_t recv(int fd, void *buf, size_t n, int flags)
{
    // The static makes the lookup happen only on the first call; later calls go straight to the
    // saved pointer.
    static auto real = Next<ssize_t (*)(int, void *, size_t, int)>("recv");
    if (t_counting) ++t_counts.recv;
    return real(fd, buf, n, flags);
}

extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    static auto real = Next<ssize_t (*)(int, const void *, size_t, int)>("send");
    if (t_counting) ++t_counts.send;
    return real(fd, buf, n, flags);
}

extern "C" __attribute__((visibility("default"))) int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    static auto real = Next<int (*)(struct pollfd *, nfds_t, int)>("poll");
    // ReadExact and the other helpers below call poll through this wrapper too, so on a counting
    // thread their calls are included.
    if (t_counting) ++t_counts.poll;
    return real(fds, n, timeout);
}

// The clock readings are no system calls (the vDSO serves them) but are
// counted the same way.
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
    static auto real = Next<int (*)(clockid_t, struct timespec *)>(kClockGettime);
    if (t_counting) ++t_counts.clock;
    return real(clock, ts);
}

extern "C" __attribute__((visibility("default"))) int gettimeofday(struct timeval *tv, void *tz) noexcept
{
    static auto real = Next<int (*)(struct timeval *, void *)>(kGettimeofday);
    if (t_counting) ++t_counts.clock;
    return real(tv, tz);
}

extern "C" __attribute__((visibility("default"))) time_t time(time_t *out) noexcept
{
    static auto real = Next<time_t (*)(time_t *)>(kTime);
    if (t_counting) ++t_counts.clock;
    return real(out);
}

// Clears the counts when switching off as well as on, so read ThreadSyscalls() before calling this
// with false.
void CountSyscallsOnThisThread(bool on)
{
    t_counts = SyscallCounts{};
    t_counting = on;
}

// Refers to the calling thread's own counts; another thread calling this gets a different object.
SyscallCounts &ThreadSyscalls() { return t_counts; }

// Returns -1 if the directory can't be opened. The listing includes the descriptor that opendir
// itself uses, hence the subtraction.
int CountOpenFds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1; // the directory itself
}

// The limit of ms covers the whole read, not each piece. Returns false on timeout, end of stream
// or a read error, and bytes taken up to then are not put back.
bool ReadExact(int fd, uint8_t *dst, size_t n, int ms)
{
    auto start = Clock::now();
    size_t done = 0;
    while (done < n) {
        int left = ms - int(MsSince(start));
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of at most 50 ms; an empty or interrupted wait goes back to the deadline
        // check.
        if (poll(&p, 1, std::min(left, 50)) <= 0) continue;
        ssize_t r = read(fd, dst + done, n - done);
        if (r <= 0) {
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return false;
        }
        done += size_t(r);
    }
    return true;
}

// Makes a single write and reports a short one as failure, without sending the rest.
bool WriteAll(int fd, const Bytes &bytes) { return write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }

// The id goes out high byte first. The sixth byte is the number of bytes after it: 6 here, and 5
// in TcpAnswer.
Bytes TcpRequest(uint16_t tid) { return {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}; }

Bytes TcpAnswer(uint16_t tid, uint16_t value)
{
    return {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, 5, 1, 3, 2, uint8_t(value >> 8), uint8_t(value)};
}

// Reads the 12 bytes that TcpRequest builds and returns their id, 0 to 65535, so -1 is free to
// mean failure. The remaining bytes are not checked.
int ReadTcpRequest(int fd, int ms)
{
    uint8_t req[12];
    if (!ReadExact(fd, req, sizeof req, ms)) return -1;
    return req[0] << 8 | req[1];
}

// Echoes each request's id as the answer's value, so a caller can match the two. The 200 ms limit
// lets the loop notice Stopping() on a quiet connection.
void AnswerTcpRequests(int fd, LoopbackPeer &peer)
{
    while (!peer.Stopping()) {
        int tid = ReadTcpRequest(fd, 200);
        if (tid < 0) {
            pollfd p{fd, POLLIN, 0};
            // A failed read may be just a timeout. Peeking tells a closed connection from waiting
            // data without consuming a byte.
            if (poll(&p, 1, 0) > 0) {
                char c;
                if (recv(fd, &c, 1, MSG_PEEK) <= 0) return; // closed by the link
            }
            continue;
        }
        WriteAll(fd, TcpAnswer(uint16_t(tid), uint16_t(tid)));
    }
}

LoopbackPeer::LoopbackPeer(Handler handler, int type, uint16_t port) : m_handler(std::move(handler)), m_type(type)
{
    m_fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) ADD_FAILURE() << "bind " << strerror(errno);
    socklen_t len = sizeof a;
    // With port 0 the system picks a free port, so the number actually bound has to be read back.
    getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
    m_port = ntohs(a.sin_port);
    if (type == SOCK_STREAM) listen(m_fd, 8);
    // Started last, because Run() uses the socket set up above.
    m_thread = std::thread([this] { Run(); });
}

// A socket other than a stream goes to the handler directly, once, and the handler must watch
// Stopping() itself. Stream connections are served one after another; each is closed here when its
// handler returns, so the handler must not close it.
void LoopbackPeer::Run()
{
    if (m_type != SOCK_STREAM) {
        m_handler(m_fd, *this);
        return;
    }
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++m_connections;
        m_handler(c, *this);
        close(c);
    }
}

void LoopbackPeer::Stop()
{
    m_stop = true;
    // The thread must end before the socket is closed, or it could use a descriptor number already
    // given to something else. The join waits for a running handler to return.
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

PtyPair::PtyPair()
{
    if (access("/usr/bin/socat", X_OK) != 0) return;
    // The process id and the low bits of the object's address help keep the link names of several
    // pairs apart.
    std::string base =
        "/tmp/phys_" + std::to_string(getpid()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFF);
    a = base + "_a";
    b = base + "_b";
    std::string ea = "pty,raw,echo=0,link=" + a, eb = "pty,raw,echo=0,link=" + b;
    const char *argv[] = {"socat", ea.c_str(), eb.c_str(), nullptr};
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, "/usr/bin/socat", &actions, nullptr, const_cast<char **>(argv), environ) == 0) m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    struct stat st;
    // socat creates the links some time after it starts. If they don't both appear in time, the
    // child is ended and reaped, and the pair is marked as not running.
    if (m_pid > 0 && !WaitFor([&] { return stat(a.c_str(), &st) == 0 && stat(b.c_str(), &st) == 0; }, 3000)) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    if (m_pid > 0) {
        // Keeping both ends open prevents a hang-up on the pty when a test closes its own
        // descriptor, so the line can be opened again. O_NOCTTY stops it from becoming the
        // controlling terminal.
        m_holdA = open(a.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        m_holdB = open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
}

PtyPair::~PtyPair()
{
    if (m_holdA >= 0) close(m_holdA);
    if (m_holdB >= 0) close(m_holdB);
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

// Points a link at a peer on this machine, typically a LoopbackPeer's port, with recovery enabled
// and its period set to 1 second.
CConfigData EthernetConfig(uint16_t port, uint32_t timeoutMs)
{
    CConfigData c;
    c.PutStr(u"IO.Type", u"Ethernet");
    c.PutStr(u"IO.Ethernet.MainIP", u"127.0.0.1");
    c.PutUInt(u"IO.Ethernet.MainPort", port);
    c.PutUInt(u"IO.TimeoutMs", timeoutMs);
    c.PutInt(u"IO.RecoverEnable", 1);
    c.PutUInt(u"IO.RecoverPeriodSec", 1);
    return c;
}
