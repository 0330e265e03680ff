#include "DumpFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ios>
#include <random>
#include <system_error>

#include "InterruptRemoval.h"

namespace zorv::vimo::app {

namespace {

constexpr size_t CHUNK = 64 * 1024;
constexpr int NAME_ATTEMPTS = 100;

[[noreturn]] void Raise(const std::string& what, int error) {
    throw std::ios_base::failure(what, std::error_code(error, std::generic_category()));
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& destination) : m_destination(destination), m_target(destination) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    if (fs::is_symlink(m_target, ignored)) {
        const fs::path resolved = fs::weakly_canonical(m_target, ignored);
        if (!ignored) m_target = resolved.string();
    }
    // An existing destination must be one we may write, as it would be for writing in place.
    struct stat existing {};
    const bool exists = ::stat(m_target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) Raise("cannot write " + m_destination, EISDIR);
    if (exists && ::access(m_target.c_str(), W_OK) != 0) Fail("cannot write " + m_destination);

    // A name of its own beside the destination (the rename stays in one file system); created with
    // the usual permissions (0666 less the umask).
    const fs::path target(m_target);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::random_device entropy;
    const InterruptsHeld held;  // until the new file is recorded for removal
    for (int attempt = 0; attempt < NAME_ATTEMPTS && m_fd < 0; ++attempt) {
        m_temporary = (folder / ("." + target.filename().string() + "." + std::to_string(entropy()) + ".new")).string();
        m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd < 0 && errno != EEXIST) break;
    }
    if (m_fd < 0) {
        const int error = errno;
        m_temporary.clear();
        Raise("cannot write " + m_destination, error);
    }
    RecordFileToRemove(m_temporary);  // fits: a path the system opened is shorter than PATH_MAX
    if (exists) ::fchmod(m_fd, existing.st_mode & 07777);
}

ReplacingFile::~ReplacingFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_temporary.empty()) return;
    ::unlink(m_temporary.c_str());
    ForgetFileToRemove(m_temporary);
}

void ReplacingFile::Write(const std::string& text) {
    m_buffer += text;
    if (m_buffer.size() >= CHUNK) Flush();
}

void ReplacingFile::Flush() {
    size_t done = 0;
    while (done < m_buffer.size()) {
        const ssize_t written = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) Fail("cannot write " + m_destination);
        done += static_cast<size_t>(written);
    }
    m_buffer.clear();
}

void ReplacingFile::Commit() {
    Flush();
    if (::fsync(m_fd) != 0) Fail("cannot write " + m_destination);
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) Fail("cannot write " + m_destination);
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) Fail("cannot replace " + m_destination);
    ForgetFileToRemove(m_temporary);
    m_temporary.clear();
}

void ReplacingFile::Fail(const std::string& what) const { Raise(what, errno); }

LineReader::LineReader(const std::string& path) : m_path(path) {
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) Raise("cannot open " + path + " for reading", errno);
}

LineReader::~LineReader() {
    if (m_fd >= 0) ::close(m_fd);
}

bool LineReader::Next(std::string& line) {
    for (;;) {
        // Only what the last read added is searched, so a long line costs its length, not its square.
        const size_t end = m_buffer.find('\n', std::max(m_start, m_searched));
        if (end != std::string::npos) {
            line.assign(m_buffer, m_start, end - m_start);
            m_start = end + 1;
            return true;
        }
        if (m_at_end) {
            if (m_start == m_buffer.size()) return false;
            line.assign(m_buffer, m_start, std::string::npos);
            m_start = m_buffer.size();
            return true;
        }
        m_buffer.erase(0, m_start);
        m_searched = m_buffer.size();
        m_start = 0;
        m_at_end = !Fill();
    }
}

// Appends what the next read gives; false at the end of the file.
bool LineReader::Fill() {
    const size_t had = m_buffer.size();
    m_buffer.resize(had + CHUNK);
    ssize_t got;
    do {
        got = ::read(m_fd, m_buffer.data() + had, CHUNK);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        const int error = errno;
        m_buffer.resize(had);
        Raise("cannot read " + m_path, error);
    }
    m_buffer.resize(had + static_cast<size_t>(got));
    return got > 0;
}

}  // namespace zorv::vimo::app
