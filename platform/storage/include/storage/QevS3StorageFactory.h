#pragma once
// Creates object-store clients.

#include <memory>

#include "storage/QevS3Storage.h"
#include "storage/S3Configuration.h"

namespace zorv::storage {

class QevS3StorageFactory {
public:
    // A new client owned by the caller. Checks the settings (endpoint "http://" or "https://",
    // region and bucket present) and raises QevS3StorageException with status 0 when they do not
    // hold; it does not contact the store. May be called from any thread.
    static std::unique_ptr<QevS3Storage> GetInstance(const S3Configuration& configuration);
};

}  // namespace zorv::storage
