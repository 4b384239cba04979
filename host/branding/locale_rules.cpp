/*
 * Rewrites the browser's localisation texts line by line, choosing the treatment by the entry's
 * name. brand_locale_entry sends the two brand files through set_keys with a table of names; for
 * other locale files it first replaces the word Firefox and then lets patch_locale_text rewrite a
 * few fixed texts. That order matters: the line from community_line names Mozilla Firefox on
 * purpose and would lose that name if the word replacement ran after it. Nothing is kept between
 * calls.
 */
#include "host/branding/locale_rules.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "host/branding/rules.h"
#include "host/branding/text.h"

namespace korvel {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Keys are written as line_key returns them, so a Fluent term keeps its leading hyphen.
constexpr std::array<Pair, 6> kFtlTerms = {{{"-brand-shorter-name", "Korvel"},
                                            {"-brand-short-name", "Korvel Veko"},
                                            {"-brand-shortcut-name", "Korvel Veko"},
                                            {"-brand-full-name", "Korvel Veko"},
                                            {"-brand-product-name", "Korvel"},
                                            {"-vendor-short-name", "Korvel"}}};

constexpr std::array<Pair, 4> kPropertyKeys = {{{"brandShorterName", "Korvel"},
                                                {"brandShortName", "Korvel Veko"},
                                                {"brandFullName", "Korvel Veko"},
                                                {"vendorShortName", "Korvel"}}};

struct Prompt {
  std::string_view key, ru, en;
};
constexpr std::array<Prompt, 4> kPrompts = {{
    {"persistentStorage.allowWithSite2", "%S хочет хранить данные в Облаке", "%S wants to store data in the Cloud"},
    {"persistentStorage.block.label", "Не разрешать", "Don\u2019t allow"},
    {"persistentStorage.block.accesskey", "Н", "D"},
    {"webNotifications.receiveFromSite3", "%S хочет присылать уведомления", "%S wants to send notifications"},
}};



// A line without "=" is its own key, since substr with npos takes the whole line. "brandFullName =
// X" gives "brandFullName".
std::string_view line_key(std::string_view line) { return trim_unicode_space(line.substr(0, line.find('='))); }

// `line` without leading Unicode white space.
std::string_view skip_space(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t len = 0;
    // Stops at the first character that is not white space or cannot be decoded; stepping by the
    // decoded length keeps the cut on a character boundary.
    const auto c = utf8_decode(line, i, len);
    if (!c || !is_unicode_space(*c)) break;
    i += len;
  }
  return line.substr(i);
}

// A line whose key is in the table is replaced whole, old value included; a key that the text
// lacks is not added. Each line is written with "\n", so "brandShortName=X\r\n" becomes
// "brandShortName=Korvel Veko\n" and a last line without an end gains one.
template <std::size_t N>
std::string set_keys(std::string_view text, const std::array<Pair, N>& table, std::string_view sep) {
  std::string out;
  for (std::string_view line : whole_lines(text)) {
    const std::string_view key = line_key(line);
    bool done = false;
    for (const auto& [k, v] : table) {
      if (key == k) {
        out += k;
        out += sep;
        out += v;
        done = true;
        break;
      }
    }
    if (!done) out += line;
    out += '\n';
  }
  return out;
}

// A hyphen blocks a match only in front of the word: "x-Firefox" stays, while "Firefox-based"
// becomes "Korvel-based". Bytes of non-ASCII letters do not count as word characters on either
// side.
bool word_char_before(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool word_char_after(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "\r\n" has to be tested first, because such a line also ends with "\n" and would lose its "\r".
std::string_view line_end(std::string_view line) {
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with('\n')) return "\n";
  return "";
}


// The label names are the ones about_links keeps in the dialog's markup, so they must match there.
// The last label is opened in the text and closed by `shown`; the address is displayed without its
// scheme, 8 characters.
std::string community_line(bool russian) {
  std::string_view url = product_web_url();
  if (url.starts_with("https://")) url.remove_prefix(8);
  const std::string shown = fmt::format("{}browser</label>", url);
  if (russian) {
    return "{ -brand-short-name } — форк Mozilla Firefox на движке <label "
           "data-l10n-name=\"community-creditsLink\">Gecko</label>. Сайт проекта: <label "
           "data-l10n-name=\"community-mozillaLink\">" +
           shown;
  }
  return "{ -brand-short-name } is a fork of Mozilla Firefox built on the <label "
         "data-l10n-name=\"community-creditsLink\">Gecko</label> engine. Project site: <label "
         "data-l10n-name=\"community-mozillaLink\">" +
         shown;
}

// Folder and suffix must both fit: a ".properties" file under "chrome/" counts only with
// "/locale/" in its path.
bool is_locale_file(std::string_view name) {
  const bool place = name.starts_with("localization/") ||
                     (name.starts_with("chrome/") && name.find("/locale/") != std::string_view::npos);
  return place && (name.ends_with(".ftl") || name.ends_with(".properties") || name.ends_with(".dtd"));
}

}  // namespace

std::string brand_ftl_rule(std::string_view text) { return set_keys(text, kFtlTerms, " = "); }

std::string patch_brand_properties(std::string_view text) { return set_keys(text, kPropertyKeys, "="); }

std::string replace_brand_word(std::string_view text) {
  constexpr std::string_view kWord = "Firefox";
  std::string out;
  out.reserve(text.size());
  for (std::string_view line : lines_with_ends(text)) {
    const std::string_view rest = skip_space(line);
    // Comment lines are copied unchanged. Only the start of the line decides, after any white
    // space.
    if (rest.starts_with("#") || rest.starts_with("<!--") || rest.starts_with("//")) {
      out += line;
      continue;
    }
    std::size_t from = 0;
    // `from` marks the first byte not yet copied, so a rejected match simply stays in the pending
    // piece. In "Firefox, MyFirefox" the match at 0 is replaced and `from` becomes 7; the one at
    // 11 follows a "y", and the tail from 7 is copied as it is.
    for (std::size_t at = line.find(kWord); at != std::string_view::npos; at = line.find(kWord, at + 1)) {
      const bool free_before = at == 0 || !word_char_before(line[at - 1]);
      const std::size_t after = at + kWord.size();
      const bool free_after = after >= line.size() || !word_char_after(line[after]);
      if (free_before && free_after) {
        out += line.substr(from, at - from);
        out += "Korvel";
        from = after;
      }
    }
    out += line.substr(from);
  }
  return out;
}

std::string patch_locale_text(std::string_view name, std::string_view text) {
  const bool russian = name.find("/ru/") != std::string_view::npos;
  if (name.ends_with("/browser/aboutDialog.ftl")) {
    std::string out;
    for (std::string_view line : lines_with_ends(text)) {
      // The whole line goes, with its end, and the new one ends in "\n"; the other lines keep
      // their own ends.
      if (line_key(line) == "community-2") {
        out += "community-2 = " + community_line(russian) + "\n";
      } else {
        out += line;
      }
    }
    return out;
  }
  if (name.ends_with("/preferences/preferences.ftl")) {
    // Both languages' headings are replaced whatever the entry's language; the one that does not
    // occur changes nothing.
    return replace_all(replace_all(std::string(text), "Аккаунт и синхронизация", "Браузер"), "Account and Sync",
                       "Browser");
  }
  if (name.ends_with("/locale/browser/browser.properties")) {
    std::vector<std::string> lines;
    // Copies are needed because the lines are rewritten in place below, once for each prompt that
    // matches.
    for (std::string_view line : lines_with_ends(text)) lines.emplace_back(line);
    for (const Prompt& p : kPrompts) {
      for (std::string& line : lines) {
        if (skip_space(line).starts_with("#") || line_key(line) != p.key) continue;
        const std::size_t eq = line.find('=');
        // Keeps the file's own style: "key = text" is written back with " = " and "key=text" with
        // "=", and line_end preserves the line's end.
        const bool spaced = eq != std::string::npos && eq + 1 < line.size() && line[eq + 1] == ' ';
        line = fmt::format("{}{}{}{}", p.key, spaced ? " = " : "=", russian ? p.ru : p.en, line_end(line));
      }
    }
    std::string out;
    for (const auto& line : lines) out += line;
    return out;
  }
  return std::string(text);
}

std::optional<std::string> brand_locale_entry(std::string_view name, std::string_view data) {
  // The brand files must be tested before is_locale_file, which would accept them too. They are
  // returned even if nothing changed, and bad UTF-8 is passed through utf8_sanitize instead of
  // being left alone.
  if (name.ends_with("/branding/brand.ftl")) return brand_ftl_rule(utf8_sanitize(data));
  if (name.ends_with("/branding/brand.properties")) return patch_brand_properties(utf8_sanitize(data));
  if (name.ends_with("/browser/aboutDialog.ftl") || is_locale_file(name)) {
    // Text that is not valid UTF-8 stays as it is, and an unchanged result is reported as nothing.
    if (!utf8_valid(data)) return std::nullopt;
    std::string out = patch_locale_text(name, replace_brand_word(data));
    if (out == data) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace korvel
