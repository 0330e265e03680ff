#pragma once
// The set of existing data point paths as a tree in memory, one node per path segment (the key:
// the segment exactly as in the URI path, not decoded, case kept; children in insertion order).
// Data points are the childless nodes: inserting a path that exists (also as an ancestor)
// changes nothing, deleting a node removes its subtree and prunes ancestors left childless.
// Data point paths never contain ".", which is the tree's own path separator.
//
// Threading: every public operation holds m_mutex_directory while it reads or changes the tree.
// Glob patterns are converted and compiled before the lock is taken; the callbacks of VisitIf
// run under it and must not call this tree.

#include <boost/property_tree/ptree.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kesh/Uri.h"
#include "qevVimoExport.h"

namespace zorv::vimo::impl {

class QEV_VIMO_VISIBLE QevVimoDirectoryTree {
public:
    using Uri = zorv::kesh::Uri;
    using DirectoryTree = boost::property_tree::ptree;

    // Value of a node inserted as a data point (ancestors made on the way have an empty value).
    static inline const std::string NODE_VALUE_FOR_DATAPOINT = "datapoint=true";
    // What Next returns past the end of a pattern.
    static constexpr char EOL = 0;

    // A URI without a path raises QevVimoDpUndefinedException (both).
    void InsertDataPointUriInDirectory(const Uri& uri);
    void DeleteDataPointUriFromDirectory(const Uri& uri);
    // InsertDataPointUriInDirectory of a URI with this path (the empty path is the root: nothing
    // changes), for callers that have the path without a URI.
    void InsertDataPointPath(std::string_view uri_path);

    // Child URI text ("qev.vimo://" + uri_path + "/" + key) -> the child is a data point. A missing
    // path gives an empty map; a child text that is not a URI raises the URI syntax error.
    std::map<std::string, bool> GetChildren(const std::string& uri_path);

    // The data points ("qev.vimo://" + path) whose path matches a glob pattern as a whole, in
    // depth-first order, each once. The patterns' paths are percent-decoded first ("Uri decode
    // error for uri: ..." on a bad escape); a malformed glob raises QevVimoException naming the
    // fault. Glob: "**" any text, "*" any text within a segment, "?" one character but "/",
    // "^" any one character, "{a,b}" alternatives (not nested), "[...]" a class ("!" negates,
    // ranges with "-"; never the "/"), "\" takes the next character literally.
    std::vector<Uri> GetDatapointsUris(const std::vector<Uri>& uris);

    // Depth first, siblings in insertion order: visitor(uri) for each data point that
    // predicate(uri) accepts. An empty callback raises std::bad_function_call at the first data point.
    void VisitIf(std::function<void(Uri)>& visitor, std::function<bool(Uri)>& predicate);

    void Clear();

private:
    static std::string ToRegexPattern(const std::string& glob_pattern);
    static bool IsRegexMeta(char c);
    static bool IsGlobMeta(char c);
    static char Next(const std::string& glob, size_t i);

    std::mutex m_mutex_directory;
    DirectoryTree m_datapoint_directory;
    // GetDatapointsUris' selected texts, end to end, and where each ends; under the mutex. Kept
    // between calls, so that a large selection does not allocate and fault in fresh pages for
    // them every time (it holds about 35 bytes per data point of the largest selection).
    std::string m_selected_texts;
    std::vector<size_t> m_selected_ends;
};

}  // namespace zorv::vimo::impl
