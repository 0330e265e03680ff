/*
 * Backs the Qev getters with one heap-allocated attribute record that the constructor creates and
 * fills with the message. The getters read that record and return copies, so a caller's string or
 * vector stays usable after the exception is gone, while what() goes to the KeshException base
 * instead.
 */
#include "error/QevSerializableException.h"

namespace zorv::error::icd {

QevSerializableException::QevSerializableException(const std::string& message)
    : zorv::kesh::KeshException(message), m_attributes(std::make_shared<QevSerializableAttributes>()) {
    // The text is now held twice: the base's copy serves what(), this one serves getQevMessage(),
    // so a later change to the record does not reach what().
    m_attributes->qevMessage = message;
}

QevSerializableException::~QevSerializableException() = default;

const char* QevSerializableException::what() const noexcept { return zorv::kesh::KeshException::what(); }
std::string QevSerializableException::getQevType() const { return m_attributes->qevType; }
std::string QevSerializableException::getQevMethodName() const { return m_attributes->qevMethodName; }
std::string QevSerializableException::getQevClassName() const { return m_attributes->qevClassName; }
std::string QevSerializableException::getQevFileName() const { return m_attributes->qevFileName; }
std::string QevSerializableException::getQevHostName() const { return m_attributes->qevHostName; }
std::string QevSerializableException::getQevStackTrace() const { return m_attributes->qevStackTrace; }
std::vector<std::string> QevSerializableException::getQevExceptionStack() const {
    return m_attributes->qevExceptionStack;
}
std::string QevSerializableException::getQevMessage() const { return m_attributes->qevMessage; }
std::string QevSerializableException::getQevDetails() const { return m_attributes->qevDetails; }
int64_t QevSerializableException::getQevCreationDate() const { return m_attributes->qevCreationDate; }

}  // namespace zorv::error::icd
