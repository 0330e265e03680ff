/*
 * Reads and writes objects over HTTP with libcurl, every request passing through Impl::Perform.
 * The public methods forward to Impl, which builds the URL and hands Perform a method, an optional
 * upload and an optional destination. Perform borrows a handle, sets all its options, runs the
 * transfer and then either delivers the content or raises one exception with the credentials
 * masked. The callbacks reach their state through pointers into the stack frames of the running
 * call, so the handle must be reset before those frames go.
 */
#include "storage/QevS3Storage.h"

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "QevS3StorageImpl.h"
#include "S3Text.h"
#include "error/CreateExceptionObject.h"
#include "log/QevLogManager.h"
#include "storage/QevS3StorageException.h"

namespace zorv::storage {
namespace {

// Limits what is kept, not what runs: with 20 transfers at once, up to four handles are closed on
// return instead of being kept.
constexpr size_t kMaxIdleHandles = 16;
constexpr long kConnectTimeoutMs = 10000;
// No limit on a whole transfer (objects may be large); a transfer that moves less than one byte
// per second for this long is stalled and aborted.
constexpr long kStallTimeS = 30;
// How long a PUT waits for "100 Continue" before sending its body anyway.
constexpr long kExpectContinueTimeoutMs = 1000;

// State of one answer, shared by ReceiveBody and Perform. While `target` is null, bytes gather in
// `body`; otherwise they go to `target`, and `received` never exceeds `expected`.
struct Download {
    CURL* handle = nullptr;
    std::string* body = nullptr;  // the body, unless it goes straight to `destination`
    const detail::Destination* destination = nullptr;
    bool started = false;  // the first bytes arrived: where they go is decided
    char* target = nullptr;  // where `destination` said a 2xx body of announced length goes
    size_t expected = 0;
    size_t received = 0;
    std::exception_ptr failure;
};

// Callbacks run inside libcurl's C frames: no exception may leave them.
size_t ReceiveBody(char* data, size_t size, size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    // Returning anything but n tells libcurl to abort the transfer with a write error.
    const size_t n = size * count;
    try {
        if (!download->started) {
            download->started = true;
            // The headers are complete once body bytes arrive, so length and status can be asked
            // for here. -1 stands for a length that was not announced.
            curl_off_t length = -1;
            if (curl_easy_getinfo(download->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
                length = -1;
            long status = 0;
            curl_easy_getinfo(download->handle, CURLINFO_RESPONSE_CODE, &status);
            // An error answer is gathered in `body` even when there is a destination: a 404's
            // document must reach ParseStoreError, not the caller's memory.
            if (download->destination && status >= 200 && status < 300 && length >= 0) {
                download->expected = static_cast<size_t>(length);
                download->target = (*download->destination)(download->expected);
            } else if (length > 0) {
                download->body->reserve(static_cast<size_t>(length));
            }
        }
        if (!download->target) {
            download->body->append(data, n);
            return n;
        }
        // Written as a subtraction so that it cannot overflow: with 10 announced and 8 received, 2
        // are left, and a piece of 3 is refused before anything is copied.
        if (n > download->expected - download->received) return 0;  // more than announced: aborts
        std::memcpy(download->target + download->received, data, n);
        download->received += n;
        return n;
    } catch (...) {
        // Kept for Perform, which rethrows it once libcurl has returned.
        download->failure = std::current_exception();
        return 0;  // aborts the transfer
    }
}

size_t SendBody(char* buffer, size_t size, size_t count, void* user) {
    auto* upload = static_cast<detail::UploadSource*>(user);
    // Sends what fits: with 10 bytes in all and 8 sent, the next call copies 2 and the one after
    // returns 0, which ends the body. `offset` never passes `size`, so the subtraction cannot
    // wrap.
    size_t n = std::min(size * count, upload->size - upload->offset);
    // An empty object may come with a null data pointer, which memcpy must not be given.
    if (n > 0) std::memcpy(buffer, upload->data + upload->offset, n);
    upload->offset += n;
    return n;
}

// libcurl rewinds the body when it must send the request again, e.g. on a kept-alive connection
// that the store had closed meanwhile.
int RewindBody(void* user, curl_off_t offset, int origin) {
    auto* upload = static_cast<detail::UploadSource*>(user);
    // Only an absolute position within the body is accepted, its very end included; this keeps
    // SendBody's subtraction valid.
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > upload->size) return CURL_SEEKFUNC_CANTSEEK;
    upload->offset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Owns a header list. libcurl keeps only a pointer to it, so the object must outlive the transfer.
class HeaderList {
public:
    ~HeaderList() { curl_slist_free_all(m_list); }
    bool Add(const std::string& line) {
        // The text is copied, but a failed append returns null and leaves the old list intact;
        // m_list is kept then, so that it is still freed.
        curl_slist* next = curl_slist_append(m_list, line.c_str());
        if (next) m_list = next;
        return next != nullptr;
    }
    curl_slist* get() const { return m_list; }

private:
    curl_slist* m_list = nullptr;
};

}  // namespace

// The signing text names the region and service outright, e.g. "aws:amz:eu-west-1:s3", so libcurl
// need not derive them from the host name.
QevS3Storage::Impl::Impl(const S3Configuration& configuration)
    : m_configuration(configuration),
      m_signing("aws:amz:" + configuration.s3_location + ":s3"),
      m_handles(kMaxIdleHandles),
      m_logger(zorv::log::QevLogManager::GetLogger("QevS3Storage")) {}

std::string QevS3Storage::Impl::UrlOf(const std::string& folder, const std::string& key) const {
    const std::string name = detail::ObjectName(folder, key);
    // An empty name would address the bucket itself instead of an object. The status is 0 because
    // no request was made.
    if (name.empty()) {
        const std::string text = "The object name (folder and key) is empty";
        LOG4CPLUS_DEBUG(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevS3StorageException, text, 0L, std::string(), text);
    }
    return detail::ObjectUrl(m_configuration.s3_endpoint, m_configuration.bucket_name, name);
}

std::string QevS3Storage::Impl::Read(const std::string& folder, const std::string& key,
                                     std::chrono::milliseconds time_limit) {
    const std::string url = UrlOf(folder, key);
    LOG4CPLUS_TRACE(m_logger, "Reading object " << url);
    return Perform("GET", url, nullptr, time_limit);
}

void QevS3Storage::Impl::ReadInto(const std::string& folder, const std::string& key, const Destination& destination,
                                  std::chrono::milliseconds time_limit) {
    const std::string url = UrlOf(folder, key);
    LOG4CPLUS_TRACE(m_logger, "Reading object " << url << " into the caller's memory");
    // With a destination Perform returns an empty string, so the result is dropped.
    Perform("GET", url, nullptr, time_limit, &destination);
}

void QevS3Storage::Impl::Write(const std::string& folder, const std::string& key, const char* data, size_t size) {
    const std::string url = UrlOf(folder, key);
    LOG4CPLUS_TRACE(m_logger, "Writing object " << url << " of " << size << " bytes");
    // Holds only a pointer to the caller's bytes and the read position; it lives until Perform
    // returns, as the callbacks need.
    detail::UploadSource upload{data, size, 0};
    Perform("PUT", url, &upload);
}

std::string QevS3Storage::Impl::Perform(const char* method, const std::string& url,
                                        detail::UploadSource* upload, std::chrono::milliseconds time_limit,
                                        const Destination* destination) {
    // Declared before the lease, so the handle is reset before the list it points to is freed.
    HeaderList headers;
    std::string body;
    // This and the error buffer below also come before the lease: the handle points to both until
    // the lease resets it.
    Download download;
    char transport_error[CURL_ERROR_SIZE] = {0};

    detail::CurlHandlePool::Lease lease(m_handles, m_handles.Borrow());
    CURL* curl = lease.get();
    // Stands when no handle or header could be made, so that case takes the same failure path as a
    // failed transfer.
    CURLcode result = CURLE_OUT_OF_MEMORY;
    // The signature covers this header; libcurl 7.88 does not add it by itself.
    const std::string payload_hash =
        upload ? detail::Sha256Hex(upload->data, upload->size) : std::string(detail::kEmptyPayloadSha256);
    // A PUT's bytes are read here for the hash and again while sending; if they changed in
    // between, the store would find the signature wrong.
    if (curl && headers.Add("x-amz-content-sha256: " + payload_hash)) {
        download.handle = curl;
        download.body = &body;
        download.destination = destination;
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transport_error);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // "." and ".." are parts of a key, not steps
        // Keeps libcurl from using signals for its time-outs, which would not do with several
        // threads transferring at once.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, m_signing.c_str());
        // Separate options, so a ':' inside a key cannot move the split between the two.
        curl_easy_setopt(curl, CURLOPT_USERNAME, m_configuration.access_key.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, m_configuration.secret_key.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        // Set on every request: handles are reused, and a limit must not carry over to the next.
        const long limit_ms = static_cast<long>(time_limit.count());
        // Connecting gets the smaller of the two limits: 3000 ms overall allows 3000 ms for it,
        // while 60000 ms overall still allows only 10000. A limit of zero or less counts as none.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit_ms > 0 ? std::min(limit_ms, kConnectTimeoutMs)
                                                                       : kConnectTimeoutMs);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms > 0 ? limit_ms : 0L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallTimeS);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ReceiveBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
        if (upload) {
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
            // With the size known in advance, libcurl announces it as the content length.
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload->size));
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, SendBody);
            curl_easy_setopt(curl, CURLOPT_READDATA, upload);
            curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, RewindBody);
            curl_easy_setopt(curl, CURLOPT_SEEKDATA, upload);
            curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueTimeoutMs);
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        result = curl_easy_perform(curl);
    }
    // Comes first, so the caller sees the exception raised in its `destination` and not the write
    // error that it caused in libcurl.
    if (download.failure) std::rethrow_exception(download.failure);

    long status = 0;
    std::string error_code;
    std::string store_message;
    // A transfer that did not complete is reported with status 0, even if a status line had
    // already come.
    if (result != CURLE_OK) {
        // The buffer holds the more precise text, but stays empty when libcurl wrote none, for
        // example when there was no handle.
        store_message = transport_error[0] != '\0' ? transport_error : curl_easy_strerror(result);
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // Redirects are not followed, so a 3xx answer ends up in the error branch.
        if (status >= 200 && status < 300) {
            if (!destination) return body;
            if (!download.target) {
                // No length was announced (or no byte came): the gathered body, handed over once.
                char* target = (*destination)(body.size());
                // For an empty object the destination is still called, with size 0, but its
                // pointer is not used.
                if (!body.empty()) std::memcpy(target, body.data(), body.size());
                return {};
            }
            // Too few bytes fail even with a 2xx status; the error then reads like "HTTP 200:
            // received 5 of 10 announced bytes".
            if (download.received == download.expected) return {};
            store_message = "received " + std::to_string(download.received) + " of " +
                            std::to_string(download.expected) + " announced bytes";
        } else {
            detail::StoreError error = detail::ParseStoreError(body);
            error_code = std::move(error.code);
            store_message = std::move(error.message);
        }
    }

    const std::string& access_key = m_configuration.access_key;
    const std::string& secret_key = m_configuration.secret_key;
    // Both parts are masked on their own because the exception also carries them separately from
    // its text.
    store_message = detail::MaskCredentials(store_message, access_key, secret_key);
    error_code = detail::MaskCredentials(error_code, access_key, secret_key);
    std::string text = std::string(method) + " " + url + " failed";
    if (status != 0) text += ": HTTP " + std::to_string(status);
    if (!error_code.empty()) text += ": " + error_code;
    if (!store_message.empty()) text += ": " + store_message;
    // Masked once more as a whole, since the URL, built from the caller's folder and key, has not
    // been through it yet. A typical text is "GET <url> failed: HTTP 404: NoSuchKey: <message>".
    text = detail::MaskCredentials(text, access_key, secret_key);
    LOG4CPLUS_DEBUG(m_logger, text);
    throw QEV_CREATE_EXCEPTION(QevS3StorageException, text, status, error_code, store_message);
}

QevS3Storage::QevS3Storage(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Defined here, where Impl is a complete type; unique_ptr needs that to delete it.
QevS3Storage::~QevS3Storage() = default;

std::string QevS3Storage::ReadObject(const std::string& folder, const std::string& key) const {
    // Zero sets no limit on the whole request; the connect and stall limits still apply.
    return m_impl->Read(folder, key, std::chrono::milliseconds(0));
}

std::string QevS3Storage::ReadObject(const std::string& folder, const std::string& key,
                                     std::chrono::milliseconds time_limit) const {
    return m_impl->Read(folder, key, time_limit);
}

void QevS3Storage::ReadObjectInto(const std::string& folder, const std::string& key,
                                  const std::function<char*(size_t size)>& destination,
                                  std::chrono::milliseconds time_limit) const {
    m_impl->ReadInto(folder, key, destination, time_limit);
}

void QevS3Storage::WriteObject(const std::string& folder, const std::string& key, const std::string& content) const {
    // The size is passed along, so zero bytes inside the content are stored like any others.
    m_impl->Write(folder, key, content.data(), content.size());
}

void QevS3Storage::WriteObject(const std::string& folder, const std::string& key, const char* data,
                               size_t size) const {
    m_impl->Write(folder, key, data, size);
}

}  // namespace zorv::storage
