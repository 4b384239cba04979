// The version of the core, as reports, the "state" event and the programs show it.
#pragma once

#include <string_view>

namespace korvel {

inline constexpr std::string_view kCoreVersion = "1.0.9";

}  // namespace korvel
