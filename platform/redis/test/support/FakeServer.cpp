/*
 * Runs a poll loop on its own thread that accepts loopback connections and discards what they
 * send. Other threads steer the loop by writing one byte to a wake pipe, either to stop it or to
 * drop its clients. The client table belongs to the loop alone; only the two counters are shared,
 * under m_mutex, and m_changed announces new requests.
 */
#include "FakeServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <vector>

namespace zorv::redis::testing {
namespace {

// What the wake pipe tells the server's thread.
constexpr char kStop = 's';
constexpr char kHangUp = 'h';

}  // namespace

int bound_loopback_socket(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, which lets the system pick a free port; getsockname then
    // tells which one it was.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot bind a loopback socket");
    port = ntohs(address.sin_port);
    return fd;
}

SilentServer::SilentServer() {
    m_listen_fd = bound_loopback_socket(m_port);
    if (::listen(m_listen_fd, 16) != 0 || ::pipe(m_wake) != 0) throw std::runtime_error("cannot listen");
    m_thread = std::thread([this] { run(); });
}

SilentServer::~SilentServer() {
    const char byte = kStop;
    (void)!::write(m_wake[1], &byte, 1);
    // The join comes before the closes because the thread polls these descriptors until it has
    // read the stop byte.
    m_thread.join();
    ::close(m_listen_fd);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

ConnectionOptions SilentServer::options(std::chrono::milliseconds socket_timeout) const {
    ConnectionOptions options;
    options.host = "127.0.0.1";
    options.port = m_port;
    options.socket_timeout = socket_timeout;
    return options;
}

std::size_t SilentServer::connections() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

// `count` is a total since the server started, which hang_up() does not reset: after one
// connection has sent something, waiting for another takes 2.
bool SilentServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests >= count; });
}

// Returns once the byte is written; the server's thread closes the connections afterwards.
void SilentServer::hang_up() {
    const char byte = kHangUp;
    (void)!::write(m_wake[1], &byte, 1);
}

void SilentServer::run() {
    std::map<int, bool> clients;  // fd -> has sent something
    for (;;) {
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen_fd, POLLIN, 0}};
        for (const auto& [fd, seen] : clients) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) {
            // Preset to stop, so a read that delivers nothing ends the loop.
            char byte = kStop;
            (void)!::read(m_wake[0], &byte, 1);
            if (byte != kHangUp) break;
            for (const auto& [fd, seen] : clients) ::close(fd);
            clients.clear();
            // The descriptors gathered for this round are now closed, so the rest of the round is
            // skipped and the poll list rebuilt.
            continue;
        }
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients[fd] = false;
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_connections;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                clients.erase(fds[i].fd);
            } else if (!clients[fds[i].fd]) {
                // Only the first data of a connection counts: one that sends three times still
                // adds 1 to m_requests.
                clients[fds[i].fd] = true;
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_requests;
                m_changed.notify_all();
            }
        }
    }
    for (const auto& [fd, seen] : clients) ::close(fd);
}

// The descriptor stays open until the destructor, which keeps the port from being handed to
// another socket meanwhile.
RefusingPort::RefusingPort() { m_fd = bound_loopback_socket(m_port); }

RefusingPort::~RefusingPort() { ::close(m_fd); }

}  // namespace zorv::redis::testing
