// The name a received or stored file may have on this device's disk: no folder parts, no
// control characters, never "." or "..".
//
// Thread safety: a pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Each "/", "\", character below U+0020 and from U+007F to U+009F becomes "_"; an empty
// result, "." or ".." gives "file". Invalid UTF-8 is replaced first.
std::string clean_file_name(std::string_view name);

}  // namespace korvel
