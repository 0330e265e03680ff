#pragma once
// What config-vimo-update refuses to announce: an argument its receivers would misread or could
// not use. A metadata instance name travels in the text "time stamp, blank, name" that receivers
// split at blanks; a configuration URI is announced on the channel of the data point path it
// holds.

#include <string>

namespace zorv::vimo::app {

// True for an argument announced as a configuration change (it begins with "qev.config://").
bool IsConfigurationUri(const std::string& argument);

// Why the argument cannot be announced, in one line with control characters shown as \xNN;
// empty when it can. Refused: a name the library refuses (QevVimoUtil::CheckMetadataInstanceName),
// a configuration URI that does not parse or names no data point path (the data points path
// followed by a valid data point path).
std::string RefusalOf(const std::string& argument);

// The data point path a configuration URI is announced to, as the publisher finds it: the URI's
// lower-case path with the data points path taken out. Raises what parsing the URI raises.
std::string AnnouncedPath(const std::string& configuration_uri);

}  // namespace zorv::vimo::app
