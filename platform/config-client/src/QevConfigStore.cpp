#include "config/QevConfigStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <pwd.h>
#include <set>
#include <unistd.h>

#include "DocumentNames.h"
#include "StoreFiles.h"
#include "config/QevConfigClient.h"
#include "config/QevConfigExceptions.h"
#include "config/Serialization.h"
#include "error/CreateExceptionObject.h"

namespace zorv::config {
namespace {

using DocumentId = QevConfigStore::DocumentId;
using Kind = QevConfigStore::Kind;

constexpr const char* SCHEME = "qev.config";
constexpr const char* TEMPORARY_DIRECTORY = ".tmp";
constexpr const char* LOCK_FILE = ".lock";
// A latest version may vanish between listing and opening; the listing is then taken again.
constexpr int LATEST_READ_ATTEMPTS = 3;

const char* kindDirectory(Kind kind) { return kind == Kind::Node ? "nodes" : "metadata"; }

bool isStorageName(const std::string& storage) {
    const auto& names = QevConfigStore::storageNames();
    return std::find(names.begin(), names.end(), storage) != names.end();
}

void checkStorage(const std::string& storage, const std::string& described) {
    if (!isStorageName(storage)) detail::refuseInput(described, "the storage must be cache, local or remote");
}

void checkVersion(const DocumentId& id, int32_t version) {
    if (version != -1 && version < 1)
        throw QEV_CREATE_EXCEPTION(QevConfigException,
                                   "Invalid version " + std::to_string(version) + " of " + QevConfigStore::describe(id));
}

std::string describeVersion(const DocumentId& id, int32_t version) {
    std::string text = QevConfigStore::describe(id);
    if (version != -1) text += " version " + std::to_string(version);
    return text;
}

[[noreturn]] void raiseNotFound(const DocumentId& id, int32_t version) {
    throw QEV_CREATE_EXCEPTION(QevPathNotFound, "Not found: " + describeVersion(id, version));
}

[[noreturn]] void raiseExists(const DocumentId& id) {
    throw QEV_CREATE_EXCEPTION(QevConfigAlreadyExists, "Already exists: " + QevConfigStore::describe(id));
}

std::string environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string homeDirectory() {
    std::string home = environmentVariable("HOME");
    if (!home.empty()) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "";
}

std::string describeUri(const QevConfigStore::Uri& uri) { return "configuration node URI \"" + uri.string() + "\""; }

// The storage of a configuration URI; refuses another scheme or storage, a query or a fragment.
std::string storageOfUri(const QevConfigStore::Uri& uri) {
    if (uri.empty() || uri.scheme() != SCHEME) detail::refuseInput(describeUri(uri), "the scheme must be qev.config");
    if (!uri.has_authority()) detail::refuseInput(describeUri(uri), "no storage");
    if (uri.has_query() || uri.has_fragment()) detail::refuseInput(describeUri(uri), "query or fragment");
    std::string storage = uri.authority();
    checkStorage(storage, describeUri(uri));
    return storage;
}

std::string classNameOf(const std::string& text, const DocumentId& id) {
    try {
        return serialization::fromJson(text).get<std::string>("className", "");
    } catch (const QevConfigException& e) {
        throw QEV_CREATE_EXCEPTION(QevConfigException, "Malformed document of " + QevConfigStore::describe(id) + ": " + e.what());
    }
}

}  // namespace

// Refuses while writing is off, makes the storage's directories and holds its lock.
class QevConfigStore::WriteLock {
public:
    WriteLock(const QevConfigStore& store, const DocumentId& id) : m_lock(prepare(store, id)) {}

private:
    static std::filesystem::path prepare(const QevConfigStore& store, const DocumentId& id) {
        if (!QevConfigClient::IsWriteEnabled())
            throw QEV_CREATE_EXCEPTION(QevConfigException, "Writing to the configuration service is not enabled: " + describe(id));
        std::filesystem::path storage = store.storageDirectory(id.storage);
        detail::makeDirectories(storage / kindDirectory(id.kind));
        detail::makeDirectories(storage / TEMPORARY_DIRECTORY);
        return storage / LOCK_FILE;
    }

    detail::FileLock m_lock;
};

std::filesystem::path QevConfigStore::rootFromEnvironment() {
    std::string root = environmentVariable(ROOT_VARIABLE);
    if (!root.empty()) return root;
    // A relative XDG_DATA_HOME is invalid and to be ignored.
    std::string data_home = environmentVariable("XDG_DATA_HOME");
    if (!data_home.empty() && data_home.front() == '/') return std::filesystem::path(data_home) / "qev-config";
    std::string home = homeDirectory();
    if (home.empty())
        throw QEV_CREATE_EXCEPTION(QevConfigException,
                                   std::string("No configuration store root: set ") + ROOT_VARIABLE + " (no home directory found)");
    return std::filesystem::path(home) / ".local" / "share" / "qev-config";
}

const std::vector<std::string>& QevConfigStore::storageNames() {
    static const std::vector<std::string> names{"cache", "local", "remote"};
    return names;
}

QevConfigStore::DocumentId QevConfigStore::nodeDocument(const Uri& uri) {
    std::string storage = storageOfUri(uri);
    return {storage, Kind::Node, detail::nodeNameOfPath(uri.path(), describeUri(uri))};
}

QevConfigStore::DocumentId QevConfigStore::metadataDocument(const std::string& storage, const std::string& instance_name) {
    std::string described = "metadata instance \"" + instance_name + "\" of storage \"" + storage + "\"";
    checkStorage(storage, described);
    detail::checkInstanceName(instance_name, described);
    return {storage, Kind::Metadata, instance_name};
}

QevConfigStore::Uri QevConfigStore::nodeUri(const DocumentId& id) {
    std::string described = "node document name \"" + id.name + "\"";
    if (id.kind != Kind::Node) detail::refuseInput(described, "not a node document");
    checkStorage(id.storage, described);
    if (!detail::isNodeName(id.name)) detail::refuseInput(described, "it names no node path");
    return Uri(std::string(SCHEME) + "://" + id.storage + detail::pathOfNodeName(id.name));
}

std::string QevConfigStore::describe(const DocumentId& id) {
    if (id.kind == Kind::Node) return std::string(SCHEME) + "://" + id.storage + detail::pathOfNodeName(id.name);
    return "metadata instance " + id.name + " of storage " + id.storage;
}

QevConfigStore::QevConfigStore(std::filesystem::path root) : m_root(std::move(root)) {
    if (m_root.empty()) throw QEV_CREATE_EXCEPTION(QevConfigException, "The configuration store root is an empty path");
    std::error_code error;
    std::filesystem::create_directories(m_root, error);
    if (error)
        throw QEV_CREATE_EXCEPTION(QevConfigException,
                                   "Cannot create the configuration store root " + m_root.string() + ": " + error.message());
    if (!std::filesystem::is_directory(m_root, error))
        throw QEV_CREATE_EXCEPTION(QevConfigException, "The configuration store root " + m_root.string() + " is not a directory");
    if (::access(m_root.c_str(), R_OK | X_OK) != 0)
        throw QEV_CREATE_EXCEPTION(QevConfigException,
                                   "Cannot read the configuration store root " + m_root.string() + ": " + std::strerror(errno));
}

std::filesystem::path QevConfigStore::storageDirectory(const std::string& storage) const {
    checkStorage(storage, "storage \"" + storage + "\"");
    return m_root / storage;
}

std::filesystem::path QevConfigStore::directoryOf(const DocumentId& id) const {
    return storageDirectory(id.storage) / kindDirectory(id.kind);
}

std::filesystem::path QevConfigStore::fileOf(const DocumentId& id, int32_t version) const {
    return directoryOf(id) / detail::versionedName(id.name, version);
}

std::string QevConfigStore::read(const DocumentId& id, int32_t version, int32_t* version_read) const {
    checkVersion(id, version);
    for (int attempt = 0; attempt < LATEST_READ_ATTEMPTS; ++attempt) {
        int32_t wanted = version;
        if (version == -1) {
            auto present = versions(id);
            if (present.empty()) break;
            wanted = present.back();
        }
        if (auto text = detail::readFileIfExists(fileOf(id, wanted))) {
            if (version_read) *version_read = wanted;
            return *text;
        }
        if (version != -1) break;
    }
    raiseNotFound(id, version);
}

std::vector<int32_t> QevConfigStore::versions(const DocumentId& id) const {
    std::vector<int32_t> found;
    for (const auto& file : detail::listDirectory(directoryOf(id))) {
        auto parsed = detail::parseVersionedName(file);
        if (parsed && parsed->name == id.name) found.push_back(parsed->version);
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> QevConfigStore::names(const std::string& storage, Kind kind) const {
    std::set<std::string> found;
    for (const auto& file : detail::listDirectory(storageDirectory(storage) / kindDirectory(kind))) {
        auto parsed = detail::parseVersionedName(file);
        if (!parsed) continue;
        // Files that no document name gives (put there by hand) are not documents.
        if (kind == Kind::Node && !detail::isNodeName(parsed->name)) continue;
        found.insert(parsed->name);
    }
    return {found.begin(), found.end()};
}

std::vector<QevConfigStore::NodeSummary> QevConfigStore::nodesUnder(const Uri& prefix) const {
    std::string storage = storageOfUri(prefix);
    std::string path = prefix.path();
    std::string prefix_name = path.empty() || path == "/" ? "" : detail::nodeNameOfPath(path, describeUri(prefix));
    // One listing gives every node's latest version: listing the directory again for each node
    // (as read(id, -1) does) would make this quadratic in the number of nodes.
    std::map<std::string, int32_t> latest;
    for (const auto& file : detail::listDirectory(storageDirectory(storage) / kindDirectory(Kind::Node))) {
        auto parsed = detail::parseVersionedName(file);
        if (!parsed || !detail::isNodeName(parsed->name) || !detail::isAtOrBelow(parsed->name, prefix_name)) continue;
        auto& version = latest[parsed->name];
        version = std::max(version, parsed->version);
    }
    std::vector<NodeSummary> nodes;
    for (const auto& [name, listed_version] : latest) {
        DocumentId id{storage, Kind::Node, name};
        int32_t version = listed_version;
        auto text = detail::readFileIfExists(fileOf(id, version));
        if (!text) {
            try {
                text = read(id, -1, &version);  // replaced or deleted since the listing
            } catch (const QevPathNotFound&) {
                continue;
            }
        }
        nodes.push_back({nodeUri(id), version, classNameOf(*text, id)});
    }
    std::sort(nodes.begin(), nodes.end(), [](const NodeSummary& a, const NodeSummary& b) { return a.uri < b.uri; });
    return nodes;
}

void QevConfigStore::create(const DocumentId& id, const TextOfVersion& text) const {
    std::string first = text(1);
    WriteLock lock(*this, id);
    if (!versions(id).empty()) raiseExists(id);
    detail::TemporaryFile file(storageDirectory(id.storage) / TEMPORARY_DIRECTORY, first);
    if (!file.publishAsNew(fileOf(id, 1))) raiseExists(id);
}

int32_t QevConfigStore::replace(const DocumentId& id, int32_t version, const TextOfVersion& text) const {
    checkVersion(id, version);
    WriteLock lock(*this, id);
    auto present = versions(id);
    int32_t target = version == -1 ? (present.empty() ? 0 : present.back()) : version;
    if (std::find(present.begin(), present.end(), target) == present.end()) raiseNotFound(id, version);
    detail::TemporaryFile file(storageDirectory(id.storage) / TEMPORARY_DIRECTORY, text(target));
    file.publishReplacing(fileOf(id, target));
    return target;
}

int32_t QevConfigStore::save(const DocumentId& id, const TextOfVersion& text) const {
    WriteLock lock(*this, id);
    auto present = versions(id);
    int32_t target = present.empty() ? 1 : present.back();
    detail::TemporaryFile file(storageDirectory(id.storage) / TEMPORARY_DIRECTORY, text(target));
    if (!present.empty()) {
        file.publishReplacing(fileOf(id, target));
    } else if (!file.publishAsNew(fileOf(id, target))) {
        raiseExists(id);
    }
    return target;
}

int32_t QevConfigStore::addVersion(const DocumentId& id, const TextOfVersion& text) const {
    WriteLock lock(*this, id);
    auto present = versions(id);
    if (!present.empty() && present.back() == std::numeric_limits<int32_t>::max())
        throw QEV_CREATE_EXCEPTION(QevConfigException, "No version left after the latest of " + describe(id));
    int32_t target = present.empty() ? 1 : present.back() + 1;
    detail::TemporaryFile file(storageDirectory(id.storage) / TEMPORARY_DIRECTORY, text(target));
    if (!file.publishAsNew(fileOf(id, target))) raiseExists(id);
    return target;
}

void QevConfigStore::remove(const DocumentId& id, int32_t version) const {
    checkVersion(id, version);
    WriteLock lock(*this, id);
    auto present = versions(id);
    if (version != -1) {
        if (std::find(present.begin(), present.end(), version) == present.end()) raiseNotFound(id, version);
        present = {version};
    }
    if (present.empty()) raiseNotFound(id, version);
    // Highest first: while a removal is under way, the latest left is still a whole version.
    for (auto it = present.rbegin(); it != present.rend(); ++it) {
        int error = 0;
        if (!detail::removeFile(fileOf(id, *it), error) && error != 0)
            throw QEV_CREATE_EXCEPTION(QevConfigDeleteException,
                                       "Cannot delete " + describeVersion(id, *it) + ": " + std::strerror(error));
    }
}

}  // namespace zorv::config
