// The data directory, the client configuration file and the headless flag.
//
// client.json (in the data directory, only ever read): one JSON object with the keys
//   firefox_path  text            the browser the launcher starts (default: default_firefox_path)
//   ext_dir       text or absent  folder of the messenger extension for the launcher
//   max_media_mb  unsigned 64-bit media size limit in megabytes (default 50)
//   cloud_dir     text or absent  folder of the local Cloud; empty = the default
//   recv_dir      text or absent  folder for received files; empty = the default
// Other keys are ignored; null for an optional text counts as absent. A key given twice,
// a wrong type, or a negative or fractional max_media_mb makes the file invalid.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace korvel {

inline constexpr uint64_t kDefaultMaxMediaMb = 50;

struct ClientConfig {
  std::string firefox_path;
  std::optional<std::string> ext_dir;
  uint64_t max_media_mb = kDefaultMaxMediaMb;
  std::optional<std::string> cloud_dir;
  std::optional<std::string> recv_dir;

  bool operator==(const ClientConfig&) const = default;
};

// The default data directory: $LOCALAPPDATA when set (used unchanged, even when empty),
// otherwise $XDG_DATA_HOME when it is an absolute path, otherwise $HOME/.local/share when
// HOME is set and not empty, otherwise "."; joined with "KorvelBrowser". Creates nothing.
std::filesystem::path browser_data_dir();

// The browser program: the first "firefox-esr", then "firefox", found as an executable
// file in an absolute folder of $PATH (the system's default search path when PATH is
// unset). When neither is found: "firefox-esr", so that starting it fails with a clear
// "not found" naming the program to install.
std::string default_firefox_path();

// Reads data_dir/client.json. A file whose metadata cannot be read (missing, for one)
// gives the defaults silently. A file that cannot be read gives «не прочитать {}: {}»
// (the path, the system's text); text that is not a valid configuration gives the JSON
// reader's message, which names the line and column.
Result<ClientConfig> load_client_config(const std::filesystem::path& data_dir);

// The process-wide headless flag: false at start; set once by the tray server started
// with "--headless", never cleared.
void set_headless();
bool is_headless();

}  // namespace korvel
