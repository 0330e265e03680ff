/*
 * Reads, checks and writes the JSON documents that the commands move. readJsonFile turns a file
 * into a property tree, nodeDocumentText and metadataInstanceName refuse a tree of the wrong
 * shape, and the serialization functions turn trees back into text. Failures tied to a file go
 * through refuse, which puts the file name before the reason.
 */
#include "Documents.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "config/Serialization.h"

namespace zorv::config::tool {
namespace {

using boost::property_tree::ptree;

[[noreturn]] void refuse(const std::filesystem::path& file, const std::string& reason) {
    throw std::runtime_error(file.string() + ": " + reason);
}

// A key holding a non-empty text (no children).
bool hasText(const ptree& document, const char* key) {
    auto child = document.get_child_optional(key);
    return child && child->empty() && !child->data().empty();
}

}  // namespace

ptree readJsonFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) refuse(file, std::string("cannot read: ") + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return serialization::fromJson(text.str());
    } catch (const std::exception& e) {
        refuse(file, e.what());
    }
}

std::string nodeDocumentText(const ptree& document, const std::filesystem::path& file) {
    // The size counts direct children, so with both keys present a third key, or a repeated one,
    // makes it 3 and the document is refused.
    if (!hasText(document, "className") || !document.get_child_optional("node") || document.size() != 2)
        refuse(file, "not a node document (expected exactly \"className\" and \"node\")");
    return serialization::toJson(document);
}

std::string metadataInstanceName(const ptree& document, const std::filesystem::path& file) {
    for (const char* key : {"instanceName", "className", "typeName"})
        if (!hasText(document, key)) refuse(file, std::string("not a metadata document (no \"") + key + "\")");
    return document.get<std::string>("instanceName");
}

std::string displayText(const std::string& stored) {
    ptree document = serialization::fromJson(stored);
    serialization::maskSecrets(document);
    return serialization::toJson(document);
}

void writePrivateFile(const std::filesystem::path& file, const std::string& text) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) refuse(file, std::string("cannot write: ") + std::strerror(errno));
    // An existing file keeps its mode through O_CREAT: narrow it before the text goes in.
    bool ok = ::fchmod(fd, 0600) == 0;
    for (std::size_t written = 0; ok && written < text.size();) {
        // write may take fewer bytes than asked: if it takes 4 of 10, the next round continues at
        // offset 4. A call interrupted by a signal is repeated.
        ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        ok = count >= 0;
        if (ok) written += static_cast<std::size_t>(count);
    }
    // Saved before close, which can overwrite errno. A failing close is reported only when nothing
    // failed earlier, so the user sees the first cause.
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) refuse(file, std::string("cannot write: ") + std::strerror(error));
}

}  // namespace zorv::config::tool
