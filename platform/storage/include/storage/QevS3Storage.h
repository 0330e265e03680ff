#pragma once
// Object-store client: reads and writes whole objects of one bucket of an S3-compatible store.
//
// An object is named by a folder and a key: its name in the bucket is the folder followed by the
// key (a "/" is put between them when a non-empty folder does not end in one), so folder "a/b/1/"
// and key "k" name the object "a/b/1/k". Folder and key are arbitrary bytes; they are
// percent-encoded for the request, "/" staying the separator.
//
// Threading: every operation may be called from several threads at once on one client. Each call
// borrows its own transfer handle; idle handles (and their open connections) are kept for reuse.
// Failures raise QevS3StorageException (storage/QevS3StorageException.h).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "storage/S3Configuration.h"

namespace zorv::storage {

class QevS3StorageFactory;

class QevS3Storage {
public:
    ~QevS3Storage();
    QevS3Storage(const QevS3Storage&) = delete;
    QevS3Storage& operator=(const QevS3Storage&) = delete;

    // The object's content, byte for byte. A missing object raises with HTTP status 404.
    std::string ReadObject(const std::string& folder, const std::string& key) const;
    // The same, but the whole request, connecting included, is abandoned (raising) after
    // `time_limit`: for callers that must not wait long for a store that stopped answering.
    std::string ReadObject(const std::string& folder, const std::string& key,
                           std::chrono::milliseconds time_limit) const;

    // The object's content received straight into the caller's memory, without a copy held here:
    // `destination(size)` is called once, with the object's size, before its bytes are written
    // where it points (a store that announces no length has the bytes gathered first). A non-zero
    // time_limit bounds the whole request, as above. Raises as ReadObject, `destination` not
    // called for an answer outside 2xx; after a failure the destination may hold part of the
    // object.
    void ReadObjectInto(const std::string& folder, const std::string& key,
                        const std::function<char*(size_t size)>& destination,
                        std::chrono::milliseconds time_limit = std::chrono::milliseconds(0)) const;

    // Stores `content` as the object, replacing an existing one.
    void WriteObject(const std::string& folder, const std::string& key, const std::string& content) const;

    // Stores the `size` bytes at `data` as the object. The bytes are sent from the caller's buffer
    // without a copy; it must stay unchanged until the call returns.
    void WriteObject(const std::string& folder, const std::string& key, const char* data, size_t size) const;

private:
    friend class QevS3StorageFactory;
    class Impl;
    explicit QevS3Storage(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> m_impl;
};

}  // namespace zorv::storage
