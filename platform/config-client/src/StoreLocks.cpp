#include "StoreLocks.h"

#include <atomic>

#include "DocumentNames.h"
#include "config/QevConfigExceptions.h"
#include "error/CreateExceptionObject.h"
#include "kesh/TimeoutException.h"

namespace zorv::config::detail {
namespace {

constexpr const char* STORAGE_LOCK_FILE = ".lock";

std::atomic<std::chrono::milliseconds::rep>& waitLimit() {
    static std::atomic<std::chrono::milliseconds::rep> limit{30000};
    return limit;
}

std::chrono::steady_clock::time_point deadline() { return std::chrono::steady_clock::now() + lockWaitLimit(); }

[[noreturn]] void raiseTimeout(const std::string& described) {
    const auto limit = lockWaitLimit().count();
    const std::string waited = limit % 1000 == 0 ? std::to_string(limit / 1000) + " s" : std::to_string(limit) + " ms";
    throw zorv::kesh::TimeoutException("The configuration store did not answer: the lock of " + described +
                                       " was held for more than " + waited +
                                       " (by a process stopped or slow inside a store step); nothing was changed");
}

bool holdsVersion(const std::filesystem::path& folder) {
    bool found = false;
    forEachEntry(folder, [&](std::string_view name) { found = found || parseVersionFileName(name).has_value(); });
    return found;
}

}  // namespace

std::chrono::milliseconds lockWaitLimit() { return std::chrono::milliseconds(waitLimit().load()); }

void setLockWaitLimit(std::chrono::milliseconds limit) { waitLimit().store(limit.count()); }

StorageLock::StorageLock(const std::filesystem::path& storage_directory, FileLock::Mode mode, const std::string& described)
    : m_lock(storage_directory / STORAGE_LOCK_FILE) {
    if (!m_lock.isOpen())
        throw QEV_CREATE_EXCEPTION(QevConfigException, "Cannot open the lock file of " + described + ": its folder is gone");
    if (!m_lock.lock(mode, deadline())) raiseTimeout(described);
}

DocumentLock::DocumentLock(const std::filesystem::path& folder, bool creating, const std::string& described)
    : m_folder(folder) {
    const std::filesystem::path file = folder / LOCK_FILE_NAME;
    const auto until = deadline();
    while (true) {
        if (creating) makeDirectories(folder);
        m_lock.emplace(file);
        // Without `creating`, a folder that is gone stays gone (open() fails): no document.
        if (!m_lock->isOpen()) {
            m_lock.reset();
            if (creating) continue;
            return;
        }
        if (!m_lock->lock(FileLock::Mode::Exclusive, until)) {
            m_lock.reset();
            raiseTimeout(described);
        }
        if (m_lock->isAt(file)) return;
        // Its folder went while we waited: the file locked is no longer the document's.
    }
}

DocumentLock::~DocumentLock() {
    if (!m_lock || m_kept) return;
    try {
        if (!holdsVersion(m_folder)) removeDocumentFolder(m_folder);
    } catch (...) {
        // Left for the next step on the document, or upgrade(): a folder without versions is no document.
    }
}

void removeDocumentFolder(const std::filesystem::path& folder) {
    removeFileIfExists(folder / OWNER_FILE_NAME);
    removeFileIfExists(folder / LOCK_FILE_NAME);
    removeEmptyDirectory(folder);
}

}  // namespace zorv::config::detail
