#include "ReplyDroppingProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <vector>

#include "FakeServer.h"

namespace zorv::vimo::testing {
namespace {

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

int ConnectTo(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

struct Pair {
    int client = -1;
    int server = -1;
    bool dropping = false;  // every reply from now on is thrown away
    bool cut = false;       // every request from now on is thrown away too
};

}  // namespace

ReplyDroppingProxy::ReplyDroppingProxy(std::string host, int port) : m_host(std::move(host)), m_server_port(port) {
    m_listen_fd = zorv::redis::testing::bound_loopback_socket(m_port);
    if (::listen(m_listen_fd, 64) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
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
}

void ReplyDroppingProxy::DropReplyTo(std::string text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed_text = std::move(text);
    m_cut = false;
    m_dropped = false;
}

void ReplyDroppingProxy::CutRequestAt(std::string text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed_text = std::move(text);
    m_cut = true;
    m_dropped = false;
}

bool ReplyDroppingProxy::WaitUntilDropped(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_dropped_changed.wait_for(lock, limit, [this] { return m_dropped; });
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
        std::vector<pollfd> entries{{m_wake[0], POLLIN, 0}, {m_listen_fd, POLLIN, 0}};
        for (const Pair& pair : pairs) {
            entries.push_back({pair.client, POLLIN, 0});
            entries.push_back({pair.server, POLLIN, 0});
        }
        if (::poll(entries.data(), entries.size(), -1) < 0) continue;
        if (entries[0].revents) break;
        if (entries[1].revents & POLLIN) {
            const int client = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 ? ConnectTo(m_host, m_server_port) : -1;
            if (server >= 0)
                pairs.push_back({client, server, false});
            else if (client >= 0)
                ::close(client);
        }
        for (size_t i = 2; i + 1 < entries.size(); i += 2) {
            Pair& pair = pairs[i / 2 - 1];
            if (entries[i].revents != 0 && pair.client >= 0) {
                const ssize_t n = ::recv(pair.client, buffer, sizeof buffer, 0);
                size_t passed = n > 0 && !pair.cut ? static_cast<size_t>(n) : 0;
                if (passed > 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    const size_t at = m_armed_text.empty() ? std::string_view::npos
                                                           : std::string_view(buffer, passed).find(m_armed_text);
                    if (at != std::string_view::npos) {
                        pair.dropping = true;
                        if (m_cut) {
                            pair.cut = true;
                            passed = at;
                            m_dropped = true;
                            m_dropped_changed.notify_all();
                        }
                        m_armed_text.clear();
                    }
                }
                if (n <= 0 || !SendAll(pair.server, buffer, passed)) close_pair(pair);
            }
            if (entries[i + 1].revents != 0 && pair.server >= 0) {
                const ssize_t n = ::recv(pair.server, buffer, sizeof buffer, 0);
                if (n > 0 && pair.dropping) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_dropped = true;
                    m_dropped_changed.notify_all();
                } else if (n <= 0 || !SendAll(pair.client, buffer, static_cast<size_t>(n))) {
                    close_pair(pair);
                }
            }
        }
        std::vector<Pair> open;
        for (const Pair& pair : pairs)
            if (pair.client >= 0) open.push_back(pair);
        pairs.swap(open);
    }
    for (Pair& pair : pairs) close_pair(pair);
}

}  // namespace zorv::vimo::testing
