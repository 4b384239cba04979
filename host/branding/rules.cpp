/*
 * Decides from an entry's name what its new data will be. brand_entry tries the rules in a fixed
 * order and the first that fits answers alone: the branding folder, the theme list, single
 * pictures, logos, recolouring, the about dialog's links, and last the texts through
 * brand_locale_entry. The order carries meaning, since one picture can fit several rules.
 * Replacement pictures come from branding_asset, other entries are computed from their old data,
 * and no state is kept.
 */
#include "host/branding/rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"
#include "host/branding/assets.h"
#include "host/branding/locale_rules.h"
#include "host/branding/text.h"

namespace korvel {
namespace {

constexpr std::string_view kBrandingFolder = "chrome/browser/content/branding/";

// Each name serves twice, as the rest of the entry's path after kBrandingFolder and as the key for
// asset(). It therefore has to exist as an asset, since asset() gives an empty string for an
// unknown name.
constexpr std::array<std::string_view, 13> kBrandingAssets = {
    "icon16.png",       "icon32.png",        "icon48.png",           "icon64.png",
    "icon128.png",      "about.png",         "about-logo.png",       "about-logo@2x.png",
    "about-logo-private.png", "about-logo-private@2x.png", "about-logo.svg", "about-wordmark.svg",
    "firefox-wordmark.svg"};


std::string asset(std::string_view name) { return std::string(branding_asset(name).value_or("")); }

std::string about_style(std::string_view data) {
  // The match is exact, letter case included; other colours of the style stay.
  return replace_all(replace_all(utf8_sanitize(data), "#20123a", "#2F6B55"), "#1d1133", "#275A47");
}

std::string about_links(std::string_view data) {
  std::string text = utf8_sanitize(data);
  // The attributes are matched byte for byte, with "&#38;" as the markup spells it, and text that
  // differs is left alone. The data-l10n-name values are kept because the Fluent text refers to
  // them.
  text = replace_all(std::move(text),
                     "href=\"https://www.mozilla.org/?utm_source=firefox-browser&#38;utm_medium=firefox-desktop&#38;"
                     "utm_campaign=about-dialog\" data-l10n-name=\"community-mozillaLink\"",
                     fmt::format("href=\"{}browser\" data-l10n-name=\"community-mozillaLink\"", product_web_url()));
  return replace_all(std::move(text), "href=\"about:credits\" data-l10n-name=\"community-creditsLink\"",
                     "href=\"about:license\" data-l10n-name=\"community-creditsLink\"");
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepts. Digits sort before letters in ASCII, so one comparison
// separates them; "F" gives 15.
int hex_value(char c) {
  if (c <= '9') return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// The palette colour of one token's digits (3 or 6), or nothing for a grey.
std::optional<std::string> recolour_token(std::string_view digits) {
  std::string six;
  if (digits.size() == 3) {
    // Short form doubles each digit: "2af" becomes "22aaff".
    for (char c : digits) six.append(2, c);
  } else {
    six = digits;
  }
  const auto channel = [&](int i) {
    return static_cast<float>(hex_value(six[i * 2]) * 16 + hex_value(six[i * 2 + 1])) / 255.0f;
  };
  const float r = channel(0), g = channel(1), b = channel(2);
  const float max = std::max({r, g, b}), min = std::min({r, g, b});
  const float l = (max + min) * 0.5f;
  const float d = max - min;
  // A small spread between the channels counts as grey and stays. This also keeps `d` away from
  // zero in the divisions below.
  if (d < 0.12f) return std::nullopt;
  float h;
  if (r == max) {
    // fmod keeps the sign, so a red with more blue than green gets a negative hue, which is turned
    // into 0 to 360 below: "#ff00aa" gives -40, then 320 degrees.
    h = std::fmod((g - b) / d, 6.0f);
  } else if (g == max) {
    h = (b - r) / d + 2.0f;
  } else {
    h = (r - g) / d + 4.0f;
  }
  float degrees = h * 60.0f;
  if (degrees < 0) degrees += 360.0f;
  // Lightness from 0.25 to 0.85 is spread over 0 to 1 and clamped outside it, so light and dark
  // parts of a picture keep their order.
  const float t = std::clamp((l - 0.25f) / 0.6f, 0.0f, 1.0f);
  float nr, ng, nb;
  // Orange and yellow hues go to a warm ramp, the rest to a green one. "#ff0000" has hue 0 and t
  // of about 0.417 and becomes "#3F715B"; "#ff8000" has hue 30 and the same t and becomes
  // "#9D7544".
  if (degrees >= 15.0f && degrees <= 70.0f) {
    nr = t * 0.40000004f + 0.45f;
    ng = t * 0.38f + 0.30f;
    nb = t * 0.26f + 0.16f;
  } else {
    nr = t * 0.35f + 0.10f;
    ng = t * 0.44f + 0.26f;
    nb = t * 0.38f + 0.20f;
  }
  const auto byte = [](float v) { return static_cast<unsigned>(std::clamp(std::round(v * 255.0f), 0.0f, 255.0f)); };
  return fmt::format("#{:02X}{:02X}{:02X}", byte(nr), byte(ng), byte(nb));
}

bool recolour_applies(std::string_view name) {
  // Only SVG text can be recoloured; of the preferences pictures, those under "/dialogs/" are left
  // out.
  if (!name.ends_with(".svg")) return false;
  return name.find("/illustrations/") != std::string_view::npos ||
         (name.starts_with("chrome/browser/content/browser/preferences/") &&
          name.find("/dialogs/") == std::string_view::npos) ||
         name.find("/ipprotection/assets/") != std::string_view::npos;
}

}  // namespace

std::string_view product_web_url() { return KORVEL_PRODUCT_WEB_URL; }

std::string recolour_svg(std::string_view svg) {
  std::string out;
  out.reserve(svg.size());
  for (std::size_t i = 0; i < svg.size();) {
    if (svg[i] != '#') {
      out.push_back(svg[i++]);
      continue;
    }
    std::size_t n = 0;
    while (i + 1 + n < svg.size() && is_hex(svg[i + 1 + n])) ++n;
    // Only runs of exactly 3 or 6 digits are colours here. For other runs, such as 8 digits or
    // none, just the "#" is copied and the loop carries the rest over as plain characters.
    if (n == 3 || n == 6) {
      const std::string_view digits = svg.substr(i + 1, n);
      if (auto colour = recolour_token(digits)) {
        out += *colour;
      } else {
        // A grey keeps its own spelling, so a picture without other colours comes out equal to its
        // input and brand_entry reports no change.
        out.push_back('#');
        out += digits;
      }
      i += 1 + n;
    } else {
      out.push_back(svg[i++]);
    }
  }
  return out;
}

bool is_neutral_logo_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  // The file name is compared in lower case, the folders below as they are written.
  const std::string file = ascii_lower(slash == std::string_view::npos ? name : name.substr(slash + 1));
  if (!file.ends_with(".svg") && !file.ends_with(".png")) return false;
  const auto has = [](std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; };
  if (file.starts_with("kit-") || has(file, "-kit-") || has(file, "firefox") || has(file, "mozilla") ||
      has(file, "fox") || has(file, "mascot")) {
    return true;
  }
  // A product name alone is not enough: "vpn" counts only in this folder or at the start of a file
  // name in the logos folder.
  if (has(name, "/ipprotection/assets/") && has(file, "vpn")) return true;
  if (file.starts_with("trustpanel-graphic-")) return true;
  if (has(name, "/content/browser/logos/")) {
    for (std::string_view p : {"monitor", "vpn", "lockwise", "relay", "send", "etp-mobile"}) {
      if (file.starts_with(p)) return true;
    }
  }
  return false;
}

std::optional<std::string> cut_theme_entry(std::string_view text) {
  if (!utf8_valid(text)) return std::nullopt;
  // The quotes keep a longer id that merely contains this one from matching.
  const std::string quoted = fmt::format("\"{}\"", kAlpenglowThemeId);
  const std::size_t at = text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  // The entry is taken from the nearest "[" before the id to the first "]," after it, so it must
  // hold no inner bracket before the id and no inner "]," after it.
  const std::size_t open = text.rfind('[', at);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find("],", at);
  if (close == std::string_view::npos) return std::nullopt;
  // The cut is widened to whole lines, indentation and line end included, so "A\n  [id…],\nB"
  // becomes "A\nB" without a blank line.
  const std::size_t nl = text.rfind('\n', open);
  const std::size_t cut_start = nl == std::string_view::npos ? open : nl + 1;
  std::size_t cut_end = close + 2;
  if (cut_end < text.size() && text[cut_end] == '\n') ++cut_end;
  std::string out(text.substr(0, cut_start));
  out += text.substr(cut_end);
  if (out == text) return std::nullopt;
  return out;
}

std::optional<std::string> brand_entry(std::string_view name, std::string_view data) {
  if (name.starts_with(kBrandingFolder)) {
    const std::string_view rest = name.substr(kBrandingFolder.size());
    if (std::find(kBrandingAssets.begin(), kBrandingAssets.end(), rest) != kBrandingAssets.end()) return asset(rest);
    if (rest == "aboutDialog.css") return about_style(data);
    // Other files of the branding folder stay; no later rule sees them.
    return std::nullopt;
  }
  if (name == "modules/BuiltInThemeConfig.sys.mjs") return cut_theme_entry(data);
  // These pictures have to come before the recolouring rule, which also covers "/illustrations/"
  // and would otherwise only tint them. The same holds for the logos below.
  if (name.ends_with("/illustrations/no-connection.svg")) return asset("no-connection.svg");
  if (name.ends_with("/illustrations/security-error.svg")) return asset("security-error.svg");
  if (name.ends_with("/httpsonlyerror/secure-broken.svg")) return asset("secure-broken.svg");
  if (is_neutral_logo_name(name)) return asset(name.ends_with(".svg") ? "neutral-logo.svg" : "neutral-logo.png");
  if (recolour_applies(name)) {
    if (!utf8_valid(data)) return std::nullopt;
    std::string out = recolour_svg(data);
    if (out == data) return std::nullopt;
    return out;
  }
  if (name == "chrome/browser/content/browser/aboutDialog.xhtml") return about_links(data);
  return brand_locale_entry(name, data);
}

}  // namespace korvel
