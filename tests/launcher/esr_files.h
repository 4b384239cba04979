// Debian's firefox-esr as the tests' fixture: its package archives and their entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "host/branding/zip.h"

namespace korvel::testing {

inline const std::filesystem::path kEsrDir = "/usr/lib/firefox-esr";

// The data of `name` in the package `package` ("browser/omni.ja", "omni.ja") of ESR.
std::optional<std::string> esr_entry(const std::string& package, const std::string& name);

}  // namespace korvel::testing
