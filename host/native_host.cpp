/*
 * Connects the browser's message stream to a core and answers dialog requests itself. host_run
 * picks the backend, either a service connection with a detached relay thread or an in-process
 * core, sends browser_info and then stays in the browser loop. The loop passes each frame to
 * host_dispatch_browser, which starts a dialog thread or forwards the text. Dialog results go to
 * the backend as new commands, while dialog errors go back to the browser. Threads share the
 * backend and the browser sink through shared ownership, since nothing joins them.
 */
#include "host/native_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "core/config.h"
#include "core/qr_read.h"
#include "core/version.h"
#include "host/inproc.h"
#include "host/local_frames.h"
#include "host/notify.h"
#include "platform/os/desktop.h"

namespace korvel {

namespace {

// Starts `fn` on a thread of its own that nobody joins. A thread that cannot be started
// leaves the host unable to do what it was asked: fatal, like the relay thread.
template <typename F>
void start_detached(F&& fn, const ProcessExit& exit) {
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (const std::system_error& e) {
    fmt::print(stderr, "Error: не запустить поток: {}\n", e.what());
    exit(1);
  }
}

void send_json(const std::shared_ptr<HostBackend>& backend, const json::Json& value) {
  backend->send(json::dump_compact(value));
}

void send_browser_error(const SharedSink& browser, std::string_view text) {
  (*browser)(json::dump_compact(json::Json{{"text", text}, {"type", "error"}}));
}

// A dialog that could not be shown is not a cancel: the browser hears why.
template <typename T>
std::optional<T> dialog_result(Result<std::optional<T>> chosen, const SharedSink& browser) {
  if (!chosen) {
    send_browser_error(browser, chosen.error().message());
    return std::nullopt;
  }
  // The inner optional may still be empty, which means a cancel; the workers then stop without
  // sending anything to either side.
  return std::move(*chosen);
}

// A missing or non-string purpose becomes empty text, so the file_picked command carries the field
// in every case.
std::string purpose_of(const json::Json& request) {
  auto it = request.find("purpose");
  if (it != request.end() && it->is_string()) return it->get<std::string>();
  return {};
}

void scan_qr_worker(std::shared_ptr<HostBackend> backend, SharedSink browser, HostDesktop desktop) {
  if (!desktop.pick_image_file) return;
  auto file = dialog_result(desktop.pick_image_file(true), browser);
  if (!file) return;
  // A desktop without a QR reader takes the same error path as a picture that cannot be read, so
  // the browser gets a message in both cases.
  Result<std::string> text = desktop.qr_from_image
                                 ? desktop.qr_from_image(std::filesystem::path(*file))
                                 : fail(ErrorKind::kUnsupported, "чтение QR-кода недоступно");
  if (!text) {
    send_browser_error(browser, text.error().message());
    return;
  }
  send_json(backend, {{"text", *text}, {"type", "use_code"}});
}

void pick_worker(bool folder, std::string purpose, std::shared_ptr<HostBackend> backend, SharedSink browser,
                 HostDesktop desktop) {
  // Starts as a successful empty choice. If the matching picker is not set, neither line below
  // replaces it, and the request ends like a cancel, with no error sent.
  Result<std::optional<std::string>> chosen = std::optional<std::string>();
  if (folder && desktop.pick_folder) chosen = desktop.pick_folder();
  if (!folder && desktop.pick_image_file) chosen = desktop.pick_image_file(false);
  auto path = dialog_result(std::move(chosen), browser);
  if (!path) return;
  send_json(backend, {{"path", *path}, {"purpose", purpose}, {"type", "file_picked"}});
}

class ServiceBackend final : public HostBackend {
 public:
  ServiceBackend(OwnedFd fd, ProcessExit exit) : fd_(std::move(fd)), exit_(std::move(exit)) {}

  void send(std::string text) override {
    // Dialog threads and the browser loop can send at the same time; the lock keeps one frame's
    // bytes from mixing with another's.
    std::lock_guard lock(mu_);
    if (failed_) return;
    auto written = host_write_frame(fd_.get(), text);
    if (!written) {
      // Set before the exit hook runs, so that if the hook returns, later sends are dropped
      // instead of writing to the broken connection again.
      failed_ = true;
      fmt::print(stderr, "korvel-host: запись в службу: {}\n", written.error());
      exit_(0);
    }
  }

 private:
  std::mutex mu_;
  OwnedFd fd_;
  ProcessExit exit_;
  bool failed_ = false;  // only seen when the exit hook returns (tests)
};

}  // namespace

std::string browser_info_text() {
  return json::dump_compact(json::Json{{"platform", "linux"}, {"type", "browser_info"}, {"version", kCoreVersion}});
}

std::shared_ptr<HostBackend> service_backend(OwnedFd write_fd, ProcessExit exit) {
  return std::make_shared<ServiceBackend>(std::move(write_fd), std::move(exit));
}

void host_relay_service(OwnedFd read_fd, SharedSink browser, HostDesktop desktop, ProcessExit exit) {
  for (;;) {
    auto frame = host_read_frame(read_fd.get());
    // A broken server frame ends the relay like a closed connection: nothing of its own.
    if (!frame || !*frame) break;
    // Checked before forwarding, because an open_path request is handled here and must not reach
    // the browser as an event.
    if (auto path = open_path_request(**frame)) {
      host_open_for_browser(desktop, *path, browser);
      continue;
    }
    (*browser)(std::move(**frame));
  }
  fmt::print(stderr, "korvel-host: служба korvel-server отключилась\n");
  // The main thread may be blocked reading browser input and nobody waits for this thread, so the
  // end of the relay has to end the process itself.
  exit(0);
}

void host_dispatch_browser(std::string text, const std::shared_ptr<HostBackend>& backend, const HostEnv& env) {
  // Parsed just to learn the type. Text that is not JSON, not an object or has no string type
  // leaves the type empty and falls through to the backend.
  auto doc = json::parse(text);
  std::string_view type;
  if (doc && doc->is_object()) {
    auto it = doc->find("type");
    // A view into doc, not a copy: doc must stay alive and unchanged while type is compared below.
    if (it != doc->end() && it->is_string()) type = it->get_ref<const std::string&>();
  }
  if (type == "scan_qr") {
    // Captures copies, since the detached thread can outlive this call and the references it was
    // given.
    start_detached([backend, browser = env.browser, desktop = env.desktop] { scan_qr_worker(backend, browser, desktop); },
                   env.exit);
  } else if (type == "pick_dir" || type == "pick_file") {
    // Both values are computed here, before the thread starts, because type and doc are gone once
    // this function returns. The dereference holds because a matching type implies a parsed
    // object.
    start_detached([folder = type == "pick_dir", purpose = purpose_of(*doc), backend, browser = env.browser,
                    desktop = env.desktop] { pick_worker(folder, purpose, backend, browser, desktop); },
                   env.exit);
  } else {
    // Sends the original text, not a re-serialised document, so key order, spacing and unknown
    // fields survive.
    backend->send(std::move(text));
  }
}

Status host_browser_loop(const std::shared_ptr<HostBackend>& backend, const HostEnv& env) {
  for (;;) {
    auto frame = TRY(host_read_frame(env.input_fd));
    if (!frame) return {};
    host_dispatch_browser(std::move(*frame), backend, env);
  }
}

int host_run(const HostEnv& env) {
  auto run = [&]() -> Result<bool> {
    TRY(ensure_private_dir(env.data_dir));
    std::shared_ptr<HostBackend> backend;
    // A failure here is not reported: it selects the in-process core in the else branch.
    if (auto conn = ensure_service(env.data_dir, env.start)) {
      // The relay and the backend each own a descriptor for the same socket, so neither closes the
      // other's. The 3 is the lowest number allowed for the copy, which keeps it off the standard
      // streams 0 to 2.
      OwnedFd reader(::fcntl(conn->get(), F_DUPFD_CLOEXEC, 3));
      if (!reader) return fail(Error::from_errno(errno, "не создать второй дескриптор сокета службы"));
      // Captures are const inside a non-mutable lambda, so the descriptor sits behind a
      // shared_ptr, whose target can still be moved out into the relay.
      start_detached([reader = std::make_shared<OwnedFd>(std::move(reader)), browser = env.browser,
                      desktop = env.desktop,
                      exit = env.exit] { host_relay_service(std::move(*reader), browser, desktop, exit); },
                     env.exit);
      backend = service_backend(std::move(*conn), env.exit);
    } else {
      backend = TRY(host_inproc_start(env));
      if (!backend) return false;  // the core is held elsewhere; the browser was told
    }
    // Must come before the loop, so that the backend gets browser_info ahead of any browser frame.
    backend->send(browser_info_text());
    TRY(host_browser_loop(backend, env));
    return true;
  };
  auto done = run();
  if (!done) {
    fmt::print(stderr, "Error: {:#}\n", done.error());
    std::fflush(stderr);
    return 1;
  }
  // False means no core could be used and the browser already knows, so the exit code is 1 with
  // nothing printed.
  return *done ? 0 : 1;
}

HostDesktop real_host_desktop() {
  HostDesktop d;
  // Shared by the two picker closures, so it lives as long as any copy of the HostDesktop,
  // including those held by dialog threads.
  auto desktop = std::make_shared<SystemDesktop>();
  d.pick_folder = [desktop] { return desktop->pick_folder(); };
  d.pick_image_file = [desktop](bool pictures_only) { return desktop->pick_image_file(pictures_only); };
  d.qr_from_image = [](const std::filesystem::path& p) { return qr_text_from_picture_file(p); };
  d.open_path = [](std::string_view p, std::function<void(int)> failed) { host_open_path(p, std::move(failed)); };
  auto notes = std::make_shared<DesktopNotifications>(std::make_shared<LibnotifyNotifier>("korvel-server"), is_headless());
  d.notify_hook = [notes](std::string_view event, uint64_t windows, const TextSink& replies) {
    notes->hook(event, windows, replies);
  };
  return d;
}

}  // namespace korvel
