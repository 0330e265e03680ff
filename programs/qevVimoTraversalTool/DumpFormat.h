#pragma once
// The dump file of the traversal tool and the selection both of its modes apply.
//
// One line per data point: URI, quality ("OK", "SUSPECT", "BAD"), value text and UTC time stamp
// text ("%FT%TZ"), joined by "|" and ended by a line feed. In every value "\" is written as "\\"
// and a line feed as "\n", so each value stays on its line and reads back exactly; a value holding
// neither is written as it is. A line is read back by position from both ends: the URI and the
// quality are the first two fields, the time stamp the last one, and the value everything in
// between, so a value holding "|" still reads correctly; a line of fewer than four fields is
// invalid.
//
// Pure functions of their arguments: any thread may call them.

#include <regex>
#include <string>
#include <vector>

#include "qevVimoDpQuality.h"

namespace zorv::vimo::app {

// What both modes select: data points of one quality whose whole URI text matches any filter.
struct SearchCriteria {
    QevVimoDpQuality quality = QevVimoDpQuality::OK;
    std::vector<std::regex> uri_filters;
};

// One dump line in its parts, the value as the data point holds it (not escaped).
struct DumpLine {
    std::string uri;
    std::string quality;
    std::string value;
    std::string timestamp;
};

// "ok", "suspect", "bad" in any letter case; anything else raises std::invalid_argument
// "Invalid quality argument: " + text.
QevVimoDpQuality ToQuality(const std::string& text);

// True when a filter matches the whole URI text (the first that does decides); false without filters.
bool IsUriMatch(const std::string& uri, const SearchCriteria& criteria);

// The value as the dump writes it ("\" as "\\", a line feed as "\n"), and back. Reading is lenient:
// a "\" before any other character, or at the end, stands for itself.
std::string EscapeValue(const std::string& value);
std::string UnescapeValue(const std::string& text);

// The line of one data point, line feed included.
std::string FormatDumpLine(const DumpLine& line);

// Splits a line (without its line feed) and unescapes its value; std::invalid_argument "Line " + n +
// " invalid. Should be 4 elements (uri, quality, data point value, timestamp)" for fewer than four
// fields.
DumpLine ParseDumpLine(const std::string& text, size_t line_number);

// Elements in "[" "]" joined by ","; with a width above 0 in rows of `width` elements, each row in
// "[" "]" (a last short row is closed by the final "]"). Streamed in the default format.
template <class T>
std::string ConvertValueToStr(const std::vector<T>& values, size_t width);

// "0x" and two lower-case hexadecimal digits per byte, each followed by a blank.
std::string BinaryToStr(const std::vector<uint8_t>& bytes);

// Each string between "'" quotes, joined by ",", in "[" "]".
std::string StringsToStr(const std::vector<std::string>& values);

}  // namespace zorv::vimo::app
