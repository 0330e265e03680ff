#pragma once
// The file-backed store behind QevConfigClient, shared by every process of the machine.
//
// Root: $QEV_CONFIG_DIR, else $XDG_DATA_HOME/qev-config, else ~/.local/share/qev-config.
// Layout, per storage ("cache", "local", "remote"):
//   <root>/<storage>/node/<node name>/<version>          node "/vimo/datapoints/a/b", version 1:
//                                                         node/vimo___datapoints___a___b/1
//   <root>/<storage>/node/<node name>/owner.<owner>      empty: the operation that created the
//                                                         node (see create), written as a class
//                                                         folder name is; none: owner ""
//   <root>/<storage>/instance/<instance name>/<version>  metadata: instance/VimoDoubleStd/1
//   <root>/<storage>/class/<class>/<node name>           empty: the class of the node's latest
//                                                         version ("QevVimoDataPointInfo")
//   <root>/<storage>/.tmp/                                documents being written
//   <root>/<storage>/.lock                                the storage's lock (see Locks)
// So a document's versions are found by listing its own folder, and the nodes of a class by
// listing that class's folder: neither opens a document nor lists the others, whatever their
// number. Node names are the path with "/" written as "___"; so that each name means one path, a
// path segment must not be empty, "." or "..", hold "___" or end in "_". Instance names are any
// text without "/" and NUL other than "", "." and "..". A name too long for a file name (NAME_MAX,
// with room for "___" and any version) is refused, never shortened. A class folder is the class
// name with every byte but letters, digits and "_" written as %XX.
//
// The earlier layout kept every version in one folder per kind (<storage>/nodes/<node
// name>___<version>, <storage>/metadata/<instance name>___<version>). A storage still holding
// either folder is refused (QevConfigException saying how to upgrade) until upgrade() moved its
// documents; upgrade() also rebuilds the class folders of a current storage.
//
// Documents are opaque texts (JSON, config/Serialization.h). The store reads one thing in them: a
// node document's "className", when the document is written, to file the node under its class.
//
// Versions are 1, 2, ...; -1 names the latest (the highest present). Any other number below 1
// raises QevConfigException.
//
// Writes are atomic: the text goes to a temporary file that is then renamed over the document
// (a reader sees the old text or the new one, never a part) or, for a new document, linked to its
// name, which fails when the name exists (of concurrent creators exactly one wins). Every write
// holds the document's lock, so that a replacement never brings back a document that a concurrent
// deletion removed, and keeps the class folders in step with the documents: a new node is filed
// under its class after its document is there, and taken out of it before it is removed. Writes
// are not synced to disk: a power loss may lose the latest ones (upgrade() refiles every node).
// Documents are readable by their owner only: they may hold secrets.
// Writes are refused (QevConfigException) while QevConfigClient::IsWriteEnabled() is off.
// Reads create nothing: a root or storage that does not exist holds no documents.
//
// Failures: a missing document (or version) raises QevPathNotFound naming the store's root and
// how to fill it; a deletion the file system refuses QevConfigDeleteException; everything else
// QevConfigException naming the file or input.
//
// Locks: a write holds that document's lock (an flock of its
// folder) and its storage's lock shared; upgrade() holds the storage's lock exclusively. So steps
// on different documents never wait for each other, whatever a process stopped inside a step
// holds, and threads of one process exclude each other like processes do. Locks make no files; a
// folder left without versions (a step cut short) is removed by the next step on it, or by
// upgrade(). No wait for a lock is longer than 30 s: then the step raises
// zorv::kesh::TimeoutException naming what it waited for, having changed nothing. Reads of
// documents and listings take no lock (see the atomic writes above). Versions of the store before
// document locks take the storage's lock exclusively for every write: they still exclude and are
// excluded by this one, for whole storages.
//
// Threading: a store object is immutable after construction; any number of threads and processes
// may use one root at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/ConfigExport.h"
#include "kesh/Uri.h"

namespace zorv::config {

class QEV_CONFIG_VISIBLE QevConfigStore {
public:
    using Uri = zorv::kesh::Uri;

    enum class Kind { Node, Metadata };

    struct DocumentId {
        std::string storage;
        Kind kind;
        // Node: the node name ("vimo___datapoints___a"); metadata: the instance name.
        std::string name;
    };

    struct NodeSummary {
        Uri uri;
        int32_t version;  // the latest
        std::string class_name;
    };

    // What upgrade() did to one storage.
    struct UpgradeReport {
        std::string storage;
        std::size_t moved_versions;  // documents' versions moved out of the earlier layout
        std::size_t filed_nodes;     // nodes filed under their class
    };

    // The text of the version a write stores (the text may name its own version), and for a node
    // the class that text names when the caller knows it (the node it serialised): the node is
    // then filed under it without its text being read back. Empty: read from the text.
    struct TextOfVersion {
        template <class Text, class = std::enable_if_t<!std::is_same_v<std::decay_t<Text>, TextOfVersion> &&
                                                       std::is_invocable_r_v<std::string, Text&, int32_t>>>
        TextOfVersion(Text text, std::string class_name = "")
            : text(std::move(text)), class_name(std::move(class_name)) {}
        std::string operator()(int32_t version) const { return text(version); }

        std::function<std::string(int32_t version)> text;
        std::string class_name;
    };

    static constexpr const char* ROOT_VARIABLE = "QEV_CONFIG_DIR";
    static constexpr const char* DATA_POINT_CLASS = "QevVimoDataPointInfo";

    // The root the environment names (see above); QevConfigException when there is no home either.
    static std::filesystem::path rootFromEnvironment();
    static const std::vector<std::string>& storageNames();

    // The document of a node URI "qev.config://" + storage + path; QevConfigException for any
    // other scheme, storage, a query or fragment, or a path against the naming rules.
    static DocumentId nodeDocument(const Uri& uri);
    static DocumentId metadataDocument(const std::string& storage, const std::string& instance_name);
    // The URI of a node document; QevConfigException when its name is no node name.
    static Uri nodeUri(const DocumentId& id);
    // Node URI or "metadata instance <name> of storage <storage>", for messages.
    static std::string describe(const DocumentId& id);

    // Touches nothing: the root is made by the first write.
    explicit QevConfigStore(std::filesystem::path root);

    const std::filesystem::path& root() const { return m_root; }

    // The text of a version (-1: the latest); `version_read` gets the version found.
    std::string read(const DocumentId& id, int32_t version, int32_t* version_read = nullptr) const;
    // Versions present, ascending; empty when the document does not exist.
    std::vector<int32_t> versions(const DocumentId& id) const;
    // Names of the documents of one kind in a storage, sorted.
    std::vector<std::string> names(const std::string& storage, Kind kind) const;
    // Nodes at or below a node URI, sorted by URI. A prefix without path ("qev.config://remote")
    // or with the path "/" covers the whole storage. Lists every node's folder: for tools.
    std::vector<NodeSummary> nodesUnder(const Uri& prefix) const;
    // URIs of the nodes of one class at or below a node URI (as for nodesUnder), sorted; one
    // listing of the class's folder.
    std::vector<Uri> nodesOfClass(const Uri& prefix, const std::string& class_name) const;

    // Stores version 1 of a new document; refused (QevConfigException) when any version exists.
    // `owner` names the operation that creates it ("" none; QevConfigException when too long for a
    // file name; 80 bytes or fewer always fit): written before version 1 appears and removed
    // after the last version went, so a document is never seen without its owner. Every
    // later write of the document keeps it; a document made otherwise (save, addVersion) has "".
    void create(const DocumentId& id, const TextOfVersion& text, const std::string& owner = "") const;
    // Replaces an existing version (-1: the latest); returns it.
    int32_t replace(const DocumentId& id, int32_t version, const TextOfVersion& text) const;
    // Replaces the latest version, or stores version 1 of a new document; returns the version.
    int32_t save(const DocumentId& id, const TextOfVersion& text) const;
    // Stores the version after the latest (1 for a new document); returns it.
    int32_t addVersion(const DocumentId& id, const TextOfVersion& text) const;
    // Removes one version, or with -1 every version (the whole document).
    void remove(const DocumentId& id, int32_t version) const;
    // The owner the document was created with, read in one listing of its folder (no lock: the owner
    // is there with every version); QevPathNotFound when the document does not exist.
    std::string owner(const DocumentId& id) const;
    // Removes the whole document only while its owner is `owner`, checked and done under the
    // document's lock in one step; false, and nothing changed, when it is gone or owned otherwise.
    bool removeOwnedBy(const DocumentId& id, const std::string& owner) const;

    // Brings every storage of the root into the current layout, each under its storage's lock held
    // exclusively:
    // moves the documents of the earlier layout, then files every node under the class of its
    // latest version again. Files of the earlier folders that name no document are left there
    // and reported (QevConfigException) after everything else was moved. A write like any other:
    // refused while writing is off.
    std::vector<UpgradeReport> upgrade() const;

private:
    class DocumentStep;

    std::filesystem::path storageDirectory(const std::string& storage) const;
    std::filesystem::path directoryOf(const DocumentId& id) const;
    std::filesystem::path fileOf(const DocumentId& id, int32_t version) const;
    std::filesystem::path classDirectory(const std::string& storage) const;

    // "storage <name> of the configuration store <root>", for messages.
    std::string describeStorage(const std::string& storage) const;
    // QevConfigException when the storage still has a folder of the earlier layout.
    void requireCurrentLayout(const std::string& storage) const;
    [[noreturn]] void raiseNotFound(const DocumentId& id, int32_t version) const;
    // Not found unless the document's folder exists: a change of a missing document makes nothing.
    void requireFolder(const DocumentId& id, int32_t version) const;
    // Under the document's lock, its folder there: `text` as the given version, a new file or
    // replacing one; a node's latest version files the node under its class (`class_name`, or
    // the one the text names when empty).
    void publish(const DocumentId& id, int32_t version, const std::string& text, const std::string& class_name,
                 bool replacing, bool latest) const;
    // Under the document's lock: the node's entry in `class_folder` (none when empty), and in no other
    // class folder. With `first` (its first version) the other folders are not looked at: an entry
    // is made only once a version is there, and a removal takes the entries before the versions.
    void fileUnderClass(const DocumentId& id, const std::string& class_folder, bool first = false) const;
    // What a document's folder holds, read in one listing: its versions (sorted) and the names of
    // its owner files (one, or none for owner "").
    struct FolderContents {
        std::vector<int32_t> versions;
        std::vector<std::string> owner_files;
        std::string Owner() const;
    };
    FolderContents contentsOf(const DocumentId& id) const;
    // Under the document's lock: the owner file of a document getting its version 1 ("": none),
    // `found` what its folder held (an owner file left by a creation cut short goes).
    void setOwner(const DocumentId& id, const FolderContents& found, const std::string& owner_file) const;
    // Under the document's lock: removes one version file (QevConfigDeleteException when refused).
    void removeVersionFile(const DocumentId& id, int32_t version) const;
    // Under the document's lock: removes every version of an existing document (as `found` lists
    // them), its class filing, its owner and its folder (the lock stays on the removed folder).
    void removeWhole(const DocumentId& id, const FolderContents& found) const;
    std::size_t moveEarlierLayout(const std::string& storage) const;
    std::size_t refileNodes(const std::string& storage) const;

    std::filesystem::path m_root;
};

}  // namespace zorv::config
