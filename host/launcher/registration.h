// Registration of the programs in the user's account (the Linux form): the browser's
// native-messaging host manifest, the server's XDG autostart entry (and a server
// started now when none answers), and the menu entry that starts the launcher.
//
//   ~/.mozilla/native-messaging-hosts/korvel.json          the host manifest (every start)
//   $XDG_CONFIG_HOME/autostart/korvel-server.desktop         the server at login
//   $XDG_DATA_HOME/applications/korvel.desktop              "Korvel Veko" in the menu (once)
//
// Exec lines quote every argument and escape '"', '`', '$' and '\' as the desktop entry
// rules ask; nothing is ever run through a shell.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvel {

// Where the per-user files go; taken from the environment by `from_env`.
struct UserDirs {
  std::filesystem::path home;          // $HOME
  std::filesystem::path config_home;   // $XDG_CONFIG_HOME or ~/.config
  std::filesystem::path data_home;     // $XDG_DATA_HOME or ~/.local/share
  static Result<UserDirs> from_env();
};

std::string host_manifest_text(const std::filesystem::path& host_program);

// Writes the manifest where the browser looks for it.
Status register_native_host(const UserDirs& dirs, const std::string& manifest_text);

// One Exec line of a desktop entry; control characters are refused.
Result<std::string> desktop_exec_line(const std::vector<std::string>& argv);

enum class AutostartOutcome { kUnchanged, kInstalled, kUpdated };

// Writes the autostart entry of `server` for `data_dir` unless it already holds that Exec
// line, then makes sure a server answers (starting one when none does).
Result<AutostartOutcome> install_server_autostart(const UserDirs& dirs, const std::filesystem::path& server,
                                                  const std::filesystem::path& data_dir);

// install_server_autostart, reported on standard error and in the journal; never fails.
void server_autostart_step(const UserDirs& dirs, const std::filesystem::path& server,
                           const std::filesystem::path& data_dir);

// Creates the menu entry once; an existing one is left alone.
Status install_menu_entry(const UserDirs& dirs, const std::filesystem::path& launcher);

}  // namespace korvel
