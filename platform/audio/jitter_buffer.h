// Our jitter buffer of received sound packets, numbered by the sender.
//
// Playback starts once `target` packets wait; from then on each pop gives the packet
// that follows the last one played, or nothing (the caller plays silence in its place):
// when a later packet waits the missing one counts as lost, when none waits the pop is a
// stall and the packet plays when it comes. Packets that come too late or twice are
// dropped; when more than `max` wait, the oldest are dropped, so the delay never grows
// past `max` packets.
//
// Threads: thread-safe (push from the network task, pop from the playback thread).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace korvel::audio {

class JitterBuffer {
 public:
  JitterBuffer(size_t target, size_t max) : target_(target), max_(max) {}
  void push(uint64_t seq, std::vector<uint8_t> packet);
  std::optional<std::vector<uint8_t>> pop();

  struct Counts {
    uint64_t played = 0, missing = 0, stalled = 0, late = 0, dropped = 0;
  };
  Counts counts() const;

 private:
  mutable std::mutex mu_;
  const size_t target_, max_;
  std::map<uint64_t, std::vector<uint8_t>> waiting_;
  bool started_ = false;
  std::optional<uint64_t> next_;
  Counts counts_;
};

}  // namespace korvel::audio
