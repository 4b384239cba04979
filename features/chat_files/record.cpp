// The attachment record of a file message, its preview picture and the media sniffing.
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "core/picture.h"
#include "features/chat_files/chat_files.h"
#include "features/chat_files/chat_files_internal.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Turns an untrusted JSON description of a file into a fresh record holding only checked fields,
// and makes the small JPEG data URL that such a record may carry. A bad required field fails the
// whole record, while a bad optional one is mostly just left out. The size limits below tie the
// two halves together: a preview is produced only if it also passes the check the record builder
// applies. The sniffers judge a format from its leading bytes alone and hold no state. The scaler
// at the end serves the preview code for pictures smaller than the target box.
constexpr std::size_t kNameMaxChars = 200;
constexpr std::size_t kMimeMaxChars = 100;
// 23 is the length of kJpegUrl itself, so nothing shorter can start with it.
constexpr std::size_t kThumbMin = 23;
// Counts characters of the whole data URL, not JPEG bytes. Base64 spends 4 characters on 3 bytes,
// so after the 23 of the prefix there is room for 7674 groups, a JPEG of at most 23022 bytes.
constexpr std::size_t kThumbMax = 30720;
constexpr std::size_t kWaveMax = 200;
constexpr double kDurationMax = 3600;
constexpr uint64_t kThumbSourceMax = 41943040;
constexpr std::string_view kJpegUrl = "data:image/jpeg;base64,";
// The furthest signature checked is four bytes at offset 8 (WEBP, WAVE), which ends at byte 12.
constexpr std::size_t kSniffMin = 12;

// Accepts both letter cases; the caller lowers the digest before storing it. The type test must
// come first, because get_ref throws on a value that is not a string.
bool is_hex64(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Checks the alphabet only: the position of '=' and the total length are not looked at, and an
// empty text passes.
bool is_base64_text(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// The length test guards substr, which throws when the offset lies past the end.
bool starts(std::string_view bytes, std::string_view magic, std::size_t at = 0) {
  return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

}  // namespace

// Builds the record from scratch, so unknown keys of desc never get through. id and ts come from
// the arguments, and values under those names in desc are ignored. Name, size and BLAKE3 are
// required and fail the call; mime falls back to an empty string, and an unfit thumb, text or wave
// is dropped without an error.
Result<Json> chat_attachment_record(std::string_view id, uint64_t ts, const Json& desc) {
  const Json* name_v = chatfiles::member(desc, "name");
  const std::string name =
      name_v && name_v->is_string() ? std::string(trim_unicode_space(name_v->get_ref<const std::string&>())) : "";
  // Counted after trimming, so a name made only of spaces is refused as empty. A name that is too
  // long is refused here, not cut as the mime and the caption are.
  if (name.empty() || utf8_count(name) > kNameMaxChars) return fail(ErrorKind::kInvalid, "файл без имени");
  const std::optional<uint64_t> bytes = json::member_as<uint64_t>(desc, "size");
  if (!bytes || *bytes < 1 || *bytes > kChatFileMax) return fail(ErrorKind::kInvalid, "размер файла — от 1 байта до 2 ГБ");
  const Json* hash = chatfiles::member(desc, "blake3");
  if (!hash || !is_hex64(*hash)) return fail(ErrorKind::kInvalid, "файл без BLAKE3");
  std::string lower = hash->get<std::string>();
  // One spelling of the digest is stored, so later comparisons can be plain string comparisons.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Json* mime = chatfiles::member(desc, "mime");
  Json out{{"id", std::string(id)},
           {"ts", ts},
           {"kind", "file"},
           {"name", name},
           {"size", *bytes},
           {"mime", mime && mime->is_string() ? utf8_cut(mime->get_ref<const std::string&>(), kMimeMaxChars) : ""},
           {"blake3", lower}};
  if (const Json* t = chatfiles::member(desc, "thumb"); t && t->is_string()) {
    const auto& s = t->get_ref<const std::string&>();
    if (s.size() >= kThumbMin && s.size() <= kThumbMax && s.starts_with(kJpegUrl)) out["thumb"] = s;
  }
  if (const Json* t = chatfiles::member(desc, "text"); t && t->is_string()) {
    const std::string_view caption = trim_unicode_space(t->get_ref<const std::string&>());
    if (!caption.empty()) out["text"] = utf8_cut(caption, kChatFileCaptionMax);
  }
  const Json* media = chatfiles::member(desc, "media");
  // An ordinary file ends here; duration and wave are therefore kept only for recordings, even if
  // desc carries them.
  if (!media || !media->is_string() || media->get_ref<const std::string&>().empty()) return out;
  const std::string kind = media->get<std::string>();
  if (kind != "voice" && kind != "video_note") {
    return fail(ErrorKind::kInvalid, "неизвестная запись «{}»", clean_peer_text(kind, 64));
  }
  out["media"] = kind;
  double duration = 0;
  if (const Json* d = chatfiles::member(desc, "duration"); d && d->is_number()) {
    duration = d->get<double>();
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. A missing or non-numeric duration is no error and stays 0.
    if (!(duration >= 0 && duration <= kDurationMax)) {
      return fail(ErrorKind::kInvalid, "длительность записи — до {} мин", static_cast<int>(kDurationMax / 60));
    }
  }
  // Kept to tenths of a second: 12.34 becomes 123.4, rounds to 123 and is stored as 12.3.
  out["duration"] = std::round(duration * 10) / 10;
  if (const Json* w = chatfiles::member(desc, "wave"); w && w->is_string()) {
    const auto& s = w->get_ref<const std::string&>();
    if (s.size() <= kWaveMax && is_base64_text(s)) out["wave"] = s;
  }
  return out;
}

// A preview is optional, so every failure on the way gives nullopt and no error. The mime only
// decides whether to try; the decoder has the last word on the content.
std::optional<std::string> chat_file_thumbnail(const fs::path& path, std::string_view mime) {
  if (!mime.starts_with("image/")) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const uint64_t size = fs::file_size(path, ec);
  // Refuses an oversized picture before its bytes are read into memory.
  if (ec || size > kThumbSourceMax) return std::nullopt;
  auto bytes = read_file(path, kThumbSourceMax);
  if (!bytes) return std::nullopt;
  // Decoded at its own size (bounded by the decoder's memory limit), then fitted per step
  // so that small pictures are scaled up too.
  auto picture = decode_picture(*bytes, 1u << 15);
  if (!picture || picture->width == 0 || picture->height == 0) return std::nullopt;
  // Pairs of box side and JPEG quality, tried from best to smallest. The first result whose whole
  // URL fits kThumbMax wins; if even the 96-pixel one is too long, there is no preview.
  constexpr std::pair<uint32_t, int> kSteps[] = {{160, 70}, {120, 55}, {96, 45}};
  for (const auto& [side, quality] : kSteps) {
    // The smaller ratio makes both sides fit the box. For side 160, a 1000x500 picture gets
    // min(0.16, 0.32) = 0.16 and is shrunk; an 80x40 one gets min(2, 4) = 2 and grows to 160x80.
    const double scale = std::min(static_cast<double>(side) / picture->width, static_cast<double>(side) / picture->height);
    Picture fitted;
    if (scale < 1) {
      fitted = picture_fit(*picture, side);
    } else {
      fitted = chatfiles::picture_scale_up(*picture, scale);
    }
    auto jpeg = encode_jpeg(fitted, quality);
    if (!jpeg) return std::nullopt;
    std::string url = std::string(kJpegUrl) + base64_encode(*jpeg);
    if (url.size() <= kThumbMax) return url;
  }
  return std::nullopt;
}

std::optional<std::string> mime_sniff_image(std::string_view b) {
  if (b.size() < kSniffMin) return std::nullopt;
  if (starts(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(b, std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
  if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return "image/webp";
  if (starts(b, "BM")) return "image/bmp";
  return std::nullopt;
}

// Ogg, MP4 and EBML containers start the same for sound and for video, so the declared type
// settles which of the two is returned. Without a "video/" prefix the answer is audio. The
// declared type never chooses the container itself.
std::optional<std::string> mime_sniff_av(std::string_view b, std::string_view declared) {
  if (b.size() < kSniffMin) return std::nullopt;
  const bool video = declared.starts_with("video/");
  if (starts(b, "OggS")) return video ? "video/ogg" : "audio/ogg";
  if (starts(b, "ftyp", 4)) return video ? "video/mp4" : "audio/mp4";
  if (starts(b, "\x1A\x45\xDF\xA3")) return video ? "video/webm" : "audio/webm";
  if (starts(b, "RIFF") && starts(b, "WAVE", 8)) return "audio/wav";
  if (starts(b, "ID3")) return "audio/mpeg";
  // An MP3 without an ID3 tag starts with a frame sync of eleven set bits: 0xFF, then a byte with
  // its top three bits set. A JPEG start, FF D8, falls below 0xE0 and does not match.
  if (static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) >= 0xE0) return "audio/mpeg";
  return std::nullopt;
}

// Only voice gets a mark; a video_note, an ordinary file and a malformed field all give an empty
// string.
std::string chat_file_media_mark(const Json& message) {
  const Json* media = chatfiles::member(message, "media");
  return media && media->is_string() && media->get_ref<const std::string&>() == "voice" ? "voice" : "";
}

}  // namespace korvel

namespace korvel::chatfiles {

// Nearest-pixel scaling over packed RGB, three bytes a pixel. Both sides of p must be non-zero:
// the unsigned width - 1 and height - 1 below would wrap on 0. chat_file_thumbnail rejects such
// pictures before calling.
Picture picture_scale_up(const Picture& p, double scale) {
  Picture out;
  out.width = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(p.width * scale)));
  out.height = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(p.height * scale)));
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  for (uint32_t y = 0; y < out.height; ++y) {
    // Maps an output row back to its source row by dropping the fraction: at scale 2, rows 4 and 5
    // both read row 2. The min keeps the index on the last source row at most.
    const uint32_t sy = std::min<uint32_t>(p.height - 1, static_cast<uint32_t>(y / scale));
    for (uint32_t x = 0; x < out.width; ++x) {
      const uint32_t sx = std::min<uint32_t>(p.width - 1, static_cast<uint32_t>(x / scale));
      for (int c = 0; c < 3; ++c) {
        out.rgb[(static_cast<std::size_t>(y) * out.width + x) * 3 + c] =
            p.rgb[(static_cast<std::size_t>(sy) * p.width + sx) * 3 + c];
      }
    }
  }
  return out;
}

}  // namespace korvel::chatfiles
