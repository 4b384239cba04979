// Small checks that several subsystems share, so that every caller gets the same answer:
// the cleaning of notification texts, the check of a notification's link target, the
// check of a device name, and the collection of media files from the user's folders for
// a move into the Cloud. None keeps state between calls; all may run on any thread.
//
// The media scan does blocking file-system work: run it on the blocking pool only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvel {

// ---- texts --------------------------------------------------------------------------------

// Invalid UTF-8 becomes U+FFFD; C0 controls except the line feed and DEL..U+009F are
// dropped; white space at both ends is trimmed; then at most `max_chars` characters are
// kept (dropped characters do not count).
std::string sanitize_text(std::string_view text, std::size_t max_chars);

inline constexpr std::size_t kNotifUrlMax = 1100;  // bytes

// A notification's link target: "my_devices", "communicator", "my_devices#" with an
// optional id or section of ASCII letters, digits, "-", "/" and "_", or an "http://" page
// of a zone site. 1 to kNotifUrlMax bytes, without control or white-space characters or a
// backslash.
bool notif_url_valid(std::string_view url);

inline constexpr std::size_t kDeviceNameMax = 40;  // characters
inline constexpr std::string_view kDeviceNameText = "имя устройства: от 1 до 40 символов";

// The name with white space around removed, when it has 1 to kDeviceNameMax characters
// and nothing a screen would show wrongly (control characters, invalid UTF-8); otherwise
// the failure kDeviceNameText.
Result<std::string> device_name_validate(std::string_view name);

// ---- the media scan -----------------------------------------------------------------------

// One file found by the scan: the folder's path joined with the entry's name.
struct ScanFile {
  std::filesystem::path path;
  uint64_t size = 0;
};

// Folders deeper than this below the scanned one are not examined.
inline constexpr int kScanMaxDepth = 24;

// True when `path` equals one of `skip` or lies below it, component by component.
bool scan_within_roots(const std::filesystem::path& path, const std::vector<std::filesystem::path>& skip);

// Appends the pictures, videos, audio files and documents (by extension, ASCII case
// ignored) of `folder` to `out`, in the order the system lists them. Left out: hidden
// entries, links, empty files, files last written less than 10 s ago, folders inside the
// skip list, package folders (".app", ".photoslibrary", ...) and, in a recursive scan,
// project and tool folders. Never fails: what cannot be read is skipped. Callers pass
// depth 0.
void media_file_kinds(const std::filesystem::path& folder, bool recursive,
                      const std::vector<std::filesystem::path>& skip, int depth, std::vector<ScanFile>& out);

// The media files of `folder` and everything below it.
std::vector<ScanFile> scan_folder_task(const std::filesystem::path& folder,
                                       const std::vector<std::filesystem::path>& skip);
// The media files of each (folder, recursive) pair in order, with the shared skip list.
std::vector<ScanFile> scan_roots_task(const std::vector<std::pair<std::filesystem::path, bool>>& roots,
                                      const std::vector<std::filesystem::path>& skip);

}  // namespace korvel
