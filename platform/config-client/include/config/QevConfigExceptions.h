#pragma once
// Exceptions of the configuration library. Everything but StringRepresentationTooLong derives from
// QevConfigException; callers catch QevPathNotFound and QevConfigDeleteException ahead of it.
// Raise them with the creation helper: throw QEV_CREATE_EXCEPTION(QevPathNotFound, "text");

#include <stdexcept>
#include <string>

#include "config/ConfigExport.h"
#include "error/QevBaseException.h"

namespace zorv::config {

class QEV_CONFIG_VISIBLE QevConfigException : public zorv::error::QevBaseException {
public:
    explicit QevConfigException(const std::string& message);
    ~QevConfigException() override;
};

// A node, a key of a node or a metadata instance that does not exist.
class QEV_CONFIG_VISIBLE QevPathNotFound : public QevConfigException {
public:
    explicit QevPathNotFound(const std::string& message);
    ~QevPathNotFound() override;
};

// A node or instance that a creation found already stored (of two concurrent creators exactly
// one succeeds; the other gets this).
class QEV_CONFIG_VISIBLE QevConfigAlreadyExists : public QevConfigException {
public:
    explicit QevConfigAlreadyExists(const std::string& message);
    ~QevConfigAlreadyExists() override;
};

class QEV_CONFIG_VISIBLE QevConfigDeleteException : public QevConfigException {
public:
    explicit QevConfigDeleteException(const std::string& message);
    ~QevConfigDeleteException() override;
};

// A value that its metadata rejects.
class QEV_CONFIG_VISIBLE QevConfigDataLimitsException : public QevConfigException {
public:
    explicit QevConfigDataLimitsException(const std::string& message);
    ~QevConfigDataLimitsException() override;
};

class QEV_CONFIG_VISIBLE QevConfigLimitOutOfBoundsException : public QevConfigDataLimitsException {
public:
    explicit QevConfigLimitOutOfBoundsException(const std::string& message);
    ~QevConfigLimitOutOfBoundsException() override;
};

class QEV_CONFIG_VISIBLE QevConfigAllowedValuesException : public QevConfigDataLimitsException {
public:
    explicit QevConfigAllowedValuesException(const std::string& message);
    ~QevConfigAllowedValuesException() override;
};

// A type text that names no basic data type, or a value type that has none.
class QEV_CONFIG_VISIBLE QevUnknownDataTypeError : public QevConfigException {
public:
    explicit QevUnknownDataTypeError(const std::string& type_text);
    ~QevUnknownDataTypeError() override;

    const std::string& getTypeText() const { return m_type_text; }

private:
    std::string m_type_text;
};

// A text longer than the caller's limit for the tree form; the caller stores it as binary instead.
class QEV_CONFIG_VISIBLE StringRepresentationTooLong : public std::runtime_error {
public:
    StringRepresentationTooLong();
    ~StringRepresentationTooLong() override;
};

}  // namespace zorv::config
