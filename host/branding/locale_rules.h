// The product's names in the browser's localisation texts (Fluent, property and DTD
// files): brand terms and keys set to the product's names, the word Firefox replaced
// outside comments, and a few texts of the about dialog, the settings page and two
// site-permission prompts rewritten (Russian for entries under "/ru/", English else).
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

std::string brand_ftl_rule(std::string_view text);
std::string patch_brand_properties(std::string_view text);
std::string replace_brand_word(std::string_view text);
std::string patch_locale_text(std::string_view name, std::string_view text);

// The new data of a localisation entry, or nothing when it is not one or stays as it is.
std::optional<std::string> brand_locale_entry(std::string_view name, std::string_view data);

}  // namespace korvel
