// What branding does to each entry of a browser package: pictures replaced by the
// product's, colours of illustrations moved to the product palette, the about dialog's
// style and links, the built-in theme list, and (through locale_rules.h) the texts.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The product's web address (ends with "/"), a setting of the build.
std::string_view product_web_url();
// The add-on id of the browser's built-in theme that branding removes.
inline constexpr std::string_view kAlpenglowThemeId = "firefox-alpenglow@mozilla.org";

// The new data of the entry `name`, or nothing when the entry stays as it is.
std::optional<std::string> brand_entry(std::string_view name, std::string_view data);

// True when the entry's picture is replaced by the neutral logo.
bool is_neutral_logo_name(std::string_view name);

// `svg` with every colour token that is not (nearly) grey moved to the palette.
std::string recolour_svg(std::string_view svg);

// The theme list without the Alpenglow entry; nothing when it is not there or the text
// is not UTF-8.
std::optional<std::string> cut_theme_entry(std::string_view text);

}  // namespace korvel
