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
#include <asio/steady_timer.hpp>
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

void FrameCell::publish(std::shared_ptr<const std::string> f) {
  {
    std::lock_guard lock(mu);
    ++version;
    frame = std::move(f);
  }
  changed.notify_all();
}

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
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=korvelframe\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
constexpr size_t kReadPiece = 262144;
constexpr size_t kAssemblyMax = 8388608;

// One preview connection: the request head, then every new frame as one part.
asio::awaitable<void> camera_mjpeg_conn(tcp::socket sock, std::string path, std::shared_ptr<FrameCell> cell,
                                        uint64_t seen) {
  std::string head;
  char piece[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() <= 8191) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(piece), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    head.append(piece, n);
  }
  const std::string text = utf8_sanitize(head);
  const std::string first = text.substr(0, text.find("\r\n"));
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
      if (cell->version != seen) {
        seen = cell->version;
        frame = cell->frame;
      }
      closed = cell->closed;
    }
    if (frame && !frame->empty()) {
      const std::string part = fmt::format("--korvelframe\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", frame->size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(part), asio::buffer(*frame), asio::buffer("\r\n", 2)};
      auto [ec, n] = co_await asio::async_write(sock, bufs, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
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

// ffmpeg's error output: each line logged, the whole text kept for the failure.
asio::awaitable<void> ffmpeg_stderr_collect(int fd, std::shared_ptr<std::string> text, std::shared_ptr<std::mutex> mu,
                                            std::shared_ptr<OneShot<bool>> done, std::shared_ptr<Environment> env) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  std::string all;
  char buf[4096];
  while (all.size() < 65536) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    all.append(buf, n);
  }
  all = utf8_sanitize(all);
  size_t at = 0;
  while (at < all.size()) {
    auto nl = all.find('\n', at);
    std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r\n") != std::string::npos) env->log(fmt::format("камера: ffmpeg: {}", line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  {
    std::lock_guard lock(*mu);
    *text = all;
  }
  done->set(true);
}

struct Recording {
  fs::path file;
  std::shared_ptr<MicControl> stop;
  std::optional<std::vector<std::string>> mic;
};

// Reads what is left of a stopping ffmpeg's output, at most until `by`.
asio::awaitable<void> drain_to_end(asio::posix::stream_descriptor& out, std::chrono::steady_clock::time_point by) {
  std::vector<char> buf(65536);
  while (std::chrono::steady_clock::now() < by) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now());
    auto read = out.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    auto r = co_await with_timeout(std::move(read), left);
    if (!r) co_return;
    if (std::get<0>(*r)) co_return;
  }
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
  auto input = camera_find_device(mjpeg, sysfs);
  if (!input) co_return fail(std::move(input).error());
  const auto ex = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  std::error_code ec;
  acceptor->open(tcp::v4(), ec);
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) acceptor->listen(16, ec);
  if (ec) co_return fail(Error::from_errno(ec.value(), "камера: окно просмотра не открылось"));
  const auto port = acceptor->local_endpoint().port();
  const std::string token = hex_encode(default_random()->bytes(16));
  const std::string path = fmt::format("/cam/{}.mjpg", token);
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  auto cell = std::make_shared<FrameCell>();
  // Dropped at the end of the capture: the listener and every preview connection end.
  auto helpers = std::make_shared<TaskSet>();
  struct Cleanup {
    std::shared_ptr<TaskSet> helpers;
    std::shared_ptr<FrameCell> cell;
    std::shared_ptr<tcp::acceptor> acceptor;
    ~Cleanup() {
      cell->close();
      std::error_code e;
      acceptor->close(e);
      helpers->cancel_all();
    }
  } cleanup{helpers, cell, acceptor};
  helpers->spawn(ex, camera_preview_listen(acceptor, path, cell, helpers), "camera listen");

  std::vector<std::string> argv = {ffmpeg_path().string(), "-hide_banner", "-loglevel", "error"};
  if (!rec) argv.emplace_back("-nostdin");
  argv.insert(argv.end(), {"-fflags", "nobuffer", "-flags", "low_delay", "-thread_queue_size", "512"});
  argv.insert(argv.end(), input->args.begin(), input->args.end());
  if (rec && rec->mic) {
    argv.insert(argv.end(), {"-thread_queue_size", "1024"});
    argv.insert(argv.end(), rec->mic->begin(), rec->mic->end());
  }
  argv.insert(argv.end(), {"-map", "0:v", "-an", "-vf", "scale='min(1280,iw)':-2", "-c:v", "mjpeg", "-q:v", "5", "-f",
                           "mjpeg", "pipe:1"});
  if (rec) {
    argv.insert(argv.end(), {"-map", "0:v"});
    if (rec->mic) argv.insert(argv.end(), {"-map", "1:a", "-c:a", "libopus", "-b:a", "48k", "-ac", "1"});
    argv.insert(argv.end(), {"-vf", "crop='min(iw,ih)':'min(iw,ih)',scale=480:480,format=yuv420p", "-c:v", "libvpx",
                             "-deadline", "realtime", "-cpu-used", "8", "-b:v", "900k", "-g", "60", "-t", "62", "-f",
                             "webm", rec->file.string()});
  }
  auto spawned = PipedChild::start(argv, rec.has_value());
  if (!spawned) co_return fail(ffmpeg_not_found(spawned.error()));
  PipedChild child = std::move(*spawned);
  auto err_text = std::make_shared<std::string>();
  auto err_mu = std::make_shared<std::mutex>();
  auto err_done = std::make_shared<OneShot<bool>>();
  helpers->spawn(ex, ffmpeg_stderr_collect(child.take_stderr(), err_text, err_mu, err_done, env), "camera errors");
  asio::posix::stream_descriptor pipe(ex, child.take_stdout());

  std::string assembly;
  assembly.reserve(1 << 20);
  std::vector<char> buf(kReadPiece);
  bool first = true;
  auto scanning = std::make_shared<std::atomic<bool>>(false);
  auto no_data_since = std::chrono::steady_clock::now();
  constexpr std::chrono::milliseconds kRound{200};
  std::optional<MicStop> stop_request;
  bool stopping = false;
  while (true) {
    bool qr = false;
    {
      std::lock_guard lock(slot->mu);
      if (slot->owner != id || slot->clock->mono_now() - slot->last_keep >= slot->timeout) break;
      qr = slot->qr;
    }
    if (rec) {
      std::lock_guard lock(rec->stop->mu);
      if (rec->stop->request) {
        stop_request = std::move(rec->stop->request);
        rec->stop->request.reset();
        rec->stop->ended = true;
        stopping = true;
        break;
      }
    }
    auto read = pipe.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    auto got = co_await with_timeout(std::move(read), kRound);
    // A read cut off by the round's limit ends as aborted: no data this round.
    if (!got || std::get<0>(*got) == asio::error::operation_aborted) {
      const auto limit = first ? std::chrono::seconds(10) : std::chrono::seconds(5);
      if (std::chrono::steady_clock::now() - no_data_since > limit) co_return fail(ErrorKind::kTimeout, "камера не даёт изображения");
      continue;
    }
    auto [rec_ec, n] = *got;
    if (rec_ec == asio::error::eof || (!rec_ec && n == 0)) {
      for (int i = 0; i < 20 && !child.try_wait(); ++i) co_await pause(std::chrono::milliseconds(50));
      co_await pause(std::chrono::milliseconds(100));
      (void)co_await with_timeout(err_done->wait(), std::chrono::seconds(1));
      std::string text;
      {
        std::lock_guard lock(*err_mu);
        text = trimmed(*err_text);
      }
      co_return fail(ErrorKind::kOther, "{}", text.empty() ? std::string("ffmpeg закончил работу") : text);
    }
    if (rec_ec) co_return fail(Error::from_errno(rec_ec.value(), "камера: чтение вывода ffmpeg"));
    no_data_since = std::chrono::steady_clock::now();
    assembly.append(buf.data(), n);
    if (assembly.size() > kAssemblyMax) assembly.clear();
    auto frames = mjpeg_take_frames(assembly);
    if (frames.empty()) continue;
    auto frame = std::make_shared<const std::string>(std::move(frames.back()));
    const auto dims = jpeg_dimensions(*frame).value_or(std::pair<uint32_t, uint32_t>{0, 0});
    cell->publish(frame);
    if (first) {
      first = false;
      const bool sound = rec && rec->mic;
      env->log(fmt::format("камера: включена {} через ffmpeg, кадр {}×{}{}{}", input->label, dims.first, dims.second,
                           mjpeg ? ", MJPEG 720p@30" : "",
                           rec ? (sound ? ", запись видеосообщения со звуком" : ", запись видеосообщения без звука") : ""));
      service_emit(out, Json{{"type", "cam_state"}, {"on", true}, {"w", dims.first}, {"h", dims.second},
                             {"label", input->label}, {"url", url}, {"rec", rec.has_value()}, {"sound", sound}});
    }
    if (qr && !scanning->exchange(true)) {
      spawn(ex, [frame, scanning, out]() -> asio::awaitable<void> {
        struct Done {
          std::shared_ptr<std::atomic<bool>> flag;
          ~Done() { flag->store(false); }
        } done{scanning};
        auto text = co_await run_blocking(qr_scan_jpeg, std::string(*frame));
        if (text) service_emit(out, Json{{"type", "qr_found"}, {"text", *text}});
      }, "camera qr");
    }
    std::lock_guard lock(slot->mu);
    if (slot->owner == id) {
      slot->frame = frame;
      slot->width = dims.first;
      slot->height = dims.second;
      if (slot->label.empty()) {
        slot->label = input->label;
        slot->mjpeg = mjpeg;
      }
    }
  }
  if (rec) {
    // "q" lets ffmpeg finish the WebM file; the preview output is drained meanwhile.
    child.write_and_close_stdin("q\n");
    co_await drain_to_end(pipe, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!child.try_wait() && std::chrono::steady_clock::now() < by) co_await pause(std::chrono::milliseconds(50));
    child.kill();
    if (!stopping) {
      std::lock_guard lock(rec->stop->mu);
      rec->stop->ended = true;
    }
  }
  co_return stop_request;
}

bool no_retry(const std::string& text) {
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
  if (!r && !no_retry(r.error().long_text())) {
    env->log(fmt::format("камера: {} — пробую без MJPEG 720p", r.error().long_text()));
    r = co_await camera_capture(slot, out, env, id, false, std::nullopt);
  }
  if (!owns(*slot, id)) co_return;
  if (!r) {
    const std::string text = r.error().long_text();
    env->log(fmt::format("камера: {}", text));
    env->journal("app", "Камера не включилась", text);
    service_emit(out, Json{{"type", "cam_error"}, {"text", camera_error_text(text)}});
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
    if (auto found = mic_find_device(); found && !found->empty()) mic = found->front();
    std::vector<std::pair<bool, bool>> attempts;  // (MJPEG mode, with sound)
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
        started = slot->owner == id && !slot->label.empty();
      }
      const std::string text = r.error().long_text();
      const bool retry = !started && i + 1 < attempts.size() && !no_retry(text);
      env->log(fmt::format("камера: запись: {}{}", text, retry ? " — пробую иначе" : ""));
      error = started ? std::string("запись оборвалась — камера отключилась") : camera_error_text(text);
      if (!retry) break;
      fs::remove(file, ec);
    }
  }
  if (!owns(*slot, id)) {
    fs::remove_all(folder, ec);
    close_control(*stop);
    co_return;
  }
  if (error) {
    env->journal("app", "Видеосообщение не записалось", *error);
    service_emit(out, Json{{"type", "cam_error"}, {"text", *error}});
  }
  std::error_code size_ec;
  const bool kept = request && request->save && !error && fs::file_size(file, size_ec) > 1024 && !size_ec;
  if (!kept) fs::remove_all(folder, ec);
  clear_cam(*slot, id);
  close_control(*stop);
  service_emit(out, Json{{"type", "cam_state"}, {"on", false}});
  if (request && request->reply) request->reply->set(kept ? std::optional<fs::path>(file) : std::nullopt);
}

// Fills the slot for a new capture and starts its task.
template <typename MakeTask>
void start_capture(ServiceState& state, const std::shared_ptr<CamSlot>& slot, bool note, bool qr,
                   std::shared_ptr<MicControl> stop, MakeTask make) {
  camera_stop(*slot, nullptr);
  auto task = std::make_shared<TaskSet>();
  uint64_t id = 0;
  {
    std::lock_guard lock(slot->mu);
    id = slot->next_id++;
    slot->owner = id;
    slot->task = task;
    slot->note = note;
    slot->stop = std::move(stop);
    slot->label.clear();
    slot->frame.reset();
    slot->width = slot->height = 0;
    slot->last_keep = slot->clock->mono_now();
    slot->timeout = note ? slot->note_timeout : slot->preview_timeout;
    slot->qr = qr;
  }
  task->spawn(state.tasks, make(id), note ? "video note" : "camera");
}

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

std::shared_ptr<CamSlot> cam_slot(ServiceState& state) { return state.slots->get<CamSlot>(); }

void camera_open(ServiceState& state, bool qr) {
  auto slot = cam_slot(state);
  SharedSink out = state.output;
  start_capture(state, slot, false, qr, nullptr,
                [slot, out, env = state.env](uint64_t id) { return camera_start(slot, out, env, id); });
}

void camera_keepalive(CamSlot& slot) {
  std::lock_guard lock(slot.mu);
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
  if (!had) return;
  if (task) task->cancel_all();
  if (out) service_emit(out, Json{{"type", "cam_state"}, {"on", false}});
}

void camera_snapshot(CamSlot& slot, const SharedSink& out, bool exif) {
  std::shared_ptr<const std::string> frame;
  uint32_t w = 0, h = 0;
  std::string label;
  bool mjpeg = false;
  {
    std::lock_guard lock(slot.mu);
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
    const std::time_t now = std::time(nullptr);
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
  const fs::path folder = fs::absolute(state.data_dir) / "cache" / "vnote" / hex_encode(default_random()->bytes(8));
  const fs::path file = folder / (title + ".webm");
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
    control = std::exchange(slot.stop, nullptr);
  }
  return send_stop(std::move(control), save);
}

}  // namespace korvel
