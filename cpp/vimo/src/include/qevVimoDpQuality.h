#pragma once

#include <cstdint>

namespace zorv::vimo {

// Quality of a value; the byte is stored in every record and message.
enum class QevVimoDpQuality : int8_t { OK = 0, SUSPECT = 1, BAD = 2 };

}  // namespace zorv::vimo
