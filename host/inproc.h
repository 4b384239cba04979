// The host's own core: when no korvel-server can be reached, korvel-host runs the core
// of the shared data directory in its own process and is its only window.
//
// The core lock is taken first and never given back: it goes with the process. Every
// core event passes the notification hook (one window, replies dropped), open_path events
// are opened here and never reach the browser, everything else goes to the browser
// writer unchanged. Commands go into the core's command channel; once the core's loop has
// ended they are dropped silently.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "host/host_backend.h"

namespace korvel {

// The in-process backend; null when another process holds the core lock, in which case
// the browser has been told «ядро Korvel уже запущено другим процессом, но не отвечает»
// and the program ends with 1 and nothing on standard error. An error when the lock, the
// configuration or the core start fails.
Result<std::shared_ptr<HostBackend>> host_inproc_start(const HostEnv& env);

// The core's output callback for one event text; runs on the core's threads.
void host_core_output(std::string text, const SharedSink& browser, const HostDesktop& desktop);

}  // namespace korvel
