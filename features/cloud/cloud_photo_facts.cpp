/*
 * Turns the EXIF block of a picture into a small JSON object of display texts and a position. The
 * leading bytes of a picture in memory or on disk are judged first, and only a recognised
 * container reaches the Exiv2 reader. Tags are then looked up one by one, so an absent or unusable
 * one costs its own key and leaves the rest. A failed open or parse ends as an empty object, not
 * an error. File lists get a reduced form of these facts through a mutex-guarded cache, and the
 * vault preview pairs them with a fitted JPEG.
 */
#include "features/cloud/cloud_photo_facts.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

// The EXIF reader's interface still names std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include "core/exif_reader.h"
#include "core/vault_content.h"
#include "core/vault_files.h"
#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_folder.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Looks for either brand in an ISO media "ftyp" box: a big-endian box size, the type, the major
// brand at 8, a minor version at 12 that is skipped, and compatible brands from 16 on. A box size
// of 24 has offsets 16 and 20 compared besides the major brand.
bool has_brand(std::string_view head, std::string_view brand_a, std::string_view brand_b) {
  if (head.size() < 16 || head.substr(4, 4) != "ftyp") return false;
  uint32_t box = 0;
  for (int i = 0; i < 4; ++i) box = (box << 8) | static_cast<uint8_t>(head[i]);
  // The box size comes from the file, so it is cut to the bytes at hand. A size under 16,
  // including the special values 0 and 1, is raised to 16, which leaves only the major brand to
  // compare.
  const size_t end = std::min<size_t>(box < 16 ? 16 : box, head.size());
  auto is_brand = [&](size_t at) {
    const std::string_view b = head.substr(at, 4);
    return b == brand_a || b == brand_b;
  };
  if (is_brand(8)) return true;
  for (size_t at = 16; at + 4 <= end; at += 4) {
    if (is_brand(at)) return true;
  }
  return false;
}

// Whether the first bytes of a source name one of the five accepted containers.
bool known_container(std::string_view head) {
  // The explicit length of 4 keeps the zero byte inside each signature; a view made from the bare
  // literal would end at it.
  if (head.size() >= 4 && (head.substr(0, 4) == std::string_view("II*\0", 4) ||
                           head.substr(0, 4) == std::string_view("MM\0*", 4))) {
    return true;
  }
  if (head.size() >= 2 && static_cast<uint8_t>(head[0]) == 0xFF && static_cast<uint8_t>(head[1]) == 0xD8) {
    return true;
  }
  if (head.size() >= 8 && head.substr(0, 8) == "\x89PNG\r\n\x1a\n") return true;
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return true;
  return has_brand(head, "mif1", "msf1");
}

// Without a precision to_chars gives the shortest digits that read back as the same double, with
// no exponent: 125.0 becomes "125" and 2.8 stays "2.8". A number too long for the buffer falls
// back to fmt's default form.
std::string number_text(double v) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf.data(), end);
}

// One decimal is enough for display: 2.7999 becomes 28 / 10, which number_text prints as "2.8".
double tenths(double v) { return std::round(v * 10) / 10; }

bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `at` and its length, or a length of 0 for broken UTF-8.
std::pair<uint32_t, size_t> code_point(std::string_view s, size_t at) {
  const auto b = static_cast<uint8_t>(s[at]);
  // The high bits of the lead byte give the length, and a stray continuation byte gets 0. The
  // bytes E2 80 89 have length 3 and build up 0x2, 0x80, then 0x2009, a thin space.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || at + len > s.size()) return {0, 0};
  uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<uint8_t>(s[at + i]) & 0x3F);
  return {c, len};
}

// Trims in two passes: first plain spaces and double quotes, which removes the outer quotes that
// quoted_ascii adds, then Unicode white space. Quotes are not looked at again in the second pass,
// so one uncovered behind a tab stays.
std::string trim_text(std::string s) {
  size_t a = 0;
  size_t b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '"')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '"')) --b;
  s = s.substr(a, b - a);
  a = 0;
  while (a < s.size()) {
    auto [c, len] = code_point(s, a);
    if (len == 0 || !is_unicode_space(c)) break;
    a += len;
  }
  b = s.size();
  while (b > a) {
    size_t start = b - 1;
    while (start > a && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    auto [c, len] = code_point(s, start);
    // The character found by stepping back over continuation bytes must end exactly at b. Broken
    // UTF-8 fails this and stops the trimming, so such bytes are kept.
    if (len == 0 || start + len != b || !is_unicode_space(c)) break;
    b = start;
  }
  return s.substr(a, b - a);
}

// The pointer refers into `data`, so it holds only while that object lives unchanged. Null stands
// for an absent tag, and the value readers below accept it.
const Exiv2::Exifdatum* find_tag(const Exiv2::ExifData& data, const char* group, uint16_t tag) {
  const auto it = data.findKey(Exiv2::ExifKey(tag, group));
  return it == data.end() ? nullptr : &*it;
}

// The strings of an ASCII field: its bytes split at zero bytes, the part after the last
// zero byte kept only when it is not empty.
std::vector<std::string> ascii_strings(const Exiv2::Exifdatum& d) {
  std::vector<Exiv2::byte> raw(d.size());
  if (!raw.empty()) d.copy(raw.data(), Exiv2::littleEndian);
  std::vector<std::string> out;
  std::string cur;
  for (Exiv2::byte b : raw) {
    if (b == 0) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next part is
      // collected.
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(b));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Joins the strings as quoted, comma-separated text in pure ASCII: quotes and backslashes get a
// backslash, and a byte outside 0x20 to 0x7E becomes hex, so 0xC3 is written as \xc3.
std::string quoted_ascii(const std::vector<std::string>& strings) {
  std::string out;
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char ch : strings[i]) {
      const auto b = static_cast<uint8_t>(ch);
      if (ch == '"' || ch == '\\') {
        out += '\\';
        out += ch;
      } else if (b < 0x20 || b > 0x7E) {
        out += fmt::format("\\x{:02x}", b);
      } else {
        out += ch;
      }
    }
    out += '"';
  }
  return out;
}

// "YYYY:MM:DD HH:MM:SS" with every part in range, re-written with "-" between the date
// parts.
std::optional<std::string> exif_date(std::string_view s) {
  if (s.size() != 19) return std::nullopt;
  static constexpr std::string_view shape = "dddd:dd:dd dd:dd:dd";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = 0; i < len; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  const int month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", num(0, 4), month, day, hour, minute, second);
}

// Yields display text for a tag, or nothing when it is absent or blank after trimming. Dates and
// one-letter GPS references get a plain form; other ASCII values pass through quoted_ascii, and
// other types use the reader's own rendering.
std::optional<std::string> exif_tag_text(const Exiv2::ExifData& data, const char* group, uint16_t tag) {
  const Exiv2::Exifdatum* d = find_tag(data, group, tag);
  if (!d) return std::nullopt;
  std::string text;
  if (d->typeId() == Exiv2::asciiString) {
    const std::vector<std::string> strings = ascii_strings(*d);
    const bool is_date = tag == 0x0132 || tag == 0x9003 || tag == 0x9004;
    const bool is_ref = std::strcmp(group, "GPSInfo") == 0 && (tag == 0x0001 || tag == 0x0003);
    std::optional<std::string> special;
    if (is_date && !strings.empty()) special = exif_date(strings[0]);
    if (is_ref && !strings.empty() && strings[0].size() == 1 && strings[0][0] >= 'A' && strings[0][0] <= 'Z') {
      special = strings[0];
    }
    // A date that exif_date refuses is not dropped but kept as quoted text, so summary_of has to
    // cope with dates in other shapes.
    text = special ? *special : quoted_ascii(strings);
  } else {
    text = d->toString();
  }
  text = trim_text(std::move(text));
  if (text.empty()) return std::nullopt;
  return text;
}

// The first value of an unsigned RATIONAL field with a non-zero denominator.
std::optional<double> first_rational(const Exiv2::Exifdatum* d, size_t index = 0) {
  // The count is checked before the cast and the index again against the vector, so a field with
  // too few values yields nothing instead of reading past its end.
  if (!d || d->typeId() != Exiv2::unsignedRational || d->count() <= static_cast<long>(index)) return std::nullopt;
  const auto* v = dynamic_cast<const Exiv2::URationalValue*>(&d->value());
  if (!v || index >= v->value_.size()) return std::nullopt;
  const auto [num, den] = v->value_[index];
  if (den == 0) return std::nullopt;
  return static_cast<double>(num) / static_cast<double>(den);
}

// Accepts only unsigned byte, short and long fields, so the conversion to uint64_t meets no
// negative number; a field of another type counts as absent.
std::optional<uint64_t> first_integer(const Exiv2::Exifdatum* d) {
  if (!d || d->count() < 1) return std::nullopt;
  const Exiv2::TypeId t = d->typeId();
  if (t != Exiv2::unsignedByte && t != Exiv2::unsignedShort && t != Exiv2::unsignedLong) return std::nullopt;
  return static_cast<uint64_t>(d->toLong(0));
}

// Combines degrees, minutes and seconds into signed decimal degrees with six decimals: 55, 45 and
// 21 give 55 + 0.75 + 0.005833, so 55.755833. All three parts are required; a missing reference
// leaves the value positive.
std::optional<double> exif_gps_degrees(const Exiv2::ExifData& data, uint16_t coord, uint16_t ref, char negative) {
  const Exiv2::Exifdatum* d = find_tag(data, "GPSInfo", coord);
  if (!d || d->count() < 3) return std::nullopt;
  const auto deg = first_rational(d, 0), min = first_rational(d, 1), sec = first_rational(d, 2);
  if (!deg || !min || !sec) return std::nullopt;
  double v = *deg + *min / 60 + *sec / 3600;
  if (auto r = exif_tag_text(data, "GPSInfo", ref)) {
    // The reference is matched by its first letter in either case: 'S' + 32 is 's'.
    if (!r->empty() && (r->front() == negative || r->front() == negative + ('a' - 'A'))) v = -v;
  }
  return std::round(v * 1'000'000) / 1'000'000;
}

Json summary_of(const Exiv2::ExifData& data) {
  Json out = Json::object();
  const auto make = exif_tag_text(data, "Image", 0x010F);
  const auto model = exif_tag_text(data, "Image", 0x0110);
  if (make && model) {
    // A model that already begins with the make, compared in lower case, is shown alone: "Foo" and
    // "FOO 7" give "FOO 7", while "Foo" and "X7" give "Foo X7".
    out["camera"] = cloud_lower(*model).starts_with(cloud_lower(*make)) ? *model : fmt::format("{} {}", *make, *model);
  } else if (make || model) {
    out["camera"] = make ? *make : *model;
  }
  if (auto lens = exif_tag_text(data, "Photo", 0xA434)) out["lens"] = *lens;
  auto taken = exif_tag_text(data, "Photo", 0x9003);
  if (!taken) taken = exif_tag_text(data, "Image", 0x0132);
  if (taken) {
    std::string t = *taken;
    // Dates rewritten by exif_date already have '-' here. This handles the others by changing the
    // first two colons only, so "2024:05:06 07:08" becomes "2024-05-06 07:08" and the time keeps
    // its colon.
    if (t.size() >= 5 && t[4] == ':') {
      for (int replaced = 0; replaced < 2;) {
        const size_t at = t.find(':');
        if (at == std::string::npos) break;
        t[at] = '-';
        ++replaced;
      }
    }
    // Cuts the seconds off, "2024-05-06 07:08:09" to "2024-05-06 07:08". When byte 16 continues a
    // UTF-8 character the text stays whole, since the cut would split that character.
    if (t.size() > 16 && (static_cast<uint8_t>(t[16]) & 0xC0) != 0x80) t.resize(16);
    out["taken"] = t;
  }
  if (auto v = first_rational(find_tag(data, "Photo", 0x829A))) {
    // Times below a second are shown as a fraction with a rounded denominator: 0.008 gives 1/125
    // and 0.4 gives 1/3. Zero takes the other branch, which avoids dividing by it.
    out["exposure"] = (*v > 0 && *v < 1) ? fmt::format("1/{} с", number_text(std::round(1 / *v)))
                                         : fmt::format("{} с", number_text(tenths(*v)));
  }
  if (auto v = first_rational(find_tag(data, "Photo", 0x829D))) out["fnumber"] = "f/" + number_text(tenths(*v));
  if (auto v = first_integer(find_tag(data, "Photo", 0x8827))) out["iso"] = fmt::format("ISO {}", *v);
  if (auto v = first_rational(find_tag(data, "Photo", 0x920A))) {
    out["focal"] = fmt::format("{} мм", number_text(tenths(*v)));
  }
  const auto w = first_integer(find_tag(data, "Photo", 0xA002));
  const auto h = first_integer(find_tag(data, "Photo", 0xA003));
  if (w && h) out["pixels"] = fmt::format("{}×{}", *w, *h);
  const auto lat = exif_gps_degrees(data, 0x0002, 0x0001, 'S');
  const auto lon = exif_gps_degrees(data, 0x0004, 0x0003, 'W');
  // Latitude and longitude are written together or not at all. A position of exactly 0, 0 is
  // treated as no position.
  if (lat && lon && std::fabs(*lat) <= 90 && std::fabs(*lon) <= 180 && !(*lat == 0 && *lon == 0)) {
    out["lat"] = *lat;
    out["lon"] = *lon;
  }
  return out;
}

// Takes ownership of `io`, and the factory takes it over in turn. The container check comes first,
// so formats outside the accepted five are never parsed, even where the reader knows them.
Json info_from(Exiv2::BasicIo::AutoPtr io, std::string_view head) {
  if (!known_container(head)) return Json::object();
  exif_reader_begin();
  try {
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(io);
    if (image.get() == nullptr) return Json::object();
    image->readMetadata();
    // The reader can report trouble without throwing, so its failure state, begun afresh before
    // the open, is checked before any tag is used.
    if (exif_reader_failed()) return Json::object();
    return summary_of(image->exifData());
  } catch (...) {
    return Json::object();
  }
}

}  // namespace

Json cloud_image_info(std::string_view bytes) {
  // MemIo reads the caller's bytes in place; they need to stay valid only during this call,
  // because the result is a separate JSON object.
  Exiv2::BasicIo::AutoPtr io(new Exiv2::MemIo(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                              static_cast<long>(bytes.size())));
  return info_from(io, bytes.substr(0, 4096));
}

Json cloud_image_info_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Json::object();
  std::array<char, 4096> head{};
  const size_t got = std::fread(head.data(), 1, head.size(), f);
  std::fclose(f);
  // A file object of its own, never the reader's path opener, which would take a name
  // like "http://…" as an address.
  Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path.string()));
  return info_from(io, std::string_view(head.data(), got));
}

Json cloud_probe_file(const std::filesystem::path& folder, std::string_view name) {
  const auto path = cloud_file_path(folder, name);
  if (!path) return Json::object();
  return cloud_image_info_file(*path);
}

// The lock is released between lookup and insertion so that a slow read does not hold up other
// threads. Two threads that miss the same key may both read the file, and the later one overwrites
// the entry.
PhotoMeta photo_meta_cached(CloudCaches& caches, const std::filesystem::path& folder, std::string_view name,
                            uint64_t size, uint64_t modified) {
  CloudCaches::MetaKey key{(folder / std::string(name)).string(), size, modified};
  CloudCaches::Meta& cache = caches.meta;
  {
    std::lock_guard lock(cache.mu);
    const auto it = cache.map.find(key);
    if (it != cache.map.end()) return it->second;
  }
  cache.reads.fetch_add(1);
  const Json info = cloud_probe_file(folder, name);
  // Facts that were not found stay empty and are cached too, so a picture without EXIF is not read
  // again until its size or time changes.
  PhotoMeta meta;
  if (auto it = info.find("taken"); it != info.end() && it->is_string()) meta.taken = it->get<std::string>();
  if (auto it = info.find("lat"); it != info.end() && it->is_number()) meta.lat = it->get<double>();
  if (auto it = info.find("lon"); it != info.end() && it->is_number()) meta.lon = it->get<double>();
  if (auto it = info.find("camera"); it != info.end() && it->is_string()) meta.camera = it->get<std::string>();
  std::lock_guard lock(cache.mu);
  // The test precedes the insertion, so the map can reach 20,001 entries; the next insertion then
  // clears it and starts from one.
  if (cache.map.size() > kPhotoMetaCacheMax) cache.map.clear();
  cache.map[std::move(key)] = meta;
  return meta;
}

uint64_t test_photo_meta_reads(const CloudCaches& caches) { return caches.meta.reads.load(); }

// `view` points into `bytes`, which has to live until the last line. The facts are taken from the
// stored bytes and not from the fitted JPEG, and when none are found the preview is still
// returned.
Result<CloudView> vault_photo_preview_job(std::shared_ptr<Vault> vault, std::string name) {
  const std::optional<Entry> entry = vault ? vault_file_find_local(*vault, name) : std::nullopt;
  if (!entry) return fail(ErrorKind::kNotFound, "файла нет в Облаке");
  auto bytes = vault_file_load(*vault, entry->id);
  if (!bytes) return fail(bytes.error());
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto picture = decode_picture(view, kJobPictureSide);
  if (!picture) return fail(picture.error());
  auto text = picture_jpeg_fit(*picture, kViewLadder, kLadderBudget);
  if (!text) return fail(text.error());
  return CloudView{std::move(*text), cloud_image_info(view)};
}

}  // namespace korvel

#pragma GCC diagnostic pop
