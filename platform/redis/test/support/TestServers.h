#pragma once
// Test support: addresses of the shared services, per-test key prefixes, one-off admin commands,
// and private redis-server processes (single or a 3-master cluster) for tests that restart
// servers, kill connections or move slots, so they never disturb tests on the shared services.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Protocol.h"
#include "redis/ConnectionOptions.h"
#include "redis/Reply.h"

namespace zorv::redis::testing {

// "host:port" -> options; "a:1,b:2" -> one per address.
ConnectionOptions parse_address(const std::string& address);
std::vector<ConnectionOptions> parse_addresses(const std::string& list);

// The value of an environment variable, empty when unset.
std::string env(const char* name);

// "qev-redis-test:<pid>:<test name>:" — unique per process and test.
std::string key_prefix();

// One command on a new connection; the reply as a value (error replies included).
Reply admin(const ConnectionOptions& node, const detail::Args& args);

// Calls of a command that reached a node (executed or rejected, e.g. by a redirection).
long long command_calls(const ConnectionOptions& node, const std::string& command);

// Polls `condition` every 10 ms until it holds or the deadline passes; returns the last result.
bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& condition);

// How far this process's resident memory peaked above where it stood while `run` ran, in bytes:
// the kernel's high-water mark (VmHWM), reset to the resident size first. Raises
// std::runtime_error when /proc cannot tell.
std::size_t peak_memory_growth(const std::function<void()>& run);

// A redis-server child process on a free loopback port, in a temporary directory of its own; with
// "--cluster-enabled" among its arguments, its cluster bus listens on a second free port.
// With "--requirepass P" among its arguments, options() carry the password P (user "default").
class PrivateServer {
public:
    explicit PrivateServer(std::vector<std::string> extra_args = {});
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    void stop();   // kills the server (as a crash would) and reaps it
    void start();  // again, on the same port and directory
    // Stops / resumes the process (SIGSTOP, SIGCONT): connections are still accepted by the
    // kernel, nothing is answered. freeze() returns once the process is stopped; each is a no-op
    // when the server is frozen / not frozen already.
    void freeze();
    void thaw();

    ConnectionOptions options() const;
    int port() const { return m_port; }

private:
    bool spawn_and_wait();

    std::vector<std::string> m_extra_args;
    std::string m_dir;
    int m_port = 0;
    int m_bus_port = 0;  // 0: not a cluster node
    pid_t m_pid = -1;
    bool m_frozen = false;
};

// Three cluster-enabled private servers joined by `redis-cli --cluster create` (no replicas),
// each started with `extra_args` too (with "--requirepass P" also pass "--masterauth P").
class PrivateCluster {
public:
    explicit PrivateCluster(const std::vector<std::string>& extra_args = {});
    std::vector<ConnectionOptions> nodes() const;
    std::string node_id(std::size_t index) const;
    // Index of the node that serves `slot`, as node `asked` sees it.
    std::size_t owner_of(int slot, std::size_t asked = 0) const;

    // Moves `slot` from node `from` to node `to` as an operator does: begin_slot_move, every key
    // of the slot migrated, while_migrating(), end_slot_move. While while_migrating runs, a command
    // for a key of the slot meets ASK at `from`. The steps raise std::runtime_error when a node
    // refuses one.
    void move_slot(int slot, std::size_t from, std::size_t to, const std::function<void()>& while_migrating = {});
    // `to` imports the slot and `from` migrates it: keys still at `from` are served there, others
    // are asked for at `to`.
    void begin_slot_move(int slot, std::size_t from, std::size_t to);
    // Moves keys of a migrating slot from `from` to `to`.
    void migrate(std::size_t from, std::size_t to, const std::vector<std::string>& keys);
    // Migrates the keys left at `from`, then tells every node that `to` serves the slot (`to`
    // first, then `from`, then the third), and waits (at most 30 s) until every node sees that
    // and knows the configuration epoch `to` took for it, so that no older claim of `from`
    // still in flight can win the slot back.
    void end_slot_move(int slot, std::size_t from, std::size_t to);
    // Kills one node (as a crash would); the others keep running.
    void stop(std::size_t index) { m_servers.at(index)->stop(); }
    void freeze(std::size_t index) { m_servers.at(index)->freeze(); }
    void thaw(std::size_t index) { m_servers.at(index)->thaw(); }

private:
    // Migrates every key of `slot` left at `from`.
    void migrate_slot(int slot, std::size_t from, std::size_t to);

    std::vector<std::unique_ptr<PrivateServer>> m_servers;
};

}  // namespace zorv::redis::testing
