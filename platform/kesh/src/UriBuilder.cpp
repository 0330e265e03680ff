#include "kesh/Uri.h"

#include <utility>

namespace zorv::kesh {

UriBuilder& UriBuilder::scheme(std::string scheme) {
    scheme_ = std::move(scheme);
    return *this;
}

UriBuilder& UriBuilder::authority(std::string authority) {
    authority_ = std::move(authority);
    return *this;
}

UriBuilder& UriBuilder::path(std::string path) {
    path_ = std::move(path);
    return *this;
}

UriBuilder& UriBuilder::query(std::string query) {
    query_ = std::move(query);
    return *this;
}

UriBuilder& UriBuilder::fragment(std::string fragment) {
    fragment_ = std::move(fragment);
    return *this;
}

Uri UriBuilder::uri() const {
    std::string text = scheme_ + ':';
    if (authority_) {
        text += "//" + *authority_;
    }
    text += path_;
    if (query_) {
        text += '?' + *query_;
    }
    if (fragment_) {
        text += '#' + *fragment_;
    }
    Uri uri(text);
    // A part may be valid text on its own and still change meaning once joined (a path "a/b"
    // after an authority, a path "//x" without one, a "#" inside the query): check read-back.
    const bool same = uri.scheme() == scheme_ && uri.has_authority() == authority_.has_value() &&
                      uri.authority() == authority_.value_or("") && uri.path() == path_ &&
                      uri.has_query() == query_.has_value() && uri.query() == query_.value_or("") &&
                      uri.has_fragment() == fragment_.has_value() &&
                      uri.fragment() == fragment_.value_or("");
    if (!same) {
        throw uri_syntax_error("URI \"" + text +
                               "\" does not read back as the parts it was built from");
    }
    return uri;
}

}  // namespace zorv::kesh
