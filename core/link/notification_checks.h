// The checks of what a notification carries, shared by every subsystem that makes or
// takes one so that all give the same answer: the cleaning of its texts and the check of
// its link target. Plain functions, no state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel {

// Invalid UTF-8 becomes U+FFFD; white space at both ends is trimmed; then C0 controls
// except the line feed and DEL..U+009F are dropped and at most `max_chars` characters
// are kept (dropped characters do not count). Nothing is trimmed after the drop.
std::string sanitize_text(std::string_view text, std::size_t max_chars);

inline constexpr std::size_t kNotifUrlMax = 1100;  // bytes

// A notification's link target: "my_devices", "communicator", "my_devices#" with an
// optional id or section of ASCII letters, digits, "-", "/" and "_", or an "http://" page
// of a zone site. 1 to kNotifUrlMax bytes, without control or white-space characters or a
// backslash.
bool notif_url_valid(std::string_view url);

}  // namespace korvel
