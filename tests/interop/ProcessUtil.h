// Running the programs and the peers as child processes, bounded in time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPort.h"

namespace proc {

// Starts child processes for the interop tests and makes sure that waiting for them ends. Spawn is
// the base: Run adds pipes and a deadline and fills a Result, while PtyPair and Mbsim keep the pid
// and end the child through Stop in their destructors. Servers are awaited in one of two ways, by
// connecting to a known port with WaitForPort or by reading the port they print with
// ReadListeningPort.
struct Result {
    int exitCode = -1; // -1 killed by the time limit or a signal
    std::string out;
    std::string err;
};

inline std::string BuildDir() { return VARNEL_BUILD_DIR; }
inline std::string SourceDir() { return VARNEL_SOURCE_DIR; }

inline bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// With VARNEL_MEMCHECK set, programs under test run under valgrind's memcheck;
// a leak or memory error makes them exit with 99.
inline std::vector<std::string> Memcheck()
{
    if (!std::getenv("VARNEL_MEMCHECK")) return {};
    return {"/usr/bin/valgrind",
            "--quiet",
            "--error-exitcode=99",
            "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect",
            "--show-leak-kinds=definite,indirect"};
}

// Starts an interpreter on each call to try the import; the shell's status is 0 only when that
// worked.
inline bool HavePymodbus()
{
    return Exists("/usr/bin/python3") && std::system("/usr/bin/python3 -c 'import pymodbus' >/dev/null 2>&1") == 0;
}

inline bool HaveSocat() { return Exists("/usr/bin/socat"); }

// Gives the child the passed descriptors as its standard streams. With -1, input comes from
// /dev/null and the outputs are inherited from the test. The caller still owns its own copies and
// has to close them. args[0] must be a full path, since execv does not search PATH.
inline pid_t Spawn(const std::vector<std::string> &args, int stdoutFd = -1, int stderrFd = -1, int stdinFd = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own keeps signals sent to the test's group, such as Ctrl-C in a
        // terminal, from reaching the child directly.
        setpgid(0, 0);
        if (stdinFd >= 0)
            dup2(stdinFd, 0);
        else {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        if (stdoutFd >= 0) dup2(stdoutFd, 1);
        if (stderrFd >= 0) dup2(stderrFd, 2);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit leaves the stdio buffers and exit handlers copied
        // from the test process alone; the parent sees exit code 127.
        _exit(127);
    }
    return pid;
}

inline void Stop(pid_t pid)
{
    // kill() with -1 or 0 would signal a whole set of processes, the test's own group included, so
    // an unset pid or a failed fork must end here.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Allows 100 waits of 20 ms, about 2 s, for an orderly end before SIGKILL. waitpid also reaps
    // the child, so no zombie stays behind.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Runs a program to its end, capturing both outputs; kills it after the limit.
inline Result Run(const std::vector<std::string> &args, int limitMs = 20000, const std::string &input = "")
{
    int out[2], err[2], in[2];
    if (pipe(out) || pipe(err) || pipe(in)) return {};
    pid_t pid = Spawn(args, out[1], err[1], in[0]);
    // The parent must drop its write ends, or the reads below would not see end of file when the
    // child exits and the loop would run to the deadline.
    close(out[1]);
    close(err[1]);
    close(in[0]);
    if (!input.empty()) {
        // The input is written whole before any output is read, so it should be short enough for
        // the pipe to hold.
        ssize_t ignored = write(in[1], input.data(), input.size());
        (void)ignored;
    }
    // Gives the child end of file after the input, or at once when there is none.
    close(in[1]);
    Result r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    bool outOpen = true, errOpen = true;
    // Both pipes are drained in one loop, so a child that fills one of them is not blocked while
    // the other is being read.
    while (outOpen || errOpen) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        if (poll(fds, 2, left) <= 0) continue;
        char buf[4096];
        // A closed write end may report POLLHUP without POLLIN; the read then returns 0 and marks
        // the pipe as finished.
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0)
                r.out.append(buf, n);
            else
                outOpen = false;
        }
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
            ssize_t n = read(err[0], buf, sizeof buf);
            if (n > 0)
                r.err.append(buf, n);
            else
                errOpen = false;
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    // End of file can come shortly before the exit itself, so the status is polled for up to 200
    // times 10 ms. waitpid is tried before the deadline is looked at, so a child that has already
    // ended still gets its real code.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return r;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop(pid);
    // Output captured before the limit is kept; only the exit code tells that the child was
    // stopped.
    r.exitCode = -1;
    return r;
}

inline int FreePort() { return UnusedLoopbackPort(); }

// Success means that a connection was accepted and closed again at once, so the server sees one
// empty connection before the test's own. Each try uses a new socket, 50 ms apart.
inline bool WaitForPort(int port, int limitMs = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A pair of connected ptys made by socat; the links are removed by Stop().
struct PtyPair {
    pid_t pid = -1;
    std::string a, b;
    bool Start(const std::string &tag)
    {
        a = "/tmp/varnel-" + tag + "-" + std::to_string(getpid()) + "-a";
        b = "/tmp/varnel-" + tag + "-" + std::to_string(getpid()) + "-b";
        // Links left by an earlier process with the same pid would satisfy the wait below before
        // socat has made its own.
        unlink(a.c_str());
        unlink(b.c_str());
        int null = open("/dev/null", O_WRONLY);
        pid = Spawn({"/usr/bin/socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, null, null);
        close(null);
        for (int i = 0; i < 200; ++i) {
            if (Exists(a) && Exists(b)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void Stop()
    {
        proc::Stop(pid);
        // Makes a second Stop(), such as the one from the destructor, do nothing.
        pid = -1;
    }
    ~PtyPair() { Stop(); }
};

// A server's first line on standard output, "mbsim: listening on HOST:PORT"
// (or another program's name before the colon), read within 10 s from fd
// (which is closed); the port, 0 when the line did not come.
inline bool ReadListeningPort(int fd, int &port, std::string *firstLine = nullptr)
{
    std::string line;
    pollfd p{fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char c;
    // Polling in steps of 100 ms brings the deadline check round even when nothing is printed.
    while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 100) >= 0) {
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    close(fd);
    if (firstLine) *firstLine = line;
    size_t colon = line.rfind(':');
    port = 0;
    if (line.find(": listening on ") == std::string::npos || colon == std::string::npos) return false;
    port = std::atoi(line.c_str() + colon + 1);
    return port > 0;
}

// mbsim started on a free loopback port; port() after Start().
struct Mbsim {
    pid_t pid = -1;
    int port = 0;
    std::string line;
    bool Start(std::vector<std::string> extra)
    {
        int out[2];
        if (pipe(out)) return false;
        std::vector<std::string> args = {BuildDir() + "/mbsim", "--max-seconds", "120"};
        // Each --tcp or --listen is a server of its own: the free port only when extra gives none.
        bool addressed = false;
        for (const std::string &a : extra) addressed = addressed || a == "--tcp" || a == "--listen" || a == "--serial";
        // Port 0 lets the system choose, and the real number comes back through the printed line.
        if (!addressed) args.insert(args.end(), {"--tcp", "127.0.0.1:0"});
        args.insert(args.end(), extra.begin(), extra.end());
        pid = Spawn(args, out[1]);
        close(out[1]);
        return ReadListeningPort(out[0], port, &line);
    }
    void Stop()
    {
        proc::Stop(pid);
        pid = -1;
    }
    ~Mbsim() { Stop(); }
};

inline bool HaveMosquitto() { return Exists("/usr/sbin/mosquitto") && Exists("/usr/bin/mosquitto_sub"); }

// mosquitto on one loopback port, with the test's lines of configuration;
// stopped and started again on the same port, with other lines if need be.
struct Mosquitto {
    int port = FreePort();
    pid_t pid = -1;
    std::string conf = "/tmp/varnel-mosquitto-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".conf";
    std::string log = conf + ".log";
    bool Start(const std::string &lines = "")
    {
        // Run as root, the broker would leave for a user that cannot read the test's files.
        const passwd *user = getpwuid(getuid());
        std::ofstream(conf) << "listener " << port << " 127.0.0.1\npersistence false\n"
                            << lines << "\nuser " << (user ? user->pw_name : "root") << "\n";
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid = Spawn({"/usr/sbin/mosquitto", "-v", "-c", conf}, out, out);
        close(out);
        return WaitForPort(port);
    }
    void Stop()
    {
        proc::Stop(pid);
        pid = -1;
    }
    ~Mosquitto()
    {
        Stop();
        unlink(conf.c_str());
        unlink(log.c_str());
    }
};

} // namespace proc
