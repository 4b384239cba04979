/*
 * Returns the first candidate that fits; the environment value is taken as it stands.
 */
#include "platform/os/ffmpeg.h"

#include <cstdlib>
#include <system_error>

#include "platform/os/spawn.h"

namespace korvel {

std::filesystem::path ffmpeg_path() {
  if (const char* env = std::getenv("KORVEL_FFMPEG"); env && *env) return env;
  if (auto self = self_exe_path(); self && self->has_parent_path()) {
    const auto beside = self->parent_path() / "ffmpeg";
    std::error_code ec;
    // With the error code, a file that cannot be examined counts as absent.
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
  }
  if (auto found = find_program("ffmpeg")) return *found;
  return "ffmpeg";
}

}  // namespace korvel
