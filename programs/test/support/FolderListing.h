#pragma once
// The names in a folder, sorted: what the program tests compare to see which files a run left.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace zorv::vimo::testing {

inline std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zorv::vimo::testing
