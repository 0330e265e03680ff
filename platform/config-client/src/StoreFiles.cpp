/*
 * Wraps the POSIX calls for reading, listing, locking and publishing files, turning unexpected
 * errno values into configuration errors and treating expected ones, such as a file that is
 * absent, as ordinary results. A document is first written in full to a temporary file, then
 * appears under its final name in one step, by link when it must be new or by rename when it may
 * replace another. FileLock holds an flock on an open descriptor and can check that a path still
 * names the locked object.
 */
#include "StoreFiles.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "config/QevConfigExceptions.h"
#include "error/CreateExceptionObject.h"

namespace zorv::config::detail {
namespace {

[[noreturn]] void raiseSystemError(const std::string& action, const std::filesystem::path& file, int error) {
    throw QEV_CREATE_EXCEPTION(QevConfigException, "Cannot " + action + " " + file.string() + ": " + std::strerror(error));
}

// Closes a descriptor on every path out of a scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // Closes now, reporting the close's own failure (a write may only fail there).
    int close() {
        int result = ::close(m_fd);
        // Stops the destructor from closing the same number again, which might by then belong to
        // another file.
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

}  // namespace

std::optional<std::string> readFileIfExists(const std::filesystem::path& file) {
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        raiseSystemError("read", file, errno);
    }
    std::string text;
    char buffer[16384];
    while (true) {
        ssize_t count = ::read(fd.get(), buffer, sizeof(buffer));
        if (count < 0) {
            if (errno == EINTR) continue;
            raiseSystemError("read", file, errno);
        }
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

void forEachEntry(const std::filesystem::path& directory, const std::function<void(std::string_view name)>& entry) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) {
        if (errno == ENOENT) return;
        raiseSystemError("list", directory, errno);
    }
    // Closed on every way out, the callback's exceptions included.
    std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
    while (true) {
        // readdir returns null both at the end and on failure; a zero errno, set before each call
        // since the callback may change it, tells the two apart.
        errno = 0;
        const dirent* found = ::readdir(dir);
        if (!found) break;
        // Points into readdir's buffer, which the next readdir may overwrite; a callback that
        // keeps the name must copy it, as listDirectory does.
        std::string_view name = found->d_name;
        if (name != "." && name != "..") entry(name);
    }
    if (errno != 0) raiseSystemError("list", directory, errno);
}

std::vector<std::string> listDirectory(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    forEachEntry(directory, [&](std::string_view name) { names.emplace_back(name); });
    return names;
}

void makeDirectories(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) raiseSystemError("create the directory", directory, error.value());
}

void removeEmptyDirectory(const std::filesystem::path& directory) {
    if (::rmdir(directory.c_str()) == 0 || errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return;
    raiseSystemError("remove the directory", directory, errno);
}

bool isDirectory(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    raiseSystemError("examine", path, errno);
}

void createEmptyFile(const std::filesystem::path& file) {
    Descriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) raiseSystemError("create", file, errno);
}

void moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) raiseSystemError("move " + from.string() + " to", to, errno);
}

TemporaryFile::TemporaryFile(const std::filesystem::path& directory, const std::string& text) {
    std::string pattern = (directory / "document-XXXXXX").string();
    // mkstemp makes the file with mode 0600: documents may hold secrets.
    Descriptor fd(::mkstemp(pattern.data()));
    if (fd.get() < 0) raiseSystemError("create a temporary file in", directory, errno);
    m_path = pattern;
    std::size_t written = 0;
    while (written < text.size()) {
        // write may take fewer bytes than asked: of 10000 bytes, 4096 may go first, and the next
        // round starts at offset 4096.
        ssize_t count = ::write(fd.get(), text.data() + written, text.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            // Saved first because unlink can overwrite errno. The file is removed by hand since a
            // destructor does not run for an object whose constructor throws.
            int error = errno;
            ::unlink(m_path.c_str());
            raiseSystemError("write", m_path, error);
        }
        written += static_cast<std::size_t>(count);
    }
    if (fd.close() != 0) {
        int error = errno;
        ::unlink(m_path.c_str());
        raiseSystemError("write", m_path, error);
    }
}

TemporaryFile::~TemporaryFile() {
    // After publishAsNew the text lives on under its second name; the temporary one goes.
    if (!m_renamed) ::unlink(m_path.c_str());
}

bool TemporaryFile::publishAsNew(const std::filesystem::path& target) {
    // link() fails when the target exists, so of two creators exactly one wins.
    if (::link(m_path.c_str(), target.c_str()) != 0) {
        if (errno == EEXIST) return false;
        raiseSystemError("create", target, errno);
    }
    return true;
}

void TemporaryFile::publishReplacing(const std::filesystem::path& target) {
    // rename swaps the name atomically, so readers see the old document or the new one. It needs
    // both paths on one file system, as link does.
    if (::rename(m_path.c_str(), target.c_str()) != 0) raiseSystemError("replace", target, errno);
    // The temporary name is gone now, and the destructor must not unlink it.
    m_renamed = true;
}

bool removeFile(const std::filesystem::path& file, int& error) {
    error = 0;
    if (::unlink(file.c_str()) == 0) return true;
    // An absent file leaves error at zero, so false with zero means there was nothing to remove.
    if (errno != ENOENT) error = errno;
    return false;
}

void removeFileIfExists(const std::filesystem::path& file) {
    int error = 0;
    // ENOTDIR means a parent in the path is not a directory, so the file cannot exist.
    if (!removeFile(file, error) && error != 0 && error != ENOTDIR) raiseSystemError("remove", file, error);
}

FileLock::FileLock(const std::filesystem::path& path, Target target) : m_path(path) {
    m_fd = target == Target::File ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                                  : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // With ENOENT the object is left holding no descriptor, and lock would then raise an error
    // because flock rejects -1.
    if (m_fd < 0 && errno != ENOENT) raiseSystemError("open for locking", path, errno);
}

FileLock::~FileLock() {
    if (m_fd >= 0) ::close(m_fd);
}

bool FileLock::lock(Mode mode, std::chrono::steady_clock::time_point deadline) {
    const int operation = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    std::chrono::microseconds pause(100);
    while (::flock(m_fd, operation) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) raiseSystemError("lock", m_path, errno);
        // Checked after the attempt, so a deadline already past still allows one try.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        // Waits run 100, 200, 400 and so on up to 6400 microseconds, then stay at 10000, since
        // doubling 6400 exceeds the limit.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}

bool FileLock::isAt(const std::filesystem::path& path) const {
    struct stat open_file {}, named {};
    if (::fstat(m_fd, &open_file) != 0) raiseSystemError("examine", m_path, errno);
    if (::stat(path.c_str(), &named) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        raiseSystemError("examine", path, errno);
    }
    // Device and inode identify a file. If another was renamed onto the path while this one waited
    // for the lock, the inodes differ and the lock guards an object no longer there.
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace zorv::config::detail
