#pragma once
// A child program with pipes to its standard input and output; lines are read with a deadline.
// Closing the input (or destroying the object) asks the child to end; the destructor waits for it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zorv::vimo::testing {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& arguments) {
        // Close-on-exec: a process this one starts later (a private server) must not hold the
        // child's input open, or closing it would never end the child.
        int to_child[2], from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const int result = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        m_input = to_child[1];
        m_output = from_child[0];
        if (result != 0) throw std::runtime_error("cannot start " + arguments[0]);
    }
    ~ChildProcess() {
        CloseInput();
        if (m_status) {
            close(m_output);
            return;
        }
        // Bounded: ask nicely first, then make sure.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                close(m_output);
                return;
            }
            usleep(50000);
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        close(m_output);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Sends one line to the child's standard input; false when the child no longer reads it.
    bool WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        size_t written = 0;
        while (m_input >= 0 && written < text.size()) {
            const ssize_t n = write(m_input, text.data() + written, text.size() - written);
            if (n <= 0) return false;
            written += static_cast<size_t>(n);
        }
        return written == text.size();
    }
    void CloseInput() {
        if (m_input >= 0) close(m_input);
        m_input = -1;
    }

    // The next line, or nothing when none came before the deadline (or the child ended).
    std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd descriptor{m_output, POLLIN, 0};
            if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t count = read(m_output, chunk, sizeof(chunk));
            if (count <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<size_t>(count));
        }
    }

    // Reads lines until one starts with `prefix`; the lines before it are dropped.
    std::optional<std::string> ReadLineStartingWith(const std::string& prefix,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = ReadLine(left);
            if (!line) return std::nullopt;
            if (line->rfind(prefix, 0) == 0) return line;
        }
    }

    // The child's wait status once it ended by itself within `limit` (then the destructor waits no
    // more); nothing when it is still running.
    std::optional<int> WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!m_status) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            usleep(10000);
        }
        return m_status;
    }

private:
    std::optional<int> m_status;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffer;
};

}  // namespace zorv::vimo::testing
