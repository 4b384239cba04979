// Opus at 48 kHz mono in frames of 20 ms, through libavcodec.
//
// Threads: one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace korvel::audio {

inline constexpr size_t kFrame = 960;  // 20 ms
// A packet longer than this is refused by the decoder (Opus never makes one).
inline constexpr size_t kPacketMax = 1500;

class OpusEncoder {
 public:
  static Result<std::unique_ptr<OpusEncoder>> create();
  ~OpusEncoder();
  // One packet of `pcm` (kFrame samples).
  Result<std::vector<uint8_t>> encode(std::span<const int16_t> pcm);

 private:
  struct Impl;
  explicit OpusEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class OpusDecoder {
 public:
  static Result<std::unique_ptr<OpusDecoder>> create();
  ~OpusDecoder();
  // kFrame samples of one packet.
  Result<std::vector<int16_t>> decode(std::span<const uint8_t> packet);

 private:
  struct Impl;
  explicit OpusDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::audio
