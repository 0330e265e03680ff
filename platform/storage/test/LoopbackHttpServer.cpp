/*
 * Plays the HTTP server for the client's tests on a single background thread. The constructor
 * binds, listens and then starts Serve, which takes one connection at a time, has HandleConnection
 * read one request and send the fixed answer, and closes it. The list of requests is shared with
 * the test's thread under a mutex. A request is recorded before it is answered, so a test that has
 * its answer also finds the request. The destructor wakes the thread through a pipe and joins it.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace zorv::storage::testing {
namespace {

// Bounds each single wait for more bytes, not the whole request, so a stalled client cannot block
// the destructor's join forever.
constexpr int kIoTimeoutMs = 5000;

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Binds a TCP socket to 127.0.0.1 on a port the kernel picks.
int BindLoopback(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("bind on loopback failed");
    }
    // Port 0 let the kernel choose; getsockname above has put the chosen port into `address`, in
    // network byte order.
    port = ntohs(address.sin_port);
    return fd;
}

// Reads more bytes into `buffer`; false on end, error or time-out.
bool ReadMore(int fd, std::string& buffer) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

void SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process. A send may take only part of the data, hence the
        // loop.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

// Names are compared as stored, so the argument must be lower case. Of repeated headers the first
// wins; HasHeader tells an empty value from an absent one.
std::string ReceivedRequest::Header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return {};
}

bool ReceivedRequest::HasHeader(const std::string& lower_name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower_name; });
}

// Content-Length is taken from the string's size, so bodies with NUL bytes are announced in full.
LoopbackHttpServer::LoopbackHttpServer(int status, const std::string& body)
    : LoopbackHttpServer("HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body) {}

LoopbackHttpServer::LoopbackHttpServer(std::string answer) : m_answer(std::move(answer)) {
    m_listen_fd = BindLoopback(m_port);
    if (listen(m_listen_fd, 16) != 0 || pipe2(m_wake_pipe, O_CLOEXEC) != 0) {
        close(m_listen_fd);
        throw std::runtime_error("listen failed");
    }
    // Started last, because Serve uses the listening socket and the pipe at once.
    m_thread = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    char byte = 0;
    (void)!write(m_wake_pipe[1], &byte, 1);
    // The join comes before the closes, so the thread never polls a closed descriptor. A
    // connection being handled is finished first.
    m_thread.join();
    close(m_listen_fd);
    close(m_wake_pipe[0]);
    close(m_wake_pipe[1]);
}

std::vector<ReceivedRequest> LoopbackHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void LoopbackHttpServer::Serve() {
    for (;;) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) return;
        // Checked before accept, so a shutdown wins over connections still waiting.
        if (fds[1].revents) return;  // woken by the destructor
        int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        HandleConnection(fd);
        close(fd);
    }
}

void LoopbackHttpServer::HandleConnection(int fd) {
    std::string data;
    size_t head_end;
    // The head can arrive in several pieces; a client that stops before the blank line is dropped
    // without being recorded.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
        if (!ReadMore(fd, data)) return;

    ReceivedRequest request;
    size_t line_end = data.find("\r\n");
    const std::string request_line = data.substr(0, line_end);
    size_t first_space = request_line.find(' ');
    size_t second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    for (size_t at = line_end + 2; at < head_end;) {
        size_t end = data.find("\r\n", at);
        const std::string line = data.substr(at, end - at);
        size_t colon = line.find(':');
        request.headers.emplace_back(Lower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        at = end + 2;
    }

    // A client that sent this header holds the body back for a while until it gets the interim
    // answer.
    if (Lower(request.Header("expect")) == "100-continue") SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    const std::string length_text = request.Header("content-length");
    const size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    // Reading the head may already have brought in part of the body, so the count starts with
    // those bytes.
    std::string body = data.substr(head_end + 4);
    while (body.size() < length)
        if (!ReadMore(fd, body)) return;
    request.body = body.substr(0, length);

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
    }
    SendAll(fd, m_answer);
}

// Keeping the socket bound stops the kernel from giving the port to another listener during the
// test.
ClosedLoopbackPort::ClosedLoopbackPort() { m_fd = BindLoopback(m_port); }

ClosedLoopbackPort::~ClosedLoopbackPort() { close(m_fd); }

}  // namespace zorv::storage::testing
