#pragma once
// The commands of qev-config over a configuration store (config/QevConfigStore.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv::config::tool {

// A command line that names no command, or gives a command the wrong arguments or options.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CommandLine {
    std::string command;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> root;  // else the environment's
    std::optional<int32_t> version;
    std::optional<std::filesystem::path> output;
    std::optional<std::string> storage;
    bool new_version = false;
};

// The command list for the usage text.
const char* commandSummary();

// Runs the command, writing its results to `out`. UsageError for a wrong command line; every
// other failure raises std::exception with a message for the user.
void runCommand(const CommandLine& line, std::ostream& out);

}  // namespace zorv::config::tool
