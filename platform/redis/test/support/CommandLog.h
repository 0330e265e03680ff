#pragma once
// Test support: what servers ran, seen by the servers themselves (MONITOR), grouped into what ran
// as one: a transaction or a command alone.
//
// Redis 7.0 shows each command once it ran, with the address of the client that sent it: MULTI
// when it is sent, a transaction's commands only when EXEC runs them (one after another, right
// before EXEC itself), and nothing of a transaction that EXEC refused; EVAL or EVALSHA when it is
// sent, then the commands its script ran (as client "lua"), one after another. A command refused
// with a redirection is not shown.
//
// Threading: one thread at a time.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redis/Command.h"
#include "redis/ConnectionOptions.h"

namespace zorv::redis::detail {
class Connection;
}

namespace zorv::redis::testing {

class CommandLog {
public:
    // What ran as one on a node: the commands of a transaction (from one client's MULTI to its
    // EXEC, neither of them listed), the commands a script ran (its EVAL or EVALSHA not listed),
    // or one command alone.
    struct Run {
        std::size_t node;    // index in the nodes given
        std::string client;  // host:port of the client's connection (of the script's sender)
        bool transaction;    // a transaction or a script: its commands ran as one
        std::vector<std::vector<std::string>> commands;  // each as its arguments
        bool script = false;
    };

    // MONITOR on every node: from now on what they run is logged.
    explicit CommandLog(const std::vector<ConnectionOptions>& nodes);
    ~CommandLog();

    // What the nodes ran since the log began, node after node, each in the order it ran them.
    // Marks the end with an ECHO sent to every node and reads until it, each read waiting at
    // most the nodes' socket time-out; raises when the marker does not come.
    std::vector<Run> runs();

private:
    std::vector<ConnectionOptions> m_nodes;
    std::vector<std::unique_ptr<detail::Connection>> m_monitors;
    std::vector<std::map<std::string, Run>> m_open;  // per node: transactions begun (MULTI), by client
    std::vector<std::optional<Run>> m_script;  // per node: the script running, its commands so far
    std::vector<Run> m_runs;
};

}  // namespace zorv::redis::testing
