// The gateway: every device of the plant is a driver of its own in this
// process, polled by a thread of its own, so that a device whose slave hangs
// or times out holds up no other; one broker connection carries every
// device's values, statuses and writes.
#include "Gateway.h"
#include "Messages.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "DeviceRun.h"
#include "Encoder.h"
#include "JsonOut.h"
#include "Metrics.h"
#include "ModbusDriver.h"
#include "MqttClient.h"
#include "OperationTable.h"
#include "Options.h"
#include "PlantFile.h"
#include "SetPayload.h"
#include "ValueFormat.h"
#include "WriteValues.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMostQueuedWrites = 64;

double WallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A device's driver, with the settings `drvhost --target ... -s ...` would
// give it; false with the reason when they are refused.
bool MakeDriver(DeviceRun &d, std::string &error)
{
    d.driver = CreateModbusDriver();
    if (!d.driver) {
        error = "out of memory";
        return false;
    }
    d.ctx.plugin.Use(d.driver.get());
    d.ctx.format = OutputFormat::Json;
    bool typed = !d.config->target.empty();
    std::vector<std::pair<std::string, std::string>> settings;
    for (const PlantSetting &s : d.config->settings) {
        settings.emplace_back(s.key, s.text);
        typed = typed || IOCompareNoCase(IOFromUtf8(s.key).c_str(), u"IO.Type") == 0;
    }
    // The driver's default link is the first serial port: never a guess.
    if (!typed) {
        error = "needs a target or an IO.Type setting";
        return false;
    }
    if (!AssembleDeviceSettings(d.ctx.plugin, d.config->target, settings, d.ctx.settings, error)) return false;
    d.timeoutMs = CConfigData(d.ctx.settings).GetUInt(u"IO.TimeoutMs", 1000);
    return true;
}

// A device holds a handful of descriptors (its link's socket, its wake-ups):
// a thousand of them pass the usual soft limit of 1024, so the limit goes up
// to what the system allows; one that stays too low is said at start.
void RaiseDescriptorLimit(size_t devices)
{
    constexpr rlim_t kPerDevice = 8, kOwn = 64;
    const rlim_t wanted = kOwn + kPerDevice * devices;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    if (limit.rlim_cur < wanted)
        std::fprintf(stderr,
                     "drvhost: gateway: %zu devices may need %llu file descriptors, the limit is %llu (ulimit -n)\n",
                     devices, static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(limit.rlim_cur));
}

// Where a device's refusal points: the setting it names, else the device's table.
std::string RefusalPlace(const PlantDevice &d, const std::string &message)
{
    for (const PlantSetting &s : d.settings)
        if (message.find(s.key) != std::string::npos) return s.where;
    return d.where;
}

class Gateway {
public:
    Gateway(const Plant &plant, MqttClient &mqtt, GatewayEncoder &encoder)
        : m_plant(plant), m_mqtt(mqtt), m_encoder(encoder)
    {
    }
    ~Gateway();
    // Every device's driver made; false after the first refused one's message.
    bool Prepare();
    int Run(const std::function<bool()> &stop);

private:
    // Under the publishing lock: what the encoder made goes out, in the order
    // made; nothing to send counts as sent.
    bool Send(const Encoded &e)
    {
        const MqttMessage &m = e.message;
        if (m.topic.empty()) return true;
        if (!m_mqtt.Publish(m.topic, m_encoder.Seal(m), m.retained)) return false;
        m_encoder.Sent(m);
        return true;
    }
    static DeviceView View(DeviceRun &d)
    {
        return DeviceView{*d.config, [&d](size_t i) { return d.tags[i].read ? &d.tags[i].reading : nullptr; }};
    }
    // Under the device's lock: its tags carried by a message sent.
    void Carried(DeviceRun &d, const std::vector<size_t> &tags, double now)
    {
        for (size_t i : tags) {
            d.tags[i].changeKey = m_encoder.ChangeKey(d.tags[i].reading);
            d.tags[i].publishedAt = now;
        }
    }
    // Under the device's lock.
    void SetOnline(DeviceRun &d, bool online);
    void PublishTags(DeviceRun &d, bool force);
    void FailEveryTag(DeviceRun &d, const std::string &error);
    // The answer to a write (d nullptr: no such device; tag npos: no such tag).
    void Answer(const MqttMessage &m, DeviceRun *d, size_t tag, bool ok, const std::string &error);

    void Poll(DeviceRun &d, std::chrono::milliseconds offset);
    void OnTag(DeviceRun &d, size_t i, bool ok, HVALUE value, bool block, const std::string &error);
    void OnCycleEnd(DeviceRun &d, uint64_t requests, uint64_t failed, double seconds);
    void RunWrites(DeviceRun &d);
    void Write(DeviceRun &d, const PendingWrite &w);
    void RefuseWrites(DeviceRun &d, const std::string &why);

    void OnMessage(const MqttMessage &m);
    void OnWrite(const MqttMessage &m, const std::string &deviceName, const TagWrite &w);
    void Watch(Clock::time_point now);
    void Republish();
    void Stop();

    const Plant &m_plant;
    MqttClient &m_mqtt;
    GatewayEncoder &m_encoder;
    std::mutex m_publishLock; // taken after a device's lock, never before
    std::vector<std::unique_ptr<DeviceRun>> m_devices;
    std::map<std::string, DeviceRun *> m_byName;
    std::atomic<bool> m_stopping{false};
    int m_wake = -1; // an eventfd the broker's thread signals
    MetricsServer m_metrics;
};

Gateway::~Gateway()
{
    if (m_wake >= 0) close(m_wake);
    for (auto &d : m_devices) hvRelease(d->ctx.settings);
}

bool Gateway::Prepare()
{
    for (const PlantDevice &config : m_plant.devices) {
        auto d = std::make_unique<DeviceRun>();
        d->config = &config;
        std::string error;
        if (!MakeDriver(*d, error)) {
            std::fprintf(stderr, "drvhost: %s: device '%s': %s\n", RefusalPlace(config, error).c_str(),
                         config.name.c_str(), error.c_str());
            hvRelease(d->ctx.settings);
            return false;
        }
        // A tag of a plain address gets its numbers from the device's table; a
        // tag the device's addressing would send elsewhere than its numbers say is refused.
        const TagRules rules = TagRulesOf(d->ctx);
        d->tags.resize(config.tags.size());
        for (size_t i = 0; i < config.tags.size(); ++i) {
            PlantTag t = config.tags[i];
            std::string fault;
            if (ResolveTagLine(rules, t, fault)) fault = TagAddressFault(rules, t.n);
            std::copy(t.n, t.n + 4, d->tags[i].n);
            if (fault.empty()) continue;
            std::fprintf(stderr, "drvhost: %s: device '%s': tag '%s': %s\n", config.where.c_str(), config.name.c_str(),
                         t.name.c_str(), fault.c_str());
            hvRelease(d->ctx.settings);
            return false;
        }
        std::vector<int> types;
        for (const TagState &t : d->tags) {
            OperationRow row;
            std::string ignored;
            types.push_back(FindOperation(d->ctx, t.n[1], row, ignored) ? static_cast<int>(row.Field("Type")) : -1);
        }
        m_encoder.AddDevice(config, types);
        m_byName[config.name] = d.get();
        m_devices.push_back(std::move(d));
    }
    return true;
}

void Gateway::SetOnline(DeviceRun &d, bool online)
{
    d.online = online;
    d.known = true;
    const bool shown = online && !d.stuck;
    const char *text = shown ? "online" : "offline";
    if (d.publishedStatus == text) return;
    std::lock_guard<std::mutex> lock(m_publishLock);
    Encoded e = m_encoder.DeviceStatus(View(d), shown);
    if (!Send(e)) return;
    d.publishedStatus = text;
    Carried(d, e.tags, WallNow());
}

void Gateway::PublishTags(DeviceRun &d, bool force)
{
    const double now = WallNow();
    std::vector<size_t> due;
    for (size_t i = 0; i < d.tags.size(); ++i) {
        const TagState &t = d.tags[i];
        if (!t.read) continue;
        // A heartbeat is due from half a period before its time on: cycles
        // that end a little early must not push it a whole period late.
        if (!force && m_encoder.ChangeKey(t.reading) == t.changeKey &&
            now - t.publishedAt + d.config->periodMs / 2000.0 < m_plant.mqtt.publishEverySec)
            continue;
        due.push_back(i);
    }
    if (due.empty()) return;
    // The latest readings only: a heartbeat never sends an older one.
    std::lock_guard<std::mutex> lock(m_publishLock);
    for (const Encoded &e : m_encoder.TagValues(View(d), due))
        if (Send(e)) Carried(d, e.tags, now);
}

void Gateway::Answer(const MqttMessage &m, DeviceRun *d, size_t tag, bool ok, const std::string &error)
{
    if (!d) {
        std::lock_guard<std::mutex> lock(m_publishLock);
        Send(m_encoder.WriteResult(m, nullptr, tag, ok, error));
        return;
    }
    std::lock_guard<std::mutex> deviceLock(d->lock);
    std::lock_guard<std::mutex> lock(m_publishLock);
    const DeviceView view = View(*d);
    Encoded e = m_encoder.WriteResult(m, &view, tag, ok, error);
    if (Send(e)) Carried(*d, e.tags, WallNow());
}

void Gateway::FailEveryTag(DeviceRun &d, const std::string &error)
{
    const double now = WallNow();
    for (size_t i = 0; i < d.tags.size(); ++i) {
        TagState &t = d.tags[i];
        t.reading = TagReading{false, nullptr, 0, now, error, {}};
        t.read = true;
    }
    PublishTags(d, false);
}

void Gateway::OnTag(DeviceRun &d, size_t i, bool ok, HVALUE value, bool block, const std::string &error)
{
    TagReading r;
    r.ok = ok;
    if (ok) {
        r.value = ValueBodyJson(value, !block);
        r.text = JsonText(r.value);
        r.quality = hvGetQuality(value);
        r.time = hvGetTimeStampDouble(value);
    } else {
        r.value = nullptr;
        r.time = WallNow();
        r.error = error;
    }
    std::lock_guard<std::mutex> lock(d.lock);
    d.tags[i].reading = std::move(r);
    d.tags[i].read = true;
}

void Gateway::OnCycleEnd(DeviceRun &d, uint64_t requests, uint64_t failed, double seconds)
{
    std::lock_guard<std::mutex> lock(d.lock);
    d.requests += requests;
    d.failedRequests += failed;
    d.requestsPerCycle = std::max(d.requestsPerCycle, requests);
    d.cycleSeconds = seconds;
    ++d.cycles;
    d.progressAt = Clock::now();
    if (d.stuck) {
        d.stuck = false;
        d.publishedStatus.clear();
        std::fprintf(stderr, "drvhost: gateway: device '%s': its cycle ended again after %.1f s\n",
                     d.config->name.c_str(), seconds);
    }
    const bool online = requests == 0 || failed < requests;
    if (d.known && online != d.online) {
        if (online) {
            std::fprintf(stderr, "drvhost: gateway: device '%s': online again\n", d.config->name.c_str());
        } else {
            std::string why;
            for (const TagState &t : d.tags)
                if (!t.reading.ok && !t.reading.error.empty()) {
                    why = t.reading.error;
                    break;
                }
            std::fprintf(stderr, "drvhost: gateway: device '%s': offline: %s\n", d.config->name.c_str(), why.c_str());
        }
    } else if (!d.known && !online) {
        std::string why = d.tags.empty() ? std::string() : d.tags[0].reading.error;
        std::fprintf(stderr, "drvhost: gateway: device '%s': offline: %s\n", d.config->name.c_str(), why.c_str());
    }
    SetOnline(d, online);
    PublishTags(d, false);
}

void Gateway::Write(DeviceRun &d, const PendingWrite &w)
{
    const TagState &t = d.tags[w.tag];
    HVALUE value = hvCreate();
    std::string refusal;
    ClearCapturedLog();
    bool ok = ParseWriteValues(d.ctx, t.n[1], w.texts, value, refusal);
    std::string error = refusal;
    if (ok) {
        IOTagRequest r;
        InitRequest(r, w.texts.size() == 1 ? WriteValue : WriteBlock, t.n, static_cast<uint16_t>(w.texts.size()), 0);
        HVALUE status = hvCreate();
        r.value = value;
        r.status = status;
        ok = CallIO(d.ctx, r, value) == 1;
        if (!ok) error = CapturedFailure(status).Line();
        hvRelease(status);
    }
    hvRelease(value);
    if (!ok) std::fprintf(stderr, "drvhost: gateway: write to %s failed: %s\n", w.message.topic.c_str(), error.c_str());
    Answer(w.message, &d, w.tag, ok, error);
}

void Gateway::RunWrites(DeviceRun &d)
{
    for (;;) {
        PendingWrite w;
        {
            std::lock_guard<std::mutex> lock(d.lock);
            if (d.writes.empty()) return;
            w = std::move(d.writes.front());
            d.writes.pop_front();
        }
        Write(d, w);
    }
}

void Gateway::RefuseWrites(DeviceRun &d, const std::string &why)
{
    std::deque<PendingWrite> refused;
    {
        std::lock_guard<std::mutex> lock(d.lock);
        refused.swap(d.writes);
    }
    for (const PendingWrite &w : refused) Answer(w.message, &d, w.tag, false, why);
}

// The device's thread: its polls, and its writes between any two requests,
// until the gateway stops. Communication that cannot start is tried again
// after 1, 2, 4 ... 30 s.
void Gateway::Poll(DeviceRun &d, std::chrono::milliseconds offset)
{
    CaptureOnThisThread(true);
    // The devices start spread over their first period, not all at once.
    {
        std::unique_lock<std::mutex> lock(d.lock);
        d.writeCame.wait_for(lock, offset, [&] { return m_stopping.load(); });
    }
    double backoff = 1;
    while (!m_stopping && !g_interrupted) {
        PollOptions options;
        options.periodMs = d.config->periodMs;
        options.tagText = &d.config->tagText;
        options.onTag = [&](size_t i, bool ok, HVALUE value, bool block, const std::string &error) {
            OnTag(d, i, ok, value, block, error);
        };
        options.cycleDone = [&](uint64_t, uint64_t requests, uint64_t failed, double seconds) {
            backoff = 1;
            OnCycleEnd(d, requests, failed, seconds);
        };
        options.betweenRequests = [&] { RunWrites(d); };
        options.stop = [this] { return m_stopping.load(); };
        options.wait = [&](std::chrono::milliseconds limit) {
            {
                std::unique_lock<std::mutex> lock(d.lock);
                d.writeCame.wait_for(lock, limit, [&] { return !d.writes.empty() || m_stopping.load(); });
            }
            RunWrites(d);
        };
        ClearCapturedLog();
        RunPoll(d.ctx, "", options);
        if (m_stopping || g_interrupted) break;
        // Only a start that failed ends the poll early.
        std::string why = "communication could not start: " + CapturedFailure().Reason();
        std::fprintf(stderr, "drvhost: gateway: device '%s': %s; trying again in %.0f s\n", d.config->name.c_str(),
                     why.c_str(), backoff);
        {
            std::lock_guard<std::mutex> lock(d.lock);
            ++d.restarts;
            d.progressAt = Clock::now();
            SetOnline(d, false);
            FailEveryTag(d, why);
        }
        RefuseWrites(d, "device '" + d.config->name + "': " + why);
        std::unique_lock<std::mutex> lock(d.lock);
        d.writeCame.wait_for(lock, std::chrono::milliseconds(static_cast<int>(backoff * 1000)),
                             [&] { return m_stopping.load(); });
        backoff = std::min(backoff * 2, 30.0);
    }
    RefuseWrites(d, "the gateway is stopping");
    CaptureOnThisThread(false);
    d.finished = true;
}

void Gateway::OnMessage(const MqttMessage &m)
{
    Incoming in;
    {
        std::lock_guard<std::mutex> lock(m_publishLock);
        in = m_encoder.Read(m);
    }
    if (!in.error.empty()) std::fprintf(stderr, "drvhost: gateway: %s\n", in.error.c_str());
    if (in.kind == Incoming::Kind::Rebirth) {
        std::fprintf(stderr, "drvhost: gateway: births again\n");
        Republish();
    }
    if (in.kind == Incoming::Kind::Reconnect) {
        // The gateway's death said, then a new connection (with a will of its own).
        {
            std::lock_guard<std::mutex> lock(m_publishLock);
            Send(m_encoder.GatewayStatus(false));
        }
        m_mqtt.Reconnect();
    }
    if (in.kind != Incoming::Kind::Write) return;
    for (const TagWrite &w : in.writes) OnWrite(m, in.device, w);
}

void Gateway::OnWrite(const MqttMessage &m, const std::string &deviceName, const TagWrite &w)
{
    const std::string &tagName = w.tag;
    DeviceRun *run = nullptr;
    size_t tag = std::string::npos;
    auto refuse = [&](const std::string &why) {
        std::fprintf(stderr, "drvhost: gateway: write to %s refused: %s\n", m.topic.c_str(), why.c_str());
        Answer(m, run, tag, false, why);
    };
    auto found = m_byName.find(deviceName);
    if (found == m_byName.end()) return refuse("no device '" + deviceName + "'");
    run = found->second;
    DeviceRun &d = *run;
    const PlantDevice &config = *d.config;
    for (size_t i = 0; i < config.tags.size(); ++i)
        if (config.tags[i].name == tagName) tag = i;
    if (tag == std::string::npos) return refuse("no tag '" + tagName + "' on this device");
    if (!config.IsWritable(tagName)) return refuse(NotWritableText(config, tagName));
    const uint32_t extent = config.tags[tag].count ? config.tags[tag].count : 1;
    std::vector<std::string> texts;
    std::string why;
    bool parsed;
    {
        std::lock_guard<std::mutex> lock(d.lock);
        parsed = m_encoder.WriteTexts(w, extent, d.tags[tag].read ? &d.tags[tag].reading : nullptr, texts, why);
    }
    if (!parsed) return refuse(why);
    if (texts.size() > extent)
        return refuse(std::to_string(texts.size()) + " values for tag '" + tagName + "' of " + std::to_string(extent) +
                      " element" + (extent == 1 ? "" : "s"));
    if (m_stopping || g_interrupted) return refuse("the gateway is stopping");
    {
        std::lock_guard<std::mutex> lock(d.lock);
        if (d.stuck) {
            why =
                "device '" + config.name + "' is not answering: its cycle has not ended for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - d.progressAt).count()) +
                " s";
        } else if (d.writes.size() >= kMostQueuedWrites) {
            why = "device '" + config.name + "' has " + std::to_string(kMostQueuedWrites) + " writes waiting";
        } else {
            d.writes.push_back(PendingWrite{m, tag, std::move(texts)});
            d.writeCame.notify_one();
            return;
        }
    }
    refuse(why);
}

// A cycle that has not ended within 3 periods and the time-outs of all its
// requests: the device is shown offline, its tags say why, until it ends.
void Gateway::Watch(Clock::time_point now)
{
    for (auto &dp : m_devices) {
        DeviceRun &d = *dp;
        std::lock_guard<std::mutex> lock(d.lock);
        if (d.stuck) continue;
        const uint64_t requests = std::max<uint64_t>(d.requestsPerCycle, d.tags.size());
        const auto allowed = std::chrono::milliseconds(3ull * d.config->periodMs + requests * d.timeoutMs + 1000);
        if (now - d.progressAt <= allowed) continue;
        d.stuck = true;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - d.progressAt).count();
        std::fprintf(stderr, "drvhost: gateway: device '%s': its cycle has not ended for %lld s; offline\n",
                     d.config->name.c_str(), static_cast<long long>(seconds));
        SetOnline(d, d.online);
        FailEveryTag(d, "the device's cycle has not ended for " + std::to_string(seconds) + " s");
    }
}

// A new connection: the broker may have lost what it retained.
// A rebirth too: the gateway's status and every device's again.
void Gateway::Republish()
{
    {
        std::lock_guard<std::mutex> lock(m_publishLock);
        Send(m_encoder.GatewayStatus(true));
    }
    for (auto &dp : m_devices) {
        DeviceRun &d = *dp;
        std::lock_guard<std::mutex> lock(d.lock);
        d.publishedStatus.clear();
        if (d.known) SetOnline(d, d.online);
        PublishTags(d, m_encoder.Retained());
    }
}

void Gateway::Stop()
{
    m_stopping = true;
    for (auto &d : m_devices) {
        std::lock_guard<std::mutex> lock(d->lock);
        d->writeCame.notify_all();
    }
    // Each device finishes the request in flight and stops communication;
    // one that does not within 10 s is left behind.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    bool allEnded = true;
    for (auto &d : m_devices) {
        while (!d->finished && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (d->finished) {
            if (d->thread.joinable()) d->thread.join();
        } else {
            allEnded = false;
            std::fprintf(stderr, "drvhost: gateway: device '%s' did not stop in time\n", d->config->name.c_str());
        }
    }
    for (const MqttMessage &m : m_mqtt.TakeIncoming()) {
        Incoming in;
        {
            std::lock_guard<std::mutex> lock(m_publishLock);
            in = m_encoder.Read(m);
        }
        if (in.kind != Incoming::Kind::Write) continue;
        for (const TagWrite &w : in.writes) {
            auto found = m_byName.find(in.device);
            DeviceRun *d = found == m_byName.end() ? nullptr : found->second;
            size_t tag = std::string::npos;
            for (size_t i = 0; d && i < d->config->tags.size(); ++i)
                if (d->config->tags[i].name == w.tag) tag = i;
            Answer(m, d, tag, false, "the gateway is stopping");
        }
    }
    // The last words, numbered as if sent: Close sends them all or none.
    std::vector<MqttMessage> final;
    auto last = [&](const Encoded &e) {
        if (e.message.topic.empty()) return;
        final.push_back({e.message.topic, m_encoder.Seal(e.message), e.message.retained});
        m_encoder.Sent(e.message);
    };
    for (auto &d : m_devices) {
        std::lock_guard<std::mutex> deviceLock(d->lock);
        std::lock_guard<std::mutex> lock(m_publishLock);
        last(m_encoder.DeviceStatus(View(*d), false));
    }
    {
        std::lock_guard<std::mutex> lock(m_publishLock);
        last(m_encoder.GatewayStatus(false));
    }
    m_mqtt.Close(final);
    std::fprintf(stderr, "drvhost: gateway: %llu messages published\n",
                 static_cast<unsigned long long>(m_mqtt.Published()));
    if (!allEnded) {
        std::fflush(nullptr);
        const int signal = g_interrupted.load();
        _exit(128 + (signal ? signal : 15));
    }
}

int Gateway::Run(const std::function<bool()> &stop)
{
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        std::fprintf(stderr, "drvhost: gateway: eventfd: %s\n", std::strerror(errno));
        return 1;
    }
    std::string error;
    if (!m_plant.metricsHost.empty() && !m_metrics.Listen(m_plant.metricsHost, m_plant.metricsPort, error)) {
        std::fprintf(stderr, "drvhost: gateway: %s\n", error.c_str());
        return 1;
    }
    const int wake = m_wake;
    m_mqtt.onIncoming = [wake] {
        uint64_t one = 1;
        ssize_t ignored = write(wake, &one, sizeof one);
        (void)ignored;
    };
    m_mqtt.nextWill = [this] {
        std::lock_guard<std::mutex> lock(m_publishLock);
        return m_encoder.NextWill();
    };
    if (!m_mqtt.Start(error)) {
        std::fprintf(stderr, "drvhost: gateway: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "drvhost: gateway: %zu devices, broker %s:%d, %s\n", m_devices.size(),
                 m_plant.mqtt.host.c_str(), m_plant.mqtt.port, m_encoder.Describe().c_str());
    // The devices start spread over their first period, in groups: one every
    // kSlotMs, so that those of a group poll together and their values leave
    // for the broker in one batch.
    constexpr uint64_t kSlotMs = 50;
    for (size_t i = 0; i < m_devices.size(); ++i) {
        DeviceRun *run = m_devices[i].get();
        const uint64_t spread = std::min<uint64_t>(run->config->periodMs, 1000);
        const uint64_t slots = std::max<uint64_t>(1, std::min<uint64_t>(spread / kSlotMs, m_devices.size()));
        const auto offset = std::chrono::milliseconds(spread * (i % slots) / slots);
        run->progressAt = Clock::now() + offset;
        run->thread = std::thread([this, run, offset] { Poll(*run, offset); });
    }
    std::vector<pollfd> fds;
    Clock::time_point lastWatch{};
    while (!g_interrupted && !(stop && stop())) {
        if (m_mqtt.TakeConnected()) {
            {
                std::lock_guard<std::mutex> lock(m_publishLock);
                m_encoder.NewConnection();
            }
            Republish();
        }
        for (const MqttMessage &m : m_mqtt.TakeIncoming()) OnMessage(m);
        Clock::time_point now = Clock::now();
        if (now - lastWatch >= std::chrono::milliseconds(200)) {
            Watch(now);
            lastWatch = now;
        }
        fds.clear();
        fds.push_back({m_wake, POLLIN, 0});
        m_metrics.AddPollFds(fds);
        int n = poll(fds.data(), fds.size(), 50);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t ignored = read(m_wake, &count, sizeof count);
            (void)ignored;
        }
        std::vector<pollfd> metricsFds(fds.begin() + 1, fds.end());
        m_metrics.Serve(metricsFds, [this] { return MetricsPage(m_devices, m_mqtt); });
    }
    std::fprintf(stderr, "drvhost: gateway: stopping\n");
    Stop();
    return 0;
}

} // namespace

int RunGateway(const std::vector<std::string> &args)
{
    bool checkOnly = args.size() == 2 && args[0] == "--check";
    if (args.size() != 1 && !checkOnly) {
        std::fprintf(stderr, "drvhost: gateway needs [--check] PLANT.toml\n");
        return 2;
    }
    const std::string &path = args.back();
    Plant plant;
    std::string error;
    if (!LoadPlantFile(path, plant, error)) {
        std::fprintf(stderr, "drvhost: %s\n", error.c_str());
        return 2;
    }
    if (!checkOnly) {
        RaiseDescriptorLimit(plant.devices.size());
#ifdef __GLIBC__
        // A thread per device would get a heap arena each, up to 8 per CPU:
        // two serve their few allocations, at a fifth less memory.
        mallopt(M_ARENA_MAX, 2);
#endif
    }
    // bdSeq counts the starts that connect: --check takes none.
    std::unique_ptr<GatewayEncoder> encoder =
        plant.sparkplug.on ? MakeSparkplugEncoder(plant.sparkplug, checkOnly ? 0 : NextBdSeq(plant.sparkplug.stateFile))
                           : MakeJsonEncoder(plant.mqtt.prefix);
    MqttClientOptions options;
    options.clientId = GatewayClientId(plant.mqtt, path);
    options.will = encoder->Will();
    options.subscriptions = encoder->Subscriptions();
    std::unique_ptr<MqttClient> mqtt = MakeMosquittoClient(plant.mqtt, options);
    if (!mqtt) {
        std::fprintf(stderr, "drvhost: gateway: cannot create an MQTT client\n");
        return 1;
    }
    if (checkOnly) {
        Gateway gateway(plant, *mqtt, *encoder);
        // Every device's settings are tried as a run tries them.
        if (!gateway.Prepare()) return 2;
        size_t tags = 0;
        for (const PlantDevice &d : plant.devices) tags += d.tags.size();
        std::printf("%s: %zu devices, %zu tags: ok\n", path.c_str(), plant.devices.size(), tags);
        return 0;
    }
    return RunGatewayOn(plant, *mqtt, *encoder, {});
}

int RunGatewayOn(const Plant &plant, MqttClient &mqtt, GatewayEncoder &encoder, const std::function<bool()> &stop)
{
    Gateway gateway(plant, mqtt, encoder);
    // Every device's settings are tried before anything connects.
    if (!gateway.Prepare()) return 2;
    return gateway.Run(stop);
}
