#pragma once
// The file operations of the configuration store: whole-file reads, atomic publication of a new
// text (temporary file, then link or rename), directory listing and file locks.
// Every failure raises QevConfigException naming the file and the system's reason.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::config::detail {

// The whole file; nothing when it does not exist.
std::optional<std::string> readFileIfExists(const std::filesystem::path& file);

// Calls `entry` with the name of each entry of a directory (no "." and ".."), valid during the
// call only; none when the directory does not exist.
void forEachEntry(const std::filesystem::path& directory, const std::function<void(std::string_view name)>& entry);
// The names of forEachEntry.
std::vector<std::string> listDirectory(const std::filesystem::path& directory);

// Creates the directory and its parents when missing.
void makeDirectories(const std::filesystem::path& directory);
// Removes a directory when it is empty; leaves it when it is not, or is gone already.
void removeEmptyDirectory(const std::filesystem::path& directory);
// Whether the path names a directory (false when it does not exist, or a parent is no directory).
bool isDirectory(const std::filesystem::path& path);

// Creates an empty file readable by its owner only; an existing one is left as it is.
void createEmptyFile(const std::filesystem::path& file);
// Gives a file another name (same file system), replacing what has that name.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

// A complete copy of `text` in a new file of `directory` (readable by its owner only), removed
// again when the object goes without having been published.
class TemporaryFile {
public:
    TemporaryFile(const std::filesystem::path& directory, const std::string& text);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Makes the text appear under `target` only when nothing is there yet; false when something is.
    bool publishAsNew(const std::filesystem::path& target);
    // Makes the text appear under `target`, replacing what is there in one step.
    void publishReplacing(const std::filesystem::path& target);

private:
    std::filesystem::path m_path;
    bool m_renamed = false;
};

// Removes a file; false when it did not exist. Other failures return their errno through `error`.
bool removeFile(const std::filesystem::path& file, int& error);
// Removes a file; nothing when it does not exist (nor a directory on its path). Other failures raise.
void removeFileIfExists(const std::filesystem::path& file);

// An flock of a lock file or a directory, held until the object goes. Works between threads of
// one process too, as each object opens the file anew.
class FileLock {
public:
    enum class Mode { Shared, Exclusive };
    enum class Target { File, Directory };

    // Opens the lock file (created when missing) or the directory; nothing is opened when the
    // directory, or the file's folder, does not exist: isOpen() is false. Other failures raise.
    FileLock(const std::filesystem::path& path, Target target);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // Takes the lock, asking again (every 0.1 ms, growing to 10 ms) until `deadline`; false when
    // the deadline passed first. Polled, so that no wait is longer than its deadline.
    bool lock(Mode mode, std::chrono::steady_clock::time_point deadline);
    // Whether the open file is still the one named `path` (its remover may have removed it, and
    // another process made a new one there since).
    bool isAt(const std::filesystem::path& path) const;

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};

}  // namespace zorv::config::detail
