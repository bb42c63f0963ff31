/*
 * Reads a list of tags over and over and shows their values until Ctrl-C or the cycle limit.
 * RunWatch cuts the arguments into one segment per address, turns each into a WatchTag and only
 * then starts the driver, so bad arguments end the run before the link is used. A full cycle makes
 * one request per tag and stores the result in its WatchTag, which carries the last value and the
 * error count into the next cycle. Csv, json and redirected text are printed tag by tag; text on a
 * terminal is redrawn in place after the cycle. A failed read is counted and the loop goes on.
 */
#include "Watch.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "AnswerBytes.h"
#include "CommandKit.h"
#include "Messages.h"
#include "Options.h"
#include "ParseNumber.h"
#include "PlainAddress.h"
#include "ValueFormat.h"

namespace {

// One address and what is kept of it between cycles. shown and hex stay from the last good read
// when a read fails.
struct WatchTag {
    std::string label;
    uint16_t n[4] = {};
    // 0 means a single value, otherwise the number of elements in a block.
    uint16_t count = 0;
    std::string shown; // the decoded value as last shown
    std::string hex;
    bool changed = false;
    bool failed = false;
    uint64_t errors = 0;
    std::string lastError;
    ElementPlaces places;
};

int WatchUsage(const std::string &message)
{
    std::fprintf(stderr, "drvhost: watch: %s (drvhost --help shows the usage)\n", message.c_str());
    return 2;
}

// These take one value and belong to the address before them.
bool IsTagOption(const std::string &a)
{
    return a == "--as" || a == "--order" || a == "--base" || a == "--id" || a == "--count";
}

// Stops at the first word that isn't a number up to 65535: "1 3 100 0 --count 5" gives 4.
size_t LeadingNumbers(const std::vector<std::string> &segment)
{
    size_t k = 0;
    unsigned long long v;
    while (k < segment.size() && ParseUnsigned(segment[k], 65535, v)) ++k;
    return k;
}

std::string Join(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

std::string FailureText() { return CapturedFailure().Line(true); }

} // namespace

// Returns 2 for bad arguments, 1 if the start or even one read failed, else 0.
int RunWatch(HostContext &ctx, const std::vector<std::string> &args)
{
    uint32_t periodMs = 1000;
    // 0 means no limit, so --cycles 0 is refused.
    uint64_t cycleLimit = 0;
    bool hex = false;
    std::vector<std::vector<std::string>> segments;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        unsigned long long v;
        if (a == "--period" || a == "--cycles" || IsTagOption(a)) {
            if (i + 1 >= args.size()) return WatchUsage(a + " needs a value");
        }
        if (a == "--period") {
            if (!ParseUnsigned(args[++i], 0xFFFFFFFFull, v))
                return WatchUsage("--period '" + args[i] + "' is not a number of milliseconds");
            periodMs = static_cast<uint32_t>(v);
        } else if (a == "--cycles") {
            if (!ParseUnsigned(args[++i], 0xFFFFFFFFull, v) || v == 0)
                return WatchUsage("--cycles '" + args[i] + "' must be a positive number");
            cycleLimit = v;
        } else if (a == "--hex") {
            hex = true;
        } else if (IsTagOption(a)) {
            // An option and its value go to the latest address, so there has to be one already.
            if (segments.empty()) return WatchUsage(a + " before the first address");
            segments.back().push_back(a);
            segments.back().push_back(args[++i]);
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            return WatchUsage("unexpected argument '" + a + "'");
        } else if (LooksLikePlainAddress(a) || segments.empty() || LooksLikePlainAddress(segments.back()[0]) ||
                   LeadingNumbers(segments.back()) >= 4) {
            // A new address starts when the word is a plain address or when the last one is
            // complete: a plain address takes one word, a numeric one four. So hr:100 1 3 0 1 5
            // gives "hr:100", "1 3 0 1" and a third segment that begins with "5".
            segments.push_back({a});
        } else {
            segments.back().push_back(a);
        }
    }
    if (segments.empty()) return WatchUsage("needs an address (such as hr:100, or N1 N2 N3 N4)");

    std::vector<WatchTag> tags;
    for (std::vector<std::string> &segment : segments) {
        WatchTag t;
        t.label = Join(segment);
        std::string error;
        // TakeTagNumbers removes the words it uses, so the label and this copy are made first.
        const std::vector<std::string> typed = segment;
        if (!TakeTagNumbers(ctx, segment, t.n, error)) return WatchUsage(error);
        for (size_t i = 0; i < segment.size(); ++i) {
            unsigned long long v;
            // Of the words left over, --count with 1 to 65535 is accepted; a 0 ends in the usage
            // error.
            if (segment[i] == "--count" && i + 1 < segment.size() && ParseUnsigned(segment[i + 1], 65535, v) && v) {
                t.count = static_cast<uint16_t>(v);
                ++i;
            } else {
                return WatchUsage("unexpected argument '" + segment[i] + "' of " + t.label);
            }
        }
        t.places = PlacesOf(ctx, typed, t.n, 0);
        tags.push_back(t);
    }

    CheckLinkNamed(ctx);
    ClearCapturedLog();
    if (ctx.plugin.StartComm(0, 0, 0, 0) != 1) {
        ReportFailure(ctx, "drvStartComm failed", 0);
        return 1;
    }
    // Moving the cursor back makes sense only on a terminal; elsewhere text gets one line per
    // read.
    const bool inPlace = ctx.format == OutputFormat::Text && isatty(STDOUT_FILENO);
    std::unique_ptr<AnswerCapture> capture(hex ? new AnswerCapture : nullptr);
    uint64_t cycles = 0, requests = 0, errors = 0;
    std::string lastError;
    bool drawn = false;
    if (ctx.format == OutputFormat::Csv) std::printf("cycle,tag,address,value\n");
    const auto start = std::chrono::steady_clock::now();
    while (!g_interrupted && (!cycleLimit || cycles < cycleLimit)) {
        const auto cycleStart = std::chrono::steady_clock::now();
        ++cycles;
        for (WatchTag &t : tags) {
            if (g_interrupted) break;
            IOTagRequest r;
            InitRequest(r, t.count ? ReadBlock : ReadValue, t.n, t.count ? t.count : 1, 0);
            HVALUE value = hvCreate();
            r.value = value;
            // The capture is shared by all tags, so it is emptied first and holds this answer
            // only.
            if (capture) capture->Clear();
            ++requests;
            bool ok = CallIO(ctx, r, value) == 1;
            t.changed = false;
            t.failed = !ok;
            if (ok) {
                std::string shown = ValueJson(value, t.count == 0)["value"].dump();
                // Compared with the last good read: 5, an error, then 5 again is no change. The
                // first cycle has nothing to compare with and is not marked.
                t.changed = cycles > 1 && shown != t.shown;
                t.shown = shown;
                if (capture) {
                    bool bits = false;
                    // Sets bits, so it needs a statement of its own before HexWords takes the
                    // flag.
                    std::vector<uint8_t> data = capture->DataBytes(ctx, bits);
                    t.hex = JoinWords(HexWords(data, bits));
                }
            } else {
                ++t.errors;
                ++errors;
                t.lastError = FailureText();
                lastError = t.label + ": " + t.lastError;
            }
            if (ctx.format == OutputFormat::Csv) {
                // One row per element; a failed read leaves its value empty.
                const uint32_t n = ok ? ElementCount(value) : 1;
                for (uint32_t i = 0; i < n; ++i)
                    std::printf("%llu,%s,%u,%s\n", static_cast<unsigned long long>(cycles), CsvField(t.label).c_str(),
                                t.places.At(i), ok ? CsvValue(ElementValueJson(value, i)).c_str() : "");
            } else if (ctx.format == OutputFormat::Json && ok && t.count) {
                // A block: one object per element, as read gives it; the raw words with the first.
                const uint32_t n = ElementCount(value);
                for (uint32_t i = 0; i < n; ++i) {
                    Json line{{"tag", t.label},
                              {"cycle", cycles},
                              {"ok", true},
                              {"address", t.places.At(i)},
                              {"value", ElementValueJson(value, i)},
                              {"type", ElementTypeName(value, i)},
                              {"quality", hvGetQuality(value)},
                              {"time", IsoTime(hvGetTimeStampDouble(value))}};
                    if (capture && i == 0) line["hex"] = t.hex;
                    std::printf("%s\n", JsonText(line).c_str());
                }
            } else if (ctx.format == OutputFormat::Json) {
                Json line{{"tag", t.label}, {"cycle", cycles}, {"ok", ok}};
                if (t.places.known) line["address"] = t.places.At(0);
                if (ok) {
                    line.update(ValueJson(value, t.count == 0));
                    if (capture) line["hex"] = t.hex;
                } else {
                    line["error"] = t.lastError;
                }
                std::printf("%s\n", JsonText(line).c_str());
            } else if (!inPlace) {
                std::printf("cycle %llu %s %s%s%s\n", static_cast<unsigned long long>(cycles), t.label.c_str(),
                            ok ? t.shown.c_str() : ("error: " + t.lastError).c_str(),
                            t.hex.empty() || !ok ? "" : "  hex: ", ok ? t.hex.c_str() : "");
            }
            // Has to follow the printing above, which still reads the elements from value.
            hvRelease(value);
        }
        // A cycle cut short by Ctrl-C isn't drawn, since the tags after the break still hold the
        // previous cycle. The drawing is tags.size() + 2 lines high, so with three tags the next
        // cycle moves up five.
        if (inPlace && !g_interrupted) {
            // Header, one line per tag, the last error: moved back over and rewritten.
            if (drawn) std::printf("\x1b[%zuA", tags.size() + 2);
            std::printf("\x1b[Kcycle %llu, every %u ms, errors %llu (Ctrl-C ends)\n",
                        static_cast<unsigned long long>(cycles), periodMs, static_cast<unsigned long long>(errors));
            for (const WatchTag &t : tags) {
                char mark = t.failed ? '!' : t.changed ? '*' : ' ';
                std::string body = t.failed ? "error" : t.shown;
                if (!t.failed && !t.hex.empty()) body += "  hex: " + t.hex;
                std::printf("\x1b[K%c %-28s %s  (errors %llu)\n", mark, t.label.c_str(), body.c_str(),
                            static_cast<unsigned long long>(t.errors));
            }
            std::printf("\x1b[Klast error: %s\n", lastError.empty() ? "none" : lastError.c_str());
            drawn = true;
        }
        std::fflush(stdout);
        // Leaves before the wait, so the last cycle doesn't cost another period.
        if (cycleLimit && cycles >= cycleLimit) break;
        // The period runs from the start of the cycle: with 1000 ms and reads taking 300, the wait
        // is 700. A cycle longer than the period is followed at once by the next, and lost time
        // isn't made up.
        auto due = cycleStart + std::chrono::milliseconds(periodMs);
        // Sleeps at most 50 ms at a time, so Ctrl-C is noticed soon even with a long period.
        while (!g_interrupted && std::chrono::steady_clock::now() < due)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                due - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    }
    capture.reset();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "watch: cycles=%llu requests=%llu errors=%llu seconds=%.3f\n",
                 static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(requests),
                 static_cast<unsigned long long>(errors), seconds);
    if (!lastError.empty()) std::fprintf(stderr, "watch: last error: %s\n", lastError.c_str());
    ctx.plugin.StopComm(0, 0, 0, 0);
    return errors ? 1 : 0;
}
