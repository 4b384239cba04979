// Where the ffmpeg program is: every part that runs it (Cloud thumbnails, the microphone
// and the camera) starts the same one.
#pragma once

#include <filesystem>

namespace korvel {

// KORVEL_FFMPEG when set and not empty (read at each call); else a regular file "ffmpeg"
// beside the running program; else "ffmpeg" found on PATH; else the bare name, so that
// starting it fails with the system's reason.
std::filesystem::path ffmpeg_path();

}  // namespace korvel
