#pragma once
// A raw-value provider that keeps values in local files, for tests and for programs that run
// without the object store: register it under QevVimoProviderFactory::REMOTE_FS_ALIAS and values
// above the object-store limit go to files. It offers only the three unsliced raw-value
// operations; every other operation raises at once.
//
// Files: "/tmp/" + "_qevvimo_tmp_" + key + "_v1", holding exactly the value's bytes. The data
// point's URI takes no part in the name, so two data points that use one key share one file.
// Keys come from stored records, which any process may write: only keys of the form the library
// generates (a UUID text, see QevVimoUtil::NewUUID) are accepted, so a key can never name a file
// elsewhere. Symbolic links are never followed: a write builds the file under a fresh name and
// renames it over the target, and any operation refuses a target that is not a regular file.
//
// Lifetime: files live until DeleteValueRaw of their key or the destruction of the instance that
// wrote them; files written by other instances or processes are read and replaced like any other
// but never removed at destruction.
//
// Threading: the raw operations of one instance run one at a time (m_mutex_storage); the
// simulate-error flag may be set from any thread. Instances do not coordinate with each other.
// The destructor must not run while an operation is in progress.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "provider/qevVimoDataPointProvider.h"

namespace zorv::vimo::test {

class QEV_VIMO_VISIBLE QevVimoLocalFileProvider : public QevVimoDataPointProvider {
public:
    static const uint8_t DEFAULT_FILE_VERSION = 1;

    QevVimoLocalFileProvider() = default;
    QevVimoLocalFileProvider(const QevVimoLocalFileProvider&) = delete;
    QevVimoLocalFileProvider& operator=(const QevVimoLocalFileProvider&) = delete;
    // Removes every file this instance wrote and did not delete; failures are ignored.
    ~QevVimoLocalFileProvider() override { DeleteWrittenFiles(); }

    // While set, the three raw operations raise QevVimoStorageError "Simulated error".
    void SetSimulateError(bool is_simulate_error) { m_is_simulate_error = is_simulate_error; }

    // Writes the value's bytes as the key's file (replacing it); returns 0. A slice size other than
    // 0 raises QevVimoStorageError; the expire policy is not applied.
    int32_t WriteValueRaw(const Uri& uri, const std::string& key_name, const char* value, size_t value_size,
                          size_t slice_size, const ExpirePolicy&) override {
        CheckSimulatedError();
        if (slice_size != 0) throw QEV_CREATE_EXCEPTION(QevVimoStorageError, "supports only non sliced data");
        std::lock_guard<std::mutex> lock(m_mutex_storage);
        WriteFile(uri.string(), key_name, std::string(value, value_size), DEFAULT_FILE_VERSION);
        return 0;
    }

    // The whole content of the key's file.
    std::string ReadValueRaw(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                             ReadPolicy) override {
        CheckSimulatedError();
        if (num_of_slices != 0)
            throw QEV_CREATE_EXCEPTION(QevVimoException, "local file provider supports only non sliced data");
        std::lock_guard<std::mutex> lock(m_mutex_storage);
        return ReadFile(uri.string(), key_name, DEFAULT_FILE_VERSION);
    }

    // Removes the key's file at once; a missing file raises QevVimoException.
    void DeleteValueRaw(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                        int64_t expire_time_ms) override {
        CheckSimulatedError();
        if (num_of_slices != 0) throw QEV_CREATE_EXCEPTION(QevVimoException, "supports only non sliced data");
        if (expire_time_ms != 0)
            throw QEV_CREATE_EXCEPTION(QevVimoException, "local file data provider does not support expiration time");
        std::lock_guard<std::mutex> lock(m_mutex_storage);
        DeleteFile(uri.string(), key_name, DEFAULT_FILE_VERSION);
    }

    std::shared_ptr<QevVimoTypedDataBase> CreateDataPoint(const Uri&, MetadataPtr&, DataPointInfoPtr&) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }
    std::shared_ptr<QevVimoDpValueBase> ReadValue(const Uri&, ReadPolicy) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }
    std::unique_ptr<ByteBuffer> WriteValue(const Uri&, QevBasicDataType, const void*, size_t, int64_t,
                                           QevVimoDataLocation, const std::string&, const ExpirePolicy&) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }
    void WriteValueDataLocationKey(const Uri&, const std::string&, int64_t, QevVimoDpQuality, QevBasicDataType,
                                   QevVimoDataLocation, const std::string&, int32_t, RecordWrite) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }
    std::unique_ptr<ByteBuffer> WriteValue(const Uri&, QevBasicDataType, const void*, size_t, int64_t,
                                           QevVimoDpQuality, QevVimoDataLocation, const std::string&,
                                           const ExpirePolicy&, RecordWrite) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }
    void DeleteDataPoint(const Uri&) override { throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented"); }
    std::shared_ptr<QevVimoTypedDataBase> GetDataPoint(const Uri&, ReadPolicy) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }
    void Subscribe(const Uri&, const std::shared_ptr<QevVimoDataPointProviderListener>&) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }
    void Unsubscribe(const Uri&, const std::shared_ptr<QevVimoDataPointProviderListener>&) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }
    void StartSubscription() override { throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented"); }
    void StopSubscription() override { throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented"); }
    void Publish(const std::string&, std::string_view) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }
    void Expire(const Uri&, const ExpirePolicy&, bool) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }

    // --- File helpers: `uri` is the data point's URI text (not part of the name), `file_name` the
    // key. Each raises QevVimoException for a key that is not a UUID text.

    // "/tmp/" + "_qevvimo_tmp_" + file_name + "_v" + version.
    static std::string ConstructFileName(const std::string& /*uri*/, const std::string& file_name, uint8_t version) {
        if (!IsLibraryKey(file_name))
            throw QEV_CREATE_EXCEPTION(QevVimoException,
                                       "local file provider accepts only UUID keys, refused key: " + file_name);
        return "/tmp/" + std::string("_qevvimo_tmp_") + file_name + "_v" + std::to_string(version);
    }

    // Replaces the file atomically: the content goes to a new file of its own (created
    // exclusively, never through a link), which is then renamed over the target.
    void WriteFile(const std::string& uri, const std::string& file_name, const std::string& file_content,
                   uint8_t version) {
        const std::string path = ConstructFileName(uri, file_name, version);
        struct stat status;
        if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) throw NotARegularFile(path);
        std::string temporary = path + ".XXXXXX";
        const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
        if (fd < 0) throw FileFailure("Creating", path, errno);
        int error = WriteAll(fd, file_content);
        if (::close(fd) != 0 && error == 0) error = errno;
        if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
        if (error != 0) {
            ::unlink(temporary.c_str());
            throw FileFailure("Writing", path, error);
        }
        m_written_files.insert(path);
    }

    // The whole content; a missing, unreadable or non-regular file (a link included) raises.
    static std::string ReadFile(const std::string& uri, const std::string& file_name, uint8_t version) {
        const std::string path = ConstructFileName(uri, file_name, version);
        // O_NONBLOCK: a planted FIFO must not block the open; it is refused below.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw FileFailure("Reading", path, errno);
        struct stat status;
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(fd);
            throw NotARegularFile(path);
        }
        std::string content;
        content.reserve(static_cast<size_t>(status.st_size));
        char chunk[65536];
        int error = 0;
        for (;;) {
            const ssize_t got = ::read(fd, chunk, sizeof(chunk));
            if (got > 0) {
                content.append(chunk, static_cast<size_t>(got));
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                error = errno;
                break;
            }
        }
        ::close(fd);
        if (error != 0) throw FileFailure("Reading", path, error);
        return content;
    }

    // Removes the regular file at the key's name (a link there is left alone and refused).
    void DeleteFile(const std::string& uri, const std::string& file_name, uint8_t version) {
        const std::string path = ConstructFileName(uri, file_name, version);
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || ::unlink(path.c_str()) != 0)
            throw QEV_CREATE_EXCEPTION(QevVimoException, "File name " + path + " could not be deleted");
        m_written_files.erase(path);
    }

    // Removes every file this instance wrote and did not delete, ignoring failures; no lock.
    void DeleteWrittenFiles() {
        for (const std::string& path : m_written_files) ::unlink(path.c_str());
        m_written_files.clear();
    }

    // Whether `key` has the 36-character UUID text form: hexadecimal digits with "-" at 8, 13, 18, 23.
    static bool IsLibraryKey(const std::string& key) {
        if (key.size() != 36) return false;
        for (size_t i = 0; i < key.size(); ++i) {
            const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash_position ? key[i] != '-' : !std::isxdigit(static_cast<unsigned char>(key[i]))) return false;
        }
        return true;
    }

private:
    void CheckSimulatedError() const {
        if (m_is_simulate_error) throw QEV_CREATE_EXCEPTION(QevVimoStorageError, "Simulated error");
    }

    // 0, or the errno of the failed write.
    static int WriteAll(int fd, const std::string& content) {
        size_t written = 0;
        while (written < content.size()) {
            const ssize_t put = ::write(fd, content.data() + written, content.size() - written);
            if (put < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            written += static_cast<size_t>(put);
        }
        return 0;
    }

    static QevVimoException FileFailure(const char* operation, const std::string& path, int error) {
        return QEV_CREATE_EXCEPTION(QevVimoException, std::string(operation) + " file " + path +
                                                          " failed: " + std::generic_category().message(error));
    }
    static QevVimoException NotARegularFile(const std::string& path) {
        return QEV_CREATE_EXCEPTION(QevVimoException, "File name " + path + " is not a regular file");
    }

    std::set<std::string> m_written_files;
    std::mutex m_mutex_storage;
    std::atomic_bool m_is_simulate_error{false};
};

}  // namespace zorv::vimo::test
