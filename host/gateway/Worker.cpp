/*
 * Polls one device for the gateway and carries out its write requests in the same process. RunPoll
 * drives everything through two callbacks: one prints a JSON line after each cycle, the other
 * waits on standard input and answers each request it reads with a JSON line. Writes run inside
 * the wait callback, so they use the same HostContext as the polling without a second thread.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Gateway.h"
#include "JsonOut.h"
#include "WriteValues.h"

namespace {

// Reads the write requests that came on standard input, each as it is whole.
class RequestReader {
public:
    // Waits up to limit for input; false once standard input is closed.
    bool Wait(std::chrono::milliseconds limit, std::vector<std::string> &lines)
    {
        pollfd p{0, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(limit.count()));
        // A timeout and a poll cut short by a signal both count as no input, so the caller goes on
        // and can look at g_interrupted.
        if (n <= 0) return true;
        char buf[65536];
        ssize_t got = read(0, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return false;
        if (got > 0) m_pending.append(buf, static_cast<size_t>(got));
        // A read may end in the middle of a line: "a\nb" yields "a" and keeps "b" until its
        // newline comes.
        for (size_t eol; (eol = m_pending.find('\n')) != std::string::npos;) {
            lines.push_back(m_pending.substr(0, eol));
            m_pending.erase(0, eol + 1);
        }
        if (m_pending.size() > (1u << 20)) m_pending.clear(); // no line is that long
        return true;
    }

private:
    std::string m_pending;
};

// The write of `drvhost write`: the texts parsed against the operation, then
// WriteValue or WriteBlock; a refused text sends nothing.
Json Write(HostContext &ctx, const Json &request)
{
    // The request's "write" member is echoed so that the sender can match the answer. The request
    // must be an object, because value() throws on other types.
    Json answer{{"write", request.value("write", Json())}};
    const Json &n = request.value("n", Json());
    const Json &values = request.value("values", Json());
    uint16_t tag[4];
    // The count is later narrowed to 16 bits, where 65536 values would become 0.
    bool shaped = n.is_array() && n.size() == 4 && values.is_array() && !values.empty() && values.size() <= 65535;
    for (size_t i = 0; shaped && i < 4; ++i) {
        // Negative numbers and fractions fail the type test, and the range is tested before the
        // cast. All four entries of tag are set whenever shaped is still true after this loop.
        shaped = n[i].is_number_unsigned() && n[i].get<uint64_t>() <= 65535;
        if (shaped) tag[i] = static_cast<uint16_t>(n[i].get<uint64_t>());
    }
    std::vector<std::string> texts;
    for (size_t i = 0; shaped && i < values.size(); ++i) {
        // Values must come as JSON strings: "1.50" passes, a bare 1.50 is malformed.
        shaped = values[i].is_string();
        if (shaped) texts.push_back(values[i].get<std::string>());
    }
    if (!shaped) {
        answer["ok"] = false;
        answer["error"] = "malformed write request";
        return answer;
    }
    HVALUE value = hvCreate();
    std::string refusal;
    // Parsing comes before the request is built, so a bad text ends here with the value handle
    // released and no call made.
    if (!ParseWriteValues(ctx, tag[1], texts, value, refusal)) {
        hvRelease(value);
        answer["ok"] = false;
        answer["error"] = refusal;
        return answer;
    }
    IOTagRequest r;
    InitRequest(r, texts.size() == 1 ? WriteValue : WriteBlock, tag, static_cast<uint16_t>(texts.size()), 0);
    HVALUE status = hvCreate();
    r.value = value;
    r.status = status;
    bool ok = CallIO(ctx, r, value) == 1;
    answer["ok"] = ok;
    if (!ok) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(LastCapturedStatus()));
        std::vector<std::string> reasons = CapturedReasons();
        std::string error =
            std::string(hex) + " " + (reasons.empty() ? StatusMeaning(LastCapturedStatus()) : ReasonsText(reasons));
        char text[2048];
        // The status text is added only when the call left a string that is not empty. It has to
        // be read before the handle is released below.
        if (hvGetType(status) == HV_STR && hvGetSTR(status, text, sizeof text) && text[0])
            error += std::string(" (status text: ") + text + ")";
        answer["error"] = error;
        std::fprintf(stderr, "drvhost: write failed: %s\n", error.c_str());
    }
    hvRelease(status);
    hvRelease(value);
    return answer;
}

} // namespace

int RunGatewayWorker(HostContext &ctx, const std::vector<std::string> &args)
{
    if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && args[2] != "--check")) {
        std::fprintf(stderr, "drvhost: gateway-worker needs TAGFILE PERIOD_MS [--check]\n");
        return 2;
    }
    // A check ends before the tag file and period are looked at, which lets CheckDevice pass
    // /dev/null as the tag file.
    if (args.size() == 3) return 0;
    PollOptions options;
    char *end = nullptr;
    unsigned long period = std::strtoul(args[1].c_str(), &end, 10);
    // "10s" fails because end stops at the s, and "-5" wraps to a huge number above the limit of
    // one day (86400000 ms).
    if (args[1].empty() || *end || period == 0 || period > 86400000) {
        std::fprintf(stderr, "drvhost: gateway-worker: period '%s' is not a number of milliseconds\n", args[1].c_str());
        return 2;
    }
    options.periodMs = static_cast<uint32_t>(period);
    options.cycleDone = [](uint64_t cycle, uint64_t requests, uint64_t failed, double seconds) {
        Json line{{"cycle_end", cycle}, {"requests", requests}, {"failed", failed}, {"seconds", seconds}};
        std::printf("%s\n", JsonText(line).c_str());
        // Standard output to a pipe is fully buffered, so without the flush the reader would get
        // the line late.
        std::fflush(stdout);
    };
    RequestReader reader;
    options.wait = [&](std::chrono::milliseconds limit) {
        std::vector<std::string> lines;
        // The gateway gone: end as on SIGTERM, after the cycle in flight.
        if (!reader.Wait(limit, lines)) g_interrupted = SIGTERM;
        for (const std::string &line : lines) {
            // Parsing without exceptions: a line that is not a JSON object is skipped and gets no
            // answer.
            Json request = Json::parse(line, nullptr, false);
            if (request.is_discarded() || !request.is_object()) continue;
            std::printf("%s\n", JsonText(Write(ctx, request)).c_str());
            std::fflush(stdout);
        }
    };
    int rc = RunPoll(ctx, args[0], options);
    // Asked to end by the gateway: a clean end.
    return g_interrupted ? 0 : rc;
}
