// UTF-8 text helpers.
//
// All functions take any bytes and never throw. "Characters" are Unicode scalar
// values. An invalid sequence is replaced by U+FFFD following the maximal-subpart
// rule: each maximal prefix of a valid sequence, and each lone byte that starts
// none, becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms, <= U+10FFFF).
bool utf8_valid(std::string_view s);

// `s` with every invalid sequence replaced by U+FFFD. Valid input comes back unchanged.
std::string utf8_sanitize(std::string_view s);

// Number of characters in `s`; each U+FFFD that utf8_sanitize would write counts as one.
size_t utf8_count(std::string_view s);

// The first `n` characters of utf8_sanitize(s); never splits a character.
std::string utf8_cut(std::string_view s, size_t n);

// One character of `s` at byte `i` (REQUIRES: i < s.size()): its code point, or nullopt
// for an invalid sequence; `len` gets the bytes it takes (the maximal subpart, at least
// one), so a loop over `s` steps as utf8_sanitize does.
std::optional<char32_t> utf8_decode(std::string_view s, size_t i, size_t& len);

// Text from outside as an error message may quote it: at most kEchoMaxChars characters
// of utf8_sanitize(s), with "…" when cut, so one huge input never becomes huge output.
inline constexpr size_t kEchoMaxChars = 200;
std::string echo_cut(std::string_view s);

// A path as text; parts that are not valid UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& p);

// Text from a peer made safe for a terminal, a log line or a notification: invalid
// UTF-8 becomes U+FFFD; each run of spaces and control characters (C0, DEL, C1, the
// line and paragraph separators, the directional overrides and isolates) becomes
// one space; the ends are trimmed; at most `max_chars` characters are kept. (A
// file name needs its own check as a path component on top of this.)
std::string clean_peer_text(std::string_view s, size_t max_chars);

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c);

// Appends the UTF-8 bytes of the code point `c` (no check that it is a scalar value).
void utf8_append(std::string& out, char32_t c);

// `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// `s` with A-Z as a-z and every other byte as it is, whatever the locale: for protocol
// words (header names, schemes, host names), not for user text.
std::string ascii_lower(std::string_view s);

}  // namespace korvel
