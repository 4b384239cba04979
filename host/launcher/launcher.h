// korvel: prepares the browser installation and profile on every start and starts the
// browser on it, without waiting for it.
//
// Files (see the individual headers for their content): in the browser folder
// distribution/policies.json, defaults/pref/autoconfig.js, korvel.cfg and the branded
// packages and icons; in the profile user.js, xulstore.json (cleaned), chrome/userChrome.css
// and chrome/userContent.css; in the data directory korvel-host.json, the extension package,
// browser.log and cache/downloads; the registration files of registration.h.
//
// client.json keys read here besides load_client_config: "ext_builtin" (or
// "mirta_builtin"), a boolean choosing a built-in extension; "addon_store_url", the add-on
// store's address (scheme and host); "firefox_path" only to learn whether it was given —
// without it the browser is the private copy <data dir>/firefox/firefox-esr.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/launcher/registration.h"

namespace korvel {

struct LauncherEnv {
  std::filesystem::path data_dir;
  std::filesystem::path program;  // the running launcher
  std::vector<std::string> args;  // passed on to the browser after its profile
  UserDirs user;
};

// The private browser copy of a data directory.
std::filesystem::path private_firefox_path(const std::filesystem::path& data_dir);

// "Korvel Veko 1.0.9".
std::string launcher_version_text();

// The autoconfig.js text, and the window script with its placeholders replaced
// (`blocker_url`: the content blocker's install address).
std::string autoconfig_text();
std::string window_script_text(const std::string& blocker_url);

Status run_launcher(const LauncherEnv& env);

// The program: --version / -V anywhere prints the version; otherwise run_launcher with
// every other argument for the browser, unchanged and in order, the error shown on failure.
int launcher_main(int argc, char** argv);

// Standard error, then a modal error box (zenity) when a display exists.
void show_error(const std::string& text);

}  // namespace korvel
