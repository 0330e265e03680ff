#include "AnnouncedArgument.h"

#include <cstdio>
#include <exception>

#include "kesh/Uri.h"
#include "qevVimoGlobal.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::app {

namespace {

const std::string CONFIG_PREFIX = "qev.config://";

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The text with its control characters as \xNN: a refusal never writes them to a terminal.
std::string Escaped(const std::string& text) {
    std::string shown;
    for (char c : text) {
        if (IsControl(c)) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string NameRefusal(const std::string& name) {
    if (name.empty()) return "an empty metadata instance name";
    for (char c : name) {
        if (c == ' ')
            return "the metadata instance name " + Quoted(name) +
                   " holds a blank: its receivers would split the name at it";
        if (IsControl(c)) return "the metadata instance name " + Quoted(name) + " holds a control character";
    }
    return "";
}

// The publisher announces on the channel of the URI's lower-case path with the data points path
// taken out: that must be a data point's path.
std::string ConfigurationUriRefusal(const std::string& text) {
    const std::string expected = " (expected " + CONFIG_PREFIX + "STORAGE" +
                                 QevVimoGlobal::GetTargetConfigDataPointsPath() + "/PATH)";
    std::string path;
    try {
        const zorv::kesh::Uri uri(text);
        path = QevVimoUtil::EraseTargetConfigDataPointsPath(QevVimoUtil::UriToLowerCasePathAsString(uri));
    } catch (const std::exception& e) {
        return "the configuration URI " + Quoted(text) + " is not a valid URI: " + e.what();
    }
    if (path.empty() || path == "/") return "the configuration URI " + Quoted(text) + " names no data point" + expected;
    try {
        QevVimoUtil::MakeVimoUri(zorv::kesh::Uri("qev.vimo://" + path));
    } catch (const std::exception& e) {
        return "the configuration URI " + Quoted(text) + " names no valid data point path: " + e.what() + expected;
    }
    return "";
}

}  // namespace

bool IsConfigurationUri(const std::string& argument) { return argument.rfind(CONFIG_PREFIX, 0) == 0; }

std::string RefusalOf(const std::string& argument) {
    return Escaped(IsConfigurationUri(argument) ? ConfigurationUriRefusal(argument) : NameRefusal(argument));
}

}  // namespace zorv::vimo::app
