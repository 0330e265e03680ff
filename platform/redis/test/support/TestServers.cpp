/*
 * Starts real redis-server processes for tests and drives them through short-lived admin
 * connections. PrivateServer picks a free port, spawns its child and polls until that very process
 * answers; PrivateCluster joins three such servers with redis-cli and moves slots by sending the
 * cluster commands itself. The helpers that ask a server something go through admin(), so they
 * hold no connection across a kill, restart or freeze. A positive m_pid means a child not yet
 * reaped, and the process controls start from that. A slot move has to run in the order begin,
 * migrate, end.
 */
#include "TestServers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Connection.h"
#include "redis/Errors.h"

extern char** environ;

namespace zorv::redis::testing {
namespace {

// `count` distinct free loopback ports: each bound at once, then all released for the server to bind.
std::vector<int> free_ports(std::size_t count) {
    // The sockets stay open until the whole set is chosen, so the kernel cannot hand out one port
    // twice.
    std::vector<int> ports;
    std::vector<int> sockets;
    for (std::size_t i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        // Recorded before bind, so the socket is closed below even when bind fails and the loop
        // breaks off.
        sockets.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // sin_port is left at zero, which lets the kernel pick a free port; getsockname then reads
        // back which one it took.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            break;
        ports.push_back(ntohs(address.sin_port));
    }
    for (int fd : sockets) ::close(fd);
    // A break above leaves fewer ports than asked for, so callers get the full set or an
    // exception.
    if (ports.size() != count) throw std::runtime_error("cannot find a free port");
    return ports;
}

// The value after "--requirepass" among a server's arguments; empty when there is none.
std::string required_password(const std::vector<std::string>& args) {
    auto found = std::find(args.begin(), args.end(), "--requirepass");
    // {"--requirepass", "P"} gives "P"; a flag standing last has no value and gives an empty
    // string.
    return found != args.end() && found + 1 != args.end() ? *(found + 1) : std::string();
}

// Runs a program to its end with its output discarded; returns its exit status.
int run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // posix_spawnp wants non-const pointers; they point into `args`, which outlives the call.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // With no input to read, a program that asks a question meets end of file instead of waiting
    // on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, and pid is meaningful only when that is 0.
    if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal has no exit status; -1 makes it differ from 0, so callers see a
    // failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ConnectionOptions parse_address(const std::string& address) {
    // The last colon splits, so a host may contain colons itself: "::1:7000" gives host "::1" and
    // port 7000. A port without leading digits makes std::stoi raise.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("not host:port: " + address);
    ConnectionOptions options;
    options.host = address.substr(0, colon);
    options.port = std::stoi(address.substr(colon + 1));
    return options;
}

std::vector<ConnectionOptions> parse_addresses(const std::string& list) {
    std::vector<ConnectionOptions> result;
    std::stringstream stream(list);
    // Empty items are skipped: "a:1,,b:2," gives two addresses, and an empty list gives none.
    for (std::string item; std::getline(stream, item, ',');)
        if (!item.empty()) result.push_back(parse_address(item));
    return result;
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    // A std::string must not be built from a null pointer. A variable set to nothing looks the
    // same as an unset one.
    return value ? value : "";
}

std::string key_prefix() {
    // GoogleTest has a current test only while one runs, so call this from a test body or its
    // fixture's SetUp or TearDown, not from static initialisation.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "qev-redis-test:" + std::to_string(::getpid()) + ":" + info->test_suite_name() + "." + info->name() + ":";
}

Reply admin(const ConnectionOptions& node, const detail::Args& args) {
    detail::Connection connection(node);
    return detail::to_reply(*connection.command(args));
}

long long command_calls(const ConnectionOptions& node, const std::string& command) {
    std::string stats = admin(node, {"INFO", "commandstats"}).text;
    // The colon ends the name, so "get" does not match the line of "getrange". The name must be
    // spelled as the server lists it, in lower case.
    std::string marker = "cmdstat_" + command + ":";
    auto at = stats.find(marker);
    if (at == std::string::npos) return 0;
    std::string line = stats.substr(at, stats.find('\n', at) - at);
    auto field = [&](const std::string& name) -> long long {
        // "calls=" also occurs inside "rejected_calls=", but the plain field comes first on the
        // line and find takes the first match. "calls=3,...,rejected_calls=1" thus sums to 4; a
        // field the server does not report counts as 0.
        auto pos = line.find(name + "=");
        return pos == std::string::npos ? 0 : std::stoll(line.substr(pos + name.size() + 1));
    };
    return field("calls") + field("rejected_calls");
}

namespace {

// A "VmHWM:" or "VmRSS:" line of /proc/self/status, in bytes.
std::size_t status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    // The kernel gives these sizes in kB: "VmRSS:  5120 kB" becomes 5242880. std::stoul skips the
    // blanks and stops before the unit.
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stoul(line.substr(field.size())) * 1024;
    throw std::runtime_error("/proc/self/status has no " + field);
}

}  // namespace

std::size_t peak_memory_growth(const std::function<void()>& run) {
    std::ofstream clear("/proc/self/clear_refs");
    // The flush sends the write to the kernel now, before the baseline is read, and lets a refused
    // write show in the stream's state.
    if (!(clear << "5" << std::flush)) throw std::runtime_error("cannot reset the resident high-water mark");
    const std::size_t before = status_bytes("VmRSS:");
    run();
    const std::size_t peak = status_bytes("VmHWM:");
    // The sizes are unsigned, so a peak no higher than the baseline must give 0 rather than wrap
    // round.
    return peak > before ? peak - before : 0;
}

bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked before the clock is looked at, so even a zero time-out asks once. A condition that
        // is itself slow can overrun the time-out, as nothing interrupts it.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PrivateServer::PrivateServer(std::vector<std::string> extra_args) : m_extra_args(std::move(extra_args)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qev-redis-test-XXXXXX").string();
    // mkdtemp creates the directory and replaces the X's in place, hence the writable string.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    m_dir = pattern;
    // A cluster node also listens on its cluster bus port, chosen like the client port.
    const bool cluster_node = std::find(m_extra_args.begin(), m_extra_args.end(), "--cluster-enabled") != m_extra_args.end();
    // Another process may take a probed port before the server binds it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt probes new ports; options() reads m_port, so the readiness check follows
        // the port of the current attempt.
        const std::vector<int> ports = free_ports(cluster_node ? 2 : 1);
        m_port = ports[0];
        m_bus_port = cluster_node ? ports[1] : 0;
        if (spawn_and_wait()) return;
    }
    // No destructor runs after a throwing constructor, so the directory with the log named here
    // stays to be read.
    throw std::runtime_error("cannot start a private redis-server (see " + m_dir + "/redis.log)");
}

PrivateServer::~PrivateServer() {
    // The server has to be gone before its directory is removed, or it could still write there.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

void PrivateServer::stop() {
    // SIGKILL also ends a stopped process, so a frozen server needs no thaw() first.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    // Once reaped, the process id may be given to another process, so it must not be signalled
    // again. Clearing both fields also lets start() begin with an unfrozen server.
    m_pid = -1;
    m_frozen = false;
}

void PrivateServer::freeze() {
    if (m_pid <= 0 || m_frozen) return;
    ::kill(m_pid, SIGSTOP);
    // The signal lands asynchronously: the server is stopped once waitpid reports it so.
    int status = 0;
    pid_t waited;
    // WUNTRACED makes waitpid report a child that stopped, not only one that ended; a wait
    // interrupted by a signal is repeated.
    while ((waited = ::waitpid(m_pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (waited != m_pid || !WIFSTOPPED(status)) {
        if (waited == m_pid) m_pid = -1;  // it ended, and is reaped
        throw std::runtime_error("the private redis-server on port " + std::to_string(m_port) + " did not stop");
    }
    m_frozen = true;
}

// Unlike freeze(), this does not wait for the signal to take effect, so the first answer may come
// a little later.
void PrivateServer::thaw() {
    if (m_pid <= 0 || !m_frozen) return;
    ::kill(m_pid, SIGCONT);
    m_frozen = false;
}

void PrivateServer::start() {
    // Ports and directory are kept from the constructor, so clients find the server at the same
    // address and a cluster node finds its nodes.conf again. There is no second attempt on another
    // port.
    if (m_pid > 0) return;
    if (!spawn_and_wait()) throw std::runtime_error("cannot restart the private redis-server on port " + std::to_string(m_port));
}

ConnectionOptions PrivateServer::options() const {
    ConnectionOptions options;
    options.host = "127.0.0.1";
    options.port = m_port;
    options.connect_timeout = std::chrono::seconds(2);
    options.socket_timeout = std::chrono::seconds(5);
    options.password = required_password(m_extra_args);
    return options;
}

bool PrivateServer::spawn_and_wait() {
    // "--daemonize no" keeps the server a direct child: m_pid is then the process that serves, and
    // waitpid can reap it.
    std::vector<std::string> args{"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(m_port),
                                  "--save", "", "--appendonly", "no", "--daemonize", "no",
                                  "--dir", m_dir, "--logfile", m_dir + "/redis.log"};
    if (m_bus_port != 0) args.insert(args.end(), {"--cluster-port", std::to_string(m_bus_port)});
    // Added after the defaults, so a single-valued setting given again, such as "--appendonly
    // yes", takes the caller's value.
    args.insert(args.end(), m_extra_args.begin(), m_extra_args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in `args`, which must not change from here until the
    // spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot run redis-server");
    // Ready once this very process serves commands (PING is refused while it loads its data):
    // another test's server may have taken the port between the probe and the spawn (ours then
    // fails to bind and exits, after a while).
    const std::string own_process = "process_id:" + std::to_string(m_pid) + "\r\n";
    bool exited = false;
    bool ready = wait_until(std::chrono::seconds(10), [&] {
        // Returning true ends the polling at once when the child has ended, rather than after the
        // full 10 seconds; `exited` then tells this apart from being ready.
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return exited = true;
        try {
            // The line end in own_process keeps process 12 from matching a server that reports
            // 123.
            return admin(options(), {"INFO", "server"}).text.find(own_process) != std::string::npos &&
                   admin(options(), {"PING"}).text == "PONG";
        } catch (const Error&) {
            // A server still coming up is no failure yet: it is asked again at the next poll.
            return false;
        }
    });
    if (exited || !ready) {
        // Only a child that has not ended is killed here; the waitpid above has already reaped one
        // that has.
        if (!exited) stop();
        m_pid = -1;
        return false;
    }
    return true;
}

PrivateCluster::PrivateCluster(const std::vector<std::string>& extra_args) {
    std::vector<std::string> create{"redis-cli", "--cluster", "create"};
    for (int i = 0; i < 3; ++i) {
        // The relative file name resolves in each server's own directory, so the three nodes do
        // not share one configuration file.
        std::vector<std::string> args{"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                                      "--cluster-node-timeout", "5000"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        m_servers.push_back(std::make_unique<PrivateServer>(args));
        create.push_back("127.0.0.1:" + std::to_string(m_servers.back()->port()));
    }
    // "--cluster-yes" accepts the proposed slot layout, which run_program leaves no input to
    // confirm.
    create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
    const std::string password = required_password(extra_args);
    if (!password.empty()) create.insert(create.end(), {"--no-auth-warning", "-a", password});
    if (run_program(create) != 0) throw std::runtime_error("redis-cli --cluster create failed");
    // Each node judges the cluster state for itself, so all of them are asked, with up to 30
    // seconds for each.
    for (const auto& node : nodes()) {
        bool ok = wait_until(std::chrono::seconds(30), [&] {
            return admin(node, {"CLUSTER", "INFO"}).text.find("cluster_state:ok") != std::string::npos;
        });
        if (!ok) throw std::runtime_error("private cluster did not reach cluster_state:ok");
    }
}

std::vector<ConnectionOptions> PrivateCluster::nodes() const {
    std::vector<ConnectionOptions> result;
    for (const auto& server : m_servers) result.push_back(server->options());
    return result;
}

std::string PrivateCluster::node_id(std::size_t index) const {
    return admin(m_servers.at(index)->options(), {"CLUSTER", "MYID"}).text;
}

std::size_t PrivateCluster::owner_of(int slot, std::size_t asked) const {
    Reply slots = admin(m_servers.at(asked)->options(), {"CLUSTER", "SLOTS"});
    for (const Reply& row : slots.elements) {
        // A row holds the first slot, the last slot, then the serving master as address and port.
        // Both ends belong to the range: a row 0 to 5460 covers slot 5460. The nodes share one
        // host, so the port alone identifies them.
        if (row.elements.at(0).integer <= slot && slot <= row.elements.at(1).integer) {
            long long port = row.elements.at(2).elements.at(1).integer;
            for (std::size_t i = 0; i < m_servers.size(); ++i)
                if (m_servers[i]->port() == port) return i;
        }
    }
    throw std::runtime_error("no node serves slot " + std::to_string(slot));
}

namespace {

void expect_reply(const Reply& reply, std::initializer_list<const char*> accepted, const std::string& what) {
    // admin() returns an error reply as a value, so a refusal has to be turned into an exception
    // here.
    for (const char* text : accepted)
        if (reply.type == Reply::Type::Status && reply.text == text) return;
    throw std::runtime_error(what + " refused: " + reply.text);
}

// The configuration epoch of node `id` in a CLUSTER NODES listing; empty when it is not listed.
std::string config_epoch(const std::string& listing, const std::string& id) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        // The epoch is the seventh field of a line, after id, address, flags, master, ping and
        // pong times. Fields absent from a short line stay empty.
        std::vector<std::string> field(7);
        for (std::string& f : field) fields >> f;
        if (field[0] == id) return field[6];
    }
    return {};
}

}  // namespace

void PrivateCluster::move_slot(int slot, std::size_t from, std::size_t to,
                               const std::function<void()>& while_migrating) {
    begin_slot_move(slot, from, to);
    migrate_slot(slot, from, to);
    // `from` has been emptied by now, which is what makes it answer ASK during the callback. An
    // empty function is skipped, since calling one would throw.
    if (while_migrating) while_migrating();
    end_slot_move(slot, from, to);
}

void PrivateCluster::begin_slot_move(int slot, std::size_t from, std::size_t to) {
    const std::string s = std::to_string(slot);
    // The importing side is prepared first: once `from` is migrating it redirects clients to `to`,
    // which must already accept them.
    expect_reply(admin(m_servers.at(to)->options(), {"CLUSTER", "SETSLOT", s, "IMPORTING", node_id(from)}), {"OK"},
                 "IMPORTING");
    expect_reply(admin(m_servers.at(from)->options(), {"CLUSTER", "SETSLOT", s, "MIGRATING", node_id(to)}), {"OK"},
                 "MIGRATING");
}

void PrivateCluster::migrate(std::size_t from, std::size_t to, const std::vector<std::string>& keys) {
    // MIGRATE with KEYS needs at least one name, so an empty list sends nothing.
    if (keys.empty()) return;
    const ConnectionOptions target = m_servers.at(to)->options();
    const std::string port = std::to_string(target.port);
    detail::Args args{"MIGRATE", target.host, port, "", "0", "5000", "KEYS"};
    args.insert(args.end(), keys.begin(), keys.end());
    // The command goes to `from`, which passes the keys on to `to` itself. NOKEY is accepted
    // because the keys may have expired or been deleted since they were listed.
    expect_reply(admin(m_servers.at(from)->options(), args), {"OK", "NOKEY"}, "MIGRATE");
}

void PrivateCluster::migrate_slot(int slot, std::size_t from, std::size_t to) {
    const ConnectionOptions source = m_servers.at(from)->options();
    const std::string s = std::to_string(slot);
    // Migrated keys leave the listing, so each round sees the next ones: 250 keys take three
    // rounds, and a fourth finds none. The bound ends the loop should the slot never run empty.
    for (int round = 0; round < 10000; ++round) {
        Reply keys = admin(source, {"CLUSTER", "GETKEYSINSLOT", s, "100"});
        if (keys.elements.empty()) break;
        std::vector<std::string> names;
        for (const Reply& key : keys.elements) names.push_back(key.text);
        migrate(from, to, names);
    }
}

void PrivateCluster::end_slot_move(int slot, std::size_t from, std::size_t to) {
    // Needed before the NODE step, because a node refuses to give up a slot while it still holds
    // keys of it.
    migrate_slot(slot, from, to);
    const std::string s = std::to_string(slot);
    const std::string id = node_id(to);
    // The indices 0, 1 and 2 add up to 3, so 3 - to - from is the remaining node: from 0 to 2
    // leaves 1. `from` and `to` must differ.
    for (std::size_t i : {to, from, 3 - to - from})
        expect_reply(admin(m_servers.at(i)->options(), {"CLUSTER", "SETSLOT", s, "NODE", id}), {"OK"}, "SETSLOT NODE");
    const bool settled = wait_until(std::chrono::seconds(30), [&] {
        try {
            // The epoch `to` reports for itself is the reference, read anew at each poll because
            // it may still change.
            const std::string epoch = config_epoch(admin(m_servers.at(to)->options(), {"CLUSTER", "NODES"}).text, id);
            for (std::size_t i = 0; i < m_servers.size(); ++i) {
                if (config_epoch(admin(m_servers[i]->options(), {"CLUSTER", "NODES"}).text, id) != epoch) return false;
                if (owner_of(slot, i) != to) return false;
            }
            return true;
        } catch (const std::exception&) {
            return false;  // a node that sees no owner yet
        }
    });
    if (!settled) throw std::runtime_error("the nodes did not agree that slot " + s + " moved");
}

}  // namespace zorv::redis::testing
