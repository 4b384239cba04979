// korvel-host: the native-messaging host that the browser starts for its extension.
//
// It owns no state. At start it reaches the core of the shared data directory: a running
// korvel-server over the local API (service mode; started when none answers), or, when no
// server can be reached, a core of its own (in-process mode, host/inproc.h; the types both
// share are in host/host_backend.h). It sends browser_info first, then relays: every
// browser frame goes to the backend unchanged, except scan_qr, pick_dir and pick_file,
// which it answers itself with dialogs on threads of their own; every core event goes to
// the browser unchanged, except open_path, which it opens itself.
//
// Threads: the main thread reads standard input; in service mode one relay thread reads
// the server; each dialog has a short-lived thread. Any thread may end the process
// (through HostEnv::exit) on the failures named below; nothing is ever joined.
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
#include "host/host_backend.h"
#include "host/service_conn.h"

namespace korvel {

// {"platform":"linux","type":"browser_info","version":<core version>}: the first frame the
// backend receives.
std::string browser_info_text();

// The service connection's backend over the write handle: one whole frame per send under
// its own lock; a failed write prints «korvel-host: запись в службу: {}» and ends the
// process with 0.
std::shared_ptr<HostBackend> service_backend(OwnedFd write_fd, ProcessExit exit);

// The relay thread's body: server frames to the browser, open_path requests opened. At
// the end of the connection or on any read error it prints «korvel-host: служба
// korvel-server отключилась» and ends the process with 0.
void host_relay_service(OwnedFd read_fd, SharedSink browser, HostDesktop desktop, ProcessExit exit);

// One browser frame: the three local requests start a dialog thread, anything else goes
// to the backend byte for byte.
void host_dispatch_browser(std::string text, const std::shared_ptr<HostBackend>& backend, const HostEnv& env);

// Reads browser frames from env.input_fd until the end of input (success) or a broken
// frame (its error).
Status host_browser_loop(const std::shared_ptr<HostBackend>& backend, const HostEnv& env);

// The whole program after the standard streams are set up: 0, or 1 with "Error: " and the
// error's long form on standard error (nothing when the core is held elsewhere and the
// browser was told).
int host_run(const HostEnv& env);

// The real desktop: dialogs, QR reading, opening paths and the notification hook.
HostDesktop real_host_desktop();

}  // namespace korvel
