// Installing a verified artefact: a computer starts the installer detached, a headless
// server puts the artefact in place of its own program; either way the process ends 2 s
// later. Automatic installation waits until nobody is working through this device.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/screen.h"
#include "features/gateway/gateway.h"
#include "features/update/update_internal.h"
#include "platform/os/spawn.h"

namespace korvel::update {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

void fail_install(LinkNode& node, const Error& e) {
  set_error(node, e);
  node.env->log(fmt::format("обновление: {:#}", e));
}

asio::awaitable<void> exit_task(Link node, std::string line) {
  co_await sleep_for(2s);
  node->env->log(line);
  if (auto end = section(*node).end_process) end();
}

void start_exit(const Link& node, std::string line) {
  spawn(node->executor, exit_task(node, std::move(line)), "update exit");
}

Status replace_program(LinkNode& node, const fs::path& artefact) {
  auto program = program_path(node);
  if (!program) return fail(std::move(program).error());
  fs::path fresh = *program, old = *program;
  fresh.replace_extension("new");
  old.replace_extension("old");
  std::error_code ec;
  fs::copy_file(artefact, fresh, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(Error(ErrorKind::kIo, ec.message()));
  fs::permissions(fresh, fs::perms(0755), ec);
  fs::copy_file(*program, old, fs::copy_options::overwrite_existing, ec);
  ec.clear();
  fs::rename(fresh, *program, ec);
  if (ec) return fail(Error(ErrorKind::kIo, ec.message()));
  return {};
}

// Size and hash once more: the file may have changed since it was verified.
Status still_verified(const fs::path& path, uint64_t size, const std::string& blake3, const std::string& version) {
  std::error_code ec;
  auto have = fs::file_size(path, ec);
  if (ec) return fail(Error(ErrorKind::kNotFound, ec.message()));
  auto hex = blake3_file_hex(path);
  if (have != size || !hex || *hex != blake3)
    return fail(ErrorKind::kCrypto, "файл версии {} не совпал с манифестом (размер или BLAKE3)", version);
  return {};
}

}  // namespace

// Without the gateway in the build no guest is connected and nobody is told.
void gateway_missing(LinkNode& node) {
  if (!section(node).gateway_logged.exchange(true))
    node.env->log("обновление: шлюз не входит в эту сборку — гостей шлюза нет");
}

uint64_t gw_active_guests(LinkNode& node) {
  if (const GatewayApi* gateway = node.published<GatewayApi>()) return gateway->active_guests(node);
  gateway_missing(node);
  return 0;
}

std::vector<std::string> gw_open_guest_ids(LinkNode& node) {
  if (const GatewayApi* gateway = node.published<GatewayApi>()) return gateway->open_guest_ids(node);
  gateway_missing(node);
  return {};
}

void gw_notify_guests(LinkNode& node, const std::vector<std::string>& ids, const Json& message) {
  if (const GatewayApi* gateway = node.published<GatewayApi>()) return gateway->notify_guests(node, ids, message);
  gateway_missing(node);
}

void update_apply(const Link& node, const fs::path& path, bool run) {
  UpdateSection& s = section(*node);
  const bool headless = node->env->headless();
  // On a computer one installation at a time: the flag stops a second start.
  if (!headless && s.install_scheduled.exchange(true)) return;
  StateRecord rec;
  {
    std::lock_guard lock(s.state_mu);
    rec = s.rec;
  }
  node->env->journal("app", fmt::format("Установка версии {}", rec.latest), path_to_text(path));
  {
    std::lock_guard lock(s.state_mu);
    s.rec.state = "installing";
  }
  changed(*node);
  auto verified = still_verified(path, rec.size, rec.ready_blake3, rec.latest);
  if (headless) {
    Status replaced = verified ? replace_program(*node, path) : verified;
    if (!replaced) {
      fail_install(*node, Error::make(ErrorKind::kIo, "программа не заменена: {:#}", replaced.error()));
      return;
    }
    std::error_code ec;
    fs::remove(path, ec);
    start_exit(node, "обновление: программа заменена — служба перезапускается");
    return;
  }
  Status started = verified;
  if (verified) {
    std::error_code ec;
    fs::permissions(path, fs::perms(0755), ec);
    std::vector<std::string> argv{path.string(), "/S"};
    if (run) argv.push_back("/RUN");
    auto pid = spawn_detached(argv);
    if (!pid) started = fail(std::move(pid).error());
  }
  if (!started) {
    s.install_scheduled.store(false);
    fail_install(*node, Error::make(ErrorKind::kIo, "установщик не запустился: {:#}", started.error()));
    return;
  }
  start_exit(node, "обновление: установщик запущен — служба выходит");
}

namespace {
asio::awaitable<void> install_later(Link node, fs::path path) {
  co_await sleep_for(60s);
  section(*node).install_scheduled.store(false);
  update_apply(node, path, true);
}
}  // namespace

void update_install_ready(const Link& node, const fs::path& path) {
  UpdateSection& s = section(*node);
  if (node->env->headless() && gw_active_guests(*node) > 0) {
    // Guests are warned, and the installation waits a minute for them.
    if (s.install_scheduled.exchange(true)) return;
    std::vector<std::string> ids = gw_open_guest_ids(*node);
    int64_t now = node->clock->unix_ms();
    Json notice{{"t", "notice"},
                {"kind", "update"},
                {"at_ms", (now > 0 ? now : 0) + 60000},
                {"text", "шлюз обновляется — связь прервётся примерно на минуту"}};
    gw_notify_guests(*node, ids, notice);
    std::string latest;
    {
      std::lock_guard lock(s.state_mu);
      latest = s.rec.latest;
    }
    node->env->journal("app", fmt::format("Версия {} поставится через {} с", latest, 60),
                       fmt::format("предупреждены гости шлюза: {}", ids.size()));
    spawn(node->executor, install_later(node, path), "update install later");
    return;
  }
  update_apply(node, path, true);
}

asio::awaitable<void> update_check_now(Link node) {
  std::optional<fs::path> ready;
  {
    UpdateSection& s = section(*node);
    std::lock_guard lock(s.state_mu);
    ready = s.rec.ready;
  }
  if (ready) {
    update_install_ready(node, *ready);
    co_return;
  }
  co_await update_request(node, true);
}

void update_auto_step(const Link& node) {
  UpdateSection& s = section(*node);
  const bool headless = node->env->headless();
  uint64_t guests = 0, devices = 0;
  if (headless) {
    guests = gw_active_guests(*node);
    const std::string me = own_id(*node);
    std::map<std::string, LinkCheckView> status;
    {
      std::lock_guard lock(node->status_mu);
      status = node->status;
    }
    {
      std::lock_guard lock(node->topo_mu);
      for (const auto& [id, rec] : node->topo) {
        if (rec.removed || rec.via != me) continue;
        auto it = status.find(id);
        if (it != status.end() && it->second.online) ++devices;
      }
    }
    bool emit = false;
    {
      std::lock_guard lock(s.waiting_mu);
      emit = guests != s.waiting_guests || devices != s.waiting_devices;
      s.waiting_guests = guests;
      s.waiting_devices = devices;
    }
    if (emit) emit_update(*node);
  }
  std::optional<fs::path> ready;
  std::string latest;
  {
    std::lock_guard lock(s.state_mu);
    ready = s.rec.ready;
    latest = s.rec.latest;
  }
  bool auto_on;
  {
    std::lock_guard lock(s.settings_mu);
    auto_on = s.settings.auto_update;
  }
  if (!ready || !auto_on) return;
  if (headless) {
    if (s.install_scheduled.load()) return;
    if (guests == 0 && devices == 0) {
      update_apply(node, *ready, false);
      return;
    }
    {
      std::lock_guard lock(s.last_waiting_mu);
      if (s.last_waiting == latest) return;
      s.last_waiting = latest;
    }
    node->env->log(fmt::format("обновление: {} скачано, ждёт — на связи гостей шлюза {}, устройств через сервер {}",
                               latest, guests, devices));
    node->env->journal("app", fmt::format("Версия {} ждёт установки", latest),
                       fmt::format("через сервер работают: гостей шлюза {}, устройств {} — поставится, когда "
                                   "отключатся, или по кнопке «Установить»",
                                   guests, devices));
    return;
  }
  if (!app_on_screen(*node)) update_apply(node, *ready, false);
}

}  // namespace korvel::update
