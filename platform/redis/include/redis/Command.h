#pragma once
// The arguments of one command, its name first. Up to five are held in place, so the everyday
// commands are built without a heap allocation per command; more spill to the heap. Commands
// sent together in a transaction: up to four held in place likewise (a write's store, expiry and
// announcements).

#include <string_view>

#include <boost/container/small_vector.hpp>

namespace zorv::redis {

using Command = boost::container::small_vector<std::string_view, 5>;
using Commands = boost::container::small_vector<Command, 4>;

}  // namespace zorv::redis
