#include "platform/audio/jitter_buffer.h"

namespace korvel::audio {

void JitterBuffer::push(uint64_t seq, std::vector<uint8_t> packet) {
  std::lock_guard lock(mu_);
  if ((next_ && seq < *next_) || waiting_.contains(seq)) {
    ++counts_.late;
    return;
  }
  waiting_.emplace(seq, std::move(packet));
  while (waiting_.size() > max_) {
    waiting_.erase(waiting_.begin());
    ++counts_.dropped;
    next_ = waiting_.begin()->first;
  }
}

std::optional<std::vector<uint8_t>> JitterBuffer::pop() {
  std::lock_guard lock(mu_);
  if (!started_) {
    if (waiting_.size() < target_) return std::nullopt;
    started_ = true;
    next_ = waiting_.begin()->first;
  }
  // Nothing waits: a stall, not a loss; the next packet plays when it comes, so the delay
  // grows by what the network took.
  if (waiting_.empty()) {
    ++counts_.stalled;
    return std::nullopt;
  }
  uint64_t want = *next_;
  next_ = want + 1;
  auto it = waiting_.find(want);
  if (it == waiting_.end()) {
    ++counts_.missing;
    return std::nullopt;
  }
  std::vector<uint8_t> out = std::move(it->second);
  waiting_.erase(it);
  ++counts_.played;
  return out;
}

JitterBuffer::Counts JitterBuffer::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

}  // namespace korvel::audio
