#include "host/launcher/policies.h"

#include <sys/stat.h>

#include "base/utf8.h"
#include "host/branding/rules.h"
#include "host/launcher/product.h"

namespace korvel {
namespace fs = std::filesystem;

std::string default_addon_store_url() { return KORVEL_ADDON_STORE_URL; }

std::string file_url(const fs::path& path) {
  std::string text = path_to_text(path);
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += '/';
    } else if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out.starts_with('/') ? "file://" + out : "file:///" + out;
}

json::Json policies_extension_settings(bool ext_builtin, const fs::path& package, const std::string& blocker_url) {
  using J = json::Json;
  J settings = J::object();
  settings[std::string(kUblockId)] = J{{"install_url", blocker_url}, {"installation_mode", "force_installed"}};
  settings[std::string(kAlpenglowThemeId)] = J{{"installation_mode", "blocked"}};
  if (ext_builtin) {
    settings[std::string(kMessengerId)] = J{{"private_browsing", true}};
  } else {
    settings[std::string(kMessengerId)] = J{{"install_url", file_url(package)},
                                            {"installation_mode", "force_installed"},
                                            {"private_browsing", true}};
  }
  return settings;
}

std::string blocker_install_url(const fs::path& data_dir, const std::string& store_url) {
  const fs::path local = data_dir / "ublock-origin.xpi";
  struct stat st {};
  if (::stat(local.c_str(), &st) == 0) return file_url(local);
  return store_url + "/firefox/downloads/latest/ublock-origin/latest.xpi";
}

std::string policies_text(bool ext_builtin, const fs::path& package, const std::string& blocker_url) {
  using J = json::Json;
  J p{{"DisableAppUpdate", true},
      {"DisableDefaultBrowserAgent", true},
      {"DisableFeedbackCommands", true},
      {"DisableFirefoxAccounts", true},
      {"DisableFirefoxStudies", true},
      {"DisablePocket", true},
      {"DisableProfileRefresh", true},
      {"DisableSetDesktopBackground", true},
      {"DisableTelemetry", true},
      {"DisplayBookmarksToolbar", "never"},
      {"DontCheckDefaultBrowser", true},
      {"ExtensionSettings", policies_extension_settings(ext_builtin, package, blocker_url)},
      {"FirefoxHome",
       J{{"Highlights", false}, {"Locked", true}, {"Pocket", false}, {"Search", true}, {"Snippets", false},
         {"SponsoredPocket", false}, {"SponsoredTopSites", false}, {"TopSites", true}}},
      {"NoDefaultBookmarks", true},
      {"OverrideFirstRunPage", ""},
      {"OverridePostUpdatePage", ""},
      {"SearchEngines", J{{"Default", "DuckDuckGo"}}},
      {"SkipTermsOfUse", true},
      {"UserMessaging",
       J{{"ExtensionRecommendations", false}, {"FeatureRecommendations", false}, {"Locked", true},
         {"MoreFromMozilla", false}, {"SkipOnboarding", true}}}};
  return json::dump_pretty(J{{"policies", std::move(p)}});
}

}  // namespace korvel
