#include "core/link/ping.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/config.h"
#include "core/journal.h"
#include "core/link/connector.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/link_conn.h"
#include "core/link/link_state.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/pairing.h"
#include "core/link/request_server.h"
#include "core/link/send_file.h"

namespace korvel {

namespace {

DeviceCheckHooks hooks_of(LinkNode& node) {
  DeviceCheckHooks h = node.hooks().check;
  if (!h.headless) h.headless = [env = node.env] { return env->headless(); };
  return h;
}

asio::awaitable<Result<PingResult>> ping_bounded(Link node, std::string device_id) {
  auto ping = ping_device(std::move(node), std::move(device_id));
  auto r = co_await with_timeout(std::move(ping), kCheckPingLimit);
  if (!r && r.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "нет ответа за 10 с");
  co_return r;
}

}  // namespace

void set_device_check_hooks(LinkNode& node, DeviceCheckHooks hooks) {
  node.update_hooks([&](LinkHooks& h) { h.check = std::move(hooks); });
}

asio::awaitable<Result<PingResult>> ping_device(Link node, std::string device_id) {
  const MonoTime start = node->clock->mono_now();
  nlohmann::json request = {{"t", "ping"}};
  auto answer = co_await send_file(node, device_id, std::move(request));
  if (!answer) co_return fail(std::move(answer).error());
  const MonoTime end = node->clock->mono_now();
  PingResult r;
  if (end > start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    r.rtt_ms = static_cast<double>(ns) / 1e9 * 1000.0;
  }
  r.path = co_await conn_cached_path_text(node, device_id);
  co_return r;
}

bool rtt_changed(double previous_ms, double now_ms) {
  return std::fabs(now_ms - previous_ms) > std::max(previous_ms * 0.2, 3.0);
}

asio::awaitable<void> device_check(Link node) {
  if (node->stealth_is_on()) co_return;
  const DeviceCheckHooks hooks = hooks_of(*node);
  bool changed = false;
  const std::vector<std::string> ids = own_device_ids(*node);
  for (const std::string& id : ids) {
    // A removed device that has learned of its removal is asked nothing more.
    if (removed_device_settled(*node, id)) continue;
    Result<PingResult> ping = co_await ping_bounded(node, id);
    if (!ping) {
      // A removed device that refuses the check no longer knows this one: its tombstone
      // has nothing left to tell it.
      if (ping.error().is(ErrorKind::kRefused)) {
        if (auto tomb = tombstone_of(*node, id)) removed_device_note(*node, id, {*tomb}, fail(ping.error()));
      }
      if (device_fresh(*node, id)) continue;
      co_await conn_forget(node, id);
      // A device whose pairing is unsettled may not have stored it yet (a crash cut it):
      // the pairing's own recovery finishes or undoes it.
      if (hooks.headless() && ping.error().has_code(kCodeNotOwnDevice) && !pair_pending_has(*node, id)) {
        node->env->log(fmt::format("link: {}… меня не знает — убираю его", id.substr(0, 10)));
        node->env->journal(
            "device", fmt::format("«{}» убрал этот сервер — связь с ним сброшена", device_name_of(*node, id)), "");
        peer_forget(node, id);
        if (own_device_ids(*node).empty()) on_removed_elsewhere(node);
        changed = true;
        continue;
      }
    }
    LinkCheckView now;
    now.online = ping.has_value();
    if (ping) {
      now.rtt_ms = ping->rtt_ms;
      now.path = ping->path;
    } else {
      now.error = ping.error().long_text();
    }
    now.checked_at = node->clock->mono_now();

    // The display name is read before the check map's lock: it takes other node locks.
    const std::string name = device_name_of(*node, id);
    bool start_resume = false;
    std::string journal_text, journal_detail, log_line;
    {
      std::lock_guard lock(node->status_mu);
      LinkCheckView before;
      if (auto it = node->status.find(id); it != node->status.end()) before = it->second;
      const bool was_checked = before.checked_at.has_value();
      if (was_checked && before.online != now.online) {
        journal_text = now.online ? fmt::format("«{}»: снова на связи", name) : fmt::format("«{}»: нет связи", name);
        journal_detail = now.online ? std::string() : now.error;
      }
      if (before.online != now.online || before.path != now.path || before.error != now.error) {
        std::string status = now.online ? fmt::format("подключение есть, пинг {:.1f} мс, {}", now.rtt_ms, now.path)
                                        : fmt::format("нет связи: {}", now.error);
        log_line = fmt::format("link: {}…: {}", id.substr(0, 10), status);
      }
      if (before.online != now.online || before.path != now.path || !was_checked ||
          rtt_changed(before.rtt_ms, now.rtt_ms))
        changed = true;
      start_resume = !before.online && now.online;
      node->status[id] = now;
    }
    // Journal, log and the resume task go out after the lock: none of them may run under
    // a plain node lock.
    if (!journal_text.empty()) node->env->journal("network", journal_text, journal_detail);
    if (!log_line.empty()) node->env->log(log_line);
    if (start_resume) on_device_back(node, id);
  }
  if (changed) publish_link_state(*node);
}

}  // namespace korvel
