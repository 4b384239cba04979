// What both ways of korvel-host to a core (the service connection of native_host.h and the
// in-process core of inproc.h) share: where the browser's frames go, the desktop actions
// the host performs itself, the program's environment, and the one core event it acts on.
//
// Thread safety: as each type says; open_path_request is a plain function.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sink.h"
#include "host/service_conn.h"

namespace korvel {

struct CoreOptions;

// Where everything the browser says goes. send never reports failure: a service
// connection ends the process when a write fails, the in-process core drops what it can
// no longer take. Safe from any thread.
class HostBackend {
 public:
  virtual ~HostBackend() = default;
  virtual void send(std::string text) = 0;
};

// The desktop actions the host performs itself. Dialogs block their caller until the
// user closes them; nothing means cancelled, an error that no dialog could be shown.
// Empty members do nothing (a dialog counts as cancelled).
struct HostDesktop {
  using Dialog = std::function<Result<std::optional<std::string>>()>;
  Dialog pick_folder;
  std::function<Result<std::optional<std::string>>(bool pictures_only)> pick_image_file;
  std::function<Result<std::string>(const std::filesystem::path&)> qr_from_image;
  // `failed` hears the opener's exit code when it could not start the action
  // (host_open_path).
  std::function<void(std::string_view path, std::function<void(int exit_code)> failed)> open_path;
  // The desktop notification hook: every core event, the number of connected windows, a
  // sink for the hook's own commands.
  std::function<void(std::string_view event, uint64_t windows, const TextSink& replies)> notify_hook;
};

// Ends the process with `code`. The program's one never returns; a test's may, and the
// caller then simply returns.
using ProcessExit = std::function<void(int code)>;

// Flushes standard error and ends the process at once (no destructors, no joins).
[[noreturn]] void host_exit_process(int code);

// Everything host_run needs; the program fills it from the real process.
struct HostEnv {
  std::filesystem::path data_dir;
  int input_fd = 0;           // frames from the browser
  SharedSink browser;         // the browser writer: one whole frame per call, any thread
  HostDesktop desktop;
  ProcessExit exit = host_exit_process;
  ServiceStartPolicy start;   // how a server is started and awaited
  std::shared_ptr<const CoreOptions> core_options;  // for the in-process core; null: defaults
};

// The "path" of a text that is an object with "type" "open_path" (a missing or non-text
// path reads as empty); nothing for anything else. Only texts that contain "open_path"
// in quotes are parsed.
std::optional<std::string> open_path_request(std::string_view text);

// Opens `path` with the desktop's opener; when the opener fails, the browser hears an
// error as the core's are sent, {"type":"error","about":"open_path","code":exit code,
// "path":path,"text":«не открыть «name»: why»}, which the page where the person asked shows.
void host_open_for_browser(const HostDesktop& desktop, const std::string& path, const SharedSink& browser);

}  // namespace korvel
