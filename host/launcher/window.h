// The browser-window script and the two style sheets, embedded from window/ when the
// program is built: "korvel.cfg.js", "userChrome.css", "userContent.css".
#pragma once

#include <optional>
#include <string_view>

namespace korvel {

std::optional<std::string_view> launcher_window_file(std::string_view name);

}  // namespace korvel
