// The browser profile the launcher prepares on every start: user.js (fixed preferences
// and the computed part), the messenger extension kept at its fixed internal UUID, the
// toolbar layout, and the remembered sidebar state removed from xulstore.json.
//
// Thread safety: pure functions apart from the file access named.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace korvel {

// The UUID map of prefs.js ("extensions.webextensions.uuids") with the messenger
// extension set to its fixed UUID, as compact JSON. Never fails.
std::string merge_prefs_uuid(const std::filesystem::path& profile_dir);

json::Json toolbar_layout();

// The whole user.js text.
std::string user_js_text(const std::string& uuids_json, bool ext_builtin, const std::string& download_dir);

// Removes "checked" and "sidebarcommand" of the sidebar entries; rewrites the file
// only when something was removed. Never fails.
void clean_xulstore(const std::filesystem::path& profile_dir);

// The telemetry and report preferences that the window script locks off (false) and
// empty (""), as its telemetry_prefs.js lists them; the build reads them from there.
std::span<const std::string_view> telemetry_prefs_off();
std::span<const std::string_view> telemetry_prefs_empty();

// A JSON string of `text` as user.js writes it (quotes, backslashes and control
// characters escaped, everything else as it is).
std::string pref_string(const std::string& text);

}  // namespace korvel
