// The browser-window script (its modules in window/script joined into one file) and the
// two style sheets, embedded when the program is built: "korvel.cfg.js", "userChrome.css",
// "userContent.css".
#pragma once

#include <optional>
#include <string_view>

namespace korvel {

std::optional<std::string_view> launcher_window_file(std::string_view name);

}  // namespace korvel
