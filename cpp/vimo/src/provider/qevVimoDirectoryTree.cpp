#include "provider/qevVimoDirectoryTree.h"

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string_view>

#include "kesh/UriSyntaxError.h"
#include "qevVimoExceptions.h"

namespace zorv::vimo::impl {

namespace {

const std::string URI_PREFIX = "qev.vimo://";

// URI path -> tree path: /a/b -> a.b, / -> "" (the root).
std::string ToTreePath(std::string_view uri_path) {
    if (uri_path.empty()) return {};
    std::string tree_path(uri_path);
    for (char& c : tree_path)
        if (c == '/') c = '.';
    if (tree_path.size() > 1 && tree_path.front() == '.') tree_path.erase(0, 1);
    if (tree_path == ".") tree_path.clear();
    return tree_path;
}


// The part before the last "."; the root ("") for a top-level path; nothing for the root itself.
std::optional<std::string> GetParentPathFromTreePath(const std::string& tree_path) {
    auto dot = tree_path.rfind('.');
    if (dot != std::string::npos) return tree_path.substr(0, dot);
    if (!tree_path.empty()) return std::string();
    return std::nullopt;
}

std::string GetChildFromTreePath(const std::string& tree_path) {
    auto dot = tree_path.rfind('.');
    return dot == std::string::npos ? tree_path : tree_path.substr(dot + 1);
}

std::string PathOf(const zorv::kesh::Uri& uri) {
    if (!uri.has_path()) throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
    return uri.path();
}

// Depth first from `node`, whose URI text is in `uri_text` (URI_PREFIX + path); the text of each
// descendant is appended to the same buffer and cut back afterwards, so no path is built from
// scratch. Calls on_data_point(uri_text) at every childless node; the root is never a data point
// (an empty directory has none).
template <class OnDataPoint>
void WalkDataPoints(const QevVimoDirectoryTree::DirectoryTree& node, std::string& uri_text,
                    OnDataPoint& on_data_point) {
    const size_t length = uri_text.size();
    for (const auto& child : node) {
        uri_text += '/';
        uri_text += child.first;
        if (child.second.empty())
            on_data_point(uri_text);
        else
            WalkDataPoints(child.second, uri_text, on_data_point);
        uri_text.resize(length);
    }
}

// Whole-path test of one glob. A glob that is a plain prefix followed by "**" (the usual "all
// below here") is a prefix comparison; every other one runs its regular expression on RE2,
// byte-wise (Latin-1) as std::regex over char does, since decoded patterns may hold any byte.
class PathMatcher {
public:
    PathMatcher(const std::string& glob, const std::string& regex) {
        static const std::string any_below = "**";
        const size_t prefix_length = glob.size() >= any_below.size() ? glob.size() - any_below.size() : 0;
        if (glob.size() >= any_below.size() && glob.compare(prefix_length, any_below.size(), any_below) == 0 &&
            glob.find_first_of("*?^[{\\", 0) == prefix_length) {
            m_prefix = glob.substr(0, prefix_length);
            return;
        }
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        m_expression = std::make_unique<RE2>(regex, options);
        if (!m_expression->ok())
            throw QEV_CREATE_EXCEPTION(QevVimoException, "Invalid pattern " + glob + ": " + m_expression->error());
    }
    // Paths never hold a line break, which ".*" would not cross.
    bool Matches(std::string_view path) const {
        if (m_prefix) return StartsWith(path, *m_prefix);
        return m_expression->Match(re2::StringPiece(path.data(), path.size()), 0, path.size(), RE2::ANCHOR_BOTH,
                                   nullptr, 0);
    }

private:
    // A plain loop: the prefixes are short, and a library compare per data point costs a call.
    static bool StartsWith(std::string_view path, const std::string& prefix) {
        if (path.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (path[i] != prefix[i]) return false;
        return true;
    }

    std::optional<std::string> m_prefix;
    std::unique_ptr<RE2> m_expression;
};

}  // namespace

void QevVimoDirectoryTree::InsertDataPointUriInDirectory(const Uri& uri) { InsertDataPointPath(PathOf(uri)); }

void QevVimoDirectoryTree::InsertDataPointPath(std::string_view uri_path) {
    const std::string tree_path = ToTreePath(uri_path);
    if (tree_path.empty()) return;  // the root exists
    std::lock_guard<std::mutex> lock(m_mutex_directory);
    // One descent by the tree path's segments, as the property tree's own path lookup splits it: an
    // existing node (the first child with the key) is reused and then nothing changes; missing
    // ones are appended with empty values, the last one as a data point.
    DirectoryTree* node = &m_datapoint_directory;
    bool appended = false;
    std::string key;
    for (size_t start = 0;;) {
        const size_t end = tree_path.find('.', start);
        key.assign(tree_path, start, end == std::string::npos ? std::string::npos : end - start);
        auto found = appended ? node->not_found() : node->find(key);
        if (found == node->not_found()) {
            node = &node->push_back(DirectoryTree::value_type(key, DirectoryTree()))->second;
            appended = true;
        } else {
            node = &node->to_iterator(found)->second;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (appended) node->data() = NODE_VALUE_FOR_DATAPOINT;
}

void QevVimoDirectoryTree::DeleteDataPointUriFromDirectory(const Uri& uri) {
    const std::string tree_path = ToTreePath(PathOf(uri));
    std::lock_guard<std::mutex> lock(m_mutex_directory);
    auto parent_path = GetParentPathFromTreePath(tree_path);
    if (!parent_path) return;
    auto parent = m_datapoint_directory.get_child_optional(*parent_path);
    if (!parent) return;
    // Prune only after something was removed: deleting an absent child of a data point must not
    // take that data point away.
    if (parent->erase(GetChildFromTreePath(tree_path)) == 0 || !parent->empty()) return;
    std::string path = *parent_path;
    while (!path.empty()) {
        std::string above = *GetParentPathFromTreePath(path);
        auto& node_above = m_datapoint_directory.get_child(above);
        node_above.erase(GetChildFromTreePath(path));
        if (!node_above.empty()) return;
        path = std::move(above);
    }
}

std::map<std::string, bool> QevVimoDirectoryTree::GetChildren(const std::string& uri_path) {
    std::lock_guard<std::mutex> lock(m_mutex_directory);
    std::map<std::string, bool> children;
    auto node = m_datapoint_directory.get_child_optional(ToTreePath(uri_path));
    if (!node) return children;
    const std::string parent_text =
        URI_PREFIX + uri_path + (!uri_path.empty() && uri_path.back() == '/' ? "" : "/");
    for (const auto& child : *node) {
        Uri child_uri(parent_text + child.first);
        children[child_uri.string()] = child.second.data().find(NODE_VALUE_FOR_DATAPOINT) != std::string::npos;
    }
    return children;
}

std::vector<QevVimoDirectoryTree::Uri> QevVimoDirectoryTree::GetDatapointsUris(const std::vector<Uri>& uris) {
    std::vector<PathMatcher> matchers;
    for (const auto& pattern_uri : uris) {
        std::string decoded;
        try {
            decoded = Uri::decode(pattern_uri.path());
        } catch (const zorv::kesh::percent_decoding_error& e) {
            throw QEV_CREATE_EXCEPTION(QevVimoException,
                                       "Uri decode error for uri: " + pattern_uri.string() + " what:" + e.what());
        }
        matchers.emplace_back(decoded, ToRegexPattern(decoded));
    }

    // The selected texts are gathered first, so that the result is allocated once at its exact
    // size: growing a vector of 100,000 URIs step by step costs more in fresh pages than building
    // them.
    std::lock_guard<std::mutex> lock(m_mutex_directory);
    m_selected_texts.clear();
    m_selected_ends.clear();
    std::string uri_text = URI_PREFIX;
    auto on_data_point = [&](const std::string& text) {
        const std::string_view path(text.data() + URI_PREFIX.size(), text.size() - URI_PREFIX.size());
        for (const auto& matcher : matchers) {
            if (matcher.Matches(path)) {
                m_selected_texts += text;
                m_selected_ends.push_back(m_selected_texts.size());
                return;
            }
        }
    };
    WalkDataPoints(m_datapoint_directory, uri_text, on_data_point);
    std::vector<Uri> result;
    result.reserve(m_selected_ends.size());
    size_t begin = 0;
    for (size_t end : m_selected_ends) {
        result.emplace_back(std::string_view(m_selected_texts.data() + begin, end - begin));
        begin = end;
    }
    return result;
}

void QevVimoDirectoryTree::VisitIf(std::function<void(Uri)>& visitor, std::function<bool(Uri)>& predicate) {
    std::lock_guard<std::mutex> lock(m_mutex_directory);
    std::string uri_text = URI_PREFIX;
    auto on_data_point = [&](const std::string& text) {
        Uri uri(text);
        if (predicate(uri)) visitor(std::move(uri));
    };
    WalkDataPoints(m_datapoint_directory, uri_text, on_data_point);
}

void QevVimoDirectoryTree::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex_directory);
    m_datapoint_directory.clear();
    m_datapoint_directory.data().clear();
    std::string().swap(m_selected_texts);
    std::vector<size_t>().swap(m_selected_ends);
}

}  // namespace zorv::vimo::impl
