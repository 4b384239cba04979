// The product's pictures, rendered from assets/*.svg when the program is built.
//
// Names: the branding folder's "icon16.png" … "icon128.png", "about.png",
// "about-logo.png", "about-logo@2x.png", "about-logo-private.png",
// "about-logo-private@2x.png", "about-logo.svg", "about-wordmark.svg",
// "firefox-wordmark.svg"; and "neutral-logo.png", "neutral-logo.svg", "product.ico",
// "no-connection.svg", "security-error.svg", "secure-broken.svg".
#pragma once

#include <optional>
#include <string_view>

namespace korvel {

// The bytes of the asset `name`, or nothing for an unknown name.
std::optional<std::string_view> branding_asset(std::string_view name);

}  // namespace korvel
