// qev-config: imports, exports, lists and deletes configuration nodes and metadata instances of
// the configuration store as JSON documents, and seeds a store from a directory.
// Exit codes: 0 success, 1 failure (one line on standard error), 2 usage error.

#include <boost/program_options.hpp>
#include <exception>
#include <iostream>
#include <string>

#include "Commands.h"

namespace po = boost::program_options;
using zorv::config::tool::CommandLine;
using zorv::config::tool::UsageError;

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// These are the options the usage text shows; parse accepts them together with its hidden ones.
po::options_description visibleOptions() {
    po::options_description options("Options");
    options.add_options()
        ("help,h", "print this text")
        ("root", po::value<std::string>(), "store root (default: $QEV_CONFIG_DIR, else $XDG_DATA_HOME/qev-config, "
                                           "else ~/.local/share/qev-config)")
        ("version", po::value<int32_t>(), "version to export or delete (default: the latest; delete: every version)")
        ("output", po::value<std::string>(), "file to export to")
        ("storage", po::value<std::string>(), "storage to seed (default: remote)")
        ("new-version", "import as a new version");
    return options;
}

void printUsage(std::ostream& out) {
    out << "Usage: qev-config [--root DIR] COMMAND [ARGUMENTS] [OPTIONS]\n"
        << zorv::config::tool::commandSummary() << visibleOptions();
}

// Only collects what was typed; whether an option suits the command is left to checkOptions.
// Malformed options leave as po::error and a missing command as UsageError, which main both turns
// into exit code 2.
CommandLine parse(int argc, char** argv, bool& help) {
    po::options_description hidden;
    // These two exist so that positional words have an option to land in. Kept apart from
    // visibleOptions, they stay out of the usage text.
    hidden.add_options()("command", po::value<std::string>())("arguments", po::value<std::vector<std::string>>());
    po::options_description all;
    all.add(visibleOptions()).add(hidden);
    po::positional_options_description positional;
    positional.add("command", 1).add("arguments", -1);

    po::variables_map values;
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), values);
    po::notify(values);

    help = values.count("help") > 0;
    CommandLine line;
    if (values.count("command")) line.command = values["command"].as<std::string>();
    if (values.count("arguments")) line.arguments = values["arguments"].as<std::vector<std::string>>();
    // An option that was not typed leaves its optional empty, which is how checkOptions tells
    // given from absent.
    if (values.count("root")) line.root = values["root"].as<std::string>();
    if (values.count("version")) line.version = values["version"].as<int32_t>();
    if (values.count("output")) line.output = values["output"].as<std::string>();
    if (values.count("storage")) line.storage = values["storage"].as<std::string>();
    line.new_version = values.count("new-version") > 0;
    // Help comes first: --help alone, without a command, must not raise an error.
    if (!help && line.command.empty()) throw UsageError("no command");
    return line;
}

// Messages go out as one line.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        bool help = false;
        CommandLine line = parse(argc, argv, help);
        if (help) {
            printUsage(std::cout);
            return 0;
        }
        zorv::config::tool::runCommand(line, std::cout);
        // Buffered output may fail only when it is flushed, for instance on a full disk, so the
        // stream is tested after the flush and not before.
        std::cout.flush();
        if (!std::cout) {
            std::cerr << "qev-config: cannot write to standard output\n";
            return EXIT_FAILED;
        }
        return 0;
    } catch (const po::error& e) {
        // This handler and the next must stand before the one for std::exception, which would also
        // match both types and end with code 1 and no usage text.
        std::cerr << "qev-config: " << oneLine(e.what()) << "\n";
        printUsage(std::cerr);
        return EXIT_USAGE;
    } catch (const UsageError& e) {
        std::cerr << "qev-config: " << oneLine(e.what()) << "\n";
        printUsage(std::cerr);
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        std::cerr << "qev-config: " << oneLine(e.what()) << "\n";
        return EXIT_FAILED;
    }
}
