#pragma once
// Runs the built qev-config in a child process and collects its exit code and output.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zorv::config::test {

struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

inline std::string readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The child inherits the environment (QEV_CONFIG_DIR of the test); output goes through files in
// `scratch`, so a large output cannot block the child.
inline ToolRun runTool(const std::string& tool, const std::vector<std::string>& arguments, const std::filesystem::path& scratch) {
    auto out_file = scratch / "tool.out";
    auto err_file = scratch / "tool.err";
    std::vector<std::string> words{tool};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t child = ::fork();
    if (child == 0) {
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    ToolRun run;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.code = WEXITSTATUS(status);
    run.out = readWhole(out_file);
    run.err = readWhole(err_file);
    return run;
}

}  // namespace zorv::config::test
