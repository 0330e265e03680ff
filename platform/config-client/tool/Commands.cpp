/*
 * Runs one command of the tool against a configuration store. runCommand finds the command's row
 * in COMMANDS, has checkOptions hold the command line against that row, opens the store and only
 * then calls the row's function, so the handlers index the arguments without counting them again.
 * The imports and the seed go through storeNode or storeMetadata and the exports through
 * exportText, which keeps the document checks and the choice between whole and masked text in one
 * place.
 */
#include "Commands.h"

#include <algorithm>
#include <functional>

#include "Documents.h"
#include "config/QevConfigClient.h"
#include "config/QevConfigExceptions.h"
#include "config/QevConfigStore.h"
#include "config/Serialization.h"

namespace zorv::config::tool {
namespace {

using boost::property_tree::ptree;
using Kind = QevConfigStore::Kind;
using Uri = QevConfigStore::Uri;

constexpr const char* DEFAULT_SEED_STORAGE = "remote";

// Each value is one bit, so a table row can combine options: VERSION | OUTPUT is 3, and 3 &
// STORAGE is 0, which makes checkOptions refuse --storage there.
enum Option : unsigned { NONE = 0, VERSION = 1, OUTPUT = 2, STORAGE = 4, NEW_VERSION = 8 };

// The argument bounds are inclusive and do not count the command name. `writes` decides whether
// runCommand turns writing on before it calls `run`.
struct Command {
    const char* name;
    std::size_t min_arguments;
    std::size_t max_arguments;
    unsigned options;
    bool writes;
    void (*run)(const QevConfigStore&, const CommandLine&, std::ostream&);
};

// The store takes -1 for "no version named". checkOptions refuses numbers below 1, so a user
// cannot pass it by hand.
int32_t versionOf(const CommandLine& line) { return line.version.value_or(-1); }

// The leading space lets the result be appended to a description: 3 gives " version 3", and -1
// adds nothing.
std::string versionText(int32_t version) { return version == -1 ? "" : " version " + std::to_string(version); }

// The text of a document for its destination: whole into the file the user named, masked on the console.
void exportText(const std::string& stored, const CommandLine& line, std::ostream& out) {
    // The file gets the stored text as it is. The console text is parsed, masked and serialized
    // again, so its layout can differ from the stored one.
    if (line.output)
        writePrivateFile(*line.output, stored);
    else
        out << displayText(stored);
}

// JSON files of a directory in name order, or the one file given.
std::vector<std::filesystem::path> jsonFiles(const std::filesystem::path& path) {
    // A path that is no directory is returned unchecked, whatever its extension; a missing file
    // comes to light when readJsonFile opens it.
    if (!std::filesystem::is_directory(path)) return {path};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    // The directory iterator promises no order. Sorting makes runs repeatable, including which
    // document is stored last when two files carry the same instance name.
    std::sort(files.begin(), files.end());
    return files;
}

void storeNode(const QevConfigStore& store, const QevConfigStore::DocumentId& id, const std::filesystem::path& file,
               bool new_version, std::ostream& out) {
    // The file is read and checked before the store is called, so a malformed document is refused
    // without a write.
    std::string text = nodeDocumentText(readJsonFile(file), file);
    // The node text is the same for every version, so the callback ignores the number it is given.
    auto fixed = [&](int32_t) { return text; };
    int32_t version = new_version ? store.addVersion(id, fixed) : store.save(id, fixed);
    out << "stored " << QevConfigStore::describe(id) << " version " << version << "\n";
}

void storeMetadata(const QevConfigStore& store, const std::string& storage, const std::filesystem::path& file,
                   bool new_version, std::ostream& out) {
    ptree document = readJsonFile(file);
    // The id comes from the instanceName inside the document, not from the file name: renaming the
    // file does not change where it is stored.
    auto id = QevConfigStore::metadataDocument(storage, metadataInstanceName(document, file));
    // The version arrives only as the callback's argument, so the text cannot be built beforehand:
    // the callback first puts the number into `document`, then serializes it.
    auto stamped = [&](int32_t version) {
        serialization::setInstanceVersion(document, version);
        return serialization::toJson(document);
    };
    int32_t version = new_version ? store.addVersion(id, stamped) : store.save(id, stamped);
    out << "stored " << QevConfigStore::describe(id) << " version " << version << "\n";
}

void importNode(const QevConfigStore& store, const CommandLine& line, std::ostream& out) {
    storeNode(store, QevConfigStore::nodeDocument(Uri(line.arguments[0])), line.arguments[1], line.new_version, out);
}

void exportNode(const QevConfigStore& store, const CommandLine& line, std::ostream& out) {
    exportText(store.read(QevConfigStore::nodeDocument(Uri(line.arguments[0])), versionOf(line)), line, out);
}

void listNodes(const QevConfigStore& store, const CommandLine& line, std::ostream& out) {
    std::vector<Uri> prefixes;
    if (line.arguments.empty()) {
        for (const auto& storage : QevConfigStore::storageNames()) prefixes.emplace_back("qev.config://" + storage);
    } else {
        prefixes.emplace_back(line.arguments[0]);
    }
    for (const auto& prefix : prefixes)
        for (const auto& node : store.nodesUnder(prefix))
            out << node.uri << "\t" << node.version << "\t" << node.class_name << "\n";
}

void deleteNode(const QevConfigStore& store, const CommandLine& line, std::ostream& out) {
    auto id = QevConfigStore::nodeDocument(Uri(line.arguments[0]));
    // Without --version this passes -1, which for a removal means the whole node, not its latest
    // version as in an export. The message below is printed only if the removal did not throw.
    store.remove(id, versionOf(line));
    out << "deleted " << QevConfigStore::describe(id) << versionText(versionOf(line)) << "\n";
}

void importMetadata(const QevConfigStore& store, const CommandLine& line, std::ostream& out) {
    // The files are stored one by one with no rollback. If b.json of a.json, b.json and c.json is
    // refused, a.json stays stored and c.json is not reached.
    for (const auto& file : jsonFiles(line.arguments[1])) storeMetadata(store, line.arguments[0], file, line.new_version, out);
}

void exportMetadata(const QevConfigStore& store, const CommandLine& line, std::ostream& out) {
    exportText(store.read(QevConfigStore::metadataDocument(line.arguments[0], line.arguments[1]), versionOf(line)), line, out);
}

void listMetadata(const QevConfigStore& store, const CommandLine& line, std::ostream& out) {
    const std::string& storage = line.arguments[0];
    for (const auto& name : store.names(storage, Kind::Metadata)) {
        int32_t version = 0;
        std::string text;
        // Listing the names and reading the documents are separate steps, so an instance can
        // vanish in between. Just that case is skipped; other errors end the listing.
        try {
            // -1 reads the latest version, and its number comes back through the last argument.
            text = store.read(QevConfigStore::metadataDocument(storage, name), -1, &version);
        } catch (const QevPathNotFound&) {
            continue;  // deleted meanwhile
        }
        ptree document = serialization::fromJson(text);
        // The empty defaults keep four tab-separated columns even when a document lacks one of the
        // two keys.
        out << name << "\t" << version << "\t" << document.get<std::string>("className", "") << "\t"
            << document.get<std::string>("typeName", "") << "\n";
    }
}

void deleteMetadata(const QevConfigStore& store, const CommandLine& line, std::ostream& out) {
    auto id = QevConfigStore::metadataDocument(line.arguments[0], line.arguments[1]);
    store.remove(id, versionOf(line));
    out << "deleted " << QevConfigStore::describe(id) << versionText(versionOf(line)) << "\n";
}

// DIR/nodes/<node name>.json and DIR/metadata/*.json; the node's path is its file name with "___"
// for "/", so node documents stay exactly in the store's format.
void seed(const QevConfigStore& store, const CommandLine& line, std::ostream& out) {
    std::filesystem::path directory = line.arguments[0];
    std::string storage = line.storage.value_or(DEFAULT_SEED_STORAGE);
    auto nodes = directory / "nodes";
    auto metadata = directory / "metadata";
    // One of the two directories is enough. With neither, a mistyped DIR would otherwise look like
    // a successful seed of nothing.
    if (!std::filesystem::is_directory(nodes) && !std::filesystem::is_directory(metadata))
        throw std::runtime_error(directory.string() + ": no seed files (expected nodes/ or metadata/)");
    if (std::filesystem::is_directory(nodes)) {
        // A file nodes/vimo___main.json, for example, has the stem vimo___main and becomes the
        // node path vimo/main.
        for (const auto& file : jsonFiles(nodes)) {
            // nodeUri checks the file name is a node name; the URI gives the checked document.
            Uri uri = QevConfigStore::nodeUri({storage, Kind::Node, file.stem().string()});
            // The `false` makes a repeated seed replace the latest version instead of adding one
            // on each run.
            storeNode(store, QevConfigStore::nodeDocument(uri), file, false, out);
        }
    }
    if (std::filesystem::is_directory(metadata))
        for (const auto& file : jsonFiles(metadata)) storeMetadata(store, storage, file, false, out);
}

void upgrade(const QevConfigStore& store, const CommandLine&, std::ostream& out) {
    auto reports = store.upgrade();
    if (reports.empty()) out << "no storage in " << store.root().string() << "\n";
    for (const auto& report : reports)
        out << "storage " << report.storage << ": " << report.moved_versions << " document versions moved from the earlier layout, "
            << report.filed_nodes << " nodes filed by class\n";
}

// Rows are found by name, so their order is free but each name must be unique. A row whose
// function saves, removes or upgrades needs `writes` set to true.
const Command COMMANDS[] = {
    {"import-node", 2, 2, NEW_VERSION, true, importNode},
    {"export-node", 1, 1, VERSION | OUTPUT, false, exportNode},
    {"list-nodes", 0, 1, NONE, false, listNodes},
    {"delete-node", 1, 1, VERSION, true, deleteNode},
    {"import-metadata", 2, 2, NEW_VERSION, true, importMetadata},
    {"export-metadata", 2, 2, VERSION | OUTPUT, false, exportMetadata},
    {"list-metadata", 1, 1, NONE, false, listMetadata},
    {"delete-metadata", 2, 2, VERSION, true, deleteMetadata},
    {"seed", 1, 1, STORAGE, true, seed},
    {"upgrade", 0, 0, NONE, true, upgrade},
};

// Must run before the handler, which relies on the argument count. The first mismatch throws, so
// the user sees one complaint at a time.
void checkOptions(const Command& command, const CommandLine& line) {
    auto refuse = [&](const char* option) {
        throw UsageError(std::string("option --") + option + " does not apply to " + command.name);
    };
    if (line.version && !(command.options & VERSION)) refuse("version");
    if (line.output && !(command.options & OUTPUT)) refuse("output");
    if (line.storage && !(command.options & STORAGE)) refuse("storage");
    if (line.new_version && !(command.options & NEW_VERSION)) refuse("new-version");
    if (line.version && *line.version < 1) throw UsageError("--version must be 1 or more");
    if (line.arguments.size() < command.min_arguments || line.arguments.size() > command.max_arguments)
        throw UsageError(std::string("wrong number of arguments for ") + command.name);
}

}  // namespace

// This text is written by hand apart from COMMANDS, so a new or changed command has to be edited
// in both places.
const char* commandSummary() {
    return "Commands:\n"
           "  import-node URI FILE [--new-version]\n"
           "      store a node document: replaces the latest version, or creates version 1;\n"
           "      --new-version adds a version after the latest\n"
           "  export-node URI [--version N] [--output FILE]\n"
           "      print a node document with secret values masked, or write it whole\n"
           "      (secrets included) to FILE, readable by its owner only\n"
           "  list-nodes [PREFIX]\n"
           "      URI, latest version and class of every node at or below PREFIX\n"
           "      (a node URI such as qev.config://remote/vimo; default: every storage)\n"
           "  delete-node URI [--version N]\n"
           "      delete one version, or the whole node\n"
           "  import-metadata STORAGE FILE|DIR [--new-version]\n"
           "      store metadata documents (every *.json of DIR) under their instance names\n"
           "  export-metadata STORAGE NAME [--version N] [--output FILE]\n"
           "  list-metadata STORAGE\n"
           "      name, latest version, class and type of every metadata instance\n"
           "  delete-metadata STORAGE NAME [--version N]\n"
           "  seed DIR [--storage NAME]\n"
           "      store DIR/nodes/*.json (the node path is the file name with \"___\" for \"/\")\n"
           "      and DIR/metadata/*.json in a storage (default remote); again: updates them\n"
           "  upgrade\n"
           "      bring a store written by an earlier version into the current layout (its\n"
           "      documents are moved, not changed); on a current store, file every node under its\n"
           "      class anew (after a write was cut short)\n"
           "STORAGE is cache, local or remote; URIs are qev.config://STORAGE/PATH.\n";
}

void runCommand(const CommandLine& line, std::ostream& out) {
    auto command = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                [&](const Command& candidate) { return line.command == candidate.name; });
    if (command == std::end(COMMANDS)) throw UsageError("unknown command " + line.command);
    // Checked before the store is opened, so a wrong command line ends without touching it.
    checkOptions(*command, line);
    QevConfigStore store(line.root.value_or(QevConfigStore::rootFromEnvironment()));
    // Writing is a switch on the client class, not an argument of the store, so it has to be on
    // before the handler runs. Reading commands leave it alone.
    if (command->writes) QevConfigClient::SetWriteEnabled(true);
    command->run(store, line, out);
}

}  // namespace zorv::config::tool
