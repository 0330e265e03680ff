#pragma once
// Raised by service clients when the far side does not answer in time.

#include "kesh/KeshException.h"

namespace zorv::kesh {

class TimeoutException : public KeshException {
public:
    explicit TimeoutException(const std::string& message) : KeshException(message) {}
};

}  // namespace zorv::kesh
