#include "kesh/Uri.h"

#include <array>
#include <new>
#include <string_view>
#include <uriparser/Uri.h>

namespace zorv::kesh {

namespace {

// Frees the parser's structures on every path out of the constructor.
struct ParsedUri {
    UriUriA uri{};
    ~ParsedUri() { uriFreeUriMembersA(&uri); }
};

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 pchar other than a percent-escape: unreserved, sub-delims, ":" and "@"; and "/".
// A table, since every data point URI is checked character by character.
constexpr std::array<bool, 256> pathCharacterTable() {
    std::array<bool, 256> allowed{};
    for (int c = 0; c < 256; ++c) allowed[c] = isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c));
    for (char c : std::string_view("-._~!$&'()*+,;=:@/")) allowed[static_cast<unsigned char>(c)] = true;
    return allowed;
}
constexpr std::array<bool, 256> kPathCharacters = pathCharacterTable();

bool isPathCharacter(char c) { return kPathCharacters[static_cast<unsigned char>(c)]; }

// End of the scheme when `text` is scheme "://" path, with an empty authority, a path of
// well-formed characters and escapes starting with "/", and no query or fragment (every data
// point URI); 0 otherwise. Such a text needs no general parse: its parts are known from here.
std::size_t simpleSchemeEnd(const std::string& text) {
    if (text.empty() || !isAlpha(text[0])) return 0;
    std::size_t i = 1;
    while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    const std::size_t scheme_end = i;
    if (text.size() < scheme_end + 4 || text[scheme_end] != ':' || text[scheme_end + 1] != '/' ||
        text[scheme_end + 2] != '/' || text[scheme_end + 3] != '/')
        return 0;
    for (i = scheme_end + 3; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return 0;
            i += 2;
        } else if (!isPathCharacter(text[i])) {
            return 0;
        }
    }
    return scheme_end;
}

}  // namespace

Uri::Uri(std::string_view text) : Uri(std::string(text)) {}

Uri::Uri(const char* text) : Uri(std::string(text ? text : "")) {}

Uri::Uri(std::string text) {
    Parse(text);
    // Shared once parsed: copies (a listener is handed one per call) cost no allocation.
    text_ = std::make_shared<const std::string>(std::move(text));
}

void Uri::Parse(const std::string& text) {
    if (text.empty()) {
        throw uri_syntax_error("invalid URI \"\": empty text");
    }
    if (text.size() >= Range::npos) {
        throw uri_syntax_error("invalid URI: longer than " + std::to_string(Range::npos - 1) + " characters");
    }
    if (const std::size_t scheme_end = simpleSchemeEnd(text)) {
        scheme_ = Range::of(0, scheme_end);
        authority_ = Range::of(scheme_end + 3, scheme_end + 3);
        path_ = Range::of(scheme_end + 3, text.size());
        return;
    }
    const char* const first = text.data();
    const char* const after_last = first + text.size();
    ParsedUri parsed;
    const char* error_pos = nullptr;
    const int rc = uriParseSingleUriExA(&parsed.uri, first, after_last, &error_pos);
    if (rc == URI_ERROR_MALLOC) {
        throw std::bad_alloc();
    }
    if (rc != URI_SUCCESS) {
        const auto offset = error_pos ? error_pos - first : 0;
        throw uri_syntax_error("invalid URI \"" + text + "\": unexpected character at offset " +
                               std::to_string(offset));
    }
    const UriUriA& u = parsed.uri;
    if (u.scheme.first == nullptr) {
        throw uri_syntax_error("invalid URI \"" + text + "\": no scheme");
    }

    // uriparser gives the scheme, query and fragment as ranges of the text. It has no range for
    // the whole authority (user-info, host and port are separate, and an empty host points
    // outside the text), so the authority and the path are the text between the delimiters.
    auto offset_of = [first](const char* p) { return static_cast<std::size_t>(p - first); };
    scheme_ = Range::of(0, offset_of(u.scheme.afterLast));
    if (u.query.first != nullptr) {
        query_ = Range::of(offset_of(u.query.first), offset_of(u.query.afterLast));
    }
    if (u.fragment.first != nullptr) {
        fragment_ = Range::of(offset_of(u.fragment.first), offset_of(u.fragment.afterLast));
    }
    // End of scheme ":" hier-part: the "?" or "#" that opens what follows, or the end.
    const std::size_t hier_end = query_.present()      ? query_.begin - 1
                                 : fragment_.present() ? fragment_.begin - 1
                                                       : text.size();
    std::size_t path_begin = scheme_.end + 1;  // after ':'
    if (u.hostText.first != nullptr) {
        // An authority is always introduced by "//" and ends at the path's first '/'.
        const std::size_t authority_begin = path_begin + 2;
        std::size_t authority_end = text.find('/', authority_begin);
        if (authority_end == std::string::npos || authority_end > hier_end) {
            authority_end = hier_end;
        }
        authority_ = Range::of(authority_begin, authority_end);
        path_begin = authority_end;
    }
    path_ = Range::of(path_begin, hier_end);
}

std::string Uri::slice(Range range) const { return std::string(view(range)); }

std::string Uri::scheme() const { return slice(scheme_); }
std::string Uri::authority() const { return slice(authority_); }
std::string Uri::path() const { return slice(path_); }
std::string Uri::query() const { return slice(query_); }
std::string Uri::fragment() const { return slice(fragment_); }

}  // namespace zorv::kesh
