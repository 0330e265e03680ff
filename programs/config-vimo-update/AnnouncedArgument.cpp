/*
 * Finds out whether an argument can be announced by running the library's own checks and
 * conversions on it and turning what they raise into text. RefusalOf sends a text with the
 * configuration prefix through the URI check and any other through the name check; from both, an
 * empty string means accepted. AnnouncedPath also serves main.cpp, so the path checked here is the
 * one looked up there.
 */
#include "AnnouncedArgument.h"

#include <exception>

#include "kesh/Uri.h"
#include "qevVimoExceptions.h"
#include "qevVimoGlobal.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::app {

namespace {

const std::string CONFIG_PREFIX = "qev.config://";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Only a QevVimoException becomes a refusal text; another exception reaches the caller.
std::string NameRefusal(const std::string& name) {
    try {
        QevVimoUtil::CheckMetadataInstanceName(name);
        return "";
    } catch (const QevVimoException& e) {
        return e.what();
    }
}

// The publisher announces on the channel of the URI's lower-case path with the data points path
// taken out: that must be a data point's path.
std::string ConfigurationUriRefusal(const std::string& text) {
    const std::string expected = " (expected " + CONFIG_PREFIX + "STORAGE" +
                                 QevVimoGlobal::GetTargetConfigDataPointsPath() + "/PATH)";
    std::string path;
    try {
        path = AnnouncedPath(text);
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
    return IsConfigurationUri(argument) ? QevVimoUtil::Printable(ConfigurationUriRefusal(argument))
                                        : NameRefusal(argument);
}

std::string AnnouncedPath(const std::string& configuration_uri) {
    return QevVimoUtil::EraseTargetConfigDataPointsPath(
        QevVimoUtil::UriToLowerCasePathAsString(zorv::kesh::Uri(configuration_uri)));
}

}  // namespace zorv::vimo::app
