#include "core/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDataDirName = "KorvelBrowser";
constexpr std::string_view kConfigName = "client.json";
// client.json holds a few short texts; anything near this size is not a configuration.
constexpr std::size_t kConfigReadCap = 1 << 20;

std::atomic<bool> g_headless{false};

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The search path: $PATH, or the system's default when it is unset.
std::string search_path() {
  if (const char* p = std::getenv("PATH")) return p;
  std::string out(::confstr(_CS_PATH, nullptr, 0), '\0');
  if (out.empty()) return "/usr/bin:/bin";
  ::confstr(_CS_PATH, out.data(), out.size());
  out.pop_back();  // the terminating NUL confstr counts
  return out;
}

// The line and column of the member `key` of the top-level object in `text`, as the
// reader counts them; the start of the text when it cannot be located.
json::Position member_position(std::string_view text, std::string_view key) {
  auto loc = json::parse_located(text);
  if (!loc) return {};
  const json::OrderedJson& root = loc->value();
  if (key.empty() || !root.is_object()) {
    const json::Span* s = loc->span(root);
    return s ? loc->position(s->begin) : json::Position{};
  }
  for (const auto& [k, v] : root.items()) {
    if (k != key) continue;
    const json::Span* s = loc->span(v);
    return s ? loc->position(s->begin) : json::Position{};
  }
  return {};
}

// A field's error with the position of its value appended.
Error at_member(Error e, std::string_view text, std::string_view key) {
  const json::Position pos = member_position(text, key);
  return Error::make(e.kind(), "{} в строке {}, столбец {}", e.message(), pos.line, pos.column);
}

Result<ClientConfig> parse_config(std::string_view text) {
  auto doc = TRY(json::parse(text));
  auto reader = json::Reader::over(doc);
  if (!reader) return fail(at_member(std::move(reader).error(), text, ""));

  ClientConfig cfg;
  const auto field = [&]<class T>(std::string_view key, Result<T> r) -> Result<T> {
    if (!r) return fail(at_member(std::move(r).error(), text, key));
    return r;
  };
  // The default browser path is computed only when the key is absent.
  if (reader->find("firefox_path")) {
    cfg.firefox_path = TRY(field("firefox_path", reader->text("firefox_path")));
  } else {
    cfg.firefox_path = default_firefox_path();
  }
  cfg.ext_dir = TRY(field("ext_dir", reader->opt_text("ext_dir")));
  cfg.max_media_mb = TRY(field("max_media_mb", reader->integer_or<uint64_t>("max_media_mb", kDefaultMaxMediaMb)));
  cfg.cloud_dir = TRY(field("cloud_dir", reader->opt_text("cloud_dir")));
  cfg.recv_dir = TRY(field("recv_dir", reader->opt_text("recv_dir")));
  return cfg;
}

}  // namespace

fs::path browser_data_dir() {
  if (const char* local = std::getenv("LOCALAPPDATA")) return fs::path(local) / kDataDirName;
  // A relative XDG_DATA_HOME is invalid by its own rules and is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / kDataDirName;
  if (const char* home = std::getenv("HOME"); home && *home) {
    return fs::path(home) / ".local" / "share" / kDataDirName;
  }
  return fs::path(".") / kDataDirName;
}

std::string default_firefox_path() {
  const std::string path = search_path();
  for (std::string_view name : {"firefox-esr", "firefox"}) {
    std::string_view rest = path;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // Empty and relative entries mean "wherever we happen to be": never a browser from there.
      if (!dir.empty() && dir.front() == '/') {
        const fs::path candidate = fs::path(dir) / name;
        if (is_executable_file(candidate)) return path_to_text(candidate);
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return "firefox-esr";
}

Result<ClientConfig> load_client_config(const fs::path& data_dir) {
  const fs::path path = data_dir / kConfigName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return parse_config("{}");

  auto text = read_file(path, kConfigReadCap);
  // read_file's long text is exactly «не прочитать <path>: <system text>».
  if (!text) return fail(Error(text.error().kind(), text.error().long_text()));
  if (!utf8_valid(*text)) {
    return fail(ErrorKind::kParse, "не прочитать {}: {}", path_to_text(path), "текст не в кодировке UTF-8");
  }
  return parse_config(*text);
}

void set_headless() { g_headless.store(true, std::memory_order_relaxed); }

bool is_headless() { return g_headless.load(std::memory_order_relaxed); }

}  // namespace korvel
