// drvhost in a pipeline: a command whose output was closed (`poll | head`)
// ends as ordinary tools do, after stopping communication.
#pragma once

#include <atomic>
#include <thread>

// The exit status of a program that SIGPIPE ended.
constexpr int kOutputClosedExit = 141;

// Whether writing standard output (flushed here) failed because its pipe has
// no reader left.
bool OutputClosed();

// Watches standard output from a thread of its own while it lives, so that a
// command learns of a closed pipe while it waits, not only at its next write.
class OutputWatch {
public:
    // Not watching: no thread, the output counts as open until Check finds it closed.
    explicit OutputWatch(bool watching = true);
    ~OutputWatch();
    OutputWatch(const OutputWatch &) = delete;
    OutputWatch &operator=(const OutputWatch &) = delete;
    bool Closed() const { return m_closed.load(std::memory_order_relaxed); }
    // A write just failed: the watch counts the output closed when the pipe's is.
    void Check();

private:
    std::atomic<bool> m_closed{false};
    int m_wake[2] = {-1, -1}; // written to end the watch
    std::thread m_thread;
};
