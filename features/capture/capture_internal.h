// What the microphone and the camera share inside the feature: the stop channel's two
// ends, the ffmpeg child they both run and the alarm of their keep-alive.
//
// Threads: an FfmpegChild belongs to the one capture task that started it; its error
// output is read by a task of its own, which shares only the kept text with it. An alarm
// runs as a task of its own and touches only its flag and the wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "base/clock.h"
#include "base/runtime.h"
#include "core/environment.h"
#include "features/capture/capture.h"
#include "platform/os/spawn.h"

namespace korvel::capture_detail {

std::string trimmed(std::string_view s);
// Sends {save, reply} through a recording's stop channel and wakes the recording; the
// reply, or none when the recording has ended already.
std::shared_ptr<MicReply> send_stop(std::shared_ptr<MicControl> control, bool save);
// Marks the recording ended; a request that came too late gets an empty reply.
void close_control(MicControl& control);

// One ffmpeg run of a capture: started from an argv (never a shell), its error output read
// to its end, then logged line by line as «<who>: ffmpeg: <line>» when `log_lines` and kept
// whole (its last MiB) for the failure's text, nothing of it when it is not UTF-8 or a
// read failed; its standard output read by the caller under a watchdog. Every wait is
// on the environment's clock, and each ends on an event (output, the end of the output,
// the caller's wake-up) or its deadline, never on a poll.
class FfmpegChild {
 public:
  // Starts ffmpeg on the calling task's executor; stdin is a pipe when `stdin_pipe` (for
  // the "q" of finish). Fails with ffmpeg_not_found when the program cannot start.
  static Result<std::unique_ptr<FfmpegChild>> start(const Executor& ex, const std::vector<std::string>& argv,
                                                    bool stdin_pipe, std::string_view who,
                                                    std::shared_ptr<Environment> env, bool log_lines = true);
  ~FfmpegChild();
  FfmpegChild(const FfmpegChild&) = delete;
  FfmpegChild& operator=(const FfmpegChild&) = delete;

  enum class Got {
    kBytes,   // `n` bytes of output are in the buffer
    kEnded,   // the output ended: ffmpeg has exited or is exiting
    kSilent,  // no output within the watchdog's limit
    kWoken,   // `wake` was notified
  };
  struct Read {
    Got got = Got::kBytes;
    size_t n = 0;
  };
  // Waits for the next output into `buf`. The watchdog: kSilent when `silent_after` has
  // passed since the last output (since the start before any); none waits without one.
  // Output that came together with a wake-up or the deadline is returned as kBytes, so
  // the caller looks at its own state before every read, not only after kWoken. A failed
  // read is an error; a cancelled caller throws as every wait does.
  asio::awaitable<Result<Read>> read(std::span<char> buf, std::optional<MonoDuration> silent_after, Notify& wake);

  // The kept error output, sanitised and trimmed, once it has ended (at most `limit`).
  asio::awaitable<std::string> error_text(MonoDuration limit);

  // Asks ffmpeg to finish its files ("q" on stdin), hands what is left of its output to
  // `on_bytes` until the output ends and waits for the error output's end (the exit), all
  // within `limit`; then kills whatever is left.
  asio::awaitable<void> finish(MonoDuration limit, const std::function<void(std::string_view)>& on_bytes);
  // The same with two deadlines of their own: at most `drain` for the output to end, then
  // at most `exit` for ffmpeg to exit.
  asio::awaitable<void> finish(MonoDuration drain, MonoDuration exit,
                               const std::function<void(std::string_view)>& on_bytes);

  // Kills ffmpeg now (also done by the destructor).
  void kill();

  struct Errors;

 private:
  FfmpegChild(PipedChild child, asio::posix::stream_descriptor out, std::string_view who,
              std::shared_ptr<Environment> env, std::shared_ptr<Errors> errors);
  asio::awaitable<Result<Read>> read_until(std::span<char> buf, MonoTime by, Notify& wake);
  asio::awaitable<void> quit_and_drain(MonoTime by, const std::function<void(std::string_view)>& on_bytes);
  asio::awaitable<void> exit_or_kill(MonoTime by);

  TaskSet tasks_;  // the error reader
  PipedChild child_;
  asio::posix::stream_descriptor out_;
  std::string who_;
  std::shared_ptr<Environment> env_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Errors> errors_;
  MonoTime last_bytes_;
};

// Sets `rung` and notifies `wake` once `deadline()` has passed on `clock`. The deadline is
// read again after every wait, so a keep-alive that moved it on is seen; once rung, the
// alarm ends. MonoTime::min() rings at once.
struct Alarm {
  std::shared_ptr<Clock> clock;
  std::function<MonoTime()> deadline;
  std::shared_ptr<Notify> wake;
  std::shared_ptr<std::atomic<bool>> rung = std::make_shared<std::atomic<bool>>(false);
};
asio::awaitable<void> alarm_run(Alarm alarm);

}  // namespace korvel::capture_detail
