#pragma once
// Base of every exception of the middleware and of the error library built on it.

#include <stdexcept>
#include <string>

namespace zorv::kesh {

class KeshException : public std::runtime_error {
public:
    explicit KeshException(const std::string& message) : std::runtime_error(message) {}
    ~KeshException() override = default;
};

}  // namespace zorv::kesh
