// What the microphone and the camera share inside the feature.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "features/capture/capture.h"

namespace korvel::capture_detail {

// A real-time pause (the waits on a running ffmpeg are not the test clock's).
asio::awaitable<void> pause(std::chrono::milliseconds d);
std::string trimmed(std::string_view s);
// Sends {save, reply} through a recording's stop channel; the reply, or none when the
// recording has ended already.
std::shared_ptr<MicReply> send_stop(std::shared_ptr<MicControl> control, bool save);
// Marks the recording ended; a request that came too late gets an empty reply.
void close_control(MicControl& control);

}  // namespace korvel::capture_detail
