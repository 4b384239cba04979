// Voice recordings: one at a time per core, ffmpeg writing the file and, through a second
// output, the raw samples of the level meter.
#include <filesystem>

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

// How long a failed start's error output may take to end after ffmpeg has gone.
constexpr std::chrono::seconds kErrorWait{2};

// Empties the slot when it still belongs to recording `id`; a left-over file stays.
void clear_slot(MicSlot& slot, uint64_t id) {
  std::lock_guard lock(slot.mu);
  if (slot.owner != id) return;
  slot.owner = 0;
  slot.stop.reset();
}

std::vector<std::string> mic_argv(const std::vector<std::string>& input, const MicFormat& format, const fs::path& file) {
  std::vector<std::string> argv = {ffmpeg_path().string(), "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), format.args.begin(), format.args.end());
  argv.insert(argv.end(), {"-flush_packets", "1", file.string(), "-c:a", "pcm_s16le", "-ar", "8000", "-ac", "1",
                           "-flush_packets", "1", "-f", "s16le", "pipe:1"});
  return argv;
}

// A recording that has started: ffmpeg has delivered its first samples.
struct Started {
  std::unique_ptr<FfmpegChild> child;
  fs::path file;
  std::string first;  // the first samples
};

// Runs ffmpeg on each input and each format in turn until one delivers samples within the
// first-bytes wait. A stop that comes meanwhile is read once the recording runs.
asio::awaitable<Result<Started>> mic_start(std::vector<std::vector<std::string>> inputs, fs::path folder,
                                           std::string title, MicTimings t, std::shared_ptr<Environment> env,
                                           std::shared_ptr<Notify> wake) {
  const auto ex = co_await asio::this_coro::executor;
  Error last_failure(ErrorKind::kOther, "микрофон не включился");
  std::vector<char> buf(kMicLevelBlock * 4);
  for (const auto& input : inputs) {
    for (const auto& format : mic_ffmpeg_args()) {
      const fs::path file = folder / fmt::format("{}.{}", title, format.ext);
      // A failed attempt logs its whole error output in one line; a recording logs none.
      auto child = FfmpegChild::start(ex, mic_argv(input, format, file), true, "микрофон", env, false);
      if (!child) co_return fail(std::move(child).error());
      Result<FfmpegChild::Read> r = FfmpegChild::Read{FfmpegChild::Got::kWoken};
      while (r && r->got == FfmpegChild::Got::kWoken) r = co_await (*child)->read(buf, t.first_bytes, *wake);
      if (r && r->got == FfmpegChild::Got::kBytes) {
        Started started{std::move(*child), file, std::string(buf.data(), r->n)};
        co_return std::move(started);
      }
      if (r && r->got == FfmpegChild::Got::kSilent) {
        (*child)->kill();
        last_failure = Error(ErrorKind::kNotFound, "no microphone: звук с входа не идёт")
                           .with_code(std::string(kNoMicrophoneCode));
      }
      std::string err = co_await (*child)->error_text(kErrorWait);
      env->log(fmt::format("микрофон: ffmpeg: {}", err));
      if (!err.empty()) last_failure = Error(ErrorKind::kOther, std::move(err));
      child->reset();
      std::error_code ec;
      fs::remove(file, ec);
    }
  }
  co_return fail(std::move(last_failure));
}

struct Finish {
  bool save = false;
  std::shared_ptr<MicReply> reply;
  bool handled = false;  // a stop request was read
};

// The recording, from its first samples until a stop request, the end of ffmpeg, a lost
// keep-alive or the longest length; then ffmpeg is let finish the file.
asio::awaitable<Finish> mic_record(std::shared_ptr<MicSlot> slot, uint64_t id, std::shared_ptr<MicControl> control,
                                   std::shared_ptr<Started> rec, std::shared_ptr<Environment> env, SharedSink out) {
  const MicTimings t = slot->timings;
  env->log(fmt::format("микрофон: запись в {}", path_to_text(rec->file)));
  service_emit(out, Json{{"type", "mic_state"}, {"on", true}});
  std::string pending;
  mic_level_feed(pending, rec->first, out);

  std::shared_ptr<Clock> keep_clock;
  {
    std::lock_guard lock(slot->mu);
    keep_clock = slot->clock;
  }
  // "More than `keepalive` since the last keep-alive": from one tick past the limit on.
  Alarm keep{keep_clock, [slot, id, limit = t.keepalive]() {
               std::lock_guard lock(slot->mu);
               return slot->owner != id ? MonoTime::min() : slot->last_keep + limit + MonoDuration(1);
             },
             control->wake};
  const MonoTime longest_at = env->clock()->mono_now() + t.longest + MonoDuration(1);
  Alarm longest{env->clock(), [longest_at] { return longest_at; }, control->wake};
  TaskSet alarms;
  const auto ex = co_await asio::this_coro::executor;
  alarms.spawn(ex, alarm_run(keep), "mic keep-alive");
  alarms.spawn(ex, alarm_run(longest), "mic longest");

  Finish finish;
  std::vector<char> buf(kMicLevelBlock * 4);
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
    if (keep.rung->load()) {
      env->log("микрофон: окно не отвечает — запись остановлена");
      service_emit(out, Json{{"type", "mic_error"}, {"text", "окно записи не отвечало — запись остановлена"}});
      break;
    }
    if (longest.rung->load()) {
      finish.save = true;
      break;
    }
    auto r = co_await rec->child->read(buf, std::nullopt, *control->wake);
    if (!r || r->got == FfmpegChild::Got::kEnded) {
      env->log("микрофон: ffmpeg завершился сам — запись оборвалась");
      service_emit(out, Json{{"type", "mic_error"}, {"text", "запись оборвалась — микрофон отключился"}});
      break;
    }
    if (r->got == FfmpegChild::Got::kBytes) mic_level_feed(pending, std::string_view(buf.data(), r->n), out);
  }
  // "q" lets ffmpeg close the file properly; its last samples still show.
  const std::function<void(std::string_view)> levels = [&pending, &out](std::string_view bytes) {
    mic_level_feed(pending, bytes, out);
  };
  co_await rec->child->finish(t.quit_wait, levels);
  co_return finish;
}

asio::awaitable<void> mic_capture(std::shared_ptr<MicSlot> slot, SharedSink out, std::shared_ptr<Environment> env,
                                  fs::path folder, std::string title, std::shared_ptr<MicControl> control, uint64_t id) {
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
    service_emit(out, Json{{"type", "mic_error"}, {"text", mic_error_text(e)}});
    clear_slot(*slot, id);
    remove_folder(folder);
    close_control(*control);
  };

  auto inputs = mic_find_device(env->variables());
  if (!inputs) {
    fail_start(inputs.error());
    co_return;
  }
  auto started = co_await mic_start(std::move(*inputs), folder, title, slot->timings, env, control->wake);
  if (!started) {
    fail_start(started.error());
    co_return;
  }
  auto rec = std::make_shared<Started>(std::move(*started));
  const Finish finish = co_await mic_record(slot, id, control, rec, env, out);
  rec->child.reset();
  const fs::path& file = rec->file;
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

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::shared_ptr<MicReply> send_stop(std::shared_ptr<MicControl> control, bool save) {
  if (!control) return nullptr;
  auto reply = std::make_shared<MicReply>();
  {
    std::lock_guard lock(control->mu);
    if (control->ended) return nullptr;
    control->request = MicStop{save, reply};
  }
  control->wake->notify_one();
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

std::shared_ptr<MicSlot> mic_slot(ServiceState& state) {
  auto slot = state.slots->get<MicSlot>();
  std::lock_guard lock(slot->mu);
  if (!slot->clock) slot->clock = state.env->clock();
  return slot;
}

void mic_record_start(ServiceState& state, std::string_view name) {
  auto slot = mic_slot(state);
  stop_running(*slot, false);
  std::string title = recording_title(name, "Аудиозапись");
  // Absolute, so that no title reads as an option of ffmpeg.
  const fs::path folder = fs::absolute(state.data_dir) / "cache" / "mic" / hex_encode(state.env->random()->bytes(8));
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
