#pragma once
// Exception with a serialisable attribute record. The record is reference counted and shared by
// every copy of the exception, so copying a thrown exception is cheap and keeps its attributes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kesh/KeshException.h"

namespace zorv::error::icd {

struct QevSerializableAttributes {
    std::string qevType;
    std::string qevMethodName;
    std::string qevClassName;
    std::string qevFileName;
    std::string qevHostName;
    std::string qevStackTrace;
    std::vector<std::string> qevExceptionStack;
    std::string qevMessage;
    std::string qevDetails;
    int64_t qevCreationDate = 0;
};

class QevSerializableException : public zorv::kesh::KeshException {
public:
    explicit QevSerializableException(const std::string& message);
    ~QevSerializableException() override;

    const char* what() const noexcept override;
    virtual std::string getQevType() const;
    virtual std::string getQevMethodName() const;
    virtual std::string getQevClassName() const;
    virtual std::string getQevFileName() const;
    virtual std::string getQevHostName() const;
    virtual std::string getQevStackTrace() const;
    virtual std::vector<std::string> getQevExceptionStack() const;
    virtual std::string getQevMessage() const;
    virtual std::string getQevDetails() const;
    virtual int64_t getQevCreationDate() const;

protected:
    std::shared_ptr<QevSerializableAttributes> m_attributes;
};

}  // namespace zorv::error::icd
