// The supervisor: one worker process per device (the plug-in drives one IO
// driver per loaded instance, and a process keeps a hung or crashed device to
// itself), each reporting its cycles over a pipe; one broker connection per
// device, so that each has its own last will.
#include "Gateway.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "DeviceRun.h"
#include "JsonOut.h"
#include "Metrics.h"
#include "MqttLink.h"
#include "PlantFile.h"
#include "SetPayload.h"
#include "ValueFormat.h"
#include "WorkerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds on the steady clock, fit only for comparing with each other. TagState::publishedAt is on
// this scale, and its start of -1e18 makes a tag's first payload due at once.
double Seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Uses the wall clock, since readers of the payload need a real time; intervals are measured on
// the steady clock, which does not jump.
std::string NowIso()
{
    return IsoTime(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Everything here runs on the one thread that calls Run, so the DeviceRun records need no lock;
// the incoming-message callback only signals m_wake. Housekeeping starts workers and repeats
// payloads, worker output goes through OnLine to the tags, cycles and write results, and Stop ends
// it all.
class Gateway {
public:
    Gateway(const Plant &plant, const std::string &driverPath) : m_plant(plant), m_driverPath(driverPath) {}
    int Run();

private:
    // An empty rest gives the device's prefix with its closing slash, which OnSet strips from
    // incoming topics.
    std::string Topic(const DeviceRun &d, const std::string &rest) const
    {
        return m_plant.mqtt.prefix + "/" + d.config->name + "/" + rest;
    }
    bool StartWorker(DeviceRun &d);
    void WorkerEnded(DeviceRun &d);
    void OnLine(DeviceRun &d, const std::string &line);
    void OnTag(DeviceRun &d, const Json &line);
    void OnCycleEnd(DeviceRun &d, const Json &line);
    void SetOnline(DeviceRun &d, bool online);
    void OnSet(DeviceRun &d, const MqttLink::Incoming &message);
    void PublishResult(DeviceRun &d, const std::string &topic, bool ok, const std::string &error);
    void Housekeeping(Clock::time_point now);
    void Stop();

    // Must outlive the gateway: each DeviceRun::config points into it.
    const Plant &m_plant;
    std::string m_driverPath, m_self = SelfPath();
    // Sized once in Run and never resized, so the pointers that the poll loop takes to its
    // elements stay valid.
    std::vector<DeviceRun> m_devices;
    int m_wake = -1; // an eventfd the broker threads signal
    MetricsServer m_metrics;
    // One counter for all devices and all restarts of their workers, so an id is never used twice
    // in a run.
    uint64_t m_nextWrite = 1;
};

// On success d owns the worker's pid and the gateway's two pipe ends; on failure every descriptor
// opened here is closed again and d is unchanged.
bool Gateway::StartWorker(DeviceRun &d)
{
    int out[2], in[2];
    // Close-on-exec keeps these ends out of the other devices' workers. One that inherited the
    // writing end would hold the pipe open, and the end of this worker would go unnoticed.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    // Built before the fork, because broker threads may hold the allocator's lock at that moment
    // and the child must not wait for it. The worker finds its tags under the path /dev/fd/3,
    // which the child sets up from tagFd.
    std::vector<std::string> args = WorkerArgs(m_self, m_driverPath, *d.config, "/dev/fd/3", false);
    std::vector<char *> argv = Argv(args);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A worker outlives no gateway: it ends with it, even on SIGKILL.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The gateway may have died between fork and prctl, and then the death signal would never
        // come; a changed parent shows it.
        if (getppid() != parent) _exit(0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(d.tagFd, 3);
        // The signal mask survives both fork and exec. Cleared, so that a SIGTERM from Stop or
        // from the gateway's death is not held back in the worker.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        Exec(argv);
    }
    // The gateway must give up the worker's ends: while it held the writing end itself, reading
    // would never report the end of the pipe. Done before pid is tested, so that a failed fork is
    // covered too.
    close(out[1]);
    close(in[0]);
    if (pid < 0) {
        close(out[0]);
        close(in[1]);
        return false;
    }
    // Non-blocking, so that a worker which stops reading or writing cannot hold up the loop that
    // serves the other devices.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    d.pid = pid;
    d.out = out[0];
    d.in = in[1];
    // Half a line left by the previous worker must not be joined to the first line of this one.
    d.received.clear();
    return true;
}

// Called when the worker's output ends or fails. Reaps the process, sets the time of the restart,
// which Housekeeping carries out, and tells the broker about the device, its tags and its open
// writes.
void Gateway::WorkerEnded(DeviceRun &d)
{
    close(d.out);
    close(d.in);
    d.out = d.in = -1;
    int status = 0;
    // The pipe closes as the worker ends; its exit follows at once.
    for (int i = 0; i < 200 && waitpid(d.pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Zero means still running after about a second of waiting. If the loop above has already
    // reaped the worker, this call fails with -1 instead, so no signal goes to a pid that may
    // belong to another process by now.
    if (waitpid(d.pid, &status, WNOHANG) == 0) {
        kill(d.pid, SIGKILL);
        waitpid(d.pid, &status, 0);
    }
    d.pid = -1;
    std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "exit status " + std::to_string(WEXITSTATUS(status));
    std::fprintf(stderr, "drvhost: gateway: worker of device '%s' ended (%s); restarting in %.0f s\n",
                 d.config->name.c_str(), how.c_str(), d.backoffSeconds);
    ++d.restarts;
    d.restartAt = Clock::now() + std::chrono::milliseconds(static_cast<int>(d.backoffSeconds * 1000));
    // The waits run 1, 2, 4, 8, 16 and then 30 seconds, until OnCycleEnd sets them back to 1.
    d.backoffSeconds = std::min(d.backoffSeconds * 2, 30.0);
    SetOnline(d, false);
    // A worker that cannot start communication reads nothing: its tags say why they have no value.
    for (const PlantTag &t : d.config->tags)
        OnTag(d, Json{{"tag", t.name}, {"ok", false}, {"error", "the device's worker ended (" + how + ")"}});
    // The next worker knows nothing of these requests, so their senders get a failure now instead
    // of waiting for good.
    for (auto &[id, topic] : d.pendingWrites) PublishResult(d, topic, false, "the device's worker ended");
    d.pendingWrites.clear();
}

// Takes the state over even when publishing fails. published changes only on success, so
// Housekeeping sees the difference and tries again.
void Gateway::SetOnline(DeviceRun &d, bool online)
{
    d.online = online;
    d.known = true;
    const char *text = online ? "online" : "offline";
    if (d.published == text) return;
    if (d.mqtt->Publish(Topic(d, "$status"), text)) d.published = text;
}

void Gateway::OnTag(DeviceRun &d, const Json &line)
{
    auto it = d.tagIndex.find(line.value("tag", std::string()));
    // A name that is not in the device's configuration is dropped.
    if (it == d.tagIndex.end()) return;
    TagState &t = d.tags[it->second];
    Json payload;
    std::string key;
    if (line.value("ok", false)) {
        payload = Json{{"value", line.value("value", Json())},
                       {"quality", line.value("quality", 0)},
                       {"time", line.value("time", NowIso())}};
        // The time stays out of the key; with it every reading would count as a change and be
        // published.
        key = JsonText(payload["value"]) + "|" + JsonText(payload["quality"]);
        t.value = payload["value"];
    } else {
        payload = Json{{"value", nullptr}, {"quality", 0}, {"time", NowIso()}, {"error", line.value("error", "")}};
        // Failures share one key, so a tag that keeps failing is not published for a new error
        // text alone; the text goes out when the tag is next due.
        key = "null|0";
        t.value = nullptr;
    }
    // Kept even if it is not published now: Housekeeping sends this latest payload when the tag
    // falls due or the connection is new.
    t.payload = JsonText(payload);
    double now = Seconds(Clock::now());
    if (key != t.changeKey || now - t.publishedAt >= m_plant.mqtt.publishEverySec) {
        const std::string &name = d.config->tags[it->second].name;
        // Key and time move only on success, so after a failure the next reading still counts as
        // changed or due.
        if (d.mqtt->Publish(Topic(d, name), t.payload)) {
            t.changeKey = key;
            t.publishedAt = now;
        }
    }
}

void Gateway::OnCycleEnd(DeviceRun &d, const Json &line)
{
    uint64_t requests = line.value("requests", uint64_t(0)), failed = line.value("failed", uint64_t(0));
    d.requests += requests;
    d.failedRequests += failed;
    d.cycleSeconds = line.value("seconds", 0.0);
    ++d.cycles;
    // A finished cycle shows that the worker runs, so its next failure starts again with the
    // shortest wait.
    d.backoffSeconds = 1;
    // One answered request is enough: 9 failures out of 10 leave the device online, 10 out of 10
    // take it offline. A cycle without requests counts as online.
    SetOnline(d, requests == 0 || failed < requests);
}

void Gateway::PublishResult(DeviceRun &d, const std::string &topic, bool ok, const std::string &error)
{
    Json result{{"ok", ok}};
    if (!ok) result["error"] = error;
    // A result that cannot be published is lost; unlike tag and status payloads it is not kept for
    // another try.
    d.mqtt->Publish(topic, JsonText(result), false);
}

void Gateway::OnLine(DeviceRun &d, const std::string &line)
{
    // Parsing without exceptions: a line that is not JSON gives a discarded value and is skipped,
    // so stray output from a worker does no harm to the loop.
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    if (j.contains("tag")) {
        OnTag(d, j);
    } else if (j.contains("cycle_end")) {
        OnCycleEnd(d, j);
    } else if (j.contains("write")) {
        auto it = d.pendingWrites.find(j.value("write", uint64_t(0)));
        // No write with this id is waiting for an answer.
        if (it == d.pendingWrites.end()) return;
        PublishResult(d, it->second, j.value("ok", false), j.value("error", std::string("write failed")));
        // Erased last, because the result topic used above lives in this entry.
        d.pendingWrites.erase(it);
    }
}

void Gateway::OnSet(DeviceRun &d, const MqttLink::Incoming &message)
{
    std::string prefix = Topic(d, "");
    const std::string suffix = "/set";
    // The length is tested first, so that the positions computed from it cannot wrap and the tag
    // name is not empty. With the prefix "plant/pump1/", the topic "plant/pump1/level/set" gives
    // the tag "level", while "plant/pump1//set" is ignored.
    if (message.topic.size() <= prefix.size() + suffix.size() || message.topic.rfind(prefix, 0) != 0 ||
        message.topic.compare(message.topic.size() - suffix.size(), suffix.size(), suffix) != 0)
        return;
    std::string tag = message.topic.substr(prefix.size(), message.topic.size() - prefix.size() - suffix.size());
    std::string resultTopic = message.topic + "/result";
    auto it = d.tagIndex.find(tag);
    if (it == d.tagIndex.end()) return PublishResult(d, resultTopic, false, "no tag '" + tag + "' on this device");
    std::vector<std::string> texts;
    std::string why;
    if (!SetPayloadTexts(message.payload, texts, why)) {
        std::fprintf(stderr, "drvhost: gateway: write to %s refused: %s\n", message.topic.c_str(), why.c_str());
        return PublishResult(d, resultTopic, false, why);
    }
    // Without a worker d.in is -1. The request is refused and not queued, so an old value is not
    // written after a restart.
    if (d.pid < 0) return PublishResult(d, resultTopic, false, "the device's worker is not running");
    const PlantTag &t = d.config->tags[it->second];
    uint64_t id = m_nextWrite++;
    Json request{{"write", id}, {"n", {t.n[0], t.n[1], t.n[2], t.n[3]}}, {"values", texts}};
    std::string text = JsonText(request) + "\n";
    // When the worker has stopped reading and its pipe is full, the write fails at once and the
    // sender is told, instead of the loop being blocked.
    if (write(d.in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::fprintf(stderr, "drvhost: gateway: write to %s: the worker of device '%s' takes no more requests\n",
                     message.topic.c_str(), d.config->name.c_str());
        return PublishResult(d, resultTopic, false, "the device's worker takes no more requests");
    }
    // Noted only once the request is on its way. The answer cannot overtake this, since the same
    // thread reads it later.
    d.pendingWrites[id] = resultTopic;
}

void Gateway::Housekeeping(Clock::time_point now)
{
    double seconds = Seconds(now);
    for (DeviceRun &d : m_devices) {
        // restartAt starts at the clock's epoch, so the first round also performs the first start
        // of every worker. Nothing is started once an interrupt has come.
        if (d.pid < 0 && now >= d.restartAt && !g_interrupted) {
            if (!StartWorker(d)) {
                std::fprintf(stderr, "drvhost: gateway: cannot start the worker of device '%s': %s\n",
                             d.config->name.c_str(), std::strerror(errno));
                // A failed start waits and backs off just as a worker that ended does.
                d.restartAt = now + std::chrono::seconds(static_cast<int>(d.backoffSeconds));
                d.backoffSeconds = std::min(d.backoffSeconds * 2, 30.0);
            }
        }
        bool fresh = d.mqtt->TakeConnected();
        // Forgetting what was published makes the next line send the status again on the new
        // connection.
        if (fresh) d.published.clear();
        // Until known is set the state of the device is a mere default and is not published.
        if (d.known && d.published != (d.online ? "online" : "offline")) SetOnline(d, d.online);
        // Published again when due, and all of them on a new connection:
        // the broker may have lost what it retained.
        for (size_t i = 0; i < d.tags.size(); ++i) {
            TagState &t = d.tags[i];
            // No reading and no failure has been reported for this tag yet.
            if (t.payload.empty()) continue;
            if (!fresh && seconds - t.publishedAt < m_plant.mqtt.publishEverySec) continue;
            if (d.mqtt->Publish(Topic(d, d.config->tags[i].name), t.payload)) t.publishedAt = seconds;
        }
        // Comes after the restart above, so a write that arrived meanwhile can already go to the
        // new worker.
        for (const MqttLink::Incoming &m : d.mqtt->TakeIncoming()) OnSet(d, m);
    }
}

void Gateway::Stop()
{
    // Each worker finishes the request in flight and stops communication.
    for (DeviceRun &d : m_devices)
        if (d.pid > 0) kill(d.pid, SIGTERM);
    // One deadline for all: the workers were signalled together and wind down side by side, so
    // stopping takes about 5 seconds at most and not 5 for each device.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (DeviceRun &d : m_devices) {
        if (d.pid <= 0) continue;
        int status;
        while (waitpid(d.pid, &status, WNOHANG) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Zero only if the worker is still running at the deadline; one reaped by the loop above
        // gives -1 and is not killed.
        if (waitpid(d.pid, &status, WNOHANG) == 0) {
            kill(d.pid, SIGKILL);
            waitpid(d.pid, &status, 0);
        }
        close(d.out);
        close(d.in);
        d.pid = -1;
    }
    // The links are closed last, after the workers have gone.
    for (DeviceRun &d : m_devices) d.mqtt->Close("offline");
}

int Gateway::Run()
{
    // Non-blocking, so that neither the broker threads that signal it nor the loop that empties it
    // can get stuck.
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
    // If gethostname fails the name given here remains. The last byte is kept out of its reach and
    // stays zero, so the text is always terminated.
    char host[256] = "gateway";
    gethostname(host, sizeof host - 1);
    m_devices.resize(m_plant.devices.size());
    for (size_t i = 0; i < m_devices.size(); ++i) {
        DeviceRun &d = m_devices[i];
        d.config = &m_plant.devices[i];
        // The tags live in memory under a descriptor. On Linux opening /dev/fd/3 gives a fresh
        // file position at the start, so each worker reads them whole although the write below
        // leaves this descriptor at the end.
        d.tagFd = memfd_create(("tags-" + d.config->name).c_str(), MFD_CLOEXEC);
        if (d.tagFd < 0 || write(d.tagFd, d.config->tagText.data(), d.config->tagText.size()) !=
                               static_cast<ssize_t>(d.config->tagText.size())) {
            std::fprintf(stderr, "drvhost: gateway: cannot hold the tags of '%s': %s\n", d.config->name.c_str(),
                         std::strerror(errno));
            return 1;
        }
        d.tags.resize(d.config->tags.size());
        // The index holds for both config->tags and d.tags, which have the same order and length.
        for (size_t k = 0; k < d.config->tags.size(); ++k) d.tagIndex[d.config->tags[k].name] = k;
        d.mqtt = std::make_unique<MqttLink>(m_plant.mqtt, "device '" + d.config->name + "'", Topic(d, "$status"),
                                            Topic(d, "+/set"));
        // Copied, so that the callback, which runs on a broker thread, touches the descriptor and
        // nothing of the gateway. It is set before Start, so no message can arrive without it.
        int wake = m_wake;
        d.mqtt->onIncoming = [wake] {
            uint64_t one = 1;
            ssize_t ignored = write(wake, &one, sizeof one);
            (void)ignored;
        };
        // A broker drops the older of two connections with the same client id, so host, process id
        // and device name together keep them apart.
        std::string clientId = std::string(host) + "-" + std::to_string(getpid()) + "-" + d.config->name;
        if (!d.mqtt->Start(clientId.substr(0, 200), error)) {
            std::fprintf(stderr, "drvhost: gateway: device '%s': %s\n", d.config->name.c_str(), error.c_str());
            return 1;
        }
    }
    std::fprintf(stderr, "drvhost: gateway: %zu devices, broker %s:%d, prefix '%s'\n", m_devices.size(),
                 m_plant.mqtt.host.c_str(), m_plant.mqtt.port, m_plant.mqtt.prefix.c_str());
    std::vector<pollfd> fds;
    std::vector<DeviceRun *> owners;
    Clock::time_point lastHousekeeping{};
    // True at first, so that the workers are started without waiting.
    bool woken = true;
    while (!g_interrupted) {
        // Many workers' lines wake the loop often; the rounds over every tag need not follow each.
        Clock::time_point now = Clock::now();
        if (woken || now - lastHousekeeping >= std::chrono::milliseconds(50)) {
            Housekeeping(now);
            lastHousekeeping = now;
        }
        woken = false;
        fds.clear();
        owners.clear();
        // The order matters below: slot 0 is the wake descriptor, slot i + 1 belongs to owners[i],
        // and the metrics descriptors follow from metricsAt on.
        fds.push_back({m_wake, POLLIN, 0});
        for (DeviceRun &d : m_devices)
            if (d.out >= 0) {
                fds.push_back({d.out, POLLIN, 0});
                owners.push_back(&d);
            }
        size_t metricsAt = fds.size();
        m_metrics.AddPollFds(fds);
        // The time limit lets restarts, repeated payloads and an interrupt get their turn even
        // when no descriptor has anything to say.
        int n = poll(fds.data(), fds.size(), 200);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (fds[0].revents & POLLIN) {
            woken = true;
            uint64_t count;
            // Reading sets the counter back to zero; otherwise poll would return at once every
            // time.
            ssize_t ignored = read(m_wake, &count, sizeof count);
            (void)ignored;
        }
        for (size_t i = 0; i < owners.size(); ++i) {
            // A hang-up is read as well: the pipe may still hold the worker's last lines, and its
            // end shows only once they are taken.
            if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            DeviceRun &d = *owners[i];
            char buf[65536];
            // One read a round for each worker, so that a talkative one cannot keep the others
            // waiting; poll reports again what is left.
            ssize_t got = read(d.out, buf, sizeof buf);
            if (got > 0) {
                d.received.append(buf, static_cast<size_t>(got));
                size_t at = 0;
                for (size_t eol; (eol = d.received.find('\n', at)) != std::string::npos; at = eol + 1)
                    OnLine(d, d.received.substr(at, eol - at));
                // Drops the finished lines and keeps the start of an unfinished one for the next
                // read.
                d.received.erase(0, at);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                WorkerEnded(d);
            }
        }
        std::vector<pollfd> metricsFds(fds.begin() + static_cast<long>(metricsAt), fds.end());
        m_metrics.Serve(metricsFds, [this] { return MetricsPage(m_devices); });
    }
    std::fprintf(stderr, "drvhost: gateway: stopping\n");
    Stop();
    uint64_t published = 0;
    for (DeviceRun &d : m_devices) published += d.mqtt->published();
    std::fprintf(stderr, "drvhost: gateway: %llu messages published\n", static_cast<unsigned long long>(published));
    // Only after Stop has closed the broker links, whose callbacks write to this descriptor.
    close(m_wake);
    for (DeviceRun &d : m_devices)
        if (d.tagFd >= 0) close(d.tagFd);
    return 0;
}

} // namespace

// Returns 2 for wrong arguments, an unreadable plant file or refused settings; otherwise the
// result of Run, or 0 after a check that passed.
int RunGateway(const std::string &driverPath, const std::vector<std::string> &args)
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
    std::string self = SelfPath();
    // Every device's settings are tried before anything starts, a few at a time.
    std::vector<std::string> messages(plant.devices.size());
    // char and not bool: the threads write neighbouring elements at the same time, and a
    // vector<bool> packs those into shared bytes.
    std::vector<char> refused(plant.devices.size(), 0);
    const size_t width = 8;
    // With 20 devices the rounds are 8, 8 and 4. Each round is joined before the next begins, so
    // at most 8 checks run together.
    for (size_t first = 0; first < plant.devices.size(); first += width) {
        std::vector<std::thread> checks;
        for (size_t i = first; i < std::min(first + width, plant.devices.size()); ++i)
            checks.emplace_back([&, i] { refused[i] = !CheckDevice(self, driverPath, plant.devices[i], messages[i]); });
        for (std::thread &t : checks) t.join();
    }
    for (size_t i = 0; i < plant.devices.size(); ++i) {
        // Reports only the first refused device, in the order of the plant file.
        if (!refused[i]) continue;
        const PlantDevice &d = plant.devices[i];
        std::string where = d.where;
        // Points at the setting whose key occurs in the message, or at the device itself if none
        // does; of several matches the last one counts.
        for (const PlantSetting &s : d.settings)
            if (messages[i].find(s.key) != std::string::npos) where = s.where;
        std::fprintf(stderr, "drvhost: %s: device '%s': %s\n", where.c_str(), d.name.c_str(), messages[i].c_str());
        return 2;
    }
    if (checkOnly) {
        size_t tags = 0;
        for (const PlantDevice &d : plant.devices) tags += d.tags.size();
        std::printf("%s: %zu devices, %zu tags: ok\n", path.c_str(), plant.devices.size(), tags);
        return 0;
    }
    // plant is declared earlier in this function, so it outlives the gateway that refers to it.
    Gateway gateway(plant, driverPath);
    return gateway.Run();
}
