// Sound capture and playback of calls: 48 kHz mono signed 16-bit, in blocks of 10 ms.
//
// Two backends, chosen by a setting. The sound card (PortAudio, on the same library as
// platform/os/audio_devices.h) at the device's own rate, converted by libswresample; and
// a generated one for machines without a microphone or speaker:
//   input  "tone:<hz>"    a sine at a fifth of full scale
//          "click:<ms>"   a 1 ms click at each whole multiple of <ms> ms of CLOCK_MONOTONIC
//          "wav:<path>"   a 48 kHz mono 16-bit WAV file, looped
//          "none"         no microphone (opening fails)
//   output "wav:<path>"   writes what is played into a WAV file and, beside it in
//                         "<path>.times", one line per block: "<first sample> <µs>"
//                         (CLOCK_MONOTONIC, comparable between processes)
//          "none"         no sound output (opening fails)
// An empty setting means the sound card. The generated backends run at real-time pace on
// a thread of their own, as a sound card would.
//
// Threads: the block callbacks run on the backend's thread (PortAudio's or ours); they
// must not block. stop() may be called from any thread and waits for the callback to end;
// the destructor stops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace korvel::audio {

inline constexpr int kRate = 48000;
inline constexpr size_t kBlock = 480;  // 10 ms

struct AudioSettings {
  std::string input;
  std::string output;
};
// KORVEL_AUDIO_INPUT and KORVEL_AUDIO_OUTPUT.
AudioSettings audio_settings_from_env();

// Receives each captured block (kBlock samples).
using CaptureFn = std::function<void(std::span<const int16_t> block)>;
// Fills each block to be played (kBlock samples).
using PlaybackFn = std::function<void(std::span<int16_t> block)>;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual void stop() = 0;
};

// Fails with a Russian text that names the cause («микрофона нет», the device's error).
Result<std::unique_ptr<Stream>> open_capture(const std::string& setting, CaptureFn on_block);
Result<std::unique_ptr<Stream>> open_playback(const std::string& setting, PlaybackFn fill);

// The strength of `hz` in `samples` (Goertzel), as a fraction of full scale.
double tone_level(std::span<const int16_t> samples, double hz);

}  // namespace korvel::audio
