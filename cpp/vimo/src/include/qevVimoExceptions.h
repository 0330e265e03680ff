#pragma once
// The exception family of the client library. Every failure the library raises is a
// QevVimoException or one of its subclasses; the texts are part of the library's interface.
// Raise sites build them with QEV_CREATE_EXCEPTION (error/CreateExceptionObject.h), which stamps
// file, function, line, class name and exception stack.

#include <memory>
#include <string>

#include "error/CreateExceptionObject.h"
#include "error/QevBaseException.h"
#include "qevVimoExport.h"

namespace zorv::vimo {

class QEV_VIMO_VISIBLE QevVimoException : public zorv::error::QevBaseException {
public:
    QevVimoException() : QevBaseException(getMessage()) {}
    explicit QevVimoException(const std::string& text) : QevBaseException(text) {}
    QevVimoException(const QevVimoException&) = default;
    ~QevVimoException() override = default;
    static const std::string& getMessage() {
        static const std::string message = "QevVimoException";
        return message;
    }
};

// Subclasses whose message is "prefix + text + suffix".
#define QEV_VIMO_WRAPPED_EXCEPTION(Name, Base, prefix, suffix)                   \
    class QEV_VIMO_VISIBLE Name : public Base {                                  \
    public:                                                                      \
        explicit Name(const std::string& text) : Base(prefix + text + suffix) {} \
        ~Name() override = default;                                              \
        static const std::string& getMessage() {                                 \
            static const std::string message = prefix;                           \
            return message;                                                      \
        }                                                                        \
    }

// Subclasses that carry the given text as it stands, with a default text of their own.
#define QEV_VIMO_PLAIN_EXCEPTION(Name, default_text)                  \
    class QEV_VIMO_VISIBLE Name : public QevVimoException {           \
    public:                                                           \
        Name() : QevVimoException(getMessage()) {}                    \
        explicit Name(const std::string& text) : QevVimoException(text) {} \
        ~Name() override = default;                                   \
        static const std::string& getMessage() {                      \
            static const std::string message = default_text;          \
            return message;                                           \
        }                                                             \
    }

QEV_VIMO_WRAPPED_EXCEPTION(QevVimoDpExistsException, QevVimoException, std::string("The Data point "),
                           " already exists.");
QEV_VIMO_WRAPPED_EXCEPTION(QevVimoDpQualityException, QevVimoException, std::string("The data point "),
                           " quality is not OK.");
QEV_VIMO_WRAPPED_EXCEPTION(QevVimoDpUndefinedException, QevVimoException, std::string("The data point "),
                           " with this name does not exist.");
QEV_VIMO_WRAPPED_EXCEPTION(QevVimoCyclicDependencyException, QevVimoException, std::string("The data point "),
                           " formula expression contains references to the same data point.");
QEV_VIMO_WRAPPED_EXCEPTION(QevVimoInvalidUriException, QevVimoException,
                           std::string("Violation of vimo uri constraints: "), "");
QEV_VIMO_WRAPPED_EXCEPTION(QevVimoStorageError, QevVimoException,
                           std::string("QevVimoStorageError:Storage exception occurred: "), "");
QEV_VIMO_WRAPPED_EXCEPTION(QevVimoExpressionException, QevVimoException, std::string(""), "");

QEV_VIMO_PLAIN_EXCEPTION(QevVimoIllegalOperationException, "Illegal operation");
QEV_VIMO_PLAIN_EXCEPTION(QevVimoInvalidTypeException, "Invalid type");
QEV_VIMO_PLAIN_EXCEPTION(QevVimoWriteDisabledException, "Writing is disabled");
QEV_VIMO_PLAIN_EXCEPTION(QevVimoUndefinedMetadataException, "Metadata is not defined");
QEV_VIMO_PLAIN_EXCEPTION(QevVimoTimeoutException, "Timeout");
// A stored record that its provider cannot decode; the text names the data point. The data point
// can still be deleted (its record and node go; a value kept outside the record cannot be found).
QEV_VIMO_PLAIN_EXCEPTION(QevVimoUndecodableRecordException, "De-serialization error:");

// A value the data point's metadata does not allow: "The value violates the data point <uri>
// constraints." and, when known, what it broke before the full stop.
class QEV_VIMO_VISIBLE QevVimoDpConstraintsException : public QevVimoException {
public:
    explicit QevVimoDpConstraintsException(const std::string& uri) : QevVimoException(getMessage() + uri + " constraints.") {}
    QevVimoDpConstraintsException(const std::string& uri, const std::string& broken)
        : QevVimoException(getMessage() + uri + " constraints: " + broken + ".") {}
    ~QevVimoDpConstraintsException() override = default;
    static const std::string& getMessage() {
        static const std::string message = "The value violates the data point ";
        return message;
    }
};

// A store that did not answer in time: the QevVimoStorageError of the failed step, whose Server()
// names the server ("host:port"; on a Redis Cluster the node) that the step waited for.
class QEV_VIMO_VISIBLE QevVimoStorageTimeoutError : public QevVimoStorageError {
public:
    QevVimoStorageTimeoutError(const std::string& text, const std::string& server)
        : QevVimoStorageError(text), m_server(server) {}
    ~QevVimoStorageTimeoutError() override = default;
    const std::string& Server() const { return m_server; }

private:
    std::string m_server;
};

#undef QEV_VIMO_WRAPPED_EXCEPTION
#undef QEV_VIMO_PLAIN_EXCEPTION

// A read with quality checking found quality SUSPECT or BAD. Carries the value that was read,
// shared (never copied) with every copy of the exception.
template <class T>
class QEV_VIMO_VISIBLE QevVimoDpQualityWithValueException : public QevVimoDpQualityException {
public:
    QevVimoDpQualityWithValueException(const std::string& text, const std::shared_ptr<T>& value)
        : QevVimoDpQualityException(text), m_value(value) {}
    ~QevVimoDpQualityWithValueException() override = default;
    std::shared_ptr<T> GetValue() const { return m_value; }

private:
    std::shared_ptr<T> m_value;
};

}  // namespace zorv::vimo
