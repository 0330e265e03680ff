#pragma once
// The arguments of one command, its name first. Up to five are held in place, so the everyday
// commands (and a transaction around them) are built without a heap allocation per command;
// more spill to the heap.

#include <string_view>

#include <boost/container/small_vector.hpp>

namespace zorv::redis {

using Command = boost::container::small_vector<std::string_view, 5>;

}  // namespace zorv::redis
