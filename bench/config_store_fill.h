#pragma once
// Fills a configuration store with many data point nodes quickly, for the benchmarks: the first
// node is saved through the configuration client and its document is the template of the others,
// which are written straight into the store's documented layout (config/QevConfigStore.h):
//   <root>/<storage>/node/<node name>/1 and an empty <root>/<storage>/class/QevVimoDataPointInfo/<node name>.
// Saving each through the client takes the store's write lock per node: far too slow for 100,000.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "TemporaryConfigStore.h"
#include "config/QevConfigStore.h"
#include "qevVimoGlobal.h"

namespace zorv::vimo::bench {

inline void WriteWholeFile(const std::string& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::close(fd) != 0)
        throw std::runtime_error("cannot write " + file);
}

// The folder of the node documents in the store under `root`, in the current target storage.
inline std::string NodeFolder(const std::string& root) {
    return root + "/" + QevVimoGlobal::GetTargetConfigStorage() + "/node";
}

// The node name of a data point path ("/a/b" -> "vimo___datapoints___a___b"), as the store names it.
inline std::string NodeNameOfDataPoint(const std::string& path) {
    return zorv::config::QevConfigStore::nodeDocument(
               zorv::kesh::Uri(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix() + path))
        .name;
}

// Stores a node naming `instance_name` for each data point path ("/a/b") in the store under
// `root` (the current QEV_CONFIG_DIR), in the current target storage.
inline void WriteDataPointNodes(const std::string& root, const std::vector<std::string>& paths,
                                const std::string& instance_name) {
    if (paths.empty()) return;
    const std::string storage = root + "/" + QevVimoGlobal::GetTargetConfigStorage();
    const std::string class_folder = storage + "/class/" + zorv::config::QevConfigStore::DATA_POINT_CLASS + "/";
    auto json_of = [](const std::string& path) {  // the URI as the document writes it, "/" escaped
        std::string json;
        for (char c : "qev.vimo://" + path) json += c == '/' ? std::string("\\/") : std::string(1, c);
        return json;
    };
    testing::TemporaryConfigStore::SaveDataPointNode(zorv::kesh::Uri("qev.vimo://" + paths[0]), instance_name);
    std::ifstream in(NodeFolder(root) + "/" + NodeNameOfDataPoint(paths[0]) + "/1", std::ios::binary);
    const std::string sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = sample.find(json_of(paths[0]));
    if (at == std::string::npos) throw std::runtime_error("the sample node does not name its URI");
    for (size_t i = 1; i < paths.size(); ++i) {
        std::string text = sample;
        text.replace(at, json_of(paths[0]).size(), json_of(paths[i]));
        const std::string name = NodeNameOfDataPoint(paths[i]);
        const std::string folder = NodeFolder(root) + "/" + name;
        if (::mkdir(folder.c_str(), 0777) != 0) throw std::runtime_error("cannot create " + folder);
        WriteWholeFile(folder + "/1", text);
        WriteWholeFile(class_folder + name, "");
    }
}

}  // namespace zorv::vimo::bench
