#include "host/inproc.h"

#include "host/features.h"

#include "base/json.h"
#include "core/config.h"
#include "core/link/link_start.h"
#include "core/service/service.h"

namespace korvel {

namespace {

constexpr std::string_view kCoreHeldElsewhere = "ядро Korvel уже запущено другим процессом, но не отвечает";

class InprocBackend final : public HostBackend {
 public:
  InprocBackend(CoreHandle handle, CoreLock lock) : handle_(std::move(handle)), lock_(std::move(lock)) {}
  // A core whose loop has ended refuses the text; it is dropped without a word.
  void send(std::string text) override { (void)handle_.commands.send(std::move(text)); }

 private:
  CoreHandle handle_;
  CoreLock lock_;  // held for as long as the core may run: until the process ends
};

}  // namespace

void host_core_output(std::string text, const SharedSink& browser, const HostDesktop& desktop) {
  // The browser at the other end is this core's one window; the hook's confirmations are
  // for a server's core and are dropped here.
  if (desktop.notify_hook) desktop.notify_hook(text, 1, [](std::string) {});
  if (auto path = open_path_request(text)) {
    host_open_for_browser(desktop, *path, browser);
    return;
  }
  (*browser)(std::move(text));
}

Result<std::shared_ptr<HostBackend>> host_inproc_start(const HostEnv& env) {
  auto lock = TRY(core_lock_acquire(env.data_dir));
  if (!lock) {
    (*env.browser)(json::dump_compact(json::Json{{"text", kCoreHeldElsewhere}, {"type", "error"}}));
    return std::shared_ptr<HostBackend>();
  }
  auto config = TRY(load_client_config(env.data_dir));
  TRY(cloud_lock_take(*lock, env.data_dir, default_folders(env.data_dir, config).cloud_dir));
  auto output = make_sink([browser = env.browser, desktop = env.desktop](std::string text) {
    host_core_output(std::move(text), browser, desktop);
  });
  CoreOptions options;
  if (env.core_options) {
    options = *env.core_options;
  } else {
    options = host_core_options();
  }
  auto handle = TRY(core_start(CoreArgs{env.data_dir, std::move(config), std::string(kStatePlatform)}, output,
                               nullptr, nullptr, std::move(options)));
  return std::shared_ptr<HostBackend>(std::make_shared<InprocBackend>(std::move(handle), std::move(*lock)));
}

}  // namespace korvel
