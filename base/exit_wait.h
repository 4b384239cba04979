// Threads that end a runtime after their owner is gone (a detached thread that shuts its
// runtime down once told to) can still be running when the process exits, and would then
// complete handlers on destroyed statics. Such a thread holds an ExitWait for its whole
// life; process exit waits, bounded, until none is held.
//
// Thread safety: may be used from any thread.
#pragma once

namespace korvel {

class ExitWait {
 public:
  // Taken on the thread that starts the detached one, before it starts.
  ExitWait();
  ~ExitWait();
  ExitWait(ExitWait&& other) noexcept;
  ExitWait(const ExitWait&) = delete;
  ExitWait& operator=(const ExitWait&) = delete;
  ExitWait& operator=(ExitWait&&) = delete;

 private:
  bool held_ = true;
};

}  // namespace korvel
