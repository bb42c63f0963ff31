// drvhost's shared pieces: the loaded driver, output format, driver log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "Plugin.h"
#include "driverapi.h"
#include "tessel.h"

enum class OutputFormat { Text, Json, Csv };

struct HostContext {
    Plugin plugin;
    OutputFormat format = OutputFormat::Text;
    // Values as the driver log writes them (--format log): a block in one line.
    bool driverLogForm = false;
    HVALUE settings = 0;
    // Float and double writes take NaN and infinities only when asked for
    // (--allow-nonfinite): typed by mistake they would reach the plant.
    bool allowNonFinite = false;
    // The command that talks to a slave, when neither --target nor IO.Type
    // named its link; empty otherwise (CheckLinkNamed).
    std::string linkMissing;
};

// Lines the driver logged since the last ClearCapturedLog (the host captures
// them to explain failures).
void StartLogCapture();
void ClearCapturedLog();
std::vector<std::string> CapturedLog();
// A thread's own capture (true) for the calls it makes, or back to the shared one.
void CaptureOnThisThread(bool own);
// Status of the last failed drvIO call since ClearCapturedLog, or 0x80004005.
int32_t LastCapturedStatus();
// Why the last failed call failed, as the driver found it.
CallFailureInfo LastCapturedFailure();
// The captured lines that explain a failure (the driver's own messages,
// without the trace lines).
std::vector<std::string> CapturedReasons();
// Those lines in one text, the first cause first.
std::string ReasonsText(const std::vector<std::string> &reasons);

// One drvIO call on a tag; value is filled for reads.
int32_t CallIO(HostContext &ctx, IOTagRequest &request, HVALUE value);
void InitRequest(IOTagRequest &r, uint16_t service, const uint16_t n[4], uint16_t count, uint16_t first);

// Prints a failure: status in hex, meaning, the driver's reasons and the
// status text left in the request's status handle.
void ReportFailure(HostContext &ctx, const std::string &what, HVALUE statusText);

struct PollOptions {
    uint32_t periodMs = 1000;
    uint64_t cycles = 0; // 0 = until interrupted
    bool merge = true;
    bool quiet = false;
    uint32_t parallel = 1; // requests of a cycle at once, each from its own thread
    // A host that runs the poll for others: told of each cycle's end, and
    // given the waits between cycles for its own work (at most the time given;
    // it returns early when its stop asks the poll to end).
    std::function<void(uint64_t cycle, uint64_t requests, uint64_t failedRequests, double seconds)> cycleDone;
    std::function<void(std::chrono::milliseconds)> wait;
    // Tag lines from memory instead of the tag file.
    const std::string *tagText = nullptr;
    // A host that takes the values itself: each tag's outcome at the end of
    // its cycle (tag: its line's place among the tags), nothing printed,
    // no summary.
    std::function<void(size_t tag, bool ok, HVALUE value, bool block, const std::string &error)> onTag;
    // Called between two requests of a cycle, for work that must not wait
    // for the cycle's end.
    std::function<void()> betweenRequests;
    // Asks the poll to stop as a signal does.
    std::function<bool()> stop;
};
int RunPoll(HostContext &ctx, const std::string &tagFile, const PollOptions &options);
int RunBrowse(HostContext &ctx);
int RunDemo(HostContext &ctx, const std::string &self);
// The number of the SIGINT or SIGTERM that asked the command to stop, or 0;
// set by the signal handler, read by every thread (a lock-free atomic is safe
// in a handler).
extern std::atomic<int> g_interrupted;
static_assert(std::atomic<int>::is_always_lock_free);
