// The profile record's checks: the text rule, birth dates and ages, residence, language
// variants, the member-facing form and the name comparison.
#include <algorithm>
#include <cstdio>
#include <tuple>

#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include "base/utf8.h"
#include "features/family/family_internal.h"

namespace korvel::family {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// The directional embeddings, overrides and isolates: they can make a name read as another.
bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }


// Trims, then drops control and bidi characters and keeps at most `max` of the rest.
std::string clean_text(std::string_view raw, size_t max) {
  const std::string valid = utf8_sanitize(raw);
  std::string_view s = trim_unicode_space(valid);
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < s.size() && kept < max;) {
    size_t len = 1;
    auto c = utf8_decode(s, i, len);
    if (c && !is_control(*c) && !is_bidi_control(*c)) {
      utf8_append(out, *c);
      ++kept;
    }
    i += len;
  }
  return out;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool digits(std::string_view s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::string peer_text(std::string_view s, size_t max_chars) { return clean_text(s, max_chars); }

Result<std::string> text_field(const Json& obj, std::string_view key, std::string_view label) {
  std::string v = clean_text(text_or_empty(obj, key), 80);
  if (v.empty()) return fail(ErrorKind::kInvalid, "укажите {}", label);
  return v;
}

Result<Date> date_parse(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  auto bad = [] { return fail(ErrorKind::kInvalid, "дата рождения — ГГГГ-ММ-ДД"); };
  const size_t a = s.find('-');
  if (a == std::string_view::npos) return bad();
  const size_t b = s.find('-', a + 1);
  if (b == std::string_view::npos) return bad();
  std::string_view y = s.substr(0, a), m = s.substr(a + 1, b - a - 1), d = s.substr(b + 1);
  if (!digits(y, 4, 4) || !digits(m, 1, 2) || !digits(d, 1, 2)) return bad();
  Date date{to_int(y), to_int(m), to_int(d)};
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > days_in(date.year, date.month)) return bad();
  return date;
}

Result<Date> birth_date_parse(std::string_view text, Date today) {
  Date date = TRY(date_parse(text));
  const bool after_today = std::tie(date.year, date.month, date.day) > std::tie(today.year, today.month, today.day);
  if (after_today || today.year - date.year > 120) return fail(ErrorKind::kInvalid, "дата рождения вне пределов");
  return date;
}

std::string date_text(Date d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

uint64_t age_years(Date birth, Date today) {
  int years = today.year - birth.year;
  if (std::tie(today.month, today.day) < std::tie(birth.month, birth.day)) --years;
  return years < 0 ? 0 : static_cast<uint64_t>(years);
}

std::optional<Json> residence_clean(const Json& value) {
  auto country = text_of(value, "country");
  if (!country) return std::nullopt;
  std::string c(trim_unicode_space(*country));
  for (char& ch : c) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (c.size() != 2 || !std::all_of(c.begin(), c.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) {
    return std::nullopt;
  }
  return Json{{"country", c}, {"address", clean_text(text_or_empty(value, "address"), 200)},
              {"ts", uint_or_zero(value, "ts")}};
}

Result<Json> lang_variant_clean(const Json& value) {
  Json out = Json::object();
  out["surname"] = TRY(text_field(value, "surname", "фамилию"));
  out["name"] = TRY(text_field(value, "name", "имя"));
  out["birth_place"] = TRY(text_field(value, "birth_place", "место рождения"));
  out["locked_at"] = uint_or_zero(value, "locked_at");
  return out;
}

bool photo_valid(const Json& photo) {
  if (!photo.is_string()) return false;
  const auto& s = photo.get_ref<const std::string&>();
  return s.size() >= kPhotoPrefix.size() && s.size() <= kMaxPhotoBytes && s.starts_with(kPhotoPrefix);
}

Result<Json> profile_clean(const Json& profile, Date today) {
  auto fid = text_of(profile, "fid");
  if (!fid || !is_hex(*fid, 32)) return fail(ErrorKind::kInvalid, "семейный профиль: неверный ID");
  auto gender = text_of(profile, "gender");
  if (gender != "m" && gender != "f") return fail(ErrorKind::kInvalid, "укажите пол");
  Date birth = TRY(birth_date_parse(text_or_empty(profile, "birth_date"), today));
  if (!photo_valid(field_or_null(profile, "photo"))) return fail(ErrorKind::kInvalid, "нужно фото — снимок камерой");
  Json out = Json::object();
  std::string lower = *fid;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c; });
  out["fid"] = lower;
  out["surname"] = TRY(text_field(profile, "surname", "фамилию"));
  out["name"] = TRY(text_field(profile, "name", "имя"));
  out["gender"] = *gender;
  out["birth_date"] = date_text(birth);
  out["birth_place"] = TRY(text_field(profile, "birth_place", "место рождения"));
  out["photo"] = profile["photo"];
  std::string main_lang;
  if (auto lang = text_of(profile, "lang"); lang && is_lang_code(*lang)) {
    main_lang = *lang;
    out["lang"] = *lang;
  }
  if (auto it = profile.find("langs"); it != profile.end() && it->is_object()) {
    Json langs = Json::object();
    for (const auto& [code, value] : it->items()) {
      if (langs.size() >= kMaxLangs) break;
      if (!is_lang_code(code) || code == main_lang) continue;
      auto v = lang_variant_clean(value);
      if (v) langs[code] = std::move(*v);
    }
    if (!langs.empty()) out["langs"] = std::move(langs);
  }
  if (auto r = residence_clean(field_or_null(profile, "residence"))) out["residence"] = std::move(*r);
  if (auto ts = uint_of(profile, "photo_ts")) out["photo_ts"] = *ts;
  return out;
}

Result<Json> identity_clean(const Json& profile, Date today) {
  Json out = Json::object();
  out["surname"] = TRY(text_field(profile, "surname", "фамилию"));
  out["name"] = TRY(text_field(profile, "name", "имя"));
  out["birth_date"] = date_text(TRY(birth_date_parse(text_or_empty(profile, "birth_date"), today)));
  out["birth_place"] = TRY(text_field(profile, "birth_place", "место рождения"));
  return out;
}

Result<Json> profile_age(const Json& profile, Date today) {
  Date birth = TRY(birth_date_parse(text_or_empty(profile, "birth_date"), today));
  std::string name(trim_unicode_space(text_or_empty(profile, "name")));
  std::string surname(trim_unicode_space(text_or_empty(profile, "surname")));
  if (name.empty() || surname.empty()) return fail(ErrorKind::kInvalid, "профиль Семьи не заполнен");
  return Json{{"name", name}, {"surname", surname}, {"age", age_years(birth, today)}};
}

uint64_t comm_profile_age(const Json& communicator, uint64_t now_ms) {
  constexpr uint64_t kMeanYearMs = 31'556'952'000;
  const uint64_t age = uint_or_zero(communicator, "age");
  auto stamp = uint_of(communicator, "age_at");
  if (!stamp) stamp = uint_of(communicator, "created");
  if (!stamp || age == 0 || *stamp == 0) return age;
  const uint64_t elapsed = now_ms > *stamp ? now_ms - *stamp : 0;
  return age + elapsed / kMeanYearMs;
}

std::string lower_full(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

std::vector<std::string> identity_diff(const Json& a, const Json& b) {
  std::vector<std::string> out;
  for (std::string_view k : {"surname", "name", "birth_place"}) {
    if (lower_full(text_or_empty(a, k)) != lower_full(text_or_empty(b, k))) out.emplace_back(k);
  }
  return out;
}

std::optional<Json> profile_variant(const Json& profile, std::string_view code) {
  if (auto it = profile.find("langs"); profile.is_object() && it != profile.end() && it->is_object()) {
    if (auto v = it->find(code); v != it->end() && v->is_object()) return *v;
  }
  auto lang = text_of(profile, "lang");
  if (lang && !lang->empty() && *lang != code) return std::nullopt;
  return profile;
}

Json profile_select(const Json& profile, std::string_view lang) {
  if (!lang.empty()) {
    if (auto v = profile_variant(profile, lang)) return *v;
  }
  return profile;
}

}  // namespace korvel::family
