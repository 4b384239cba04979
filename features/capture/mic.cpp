// Voice recordings: one at a time per core, ffmpeg writing the file and, through a second
// output, the raw samples of the level meter.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/codec.h"
#include "base/utf8.h"
#include "core/service/launch.h"
#include "core/service/service.h"
#include "features/capture/capture.h"
#include "features/capture/capture_internal.h"
#include "platform/os/ffmpeg.h"
#include "platform/os/spawn.h"

namespace korvel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using namespace capture_detail;

namespace {

uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// What is left in a pipe of a process that has ended; at most 64 KiB.
std::string read_rest(int fd) {
  std::string out;
  if (fd < 0) return out;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  ssize_t n;
  while (out.size() < 65536 && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Logs ffmpeg's error lines while it records, so its pipe never fills up.
asio::awaitable<void> log_stderr_lines(int fd, std::shared_ptr<Environment> env) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  std::string buf;
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(pipe, asio::dynamic_buffer(buf, 65536), '\n',
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line = trimmed(std::string_view(buf).substr(0, n));
    buf.erase(0, n);
    if (!line.empty()) env->log(fmt::format("микрофон: ffmpeg: {}", utf8_sanitize(line)));
  }
}

// Empties the slot when it still belongs to recording `id`; a left-over file stays.
void clear_slot(MicSlot& slot, uint64_t id) {
  std::lock_guard lock(slot.mu);
  if (slot.owner != id) return;
  slot.owner = 0;
  slot.stop.reset();
}

struct Finish {
  bool save = false;
  std::shared_ptr<MicReply> reply;
  bool handled = false;  // a stop request was read
};

asio::awaitable<void> mic_capture(std::shared_ptr<MicSlot> slot, SharedSink out, std::shared_ptr<Environment> env,
                                  fs::path folder, std::string title, std::shared_ptr<MicControl> control, uint64_t id) {
  const MicTimings t = slot->timings;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    service_emit(out, Json{{"type", "mic_error"}, {"text", fmt::format("микрофон не включился: {}", ec.message())}});
    clear_slot(*slot, id);
    close_control(*control);
    co_return;
  }
  auto fail_start = [&](const Error& e) {
    const std::string text = e.long_text();
    env->log(fmt::format("микрофон: {}", text));
    env->journal("app", "Микрофон не включился", text);
    service_emit(out, Json{{"type", "mic_error"}, {"text", mic_error_text(text)}});
    clear_slot(*slot, id);
    remove_folder(folder);
    close_control(*control);
  };

  auto inputs = mic_find_device();
  if (!inputs) {
    fail_start(inputs.error());
    co_return;
  }
  std::string last_failure = "микрофон не включился";
  PipedChild child;
  fs::path file;
  auto live = std::make_shared<std::atomic<bool>>(false);
  bool started = false;
  for (const auto& input : *inputs) {
    for (const auto& format : mic_ffmpeg_args()) {
      file = folder / fmt::format("{}.{}", title, format.ext);
      std::vector<std::string> argv = {ffmpeg_path().string(), "-hide_banner", "-loglevel", "error", "-y"};
      argv.insert(argv.end(), input.begin(), input.end());
      argv.insert(argv.end(), format.args.begin(), format.args.end());
      argv.insert(argv.end(), {"-flush_packets", "1", file.string(), "-c:a", "pcm_s16le", "-ar", "8000", "-ac", "1",
                               "-flush_packets", "1", "-f", "s16le", "pipe:1"});
      auto spawned = PipedChild::start(argv, true);
      if (!spawned) {
        fail_start(ffmpeg_not_found(spawned.error()));
        co_return;
      }
      child = std::move(*spawned);
      // The samples are read from the start, so the pipe never stalls ffmpeg; they are
      // shown only once the recording has really started.
      auto gated = make_sink([out, live](std::string text) {
        if (live->load()) (*out)(std::move(text));
      });
      spawn(co_await asio::this_coro::executor, mic_level_task(child.take_stdout(), gated), "mic level");
      const auto begun = std::chrono::steady_clock::now();
      bool exited = false;
      while (true) {
        co_await pause(t.start_check);
        if (child.try_wait()) {
          exited = true;
          break;
        }
        if (file_size_or_zero(file) > 0) {
          started = true;
          break;
        }
        if (std::chrono::steady_clock::now() - begun > t.first_bytes) {
          child.kill();
          last_failure = "no microphone: звук с входа не идёт";
          break;
        }
      }
      if (started) break;
      (void)exited;
      const std::string err = trimmed(utf8_sanitize(read_rest(child.take_stderr())));
      env->log(fmt::format("микрофон: ffmpeg: {}", err));
      if (!err.empty()) last_failure = err;
      child = PipedChild();
      fs::remove(file, ec);
    }
    if (started) break;
  }
  if (!started) {
    fail_start(Error(ErrorKind::kOther, last_failure));
    co_return;
  }

  // Recording.
  env->log(fmt::format("микрофон: запись в {}", path_to_text(file)));
  service_emit(out, Json{{"type", "mic_state"}, {"on", true}});
  live->store(true);
  spawn(co_await asio::this_coro::executor, log_stderr_lines(child.take_stderr(), env), "mic errors");
  const auto rec_start = std::chrono::steady_clock::now();
  auto next_check = rec_start + t.check;
  Finish finish;
  constexpr std::chrono::milliseconds kTick{50};
  while (true) {
    {
      std::lock_guard lock(control->mu);
      if (control->request) {
        finish = {control->request->save, std::move(control->request->reply), true};
        control->request.reset();
        control->ended = true;
        break;
      }
    }
    if (child.try_wait()) {
      env->log("микрофон: ffmpeg завершился сам — запись оборвалась");
      service_emit(out, Json{{"type", "mic_error"}, {"text", "запись оборвалась — микрофон отключился"}});
      break;
    }
    if (std::chrono::steady_clock::now() >= next_check) {
      next_check += t.check;
      bool lost = false;
      {
        std::lock_guard lock(slot->mu);
        lost = slot->owner != id || slot->clock->mono_now() - slot->last_keep > t.keepalive;
      }
      if (lost) {
        env->log("микрофон: окно не отвечает — запись остановлена");
        service_emit(out, Json{{"type", "mic_error"}, {"text", "окно записи не отвечало — запись остановлена"}});
        break;
      }
      if (std::chrono::steady_clock::now() - rec_start > t.longest) {
        finish.save = true;
        break;
      }
    }
    co_await pause(kTick);
  }

  // Finishing: "q" lets ffmpeg close the file properly.
  child.write_and_close_stdin("q\n");
  const auto quit_by = std::chrono::steady_clock::now() + t.quit_wait;
  while (!child.try_wait() && std::chrono::steady_clock::now() < quit_by) co_await pause(kTick);
  child.kill();
  live->store(false);
  const bool kept = finish.save && file_size_or_zero(file) > 512;
  if (!kept) remove_folder(folder);
  if (kept && !finish.reply) env->log(fmt::format("микрофон: запись осталась в {}", path_to_text(file)));
  clear_slot(*slot, id);
  if (!finish.handled) close_control(*control);
  service_emit(out, Json{{"type", "mic_state"}, {"on", false}});
  if (finish.reply) finish.reply->set(kept ? std::optional<fs::path>(file) : std::nullopt);
}

// Sends the stop request of the recording in the slot, if any still reads one.
std::shared_ptr<MicReply> stop_running(MicSlot& slot, bool save) {
  std::shared_ptr<MicControl> control;
  {
    std::lock_guard lock(slot.mu);
    control = std::exchange(slot.stop, nullptr);
  }
  return send_stop(std::move(control), save);
}

}  // namespace

namespace capture_detail {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::shared_ptr<MicReply> send_stop(std::shared_ptr<MicControl> control, bool save) {
  if (!control) return nullptr;
  auto reply = std::make_shared<MicReply>();
  std::lock_guard lock(control->mu);
  if (control->ended) return nullptr;
  control->request = MicStop{save, reply};
  return reply;
}

void close_control(MicControl& control) {
  std::optional<MicStop> late;
  {
    std::lock_guard lock(control.mu);
    control.ended = true;
    late = std::exchange(control.request, std::nullopt);
  }
  if (late && late->reply) late->reply->set(std::nullopt);
}

}  // namespace capture_detail

std::vector<MicFormat> mic_ffmpeg_args() {
  return {{"ogg", {"-c:a", "libopus", "-b:a", "48k", "-ac", "1", "-f", "ogg"}},
          {"wav", {"-c:a", "pcm_s16le", "-ac", "1", "-ar", "44100", "-f", "wav"}}};
}

std::shared_ptr<MicSlot> mic_slot(ServiceState& state) { return state.slots->get<MicSlot>(); }

void mic_record_start(ServiceState& state, std::string_view name) {
  auto slot = mic_slot(state);
  stop_running(*slot, false);
  std::string title = recording_title(name, "Аудиозапись");
  // Absolute, so that no title reads as an option of ffmpeg.
  const fs::path folder = fs::absolute(state.data_dir) / "cache" / "mic" / hex_encode(default_random()->bytes(8));
  auto control = std::make_shared<MicControl>();
  uint64_t id = 0;
  {
    std::lock_guard lock(slot->mu);
    id = slot->next_id++;
    slot->owner = id;
    slot->stop = control;
    slot->last_keep = slot->clock->mono_now();
  }
  SharedSink out = state.output;
  start_command_task(state, "mic capture", [slot, out, env = state.env, folder, title, control, id]() {
    return mic_capture(slot, out, env, folder, title, control, id);
  });
}

std::shared_ptr<MicReply> mic_record_stop(MicSlot& slot, bool save) { return stop_running(slot, save); }

void mic_keepalive(MicSlot& slot) {
  std::lock_guard lock(slot.mu);
  if (slot.owner != 0) slot.last_keep = slot.clock->mono_now();
}

}  // namespace korvel
