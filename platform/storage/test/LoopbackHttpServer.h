#pragma once
// Test HTTP listener on 127.0.0.1: records each request as received and answers every one with a
// fixed status and body (or fixed answer bytes), closing the connection after it. Serves on its own thread, joined by the
// destructor.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zorv::storage::testing {

struct ReceivedRequest {
    std::string method;
    std::string target;                                        // as on the request line
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed
    std::string body;

    // Value of the header, empty when absent.
    std::string Header(const std::string& lower_name) const;
    bool HasHeader(const std::string& lower_name) const;
};

class LoopbackHttpServer {
public:
    LoopbackHttpServer(int status, const std::string& body);
    // Answers with `answer` as it is: status line, headers and body.
    explicit LoopbackHttpServer(std::string answer);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    uint16_t Port() const { return m_port; }
    std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::vector<ReceivedRequest> Requests() const;

private:
    void Serve();
    void HandleConnection(int fd);

    const std::string m_answer;
    int m_listen_fd = -1;
    int m_wake_pipe[2] = {-1, -1};
    uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<ReceivedRequest> m_requests;
    std::thread m_thread;
};

// A loopback port that refuses connections: bound but not listening, for as long as it lives.
class ClosedLoopbackPort {
public:
    ClosedLoopbackPort();
    ~ClosedLoopbackPort();
    ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
    ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
    uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

}  // namespace zorv::storage::testing
