#pragma once
// Shows the commands that Redis servers run (MONITOR, on a connection of its own to each): a test
// waits until a command of another thread has run, a moment that thread's own progress cannot
// show. A server runs one command at a time, so whatever this thread sends afterwards runs after it.
//
// Threading: one thread at a time.

#include <chrono>
#include <string>
#include <vector>

#include "redis/ConnectionOptions.h"

namespace zorv::vimo::testing {

class CommandWatch {
public:
    // Watches each node (no login) from the moment its MONITOR is confirmed, before this returns;
    // raises std::runtime_error when one cannot be watched.
    explicit CommandWatch(const std::vector<zorv::redis::ConnectionOptions>& nodes);
    ~CommandWatch();
    CommandWatch(const CommandWatch&) = delete;
    CommandWatch& operator=(const CommandWatch&) = delete;

    // Waits at most `limit` until a command holding `text` as the server shows it (each argument
    // quoted: "GET" "key") has run since the watch began; what an earlier wait read is passed over.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit);

private:
    // Reads what has arrived (waiting at most `limit` for it) and takes the complete lines out:
    // whether one holds `text`.
    bool ReadLines(const std::string& text, std::chrono::milliseconds limit);

    std::vector<int> m_fds;
    std::vector<std::string> m_partial;  // per node: the beginning of a line still arriving
};

}  // namespace zorv::vimo::testing
