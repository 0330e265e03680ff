/*
 * Checks the settings and builds a client only when they pass, so unusable ones raise before any
 * request is made.
 */
#include "storage/QevS3StorageFactory.h"

#include "QevS3StorageImpl.h"
#include "S3Text.h"
#include "error/CreateExceptionObject.h"
#include "storage/QevS3StorageException.h"

namespace zorv::storage {

std::unique_ptr<QevS3Storage> QevS3StorageFactory::GetInstance(const S3Configuration& configuration) {
    const std::string problem = detail::CheckConfiguration(configuration);
    if (!problem.empty()) {
        // The problem text can quote the endpoint or the location, and a credential may stand in
        // either, so it is masked before raising.
        const std::string text = detail::MaskCredentials("Invalid object store settings: " + problem,
                                                         configuration.access_key, configuration.secret_key);
        throw QEV_CREATE_EXCEPTION(QevS3StorageException, text, 0L, std::string(), text);
    }
    return std::unique_ptr<QevS3Storage>(new QevS3Storage(std::make_unique<QevS3Storage::Impl>(configuration)));
}

}  // namespace zorv::storage
