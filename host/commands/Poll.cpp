// poll: reads a tag file every period; merges tags into block reads through
// the driver's Normalize, Unnormalize and CastAfterRead, as a real host does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <tuple>
#include <sstream>
#include <thread>

#include "Host.h"
#include "InputFile.h"
#include "JsonOut.h"
#include "Messages.h"
#include "Options.h"
#include "Pipeline.h"
#include "OperationTable.h"
#include "TagLine.h"
#include "ValueFormat.h"

namespace {

// The host's linear spaces: one per key, with the smallest capacity asked.
class SpaceRegistry : public IIOSpaceRegistry {
public:
    struct Space {
        std::vector<uint8_t> key;
        uint32_t capacity;
    };

    HRESULT32 QueryInterface(const IOGUID &, void **out) override
    {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT32 GetSpace(const uint8_t *key, uint32_t keyLength, uint32_t capacity, uint32_t, uint32_t *space) override
    {
        if (!key || !space || keyLength == 0 || keyLength > 64) return E_INVALIDARG;
        std::vector<uint8_t> k(key, key + keyLength);
        for (size_t i = 0; i < m_spaces.size(); ++i) {
            if (m_spaces[i].key == k) {
                m_spaces[i].capacity = std::min(m_spaces[i].capacity, capacity);
                *space = static_cast<uint32_t>(i + 1);
                return S_OK;
            }
        }
        m_spaces.push_back({k, capacity});
        *space = static_cast<uint32_t>(m_spaces.size());
        return S_OK;
    }
    const Space *Find(uint32_t space) const
    {
        return space >= 1 && space <= m_spaces.size() ? &m_spaces[space - 1] : nullptr;
    }

private:
    std::vector<Space> m_spaces;
};

// Kept small: a poll may hold a hundred thousand of them.
// What merged tags share, each kind once: the space of their normalized
// address and their conversion.
struct LinearKind {
    uint32_t space, bit, factor, code;
    bool operator<(const LinearKind &o) const
    {
        return std::tie(space, bit, factor, code) < std::tie(o.space, o.bit, o.factor, o.code);
    }
};
constexpr size_t kMostKinds = 0x10000;

// A tag as the poll keeps it, 32 bytes: its normalized address, and its
// space and conversion by their kind's number.
struct PollTag {
    uint32_t name; // offset of the name in the tag table's names
    uint16_t n[4];
    uint16_t count = 1;
    bool block = false;
    bool merged = false;
    bool ok = false;
    uint16_t kind = 0;    // merged: its LinearKind
    uint32_t address = 0; // merged: the normalized address
    uint32_t extent = 0;  // driver elements the tag covers
    HVALUE value = 0;
};
static_assert(sizeof(PollTag) <= 32);

struct Block {
    uint32_t space;
    uint32_t start;
    uint32_t length;
    IOTagAddress address{};
    std::vector<uint32_t> tags;
};

constexpr uint32_t kMergeGap = 8; // driver elements a block may read in vain to save a request

// names holds every tag's name, each ended by a 0.
bool LoadTags(HostContext &ctx, const std::string &path, const std::string *given, std::vector<PollTag> &tags,
              std::string &names, std::string &error)
{
    const TagRules rules = TagRulesOf(ctx);
    std::string fileText, reason;
    if (!given && !ReadInputFile(path, fileText, reason, kInputFileLimit, InputFiles::PipesToo)) {
        error = "cannot read tag file '" + path + "': " + reason;
        return false;
    }
    const std::string &text = given ? *given : fileText;
    // The lines counted first spare the tag table the copies of its growth;
    // they are taken from the text itself, which is not copied again.
    tags.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::string line;
    int lineNo = 0;
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        line.assign(text, at, eol - at);
        at = eol + 1;
        ++lineNo;
        TagLine read;
        const TagLineRead kind = ReadTagLine(line, read, error, &rules);
        if (kind == TagLineRead::Skip) continue;
        if (kind != TagLineRead::Tag) {
            error = path + ":" + std::to_string(lineNo) + ": " + error;
            return false;
        }
        PollTag t;
        t.name = static_cast<uint32_t>(names.size());
        names.append(read.name).push_back('\0');
        std::copy(read.n, read.n + 4, t.n);
        t.count = read.count;
        t.block = read.block;
        tags.push_back(t);
    }
    names.shrink_to_fit();
    return true;
}

void TagRequest(const PollTag &t, IOTagRequest &r) { InitRequest(r, t.block ? ReadBlock : ReadValue, t.n, t.count, 0); }

// Groups the normalized tags of each space into blocks no longer than the
// space's capacity.
std::vector<Block> PlanBlocks(std::vector<PollTag> &tags, const std::vector<LinearKind> &kinds,
                              const SpaceRegistry &registry)
{
    std::map<uint32_t, std::vector<uint32_t>> bySpace;
    for (size_t i = 0; i < tags.size(); ++i)
        if (tags[i].merged) bySpace[kinds[tags[i].kind].space].push_back(static_cast<uint32_t>(i));
    std::vector<Block> blocks;
    for (auto &[space, members] : bySpace) {
        const SpaceRegistry::Space *s = registry.Find(space);
        uint32_t capacity = s ? s->capacity : 0;
        std::sort(members.begin(), members.end(),
                  [&](uint32_t a, uint32_t b) { return tags[a].address < tags[b].address; });
        Block current{};
        bool open = false;
        for (uint32_t idx : members) {
            const PollTag &t = tags[idx];
            uint32_t begin = t.address, end = begin + t.extent;
            if (t.extent > capacity) {
                tags[idx].merged = false; // larger than a block: read on its own
                continue;
            }
            if (open && begin <= current.start + current.length + kMergeGap &&
                std::max(end, current.start + current.length) - current.start <= capacity) {
                current.length = std::max(end, current.start + current.length) - current.start;
                current.tags.push_back(idx);
                continue;
            }
            if (open) blocks.push_back(current);
            current = Block{};
            current.space = space;
            current.start = begin;
            current.length = t.extent;
            current.tags = {idx};
            open = true;
        }
        if (open) blocks.push_back(current);
    }
    return blocks;
}

// One CSV cell: quoted when it holds a separator, a quote or a line end.
std::string CsvCell(const std::string &text, bool quote = false)
{
    if (!quote && text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string s = "\"";
    for (char c : text) s += c == '"' ? std::string("\"\"") : std::string(1, c);
    return s + "\"";
}

void PrintCsvRow(const PollTag &t, const char *name, const std::string &error)
{
    if (!t.ok) {
        double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::printf("%s,%s,,,%s\n", IsoTime(now).c_str(), CsvCell(name).c_str(), CsvCell(error).c_str());
        return;
    }
    Json v = ValueJson(t.value, !t.block);
    const Json &value = v["value"];
    // A block stays one cell; a string is its text.
    std::string cell =
        value.is_string() ? CsvCell(value.get<std::string>()) : CsvCell(JsonText(value), value.is_structured());
    std::printf("%s,%s,%s,%u,\n", v["time"].get<std::string>().c_str(), CsvCell(name).c_str(), cell.c_str(),
                hvGetQuality(t.value));
}

void PrintTag(HostContext &ctx, const PollTag &t, const char *name, uint64_t cycle, const std::string &error)
{
    if (ctx.format == OutputFormat::Json) {
        Json line{{"tag", name}, {"cycle", cycle}, {"ok", t.ok}};
        if (t.ok)
            line.update(ValueJson(t.value, !t.block));
        else
            line["error"] = error;
        std::printf("%s\n", JsonText(line).c_str());
    } else if (ctx.format == OutputFormat::Csv) {
        PrintCsvRow(t, name, error);
    } else {
        std::printf("  %-24s %s\n", name,
                    t.ok ? ValueTextForm(t.value, !t.block, ctx.driverLogForm).c_str() : ("ERROR " + error).c_str());
    }
}

// Set when a failure of the poll was a time-out in which no byte came.
std::atomic<bool> g_noByteCame{false};
// The slave whose answer came instead of the own one in a failure of the poll.
std::atomic<uint16_t> g_answeredBy{0};

std::string FailureText()
{
    const FailureReport report = CapturedFailure();
    if (NoByteCame(report.failure)) g_noByteCame.store(true, std::memory_order_relaxed);
    if (uint16_t other = AnsweredBy(report.failure)) g_answeredBy.store(other, std::memory_order_relaxed);
    return report.Line();
}

// The first count elements of a block's answer as words; one that cannot be
// read counts as 0.
void ReadWords(HVALUE raw, uint32_t count, std::vector<uint16_t> &words)
{
    words.assign(count, 0);
    for (uint32_t i = 0; i < count;) {
        i += hvGetAtRange(raw, i, count - i, HV_U16, words.data() + i);
        ++i;
    }
}

} // namespace

int RunPoll(HostContext &ctx, const std::string &tagFile, const PollOptions &options)
{
    std::vector<PollTag> tags;
    std::string names;
    std::string error;
    if (!LoadTags(ctx, tagFile, options.tagText, tags, names, error)) {
        std::fprintf(stderr, "drvhost: %s\n", error.c_str());
        return 2;
    }
    CheckLinkNamed(ctx);
    ClearCapturedLog();
    if (ctx.plugin.StartComm(0, 0, 0, 0) != 1) {
        ReportFailure(ctx, "drvStartComm failed", 0);
        return 1;
    }

    IIODriverClass *driver = nullptr;
    IIOTagConverter *converter = nullptr;
    SpaceRegistry registry;
    std::vector<Block> blocks;
    if (options.merge && ctx.plugin.GetDriverObject(&driver) == 1 && driver) {
        driver->QueryInterface(IID_IIOTagConverter, reinterpret_cast<void **>(&converter));
    }
    std::vector<LinearKind> kinds;
    if (converter) {
        std::map<LinearKind, uint16_t> kindNumbers;
        for (PollTag &t : tags) {
            IOTagRequest r;
            TagRequest(t, r);
            IOLinearAddress linear{};
            if (converter->Normalize(&r, &registry, &linear) < 0) continue;
            const LinearKind kind{linear.space, linear.bit, linear.factor, linear.code};
            auto found = kindNumbers.find(kind);
            if (found == kindNumbers.end()) {
                if (kinds.size() == kMostKinds) continue; // read on its own
                found = kindNumbers.emplace(kind, static_cast<uint16_t>(kinds.size())).first;
                kinds.push_back(kind);
            }
            t.kind = found->second;
            t.address = linear.address;
            t.merged = true;
            t.extent = t.count * std::max<uint32_t>(linear.factor, 1);
        }
        blocks = PlanBlocks(tags, kinds, registry);
        for (Block &b : blocks) {
            const SpaceRegistry::Space *s = registry.Find(b.space);
            if (!s || converter->Unnormalize(b.start, b.space, s->key.data(), &b.address) < 0) {
                for (size_t idx : b.tags) tags[idx].merged = false;
                b.tags.clear();
            }
        }
    }

    uint64_t cycles = 0, requests = 0, errors = 0;
    // A closed output ends the poll as a signal does.
    // A host that takes the values prints nothing: no output to watch.
    OutputWatch output(!options.onTag);
    const auto stopping = [&] { return g_interrupted || output.Closed() || (options.stop && options.stop()); };
    // The tags a cycle asked for: one that a stop cut short prints only those.
    std::vector<uint8_t> asked(tags.size());
    HVALUE scratch = hvCreate();
    // What one thread needs to read a block: the answer, taken apart at once,
    // its words, and the words of one merged tag for its cast.
    struct Reader {
        HVALUE raw = hvCreate();
        HVALUE slice = hvCreate();
        uint32_t sliceExtent = 0;
        std::vector<uint16_t> words;
        std::map<size_t, std::string> failures;
        ~Reader()
        {
            hvRelease(raw);
            hvRelease(slice);
        }
    };
    const unsigned threads = std::max<uint32_t>(options.parallel, 1);
    std::vector<Reader> readers(threads);
    // A cycle's requests: every block that kept tags, then every tag read on its own.
    std::vector<uint32_t> jobs;
    for (size_t i = 0; i < blocks.size(); ++i)
        if (!blocks[i].tags.empty()) jobs.push_back(static_cast<uint32_t>(i));
    const size_t blockJobs = jobs.size();
    for (size_t i = 0; i < tags.size(); ++i)
        if (!tags[i].merged) jobs.push_back(static_cast<uint32_t>(i));

    std::atomic<uint64_t> cycleRequests{0}, cycleFailed{0};
    auto readTag = [&](size_t i, double stamp, Reader &rd) {
        PollTag &t = tags[i];
        asked[i] = 1;
        IOTagRequest r;
        TagRequest(t, r);
        hvSetToNull(t.value);
        hvSetQuality(t.value, HV_QUALITY_GOOD);
        hvSetTimeStampDouble(t.value, stamp);
        r.value = t.value;
        t.ok = CallIO(ctx, r, t.value) == 1;
        if (!t.ok) {
            ++cycleFailed;
            rd.failures[i] = FailureText();
        }
    };
    // A merged tag read with a request of its own.
    auto readAlone = [&](size_t i, Reader &rd) {
        ++cycleRequests;
        readTag(i, etGetTimeDouble(), rd);
    };
    auto readBlock = [&](Block &b, Reader &rd) {
        IOTagRequest r;
        uint16_t n[4] = {b.address.n1, b.address.n2, b.address.n3, b.address.n4};
        InitRequest(r, ReadBlock, n, static_cast<uint16_t>(b.length), 0);
        r.flags = IO_FLAG_VALIDATED;
        r.blob = b.address.blob;
        // Every answer is read into the same value, which keeps its storage
        // for the next one; its quality starts as a fresh one's.
        HVALUE raw = rd.raw;
        hvSetQuality(raw, HV_QUALITY_GOOD);
        r.value = raw;
        bool ok = CallIO(ctx, r, raw) == 1;
        if (!ok && LastCapturedFailure().kind == CallFailure::Exception && b.tags.size() > 1) {
            // The slave refused the block, perhaps for a register between
            // the tags that it does not map: each tag is read on its own
            // before any is reported failed.
            for (size_t idx : b.tags) readAlone(idx, rd);
            return;
        }
        if (!ok) ++cycleFailed;
        std::string why = ok ? "" : FailureText();
        // The answer's quality and time (its elements' time: that of the
        // exchange), read once a tag needs them.
        uint8_t rawQuality = 0;
        double rawStamp = 0.0;
        bool haveState = false, haveWords = false;
        const auto answerTime = [&] {
            if (!haveState) {
                rawQuality = hvGetQuality(raw);
                rawStamp = hvGetAtTimeStampDouble(raw, 0);
                haveState = true;
            }
            return rawStamp;
        };
        for (size_t idx : b.tags) {
            PollTag &t = tags[idx];
            asked[idx] = 1;
            if (!ok) {
                rd.failures[idx] = why;
                continue;
            }
            const LinearKind &kind = kinds[t.kind];
            uint32_t offset = t.address - b.start;
            // A tag cast from the whole answer reads it as it is; the others take their slice of its words.
            HVALUE source = raw;
            if (kind.code == 0 || offset != 0 || t.extent != hvGetArraySize(raw)) {
                if (!haveWords) {
                    ReadWords(raw, b.length, rd.words);
                    // The slice's elements are the answer's: a cast takes their time from it.
                    hvSetTimeStampDouble(rd.slice, answerTime());
                }
                haveWords = true;
                // Every element of the slice is stored anew, so its shape is set only when it changes.
                if (t.extent != rd.sliceExtent && hvDim(rd.slice, HV_ARRAY | HV_U16, t.extent))
                    rd.sliceExtent = t.extent;
                hvSetAtRange(rd.slice, 0, t.extent, HV_U16, rd.words.data() + offset);
                source = rd.slice;
            }
            if (kind.code == 0) {
                // Bits need no cast: the raw elements are the values.
                hvCopyFrom(t.value, rd.slice);
                t.ok = true;
            } else {
                ClearCapturedLog();
                t.ok = converter->CastAfterRead(source, t.extent, std::max<uint32_t>(kind.factor, 1), kind.code,
                                                t.value) >= 0;
                if (!t.ok) rd.failures[idx] = FailureText();
            }
            // The shared value of a quiet poll is never looked at: its quality and time are of no one.
            if (t.value == scratch) continue;
            hvSetTimeStampDouble(t.value, answerTime());
            hvSetQuality(t.value, rawQuality);
        }
    };
    // A signal or a closed output stops the cycle before its next call.
    auto runJob = [&](size_t job, double cycleStamp, Reader &rd) {
        if (stopping()) return;
        if (options.betweenRequests && job > 0) options.betweenRequests();
        ++cycleRequests;
        if (job < blockJobs)
            readBlock(blocks[jobs[job]], rd);
        else
            readTag(jobs[job], cycleStamp, rd);
    };

    const bool printing = !options.quiet && !options.onTag;
    if (ctx.format == OutputFormat::Csv && printing) std::printf("time,tag,value,quality,error\n");
    auto startTime = std::chrono::steady_clock::now();
    while (!stopping() && (options.cycles == 0 || cycles < options.cycles)) {
        // Back to back, a cycle waits for no time of its start.
        const auto cycleStart =
            options.periodMs ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        ++cycles;
        cycleRequests = 0;
        cycleFailed = 0;
        // Each tag keeps its value from cycle to cycle; a tag read on its own
        // gets it back as a fresh one would be: null, good, stamped now. With
        // nothing printed no value is looked at again, so all share one, but
        // only when no two threads could write it at once. Only the tags
        // read on their own need the time.
        const double cycleStamp = jobs.size() > blockJobs ? etGetTimeDouble() : 0.0;
        for (PollTag &t : tags) {
            if (!t.value && options.quiet && threads == 1 && hvUse(scratch)) t.value = scratch;
            if (!t.value) t.value = hvCreate();
            t.ok = false;
        }
        for (Reader &rd : readers) rd.failures.clear();
        std::fill(asked.begin(), asked.end(), 0);
        if (threads == 1) {
            for (size_t job = 0; job < jobs.size(); ++job) runJob(job, cycleStamp, readers[0]);
        } else {
            // Each thread takes the next request of the cycle until none is left;
            // the tags are printed afterwards in their own order.
            std::atomic<size_t> next{0};
            std::vector<std::thread> pool;
            for (unsigned k = 0; k < threads && k < jobs.size(); ++k)
                pool.emplace_back([&, k] {
                    CaptureOnThisThread(true);
                    for (size_t job; (job = next++) < jobs.size();) runJob(job, cycleStamp, readers[k]);
                    CaptureOnThisThread(false);
                });
            for (std::thread &t : pool) t.join();
        }
        std::map<size_t, std::string> failures;
        for (Reader &rd : readers) failures.merge(rd.failures);
        requests += cycleRequests;
        errors += failures.size();
        // A cycle that a stop cut short before its first call read nothing and
        // does not count; one cut later prints the tags it asked for.
        const bool cutShort = stopping();
        if (cutShort && cycleRequests == 0) {
            --cycles;
            break;
        }
        if (options.onTag) {
            for (size_t i = 0; i < tags.size(); ++i)
                if (!cutShort || asked[i])
                    options.onTag(i, tags[i].ok, tags[i].value, tags[i].block,
                                  failures.count(i) ? failures[i] : std::string());
        } else if (printing && !output.Closed()) {
            if (ctx.format == OutputFormat::Text)
                std::printf("cycle %llu: %llu requests\n", static_cast<unsigned long long>(cycles),
                            static_cast<unsigned long long>(cycleRequests.load()));
            for (size_t i = 0; i < tags.size(); ++i)
                if (!cutShort || asked[i])
                    PrintTag(ctx, tags[i], names.data() + tags[i].name, cycles, failures.count(i) ? failures[i] : "");
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) output.Check();
        }
        if (options.cycleDone && !g_interrupted)
            options.cycleDone(cycles, cycleRequests, cycleFailed,
                              options.periodMs
                                  ? std::chrono::duration<double>(std::chrono::steady_clock::now() - cycleStart).count()
                                  : 0.0);
        if (options.cycles && cycles >= options.cycles) break;
        if (!options.periodMs) continue;
        auto due = cycleStart + std::chrono::milliseconds(options.periodMs);
        while (!stopping() && std::chrono::steady_clock::now() < due) {
            // A host's own wait ends early for its work and for a stop, so it
            // is given the whole wait; a sleep looks for a signal every 50 ms.
            auto left = due - std::chrono::steady_clock::now();
            if (options.wait)
                options.wait(std::chrono::ceil<std::chrono::milliseconds>(left));
            else
                std::this_thread::sleep_for(
                    std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
        }
    }
    std::fflush(stdout);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    for (PollTag &t : tags)
        if (t.value) hvRelease(t.value);
    hvRelease(scratch);
    for (Block &b : blocks)
        if (b.address.blob) b.address.blob->Release();
    if (converter) converter->Release();
    if (driver) driver->Release();
    // Communication ends before the summary, which may find no one to read it.
    ctx.plugin.StopComm(0, 0, 0, 0);
    if (options.onTag) return errors ? 1 : 0;
    std::fprintf(stderr, "poll: cycles=%llu requests=%llu errors=%llu seconds=%.3f\n",
                 static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(requests),
                 static_cast<unsigned long long>(errors), seconds);
    if (errors)
        PrintFailureHint(ctx, g_noByteCame.load(std::memory_order_relaxed), 0,
                         g_answeredBy.load(std::memory_order_relaxed));
    if (output.Closed() || OutputClosed()) return kOutputClosedExit;
    return errors ? 1 : 0;
}
