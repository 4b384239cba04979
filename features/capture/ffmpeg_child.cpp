// The ffmpeg child of the camera and the microphone, and the alarm of their keep-alive.
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "features/capture/capture_internal.h"
#include "platform/os/spawn.h"

namespace korvel::capture_detail {

namespace {

// The most of one run's error output that is kept, its end: ffmpeg prints a few lines,
// but a run of hours may print one per dropped frame before the one that says why it
// stopped, which the failure texts read.
constexpr size_t kKeptErrors = 1 << 20;

// Races `op` against `by` on `clock`: true when `op` ended first. A cancelled caller
// throws as every wait does.
asio::awaitable<bool> ends_before(asio::awaitable<void> op, std::shared_ptr<Clock> clock, MonoTime by) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto group = ex::make_parallel_group(asio::co_spawn(executor, std::move(op), ex::deferred),
                                       asio::co_spawn(executor, clock->sleep_until(by), ex::deferred));
  auto [order, op_error, timer_error] = co_await std::move(group).async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (!op_error) co_return true;
  if (!timer_error) co_return false;
  std::rethrow_exception(op_error);
}

}  // namespace

// What the error reader shares with the child: the kept text and its end.
struct FfmpegChild::Errors {
  std::mutex mu;
  std::string kept;
  OneShot<bool> ended;
};

namespace {

asio::awaitable<void> errors_ended(std::shared_ptr<FfmpegChild::Errors> errors) { co_await errors->ended.wait(); }

// Cut at the bound, the kept bytes begin with the first whole character they hold.
void drop_cut_character(std::string& kept) {
  size_t n = 0;
  while (n < 3 && n < kept.size() && (static_cast<unsigned char>(kept[n]) & 0xC0) == 0x80) ++n;
  kept.erase(0, n);
}

// Reads ffmpeg's error output to its end, so that its pipe never fills up; then logs its
// lines and keeps the whole text (its last MiB). Output that is not UTF-8, or a failed read, logs
// nothing and keeps the empty text.
asio::awaitable<void> errors_read(asio::posix::stream_descriptor pipe, std::string who,
                                  std::shared_ptr<FfmpegChild::Errors> errors, std::shared_ptr<Environment> env,
                                  bool log_lines) {
  struct Ended {
    std::shared_ptr<FfmpegChild::Errors> errors;
    ~Ended() { errors->ended.set(true); }
  } ended{errors};
  std::string text;
  bool cut = false, failed = false;
  char buf[4096];
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) {
      failed = true;
      break;
    }
    text.append(buf, n);
    // Trimmed now and then, not at every read: the copy stays rare.
    if (text.size() > 2 * kKeptErrors) {
      text.erase(0, text.size() - kKeptErrors);
      cut = true;
    }
  }
  if (text.size() > kKeptErrors) {
    text.erase(0, text.size() - kKeptErrors);
    cut = true;
  }
  if (cut) drop_cut_character(text);
  if (failed || !utf8_valid(text)) text.clear();
  if (log_lines) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (!trim_unicode_space(line).empty()) env->log(fmt::format("{}: ffmpeg: {}", who, line));
    }
  }
  std::lock_guard lock(errors->mu);
  errors->kept = std::move(text);
}

}  // namespace

Result<std::unique_ptr<FfmpegChild>> FfmpegChild::start(const Executor& ex, const std::vector<std::string>& argv,
                                                         bool stdin_pipe, std::string_view who,
                                                         std::shared_ptr<Environment> env, bool log_lines) {
  auto spawned = PipedChild::start(argv, stdin_pipe);
  if (!spawned) return fail(ffmpeg_not_found(spawned.error()));
  auto errors = std::make_shared<Errors>();
  asio::posix::stream_descriptor err(ex, spawned->take_stderr());
  asio::posix::stream_descriptor out(ex, spawned->take_stdout());
  std::unique_ptr<FfmpegChild> child(new FfmpegChild(std::move(*spawned), std::move(out), who, env, errors));
  child->tasks_.spawn(ex, errors_read(std::move(err), std::string(who), errors, env, log_lines), "ffmpeg errors");
  return child;
}

FfmpegChild::FfmpegChild(PipedChild child, asio::posix::stream_descriptor out, std::string_view who,
                         std::shared_ptr<Environment> env, std::shared_ptr<Errors> errors)
    : child_(std::move(child)),
      out_(std::move(out)),
      who_(who),
      env_(std::move(env)),
      clock_(env_->clock()),
      errors_(std::move(errors)),
      last_bytes_(clock_->mono_now()) {}

FfmpegChild::~FfmpegChild() { kill(); }

void FfmpegChild::kill() { child_.kill(); }

asio::awaitable<Result<FfmpegChild::Read>> FfmpegChild::read(std::span<char> buf,
                                                             std::optional<MonoDuration> silent_after, Notify& wake) {
  const MonoTime by = silent_after ? last_bytes_ + *silent_after : MonoTime::max();
  co_return co_await read_until(buf, by, wake);
}

asio::awaitable<Result<FfmpegChild::Read>> FfmpegChild::read_until(std::span<char> buf, MonoTime by, Notify& wake) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto group = ex::make_parallel_group(out_.async_read_some(asio::buffer(buf.data(), buf.size()), ex::deferred),
                                       asio::co_spawn(executor, clock_->sleep_until(by), ex::deferred),
                                       asio::co_spawn(executor, wake.wait(), ex::deferred));
  auto [order, read_ec, n, timer_error, wake_error] =
      co_await std::move(group).async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (!read_ec && n > 0) {
    last_bytes_ = clock_->mono_now();
    co_return Read{Got::kBytes, n};
  }
  if (read_ec == asio::error::eof || !read_ec) co_return Read{Got::kEnded, 0};
  if (read_ec != asio::error::operation_aborted) {
    co_return fail(Error::from_errno(read_ec.value(), fmt::format("{}: чтение вывода ffmpeg", who_)));
  }
  if (!timer_error) co_return Read{Got::kSilent, 0};
  if (!wake_error) co_return Read{Got::kWoken, 0};
  throw asio::system_error(asio::error::operation_aborted);
}

asio::awaitable<std::string> FfmpegChild::error_text(MonoDuration limit) {
  // Cut short by the limit, the text is the one kept so far: none.
  co_await ends_before(errors_ended(errors_), clock_, clock_->mono_now() + limit);
  std::string kept;
  {
    std::lock_guard lock(errors_->mu);
    kept = errors_->kept;
  }
  co_return trimmed(utf8_sanitize(kept));
}

asio::awaitable<void> FfmpegChild::quit_and_drain(MonoTime by, const std::function<void(std::string_view)>& on_bytes) {
  child_.write_and_close_stdin("q\n");
  std::vector<char> buf(65536);
  Notify never;
  while (true) {
    auto r = co_await read_until(buf, by, never);
    if (!r || r->got != Got::kBytes) break;
    if (on_bytes) on_bytes(std::string_view(buf.data(), r->n));
  }
}

asio::awaitable<void> FfmpegChild::exit_or_kill(MonoTime by) {
  if (clock_->mono_now() < by) co_await ends_before(errors_ended(errors_), clock_, by);
  kill();
}

asio::awaitable<void> FfmpegChild::finish(MonoDuration limit, const std::function<void(std::string_view)>& on_bytes) {
  const MonoTime by = clock_->mono_now() + limit;
  co_await quit_and_drain(by, on_bytes);
  co_await exit_or_kill(by);
}

asio::awaitable<void> FfmpegChild::finish(MonoDuration drain, MonoDuration exit,
                                          const std::function<void(std::string_view)>& on_bytes) {
  co_await quit_and_drain(clock_->mono_now() + drain, on_bytes);
  co_await exit_or_kill(clock_->mono_now() + exit);
}

asio::awaitable<void> alarm_run(Alarm alarm) {
  while (true) {
    const MonoTime at = alarm.deadline();
    if (alarm.clock->mono_now() >= at) break;
    co_await alarm.clock->sleep_until(at);
  }
  alarm.rung->store(true);
  alarm.wake->notify_one();
}

}  // namespace korvel::capture_detail
