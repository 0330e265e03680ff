/*
 * Hands the message to the base exception and copies the HTTP status, error code and store message
 * into members, so handlers can read each separately.
 */
#include "storage/QevS3StorageException.h"

namespace zorv::storage {

QevS3StorageException::QevS3StorageException(const std::string& message, long http_status,
                                             const std::string& error_code, const std::string& store_message)
    : zorv::error::QevBaseException(message),
      m_http_status(http_status),
      m_error_code(error_code),
      m_store_message(store_message) {}

QevS3StorageException::~QevS3StorageException() = default;

}  // namespace zorv::storage
