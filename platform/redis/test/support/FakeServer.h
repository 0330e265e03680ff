#pragma once
// A loopback TCP server that accepts connections and reads what they send but never answers:
// commands sent to it run into the socket time-out, or end when it hangs up. Counts connections
// and requests so tests can see when a client reconnects and wait until a command has arrived.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "redis/ConnectionOptions.h"

namespace zorv::redis::testing {

// A TCP socket bound to a free loopback port, not yet listening; its port in `port`. Raises
// std::runtime_error when none can be had. The caller owns the descriptor.
int bound_loopback_socket(int& port);

class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    ConnectionOptions options(std::chrono::milliseconds socket_timeout) const;
    std::size_t connections();
    // Waits until `count` connections have sent something; false when the timeout passed first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout);
    // Closes every connection it holds (clients see them closed); later ones are accepted as before.
    void hang_up();

private:
    void run();

    int m_listen_fd = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_connections = 0;  // guarded by m_mutex
    std::size_t m_requests = 0;     // guarded by m_mutex
    std::thread m_thread;
};

// A loopback port that refuses connections: bound, never listening, for as long as it lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace zorv::redis::testing
