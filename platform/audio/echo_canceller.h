// Echo cancellation, noise suppression and automatic gain control of the microphone,
// by webrtc-audio-processing, on blocks of 10 ms at 48 kHz mono. The far end is what
// playback plays; the near end is the microphone.
//
// Threads: far_end and process may be called from two threads (playback and capture);
// calls are serialised inside.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"

namespace webrtc {
class AudioProcessing;
}

namespace korvel::audio {

class EchoCanceller {
 public:
  static Result<std::shared_ptr<EchoCanceller>> create();
  ~EchoCanceller();
  void far_end(std::span<const int16_t> block);
  // Cleans `block` in place.
  void process(std::span<int16_t> block);

 private:
  std::mutex mu_;
  webrtc::AudioProcessing* apm_ = nullptr;
};

}  // namespace korvel::audio
