// Glob pattern -> ECMAScript regular expression (whole-path match).

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "provider/qevVimoDirectoryTree.h"
#include "qevVimoExceptions.h"

namespace zorv::vimo::impl {

namespace {

// One class member or range, bounds compared as signed bytes.
using ClassRange = std::pair<signed char, signed char>;

// Writes one byte as a two-digit hex escape, so that a class bound such as "]", "^", "-" or "\"
// cannot be read as bracket syntax. The unsigned parameter keeps "%02x" at two digits: four
// characters and the ending null fill the buffer of 5.
void AppendHex(std::string& out, unsigned char c) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
}

void AppendRange(std::string& out, signed char low, signed char high) {
    AppendHex(out, static_cast<unsigned char>(low));
    if (high != low) {
        out += '-';
        AppendHex(out, static_cast<unsigned char>(high));
    }
}

// A range of signed bytes as unsigned bracket ranges (a range across 0 becomes two), without "/":
// a class never matches the separator, even through a range such as "+-0".
void AppendClassRange(std::string& out, ClassRange range) {
    auto [low, high] = range;
    // Bytes from 0x80 up are negative as signed char but sort above ASCII as unsigned. So -3 to 5
    // gives \xfd-\xff here, and the rest, 0 to 5, goes on to the separator check.
    if (low < 0 && high >= 0) {
        AppendRange(out, low, -1);
        low = 0;
    }
    if (low <= '/' && '/' <= high) {
        // "+-0" is 43 to 48 with "/" at 47, so it is written as \x2b-\x2e and \x30.
        if (low < '/') AppendRange(out, low, '/' - 1);
        if (high > '/') AppendRange(out, '/' + 1, high);
        return;
    }
    AppendRange(out, low, high);
}

}  // namespace

// "*", "?" and "\" are absent because IsGlobMeta has them; the escape branch of ToRegexPattern
// asks both.
bool QevVimoDirectoryTree::IsRegexMeta(char c) {
    switch (c) {
        case '.': case '^': case '$': case '+': case '{': case '[': case ']': case '|': case '(': case ')':
            return true;
        default:
            return false;
    }
}

bool QevVimoDirectoryTree::IsGlobMeta(char c) { return c == '*' || c == '?' || c == '\\'; }

// Lets ToRegexPattern peek past the end of the glob without a bounds check of its own.
char QevVimoDirectoryTree::Next(const std::string& glob, size_t i) { return i < glob.size() ? glob[i] : EOL; }

std::string QevVimoDirectoryTree::ToRegexPattern(const std::string& glob_pattern) {
    const std::string& glob = glob_pattern;
    std::string regex = "^";
    bool in_group = false;
    for (size_t i = 0; i < glob.size(); ++i) {
        const char c = glob[i];
        switch (c) {
            case '*':
                // Stars are taken in pairs, so "***" gives ".*" and then "[^/]*".
                if (Next(glob, i + 1) == '*') {
                    regex += ".*";
                    ++i;
                } else {
                    regex += "[^/]*";
                }
                break;
            case '?':
                regex += "[^/]";
                break;
            case '/':
                regex += '/';
                break;
            case '^':
                // Outside a class a bare "^" stands for one character and, unlike "?", may match
                // the separator.
                regex += '.';
                break;
            case '{':
                if (in_group) throw QEV_CREATE_EXCEPTION(QevVimoException, "Cannot nest groups");
                regex += "(?:(?:";
                in_group = true;
                break;
            case ',':
                // Each alternative has its own group, so an empty one is valid: "{a,}" gives
                // (?:(?:a)|(?:)), which also matches nothing at all.
                regex += in_group ? ")|(?:" : ",";
                break;
            case '}':
                regex += in_group ? "))" : "}";
                in_group = false;
                break;
            case '\\': {
                if (i + 1 >= glob.size()) throw QEV_CREATE_EXCEPTION(QevVimoException, "No character to escape");
                const char escaped = glob[++i];
                // The backslash is kept only where the regex needs it. "\d" therefore becomes a
                // plain "d" and not the regex class for digits.
                if (IsGlobMeta(escaped) || IsRegexMeta(escaped)) regex += '\\';
                regex += escaped;
                break;
            }
            case '[': {
                size_t j = i + 1;
                bool negated = false;
                std::vector<ClassRange> members;
                if (Next(glob, j) == '^') {
                    // Only "!" negates a class. A leading "^" is an ordinary member, so "[^a]"
                    // matches "^" or "a".
                    members.emplace_back('^', '^');
                    ++j;
                } else {
                    if (Next(glob, j) == '!') {
                        negated = true;
                        ++j;
                    }
                    if (Next(glob, j) == '-') {
                        members.emplace_back('-', '-');
                        ++j;
                    }
                }
                bool after_single_member = false;  // a "-" here forms a range
                bool closed = false;
                while (!closed) {
                    if (j >= glob.size()) throw QEV_CREATE_EXCEPTION(QevVimoException, "Missing ']");
                    const char member = glob[j];
                    if (member == ']') {
                        closed = true;
                    } else if (member == '/') {
                        throw QEV_CREATE_EXCEPTION(QevVimoException, "Explicit 'name separator' in class");
                    } else if (member == '-' && Next(glob, j + 1) == ']' && j + 1 < glob.size()) {
                        // A "-" just before the "]" is literal: "[a-]" matches "a" or "-".
                        members.emplace_back('-', '-');
                        closed = true;
                        ++j;
                    } else if (member == '-') {
                        // A range cannot start from the end of another one, so "[a-c-e]" is
                        // refused at its second "-".
                        if (!after_single_member) throw QEV_CREATE_EXCEPTION(QevVimoException, "Invalid range");
                        if (j + 1 >= glob.size()) throw QEV_CREATE_EXCEPTION(QevVimoException, "Missing ']");
                        const auto high = static_cast<signed char>(glob[j + 1]);
                        if (high == '/')
                            throw QEV_CREATE_EXCEPTION(QevVimoException, "Explicit 'name separator' in class");
                        // The last member becomes the low bound of the range. Equal bounds pass,
                        // while "[z-a]" throws.
                        if (high < members.back().first) throw QEV_CREATE_EXCEPTION(QevVimoException, "Invalid range");
                        members.back().second = high;
                        after_single_member = false;
                        ++j;
                    } else {
                        members.emplace_back(member, member);
                        after_single_member = true;
                    }
                    if (!closed) ++j;
                }
                // j stands on the closing "]", which the loop's own ++i then steps over.
                i = j;
                if (negated) {
                    // The separator is excluded first, so "[!a]" cannot match "/" and "[!]"
                    // becomes "[^/]".
                    regex += "[^/";
                    for (const auto& range : members) AppendClassRange(regex, range);
                    regex += ']';
                } else if (members.empty()) {
                    regex += "\\b\\B";  // "[]" matches nothing
                } else {
                    std::string ranges;
                    for (const auto& range : members) AppendClassRange(ranges, range);
                    // "[/]" cannot happen, but a range may have held only the separator.
                    regex += ranges.empty() ? "\\b\\B" : "[" + ranges + "]";
                }
                break;
            }
            default:
                if (IsRegexMeta(c)) regex += '\\';
                regex += c;
        }
    }
    // An open group would leave the parentheses of the regex unbalanced.
    if (in_group) throw QEV_CREATE_EXCEPTION(QevVimoException, "Missing '}");
    return regex + "$";
}

}  // namespace zorv::vimo::impl
