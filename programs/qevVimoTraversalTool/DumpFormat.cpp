/*
 * Converts between the parts of a dump line and its text, and renders vectors, bytes and strings
 * as value text. FormatDumpLine escapes the value and joins the four fields; ParseDumpLine cuts
 * them apart again and unescapes the value. The round trip gives back the same fields as long as
 * the URI, quality and time stamp hold no separator, since only the value is escaped and only it
 * may contain one.
 */
#include "DumpFormat.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "qevVimoUtil.h"

namespace zorv::vimo::app {

namespace {
constexpr char SEPARATOR = '|';
}

QevVimoDpQuality ToQuality(const std::string& text) {
    const std::string lower = QevVimoUtil::ToLower(text);
    if (lower == "bad") return QevVimoDpQuality::BAD;
    if (lower == "ok") return QevVimoDpQuality::OK;
    if (lower == "suspect") return QevVimoDpQuality::SUSPECT;
    throw std::invalid_argument("Invalid quality argument: " + text);
}

bool IsUriMatch(const std::string& uri, const SearchCriteria& criteria) {
    for (const auto& filter : criteria.uri_filters)
        if (std::regex_match(uri, filter)) return true;
    return false;
}

std::string EscapeValue(const std::string& value) {
    if (value.find_first_of("\\\n") == std::string::npos) return value;
    std::string escaped;
    escaped.reserve(value.size() + 8);
    for (char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

std::string UnescapeValue(const std::string& text) {
    if (text.find('\\') == std::string::npos) return text;
    std::string value;
    value.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The zero character stands for "nothing follows"; it matches neither escape, so a
        // backslash at the end is kept.
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        // An escape is consumed as a pair, from left to right. Two backslashes and an n therefore
        // read as one backslash and an n, not as a backslash and a line feed.
        if (text[i] == '\\' && (next == '\\' || next == 'n')) {
            value += next == 'n' ? '\n' : '\\';
            ++i;
        } else {
            value += text[i];
        }
    }
    return value;
}

std::string FormatDumpLine(const DumpLine& line) {
    std::string text;
    // The 4 covers three separators and the line feed; escaping can make the text longer, and the
    // string then grows by itself.
    text.reserve(line.uri.size() + line.quality.size() + line.value.size() + line.timestamp.size() + 4);
    text.append(line.uri).append(1, SEPARATOR).append(line.quality).append(1, SEPARATOR);
    text.append(EscapeValue(line.value)).append(1, SEPARATOR).append(line.timestamp).append(1, '\n');
    return text;
}

DumpLine ParseDumpLine(const std::string& text, size_t line_number) {
    const size_t first = text.find(SEPARATOR);
    // Without a first separator no second search is made: npos + 1 wraps to 0 and would start
    // again at the beginning.
    const size_t second = first == std::string::npos ? first : text.find(SEPARATOR, first + 1);
    const size_t last = text.rfind(SEPARATOR);
    // With exactly two separators the last one is the second, which leaves only three fields.
    if (second == std::string::npos || last == second)
        throw std::invalid_argument("Line " + std::to_string(line_number) +
                                    " invalid. Should be 4 elements (uri, quality, data point value, timestamp)");
    // For a|ok|x|y|t the separators used are at 1, 4 and 8, so the value is the three characters
    // from 5, x|y, and the time stamp is t.
    return DumpLine{text.substr(0, first), text.substr(first + 1, second - first - 1),
                    UnescapeValue(text.substr(second + 1, last - second - 1)), text.substr(last + 1)};
}

template <class T>
std::string ConvertValueToStr(const std::vector<T>& values, size_t width) {
    std::ostringstream text;
    text << "[";
    size_t row_left = 0;
    bool row_starts = true;
    for (size_t i = 0; i < values.size(); ++i) {
        if (width > 0 && row_starts) {
            text << "[";
            row_left = width;
            row_starts = false;
        }
        text << values[i];
        // row_left still counts the element just written, so 1 means it ends the row. With width 3
        // it runs 3, 2, 1 and is set anew when the next row opens.
        if (width > 0 && row_left == 1) {
            text << "]";
            row_starts = true;
        }
        if (i + 1 < values.size()) text << ",";
        if (width > 0) --row_left;
    }
    text << "]";
    return text.str();
}

// The template's body is in this file, so other files can link only these element types; a further
// one needs its line here. Callers using int32_t and int64_t rely on these being int and long, as
// on 64-bit Linux.
template std::string ConvertValueToStr<int>(const std::vector<int>&, size_t);
template std::string ConvertValueToStr<long>(const std::vector<long>&, size_t);
template std::string ConvertValueToStr<float>(const std::vector<float>&, size_t);
template std::string ConvertValueToStr<double>(const std::vector<double>&, size_t);

std::string BinaryToStr(const std::vector<uint8_t>& bytes) {
    std::string text;
    text.reserve(bytes.size() * 5);
    // Each byte takes five characters and the terminator, which fits in 8. Bytes 1 and 255 give
    // 0x01 0xff with a blank after the last one too.
    char byte[8];
    for (uint8_t b : bytes) {
        std::snprintf(byte, sizeof(byte), "0x%02x ", b);
        text += byte;
    }
    return text;
}

// An empty list gives [], while a list of one empty string gives [''], so the two stay distinct.
std::string StringsToStr(const std::vector<std::string>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ",";
        text.append("'").append(values[i]).append("'");
    }
    return text + "]";
}

}  // namespace zorv::vimo::app
