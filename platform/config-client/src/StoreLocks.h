#pragma once
// The configuration store's locks. A step on a document holds its storage's lock shared and the
// document's own lock exclusively, so that steps on different documents never wait for each other
// and only upgrade(), which holds the storage's lock exclusively, waits for all of them:
//   <storage>/.lock              flock, shared by document steps, exclusive for upgrade()
//   <storage>/<kind>/<name>/     flock of the document's folder itself
// No file is made for a lock, so none is ever left behind. The step that leaves a folder without
// versions removes the folder (its owner file, then the folder) while it still holds the lock; a
// waiter that then gets the lock of the removed folder finds it no longer at its path and starts
// again on the folder there now.
//
// Every wait is bounded by lockWaitLimit(): past it the step raises zorv::kesh::TimeoutException
// naming what it waited for and having changed nothing (a holder stopped inside a step).
//
// Threading: each object belongs to one thread; any number of threads and processes lock at once.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "StoreFiles.h"

namespace zorv::config::detail {

// 30 s unless a test set another.
std::chrono::milliseconds lockWaitLimit();
void setLockWaitLimit(std::chrono::milliseconds limit);

class StorageLock {
public:
    // The storage's folder must exist. `described` names the storage in the time-out's text.
    StorageLock(const std::filesystem::path& storage_directory, FileLock::Mode mode, const std::string& described);

private:
    FileLock m_lock;
};

class DocumentLock {
public:
    // Locks the document whose folder is `folder`. With `creating` the folder is made when missing;
    // without, a missing folder means no document: nothing is locked and absent() is true.
    // `described` names the document in the time-out's text.
    DocumentLock(const std::filesystem::path& folder, bool creating, const std::string& described);
    // Unless kept: when the folder holds no version, removes it (see above); then unlocks.
    ~DocumentLock();
    DocumentLock(const DocumentLock&) = delete;
    DocumentLock& operator=(const DocumentLock&) = delete;

    bool absent() const { return !m_lock; }
    // The document has a version now: no look at its folder on the way out.
    void keep() { m_kept = true; }

private:
    std::filesystem::path m_folder;
    std::optional<FileLock> m_lock;
    bool m_kept = false;
};

// Removes a document folder without versions, with its owner file; for the holder of its lock, or
// of its storage's exclusively. A folder holding a version, or anything else, is left.
void removeDocumentFolder(const std::filesystem::path& folder);

}  // namespace zorv::config::detail
