// The device report: what this device is, its power, sound devices and the tails of its
// logs, with codes, tokens and keys taken out before it leaves the device.
#include <sys/utsname.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/service/service.h"
#include "core/version.h"
#include "features/calls/calls.h"
#include "features/devices/devices_internal.h"

namespace korvel {
namespace {

// Limit on how much of a log file is read, in bytes (1 MiB), however many lines are asked for. A
// line at the front of the window may be cut.
constexpr uint64_t kTailWindow = 1048576;
constexpr std::string_view kHidden = "[скрыто]";

// Milliseconds are cut to whole seconds, then shown in the device's own time zone with its UTC
// offset.
std::string local_stamp(uint64_t now_ms) {
  time_t t = static_cast<time_t>(now_ms / 1000);
  tm local{};
  localtime_r(&t, &local);
  std::array<char, 64> buf{};
  size_t n = std::strftime(buf.data(), buf.size(), "%d.%m.%Y %H:%M:%S", &local);
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before the division, or both parts would come out negative. With off =
  // -12600 the sign is '-', 12600 / 3600 gives 3 and the remainder 1800 / 60 gives 30, so the text
  // ends in "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{} {}{:02}:{:02}", std::string_view(buf.data(), n), sign, off / 3600, (off % 3600) / 60);
}

// A failed listing and an empty one give different lines, so a reader can tell an error from a
// device without sound hardware.
std::string sound_lines(const Result<std::vector<AudioDevice>>& list, const char* item, const char* none,
                        const char* failed) {
  if (!list) return fmt::format("{}: ошибка {}\n", failed, list.error().message());
  if (list->empty()) return fmt::format("{}\n", none);
  std::string out;
  for (const auto& d : *list) {
    out += fmt::format("{}: {} [{}]{}\n", item, d.name, d.host, d.is_default ? " — по умолчанию" : "");
  }
  return out;
}

// A build without the calls feature has no call to report.
std::string call_line(LinkNode& node) {
  const CallsApi* calls = node.published<CallsApi>();
  // A missing calls feature and a feature with no current call both end as an empty optional and
  // give the same line.
  std::optional<CallSnapshot> call = calls ? calls->current(node) : std::nullopt;
  if (!call) return "звонка сейчас нет\n";
  // Three states: an empty optional means the state of echo cancelling is not known to the
  // snapshot, otherwise its value is on or off.
  const char* echo = !call->echo_cancel ? "недоступно" : *call->echo_cancel ? "включено" : "выключено";
  return fmt::format("звонок идёт; эхоподавление: {}; микрофон {}\n", echo, call->muted ? "выключен" : "включён");
}

// Plain functions for run_blocking. Taking the shared_ptr by value keeps the audio object alive
// for as long as the call runs.
Result<std::vector<AudioDevice>> audio_inputs(std::shared_ptr<AudioDevices> a) { return a->inputs(); }
Result<std::vector<AudioDevice>> audio_outputs(std::shared_ptr<AudioDevices> a) { return a->outputs(); }

// The characters an unquoted secret may consist of. Anything else, such as a space, a quote or a
// line feed, ends the value in report_redact.
bool secret_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '+' || c == '/' || c == '%' || c == '=';
}

bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string machine() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

}  // namespace

// Returns nothing when the file cannot be opened, measured or read. Otherwise the last n lines
// come back joined by line feeds with one at the end; an empty file gives a single line feed.
std::optional<std::string> file_tail_lines(const std::filesystem::path& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  // A file of 3145728 bytes is read from offset 2097152; one that fits in the window is read from
  // 0.
  const std::streamoff start = static_cast<uint64_t>(size) > kTailWindow ? size - static_cast<std::streamoff>(kTailWindow) : 0;
  in.seekg(start);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<size_t>(size - start), '\0');
  // The size was taken earlier, so bytes appended since are left out, and a file that has shrunk
  // fails the read and gives no result.
  if (!bytes.empty() && !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  // The window can begin in the middle of a multi-byte character, so the bytes are cleaned before
  // splitting. The views in `lines` point into `text`, which must stay unchanged until the result
  // is built.
  std::string text = utf8_sanitize(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (true) {
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      // What follows the last line feed counts as a line only if it is not empty: "a\nb\n" gives
      // two lines, "a\nb" also two.
      if (!rest.empty()) lines.push_back(rest);
      break;
    }
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(lf + 1);
  }
  // With 1000 lines and n = 400 the output starts at index 600; with fewer lines than n it starts
  // at 0.
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  out.push_back('\n');
  return out;
}

// One pass from left to right. At each position a marker is tried first, then a bare hexadecimal
// run, and otherwise one character is copied. Markers go first because some begin with a
// hexadecimal letter, such as "code=", which the run branch would step over.
std::string report_redact(std::string_view text) {
  // Markers after which a secret follows up to the next character that cannot be part of
  // one; "=" markers also match after "&".
  static constexpr std::array<std::string_view, 16> kMarkers = {
      "pair=", "family=", "gw=", "join=", "contact=", "code=", "token=", "key=", "pass=", "pin=", "secret=",
      "\"token\":\"", "\"key\":\"", "\"pass\":\"", "\"wake_key\":\"", "\"code\":\""};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    for (std::string_view m : kMarkers) {
      if (text.substr(i, m.size()) != m) continue;
      // A "=" marker counts only at the start of a name (not inside "monkey=").
      if (m.back() == '=' && i > 0) {
        char before = text[i - 1];
        if ((before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z') || before == '_') continue;
      }
      // The value is text[j, end). "code=abc&x=1" becomes "code=[скрыто]&x=1"; for a quoted marker
      // the closing quote stays in the text.
      size_t j = i + m.size();
      size_t end = j;
      if (m.back() == '"') {
        while (end < text.size() && text[end] != '"' && text[end] != '\n') ++end;
      } else {
        while (end < text.size() && secret_char(text[end]) && text[end] != '&') ++end;
      }
      // A marker with no value after it hides nothing and is copied as ordinary text.
      if (end == j) continue;
      out.append(m);
      out.append(kHidden);
      i = end;
      hit = true;
      break;
    }
    if (hit) continue;
    // A bare run of exactly 32 hexadecimal characters: the form of pairing and join codes
    // and wake ids (device ids have 64 and stay).
    if (hex_char(text[i]) && (i == 0 || !hex_char(text[i - 1]))) {
      size_t end = i;
      while (end < text.size() && hex_char(text[end])) ++end;
      if (end - i == 32) {
        out.append(kHidden);
        i = end;
        continue;
      }
      // A run of another length is copied whole, so that no 32 characters inside a longer id are
      // ever tested on their own.
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Builds the report section by section in one string. A section whose source is missing or fails
// adds a line or an empty body and does not stop the rest.
asio::awaitable<std::string> devlog_report(Link node) {
  DevicesState& st = devices_state(*node);
  const std::string kind = device_kind_current(sec_copy(*node), node->env->headless());
  std::string r = fmt::format("{} {} · {} {} · тип: {} · «{}»\nid: {}\nвремя: {}\n", kProductName, kCoreVersion,
                              "Linux", machine(), kind, device_name(*node), short_id(own_id(*node)),
                              local_stamp(link_now_ms(*node)));
  r += fmt::format("питание: {}\n", battery_text(*node));
  r += "\n──── звук ────\n";
  // This copy of the pointer lives in the coroutine's frame and so holds the audio object across
  // both waits.
  std::shared_ptr<AudioDevices> audio = st.options.audio;
  auto inputs = co_await run_blocking(audio_inputs, audio);
  r += sound_lines(inputs, "микрофон", "микрофонов нет", "микрофоны");
  auto outputs = co_await run_blocking(audio_outputs, audio);
  r += sound_lines(outputs, "вывод", "выводов звука нет", "выводы звука");
  r += call_line(*node);
  std::vector<std::string> lines = node->env->log_lines();
  r += fmt::format("\n──── журнал ядра ({} строк) ────\n", lines.size());
  for (const auto& l : lines) {
    r += l;
    r += '\n';
  }
  // A missing comm.log leaves an empty section here, while a missing browser.log gets a line of
  // its own below. The one closing line feed is dropped because the format string adds it again.
  std::string comm = file_tail_lines(node->data_dir / "comm.log", 600).value_or("");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  r += fmt::format("\n──── журнал Коммуникатора (последние строки comm.log) ────\n{}\n", comm);
  const std::filesystem::path dir = st.options.browser_dir.empty() ? browser_data_dir() : st.options.browser_dir;
  if (auto browser = file_tail_lines(dir / "browser.log", 400)) {
    r += "\n──── журнал браузера (последние строки browser.log) ────\n" + *browser;
  } else {
    r += "\n──── журнала браузера нет ────\n";
  }
  // Redaction runs once over the finished text, so each section passes through it, names and error
  // messages included. A section added after this call would leave unredacted.
  co_return report_redact(r);
}

}  // namespace korvel
