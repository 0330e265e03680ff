/*
 * Turns each node's MONITOR lines into argument lists and groups them into runs. A client's lines
 * after its MULTI collect in m_open until its EXEC, a script's lines collect in m_script until a
 * line of another client, and other commands become runs at once. runs() sends a node a marker by
 * ECHO and reads that node's stream up to it, so a transaction still open at the marker carries
 * over to the next call.
 */
#include "CommandLog.h"

#include <cctype>
#include <optional>
#include <stdexcept>

#include "Connection.h"
#include "TestServers.h"

namespace zorv::redis::testing {
namespace {

// A MONITOR line: `<time> [<db> <client>] "<arg>" "<arg>" ...`, arguments quoted with C-like
// escapes (\" \\ \n \r \t \a \b \xHH).
struct Line {
    std::string client;
    std::vector<std::string> args;
};

Line parse_line(const std::string& text) {
    const auto open = text.find('[');
    const auto close = text.find(']', open);
    if (open == std::string::npos || close == std::string::npos)
        throw std::runtime_error("not a MONITOR line: " + text);
    const std::string inside = text.substr(open + 1, close - open - 1);
    Line line;
    line.client = inside.substr(inside.find(' ') + 1);
    for (std::size_t at = close + 1; at < text.size(); ++at) {
        if (text[at] != '"') continue;
        std::string arg;
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] != '\\' || at + 1 >= text.size()) {
                arg += text[at];
                continue;
            }
            const char escaped = text[++at];
            switch (escaped) {
                case 'n': arg += '\n'; break;
                case 'r': arg += '\r'; break;
                case 't': arg += '\t'; break;
                case 'a': arg += '\a'; break;
                case 'b': arg += '\b'; break;
                case 'x':
                    // For \x41 the two digits give 65, 'A'; `at` is left on the last digit, which
                    // the loop's own step then passes.
                    arg += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16));
                    at += 2;
                    break;
                default: arg += escaped;
            }
        }
        line.args.push_back(std::move(arg));
    }
    return line;
}

// `name` must be in upper case, since only the argument is converted. Lengths are compared first,
// so EVAL does not match EVALSHA.
bool named(const std::vector<std::string>& args, const char* name) {
    if (args.empty() || args[0].size() != std::char_traits<char>::length(name)) return false;
    for (std::size_t i = 0; i < args[0].size(); ++i)
        if (std::toupper(static_cast<unsigned char>(args[0][i])) != name[i]) return false;
    return true;
}

}  // namespace

CommandLog::CommandLog(const std::vector<ConnectionOptions>& nodes)
    : m_nodes(nodes), m_open(nodes.size()), m_script(nodes.size()) {
    for (const ConnectionOptions& node : nodes) {
        m_monitors.push_back(std::make_unique<detail::Connection>(node));
        // Waiting for the OK ensures that the node is already logging when the constructor
        // returns.
        detail::expect_status(*m_monitors.back()->command({"MONITOR"}), "OK");
    }
}

CommandLog::~CommandLog() = default;

std::vector<CommandLog::Run> CommandLog::runs() {
    static int markers = 0;
    // The counter is shared by all logs, so a marker from another log or an earlier call does not
    // end this read.
    const std::string marker = "command-log-end-" + std::to_string(++markers);
    for (std::size_t node = 0; node < m_nodes.size(); ++node) {
        (void)admin(m_nodes[node], {"ECHO", marker});
        std::map<std::string, Run>& open = m_open[node];
        for (;;) {
            const detail::ReplyPtr reply = m_monitors[node]->read_reply();
            Line line = parse_line(std::string(reply->str, reply->len));
            std::optional<Run>& script = m_script[node];
            if (line.client == "lua" && script) {
                script->commands.push_back(std::move(line.args));
                continue;
            }
            // The script's commands end with the next line of a client; one refused (NOSCRIPT)
            // ran none.
            if (script && !script->commands.empty()) m_runs.push_back(std::move(*script));
            script.reset();
            if (named(line.args, "ECHO") && line.args.size() == 2 && line.args[1] == marker) break;
            if (named(line.args, "EVAL") || named(line.args, "EVALSHA")) {
                script = Run{node, line.client, true, {}, true};
                continue;
            }
            if (named(line.args, "MULTI")) {
                // Keyed by client, so lines of other clients arriving before the EXEC do not mix
                // with this transaction.
                open[line.client] = Run{node, line.client, true, {}};
                continue;
            }
            auto begun = open.find(line.client);
            if (begun == open.end()) {
                m_runs.push_back(Run{node, line.client, false, {std::move(line.args)}});
            } else if (named(line.args, "EXEC")) {
                // An EXEC with no commands collected before it adds no run.
                if (!begun->second.commands.empty()) m_runs.push_back(std::move(begun->second));
                open.erase(begun);
            } else {
                begun->second.commands.push_back(std::move(line.args));
            }
        }
    }
    // m_runs is kept, so a later call returns these runs again, followed by the new ones.
    return m_runs;
}

}  // namespace zorv::redis::testing
