// Small text helpers of the branding and the launcher.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// `text` with every occurrence of `from` replaced by `to`, left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// Whole lines: cut at every "\n", one "\r" before it dropped; a last line without "\n"
// counts, no empty line follows a final "\n".
std::vector<std::string_view> whole_lines(std::string_view text);

// Lines with their ends: each piece keeps its own "\n".
std::vector<std::string_view> lines_with_ends(std::string_view text);

}  // namespace korvel
