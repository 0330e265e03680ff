/*
 * Stores raw values as objects in an S3 store and reads them back. Both read methods go through
 * Reading(), which checks the slice count, obtains the storage and turns failures into
 * QevVimoStorageError; WriteValueRaw does the same work for itself. FolderOf() derives the
 * object's folder for reads and writes alike, so both sides have to keep using it. The storage is
 * created on first use and then shared under a mutex. Data point, subscription, publish and expiry
 * operations end in NotImplemented() and throw.
 */
#include "provider/qevVimoRemoteFileProvider.h"

#include <log4cplus/loggingmacros.h>

#include "error/QevException.h"
#include "log/QevLogManager.h"
#include "storage/QevS3StorageFactory.h"

namespace zorv::vimo::impl {
namespace {

// [[noreturn]] lets the value-returning methods below end without a return statement. The recorded
// file and line are those of this helper, so the name passed in is what tells the callers apart.
[[noreturn]] void NotImplemented(const char* function) {
    throw zorv::error::details::CreateExceptionObject<QevVimoException>(0, __FILE__, __LINE__, function,
                                                                       "Not implemented");
}

}  // namespace

// Only keeps the settings. The storage is requested by the first read or write, so settings that
// do not work show up there and not during construction.
QevVimoRemoteFileProvider::QevVimoRemoteFileProvider(const std::string& remote_url,
                                                     const std::string& remote_root_folder,
                                                     const std::string& access_key, const std::string& secret_key,
                                                     const std::string& bucket_name)
    : m_configuration{remote_url, remote_root_folder, access_key, secret_key, bucket_name},
      m_logger(zorv::log::QevLogManager::GetLogger("QevVimoRemoteFileProvider")) {}

QevVimoRemoteFileProvider::~QevVimoRemoteFileProvider() = default;

// Maps a uri path to the object's folder: "/a/b" and "/a/b/" both become "a/b/1/". Objects already
// written are found through this result, so changing it makes them unreachable for later reads.
std::string QevVimoRemoteFileProvider::FolderOf(const Uri& uri) {
    std::string folder = uri.path();
    // Just one leading slash goes: "//a" becomes "/a".
    if (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
    // An empty path takes the second branch and yields "/1/", because back() must not be called on
    // an empty string.
    folder += (!folder.empty() && folder.back() == '/') ? "1/" : "/1/";
    return folder;
}

// The lock covers creation as well, so concurrent first callers wait and then share one instance.
// If GetInstance throws, the pointer stays empty and the next call tries again. The lock ends on
// return: the mutex guards the pointer, not the use of the storage.
zorv::storage::QevS3Storage& QevVimoRemoteFileProvider::Storage() {
    std::lock_guard<std::mutex> lock(m_initMutex);
    if (!m_qev_bigdata_storage) m_qev_bigdata_storage = zorv::storage::QevS3StorageFactory::GetInstance(m_configuration);
    return *m_qev_bigdata_storage;
}

namespace {

// The storage's limit for a request of `read_policy` starting now (0: none); none may start once
// the policy's deadline has passed.
std::chrono::milliseconds RequestLimit(const zorv::kesh::Uri& uri, const std::string& key_name,
                                       const ReadPolicy& read_policy) {
    if (read_policy.DeadlinePassed())
        throw QEV_CREATE_EXCEPTION(QevVimoStorageError, "Read time limit reached before reading key " + key_name +
                                                            " for data point uri: " + uri.string());
    const auto limit = read_policy.RequestLimit();
    if (!limit) return std::chrono::milliseconds(0);
    // Zero would mean "no limit" to the storage, so a remainder that has run down to nothing since
    // the deadline check is raised to 1 ms: 0 ms becomes 1 ms, 250 ms stays 250 ms.
    return std::max(*limit, std::chrono::milliseconds(1));
}

}  // namespace

// Frame shared by the read methods: `read` receives the storage and the folder and makes the
// actual request. Whatever standard exception leaves it is logged and replaced by a
// QevVimoStorageError, so callers need not know the storage's own exception types.
template <class Read>
void QevVimoRemoteFileProvider::Reading(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                                        const Read& read) {
    // Stands outside the try block, so this exception reaches the caller as it is, neither logged
    // nor rewrapped as a storage error.
    if (num_of_slices != 0) throw QEV_CREATE_EXCEPTION(QevVimoException, "Remote fs supports only non sliced data");
    try {
        // Creating the storage is part of the guarded call, so a failure to set it up is reported
        // in the same way as a failed request.
        read(Storage(), FolderOf(uri));
    } catch (const zorv::error::QevException& e) {
        const std::string text = "Reading from remote fs for data point uri: " + uri.string() + " with key: " +
                                 key_name + " failed. What:" + e.what();
        LOG4CPLUS_ERROR(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoStorageError, text);
    } catch (const std::exception& e) {
        const std::string text = std::string("Unknown error occurred while reading from a remote file system:") + e.what();
        LOG4CPLUS_ERROR(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoStorageError, text);
    }
}

std::string QevVimoRemoteFileProvider::ReadValueRaw(const Uri& uri, const std::string& key_name,
                                                    int32_t num_of_slices, ReadPolicy read_policy) {
    std::string bytes;
    Reading(uri, key_name, num_of_slices, [&](zorv::storage::QevS3Storage& storage, const std::string& folder) {
        // The limit is computed when the lambda runs, after Storage() has returned, so time spent
        // on creating the storage already counts against the deadline.
        bytes = storage.ReadObject(folder, key_name, RequestLimit(uri, key_name, read_policy));
    });
    return bytes;
}

// Passes `destination` on to the storage, so no intermediate string is held here as in
// ReadValueRaw. The result is false after each successful read; failures arrive as exceptions.
bool QevVimoRemoteFileProvider::ReadValueRawInto(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                                                 ReadPolicy read_policy,
                                                 const std::function<char*(size_t size)>& destination) {
    Reading(uri, key_name, num_of_slices, [&](zorv::storage::QevS3Storage& storage, const std::string& folder) {
        storage.ReadObjectInto(folder, key_name, destination, RequestLimit(uri, key_name, read_policy));
    });
    return false;
}

// The expire policy is unnamed and has no effect on the stored object. The returned 0 is also the
// one slice count that the read and delete methods accept.
int32_t QevVimoRemoteFileProvider::WriteValueRaw(const Uri& uri, const std::string& key_name, const char* value,
                                                 size_t value_size, size_t slice_size, const ExpirePolicy&) {
    if (slice_size != 0) throw QEV_CREATE_EXCEPTION(QevVimoStorageError, "remote fs supports only non sliced data");
    LOG4CPLUS_TRACE(m_logger, "Writing raw value for data point uri: " << uri.string() << " under key " << key_name
                                                                       << " to a remote file system");
    try {
        // Unlike reads, a write is given no time limit.
        Storage().WriteObject(FolderOf(uri), key_name, value, value_size);
        return 0;
    } catch (const zorv::error::QevException& e) {
        LOG4CPLUS_ERROR(m_logger, "Writing to remote for data point uri: " << uri.string() << " with key: " << key_name
                                                                           << " failed. What:" << e.what());
        // The caller gets a fixed text; the cause, uri and key are found only in the log entry
        // above.
        throw QEV_CREATE_EXCEPTION(QevVimoStorageError, "Remote fs write error");
    } catch (const std::exception& e) {
        const std::string text = std::string("Unknown error occurred while writing to remote file system:") + e.what();
        LOG4CPLUS_ERROR(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoStorageError, text);
    }
}

// Sends no request: it merely rejects slices and expiry times, and with both at 0 it returns
// normally.
void QevVimoRemoteFileProvider::DeleteValueRaw(const Uri&, const std::string&, int32_t num_of_slices,
                                               int64_t expire_time_ms) {
    if (num_of_slices != 0) throw QEV_CREATE_EXCEPTION(QevVimoStorageError, "Remote fs supports only non sliced data");
    if (expire_time_ms != 0) throw QEV_CREATE_EXCEPTION(QevVimoStorageError, "Remote fs does not support expiration time");
    // Objects stay in the store.
}

std::shared_ptr<QevVimoTypedDataBase> QevVimoRemoteFileProvider::CreateDataPoint(const Uri&, MetadataPtr&,
                                                                                DataPointInfoPtr&) {
    NotImplemented("CreateDataPoint");
}
std::shared_ptr<QevVimoDpValueBase> QevVimoRemoteFileProvider::ReadValue(const Uri&, ReadPolicy) {
    NotImplemented("ReadValue");
}
std::unique_ptr<ByteBuffer> QevVimoRemoteFileProvider::WriteValue(const Uri&, QevBasicDataType, const void*, size_t,
                                                                  int64_t, QevVimoDataLocation, const std::string&,
                                                                  const ExpirePolicy&) {
    NotImplemented("WriteValue");
}
void QevVimoRemoteFileProvider::WriteValueDataLocationKey(const Uri&, const std::string&, int64_t, QevVimoDpQuality,
                                                          QevBasicDataType, QevVimoDataLocation, const std::string&,
                                                          int32_t, RecordWrite) {
    NotImplemented("WriteValueDataLocationKey");
}
// Reports the same name as the shorter overload, so the exception does not show which of the two
// was called.
std::unique_ptr<ByteBuffer> QevVimoRemoteFileProvider::WriteValue(const Uri&, QevBasicDataType, const void*, size_t,
                                                                  int64_t, QevVimoDpQuality, QevVimoDataLocation,
                                                                  const std::string&, const ExpirePolicy&,
                                                                  RecordWrite) {
    NotImplemented("WriteValue");
}
void QevVimoRemoteFileProvider::DeleteDataPoint(const Uri&) { NotImplemented("DeleteDataPoint"); }
std::shared_ptr<QevVimoTypedDataBase> QevVimoRemoteFileProvider::GetDataPoint(const Uri&, ReadPolicy) {
    NotImplemented("GetDataPoint");
}
void QevVimoRemoteFileProvider::Subscribe(const Uri&, const std::shared_ptr<QevVimoDataPointProviderListener>&) {
    NotImplemented("Subscribe");
}
void QevVimoRemoteFileProvider::Unsubscribe(const Uri&, const std::shared_ptr<QevVimoDataPointProviderListener>&) {
    NotImplemented("Unsubscribe");
}
void QevVimoRemoteFileProvider::StartSubscription() { NotImplemented("StartSubscription"); }
void QevVimoRemoteFileProvider::StopSubscription() { NotImplemented("StopSubscription"); }
void QevVimoRemoteFileProvider::Publish(const std::string&, std::string_view) { NotImplemented("Publish"); }
void QevVimoRemoteFileProvider::Expire(const Uri&, const ExpirePolicy&, bool) { NotImplemented("Expire"); }

}  // namespace zorv::vimo::impl
