// The sound devices of this computer as the audio platform lists them: microphones and
// outputs. PortAudioDevices asks PortAudio (all its host systems); MemoryAudioDevices is
// the stand-in a test fills.
//
// Thread safety: the lists may be asked from any thread; PortAudio calls are serialised.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvel {

struct AudioDevice {
  std::string id;
  std::string name;
  std::string host;  // the audio system, e.g. "ALSA"
  bool is_default = false;

  bool operator==(const AudioDevice&) const = default;
};

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // Blocking; fails with the platform's text.
  virtual Result<std::vector<AudioDevice>> inputs() = 0;
  virtual Result<std::vector<AudioDevice>> outputs() = 0;
};

class PortAudioDevices final : public AudioDevices {
 public:
  Result<std::vector<AudioDevice>> inputs() override;
  Result<std::vector<AudioDevice>> outputs() override;
};

class MemoryAudioDevices final : public AudioDevices {
 public:
  Result<std::vector<AudioDevice>> inputs() override;
  Result<std::vector<AudioDevice>> outputs() override;
  void set(Result<std::vector<AudioDevice>> inputs, Result<std::vector<AudioDevice>> outputs);

 private:
  std::mutex mu_;
  Result<std::vector<AudioDevice>> inputs_ = std::vector<AudioDevice>{};
  Result<std::vector<AudioDevice>> outputs_ = std::vector<AudioDevice>{};
};

}  // namespace korvel
