#pragma once
// The file operations of the configuration store: whole-file reads, atomic publication of a new
// text (temporary file, then link or rename), directory listing and the cross-process write lock.
// Every failure raises QevConfigException naming the file and the system's reason.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorv::config::detail {

// The whole file; nothing when it does not exist.
std::optional<std::string> readFileIfExists(const std::filesystem::path& file);

// Names of the entries of a directory (no "." and ".."); none when it does not exist.
std::vector<std::string> listDirectory(const std::filesystem::path& directory);

// Creates the directory and its parents when missing.
void makeDirectories(const std::filesystem::path& directory);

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

// Exclusive flock of a lock file, held for the object's life. Works between threads of one process
// too, as each object opens the file anew.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& lock_file);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};

}  // namespace zorv::config::detail
