#pragma once
// Absolute URI (RFC 3986) and its builder. A scheme is required: "/a/b" and "a/b" are not URIs.
//
// A Uri is an immutable value: the text exactly as given plus the offsets of its components,
// found once by uriparser at construction. Components are returned as copies, exactly as written
// (no normalisation, no decoding); the path also as a view. Comparison and hashing use the text.
// Copies share the immutable text (a copy costs a reference count, no allocation); concurrent use
// of const members and copies from several threads is safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "kesh/PercentDecode.h"
#include "kesh/UriSyntaxError.h"

namespace zorv::kesh {

class Uri {
public:
    // The empty URI: empty() is true, every has_...() is false.
    Uri() = default;

    // Parses `text`; raises uri_syntax_error when it is not a URI (the empty text included).
    explicit Uri(std::string text);
    explicit Uri(std::string_view text);
    explicit Uri(const char* text);

    bool empty() const noexcept { return !text_; }
    // The text exactly as given.
    const std::string& string() const noexcept { return text_ ? *text_ : EmptyText(); }

    bool has_scheme() const noexcept { return !empty(); }
    std::string scheme() const;

    // "x:/a" has no authority; "x:///a" has an empty one; "x://u@h:80/a" has "u@h:80".
    bool has_authority() const noexcept { return authority_.present(); }
    std::string authority() const;

    // The path is always there in RFC terms; has_path() tells whether it is non-empty.
    bool has_path() const noexcept { return path_.begin != path_.end; }
    std::string path() const;
    // The same, as a view of the text: for callers that only pass it on while the Uri lives.
    std::string_view path_view() const noexcept { return view(path_); }

    // True when the "?" (or "#") is there, even with nothing after it.
    bool has_query() const noexcept { return query_.present(); }
    std::string query() const;
    bool has_fragment() const noexcept { return fragment_.present(); }
    std::string fragment() const;

    // Same as percent_decode.
    static std::string decode(std::string_view text) { return percent_decode(text); }

private:
    // Offsets into the text, 32 bits wide: a URI is small, and a selection can hold 100,000.
    struct Range {
        static constexpr std::uint32_t npos = UINT32_MAX;
        std::uint32_t begin = npos;
        std::uint32_t end = npos;
        bool present() const noexcept { return begin != npos; }
        static Range of(std::size_t begin, std::size_t end) noexcept {
            return {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
        }
    };

    // Finds the components of `text`; raises uri_syntax_error when it is no URI.
    void Parse(const std::string& text);
    std::string slice(Range range) const;
    std::string_view view(Range range) const noexcept {
        if (!range.present() || !text_) return {};
        return std::string_view(text_->data() + range.begin, range.end - range.begin);
    }
    static const std::string& EmptyText() noexcept {
        static const std::string empty;
        return empty;
    }

    std::shared_ptr<const std::string> text_;  // null: the empty URI (never an empty text)
    Range scheme_;
    Range authority_;
    Range path_{0, 0};
    Range query_;
    Range fragment_;
};

inline bool operator==(const Uri& a, const Uri& b) noexcept { return a.string() == b.string(); }
inline bool operator!=(const Uri& a, const Uri& b) noexcept { return a.string() != b.string(); }
inline bool operator<(const Uri& a, const Uri& b) noexcept { return a.string() < b.string(); }

inline std::ostream& operator<<(std::ostream& out, const Uri& uri) { return out << uri.string(); }

// Assembles a URI from parts given as already valid URI text: nothing is percent-encoded.
// Example: scheme "qev.vimo", authority "" and path "/a/b" give "qev.vimo:///a/b".
// Not thread-safe; one builder per thread.
class UriBuilder {
public:
    UriBuilder& scheme(std::string scheme);
    // Empty string = empty authority ("//"); not calling it = no authority.
    UriBuilder& authority(std::string authority);
    UriBuilder& path(std::string path);
    // Empty string = "?" with nothing after it; not calling it = no query. Same for fragment.
    UriBuilder& query(std::string query);
    UriBuilder& fragment(std::string fragment);

    // Raises uri_syntax_error when the result does not parse, or parses into other parts than
    // the ones given (for instance path "a/b" after an authority would become part of it).
    Uri uri() const;

private:
    std::string scheme_;
    std::optional<std::string> authority_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace zorv::kesh

template <>
struct std::hash<zorv::kesh::Uri> {
    std::size_t operator()(const zorv::kesh::Uri& uri) const noexcept {
        return std::hash<std::string>()(uri.string());
    }
};
