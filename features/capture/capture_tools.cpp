// ffmpeg's failure texts, the device lookups, the level meter and the title filter.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/service/service.h"
#include "features/capture/capture.h"

namespace korvel {

namespace fs = std::filesystem;

// Holds the stateless helpers of the capture code: failure texts, device lookups, the level meter
// and the title filter. The lookups try an environment variable first and then the system, and
// answer with ffmpeg input arguments or an Error. The words of those errors are a contract: the
// text functions search them for phrases such as "no camera", so a reworded failure needs its
// matching row changed too. The level meter remembers nothing between calls beyond the caller's
// pending buffer.
Error ffmpeg_not_found(const Error& start_error) {
  return Error(ErrorKind::kNotFound, fmt::format("ffmpeg not found: {}", start_error.long_text()))
      .with_code(std::string(kNoFfmpegCode));
}

namespace {

// Expects a decoded code point, not a byte: the no-break space U+00A0, for one, is the two bytes
// C2 A0 in UTF-8.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Line ends at the back are gone by now, so "a\nb\r\n" gives "b"; with them still there the
  // result would be empty.
  const auto nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

// A case-sensitive substring search, so callers pass lower-cased text and lower-case words.
bool has_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

constexpr std::string_view kNoFfmpegText = "не найден ffmpeg — положите его рядом с программой Korvel";

// A variable that is set and valid UTF-8.
std::optional<std::string> env_text(const Variables& vars, std::string_view name) {
  std::optional<std::string> v = vars.get(name);
  // A value that is not valid UTF-8 counts as unset, so the lookup goes on to the system's own
  // devices.
  if (!v || !utf8_valid(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::string> split_whitespace_args(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    auto c = utf8_decode(text, i, len);
    if (c && unicode_space(*c)) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      // Quotes have no meaning here: an argument cannot contain a space.
      word.clear();
    } else {
      word.append(text.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Decided by the failure's whole text, lower-cased, the first row that matches winning:
// ffmpeg gives its account of why it could not open a device only as text (its own words
// and the system's error names), and our own failures carry their words ("ffmpeg not
// found", "no microphone", "no camera"). The ffmpeg row comes first, so a missing program
// is never told as a missing device. The user sees «ffmpeg», the program's name here.
std::string mic_error_text(const Error& failure) {
  const std::string text = failure.long_text();
  const std::string low = ascii_lower(text);
  if (has_any(low, {"ffmpeg not found"})) return std::string(kNoFfmpegText);
  if (has_any(low, {"busy", "in use"})) return "микрофон занят другой программой";
  if (has_any(low, {"permission", "denied"})) return "нет доступа к микрофону — проверьте разрешения системы";
  if (has_any(low, {"no microphone", "no such", "not found", "connection refused", "input/output error"})) {
    return "микрофон не найден";
  }
  // Quotes the original text, not the lower-cased copy, which serves the matching alone.
  return fmt::format("микрофон не включился: {}", last_line(text));
}

std::string camera_error_text(const Error& failure) {
  const std::string text = failure.long_text();
  const std::string low = ascii_lower(text);
  if (has_any(low, {"ffmpeg not found"})) return std::string(kNoFfmpegText);
  if (has_any(low, {"busy", "in use"})) return "камера занята другой программой";
  if (has_any(low, {"permission", "denied"})) return "нет доступа к камере (Linux: пользователь должен быть в группе video)";
  // The failure of camera_find_device lands here through "no camera". "ffmpeg not found" would
  // match this row as well, which is why its own row is tested first.
  if (has_any(low, {"no camera", "no such file", "not found"})) return "камера не найдена";
  return fmt::format("камера не включилась: {}", last_line(text));
}

Result<std::vector<std::vector<std::string>>> mic_find_device(const Variables& vars) {
  if (auto input = env_text(vars, "KORVEL_MIC_INPUT")) {
    return std::vector<std::vector<std::string>>{split_whitespace_args(*input)};
  }
  // A PulseAudio (or PipeWire's Pulse) server: its socket under the user's runtime folder,
  // or one the environment names.
  bool pulse = vars.get("PULSE_SERVER").has_value();
  // PULSE_SERVER being set is enough, without a trial connection. Otherwise the socket must exist,
  // and an error while looking counts as no server.
  if (!pulse) {
    if (auto run = vars.get("XDG_RUNTIME_DIR"); run && !run->empty()) {
      std::error_code ec;
      pulse = fs::exists(fs::path(*run) / "pulse" / "native", ec);
    }
  }
  if (pulse) return std::vector<std::vector<std::string>>{{"-f", "pulse", "-i", "default"}};
  std::ifstream cards("/proc/asound/cards");
  std::string first;
  // A kernel without cards can still offer this file, with a line saying "no soundcards", so being
  // able to open it proves nothing and the first line decides.
  if (cards && std::getline(cards, first) && first.find("no soundcards") == std::string::npos && !first.empty()) {
    return std::vector<std::vector<std::string>>{{"-f", "alsa", "-i", "default"}};
  }
  return fail(Error(ErrorKind::kNotFound, "no microphone: no PulseAudio server and no ALSA sound card")
                  .with_code(std::string(kNoMicrophoneCode)));
}

Result<CameraInput> camera_find_device(bool mjpeg, const fs::path& sysfs, const Variables& vars) {
  if (auto input = env_text(vars, "KORVEL_CAMERA_INPUT")) return CameraInput{split_whitespace_args(*input), "тестовый вход"};
  // Nodes by number; of a camera's nodes, the capture one has index 0 (metadata ones 1).
  std::map<unsigned long, fs::path> nodes;
  std::error_code ec;
  for (fs::directory_iterator it(sysfs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Length 5 is "video" without a number, and over 9 means more than four digits. With the digit
    // check below, stoul gets one to four digits and can neither throw nor overflow.
    if (!name.starts_with("video") || name.size() == 5 || name.size() > 9) continue;
    const std::string digits = name.substr(5);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    nodes.emplace(std::stoul(digits), it->path());
  }
  for (const auto& [n, dir] : nodes) {
    std::ifstream index(dir / "index");
    int i = 0;
    // A node is skipped only when its index was read and is not 0; one whose index file is missing
    // or unreadable is still accepted.
    if (index && (index >> i) && i != 0) continue;
    CameraInput input;
    input.label = fmt::format("/dev/video{}", n);
    input.args = {"-f", "v4l2"};
    if (mjpeg) {
      for (const char* a : {"-input_format", "mjpeg", "-framerate", "30", "-video_size", "1280x720"}) input.args.emplace_back(a);
    }
    // The input comes last because ffmpeg applies options to the next file named after them.
    input.args.insert(input.args.end(), {"-i", input.label});
    return input;
  }
  return fail(Error::make(ErrorKind::kNotFound, "no camera: no video capture device in {}", path_to_text(sysfs))
                  .with_code(std::string(kNoCameraCode)));
}

double mic_level_of_block(std::span<const uint8_t> block) {
  const size_t n = block.size() / 2;
  if (n == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    // Low byte first: the bytes 00 80 make 0x8000, which is -32768 as a signed sample and -1.0
    // after the division.
    const auto s = static_cast<int16_t>(static_cast<uint16_t>(block[2 * i] | (block[2 * i + 1] << 8)));
    const double v = s / 32768.0;
    sum += v * v;
  }
  // An RMS of 0.1 gives 0.6, and anything from one sixth upwards reads as 1.
  const double level = std::min(1.0, std::sqrt(sum / static_cast<double>(n)) * 6);
  return std::round(level * 100) / 100;
}

void mic_level_feed(std::string& pending, std::string_view bytes, const SharedSink& output) {
  pending.append(bytes);
  size_t at = 0;
  // With 1000 bytes pending and 2500 new ones, two blocks of 1600 are emitted and 300 bytes stay.
  // The used part is erased once, after the loop.
  for (; pending.size() - at >= kMicLevelBlock; at += kMicLevelBlock) {
    const double v = mic_level_of_block(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pending.data() + at), kMicLevelBlock));
    nlohmann::json event{{"type", "mic_level"}, {"v", nullptr}};
    if (std::isfinite(v)) event["v"] = v;
    service_emit(output, event);
  }
  pending.erase(0, at);
}

void recording_title_chars(std::string_view title, size_t n, std::string& out) {
  size_t taken = 0;
  // The limit counts characters, not bytes, so 120 Cyrillic letters take 240 bytes of output.
  for (size_t i = 0; i < title.size() && taken < n; ++taken) {
    size_t len = 1;
    auto c = utf8_decode(title, i, len);
    if (!c) {
      // Undecodable input becomes U+FFFD, so the output stays valid UTF-8, and it uses up one
      // character of the limit.
      out += "\xEF\xBF\xBD";
    } else if (*c < 32 || (*c >= 127 && *c <= 159) || std::u32string_view(U"\"*/:<>?\\|").find(*c) != std::u32string_view::npos) {
      // One underscore for each character: "a/b:c" becomes "a_b_c", so a title cannot add a folder
      // level to a path.
      out += '_';
    } else {
      out.append(title.substr(i, len));
    }
    i += len;
  }
}

std::string recording_title(std::string_view name, std::string_view fallback) {
  // Judged before the filter: a name of tabs or line breaks is blank, not "__".
  if (split_whitespace_args(utf8_cut(name, 120)).empty()) return std::string(fallback);
  std::string title;
  // Uses the same limit as the blank test above, so the two must change together. Spaces around
  // the name are kept.
  recording_title_chars(name, 120, title);
  return title;
}

}  // namespace korvel
