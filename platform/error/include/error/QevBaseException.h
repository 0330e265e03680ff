/*
 * Adds an exception type over QevException that is built from a message and reports the fixed
 * severity "Exception".
 */
#pragma once

#include <string>

#include "error/QevException.h"

namespace zorv::error {

class QevBaseException : public QevException {
public:
    explicit QevBaseException(const std::string& message) : QevException(message) {}
    ~QevBaseException() override = default;

    std::string GetSeverity() const { return "Exception"; }
};

}  // namespace zorv::error
