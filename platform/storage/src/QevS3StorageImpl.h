#pragma once
// The client's machinery: one signed HTTP request per operation over a pooled libcurl handle.

#include <log4cplus/logger.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "CurlHandlePool.h"
#include "storage/QevS3Storage.h"
#include "storage/S3Configuration.h"

namespace zorv::storage {

namespace detail {

// The caller's bytes of a PUT and how far libcurl has read them.
struct UploadSource {
    const char* data = nullptr;
    size_t size = 0;
    size_t offset = 0;
};

// Where a body is received: called once with its size, returns memory for that many bytes.
using Destination = std::function<char*(size_t size)>;

}  // namespace detail

class QevS3Storage::Impl {
public:
    using Destination = detail::Destination;

    explicit Impl(const S3Configuration& configuration);

    // time_limit 0: no limit on the whole request.
    std::string Read(const std::string& folder, const std::string& key, std::chrono::milliseconds time_limit);
    // The body received into the memory `destination` gives (see QevS3Storage::ReadObjectInto).
    void ReadInto(const std::string& folder, const std::string& key, const Destination& destination,
                  std::chrono::milliseconds time_limit);
    void Write(const std::string& folder, const std::string& key, const char* data, size_t size);

private:
    // URL of the object; raises for an empty object name, which would address the bucket itself.
    std::string UrlOf(const std::string& folder, const std::string& key) const;

    // Sends one request to `url`: a GET when `upload` is null, else a PUT of its bytes. Returns the
    // answer's body, or, with a `destination`, receives a 2xx answer's body there and returns
    // nothing; raises QevS3StorageException for transport failures and statuses outside 2xx.
    // A non-zero time_limit bounds the whole request, connecting included.
    std::string Perform(const char* method, const std::string& url, detail::UploadSource* upload,
                        std::chrono::milliseconds time_limit = std::chrono::milliseconds(0),
                        const Destination* destination = nullptr);

    const S3Configuration m_configuration;
    const std::string m_signing;  // "aws:amz:REGION:s3"
    detail::CurlHandlePool m_handles;
    log4cplus::Logger m_logger;
};

}  // namespace zorv::storage
