#pragma once
// The world of the program tests: a private redis-server (regular and publish/subscribe server of
// the client configuration, so the programs' fixed data point paths and their announcements meet
// no other test), a configuration store of its own seeded with qev-config, and a runner that starts
// a built program as a process and collects its exit code and output, with a deadline.
//
// The test process starts the library from the same store, to prepare and inspect what the
// programs do.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestServers.h"
#include "redis/Redis.h"
#include "support/StartupWorld.h"

extern char** environ;

namespace zorv::vimo::testing {

using zorv::kesh::Uri;

// What the private server has been asked so far: each reading of it adds a connection and a
// command of its own.
struct ServerActivity {
    long long connections = 0;
    long long commands = 0;
    ServerActivity operator-(const ServerActivity& earlier) const {
        return {connections - earlier.connections, commands - earlier.commands};
    }
    bool operator==(const ServerActivity& other) const {
        return connections == other.connections && commands == other.commands;
    }
};

inline std::ostream& operator<<(std::ostream& out, const ServerActivity& activity) {
    return out << activity.connections << " connections, " << activity.commands << " commands";
}

struct ProgramRun {
    int code = -1;    // -1: killed at the deadline or by a signal
    int signal = 0;   // the signal that ended it, if one did
    std::string out;
    std::string err;
};

class ProgramWorld {
public:
    ProgramWorld() {
        ::signal(SIGPIPE, SIG_IGN);
        auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
        configuration->set_redisServers({"0:" + Address() + ":SINGLE"});
        configuration->set_pubSubServerInfo("0:" + Address() + ":SINGLE");
        startup.ImportClientConfiguration(*configuration);
    }

    std::string Address() const { return "127.0.0.1:" + std::to_string(server.port()); }
    // The keys in the server that stay until removed: a marker of a creation's or deletion's last
    // step expires by itself.
    long long PersistentKeys() const {
        return zorv::redis::testing::admin(
                   server.options(),
                   {"EVAL",
                    "local n = 0 for _, k in ipairs(redis.call('KEYS', '*')) do "
                    "if redis.call('PTTL', k) == -1 then n = n + 1 end end return n",
                    "0"})
            .integer;
    }
    const std::string& StoreRoot() const { return startup.store.Root(); }

    // Runs a built program (by name) with the test's environment (QEV_CONFIG_DIR included).
    ProgramRun Run(const std::string& program, const std::vector<std::string>& arguments,
                   std::chrono::seconds limit = std::chrono::seconds(60)) const {
        return Finish(Start(program, arguments), limit);
    }

    // A program started by Start and not waited for yet (pid -1 when it could not be started).
    struct Started {
        pid_t pid = -1;
        std::string out_file;
        std::string err_file;
    };

    Started Start(const std::string& program, const std::vector<std::string>& arguments) const {
        Started started{-1, StoreRoot() + "/program.out", StoreRoot() + "/program.err"};
        std::vector<std::string> words{std::string(PROGRAM_DIR) + "/" + program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, started.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, started.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned = posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            started.pid = -1;
        }
        return started;
    }

    // Waits for the program to end (killing it at the deadline) and collects its output.
    ProgramRun Finish(const Started& started, std::chrono::seconds limit = std::chrono::seconds(60)) const {
        ProgramRun run;
        if (started.pid < 0) return run;
        Wait(started.pid, limit, run);
        run.out = zorv::config::test::readWhole(started.out_file);
        run.err = zorv::config::test::readWhole(started.err_file);
        return run;
    }

    ServerActivity Activity() const {
        const std::string stats = zorv::redis::testing::admin(server.options(), {"INFO", "stats"}).text;
        const auto field = [&](const std::string& name) {
            const size_t at = stats.find(name + ":");
            EXPECT_NE(at, std::string::npos) << name;
            return at == std::string::npos ? -1 : std::stoll(stats.substr(at + name.size() + 1));
        };
        return {field("total_connections_received"), field("total_commands_processed")};
    }

    // Every file of the configuration store with its content (the runner's output files aside).
    using StoreSnapshot = std::map<std::string, std::string>;
    StoreSnapshot StoreFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(StoreRoot())) {
            const std::string name = entry.path().filename();
            if (entry.is_directory() || name == "program.out" || name == "program.err") continue;
            files[entry.path()] = zorv::config::test::readWhole(entry.path());
        }
        return files;
    }

    // The files of the store added, changed or removed since the snapshot.
    std::vector<std::string> StoreChangesSince(const StoreSnapshot& before) const {
        const StoreSnapshot now = StoreFiles();
        std::vector<std::string> changed;
        for (const auto& [path, content] : now) {
            const auto old = before.find(path);
            if (old == before.end() || old->second != content) changed.push_back(path);
        }
        for (const auto& entry : before)
            if (!now.count(entry.first)) changed.push_back(entry.first);
        return changed;
    }

    // A client of the private server, to look at what the programs left.
    zorv::redis::Redis& Redis() { return redis; }

    zorv::redis::testing::PrivateServer server;
    StartupWorld startup;

private:
    // Sets the exit code, or the signal that ended the program (killed at the deadline).
    static void Wait(pid_t pid, std::chrono::seconds limit, ProgramRun& run) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "program did not end within " << limit.count() << " s";
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    }

    zorv::redis::Redis redis{server.options(), zorv::redis::ConnectionPoolOptions{}};
};

}  // namespace zorv::vimo::testing
