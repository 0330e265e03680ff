#pragma once
// Looking at the files of the local-file provider from outside it.

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

namespace zorv::vimo::testing {

// Where the local-file provider keeps the value of `key`.
inline std::string LocalFileOf(const std::string& key) { return "/tmp/_qevvimo_tmp_" + key + "_v1"; }

// Whether anything (a dangling link included) exists at `path`.
inline bool PathExists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// The bytes of a file; empty when it cannot be read.
inline std::string FileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zorv::vimo::testing
