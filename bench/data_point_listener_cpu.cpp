#include "data_point_listener_cpu.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <benchmark/benchmark.h>
#include <boost/variant/get.hpp>

#include "ChildProcess.h"
#include "listening_peer.h"

namespace zorv::vimo::bench {

namespace {

using Clock = std::chrono::steady_clock;
using zorv::vimo::testing::ChildProcess;

// Publishing connections per listening process: one connection cannot publish 960k/s.
constexpr size_t kPublishers = 4;
// Messages per pipelined batch at most.
constexpr size_t kMaxBatch = 512;
// How often the raw subscriber turns quick acknowledgement off: as often as our connections do.
constexpr std::chrono::milliseconds kDelayedAckRenewal{20};

std::vector<std::string> RawChannels(const Names& names, size_t count) {
    std::vector<std::string> channels;
    for (size_t i = 0; i < count; ++i) channels.push_back(names.prefix + "/raw_listener_" + std::to_string(i));
    return channels;
}

// Answers "MARK" lines until standard input closes.
void AnswerMarks(const ProbeTally& tally) {
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "MARK") PrintLine("MARK " + std::to_string(tally.Received()) + " " + std::to_string(ProcessCpuSeconds()));
    }
}

class TallyingListener : public QevVimoDpSubscription<double> {
public:
    TallyingListener(ProbeTally& tally, size_t channel)
        : QevVimoDpSubscription<double>(QevBasicDataType::DOUBLE), m_tally(tally), m_channel(channel) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<double>> value, Uri) override {
        m_tally.Take(m_channel, value->GetValue());
    }
    void DpRemoved(Uri) override {}
    void ValueStale(Uri) override {}

private:
    ProbeTally& m_tally;
    size_t m_channel;
};

int RunOurs(const Services& services, const Names& names, size_t count) {
    BenchWorld world(services);
    ProbeTally tally(count);
    ThroughputSubscriptions<TallyingListener> subscriptions(
        world, names, count, [&](size_t i) { return std::make_shared<TallyingListener>(tally, i); });
    PrintLine("READY");
    AnswerMarks(tally);
    return 0;
}

// A hand-written hiredis subscriber on its own thread: blocking reads of whatever arrived
// (redisGetReply, one reply object per message), each message routed to its channel's handler by
// a table lookup and decoded. Before each read from the socket it turns quick acknowledgement off
// again, at the period our subscriber's connection does: a subscriber answers nothing, and an
// immediate acknowledgement of every segment costs it a good part of a message. A dropped
// connection is made again and subscribed again (a drop is reported on stderr).
class RawSubscriber {
public:
    RawSubscriber(const Address& address, std::vector<std::string> channels, ProbeTally& tally)
        : m_address(address), m_channels(std::move(channels)), m_tally(tally) {
        for (size_t i = 0; i < m_channels.size(); ++i) m_index.emplace(m_channels[i], i);
        Connect();
        m_thread = std::thread([this] { Run(); });
    }
    ~RawSubscriber() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            if (m_context) ::shutdown(m_context->fd, SHUT_RDWR);  // ends the blocking read
        }
        m_thread.join();
        redisFree(m_context);
    }

private:
    void Connect() {
        redisContext* context = redisConnect(m_address.host.c_str(), m_address.port);
        if (!context || context->err) throw std::runtime_error("the raw subscriber cannot connect");
        for (const auto& channel : m_channels) redisAppendCommand(context, "SUBSCRIBE %b", channel.data(), channel.size());
        for (size_t i = 0; i < m_channels.size(); ++i) {
            void* reply = nullptr;
            if (redisGetReply(context, &reply) != REDIS_OK) throw std::runtime_error("the raw SUBSCRIBE failed");
            freeReplyObject(reply);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_context = context;
        if (m_stop) ::shutdown(m_context->fd, SHUT_RDWR);
    }

    void Run() {
        while (true) {
            void* reply = nullptr;
            int status = redisGetReplyFromReader(m_context, &reply);  // parses what was read already
            if (status == REDIS_OK && reply == nullptr) {
                DelayAcknowledgements();
                status = redisGetReply(m_context, &reply);
            }
            if (status == REDIS_OK) {
                Handle(*static_cast<redisReply*>(reply));
                freeReplyObject(reply);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stop) return;
                redisFree(m_context);
                m_context = nullptr;
            }
            std::fprintf(stderr, "raw subscriber: connection lost, subscribing again\n");
            try {
                Connect();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "raw subscriber: %s\n", e.what());
                return;
            }
        }
    }

    // The kernel turns quick acknowledgement back on by itself now and then: renewed periodically.
    void DelayAcknowledgements() {
        const auto now = Clock::now();
        if (now - m_delayed_ack_renewed < kDelayedAckRenewal) return;
        const int off = 0;
        (void)::setsockopt(m_context->fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);  // a hint only
        m_delayed_ack_renewed = now;
    }

    void Handle(const redisReply& message) {
        if (message.type != REDIS_REPLY_ARRAY || message.elements != 3 ||
            std::string_view(message.element[0]->str, message.element[0]->len) != "message")
            return;
        auto found = m_index.find(std::string_view(message.element[1]->str, message.element[1]->len));
        if (found == m_index.end()) return;
        auto decoded = QevVimoSerializationUtil::DeserializePublishMessage(message.element[2]->str, message.element[2]->len);
        const double value = boost::get<double>(decoded.deserialized_value);
        benchmark::DoNotOptimize(value);
        m_tally.Take(found->second, value);
    }

    const Address m_address;
    const std::vector<std::string> m_channels;
    std::unordered_map<std::string_view, size_t> m_index;  // views of m_channels
    ProbeTally& m_tally;
    std::mutex m_mutex;  // m_context and m_stop against the destructor
    redisContext* m_context = nullptr;
    bool m_stop = false;
    Clock::time_point m_delayed_ack_renewed;  // the reading thread's
    std::thread m_thread;
};

int RunRaw(const Services& services, const Names& names, size_t count) {
    ProbeTally tally(count);
    RawSubscriber subscriber(services.redis, RawChannels(names, count), tally);
    PrintLine("READY");
    AnswerMarks(tally);
    return 0;
}

// One publishing connection: PUBLISH commands of one pre-encoded message going round the
// channels, sent in pipelined batches straight from one encoded block, every reply read.
class PublishingConnection {
public:
    PublishingConnection(const Address& address, const std::vector<std::string>& channels, const std::string& message,
                         size_t first_channel)
        : m_channels(channels.size()), m_cursor(first_channel % channels.size()) {
        m_context = redisConnect(address.host.c_str(), address.port);
        if (!m_context || m_context->err) throw std::runtime_error("a publishing connection cannot connect");
        // Every channel once, then again for the longest batch starting at the last one.
        for (size_t i = 0; i < m_channels + kMaxBatch; ++i) {
            const std::string& channel = channels[i % m_channels];
            m_offsets.push_back(m_block.size());
            m_block += "*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(channel.size()) + "\r\n" + channel + "\r\n$" +
                       std::to_string(message.size()) + "\r\n";
            m_block += message;
            m_block += "\r\n";
        }
        m_offsets.push_back(m_block.size());
    }
    ~PublishingConnection() { redisFree(m_context); }
    PublishingConnection(const PublishingConnection&) = delete;
    PublishingConnection& operator=(const PublishingConnection&) = delete;

    // The next `n` messages, in batches of at most kMaxBatch, each batch's replies read.
    void Send(size_t n) {
        while (n > 0) {
            const size_t batch = std::min(n, kMaxBatch);
            const char* bytes = m_block.data() + m_offsets[m_cursor];
            size_t left = m_offsets[m_cursor + batch] - m_offsets[m_cursor];
            while (left > 0) {
                const ssize_t sent = ::send(m_context->fd, bytes, left, MSG_NOSIGNAL);
                if (sent <= 0) throw std::runtime_error("publishing failed");
                bytes += sent;
                left -= static_cast<size_t>(sent);
            }
            // One line per reply (":<receivers>\r\n").
            for (size_t replies = 0; replies < batch;) {
                char buffer[16384];
                const ssize_t received = ::recv(m_context->fd, buffer, sizeof buffer, 0);
                if (received <= 0) throw std::runtime_error("reading the publishers' replies failed");
                replies += static_cast<size_t>(std::count(buffer, buffer + received, '\n'));
            }
            m_cursor = (m_cursor + batch) % m_channels;
            n -= batch;
        }
    }

private:
    redisContext* m_context = nullptr;
    const size_t m_channels;
    size_t m_cursor;
    std::string m_block;
    std::vector<size_t> m_offsets;  // of each command in m_block, and its end
};

struct Published {
    size_t sent = 0;
    double seconds = 0;
};

// `total` messages at `rate` per second, or with `rate` 0 as many as the connections can send
// for `seconds`, shared by the connections, each on a thread of its own. A rate's schedule is
// absolute (a batch every millisecond), so a late batch is made up by the next.
Published Publish(std::vector<std::unique_ptr<PublishingConnection>>& connections, size_t total, double rate,
                  double seconds) {
    std::atomic<size_t> sent{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (size_t j = 0; j < connections.size(); ++j) {
        threads.emplace_back([&, j] {
            PublishingConnection& connection = *connections[j];
            if (rate <= 0) {
                while (Clock::now() < end) {
                    connection.Send(kMaxBatch);
                    sent.fetch_add(kMaxBatch);
                }
                return;
            }
            const size_t share = total / connections.size() + (j < total % connections.size() ? 1 : 0);
            const double per_ms = rate / static_cast<double>(connections.size()) / 1000.0;
            size_t done = 0;
            for (size_t tick = 1; done < share; ++tick) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
                const size_t due = std::min(share, static_cast<size_t>(per_ms * static_cast<double>(tick)));
                connection.Send(due - done);
                sent.fetch_add(due - done);
                done = due;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return {sent.load(), std::chrono::duration<double>(Clock::now() - start).count()};
}

struct Mark {
    size_t received = 0;
    double cpu = 0;
};

Mark AskMark(ChildProcess& peer) {
    if (!peer.WriteLine("MARK")) throw std::runtime_error("a listening process ended");
    auto line = peer.ReadLineStartingWith("MARK ", std::chrono::seconds(30));
    if (!line) throw std::runtime_error("a listening process does not answer");
    std::istringstream fields(line->substr(5));
    Mark mark;
    fields >> mark.received >> mark.cpu;
    return mark;
}

// The listener's mark once it holds `expected` values, or once its count stood still for 1 s
// (the rest was lost), at most 60 s.
Mark WaitForDrain(ChildProcess& peer, size_t expected) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    Mark mark = AskMark(peer);
    auto moved = Clock::now();
    while (mark.received < expected && Clock::now() < deadline && Clock::now() - moved < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Mark next = AskMark(peer);
        if (next.received != mark.received) moved = Clock::now();
        mark = next;
    }
    return mark;
}

// One listening process with its channels and publishers.
struct Side {
    Side(const std::string& self, const std::string& kind, const Services& services, const Names& names, size_t count,
         std::vector<std::string> channel_names)
        : peer({self, "--peer", kind, names.prefix, std::to_string(count)}), channels(std::move(channel_names)) {
        if (peer.ReadLine(std::chrono::seconds(60)) != std::optional<std::string>("READY"))
            throw std::runtime_error("the " + kind + " listening process did not start");
        const EncodedDouble value(1.0, 2);
        for (size_t j = 0; j < kPublishers; ++j)
            publishers.push_back(std::make_unique<PublishingConnection>(services.redis, channels, value.message,
                                                                        j * channels.size() / kPublishers));
        RawRedis probe_publisher(services.redis);
        if (!ProbeUntilLive(peer, probe_publisher, channels))
            throw std::runtime_error("the " + kind + " listening process never went live");
    }

    // CPU per received message (µs) of one case, and what it sent and received.
    struct Run {
        double cpu_us = 0;
        Published published;
        size_t received = 0;
    };
    Run Measure(size_t total, double rate, double seconds) {
        const Mark before = AskMark(peer);
        Run run;
        run.published = Publish(publishers, total, rate, seconds);
        const Mark after = WaitForDrain(peer, before.received + run.published.sent);
        run.received = after.received - before.received;
        run.cpu_us = run.received == 0 ? 0 : (after.cpu - before.cpu) / static_cast<double>(run.received) * 1e6;
        return run;
    }

    ChildProcess peer;
    std::vector<std::string> channels;
    std::vector<std::unique_ptr<PublishingConnection>> publishers;
};

}  // namespace

ListenerCpuResults MeasureListenerCpu(const std::string& self, const Services& services, const Names& names,
                                      size_t count, int rounds, const std::vector<double>& rates,
                                      double seconds_per_rate_case, double max_seconds) {
    Side ours(self, "listener-dp", services, names, count, ThroughputChannels(names, count));
    Side raw(self, "listener-raw", services, names, count, RawChannels(names, count));
    ListenerCpuResults results;
    results.data_points = count;
    results.rounds = rounds;
    std::vector<double> case_rates = rates;
    case_rates.push_back(0);  // the publishers' maximum
    for (double rate : case_rates) {
        ListenerCpuCase c;
        c.name = rate > 0 ? std::to_string(std::lround(rate / 1000)) + "k" : "max";
        c.rate = rate;
        results.cases.push_back(c);
    }
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < results.cases.size(); ++i) {
            ListenerCpuCase& c = results.cases[i];
            const size_t total = static_cast<size_t>(c.rate * seconds_per_rate_case);
            const double seconds = c.rate > 0 ? seconds_per_rate_case : max_seconds;
            Side::Run ours_run, raw_run;
            // The two take turns at going first, round by round and case by case.
            if ((round + i) % 2 == 0) {
                ours_run = ours.Measure(total, c.rate, seconds);
                raw_run = raw.Measure(total, c.rate, seconds);
            } else {
                raw_run = raw.Measure(total, c.rate, seconds);
                ours_run = ours.Measure(total, c.rate, seconds);
            }
            c.ours_us.push_back(ours_run.cpu_us);
            c.raw_us.push_back(raw_run.cpu_us);
            if (raw_run.cpu_us > 0) c.ratios.push_back(ours_run.cpu_us / raw_run.cpu_us);
            for (const Side::Run* run : {&ours_run, &raw_run})
                c.send_rates.push_back(static_cast<double>(run->published.sent) / run->published.seconds);
            c.ours_sent += ours_run.published.sent;
            c.ours_lost += ours_run.published.sent - std::min(ours_run.published.sent, ours_run.received);
            c.raw_sent += raw_run.published.sent;
            c.raw_lost += raw_run.published.sent - std::min(raw_run.published.sent, raw_run.received);
        }
    }
    return results;
}

int RunListenerCpuPeer(const std::string& kind, const Services& services, const Names& names, size_t count) {
    if (kind == "listener-dp") return RunOurs(services, names, count);
    if (kind == "listener-raw") return RunRaw(services, names, count);
    std::fprintf(stderr, "unknown listener kind: %s\n", kind.c_str());
    return 2;
}

}  // namespace zorv::vimo::bench
