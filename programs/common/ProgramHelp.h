#pragma once
// -h and --help of the programs. A user who asks a program how to use it must not change a
// database: main() asks AsksForHelp() first, before logging, configuration or any connection, and
// then only prints its usage.

#include <cstring>

namespace zorv::vimo::app {

// True when any argument is "-h" or "--help", wherever it stands.
inline bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
    return false;
}

// The configuration paragraph of the usage of every program that starts the database.
inline constexpr const char* DATABASE_CONFIGURATION_HELP =
    "Configuration: the client configuration node\n"
    "qev.config://remote/vimo/configurations/vimoClientConfig (Redis servers, publish/subscribe\n"
    "server, external databases, object store) and the metadata instances, read from the\n"
    "configuration store in $QEV_CONFIG_DIR, else $XDG_DATA_HOME/qev-config, else\n"
    "~/.local/share/qev-config (fill it with `qev-config seed`). No other environment variable,\n"
    "no option. The library's WARN and ERROR lines go to standard error.\n";

}  // namespace zorv::vimo::app
