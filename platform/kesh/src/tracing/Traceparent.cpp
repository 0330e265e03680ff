// W3C trace context "traceparent" text of a span.
#include <cstddef>
#include <cstdint>

#include "kesh/Tracing.h"

namespace zorv::kesh::tracing {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// "00-" + 32 + "-" + 16 + "-" + 2
constexpr std::size_t kTraceparentSize = 55;

// Appends two digits per byte, high half first: 0x4b becomes "4b".
void appendHex(std::string& out, const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out += kHexDigits[bytes[i] >> 4];
        out += kHexDigits[bytes[i] & 0x0f];
    }
}

// Lower-case hex only, as the format requires.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads 2 * count characters without checking the length of text, so the caller must pass at least
// that many. On a bad digit it returns false, with the bytes before it already written.
bool readHex(std::string_view text, std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // For "4b", high is 4 and low is 11, which gives 0x4b.
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace

// A null span or an invalid context gives an empty string, so a caller can test for empty before
// sending it.
std::string serializeSpan(const std::shared_ptr<Span>& span) {
    if (!span || !span->GetContext().IsValid()) {
        return {};
    }
    const SpanContext& context = span->GetContext();
    // A local copy gives the flags an address, so appendHex can read them as an array of one byte.
    const std::uint8_t flags = context.trace_flags();
    std::string out;
    out.reserve(kTraceparentSize);
    out += "00-";
    appendHex(out, context.trace_id().data(), context.trace_id().size());
    out += '-';
    appendHex(out, context.span_id().data(), context.span_id().size());
    out += '-';
    appendHex(out, &flags, 1);
    return out;
}

std::optional<SpanContext> parseTraceparent(std::string_view text) {
    // The size is tested first, which makes the fixed offsets here and below valid: trace id from
    // 3, dash at 35, span id from 36, dash at 52, flags from 53. Version "00" is the one accepted.
    if (text.size() != kTraceparentSize || text.substr(0, 3) != "00-" || text[35] != '-' ||
        text[52] != '-') {
        return std::nullopt;
    }
    TraceId trace_id{};
    SpanId span_id{};
    std::uint8_t flags = 0;
    if (!readHex(text.substr(3, 32), trace_id.data(), trace_id.size()) ||
        !readHex(text.substr(36, 16), span_id.data(), span_id.size()) ||
        !readHex(text.substr(53, 2), &flags, 1)) {
        return std::nullopt;
    }
    SpanContext context(trace_id, span_id, flags);
    // Well-formed hex is not enough: an all-zero trace id or span id passes readHex and is turned
    // down here.
    if (!context.IsValid()) {
        return std::nullopt;
    }
    return context;
}

}  // namespace zorv::kesh::tracing
