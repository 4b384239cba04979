// The enterprise policies the launcher writes into the browser's "distribution" folder.
#pragma once

#include <filesystem>
#include <string>

#include "base/json.h"

namespace korvel {

// The add-on store's address (scheme and host, no trailing "/") when nothing else is
// set: a setting of the build.
std::string default_addon_store_url();

// The path of a local file as a file: address (backslashes made "/", blanks "%20").
std::string file_url(const std::filesystem::path& path);

json::Json policies_extension_settings(bool ext_builtin, const std::filesystem::path& package,
                                       const std::string& blocker_install_url);

// The content blocker's install address: ublock-origin.xpi of the data directory when
// it is there, otherwise the store's latest version.
std::string blocker_install_url(const std::filesystem::path& data_dir, const std::string& store_url);

// The whole policies.json text.
std::string policies_text(bool ext_builtin, const std::filesystem::path& package, const std::string& blocker_install_url);

}  // namespace korvel
