/*
 * Takes the storage and document locks and clears away document folders left without versions.
 * Both lock constructors turn one process-wide wait limit into a deadline and raise a time-out
 * naming the storage or document when it passes. The document lock starts again until the folder
 * it has locked is also the one at its path. Its destructor does the clearing in its body, before
 * the lock member is released.
 */
#include "StoreLocks.h"

#include <atomic>
#include <vector>

#include "DocumentNames.h"
#include "config/QevConfigExceptions.h"
#include "error/CreateExceptionObject.h"
#include "kesh/TimeoutException.h"

namespace zorv::config::detail {
namespace {

constexpr const char* STORAGE_LOCK_FILE = ".lock";

// A local static is initialised on first use, so the limit is ready whenever it is asked for;
// atomic, as one thread may set it while others read it.
std::atomic<std::chrono::milliseconds::rep>& waitLimit() {
    static std::atomic<std::chrono::milliseconds::rep> limit{30000};
    return limit;
}

std::chrono::steady_clock::time_point deadline() { return std::chrono::steady_clock::now() + lockWaitLimit(); }

// Whole seconds are printed as seconds, anything else in milliseconds: 30000 gives "30 s", 1500
// gives "1500 ms".
[[noreturn]] void raiseTimeout(const std::string& described) {
    const auto limit = lockWaitLimit().count();
    const std::string waited = limit % 1000 == 0 ? std::to_string(limit / 1000) + " s" : std::to_string(limit) + " ms";
    throw zorv::kesh::TimeoutException("The configuration store did not answer: the lock of " + described +
                                       " was held for more than " + waited +
                                       " (by a process stopped or slow inside a store step); nothing was changed");
}

}  // namespace

std::chrono::milliseconds lockWaitLimit() { return std::chrono::milliseconds(waitLimit().load()); }

void setLockWaitLimit(std::chrono::milliseconds limit) { waitLimit().store(limit.count()); }

StorageLock::StorageLock(const std::filesystem::path& storage_directory, FileLock::Mode mode, const std::string& described)
    : m_lock(storage_directory / STORAGE_LOCK_FILE, FileLock::Target::File) {
    if (!m_lock.isOpen())
        throw QEV_CREATE_EXCEPTION(QevConfigException, "Cannot open the lock file of " + described + ": its folder is gone");
    if (!m_lock.lock(mode, deadline())) raiseTimeout(described);
}

DocumentLock::DocumentLock(const std::filesystem::path& folder, bool creating, const std::string& described)
    : m_folder(folder) {
    // Taken once, before the loop, so that starting again does not extend the wait for the lock.
    const auto until = deadline();
    while (true) {
        if (creating) makeDirectories(folder);
        m_lock.emplace(folder, FileLock::Target::Directory);
        // Without `creating`, a folder that is gone stays gone: no document.
        if (!m_lock->isOpen()) {
            m_lock.reset();
            // Another step may have removed the folder between makeDirectories() and the open, so
            // it is made again.
            if (creating) continue;
            return;
        }
        if (!m_lock->lock(FileLock::Mode::Exclusive, until)) {
            m_lock.reset();
            raiseTimeout(described);
        }
        if (m_lock->isAt(folder)) return;
        // The folder was removed while we waited: the one locked is no longer the document's.
    }
}

DocumentLock::~DocumentLock() {
    if (!m_lock || m_kept) return;
    try {
        removeDocumentFolder(m_folder);
    } catch (...) {
        // Left for the next step on the document, or upgrade(): a folder without versions is no document.
    }
}

void removeDocumentFolder(const std::filesystem::path& folder) {
    bool version = false;
    std::vector<std::string> owners;
    forEachEntry(folder, [&](std::string_view name) {
        if (parseVersionFileName(name))
            version = true;
        else if (ownerOfFileName(name))
            owners.emplace_back(name);
    });
    if (version) return;
    // Owner files go first, because removeEmptyDirectory() leaves a folder that still holds
    // something.
    for (const auto& owner : owners) removeFileIfExists(folder / owner);
    removeEmptyDirectory(folder);
}

}  // namespace zorv::config::detail
