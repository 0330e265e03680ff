#pragma once
// Failure of an object-store operation.

#include <string>

#include "error/QevBaseException.h"

namespace zorv::storage {

class QevS3StorageException : public zorv::error::QevBaseException {
public:
    // `http_status` is the store's answer (>= 300), or 0 when no answer came (transport failure,
    // unusable settings). `error_code` is the store's error code, e.g. "NoSuchKey", when its
    // answer carried one; `store_message` is the store's message, its raw answer when that was
    // no error document, or the transfer library's error text when there was no answer.
    QevS3StorageException(const std::string& message, long http_status, const std::string& error_code,
                          const std::string& store_message);
    ~QevS3StorageException() override;

    long GetHttpStatus() const { return m_http_status; }
    const std::string& GetErrorCode() const { return m_error_code; }
    const std::string& GetStoreMessage() const { return m_store_message; }

private:
    long m_http_status;
    std::string m_error_code;
    std::string m_store_message;
};

}  // namespace zorv::storage
