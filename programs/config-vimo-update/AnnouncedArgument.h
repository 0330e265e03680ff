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
// empty when it can. Refused: an empty name, a name holding a blank or a control character, a
// configuration URI that does not parse or names no data point path (the data points path
// followed by a valid data point path).
std::string RefusalOf(const std::string& argument);

}  // namespace zorv::vimo::app
