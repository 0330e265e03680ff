#pragma once

#include <cstdint>

namespace zorv::vimo {

enum class QevVimoPublishMessageType : uint8_t { VALUE = 0, CALC = 1, DEL = 2, CONFIG = 3, NOTIFICATION = 4 };

}  // namespace zorv::vimo
