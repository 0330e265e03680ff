#pragma once
// Removes one stored part of a data point, as a lost store would: its Redis record, or one version
// of its configuration document. Each removal that does not happen (nothing to remove, a server or
// store that cannot be reached or refuses) raises std::runtime_error with a message that names
// the record or document and where it was looked for; nothing is run through a shell.

#include <cstdint>
#include <string>

#include "kesh/Uri.h"

namespace zorv::vimo::app {

// Deletes the record (key: the normalised URI's path) from the regular Redis server of the client
// configuration that holds the data point: the one the provider registry picks for the URI.
void RemoveRedisRecord(const zorv::kesh::Uri& uri);

// Deletes `version` of the data point's configuration node ("qev.config://" + storage + data
// points path + the URI's path) from the configuration store.
void RemoveConfigurationDocument(const zorv::kesh::Uri& uri, int32_t version);

}  // namespace zorv::vimo::app
