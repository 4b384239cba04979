// The presence task: this device's status announced to the contacts when it changed and
// every 5 minutes, and in the quiet ticks a "here" to the contact devices in touch that
// have not sent one of their own for a while.
#include "base/runtime.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/screen.h"
#include "core/vault.h"
#include "features/contacts/contacts.h"
#include "features/delivery/delivery.h"
#include "features/presence/presence_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

struct PingTarget {
  Json contact;
  Json status;
};

// The active contacts with the status each is shown; empty when the list is unreadable.
std::vector<PingTarget> ping_targets(Link node) {
  std::vector<PingTarget> out;
  auto list = contacts_load(*node);
  if (!list) return out;
  for (const Json& r : *list) {
    if (!contact_is_active(r)) continue;
    auto st = presence_status_for(*node, r);
    if (st) out.push_back({r, std::move(*st)});
  }
  return out;
}

}  // namespace

asio::awaitable<void> presence_tick(Link node, MonoTime& last) {
  // The views read only what the presence table holds, so devices that fall silent turn
  // off line in them whatever follows.
  presence_views_refresh(*node);
  // A Cloud the user closed stays closed: reading the contacts would open it again.
  if (!node->vault || !vault_is_open(*node->vault)) co_return;
  if (node->stealth_is_on() || node->env->headless()) co_return;
  PresenceState& st = presence_state(*node);
  const Json current = presence_my_status(*node, app_on_screen(*node));
  bool changed = false;
  {
    std::lock_guard lock(st.last_mu);
    changed = !st.last_announced || presence_status_changed(*st.last_announced, current);
  }
  const MonoTime now = node->clock->mono_now();
  const char* reason = nullptr;
  if (changed) {
    reason = "статус изменился";
  } else if (now >= last && now - last >= kPresenceAnnounceEvery) {
    reason = "раз в 5 минут";
  }
  if (reason) {
    last = now;
    postman_announce_online_now(node, reason);
    co_return;
  }
  std::vector<std::pair<std::string, std::string>> due;
  {
    const uint64_t now_ms = link_now_ms(*node);
    std::lock_guard lock(st.table_mu);
    due = presence_ping_due(st.table, now_ms);
  }
  if (due.empty()) co_return;
  std::vector<PingTarget> targets = co_await run_blocking(ping_targets, node);
  const Executor ex = co_await asio::this_coro::executor;
  for (const auto& [contact_id, device_id] : due) {
    const PingTarget* target = nullptr;
    for (const PingTarget& t : targets) {
      if (t.contact.is_object() && t.contact.contains("id") && t.contact["id"] == contact_id) {
        target = &t;
        break;
      }
    }
    if (!target || !contact_owns_device(target->contact, device_id)) continue;
    auto addr = contact_device_addr(target->contact, device_id);
    if (!addr) continue;
    spawn(ex, presence_send_here(node, std::move(*addr), target->contact, target->status, device_id),
          "presence ping");
  }
}

asio::awaitable<void> presence_announce_task(Link node) {
  // Only a weak handle while waiting: the task must not keep its node alive.
  std::weak_ptr<LinkNode> weak = node;
  MonoTime last = node->clock->mono_now();
  node.reset();
  for (;;) {
    // The wait starts once the previous tick's work is done.
    co_await sleep_for(kPresenceTick);
    Link n = weak.lock();
    if (!n) co_return;
    co_await presence_tick(n, last);
  }
}

void presence_send_to_contact(const Link& node, const Json& contact, const Json& status) {
  for (const std::string& id : contact_device_ids(contact)) {
    auto addr = contact_device_addr(contact, id);
    if (!addr) continue;
    spawn(node->executor, presence_send_here(node, std::move(*addr), contact, status, id), "presence here");
  }
}

}  // namespace korvel
