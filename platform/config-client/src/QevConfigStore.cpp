/*
 * Keeps versioned configuration documents as files below a root folder: a folder for each
 * document, a file for each version, and for nodes an index of empty files by class. A writing
 * method opens a DocumentStep, lists the document's folder under its locks, chooses the version
 * and hands the text to publish(), which goes through a temporary file and then updates the index.
 * Reading methods take no lock and instead retry or skip when a file vanishes under them.
 * upgrade() holds a storage exclusively while it moves documents out of the earlier layout and
 * rebuilds the index from the documents themselves.
 */
#include "config/QevConfigStore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <pwd.h>
#include <set>
#include <unistd.h>

#include "DocumentNames.h"
#include "InjectedFailures.h"
#include "StoreFiles.h"
#include "StoreLocks.h"
#include "config/QevConfigClient.h"
#include "config/QevConfigExceptions.h"
#include "config/Serialization.h"
#include "error/CreateExceptionObject.h"

namespace zorv::config {
namespace {

using DocumentId = QevConfigStore::DocumentId;
using Kind = QevConfigStore::Kind;

constexpr const char* SCHEME = "qev.config";
// Within each storage, where publish() writes a text before it gets its version file name.
constexpr const char* TEMPORARY_DIRECTORY = ".tmp";
// Holds a folder for each class with an empty file per node, named as the node's own folder; the
// file names alone carry the information.
constexpr const char* CLASS_DIRECTORY = "class";
// The earlier layout's folders of all versions of one kind.
constexpr const char* EARLIER_NODE_DIRECTORY = "nodes";
constexpr const char* EARLIER_METADATA_DIRECTORY = "metadata";
// A latest version may vanish between listing and opening; the listing is then taken again.
constexpr int LATEST_READ_ATTEMPTS = 3;

const char* kindDirectory(Kind kind) { return kind == Kind::Node ? "node" : "instance"; }

bool isStorageName(const std::string& storage) {
    const auto& names = QevConfigStore::storageNames();
    return std::find(names.begin(), names.end(), storage) != names.end();
}

void checkStorage(const std::string& storage, const std::string& described) {
    if (!isStorageName(storage)) detail::refuseInput(described, "the storage must be cache, local or remote");
}

// Versions count from 1, and -1 stands for the latest; 0 and -2 are refused.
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

[[noreturn]] void raiseExists(const DocumentId& id) {
    throw QEV_CREATE_EXCEPTION(QevConfigAlreadyExists, "Already exists: " + QevConfigStore::describe(id));
}

// An unset variable and one set to nothing both come back as "", so callers need a single test.
std::string environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// HOME goes before the password database, so a process can be pointed at another home; "" means
// neither gave one.
std::string homeDirectory() {
    std::string home = environmentVariable("HOME");
    if (!home.empty()) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() answers -1 when it knows no limit; the buffer then gets a fixed size.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r() also returns 0 when the user has no entry, with found left null. pw_dir points
    // into buffer, so it has to be copied into the returned string before the buffer goes.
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

// The node name a listing prefix stands for: "" (the whole storage) for no path or "/".
std::string prefixName(const QevConfigStore::Uri& prefix) {
    std::string path = prefix.path();
    return path.empty() || path == "/" ? "" : detail::nodeNameOfPath(path, describeUri(prefix));
}

// A document without className gives "". A parse failure is raised again with the document's
// description, as the parser knows nothing of where the text came from.
std::string classNameOf(const std::string& text, const DocumentId& id) {
    try {
        return serialization::fromJson(text).get<std::string>("className", "");
    } catch (const QevConfigException& e) {
        throw QEV_CREATE_EXCEPTION(QevConfigException, "Malformed document of " + QevConfigStore::describe(id) + ": " + e.what());
    }
}

// The class folder a node document is filed under: none ("") for a document without a class.
// `known`: the class the text names, given by the caller that serialised the node.
std::string classFolderOf(const std::string& text, const DocumentId& id, const std::string& known = "") {
    const std::string class_name = known.empty() ? classNameOf(text, id) : known;
    return class_name.empty() ? "" : detail::classFolderName(class_name);
}

// The latest of the version files in a document's folder; nothing when there is none.
std::optional<int32_t> latestVersionIn(const std::filesystem::path& directory) {
    std::optional<int32_t> latest;
    detail::forEachEntry(directory, [&](std::string_view file) {
        if (auto version = detail::parseVersionFileName(file); version && (!latest || *version > *latest)) latest = version;
    });
    return latest;
}

// Refuses a write while writing is off.
void requireWriteEnabled(const std::string& described) {
    if (!QevConfigClient::IsWriteEnabled())
        throw QEV_CREATE_EXCEPTION(QevConfigException, "Writing to the configuration service is not enabled: " + described);
}

}  // namespace

// A step on one document: its storage's lock shared, then the document's lock (StoreLocks.h).
// Reads and changes of an existing document find nothing to lock when its storage or folder is
// not there (absent()); creating steps make both. Refuses writes while writing is off, and every
// step in a storage of the earlier layout.
class QevConfigStore::DocumentStep {
public:
    // Remove: writes no file, so needs no temporary folder.
    enum class Access { Remove, Change, Create };

    // The steps are ordered: the write check comes before any folder is made, the storage lock
    // before the layout check, and the document's lock last. An early return leaves both locks
    // unset, which absent() reports.
    DocumentStep(const QevConfigStore& store, const DocumentId& id, Access access) {
        requireWriteEnabled(describe(id));
        const std::filesystem::path storage = store.storageDirectory(id.storage);
        if (access != Access::Create && !detail::isDirectory(storage)) return;
        // Also makes the storage's own folder on a first creation, so that there is something to
        // lock.
        if (access != Access::Remove) detail::makeDirectories(storage / TEMPORARY_DIRECTORY);
        m_storage.emplace(storage, detail::FileLock::Mode::Shared, store.describeStorage(id.storage));
        // Checked under the shared lock: upgrade() holds the exclusive one while it moves files,
        // so the answer stays true for the rest of the step.
        store.requireCurrentLayout(id.storage);
        m_document.emplace(store.directoryOf(id), access == Access::Create, describe(id));
    }

    bool absent() const { return !m_document || m_document->absent(); }
    // Needs absent() to be false, as it goes straight to the document's lock. The store calls it
    // once a version is known to be there or has been written, or after the whole document was
    // removed.
    void keep() { m_document->keep(); }

private:
    // Released in the reverse order: the document's lock first.
    std::optional<detail::StorageLock> m_storage;
    std::optional<detail::DocumentLock> m_document;
};

// The first that is set wins: the store's own variable, then XDG_DATA_HOME, then the home
// directory. A home of /home/u gives /home/u/.local/share/qev-config.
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

// The complete set of storages: names are checked against it, and upgrade() walks it in this
// order.
const std::vector<std::string>& QevConfigStore::storageNames() {
    static const std::vector<std::string> names{"cache", "local", "remote"};
    return names;
}

// The storage is checked first, so a wrong scheme or a query is reported before anything about the
// path.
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

// The way back from nodeDocument(). Unlike describe() it checks each part of the id, since its
// result is used as a URI and not just read in a message.
QevConfigStore::Uri QevConfigStore::nodeUri(const DocumentId& id) {
    std::string described = "node document name \"" + id.name + "\"";
    if (id.kind != Kind::Node) detail::refuseInput(described, "not a node document");
    checkStorage(id.storage, described);
    if (!detail::isNodeName(id.name)) detail::refuseInput(described, "it names no node path");
    return Uri(std::string(SCHEME) + "://" + id.storage + detail::pathOfNodeName(id.name));
}

// Checks nothing, so that error messages can be built for an id that is itself at fault.
std::string QevConfigStore::describe(const DocumentId& id) {
    if (id.kind == Kind::Node) return std::string(SCHEME) + "://" + id.storage + detail::pathOfNodeName(id.name);
    return "metadata instance " + id.name + " of storage " + id.storage;
}

QevConfigStore::QevConfigStore(std::filesystem::path root) : m_root(std::move(root)) {
    // With an empty root the storage paths would be relative, such as "local", and would depend on
    // the current directory.
    if (m_root.empty()) throw QEV_CREATE_EXCEPTION(QevConfigException, "The configuration store root is an empty path");
}

// The paths of documents and of the class index are built on this one, so a storage name outside
// the fixed set is refused before it becomes part of a path.
std::filesystem::path QevConfigStore::storageDirectory(const std::string& storage) const {
    checkStorage(storage, "storage \"" + storage + "\"");
    return m_root / storage;
}

// For example ROOT/local/node/NAME for a node in the storage local, with its version files and its
// owner file directly inside.
std::filesystem::path QevConfigStore::directoryOf(const DocumentId& id) const {
    return storageDirectory(id.storage) / kindDirectory(id.kind) / id.name;
}

std::filesystem::path QevConfigStore::fileOf(const DocumentId& id, int32_t version) const {
    return directoryOf(id) / detail::versionFileName(version);
}

std::filesystem::path QevConfigStore::classDirectory(const std::string& storage) const {
    return storageDirectory(storage) / CLASS_DIRECTORY;
}

// The mere presence of one earlier folder blocks the storage, even when it is empty;
// moveEarlierLayout() lifts the block by removing the emptied folders.
void QevConfigStore::requireCurrentLayout(const std::string& storage) const {
    std::filesystem::path directory = storageDirectory(storage);
    for (const char* earlier : {EARLIER_NODE_DIRECTORY, EARLIER_METADATA_DIRECTORY}) {
        if (detail::isDirectory(directory / earlier))
            throw QEV_CREATE_EXCEPTION(QevConfigException,
                                       "The configuration store " + m_root.string() + " keeps storage " + storage +
                                           " in the layout of an earlier version (" + (directory / earlier).string() +
                                           "); upgrade it with: qev-config --root " + m_root.string() + " upgrade");
    }
}

void QevConfigStore::raiseNotFound(const DocumentId& id, int32_t version) const {
    // Not found in a storage that is not upgraded yet says so instead.
    requireCurrentLayout(id.storage);
    std::string text = "Not found: " + describeVersion(id, version) + " in the configuration store " + m_root.string();
    // The advice on seeding or importing is given just for the latest version: when a certain
    // version was asked for, the document itself may well be there.
    if (version == -1) {
        std::string tool = "qev-config --root " + m_root.string();
        text += " (seed the store with: " + tool + " seed DIR, DIR as platform/config-client/seeds; or store this ";
        if (id.kind == Kind::Node)
            text += "node with: " + tool + " import-node " + describe(id) + " FILE)";
        else
            text += "instance with: " + tool + " import-metadata " + id.storage + " FILE)";
    }
    throw QEV_CREATE_EXCEPTION(QevPathNotFound, text);
}

// Called ahead of DocumentStep, so a missing document is reported as not found without a lock or a
// temporary folder being made, and also while writing is off. The step has to look again, as the
// folder may go in between.
void QevConfigStore::requireFolder(const DocumentId& id, int32_t version) const {
    if (!detail::isDirectory(directoryOf(id))) raiseNotFound(id, version);
}

// Takes no lock. version_read, when given, is set on success alone and tells which version -1 came
// to.
std::string QevConfigStore::read(const DocumentId& id, int32_t version, int32_t* version_read) const {
    checkVersion(id, version);
    for (int attempt = 0; attempt < LATEST_READ_ATTEMPTS; ++attempt) {
        int32_t wanted = version;
        if (version == -1) {
            // With versions 1 and 2, a removal of 2 after this listing makes the read below fail;
            // the next attempt lists 1 and reads that.
            auto latest = latestVersionIn(directoryOf(id));
            if (!latest) break;
            wanted = *latest;
        }
        if (auto text = detail::readFileIfExists(fileOf(id, wanted))) {
            if (version_read) *version_read = wanted;
            return *text;
        }
        // A given version is tried once: listing again could not lead to another file.
        if (version != -1) break;
    }
    raiseNotFound(id, version);
}

// Ascending by number, so 10 comes after 9 and callers may take back() as the latest. A missing
// version leaves a gap.
std::vector<int32_t> QevConfigStore::versions(const DocumentId& id) const {
    std::vector<int32_t> found;
    for (const auto& file : detail::listDirectory(directoryOf(id)))
        if (auto version = detail::parseVersionFileName(file)) found.push_back(*version);
    std::sort(found.begin(), found.end());
    return found;
}

// Names of folders, not of documents known to be whole: a folder may hold no version yet, or none
// any more, so callers check.
std::vector<std::string> QevConfigStore::names(const std::string& storage, Kind kind) const {
    requireCurrentLayout(storage);
    std::vector<std::string> found;
    for (auto& name : detail::listDirectory(storageDirectory(storage) / kindDirectory(kind))) {
        // Folders that no document name gives (put there by hand) hold no documents.
        if (kind == Kind::Node ? detail::isNodeName(name) : detail::isInstanceName(name)) found.push_back(std::move(name));
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Reads the class index once and then lists each node's folder, so that a document is opened just
// when the index does not know the node.
std::vector<QevConfigStore::NodeSummary> QevConfigStore::nodesUnder(const Uri& prefix) const {
    std::string storage = storageOfUri(prefix);
    std::string prefix_name = prefixName(prefix);
    requireCurrentLayout(storage);
    // Node name to class. A node caught while it changes class can be in two folders; the one
    // listed later then counts.
    std::map<std::string, std::string> class_of;
    for (const auto& folder : detail::listDirectory(classDirectory(storage)))
        if (auto class_name = detail::classOfFolderName(folder))
            for (auto& name : detail::listDirectory(classDirectory(storage) / folder)) class_of[std::move(name)] = *class_name;

    std::vector<NodeSummary> nodes;
    for (const auto& name : names(storage, Kind::Node)) {
        if (!detail::isAtOrBelow(name, prefix_name)) continue;
        DocumentId id{storage, Kind::Node, name};
        auto filed = class_of.find(name);
        int32_t version = 0;
        std::string class_name;
        try {
            // read() sets the version along with the text, so version and class come from the same
            // document.
            if (filed == class_of.end()) {
                // Filed under no class (a write was cut short): the document says.
                class_name = classNameOf(read(id, -1, &version), id);
            } else {
                auto latest = latestVersionIn(directoryOf(id));
                // A folder without versions is a creation under way or cut short, or a removal
                // under way; it is no node yet or no longer.
                if (!latest) continue;
                version = *latest;
                class_name = filed->second;
            }
        } catch (const QevPathNotFound&) {
            continue;  // deleted since the listing
        }
        nodes.push_back({nodeUri(id), version, std::move(class_name)});
    }
    // The names were sorted as folder names, which need not be the order of the URIs.
    std::sort(nodes.begin(), nodes.end(), [](const NodeSummary& a, const NodeSummary& b) { return a.uri < b.uri; });
    return nodes;
}

// Answers from the class folder alone and opens no document, so a node missing from the index is
// missing here too, where nodesUnder() would still find it by its text.
std::vector<QevConfigStore::Uri> QevConfigStore::nodesOfClass(const Uri& prefix, const std::string& class_name) const {
    std::string storage = storageOfUri(prefix);
    std::string prefix_name = prefixName(prefix);
    requireCurrentLayout(storage);
    // The URI texts are made straight from the folder's entries (no other text per node), sorted,
    // and parsed once each.
    const std::string beginning = std::string(SCHEME) + "://" + storage;
    std::vector<std::string> texts;
    // One buffer for all entries: each name's path is appended, the whole copied into texts, and
    // the buffer cut back to the beginning.
    std::string text = beginning;
    detail::forEachEntry(classDirectory(storage) / detail::classFolderName(class_name), [&](std::string_view name) {
        if (!detail::isAtOrBelow(name, prefix_name) || !detail::appendPathOfNodeName(name, text)) return;
        texts.push_back(text);
        text.resize(beginning.size());
    });
    // They all begin with the prefix's own URI text: compared after it.
    const std::size_t common = beginning.size() + (prefix_name.empty() ? 0 : detail::pathOfNodeName(prefix_name).size());
    std::sort(texts.begin(), texts.end(), [common](const std::string& a, const std::string& b) {
        return a.compare(common, std::string::npos, b, common, std::string::npos) < 0;
    });
    std::vector<Uri> uris;
    uris.reserve(texts.size());
    for (auto& uri_text : texts) uris.emplace_back(std::move(uri_text));
    return uris;
}

// Stores one version's text and, for a node's latest version, files the node under its class.
// Needs the caller's DocumentStep, which holds the locks and has made the temporary folder.
// class_name may be empty, and the class is then read from the text.
void QevConfigStore::publish(const DocumentId& id, int32_t version, const std::string& text,
                             const std::string& class_name, bool replacing, bool latest) const {
    // Worked out before anything is written: a document that cannot be filed is not stored.
    const std::string class_folder = id.kind == Kind::Node && latest ? classFolderOf(text, id, class_name) : "";
    // The text is complete in the temporary file before the version's name is given to it, as
    // readers hold no lock and may open that name at once.
    detail::TemporaryFile file(storageDirectory(id.storage) / TEMPORARY_DIRECTORY, text);
    if (replacing)
        file.publishReplacing(fileOf(id, version));
    else if (!file.publishAsNew(fileOf(id, version)))
        raiseExists(id);
    // Version 1 as a new file is the document's first version.
    if (id.kind == Kind::Node && latest) fileUnderClass(id, class_folder, !replacing && version == 1);
}

// An empty class_folder takes the node out of the index altogether, which removeWhole() relies on.
// Filing a node where it already is changes nothing.
void QevConfigStore::fileUnderClass(const DocumentId& id, const std::string& class_folder, bool first) const {
    std::filesystem::path classes = classDirectory(id.storage);
    if (!class_folder.empty()) {
        // Filed under the new class before leaving the old: a changing node is never in neither.
        detail::makeDirectories(classes / class_folder);
        detail::createEmptyFile(classes / class_folder / id.name);
    }
    // A new node has no older class to leave, which saves listing all class folders.
    if (first) return;
    for (const auto& folder : detail::listDirectory(classes))
        if (folder != class_folder) detail::removeFileIfExists(classes / folder / id.name);
}

// The text is made before the lock is taken, which is possible because the version is known to be
// 1; the other writers learn theirs under the lock.
void QevConfigStore::create(const DocumentId& id, const TextOfVersion& text, const std::string& owner) const {
    std::string first = text(1);
    // Refused before anything is written when it cannot be a file name.
    const std::string owner_file = owner.empty() ? "" : detail::ownerFileName(owner);
    DocumentStep step(*this, id, DocumentStep::Access::Create);
    const FolderContents found = contentsOf(id);
    // Versions decide whether a document exists, not its folder: the step has just made the
    // folder, and an earlier creation may have left an owner file.
    if (!found.versions.empty()) raiseExists(id);
    detail::reachLockedStep();
    // Goes before publish(), so that no reader sees version 1 without its owner.
    setOwner(id, found, owner_file);
    publish(id, 1, first, text.class_name, false, true);
    step.keep();
}

// Looking inside the optional without a test is allowed, because contentsOf() takes in just those
// names that ownerOfFileName() can read.
std::string QevConfigStore::FolderContents::Owner() const {
    return owner_files.empty() ? "" : *detail::ownerOfFileName(owner_files.front());
}

// Versions and owner files from a single listing, versions ascending; entries that are neither are
// left out.
QevConfigStore::FolderContents QevConfigStore::contentsOf(const DocumentId& id) const {
    FolderContents found;
    detail::forEachEntry(directoryOf(id), [&](std::string_view name) {
        if (auto version = detail::parseVersionFileName(name))
            found.versions.push_back(*version);
        else if (detail::ownerOfFileName(name))
            found.owner_files.emplace_back(name);
    });
    std::sort(found.versions.begin(), found.versions.end());
    return found;
}

// Called while the document has no version, so no reader can take the change for a change of
// owner. An empty owner_file removes each owner file and adds none.
void QevConfigStore::setOwner(const DocumentId& id, const FolderContents& found, const std::string& owner_file) const {
    // One left by a creation cut short is no owner of this one.
    for (const auto& file : found.owner_files)
        if (file != owner_file) detail::removeFileIfExists(directoryOf(id) / file);
    if (!owner_file.empty()) detail::createEmptyFile(directoryOf(id) / owner_file);
}

// Overwrites a version that exists and creates none; returns the version written, which is of use
// when -1 was given.
int32_t QevConfigStore::replace(const DocumentId& id, int32_t version, const TextOfVersion& text) const {
    checkVersion(id, version);
    requireFolder(id, version);
    DocumentStep step(*this, id, DocumentStep::Access::Change);
    auto present = step.absent() ? std::vector<int32_t>{} : versions(id);
    // With versions 1, 2 and 3, -1 becomes 3. With none it becomes 0, which the search below
    // cannot find in the empty list, so this case ends as not found too.
    int32_t target = version == -1 ? (present.empty() ? 0 : present.back()) : version;
    if (std::find(present.begin(), present.end(), target) == present.end()) raiseNotFound(id, version);
    step.keep();
    detail::reachLockedStep();
    // Replacing version 2 of 3 leaves the class index alone, since a node is filed by its latest
    // version.
    publish(id, target, text(target), text.class_name, true, target == present.back());
    return target;
}

// Overwrites the latest version, or writes version 1 when there is none; the history does not
// grow.
int32_t QevConfigStore::save(const DocumentId& id, const TextOfVersion& text) const {
    DocumentStep step(*this, id, DocumentStep::Access::Create);
    const FolderContents found = contentsOf(id);
    const auto& present = found.versions;
    int32_t target = present.empty() ? 1 : present.back();
    // A document begun here has no owner, so one left by an unfinished creation must not pass to
    // it. An existing document keeps its owner.
    if (present.empty()) setOwner(id, found, "");
    // text(target) is called under the lock, when the version can no longer change.
    publish(id, target, text(target), text.class_name, !present.empty(), true);
    step.keep();
    return target;
}

// Adds a version above the latest, or version 1 to a document that has none, and returns it.
int32_t QevConfigStore::addVersion(const DocumentId& id, const TextOfVersion& text) const {
    DocumentStep step(*this, id, DocumentStep::Access::Create);
    const FolderContents found = contentsOf(id);
    const auto& present = found.versions;
    // Adding 1 to the largest int32_t would overflow, which is undefined for signed numbers.
    if (!present.empty() && present.back() == std::numeric_limits<int32_t>::max())
        throw QEV_CREATE_EXCEPTION(QevConfigException, "No version left after the latest of " + describe(id));
    // Counts from the highest present, so gaps are not filled: 1 and 4 give 5. After the removal
    // of the latest version 3, the next one is 3 again.
    int32_t target = present.empty() ? 1 : present.back() + 1;
    if (present.empty()) setOwner(id, found, "");
    publish(id, target, text(target), text.class_name, false, true);
    step.keep();
    return target;
}

// Removes one version, or the whole document for -1; asking for something that is not there raises
// not found.
void QevConfigStore::remove(const DocumentId& id, int32_t version) const {
    checkVersion(id, version);
    requireFolder(id, version);
    DocumentStep step(*this, id, DocumentStep::Access::Remove);
    const FolderContents found = step.absent() ? FolderContents{} : contentsOf(id);
    const auto& present = found.versions;
    if (present.empty() || (version != -1 && std::find(present.begin(), present.end(), version) == present.end()))
        raiseNotFound(id, version);
    detail::reachLockedStep();
    // Naming the single version left removes the whole document as well, since a document without
    // versions does not count as one and must not leave its owner or class behind.
    if (version == -1 || present.size() == 1) {
        removeWhole(id, found);
        step.keep();
        return;
    }
    step.keep();
    removeVersionFile(id, version);
    // With versions 1 and 3, removing 3 makes 1 the latest, and the two may name different
    // classes. Removing 1 changes nothing in the index.
    if (version == present.back() && id.kind == Kind::Node) {
        // The version below is the latest now: the node belongs to its class.
        fileUnderClass(id, classFolderOf(read(id, -1), id));
    }
}

// An empty result means a document without an owner; a missing document raises not found instead.
std::string QevConfigStore::owner(const DocumentId& id) const {
    // No lock: one listing of the node's folder sees its versions and its owner together. The owner
    // is there before the first version and goes after the last, and never changes in between, so
    // a listing that shows a version shows the node's owner.
    detail::reachLockedStep();
    bool version = false;
    std::string found;
    detail::forEachEntry(directoryOf(id), [&](std::string_view name) {
        if (detail::parseVersionFileName(name))
            version = true;
        else if (auto owner = detail::ownerOfFileName(name))
            found = std::move(*owner);
    });
    // An owner file alone is what an unfinished creation or removal shows, so without a version
    // the owner found is dropped.
    if (!version) raiseNotFound(id, -1);
    return found;
}

// Compares the owner and removes the document under one lock, so it cannot be replaced by
// another's in between. A missing document or another owner gives false, not an exception; an
// empty owner matches a document without one.
bool QevConfigStore::removeOwnedBy(const DocumentId& id, const std::string& owner) const {
    DocumentStep step(*this, id, DocumentStep::Access::Remove);
    const FolderContents found = step.absent() ? FolderContents{} : contentsOf(id);
    if (found.versions.empty()) return false;
    step.keep();
    if (found.Owner() != owner) return false;
    detail::reachLockedStep();
    removeWhole(id, found);
    return true;
}

// A removal that fails with error 0 is accepted; any other error is raised with the system's text.
void QevConfigStore::removeVersionFile(const DocumentId& id, int32_t version) const {
    int error = 0;
    if (!detail::removeFile(fileOf(id, version), error) && error != 0)
        throw QEV_CREATE_EXCEPTION(QevConfigDeleteException,
                                   "Cannot delete " + describeVersion(id, version) + ": " + std::strerror(error));
}

// Takes the node out of the class index first, so that listings by class stop offering it before
// its versions go. The caller passes the contents it listed under the same lock.
void QevConfigStore::removeWhole(const DocumentId& id, const FolderContents& found) const {
    if (id.kind == Kind::Node) fileUnderClass(id, "");
    // Highest first: while a removal is under way, the latest left is still a whole version.
    for (auto it = found.versions.rbegin(); it != found.versions.rend(); ++it) removeVersionFile(id, *it);
    // The owner goes after them (no version is ever there without it), then the folder, under
    // the document's lock (StoreLocks.h): one left holding anything else stays.
    for (const auto& file : found.owner_files) detail::removeFileIfExists(directoryOf(id) / file);
    // Comes last, as the folder still holds version and owner files until then.
    detail::removeEmptyDirectory(directoryOf(id));
}

// Storages that have no folder are passed over before the write check, so an empty root gives an
// empty report even while writing is off. Running it again on a current storage moves nothing and
// just rebuilds the index.
std::vector<QevConfigStore::UpgradeReport> QevConfigStore::upgrade() const {
    std::vector<UpgradeReport> reports;
    for (const auto& storage : storageNames()) {
        const std::filesystem::path directory = storageDirectory(storage);
        if (!detail::isDirectory(directory)) continue;
        requireWriteEnabled("storage " + storage);
        detail::makeDirectories(directory / TEMPORARY_DIRECTORY);
        // Writers hold this lock shared, so the exclusive mode keeps them all out while files move
        // and the index is rebuilt.
        detail::StorageLock lock(directory, detail::FileLock::Mode::Exclusive, describeStorage(storage));
        // Has to come before refileNodes(), which lists the new folders and is refused by
        // requireCurrentLayout() while an earlier folder is there.
        std::size_t moved = moveEarlierLayout(storage);
        reports.push_back({storage, moved, refileNodes(storage)});
    }
    return reports;
}

std::string QevConfigStore::describeStorage(const std::string& storage) const {
    return "storage " + storage + " of the configuration store " + m_root.string();
}

// Moves each version file into its document's own folder and returns how many were moved. Files
// that name no document are collected and reported at the end, so one of them does not hold up the
// rest.
std::size_t QevConfigStore::moveEarlierLayout(const std::string& storage) const {
    std::size_t moved = 0;
    std::vector<std::string> left;
    for (Kind kind : {Kind::Node, Kind::Metadata}) {
        std::filesystem::path earlier =
            storageDirectory(storage) / (kind == Kind::Node ? EARLIER_NODE_DIRECTORY : EARLIER_METADATA_DIRECTORY);
        if (!detail::isDirectory(earlier)) continue;
        // Remembered for each kind, so that files left under nodes do not keep an emptied metadata
        // folder in place.
        std::size_t left_here = left.size();
        for (const auto& file : detail::listDirectory(earlier)) {
            auto parsed = detail::parseVersionedName(file);
            if (!parsed || !(kind == Kind::Node ? detail::isNodeName(parsed->name) : detail::isInstanceName(parsed->name))) {
                left.push_back((earlier / file).string());
                continue;
            }
            DocumentId id{storage, kind, parsed->name};
            detail::makeDirectories(directoryOf(id));
            detail::moveFile(earlier / file, fileOf(id, parsed->version));
            ++moved;
        }
        if (left.size() == left_here) detail::removeEmptyDirectory(earlier);
    }
    // Raised after all that could be moved has been; a later run goes on with the files that
    // remain. The index of this storage is not rebuilt until then.
    if (!left.empty())
        throw QEV_CREATE_EXCEPTION(QevConfigException,
                                   "Storage " + storage + " of the configuration store " + m_root.string() + ": " +
                                       std::to_string(moved) + " document versions moved, but " +
                                       std::to_string(left.size()) + " files name no document, for example " + left.front() +
                                       "; move them elsewhere and upgrade again");
    return moved;
}

// Rebuilds the class index from each node's latest version and returns how many nodes have a
// class, whether or not their entry had to change. Needs the exclusive storage lock, or a folder
// that a creation has just made could be taken for a leftover.
std::size_t QevConfigStore::refileNodes(const std::string& storage) const {
    std::map<std::string, std::set<std::string>> wanted;  // class folder -> node names
    std::size_t filed = 0;
    for (const auto& name : names(storage, Kind::Node)) {
        DocumentId id{storage, Kind::Node, name};
        if (versions(id).empty()) {
            detail::removeDocumentFolder(directoryOf(id));  // left by a write that was cut short
            continue;
        }
        const std::string class_folder = classFolderOf(read(id, -1), id);
        // A node without a class belongs in no class folder; an entry it may still have is removed
        // below.
        if (class_folder.empty()) continue;
        wanted[class_folder].insert(name);
        ++filed;
    }
    std::filesystem::path classes = classDirectory(storage);
    for (const auto& folder : detail::listDirectory(classes)) {
        // A folder that no node asks for gets an empty set here, so each of its entries is
        // removed; the folder itself stays.
        const auto& keep = wanted[folder];
        for (const auto& name : detail::listDirectory(classes / folder))
            if (!keep.count(name)) detail::removeFileIfExists(classes / folder / name);
    }
    for (const auto& [folder, node_names] : wanted) {
        detail::makeDirectories(classes / folder);
        for (const auto& name : node_names) detail::createEmptyFile(classes / folder / name);
    }
    return filed;
}

}  // namespace zorv::config
