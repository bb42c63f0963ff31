/*
 * Reads bytes from one stream, cuts them into numbered requests and sends back the answers. Serve
 * runs on the connection's thread and either answers the requests itself in order of arrival or
 * passes them to a Workers pool, whose threads may finish in another order. Both ways go through
 * Answer, which runs the request on g_slaves and then applies the faults due for its number.
 * Request numbers and the in-flight counts are shared by all connections, so each arrival must be
 * matched by one decrement, also when the request is dropped.
 */
#include "serve.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <openssl/err.h>

#include "mbsim.h"
#include "options.h"
#include "plant.h"

namespace mbsim {

std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_requests{0};
std::chrono::steady_clock::time_point g_deadline;

namespace {

std::mutex g_counterMutex;
// Requests received and not yet answered or dropped, over every connection.
std::atomic<unsigned> g_inFlight{0};
// High-water mark of g_inFlight, written as the second line of the counter file.
std::atomic<unsigned> g_inFlightMost{0};

} // namespace

// Written to a temporary file and renamed over the old one, so a reader finds a whole file, not a
// half-written one. The lock keeps connection threads from writing the same temporary file. If it
// cannot be opened, serving goes on without it.
void WriteCounter(uint64_t count)
{
    if (g_options.counterFile.empty()) return;
    std::lock_guard<std::mutex> lock(g_counterMutex);
    std::string temp = g_options.counterFile + ".tmp";
    FILE *f = std::fopen(temp.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "%llu\n%u\n", static_cast<unsigned long long>(count), g_inFlightMost.load());
    std::fclose(f);
    std::rename(temp.c_str(), g_options.counterFile.c_str());
}

bool Stopping()
{
    if (g_stop) return true;
    // With maxSeconds 0 there is no limit and g_deadline is not looked at.
    return g_options.maxSeconds && std::chrono::steady_clock::now() >= g_deadline;
}

namespace {

bool WriteAll(int fd, const uint8_t *data, size_t size)
{
    // write may take just part of the data, so the loop goes on with the rest; an interrupted call
    // is repeated.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One write per answer, or one TLS record.
bool Send(int fd, SSL *ssl, const uint8_t *data, size_t size)
{
    if (!ssl) return WriteAll(fd, data, size);
    return SSL_write(ssl, data, static_cast<int>(size)) == static_cast<int>(size);
}

void NoteArrival()
{
    unsigned now = ++g_inFlight, most = g_inFlightMost.load();
    // A failed exchange reloads `most`, so the loop ends once another thread has stored a value at
    // least as high: with now 3 and a fresh 4 found there, nothing is written.
    while (now > most && !g_inFlightMost.compare_exchange_weak(most, now)) {
    }
}

// One request's answer with the faults of its number applied; `wait` sleeps
// the delay and tells false when the connection goes away meanwhile.
struct Outcome {
    bool send = false;
    bool close = false; // after a half answer
    Bytes frame;
};

template <typename Wait> Outcome Answer(const Request &request, uint64_t number, std::minstd_rand &random, Wait wait)
{
    Outcome out;
    Bytes answerPdu;
    // The request is executed before any fault is considered, so a write whose answer is withheld
    // has still taken effect. False here means that no answer is due, as for a broadcast.
    if (!g_slaves.Process(request.id, request.pdu, answerPdu)) return out;
    // With faultEvery 3 the requests 3, 6, 9 are faulty, with 1 each one is; it must not be 0.
    bool faulty = number % g_options.faultEvery == 0;
    if (faulty && g_options.noAnswer) return out;
    if (faulty && g_options.delayMs && !wait(g_options.delayMs)) return out;
    Faults faults;
    faults.badCheck = faulty && g_options.badCrc;
    faults.badTid = faulty && g_options.badTid;
    faults.wrongSlave = faulty && g_options.wrongSlave;
    out.frame = BuildAnswer(g_options.framing, request, answerPdu, faults);
    if (faulty && g_options.noise) {
        // The noise goes in front of the finished frame and is not covered by its check.
        Bytes noise(g_options.noise);
        for (uint8_t &b : noise) b = static_cast<uint8_t>(random());
        out.frame.insert(out.frame.begin(), noise.begin(), noise.end());
    }
    if (g_options.verbose) std::fprintf(stderr, "mbsim: -> %s\n", Hex(out.frame.data(), out.frame.size()).c_str());
    if (faulty && g_options.closeMidFrame) {
        // Half of the frame, noise included, but at least one byte: 9 bytes are cut to 4.
        out.frame.resize(out.frame.size() / 2 ? out.frame.size() / 2 : 1);
        out.close = true;
    }
    out.send = true;
    return out;
}

// The requests of one connection served by --concurrent threads, each
// answer sent whole under one lock, which also keeps the TLS session to one
// thread at a time.
class Workers {
public:
    Workers(int fd, SSL *ssl) : m_fd(fd), m_ssl(ssl)
    {
        // Started in the constructor's body, when the mutexes and the queue the threads use
        // already exist.
        for (unsigned i = 0; i < g_options.concurrent; ++i) m_threads.emplace_back([this, i] { Run(i); });
    }
    // Queued requests are dropped and taken out of the in-flight count here; those being answered
    // are counted down by Run. The joins make sure no thread uses the descriptor or the TLS
    // session after this returns.
    ~Workers()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closing = true;
            g_inFlight -= static_cast<unsigned>(m_queue.size());
            m_queue.clear();
        }
        m_wake.notify_all();
        for (std::thread &t : m_threads) t.join();
    }
    std::mutex &StreamLock() { return m_sendMutex; }

    // False when the request is dropped because the slave is busy.
    bool Submit(Request &&request, uint64_t number)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // With ignoreBusy and concurrent 2, a third request is dropped while two are pending.
            // Without ignoreBusy it waits in the queue.
            if (g_options.ignoreBusy && m_pending >= g_options.concurrent) return false;
            ++m_pending;
            NoteArrival();
            m_queue.push_back({std::move(request), number});
        }
        m_wake.notify_one();
        return true;
    }

private:
    struct Item {
        Request request;
        uint64_t number;
    };

    void Run(unsigned index)
    {
        // Each thread has its own generator, seeded from descriptor and index, so threads produce
        // different noise and the same descriptor repeats its sequence.
        std::minstd_rand random(static_cast<unsigned>(m_fd) * 7919u + 1u + index);
        auto wait = [this](unsigned ms) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Sleeps the delay but wakes early on closing; true means the full time has passed.
            return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_closing; });
        };
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_closing || !m_queue.empty(); });
                // Tested before the queue is touched, so no further request is started while
                // closing.
                if (m_closing) return;
                item = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // Runs without m_mutex, so other threads can take requests and Submit is not held up
            // by a delay.
            Outcome out = Answer(item.request, item.number, random, wait);
            {
                // No longer pending once its answer goes out: the master may send the next at once.
                std::lock_guard<std::mutex> lock(m_mutex);
                --m_pending;
                --g_inFlight;
            }
            if (out.send) {
                std::lock_guard<std::mutex> lock(m_sendMutex);
                // Shut down, not closed: Serve's read then sees the end of the stream and leaves,
                // while the descriptor stays with its owner.
                if (!Send(m_fd, m_ssl, out.frame.data(), out.frame.size()) || out.close) ::shutdown(m_fd, SHUT_RDWR);
            }
        }
    }

    int m_fd;
    SSL *m_ssl;
    std::mutex m_mutex, m_sendMutex;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    unsigned m_pending = 0; // queued or being answered
    bool m_closing = false;
    std::vector<std::thread> m_threads;
};

} // namespace

void Serve(int fd, bool closable, SSL *ssl)
{
    const Framing framing = g_options.framing;
    std::minstd_rand random(static_cast<unsigned>(fd) * 7919u + 1u);
    std::unique_ptr<Workers> workers;
    // ignoreBusy needs the pool even with one thread, because this thread must go on reading to
    // notice requests that come during an answer. A serial line is always answered here, one
    // request at a time.
    if (closable && (g_options.concurrent > 1 || g_options.ignoreBusy)) workers = std::make_unique<Workers>(fd, ssl);
    std::mutex unshared;
    // Reading takes the lock the workers send under, as a TLS session must not be used by two
    // threads at once.
    std::mutex &streamLock = workers ? workers->StreamLock() : unshared;
    auto sleep = [](unsigned ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    };
    Bytes buffer;
    buffer.reserve(1024);
    std::deque<std::pair<Request, uint64_t>> arrived; // with its number
    uint8_t chunk[512];
    bool idle = false;
    while (!Stopping()) {
        pollfd p{fd, POLLIN, 0};
        bool pending;
        {
            std::lock_guard<std::mutex> lock(streamLock);
            // Bytes the TLS layer has already taken off the socket are invisible to poll; without
            // this test a request could lie there until more data came.
            pending = ssl && SSL_has_pending(ssl);
        }
        // The 20 ms bound how long a stop goes unnoticed on a quiet line, and a timeout tells
        // ParseRequest that the line is idle.
        int ready = pending ? 1 : ::poll(&p, 1, 20);
        if (ready < 0 && errno != EINTR) break;
        idle = ready == 0;
        if (ready > 0) {
            ssize_t n;
            if (ssl) {
                std::lock_guard<std::mutex> lock(streamLock);
                n = SSL_read(ssl, chunk, sizeof chunk);
                if (n <= 0) {
                    int e = SSL_get_error(ssl, static_cast<int>(n));
                    // No complete record yet, which is not the end of the connection.
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                    // The error queue belongs to the thread; a leftover entry would distort a
                    // later SSL_get_error.
                    ERR_clear_error();
                    n = 0;
                }
            } else {
                n = ::read(fd, chunk, sizeof chunk);
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                if (closable) break;
                // A pty whose other side is closed reads as end of file: wait for it to come back.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            buffer.insert(buffer.end(), chunk, chunk + n);
        }
        // Every request that has arrived counts as in flight before the first is answered.
        for (;;) {
            Request request;
            ParseResult result = ParseRequest(framing, buffer, idle, request);
            if (result == ParseResult::NeedMore) break;
            // Goes round again on the same buffer, so this relies on ParseRequest having removed
            // the garbage from it.
            if (result == ParseResult::Garbage) continue;
            uint64_t number = ++g_requests;
            if (g_options.verbose)
                std::fprintf(stderr, "mbsim: <- id %u pdu %s\n", request.id,
                             Hex(request.pdu.data(), request.pdu.size()).c_str());
            if (workers) {
                if (!workers->Submit(std::move(request), number) && g_options.verbose)
                    std::fprintf(stderr, "mbsim: busy, request %llu ignored\n",
                                 static_cast<unsigned long long>(number));
            } else {
                NoteArrival();
                arrived.emplace_back(std::move(request), number);
            }
            WriteCounter(number);
        }
        while (!arrived.empty()) {
            auto [request, number] = std::move(arrived.front());
            arrived.pop_front();
            Outcome out = Answer(request, number, random, sleep);
            // Counted down before sending, as in Workers::Run, since the next request may follow
            // the answer at once.
            --g_inFlight;
            if (!out.send) continue;
            // One write per answer: some peers want whole frames in one segment.
            bool sent = Send(fd, ssl, out.frame.data(), out.frame.size());
            if ((!sent || out.close) && closable) {
                // The requests still waiting will not be answered, so they leave the in-flight
                // count here. On a serial line a failed or halved answer does not end the loop.
                g_inFlight -= static_cast<unsigned>(arrived.size());
                return;
            }
        }
    }
}

} // namespace mbsim
