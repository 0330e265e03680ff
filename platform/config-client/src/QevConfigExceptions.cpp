/*
 * Defines the exceptions of the configuration client, which pass their message up to a common
 * base. Most derive from QevConfigException, so a handler for that class catches them too; the two
 * for limits and allowed values share QevConfigDataLimitsException in between.
 */
#include "config/QevConfigExceptions.h"

// Out-of-line destructors anchor each class's type information in this library.
namespace zorv::config {

QevConfigException::QevConfigException(const std::string& message) : zorv::error::QevBaseException(message) {}
QevConfigException::~QevConfigException() = default;

QevPathNotFound::QevPathNotFound(const std::string& message) : QevConfigException(message) {}
QevPathNotFound::~QevPathNotFound() = default;

QevConfigAlreadyExists::QevConfigAlreadyExists(const std::string& message) : QevConfigException(message) {}
QevConfigAlreadyExists::~QevConfigAlreadyExists() = default;

QevConfigDeleteException::QevConfigDeleteException(const std::string& message) : QevConfigException(message) {}
QevConfigDeleteException::~QevConfigDeleteException() = default;

QevConfigDataLimitsException::QevConfigDataLimitsException(const std::string& message) : QevConfigException(message) {}
QevConfigDataLimitsException::~QevConfigDataLimitsException() = default;

QevConfigLimitOutOfBoundsException::QevConfigLimitOutOfBoundsException(const std::string& message)
    : QevConfigDataLimitsException(message) {}
QevConfigLimitOutOfBoundsException::~QevConfigLimitOutOfBoundsException() = default;

QevConfigAllowedValuesException::QevConfigAllowedValuesException(const std::string& message)
    : QevConfigDataLimitsException(message) {}
QevConfigAllowedValuesException::~QevConfigAllowedValuesException() = default;

// Keeps the bare type text beside the message, so a handler need not cut it out of "Unknown data
// type: ...".
QevUnknownDataTypeError::QevUnknownDataTypeError(const std::string& type_text)
    : QevConfigException("Unknown data type: " + type_text), m_type_text(type_text) {}
QevUnknownDataTypeError::~QevUnknownDataTypeError() = default;

// Derives from std::runtime_error and not from QevConfigException, so a handler for the latter
// lets it pass; it carries a fixed message.
StringRepresentationTooLong::StringRepresentationTooLong() : std::runtime_error("String too long, save as binary") {}
StringRepresentationTooLong::~StringRepresentationTooLong() = default;

}  // namespace zorv::config
