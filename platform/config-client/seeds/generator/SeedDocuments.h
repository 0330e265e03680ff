#pragma once
// The seed documents of a configuration store: the client configuration node and the default
// metadata instance of every value type, built from the real classes so that they always read
// back as those classes. The committed files under seeds/ are this function's output.

#include <map>
#include <string>

namespace zorv::config::seeds {

// File name relative to the seed directory ("nodes/<node name>.json", "metadata/<instance>.json")
// to the document text.
std::map<std::string, std::string> seedDocuments();

}  // namespace zorv::config::seeds
