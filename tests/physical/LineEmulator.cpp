/*
 * Runs the line emulator script as a child process that offers a master and a slave path, and
 * turns its log into frames. The constructor returns once both paths exist, or leaves Ok() false.
 * The log is read only in Stop(), after the child has ended, so frames are available once, at the
 * end.
 */
#include "LineEmulator.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

LineEmulator::LineEmulator(uint32_t baud, const char *framing)
{
    // Start bit, data bits, optional parity and stop bits: "8N1" gives 10 bits, or 1041667 ns at
    // 9600 baud. It is computed before the early returns, so CharNs() is valid even without an
    // emulator.
    const double bits = 1 + (framing[0] - '0') + (framing[1] == 'N' ? 0 : 1) + std::atof(framing + 2);
    m_charNs = int64_t(bits * 1e9 / baud + 0.5);
    if (access("/usr/bin/python3", X_OK) != 0) return;
    char dir[] = "/tmp/lineemu.XXXXXX";
    if (!mkdtemp(dir)) return;
    m_dir = dir;
    master = m_dir + "/master";
    slave = m_dir + "/slave";
    m_log = m_dir + "/line.log";
    const std::string script = std::string(VARNEL_SOURCE_DIR) + "/tools/lineemu/lineemu.py";
    const std::string rate = std::to_string(baud);
    const char *argv[] = {"python3",     script.c_str(),  "run",        "--master",  master.c_str(), "--slave",
                          slave.c_str(), "--baud",        rate.c_str(), "--framing", framing,        "--log",
                          m_log.c_str(), "--max-seconds", "120",        nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, const_cast<char **>(argv), environ) == 0) m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    struct stat st;
    // Waits at most about 3 seconds, and not at all if the spawn failed.
    for (int i = 0; m_pid > 0 && i < 300; ++i) {
        if (stat(master.c_str(), &st) == 0 && stat(slave.c_str(), &st) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
}

LineEmulator::~LineEmulator()
{
    Stop();
    if (!m_dir.empty()) {
        // rmdir removes only an empty directory, so the log has to go first.
        unlink(m_log.c_str());
        rmdir(m_dir.c_str());
    }
}

std::vector<LineFrame> LineEmulator::Stop()
{
    std::vector<LineFrame> frames;
    if (m_pid <= 0) return frames;
    kill(m_pid, SIGTERM);
    // Waiting for the exit ensures that nothing more is written to the log before it is read.
    waitpid(m_pid, nullptr, 0);
    // Makes a later Stop(), such as the destructor's, return at once instead of signalling a
    // process id that may have been reused.
    m_pid = -1;
    std::ifstream in(m_log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        int64_t start, end;
        char way;
        if (!(row >> start >> end >> way)) continue;
        // Compares twice the gap with three characters to test for 1.5 characters in whole
        // numbers. At 9600 baud 8N1, a gap of up to 1562500 ns joins the byte to the current
        // frame.
        if (!frames.empty() && frames.back().way == way && 2 * (start - frames.back().endNs) <= 3 * m_charNs) {
            frames.back().endNs = end;
            ++frames.back().bytes;
        } else {
            frames.push_back({way, start, end, 1});
        }
    }
    return frames;
}
