/*
 * Feeds the blocks of playback and microphone into one webrtc AudioProcessing object under one
 * lock. far_end() gives it what is played, and process() uses that to remove the echo from a
 * microphone block, so a played block should arrive before its echo is captured. Objects must come
 * from create(), since both methods use apm_ without a check.
 */
#include "platform/audio/echo_canceller.h"

#include <algorithm>
#include <cstring>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "platform/audio/audio_io.h"

namespace korvel::audio {
namespace {

void to_frame(webrtc::AudioFrame& f, std::span<const int16_t> block) {
  f.sample_rate_hz_ = kRate;
  f.num_channels_ = 1;
  f.samples_per_channel_ = block.size();
  std::memcpy(f.data_, block.data(), block.size() * 2);
}

// The delay between playing a block and hearing it back, as the canceller's start value.
constexpr int kStreamDelayMs = 40;

}  // namespace

Result<std::shared_ptr<EchoCanceller>> EchoCanceller::create() {
  auto ec = std::make_shared<EchoCanceller>();
  ec->apm_ = webrtc::AudioProcessing::Create();
  if (!ec->apm_) return fail(ErrorKind::kUnsupported, "обработка звука не создалась");
  bool ok = ec->apm_->echo_cancellation()->enable_drift_compensation(false) == 0 &&
            ec->apm_->echo_cancellation()->Enable(true) == 0 &&
            ec->apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) == 0 &&
            ec->apm_->noise_suppression()->Enable(true) == 0 &&
            ec->apm_->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital) == 0 &&
            ec->apm_->gain_control()->Enable(true) == 0;
  if (!ok) return fail(ErrorKind::kUnsupported, "эхоподавление не включилось");
  return ec;
}

// Defined here because the header only declares AudioProcessing and delete needs the full type. It
// also frees the object when create() fails halfway.
EchoCanceller::~EchoCanceller() { delete apm_; }

void EchoCanceller::far_end(std::span<const int16_t> block) {
  webrtc::AudioFrame f;
  to_frame(f, block.first(std::min(block.size(), kBlock)));
  std::lock_guard lock(mu_);
  // A block it refuses only leaves the echo estimate as the blocks before made it.
  (void)apm_->ProcessReverseStream(&f);
}

void EchoCanceller::process(std::span<int16_t> block) {
  webrtc::AudioFrame f;
  size_t n = std::min(block.size(), kBlock);
  to_frame(f, block.first(n));
  {
    std::lock_guard lock(mu_);
    // The library wants the delay given before every ProcessStream call while echo cancellation is
    // on.
    apm_->set_stream_delay_ms(kStreamDelayMs);
    // On an error the block keeps the sound as the microphone gave it.
    if (apm_->ProcessStream(&f) != 0) return;
  }
  std::memcpy(block.data(), f.data_, n * 2);
}

}  // namespace korvel::audio
