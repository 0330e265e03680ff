/*
 * Opens one plain socket per node, switches it to MONITOR and searches the text the server then
 * streams back. The constructor returns once each server has confirmed, and bytes that came behind
 * a confirmation stay in m_partial, in front of what the next read appends. WaitFor repeats
 * ReadLines until a line matches or the time is up. m_fds and m_partial are filled together, so
 * one index means the same node in both.
 */
#include "CommandWatch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "LoopbackSocket.h"

namespace zorv::vimo::testing {

CommandWatch::CommandWatch(const std::vector<zorv::redis::ConnectionOptions>& nodes) {
    // A Redis protocol request: an array of one string, where 7 is the byte count of MONITOR.
    static const std::string kMonitor = "*1\r\n$7\r\nMONITOR\r\n";
    static const std::string kConfirmed = "+OK\r\n";
    // The destructor does not run for a constructor that raises.
    auto fail = [this](const std::string& what) {
        for (const int fd : m_fds) ::close(fd);
        throw std::runtime_error(what);
    };
    for (const auto& node : nodes) {
        const std::string name = node.host + ":" + std::to_string(node.port);
        const int fd = ConnectTo(node.host, node.port);
        if (fd < 0) fail("cannot connect to " + name);
        // Stored before MONITOR is sent, so that fail closes this socket too.
        m_fds.push_back(fd);
        m_partial.emplace_back();
        if (!SendAll(fd, kMonitor.data(), kMonitor.size())) fail("cannot send MONITOR to " + name);
        // Commands that run after the confirmation are shown.
        std::string& received = m_partial.back();
        // The answer may come in pieces: after "+O" the loop reads on until 5 bytes are there.
        // Each poll waits up to 10 s; a time-out, an error and a closed connection all give n <= 0
        // and raise.
        while (received.size() < kConfirmed.size()) {
            pollfd entry{fd, POLLIN, 0};
            char buffer[64];
            const ssize_t n = ::poll(&entry, 1, 10000) == 1 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
            if (n <= 0) fail("no answer to MONITOR from " + name);
            received.append(buffer, static_cast<size_t>(n));
        }
        if (received.rfind(kConfirmed, 0) != 0) fail("MONITOR refused by " + name + ": " + received);
        received.erase(0, kConfirmed.size());
    }
}

CommandWatch::~CommandWatch() {
    for (const int fd : m_fds) ::close(fd);
}

bool CommandWatch::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Clamped at 0 because poll takes a negative time-out as "wait forever". With 0 left,
        // ReadLines still looks once at what has already arrived.
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
        if (ReadLines(text, left)) return true;
        if (left.count() == 0) return false;
    }
}

bool CommandWatch::ReadLines(const std::string& text, std::chrono::milliseconds limit) {
    std::vector<pollfd> entries;
    for (const int fd : m_fds) entries.push_back({fd, POLLIN, 0});
    if (::poll(entries.data(), entries.size(), static_cast<int>(limit.count())) <= 0) return false;
    bool found = false;
    char buffer[64 * 1024];
    for (size_t i = 0; i < entries.size(); ++i) {
        // A hang-up or error also sets revents, so the recv below notices a lost server.
        if (entries[i].revents == 0) continue;
        const ssize_t n = ::recv(m_fds[i], buffer, sizeof buffer, 0);
        if (n <= 0) throw std::runtime_error("a watched server closed its MONITOR connection");
        std::string& lines = m_partial[i];
        lines.append(buffer, static_cast<size_t>(n));
        size_t begin = 0;
        // Lines are consumed even after a match, so a later wait cannot find them again. Of
        // "a\r\nb\r\nc", a and b are searched, begin ends at 6 and c stays for the next read.
        for (size_t end; (end = lines.find("\r\n", begin)) != std::string::npos; begin = end + 2)
            found = found || std::string_view(lines).substr(begin, end - begin).find(text) != std::string_view::npos;
        lines.erase(0, begin);
    }
    return found;
}

}  // namespace zorv::vimo::testing
