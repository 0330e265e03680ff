#pragma once
// The file-backed store behind QevConfigClient, shared by every process of the machine.
//
// Root: $QEV_CONFIG_DIR, else $XDG_DATA_HOME/qev-config, else ~/.local/share/qev-config.
// Layout, per storage ("cache", "local", "remote"):
//   <root>/<storage>/nodes/<node name>___<version>        node "/vimo/datapoints/a/b", version 1:
//                                                          vimo___datapoints___a___b___1
//   <root>/<storage>/metadata/<instance name>___<version> VimoDoubleStd___1
//   <root>/<storage>/.tmp/                                 documents being written
//   <root>/<storage>/.lock                                 held (flock) by every write
// Node names are the path with "/" written as "___"; so that each name means one path, a path
// segment must not be empty, "." or "..", hold "___" or end in "_". Instance names are any text
// without "/" and NUL other than "", "." and "..". A name too long for a file name (NAME_MAX, with
// room for any version) is refused, never shortened.
//
// Documents are opaque texts (JSON, config/Serialization.h). The store reads one thing in them: a
// node document's "className", to list nodes and tell data point nodes ("QevVimoDataPointInfo")
// from the others.
//
// Versions are 1, 2, ...; -1 names the latest (the highest present). Any other number below 1
// raises QevConfigException.
//
// Writes are atomic: the text goes to a temporary file that is then renamed over the document
// (a reader sees the old text or the new one, never a part) or, for a new document, linked to its
// name, which fails when the name exists (of concurrent creators exactly one wins). Every write
// holds the storage's lock, so that a replacement never brings back a document that a concurrent
// deletion removed. Writes are not synced to disk: a power loss may lose the latest ones.
// Documents are readable by their owner only: they may hold secrets.
// Writes are refused (QevConfigException) while QevConfigClient::IsWriteEnabled() is off.
//
// Failures: a missing document (or version) raises QevPathNotFound; a deletion the file system
// refuses QevConfigDeleteException; everything else QevConfigException naming the file or input.
//
// Threading: a store object is immutable after construction; any number of threads and processes
// may use one root at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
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

    // The text of the version a write stores (the text may name its own version).
    using TextOfVersion = std::function<std::string(int32_t version)>;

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

    // Creates the root when missing; QevConfigException naming it when that fails or it cannot be read.
    explicit QevConfigStore(std::filesystem::path root);

    const std::filesystem::path& root() const { return m_root; }

    // The text of a version (-1: the latest); `version_read` gets the version found.
    std::string read(const DocumentId& id, int32_t version, int32_t* version_read = nullptr) const;
    // Versions present, ascending; empty when the document does not exist.
    std::vector<int32_t> versions(const DocumentId& id) const;
    // Names of the documents of one kind in a storage, sorted.
    std::vector<std::string> names(const std::string& storage, Kind kind) const;
    // Nodes at or below a node URI, sorted by URI. A prefix without path ("qev.config://remote")
    // or with the path "/" covers the whole storage.
    std::vector<NodeSummary> nodesUnder(const Uri& prefix) const;

    // Stores version 1 of a new document; refused (QevConfigException) when any version exists.
    void create(const DocumentId& id, const TextOfVersion& text) const;
    // Replaces an existing version (-1: the latest); returns it.
    int32_t replace(const DocumentId& id, int32_t version, const TextOfVersion& text) const;
    // Replaces the latest version, or stores version 1 of a new document; returns the version.
    int32_t save(const DocumentId& id, const TextOfVersion& text) const;
    // Stores the version after the latest (1 for a new document); returns it.
    int32_t addVersion(const DocumentId& id, const TextOfVersion& text) const;
    // Removes one version, or with -1 every version (the whole document).
    void remove(const DocumentId& id, int32_t version) const;

private:
    std::filesystem::path directoryOf(const DocumentId& id) const;
    std::filesystem::path fileOf(const DocumentId& id, int32_t version) const;
    std::filesystem::path storageDirectory(const std::string& storage) const;
    // Makes the storage's directories and takes its write lock.
    class WriteLock;

    std::filesystem::path m_root;
};

}  // namespace zorv::config
