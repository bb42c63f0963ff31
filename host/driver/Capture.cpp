// The driver's log lines and failure statuses, captured to explain a failed call, and the report
// that reads them.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "Host.h"
#include "JsonOut.h"
#include "Messages.h"

namespace {

std::mutex g_logMutex;
std::vector<std::string> g_log;
int32_t g_failedStatus = E_FAIL;
CallFailureInfo g_failure;
std::atomic<bool> g_captured{false};  // a line or a status since the last clear
std::atomic<uint16_t> g_lastSlave{0}; // N1 of the latest drvIO call, for the hint after a failure

// A thread of a parallel poll keeps what its own calls log apart from the others'.
struct ThreadCapture {
    std::vector<std::string> log;
    int32_t failedStatus = E_FAIL;
    CallFailureInfo failure;
};
thread_local std::unique_ptr<ThreadCapture> t_capture;

void CaptureLine(void *, const char *line)
{
    if (ThreadCapture *c = t_capture.get()) {
        if (c->log.size() < 10000) c->log.emplace_back(line);
        return;
    }
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_log.size() < 10000) g_log.emplace_back(line);
    g_captured.store(true, std::memory_order_relaxed);
}

void CaptureStatus(void *, HRESULT32 status, CallFailureInfo failure)
{
    if (ThreadCapture *c = t_capture.get()) {
        c->failedStatus = status;
        c->failure = failure;
        return;
    }
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_failedStatus = status;
    g_failure = failure;
    g_captured.store(true, std::memory_order_relaxed);
}

} // namespace

void StartLogCapture() { LogSetFailureSink(CaptureLine, CaptureStatus, nullptr); }

void CaptureOnThisThread(bool own) { t_capture = own ? std::make_unique<ThreadCapture>() : nullptr; }

void ClearCapturedLog()
{
    if (ThreadCapture *c = t_capture.get()) {
        c->log.clear();
        c->failedStatus = E_FAIL;
        c->failure = {};
        return;
    }
    // Called before every call of a poll; most find nothing to clear.
    if (!g_captured.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.clear();
    g_failedStatus = E_FAIL;
    g_failure = {};
    g_captured.store(false, std::memory_order_relaxed);
}

std::vector<std::string> CapturedLog()
{
    if (t_capture) return t_capture->log;
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log;
}

int32_t LastCapturedStatus()
{
    if (t_capture) return t_capture->failedStatus;
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_failedStatus;
}

CallFailureInfo LastCapturedFailure()
{
    if (t_capture) return t_capture->failure;
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_failure;
}

std::vector<std::string> CapturedReasons()
{
    std::vector<std::string> out;
    for (auto &line : CapturedLog()) {
        if (line.rfind("<==", 0) == 0 || line.rfind("==>", 0) == 0) continue;
        if (line.rfind("TX: ", 0) == 0 || line.rfind("RX: ", 0) == 0) continue; // frames of a trace, not causes
        if (line.find(".Validate = SUCCESS") != std::string::npos) continue;
        if (!InternalLinesShown() && IsInternalLine(line)) continue;
        out.push_back(line);
    }
    return out;
}

std::string ReasonsText(const std::vector<std::string> &reasons)
{
    std::string text;
    for (const std::string &line : reasons) {
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text;
}

int32_t CallIO(HostContext &ctx, IOTagRequest &request, HVALUE value)
{
    g_lastSlave.store(request.n1, std::memory_order_relaxed);
    ClearCapturedLog();
    return ctx.plugin.IO(&request, value);
}

void ReportFailure(HostContext &ctx, const std::string &what, HVALUE statusText)
{
    const FailureReport report = CapturedFailure(statusText);
    if (ctx.format == OutputFormat::Json) {
        std::string error = report.Reason();
        if (!report.statusText.empty()) error += " (status text: " + report.statusText + ")";
        std::printf("%s\n", JsonText(Json{{"ok", false}, {"error", error}, {"status", report.StatusHex()}}).c_str());
    }
    // The driver's reasons first, then what failed with its status.
    for (auto &line : report.reasons) std::fprintf(stderr, "drvhost: driver: %s\n", line.c_str());
    std::fprintf(stderr, "drvhost: %s: status %s (%s)\n", what.c_str(), report.StatusHex().c_str(),
                 StatusMeaning(report.status).c_str());
    if (!report.statusText.empty()) std::fprintf(stderr, "drvhost: status text: %s\n", report.statusText.c_str());
    if (report.status == E_FAIL)
        PrintFailureHint(ctx, NoByteCame(report.failure), g_lastSlave.load(std::memory_order_relaxed),
                         AnsweredBy(report.failure));
}
