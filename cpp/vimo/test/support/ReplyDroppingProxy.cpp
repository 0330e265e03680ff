#include "ReplyDroppingProxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "FakeServer.h"
#include "LoopbackSocket.h"

namespace zorv::vimo::testing {
namespace {

// Sent after a request whose client is to be closed: the server answers in order, so the answer
// to this comes after the answers to everything sent before it.
constexpr std::string_view kMarker = "reply-dropping-proxy:answered";
std::string MarkerCommand() {
    return "*2\r\n$4\r\nECHO\r\n$" + std::to_string(kMarker.size()) + "\r\n" + std::string(kMarker) + "\r\n";
}

// Where `text` ends in `chunk`, the next read of a stream whose last bytes before it are `tail`;
// `tail` moves on to the last bytes of the stream, as many as could begin the text.
std::optional<size_t> FindEnd(std::string& tail, std::string_view chunk, std::string_view text) {
    std::string stream = tail;
    stream.append(chunk);
    const size_t at = stream.find(text);
    const size_t before = tail.size();
    tail = stream.substr(stream.size() - std::min(stream.size(), text.size() - 1));
    if (at == std::string::npos) return std::nullopt;
    return at + text.size() - before;
}

}  // namespace

struct ReplyDroppingProxy::Pair {
    int client = -1;
    int server = -1;
    std::string request_tail;      // the last request bytes passed while armed
    std::string reply_tail;        // the last reply bytes thrown away while awaiting the marker
    bool dropping = false;         // every reply from now on is thrown away
    bool cut = false;              // every request from now on is thrown away too
    bool awaiting_marker = false;  // the pair is closed once the marker's answer arrived
    bool subscriber = false;       // the client has sent SUBSCRIBE
    bool holding = false;          // requests are kept back in `held` until Release
    std::string held;
};

ReplyDroppingProxy::ReplyDroppingProxy(std::string host, int port) : m_host(std::move(host)), m_server_port(port) {
    m_listen_fd = zorv::redis::testing::bound_loopback_socket(m_port);
    if (::listen(m_listen_fd, 64) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0 || ::pipe2(m_poke, O_CLOEXEC) != 0) {
        ::close(m_listen_fd);
        throw std::runtime_error("cannot listen on a loopback port");
    }
    m_thread = std::thread([this] { Run(); });
}

ReplyDroppingProxy::~ReplyDroppingProxy() {
    char byte = 0;
    (void)!::write(m_wake[1], &byte, 1);
    m_thread.join();
    ::close(m_listen_fd);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    ::close(m_poke[0]);
    ::close(m_poke[1]);
}

void ReplyDroppingProxy::DropSubscriberReplies() { Poke(m_subscriber_drops_asked, m_subscriber_drops_applied); }

void ReplyDroppingProxy::Release() { Poke(m_releases_asked, m_releases_applied); }

void ReplyDroppingProxy::Poke(uint64_t& asked, const uint64_t& applied) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t mine = ++asked;
    char byte = 0;
    (void)!::write(m_poke[1], &byte, 1);
    m_dropped_changed.wait(lock, [&] { return applied >= mine; });
}

void ReplyDroppingProxy::DropReplyTo(std::string text, Client client) { Arm(std::move(text), Action::Drop, client); }

void ReplyDroppingProxy::DropReplyAndRun(std::string text, std::string then) {
    Arm(std::move(text), Action::Drop, Client::Closed, std::move(then));
}

void ReplyDroppingProxy::CutRequestAt(std::string text, Client client) { Arm(std::move(text), Action::Cut, client); }

void ReplyDroppingProxy::HoldRequest(std::string text) { Arm(std::move(text), Action::Hold, Client::KeptOpen); }

void ReplyDroppingProxy::Arm(std::string text, Action action, Client client, std::string then) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed_text = std::move(text);
    m_action = action;
    m_client = client;
    m_then = std::move(then);
    m_dropped = false;
}

bool ReplyDroppingProxy::WaitUntilDropped(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_dropped_changed.wait_for(lock, limit, [this] { return m_dropped; });
}

void ReplyDroppingProxy::MarkDropped() {
    m_dropped = true;
    m_dropped_changed.notify_all();
}

bool ReplyDroppingProxy::PassRequest(Pair& pair, const char* data, size_t size) {
    if (pair.cut) return true;
    if (pair.holding) {
        pair.held.append(data, size);
        return true;
    }
    // The command's name as a bulk string: a channel or key may hold the word too.
    if (std::string_view(data, size).find("$9\r\nSUBSCRIBE\r\n") != std::string_view::npos) pair.subscriber = true;
    size_t passed = size;
    bool marker = false;
    bool close = false;
    std::string then;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::optional<size_t> end =
            m_armed_text.empty() ? std::nullopt : FindEnd(pair.request_tail, {data, size}, m_armed_text);
        if (m_armed_text.empty() || end) pair.request_tail.clear();
        if (end && m_action == Action::Hold) {
            pair.holding = true;
            pair.held.assign(data, size);
            m_armed_text.clear();
            MarkDropped();
            return true;
        }
        if (end) {
            pair.dropping = true;
            if (m_action == Action::Cut) {
                passed = *end > m_armed_text.size() ? *end - m_armed_text.size() : 0;
                pair.cut = true;
                close = m_client == Client::Closed;
                MarkDropped();
            } else if (m_client == Client::Closed) {
                passed = *end;
                pair.cut = true;
                pair.awaiting_marker = marker = true;
                then = std::move(m_then);
            }
            m_armed_text.clear();
        }
    }
    if (!SendAll(pair.server, data, passed)) return false;
    if (marker) {
        const std::string command = then + MarkerCommand();
        if (!SendAll(pair.server, command.data(), command.size())) return false;
    }
    return !close;
}

bool ReplyDroppingProxy::PassReply(Pair& pair, const char* data, size_t size) {
    if (!pair.dropping) return SendAll(pair.client, data, size);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!pair.awaiting_marker) {
        MarkDropped();
        return true;
    }
    if (!FindEnd(pair.reply_tail, {data, size}, kMarker)) return true;
    MarkDropped();
    return false;
}

void ReplyDroppingProxy::ApplyPokes(std::vector<Pair>& pairs) {
    if (m_subscriber_drops_applied < m_subscriber_drops_asked) {
        for (Pair& pair : pairs)
            if (pair.subscriber) pair.dropping = true;
        m_subscriber_drops_applied = m_subscriber_drops_asked;
    }
    if (m_releases_applied < m_releases_asked) {
        for (Pair& pair : pairs) {
            if (!pair.holding) continue;
            pair.holding = false;
            // A server gone meanwhile shows to the client as its own connection's failure.
            if (!SendAll(pair.server, pair.held.data(), pair.held.size()) && pair.client >= 0)
                ::shutdown(pair.client, SHUT_RDWR);
            pair.held.clear();
        }
        m_releases_applied = m_releases_asked;
    }
    m_dropped_changed.notify_all();
}

void ReplyDroppingProxy::Run() {
    std::vector<Pair> pairs;
    auto close_pair = [](Pair& pair) {
        ::close(pair.client);
        ::close(pair.server);
        pair.client = pair.server = -1;
    };
    char buffer[64 * 1024];
    for (;;) {
        std::vector<pollfd> entries{{m_wake[0], POLLIN, 0}, {m_poke[0], POLLIN, 0}, {m_listen_fd, POLLIN, 0}};
        for (const Pair& pair : pairs) {
            entries.push_back({pair.client, POLLIN, 0});
            entries.push_back({pair.server, POLLIN, 0});
        }
        if (::poll(entries.data(), entries.size(), -1) < 0) continue;
        if (entries[0].revents) break;
        if (entries[1].revents) {
            char poked[16];
            (void)!::read(m_poke[0], poked, sizeof poked);
            std::lock_guard<std::mutex> lock(m_mutex);
            ApplyPokes(pairs);
        }
        if (entries[2].revents & POLLIN) {
            const int client = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 ? ConnectTo(m_host, m_server_port) : -1;
            if (server >= 0) {
                pairs.emplace_back();
                pairs.back().client = client;
                pairs.back().server = server;
            } else if (client >= 0) {
                ::close(client);
            }
        }
        for (size_t i = 3; i + 1 < entries.size(); i += 2) {
            Pair& pair = pairs[(i - 3) / 2];
            if (entries[i].revents != 0 && pair.client >= 0) {
                const ssize_t n = ::recv(pair.client, buffer, sizeof buffer, 0);
                if (n <= 0 && pair.holding) {
                    // The client gave up on its held request: it still reaches the server late.
                    ::close(pair.client);
                    pair.client = -1;
                } else if (n <= 0 || !PassRequest(pair, buffer, static_cast<size_t>(n))) {
                    close_pair(pair);
                }
            }
            if (entries[i + 1].revents != 0 && pair.server >= 0) {
                const ssize_t n = ::recv(pair.server, buffer, sizeof buffer, 0);
                if (n <= 0 || !PassReply(pair, buffer, static_cast<size_t>(n))) close_pair(pair);
            }
        }
        std::vector<Pair> open;
        for (Pair& pair : pairs)
            if (pair.client >= 0 || (pair.holding && pair.server >= 0))
                open.push_back(std::move(pair));
            else if (pair.server >= 0)
                ::close(pair.server);  // a late request passed on: the server runs it, then sees the end
        pairs.swap(open);
    }
    for (Pair& pair : pairs) close_pair(pair);
}

}  // namespace zorv::vimo::testing
