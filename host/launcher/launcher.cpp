#include "host/launcher/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/config.h"
#include "host/branding/branding.h"
#include "host/branding/rules.h"
#include "host/branding/text.h"
#include "host/launcher/extension.h"
#include "host/launcher/policies.h"
#include "host/launcher/product.h"
#include "host/launcher/profile.h"
#include "host/launcher/window.h"
#include "host/service_conn.h"
#include "platform/os/fd.h"
#include "platform/os/spawn.h"

namespace korvel {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kClientJsonCap = 1u << 20;


Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), fmt::format("не создать {}", path_to_text(dir))));
  return {};
}

Status write_text(const fs::path& path, std::string_view text) { return write_file_atomic(path, text, 0644); }

bool exists_stat(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// client.json as raw JSON: null when it is missing, unreadable or not an object.
json::Json raw_client_json(const fs::path& data_dir) {
  auto text = read_file(data_dir / "client.json", kClientJsonCap);
  if (!text) return nullptr;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return nullptr;
  return std::move(*doc);
}

bool ext_builtin_flag(const json::Json& raw) {
  if (!raw.is_object()) return false;
  for (const char* key : {"ext_builtin", "mirta_builtin"}) {
    if (auto it = raw.find(key); it != raw.end() && it->is_boolean()) return it->get<bool>();
  }
  return false;
}

std::string addon_store_url(const json::Json& raw) {
  if (raw.is_object()) {
    if (auto it = raw.find("addon_store_url"); it != raw.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      std::string url = it->get<std::string>();
      while (url.ends_with('/')) url.pop_back();
      return url;
    }
  }
  return default_addon_store_url();
}

// The data directory runs korvel.cfg with full rights in the browser: nobody else may
// write into it.
Status prepare_data_dir(const fs::path& dir) {
  TRY(ensure_private_dir(dir));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 022) != 0) {
    if (::chmod(dir.c_str(), st.st_mode & 0755 & ~022) != 0) {
      return fail(Error::from_errno(errno, fmt::format("не закрыть {}", path_to_text(dir))));
    }
  }
  return {};
}

// The system refused this user the write somewhere along the chain (a folder of root's, a
// read-only mount), whatever words it gave the refusal.
bool is_write_refused(const Error& e) {
  for (const Error* c = &e; c; c = c->cause()) {
    const int err = c->sys_errno();
    if (err == EACCES || err == EPERM || err == EROFS) return true;
  }
  return false;
}

Status start_browser(const fs::path& firefox, const std::vector<std::string>& args, int log_fd) {
  std::vector<std::string> argv{path_to_text(firefox)};
  argv.insert(argv.end(), args.begin(), args.end());
  TRY(spawn_detached_logged(argv, log_fd));
  return {};
}

}  // namespace

fs::path private_firefox_path(const fs::path& data_dir) { return data_dir / "firefox" / "firefox-esr"; }

std::string launcher_version_text() { return fmt::format("{} {}", kProductName, kProductVersion); }

std::string autoconfig_text() {
  return "// Korvel Veko: интерфейс окна — korvel.cfg в каталоге браузера\n"
         "pref(\"general.config.filename\", \"korvel.cfg\");\n"
         "pref(\"general.config.obscure_value\", 0);\n"
         "pref(\"general.config.sandbox_enabled\", false);\n";
}

namespace {
// A value put inside a double-quoted string of the window script.
std::string js_string_body(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string window_script_text(const std::string& blocker_url) {
  std::string s(launcher_window_file("korvel.cfg.js").value_or(""));
  const std::string base = fmt::format("moz-extension://{}/", kMessengerUuid);
  s = replace_all(std::move(s), "__PANEL_URL__", base + "panel.html");
  s = replace_all(std::move(s), "__START_URL__", base + "start.html");
  s = replace_all(std::move(s), "__DEVICES_URL__", base + "my_devices.html");
  s = replace_all(std::move(s), "__SITE_URL__", js_string_body(product_web_url()));
  s = replace_all(std::move(s), "__UBO_ID__", js_string_body(kUblockId));
  s = replace_all(std::move(s), "__UBO_URL__", js_string_body(blocker_url));
  s = replace_all(std::move(s), "__ARCHIVE_URL__", js_string_body(KORVEL_RELEASE_ARCHIVE_URL));
  return replace_all(std::move(s), "__VERSION__", kProductVersion);
}

Status run_launcher(const LauncherEnv& env) {
  const fs::path& data = env.data_dir;
  TRY(prepare_data_dir(data));
  ClientConfig config = TRY(load_client_config(data));
  const json::Json raw = raw_client_json(data);
  if (!raw.is_object() || !raw.contains("firefox_path")) config.firefox_path = path_to_text(private_firefox_path(data));
  const fs::path profile = data / "ff-profile";
  TRY(make_dirs(profile));

  const fs::path firefox(config.firefox_path);
  if (!exists_stat(firefox)) {
    return fail(ErrorKind::kNotFound,
                "не найден Firefox: {}\nУстановите Firefox ESR (install-firefox.sh рядом с программой копирует его в {}) "
                "или укажите firefox_path в {}",
                config.firefox_path, path_to_text(data / "firefox"), path_to_text(data / "client.json"));
  }
  if (!firefox.has_parent_path()) return fail(ErrorKind::kInvalid, "неверный firefox_path");
  const fs::path browser_dir = firefox.parent_path();

  const fs::path program_dir = env.program.parent_path();
  const fs::path ext_dir = ext_dir_candidates(config, program_dir);
  auto version = read_ext_version(ext_dir);
  if (!version) return fail(std::move(version.error()).wrap(fmt::format("расширение из {}", path_to_text(ext_dir))));
  BuiltInAddon addon{std::string(kMessengerId), *version, std::string(kMessengerFolder),
                     TRY(load_extension_files(ext_dir, *version))};
  const bool ext_builtin = ext_builtin_flag(raw);

  auto changed = apply_branding(browser_dir, ext_builtin ? &addon : nullptr);
  if (!changed) {
    // The refusal is shown as these two lines alone; its cause names only what the
    // folder's rights already say.
    if (is_write_refused(changed.error())) {
      return fail(ErrorKind::kDenied,
                  "нет прав на запись в {}.\nУстановите Firefox ESR в свою папку (install-firefox.sh ставит в {}), "
                  "а не в /usr/lib.",
                  path_to_text(browser_dir), path_to_text(data / "firefox"));
    }
    return fail(std::move(changed).error().wrap("брендинг"));
  }

  const fs::path package = data / package_file_name(*version);
  if (!ext_builtin && !exists_stat(package)) {
    TRY(remove_old_packages(data));
    TRY(pack_extension(ext_dir, package, *version));
  }

  TRY(make_dirs(browser_dir / "distribution"));
  const std::string blocker_url = blocker_install_url(data, addon_store_url(raw));
  TRY(write_text(browser_dir / "distribution" / "policies.json", policies_text(ext_builtin, package, blocker_url)));
  const std::string uuids = merge_prefs_uuid(profile);
  const fs::path downloads = data / "cache" / "downloads";
  TRY(make_dirs(downloads));
  TRY(write_text(profile / "user.js", user_js_text(uuids, ext_builtin, path_to_text(downloads))));
  clean_xulstore(profile);
  TRY(make_dirs(profile / "chrome"));
  TRY(write_text(profile / "chrome" / "userChrome.css", launcher_window_file("userChrome.css").value_or("")));
  TRY(make_dirs(browser_dir / "defaults" / "pref"));
  TRY(write_text(browser_dir / "defaults" / "pref" / "autoconfig.js", autoconfig_text()));
  TRY(write_text(browser_dir / "korvel.cfg", window_script_text(blocker_url)));
  TRY(write_text(profile / "chrome" / "userContent.css", launcher_window_file("userContent.css").value_or("")));

  const fs::path host = program_dir / "korvel-host";
  if (!exists_stat(host)) {
    return fail(ErrorKind::kNotFound, "нет {} — соберите: cmake --build build/release --target korvel-host",
                path_to_text(host));
  }
  const std::string manifest = host_manifest_text(host);
  TRY(write_file_atomic(data / "korvel-host.json", manifest, 0644));
  TRY(register_native_host(env.user, manifest));

  server_autostart_step(env.user, program_dir / kServerProgram, data);
  if (auto menu = install_menu_entry(env.user, env.program); !menu) {
    fmt::print(stderr, "ярлык не установлен: {:#}\n", menu.error());
  }

  const fs::path log = data / "browser.log";
  OwnedFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log_fd) return fail(Error::from_errno(errno, fmt::format("не создать {}", path_to_text(log))));

  std::vector<std::string> args;
  if (*changed) args.emplace_back("-purgecaches");
  args.emplace_back("--profile");
  args.push_back(path_to_text(profile));
  args.insert(args.end(), env.args.begin(), env.args.end());
  return start_browser(firefox, args, log_fd.get());
}

void show_error(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  std::fflush(stderr);
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!w || !*w)) return;
  // --no-markup: paths in the text are shown as they are, never read as markup. Without the
  // dialog the text is still on stderr above.
  (void)run_capture({"zenity", "--error", "--no-markup", "--title", std::string(kProductName), "--text", text},
                    std::chrono::hours(24));
}

int launcher_main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-V" || a == "--version") {
      fmt::print("{}\n", launcher_version_text());
      return 0;
    }
  }
  // Everything else is the browser's, unchanged and in its order.
  std::vector<std::string> browser_args(argv + std::min(argc, 1), argv + argc);
  LauncherEnv env;
  env.data_dir = browser_data_dir();
  env.program = self_exe_path().value_or(fs::path(argc > 0 ? argv[0] : "korvel"));
  env.args = std::move(browser_args);
  Status result = [&]() -> Status {
    env.user = TRY(UserDirs::from_env());
    return run_launcher(env);
  }();
  if (result) return 0;
  show_error(fmt::format("{} не запустился:\n{}", kProductName, result.error().long_text()));
  return 1;
}

}  // namespace korvel
