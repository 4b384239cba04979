// The camera: ffmpeg's MJPEG stream cut into frames, served to the browser from
// 127.0.0.1, kept for photos and scanned for QR codes; video notes record beside it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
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
using asio::ip::tcp;

// Keeps one capture at a time in a CamSlot and names it by an owner id that is read and written
// under the slot's mutex. A capture starts ffmpeg, cuts JPEGs from its output and gives the newest
// one to a FrameCell, which the HTTP connections read, and to the slot, which snapshots read.
// Stopping or replacing a capture empties the slot before the task is cancelled, so late code of
// the old capture sees a foreign owner and leaves the slot alone. cam_slot has to run before a
// capture starts, because it puts in the clock that the keep-alive times are taken from.
void FrameCell::publish(std::shared_ptr<const std::string> f) {
  {
    std::lock_guard lock(mu);
    ++version;
    frame = std::move(f);
  }
  changed.notify_all();
}

// The flag is set under the same mutex the connections read it with, and the notification then
// wakes those that wait. A connection that still has an unseen frame sends it before it acts on
// the flag.
void FrameCell::close() {
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  changed.notify_all();
}

using namespace capture_detail;

namespace {

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The boundary named here must match the "--korvelframe" line that starts each part in
// camera_mjpeg_conn, or the browser cannot split the stream. There is no total length, so the
// reply lasts until the connection closes.
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=korvelframe\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
constexpr size_t kReadPiece = 262144;
// 8 MiB: the most bytes camera_capture lets pile up without a finished frame before it drops them.
constexpr size_t kAssemblyMax = 8388608;

// One preview connection: the request head, then every new frame as one part.
asio::awaitable<void> camera_mjpeg_conn(tcp::socket sock, std::string path, std::shared_ptr<FrameCell> cell,
                                        uint64_t seen) {
  std::string head;
  char piece[1024];
  // The size is checked before a read, so a head without its blank line ends at 9215 bytes at most
  // (8191 plus one piece of 1024). It then goes on to the request check like a complete one.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() <= 8191) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(piece), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    head.append(piece, n);
  }
  const std::string text = utf8_sanitize(head);
  const std::string first = text.substr(0, text.find("\r\n"));
  // The space after the path makes the match exact: a longer path or an added query string gets
  // the 404.
  if (!first.starts_with(fmt::format("GET {} ", path))) {
    co_await asio::async_write(sock, asio::buffer(kNotFound), asio::experimental::as_tuple(asio::use_awaitable));
    co_return;
  }
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kStreamHead), asio::experimental::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  std::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  while (true) {
    std::shared_ptr<const std::string> frame;
    bool closed = false;
    {
      std::lock_guard lock(cell->mu);
      // Versions are compared for inequality and the newest one is taken. A browser that was busy
      // while versions 5, 6 and 7 came out goes from 4 straight to 7 and does not fall behind.
      if (cell->version != seen) {
        seen = cell->version;
        frame = cell->frame;
      }
      closed = cell->closed;
    }
    if (frame && !frame->empty()) {
      const std::string part = fmt::format("--korvelframe\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", frame->size());
      // The buffers only point at their bytes. The local shared_ptr keeps the JPEG alive through
      // the write even if publish replaces the cell's frame meanwhile.
      std::array<asio::const_buffer, 3> bufs{asio::buffer(part), asio::buffer(*frame), asio::buffer("\r\n", 2)};
      auto [ec, n] = co_await asio::async_write(sock, bufs, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Looks again without waiting, since a newer frame may have arrived during the write.
      continue;
    }
    if (closed) co_return;
    // Bounded, so that a wake-up between the look and the wait is never lost for long.
    (void)co_await cell->changed.wait_for(std::chrono::milliseconds(100));
  }
}

asio::awaitable<void> camera_preview_listen(std::shared_ptr<tcp::acceptor> acceptor, std::string path,
                                            std::shared_ptr<FrameCell> cell, std::shared_ptr<TaskSet> helpers) {
  while (true) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    // Closing the acceptor in ~Preview makes the pending accept fail, which ends the loop here.
    if (ec) co_return;
    uint64_t seen = 0;
    {
      std::lock_guard lock(cell->mu);
      seen = cell->version;
      // A frame already there goes out at once.
      if (!cell->frame->empty() && seen > 0) --seen;
    }
    helpers->spawn(acceptor->get_executor(), camera_mjpeg_conn(std::move(sock), path, cell, seen), "camera preview");
  }
}

// The settings of one video-note attempt. The stop control is shared by all attempts of the note,
// while an empty mic means a recording without sound.
struct Recording {
  fs::path file;
  std::shared_ptr<MicControl> stop;
  std::optional<std::vector<std::string>> mic;
};

// The preview's server on 127.0.0.1: a path with a random token, the newest frame, and
// the listener with its connections, all ended when the capture ends.
struct Preview {
  std::string url;
  std::shared_ptr<FrameCell> cell = std::make_shared<FrameCell>();
  std::shared_ptr<TaskSet> helpers = std::make_shared<TaskSet>();
  std::shared_ptr<tcp::acceptor> acceptor;
  Preview() = default;
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;
  // The tasks are cancelled explicitly because the listener coroutine itself holds a reference to
  // the task set, so dropping this one would not end them.
  ~Preview() {
    cell->close();
    std::error_code e;
    if (acceptor) acceptor->close(e);
    helpers->cancel_all();
  }
};

Status preview_open(Preview& preview, const Executor& ex, Random& random) {
  preview.acceptor = std::make_shared<tcp::acceptor>(ex);
  std::error_code ec;
  preview.acceptor->open(tcp::v4(), ec);
  // Port 0 lets the system pick a free port, which is why the URL is built only after the bind,
  // from local_endpoint.
  if (!ec) preview.acceptor->bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) preview.acceptor->listen(16, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "камера: окно просмотра не открылось"));
  const auto port = preview.acceptor->local_endpoint().port();
  // Sixteen random bytes become 32 hex digits, so each capture has a path of its own.
  const std::string path = fmt::format("/cam/{}.mjpg", hex_encode(random.bytes(16)));
  preview.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  preview.helpers->spawn(ex, camera_preview_listen(preview.acceptor, path, preview.cell, preview.helpers),
                         "camera listen");
  return {};
}

// Argument order matters: ffmpeg applies options to the input or output that follows them. The
// camera is input 0 and the microphone, when present, input 1, which the -map values below rely
// on.
std::vector<std::string> camera_argv(const CameraInput& input, const std::optional<Recording>& rec) {
  std::vector<std::string> argv = {ffmpeg_path().string(), "-hide_banner", "-loglevel", "error"};
  // A recording is ended by a "q" on standard input, so ffmpeg may ignore that input only when
  // nothing is recorded.
  if (!rec) argv.emplace_back("-nostdin");
  argv.insert(argv.end(), {"-fflags", "nobuffer", "-flags", "low_delay", "-thread_queue_size", "512"});
  argv.insert(argv.end(), input.args.begin(), input.args.end());
  if (rec && rec->mic) {
    argv.insert(argv.end(), {"-thread_queue_size", "1024"});
    argv.insert(argv.end(), rec->mic->begin(), rec->mic->end());
  }
  // The preview is made no wider than 1280 and never enlarged: 1920×1080 becomes 1280×720, and
  // 640×480 stays as it is. The -2 keeps the proportions and rounds the height to an even number.
  argv.insert(argv.end(), {"-map", "0:v", "-an", "-vf", "scale='min(1280,iw)':-2", "-c:v", "mjpeg", "-q:v", "5", "-f",
                           "mjpeg", "pipe:1"});
  if (rec) {
    argv.insert(argv.end(), {"-map", "0:v"});
    if (rec->mic) argv.insert(argv.end(), {"-map", "1:a", "-c:a", "libopus", "-b:a", "48k", "-ac", "1"});
    // The note is the centred square of the picture: 1280×720 is cropped to 720×720 and scaled to
    // 480×480. The -t 62 limits this output alone, so the preview goes on after 62 seconds.
    argv.insert(argv.end(), {"-vf", "crop='min(iw,ih)':'min(iw,ih)',scale=480:480,format=yuv420p", "-c:v", "libvpx",
                             "-deadline", "realtime", "-cpu-used", "8", "-b:v", "900k", "-g", "60", "-t", "62", "-f",
                             "webm", rec->file.string()});
  }
  return argv;
}

// What one capture shows of the frames it cuts out of ffmpeg's output.
struct FrameShow {
  std::shared_ptr<CamSlot> slot;
  SharedSink out;
  std::shared_ptr<Environment> env;
  uint64_t id = 0;
  bool mjpeg = false;
  // This and the next two members refer to locals of camera_capture, so the object must not
  // outlive that call. The QR task therefore captures shared pointers by value and not this
  // object.
  const CameraInput& input;
  const Preview& preview;
  const std::optional<Recording>& rec;
  Executor ex;
  bool first = true;
  std::shared_ptr<std::atomic<bool>> scanning = std::make_shared<std::atomic<bool>>(false);

  // The newest frame goes to the preview and the slot, is scanned for a QR code when
  // asked, and the first one announces the camera.
  void show(std::string jpeg) {
    auto frame = std::make_shared<const std::string>(std::move(jpeg));
    // A JPEG whose size cannot be read is still shown, with 0×0 as its dimensions.
    const auto dims = jpeg_dimensions(*frame).value_or(std::pair<uint32_t, uint32_t>{0, 0});
    preview.cell->publish(frame);
    bool qr = false;
    {
      std::lock_guard lock(slot->mu);
      qr = slot->qr;
      // The slot may have passed to another capture since the last frame. Without this check an
      // old picture could turn up in the new capture's snapshot.
      if (slot->owner == id) {
        slot->frame = frame;
        slot->width = dims.first;
        slot->height = dims.second;
        // A non-empty label also marks that this capture has delivered a picture:
        // camera_record_note reads it to tell a camera that never started from one that broke off.
        if (slot->label.empty()) {
          slot->label = input.label;
          slot->mjpeg = mjpeg;
        }
      }
    }
    if (first) {
      first = false;
      announce(dims);
    }
    // The exchange lets in one scan at a time. Frames that come during a scan are skipped and not
    // queued, so slow decoding cannot build up a backlog.
    if (qr && !scanning->exchange(true)) {
      spawn(ex, [frame, scanning = scanning, out = out]() -> asio::awaitable<void> {
        // Lowers the flag on every way out, including an exception or a cancelled task; otherwise
        // one failed scan would stop QR reading for the rest of the capture.
        struct Done {
          std::shared_ptr<std::atomic<bool>> flag;
          ~Done() { flag->store(false); }
        } done{scanning};
        auto text = co_await run_blocking(qr_scan_jpeg, std::string(*frame));
        if (text) service_emit(out, Json{{"type", "qr_found"}, {"text", *text}});
      }, "camera qr");
    }
  }

  void announce(std::pair<uint32_t, uint32_t> dims) const {
    const bool sound = rec && rec->mic;
    env->log(fmt::format("камера: включена {} через ffmpeg, кадр {}×{}{}{}", input.label, dims.first, dims.second,
                         mjpeg ? ", MJPEG 720p@30" : "",
                         rec ? (sound ? ", запись видеосообщения со звуком" : ", запись видеосообщения без звука") : ""));
    service_emit(out, Json{{"type", "cam_state"}, {"on", true}, {"w", dims.first}, {"h", dims.second},
                           {"label", input.label}, {"url", preview.url}, {"rec", rec.has_value()}, {"sound", sound}});
  }
};

// The alarm of a capture's keep-alive: rung once `timeout` has passed since the last one,
// or at once when the slot went to another capture.
Alarm camera_keep_alarm(const std::shared_ptr<CamSlot>& slot, uint64_t id, std::shared_ptr<Notify> wake) {
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard lock(slot->mu);
    clock = slot->clock;
  }
  // The deadline is worked out from the slot on each call, so a keep-alive moves it: with a
  // timeout of 15 s, a sign of life at 100 s gives 115 s, and another at 110 s gives 125 s.
  // MonoTime::min() lies before any present time, so a lost slot counts as overdue.
  return Alarm{clock, [slot, id] {
                 std::lock_guard lock(slot->mu);
                 return slot->owner != id ? MonoTime::min() : slot->last_keep + slot->timeout;
               },
               std::move(wake)};
}

// One ffmpeg capture until it is stopped: the stop request of a video note, if one came.
asio::awaitable<Result<std::optional<MicStop>>> camera_capture(std::shared_ptr<CamSlot> slot, SharedSink out,
                                                                 std::shared_ptr<Environment> env, uint64_t id,
                                                                 bool mjpeg, std::optional<Recording> rec) {
  fs::path sysfs;
  {
    std::lock_guard lock(slot->mu);
    sysfs = slot->sysfs;
  }
  auto input = camera_find_device(mjpeg, sysfs, env->variables());
  if (!input) co_return fail(std::move(input).error());
  const auto ex = co_await asio::this_coro::executor;
  // Dropped at the end of the capture: the listener and every preview connection end.
  Preview preview;
  if (Status opened = preview_open(preview, ex, *env->random()); !opened) co_return fail(std::move(opened).error());

  auto started = FfmpegChild::start(ex, camera_argv(*input, rec), rec.has_value(), "камера", env);
  if (!started) co_return fail(std::move(started).error());
  FfmpegChild& child = **started;
  // A recording uses the stop control's own Notify, so a stop request and the keep-alive alarm
  // both interrupt the same read.
  const std::shared_ptr<Notify> wake = rec ? rec->stop->wake : std::make_shared<Notify>();
  const Alarm keep = camera_keep_alarm(slot, id, wake);
  preview.helpers->spawn(ex, alarm_run(keep), "camera keep-alive");

  FrameShow show{slot, out, env, id, mjpeg, *input, preview, rec, ex};
  std::string assembly;
  assembly.reserve(1 << 20);
  std::vector<char> buf(kReadPiece);
  std::optional<MicStop> stop_request;
  while (!keep.rung->load()) {
    if (rec) {
      std::lock_guard lock(rec->stop->mu);
      // The request is moved out and cleared under the control's lock, so it is taken once, and
      // ended is set in the same step.
      if (rec->stop->request) {
        stop_request = std::move(rec->stop->request);
        rec->stop->request.reset();
        rec->stop->ended = true;
        break;
      }
    }
    // The first picture gets 10 s because a camera may be slow to start; after it, 5 s without
    // output counts as a failure.
    const MonoDuration silent_after = show.first ? std::chrono::seconds(10) : std::chrono::seconds(5);
    auto got = co_await child.read(buf, silent_after, *wake);
    if (!got) co_return fail(std::move(got).error());
    if (got->got == FfmpegChild::Got::kSilent) co_return fail(ErrorKind::kTimeout, "камера не даёт изображения");
    if (got->got == FfmpegChild::Got::kEnded) {
      std::string text = co_await child.error_text(std::chrono::seconds(2));
      if (text.empty()) text = "ffmpeg закончил работу";
      co_return fail(Error(ErrorKind::kOther, text));
    }
    // A wake-up brings no bytes. It leads back to the loop's head, where the alarm and the stop
    // request are looked at.
    if (got->got != FfmpegChild::Got::kBytes) continue;
    assembly.append(buf.data(), got->n);
    // Output that never completes a frame would otherwise grow without limit. After the clearing,
    // cutting resumes at the next start marker.
    if (assembly.size() > kAssemblyMax) assembly.clear();
    auto frames = mjpeg_take_frames(assembly);
    // One read can complete several frames; only the last is shown, which keeps the preview close
    // to the present.
    if (!frames.empty()) show.show(std::move(frames.back()));
  }
  if (rec) {
    // "q" lets ffmpeg finish the WebM file: at most 5 s to drain the preview output, then
    // at most 3 s to exit before it is killed.
    const std::function<void(std::string_view)> dropped;
    co_await child.finish(std::chrono::seconds(5), std::chrono::seconds(3), dropped);
    std::lock_guard lock(rec->stop->mu);
    // Also covers a loop ended by the alarm, where no request was taken. The failure returns above
    // leave the flag alone, so the next attempt of a note can use the same control.
    rec->stop->ended = true;
  }
  // Empty when the keep-alive ended the capture; camera_record_note treats that as a note not to
  // be kept.
  co_return stop_request;
}

// By the failure's text with its causes, as the failure texts are told apart.
bool no_retry(const Error& e) {
  const std::string text = e.long_text();
  // Another mode would fail the same way in these two cases. The decision rests on the wording, so
  // changing either phrase where the error is made changes the retries too.
  return text.find("no camera") != std::string::npos || text.find("ffmpeg not found") != std::string::npos;
}

// Empties the slot (its lock held); its capture's task set, if any.
std::shared_ptr<TaskSet> empty_locked(CamSlot& slot) {
  slot.owner = 0;
  slot.note = false;
  slot.stop.reset();
  slot.label.clear();
  slot.frame.reset();
  slot.width = slot.height = 0;
  // The task set is handed back and not destroyed here, so that the caller can cancel or drop it
  // after releasing the slot's lock.
  return std::exchange(slot.task, nullptr);
}

// True while the slot belongs to capture `id`: a capture that was replaced or closed
// ends without any event of its own.
bool owns(CamSlot& slot, uint64_t id) {
  std::lock_guard lock(slot.mu);
  return slot.owner == id;
}

// Empties the slot when it still belongs to capture `id`.
void clear_cam(CamSlot& slot, uint64_t id) {
  std::shared_ptr<TaskSet> own;  // dropped after the lock
  std::lock_guard lock(slot.mu);
  if (slot.owner == id) own = empty_locked(slot);
}

asio::awaitable<void> camera_start(std::shared_ptr<CamSlot> slot, SharedSink out, std::shared_ptr<Environment> env,
                                   uint64_t id) {
  auto r = co_await camera_capture(slot, out, env, id, true, std::nullopt);
  // The first try asks for the MJPEG mode; any failure other than a missing camera or ffmpeg leads
  // to one more try without it.
  if (!r && !no_retry(r.error())) {
    env->log(fmt::format("камера: {} — пробую без MJPEG 720p", r.error().long_text()));
    r = co_await camera_capture(slot, out, env, id, false, std::nullopt);
  }
  // Must come before the events: camera_stop has already reported the end where one was wanted,
  // and a second "off" could switch off the display of a newer capture.
  if (!owns(*slot, id)) co_return;
  if (!r) {
    const std::string text = r.error().long_text();
    env->log(fmt::format("камера: {}", text));
    env->journal("app", "Камера не включилась", text);
    service_emit(out, Json{{"type", "cam_error"}, {"text", camera_error_text(r.error())}});
  }
  clear_cam(*slot, id);
  service_emit(out, Json{{"type", "cam_state"}, {"on", false}});
}

asio::awaitable<void> camera_record_note(std::shared_ptr<CamSlot> slot, SharedSink out, std::shared_ptr<Environment> env,
                                         uint64_t id, fs::path folder, fs::path file, std::shared_ptr<MicControl> stop) {
  std::optional<std::string> error;
  std::optional<MicStop> request;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    error = fmt::format("камера не включилась: {}", ec.message());
  } else {
    std::optional<std::vector<std::string>> mic;
    if (auto found = mic_find_device(env->variables()); found && !found->empty()) mic = found->front();
    std::vector<std::pair<bool, bool>> attempts;  // (MJPEG mode, with sound)
    // Sound is given up last: with a microphone, both video modes are tried with it before either
    // is tried without.
    if (mic) attempts = {{true, true}, {false, true}, {true, false}, {false, false}};
    else attempts = {{true, false}, {false, false}};
    for (size_t i = 0; i < attempts.size(); ++i) {
      Recording rec{file, stop, attempts[i].second ? mic : std::nullopt};
      auto r = co_await camera_capture(slot, out, env, id, attempts[i].first, std::move(rec));
      if (r) {
        request = std::move(*r);
        error.reset();
        break;
      }
      bool started = false;
      {
        std::lock_guard lock(slot->mu);
        // Once a picture has been shown, a failure is a broken recording and not a mode that does
        // not work, so no other attempt follows and the message differs.
        started = slot->owner == id && !slot->label.empty();
      }
      const std::string text = r.error().long_text();
      const bool retry = !started && i + 1 < attempts.size() && !no_retry(r.error());
      env->log(fmt::format("камера: запись: {}{}", text, retry ? " — пробую иначе" : ""));
      error = started ? std::string("запись оборвалась — камера отключилась") : camera_error_text(r.error());
      if (!retry) break;
      // Clears away what the failed attempt may have written, so the next one starts without the
      // file.
      fs::remove(file, ec);
    }
  }
  if (!owns(*slot, id)) {
    // The whole folder can go because camera_video_note makes one with a random name for each
    // note.
    fs::remove_all(folder, ec);
    close_control(*stop);
    co_return;
  }
  if (error) {
    env->journal("app", "Видеосообщение не записалось", *error);
    service_emit(out, Json{{"type", "cam_error"}, {"text", *error}});
  }
  std::error_code size_ec;
  // A note is kept only if a stop request asked for it, no error is left and the file is larger
  // than 1024 bytes. On failure file_size returns the largest possible number, which would pass
  // the comparison, so size_ec is tested after it.
  const bool kept = request && request->save && !error && fs::file_size(file, size_ec) > 1024 && !size_ec;
  if (!kept) fs::remove_all(folder, ec);
  clear_cam(*slot, id);
  close_control(*stop);
  service_emit(out, Json{{"type", "cam_state"}, {"on", false}});
  // The answer goes out last, when the file is settled and the slot is free: the path of a kept
  // note, or nothing.
  if (request && request->reply) request->reply->set(kept ? std::optional<fs::path>(file) : std::nullopt);
}

// Fills the slot for a new capture and starts its task.
template <typename MakeTask>
void start_capture(ServiceState& state, const std::shared_ptr<CamSlot>& slot, bool note, bool qr,
                   std::shared_ptr<MicControl> stop, MakeTask make) {
  // The null sink keeps the replaced capture from reporting "off" just before the new one reports
  // "on".
  camera_stop(*slot, nullptr);
  auto task = std::make_shared<TaskSet>();
  uint64_t id = 0;
  {
    std::lock_guard lock(slot->mu);
    id = slot->next_id++;
    // Each capture gets a new number, so a finished one cannot mistake its successor's slot for
    // its own. Zero stands for an empty slot.
    slot->owner = id;
    slot->task = task;
    slot->note = note;
    slot->stop = std::move(stop);
    slot->label.clear();
    slot->frame.reset();
    slot->width = slot->height = 0;
    // Counting starts now; a time left over from an earlier capture could ring the new alarm at
    // once.
    slot->last_keep = slot->clock->mono_now();
    slot->timeout = note ? slot->note_timeout : slot->preview_timeout;
    slot->qr = qr;
  }
  // Spawned after the lock is released and the slot is filled, since the capture takes the same
  // mutex and checks its id against the owner.
  task->spawn(state.tasks, make(id), note ? "video note" : "camera");
}

// Turns a device path into the name the kernel gives it: "/dev/video2" is looked up as video2 in
// sysfs. Any other label, or an empty or unreadable name, comes back as the label itself.
std::string camera_name(const std::string& label) {
  if (label.size() > 9 && label.starts_with("/dev/video")) {
    const std::string n = label.substr(10);
    // Only digits go into the sysfs path.
    if (!n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::ifstream in("/sys/class/video4linux/video" + n + "/name");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      text = trimmed(text);
      if (!text.empty()) return text;
    }
  }
  return label;
}

}  // namespace

std::shared_ptr<CamSlot> cam_slot(ServiceState& state) {
  auto slot = state.slots->get<CamSlot>();
  std::lock_guard lock(slot->mu);
  if (!slot->clock) slot->clock = state.env->clock();
  return slot;
}

void camera_open(ServiceState& state, bool qr) {
  auto slot = cam_slot(state);
  SharedSink out = state.output;
  start_capture(state, slot, false, qr, nullptr,
                [slot, out, env = state.env](uint64_t id) { return camera_start(slot, out, env, id); });
}

void camera_keepalive(CamSlot& slot) {
  std::lock_guard lock(slot.mu);
  // A late keep-alive for an empty slot is ignored.
  if (slot.owner != 0) slot.last_keep = slot.clock->mono_now();
}

void camera_stop(CamSlot& slot, const SharedSink& out) {
  std::shared_ptr<TaskSet> task;
  bool had = false;
  {
    std::lock_guard lock(slot.mu);
    had = slot.owner != 0;
    task = empty_locked(slot);
  }
  // Stopping an empty slot does nothing and sends no event, so repeated calls are harmless.
  if (!had) return;
  // Outside the lock, because the tasks being cancelled take the slot's mutex themselves.
  if (task) task->cancel_all();
  if (out) service_emit(out, Json{{"type", "cam_state"}, {"on", false}});
}

void camera_snapshot(CamSlot& slot, const SharedSink& out, bool exif) {
  std::shared_ptr<const std::string> frame;
  uint32_t w = 0, h = 0;
  std::string label;
  bool mjpeg = false;
  std::shared_ptr<Clock> clock;
  {
    // Only pointers and small values are copied under the lock. The EXIF and base64 work runs
    // after it, on a frame the shared_ptr keeps alive even if the capture ends.
    std::lock_guard lock(slot.mu);
    clock = slot.clock;
    if (slot.owner != 0) {
      frame = slot.frame;
      w = slot.width;
      h = slot.height;
      label = slot.label;
      mjpeg = slot.mjpeg;
    }
  }
  if (!frame) {
    service_emit(out, Json{{"type", "cam_error"}, {"text", "кадра ещё нет — подождите секунду"}});
    return;
  }
  std::string photo = *frame;
  if (exif) {
    const std::time_t now = std::chrono::system_clock::to_time_t(clock->wall_now());
    std::tm local{};
    localtime_r(&now, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y:%m:%d %H:%M:%S", &local);
    const std::string description = fmt::format("Веб-камера, {}×{}{}", w, h, mjpeg ? ", 30 к/с" : "");
    photo = jpeg_insert_exif(photo, photo_exif_block(camera_name(label), when, w, h, description));
  }
  service_emit(out, Json{{"type", "cam_shot"}, {"data", "data:image/jpeg;base64," + base64_encode(photo)}, {"w", w}, {"h", h}});
}

void camera_video_note(ServiceState& state, std::string_view name) {
  auto slot = cam_slot(state);
  camera_stop(*slot, nullptr);
  const std::string title = recording_title(name, "Видеосообщение");
  // Absolute, so that no title reads as an option of ffmpeg.
  const fs::path folder = fs::absolute(state.data_dir) / "cache" / "vnote" / hex_encode(state.env->random()->bytes(8));
  const fs::path file = folder / (title + ".webm");
  // The same control goes into the slot, where camera_record_stop finds it, and into the recording
  // task, which waits on it.
  auto stop = std::make_shared<MicControl>();
  SharedSink out = state.output;
  start_capture(state, slot, true, false, stop, [slot, out, env = state.env, folder, file, stop](uint64_t id) {
    return camera_record_note(slot, out, env, id, folder, file, stop);
  });
}

std::shared_ptr<MicReply> camera_record_stop(CamSlot& slot, bool save) {
  std::shared_ptr<MicControl> control;
  {
    std::lock_guard lock(slot.mu);
    // Taking the control out means a second call passes a null one on. The slot keeps its owner,
    // as the recording still has to finish its file.
    control = std::exchange(slot.stop, nullptr);
  }
  return send_stop(std::move(control), save);
}

}  // namespace korvel
