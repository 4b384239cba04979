// Constants of the product as the launcher writes them into the browser's files.
#pragma once

#include <string_view>

#include "core/version.h"

namespace korvel {

inline constexpr std::string_view kProductName = "Korvel Veko";
inline constexpr std::string_view kProductVersion = kCoreVersion;
inline constexpr std::string_view kProductWord = "korvel";
inline constexpr std::string_view kMessengerId = "messenger@korvel";
// The messenger extension's internal UUID in the profile: its pages keep one address.
inline constexpr std::string_view kMessengerUuid = "3c9e0b5d-2f84-4a61-b7d3-e05c18a9f247";
inline constexpr std::string_view kMessengerFolder = "korvel-messenger";
inline constexpr std::string_view kUblockId = "uBlock0@raymondhill.net";

}  // namespace korvel
