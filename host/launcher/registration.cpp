/*
 * Builds JSON and desktop-entry texts from paths and puts them where the browser and the desktop
 * session look for them. A UserDirs taken from the environment decides the target folders, and
 * each installer receives it. Paths pass through the quoting helpers before they reach an entry,
 * and a path that can't be written on one line stops the install with an error ahead of any write.
 * Errors travel up as Status or Result through TRY; server_autostart_step is where one ends as a
 * message instead.
 */
#include "host/launcher/registration.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/journal.h"
#include "host/launcher/product.h"
#include "host/service_conn.h"

namespace korvel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAutostartDetail = "автозапуск при входе (XDG autostart)";

// A folder that already exists is no error. The error_code overload turns a failure into a Status
// instead of an exception.
Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), fmt::format("не создать {}", path_to_text(dir))));
  return {};
}

// An unset, empty or relative value gives the fallback, as the XDG rules want: with
// XDG_CONFIG_HOME=conf the result is still ~/.config.
fs::path xdg_or(const char* var, const fs::path& fallback) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return fs::path(v);
  return fallback;
}

// Quotes are added even where nothing needs them, so an empty argument or one with spaces stays a
// single argument. The text a$b becomes "a\$b".
std::string quote_arg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A control character would end the line and start another key of the entry.
Status no_control_chars(std::string_view path) {
  for (char c : path) {
    // The cast matters where char is signed: the bytes of a Cyrillic path would be negative there,
    // compare below 0x20 and get the path refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(ErrorKind::kInvalid, "управляющий символ в пути {}", echo_cut(path));
    }
  }
  return {};
}

// "KEY=value" with the value in the string escapes of a desktop entry.
Result<std::string> desktop_string_line(std::string_view key, std::string_view value) {
  TRY(no_control_chars(value));
  std::string line = fmt::format("{}=", key);
  for (char c : value) {
    // Backslash is the one character escaped here, so /a\b is written as /a\\b. A percent sign
    // stays single, since field codes exist in Exec and not in Path or Icon.
    if (c == '\\') line += '\\';
    line += c;
  }
  return line;
}

}  // namespace

Result<UserDirs> UserDirs::from_env() {
  const char* home = std::getenv("HOME");
  // An absolute home is required because both XDG fallbacks are built from it.
  if (!home || home[0] != '/') return fail(ErrorKind::kNotFound, "нет HOME");
  UserDirs d;
  d.home = home;
  d.config_home = xdg_or("XDG_CONFIG_HOME", d.home / ".config");
  d.data_home = xdg_or("XDG_DATA_HOME", d.home / ".local" / "share");
  return d;
}

// The name "korvel" has to match the file name korvel.json used by register_native_host, because
// the browser finds the manifest by that name. Only the extension kMessengerId may start the host.
std::string host_manifest_text(const fs::path& host_program) {
  return json::dump_pretty(json::Json{{"allowed_extensions", json::Json::array({kMessengerId})},
                                      {"description", "Korvel Veko core"},
                                      {"name", "korvel"},
                                      {"path", path_to_text(host_program)},
                                      {"type", "stdio"}});
}

Status register_native_host(const UserDirs& dirs, const std::string& manifest_text) {
  const fs::path dir = dirs.home / ".mozilla" / "native-messaging-hosts";
  TRY(make_dirs(dir));
  return write_file_atomic(dir / "korvel.json", manifest_text, 0644);
}

Result<std::string> desktop_exec_line(const std::vector<std::string>& argv) {
  std::string line = "Exec=";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    TRY(no_control_chars(argv[i]));
    if (i) line += ' ';
    // The quoting of the Exec key, then the escapes of a string value: a backslash of the
    // argument ends up as four, a percent sign is doubled so it is no field code.
    for (char c : quote_arg(argv[i])) {
      // Also doubles the backslashes that quote_arg put in front of special characters: $ becomes
      // \$ there and \\$ here. A reader undoes the two layers in reverse, string escapes first and
      // quoting second.
      if (c == '\\') {
        line += "\\\\";
      } else if (c == '%') {
        line += "%%";
      } else {
        line += c;
      }
    }
  }
  return line;
}

Result<AutostartOutcome> install_server_autostart(const UserDirs& dirs, const fs::path& server, const fs::path& data_dir) {
  struct stat st {};
  // Checked first, so a missing program leaves an earlier entry as it was.
  if (::stat(server.c_str(), &st) != 0) return fail(ErrorKind::kNotFound, "нет {}", path_to_text(server));
  const std::string exec = TRY(desktop_exec_line({path_to_text(server), "--data-dir", path_to_text(data_dir)}));
  const fs::path dir = dirs.config_home / "autostart";
  const fs::path entry = dir / "korvel-server.desktop";
  // Stands when read_file gives no text for the entry.
  AutostartOutcome outcome = AutostartOutcome::kInstalled;
  if (auto old = read_file(entry, 1 << 20)) {
    const std::string_view text = *old;
    // The newlines on both sides demand a whole line. Without the last one, an Exec line with
    // further arguments after these would count as equal.
    const bool has_line = text.find("\n" + exec + "\n") != std::string_view::npos;
    outcome = has_line ? AutostartOutcome::kUnchanged : AutostartOutcome::kUpdated;
  }
  if (outcome != AutostartOutcome::kUnchanged) {
    TRY(make_dirs(dir));
    const std::string body = fmt::format(
        "[Desktop Entry]\nType=Application\nName=Korvel server\nComment=Служба Korvel Veko\n{}\n"
        "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n",
        exec);
    TRY(write_file_atomic(entry, body, 0644));
  }
  // Runs for an unchanged entry too. The connection is only a probe and is not kept; a failed
  // start is returned as the error even when the entry was just written.
  if (!connect_service(data_dir)) TRY(spawn_server(data_dir, server));
  return outcome;
}

void server_autostart_step(const UserDirs& dirs, const fs::path& server, const fs::path& data_dir) {
  auto outcome = install_server_autostart(dirs, server, data_dir);
  journal_init(data_dir);
  if (!outcome) {
    const std::string text = outcome.error().long_text();
    fmt::print(stderr, "служба сервера не установлена: {}\n", text);
    journal_append("error", "Служба сервера Korvel не добавлена в автозапуск — запустится, когда откроется браузер", text);
    return;
  }
  // Ordinary starts end here, so the journal gets a line only when the entry was written.
  if (*outcome == AutostartOutcome::kUnchanged) return;
  const std::string_view message =
      *outcome == AutostartOutcome::kInstalled ? "Служба сервера Korvel установлена" : "Служба сервера Korvel обновлена";
  fmt::print(stderr, "{}: {}\n", message, kAutostartDetail);
  journal_append("app", message, kAutostartDetail);
}

Status install_menu_entry(const UserDirs& dirs, const fs::path& launcher) {
  const fs::path dir = dirs.data_home / "applications";
  const fs::path entry = dir / "korvel.desktop";
  struct stat st {};
  // lstat doesn't follow links, so even a dangling link counts as an existing entry and is kept. A
  // launcher that moved doesn't change the entry either.
  if (::lstat(entry.c_str(), &st) == 0) return {};
  const std::string exec = TRY(desktop_exec_line({path_to_text(launcher)}));
  // The program is started in its own folder, as a shortcut's working folder would have it.
  const fs::path folder = launcher.has_parent_path() ? launcher.parent_path() : fs::path(".");
  const std::string path = TRY(desktop_string_line("Path", path_to_text(folder)));
  std::string body = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\n{}\n{}\nTerminal=false\nCategories=Network;WebBrowser;\n",
      kProductName, exec, path);
  const fs::path icon = launcher.parent_path() / "korvel.png";
  // The icon is optional: without korvel.png beside the launcher the entry simply has no Icon
  // line.
  if (::stat(icon.c_str(), &st) == 0) body += TRY(desktop_string_line("Icon", path_to_text(icon))) + "\n";
  // Comes after every path check, so a refused path leaves no new folder behind.
  TRY(make_dirs(dir));
  return write_file_atomic(entry, body, 0644);
}

}  // namespace korvel
