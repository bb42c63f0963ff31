// The paced line of tools/lineemu between a master's and a slave's pty, and
// the frames it logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LineFrame {
    char way; // 'M' from the master, 'S' from the slave
    int64_t startNs, endNs;
    size_t bytes;
};

class LineEmulator {
public:
    // Skipped (Ok() false) without /usr/bin/python3.
    LineEmulator(uint32_t baud, const char *framing = "8N1");
    ~LineEmulator();
    bool Ok() const { return m_pid > 0; }
    // Ends the emulator and reads its log: runs of bytes one way, split where
    // the way changes or the line was quiet for more than 1.5 characters.
    std::vector<LineFrame> Stop();
    int64_t CharNs() const { return m_charNs; }
    std::string master, slave;

private:
    std::string m_dir, m_log;
    int m_pid = -1;
    int64_t m_charNs;
};
