/*
 * Decides where a notice is shown and carries it between the user's own devices. The routing
 * function puts it on this computer and, when the display is not confirmed or the user is away,
 * queues it for the non-stationary devices. Queueing stores the notice first and then spawns one
 * delivery task per target; the serving functions answer the same requests when another device
 * sends them. Two sets in the feature state tie this together: one pairs a shown notice with its
 * confirmation, the other keeps a single sender at work per device.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/dropped.h"
#include "base/json.h"
#include "base/runtime.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/link_state.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/link/screen.h"
#include "core/link/tarni.h"
#include "core/link/ui_events.h"
#include "features/notify/notify.h"
#include "features/notify/notify_ports.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kCloudTitle = "Новый файл в Облаке";

std::string short_nid(std::string_view nid) { return short_id(nid); }

// A record with an empty kind is left out rather than taken for a mobile device.
bool is_target(const DevRec& rec) { return !rec.removed && !rec.kind.empty() && !kind_is_stationary(rec.kind); }


// The optional keys are left out instead of being sent empty or false. An event without "nid"
// cannot be confirmed, since notify_shown_ack ignores an empty id.
void emit_desktop(LinkNode& node, std::string_view title, std::string_view body, std::string_view kind,
                  std::string_view nid, bool force) {
  Json ev{{"type", "desktop_notify"}, {"title", title}, {"body", body}, {"kind", kind}};
  if (!nid.empty()) ev["nid"] = nid;
  if (force) ev["force"] = true;
  emit_ui_event(node, std::move(ev));
}

// 16 random bytes become 32 hex characters, so ids need no shared counter between threads.
std::string new_nid() {
  std::array<uint8_t, 16> raw{};
  random_bytes(raw);
  return hex_encode(std::span<const uint8_t>(raw));
}

// The first wait counts from `shown`, the moment the notice went to the page, not from when
// the task first runs, which on a busy runtime can be much later; the phones' wait counts
// from the forced notice.
asio::awaitable<void> notify_confirm_wait_task(Link node, std::string nid, std::string title, std::string text,
                                               std::string kind, MonoTime shown) {
  // The reference stays usable across the waits because the coroutine's own `node` parameter keeps
  // the node alive.
  NotifyFeatureState& st = notify_state(*node);
  co_await sleep_until(shown + kConfirmFirst);
  {
    std::lock_guard lock(st.awaiting_mu);
    // This step only looks and leaves the entry in place: a confirmation that arrives after the
    // forced notice must still find it and stop the push.
    if (!st.awaiting.contains(nid)) co_return;
  }
  emit_desktop(*node, title, text, kind, nid, true);
  co_await sleep_for(kConfirmRest);
  {
    std::lock_guard lock(st.awaiting_mu);
    // Erasing is the decision. This task and notify_shown_ack both try to erase the id under the
    // same lock, so either the confirmation is logged or the phones are notified, not both.
    if (st.awaiting.erase(nid) == 0) co_return;
  }
  std::size_t n = notify_own_devices(node, notif_new(*node, title, text, "communicator"));
  comm_log(*node, fmt::format("уведомление {} — не показано на этом компьютере за {} с — push своим телефонам ({})",
                                   short_nid(nid), (kConfirmFirst + kConfirmRest).count(), n));
}

// Push and pull both end here, so a notice that comes by both ways is shown once: the id check
// must stay ahead of the log line and the event.
void notify_show_incoming(LinkNode& node, const std::string& from, const Notif& n) {
  if (!notify_seen_first(node, n.id)) return;
  node.env->log(fmt::format("notify: от {} — «{}»", short_id(from), n.title));
  Json ev = notif_to_json(n);
  ev["type"] = "notify";
  ev["from"] = from;
  ev["from_name"] = device_name_of(node, from);
  emit_ui_event(node, std::move(ev));
}

}  // namespace

// ---- delivery ------------------------------------------------------------------------------------

std::size_t notify_own_devices(const Link& node, const Notif& n, std::optional<std::string> leave_out) {
  std::vector<std::string> targets;
  std::vector<std::string> own = live_own_device_ids(*node);
  {
    std::lock_guard lock(node->topo_mu);
    for (const auto& id : own) {
      // The device left out is the one the news came from; it needs no notice of its own action.
      if (leave_out && id == *leave_out) continue;
      auto it = node->topo.find(id);
      if (it != node->topo.end() && is_target(it->second)) targets.push_back(id);
    }
  }
  return notify_enqueue(node, targets, n);
}

// Returns how many devices the notice was queued for, not how many received it; delivery goes on
// after the return.
std::size_t notify_enqueue(const Link& node, const std::vector<std::string>& targets, const Notif& n) {
  if (targets.empty()) return 0;
  // The notice must be in the store before the tasks start, because a delivery task that finds an
  // empty queue ends at once. One save after the loop covers all targets.
  for (const auto& t : targets) notify_store_add(*node, t, n);
  notify_store_save(*node);
  node->env->log(fmt::format("notify: «{}» → устройств: {}", n.title, targets.size()));
  for (const auto& t : targets) spawn(node->executor, notify_deliver_task(node, t), "notify deliver");
  return targets.size();
}

// Sends the device's queue one notice at a time, oldest position first, and removes each from the
// store only after an answer. A break in the connection therefore leaves the unanswered notice and
// those behind it queued.
asio::awaitable<void> notify_deliver_task(Link node, std::string device) {
  if (notify_store_pending_for(*node, device).empty()) co_return;
  NotifyFeatureState& st = notify_state(*node);
  {
    std::lock_guard lock(st.delivering_mu);
    // A failed insert means another task is already sending to this device. That task reads the
    // queue again after each notice, so it also picks up what was added meanwhile, and two tasks
    // do not send the same notice side by side.
    if (!st.delivering.insert(device).second) co_return;
  }
  // Takes the device out of the set on every way out of the block below, an exception included.
  // Without that, later deliveries to the device would end at the check above.
  struct Leave {
    NotifyFeatureState& st;
    const std::string& device;
    ~Leave() {
      std::lock_guard lock(st.delivering_mu);
      st.delivering.erase(device);
    }
  };
  std::size_t delivered = 0;
  {
    Leave leave{st, device};
    for (;;) {
      auto pending = notify_store_pending_for(*node, device);
      if (pending.empty()) break;
      const Notif n = pending.front();
      Json req = notif_to_json(n);
      req["t"] = "notify";
      auto answer = co_await own_device_request_within(node, device, std::move(req), kNotifySendLimit);
      // Any failure other than a refusal counts as the device being out of reach, so the loop
      // stops instead of trying the rest of the queue against it.
      if (!answer && !answer.error().is(ErrorKind::kRefused)) {
        node->env->log(fmt::format("notify: {} не на связи ({:#}) — уведомления ждут в очереди", short_id(device),
                                   answer.error()));
        break;
      }
      if (!answer) {
        // The device answered and refused this one: it would refuse it again, so it goes
        // and the rest still get their turn.
        node->env->log(fmt::format("notify: {} отказалось от «{}» ({}) — уведомление снято", short_id(device), n.title,
                                   answer.error().message()));
      } else {
        ++delivered;
      }
      // Accepted and refused notices are both removed, which is what lets the loop move on to the
      // next one. Only accepted ones are in `delivered`: three queued with one refused logs 2.
      const std::vector<std::string> done{n.id};
      (void)notify_store_remove_ids(*node, device, done);
      notify_store_save(*node);
    }
  }
  if (delivered > 0) node->env->log(fmt::format("notify: {} — доставлено {}", short_id(device), delivered));
  // Runs after the guard has released the device. It covers what an unreachable device left
  // behind, and also a notice added after the loop's last look, whose own task ended because this
  // one still held the device.
  if (!notify_store_pending_for(*node, device).empty()) wake_own_device(node, device);
}

void notify_flush_to(const Link& node, const std::string& device) {
  if (notify_store_pending_for(*node, device).empty()) return;
  spawn(node->executor, notify_deliver_task(node, device), "notify flush");
}

// Fetches what another device keeps for this one, shows it, then acknowledges it. The other side
// removes nothing until the acknowledgement, so a failure between the two steps means a repeat,
// not a loss.
asio::awaitable<Result<std::size_t>> notify_pull_task(Link node, std::string device) {
  Json pull = Json::object();
  pull["t"] = "notify_pull";
  auto answer = co_await own_device_request_within(node, device, std::move(pull), kNotifyPullLimit);
  if (!answer) co_return fail(std::move(answer).error());
  // An answer of the wrong shape counts as an empty queue, not as an error.
  if (!answer->is_object() || !answer->contains("items") || !answer->at("items").is_array()) co_return std::size_t{0};
  std::vector<std::string> kept;
  const uint64_t now = link_now_ms(*node);
  for (const auto& item : answer->at("items")) {
    auto n = notif_from_json(item, now);
    // An item that does not parse is skipped and stays unacknowledged, so the other device keeps
    // it.
    if (!n) continue;
    notify_show_incoming(*node, device, *n);
    // The id is kept even when the notice was seen before and not shown again; otherwise the other
    // device would offer it on every pull. The returned count includes such repeats.
    kept.push_back(n->id);
  }
  if (!kept.empty()) {
    Json ack = Json::object();
    ack["ids"] = kept;
    ack["t"] = "notify_ack";
    auto acked = co_await own_device_request_within(node, device, std::move(ack), kNotifySendLimit);
    drop_failure(*node->env, acked, "уведомления остаются на том устройстве до следующего подтверждения");
  }
  co_return kept.size();
}

// ---- serving ---------------------------------------------------------------------------------------

Json notify_serve_push(LinkNode& node, const std::string& from, const Json& request) {
  auto n = notif_from_json(request, link_now_ms(node));
  if (!n) return Json{{"error", "уведомление не разобрано"}};
  // A repeated notice is answered with "ok" as well, so the sender can take it off its queue.
  notify_show_incoming(node, from, *n);
  return Json{{"ok", true}};
}

// Reads the queue without changing it; notify_serve_ack does the removal.
Json notify_serve_pull(LinkNode& node, const std::string& from) {
  Json items = Json::array();
  for (const auto& n : notify_store_pending_for(node, from)) items.push_back(notif_to_json(n));
  return Json{{"items", std::move(items)}};
}

// The ids are looked up in the queue of the asking device, so an acknowledgement does not touch
// what waits for others. Entries that are not strings are skipped.
Json notify_serve_ack(LinkNode& node, const std::string& from, const Json& request) {
  std::vector<std::string> ids;
  if (request.is_object() && request.contains("ids") && request.at("ids").is_array()) {
    for (const auto& e : request.at("ids")) {
      if (e.is_string()) ids.push_back(e.get<std::string>());
    }
  }
  if (notify_store_remove_ids(node, from, ids)) notify_store_save(node);
  return Json{{"ok", true}};
}

// ---- routing -----------------------------------------------------------------------------------------

std::string notify_route(const Link& node, std::string_view title, std::string_view text, std::string_view kind) {
  // These two early returns come before anything is shown or queued, so the phones get nothing
  // either. The returned text tells the caller what was decided.
  if (node->stealth_is_on()) return "не показано — режим невидимки";
  if (node->window_focused.load()) return "не нужно — окно на экране";
  const std::string nid = new_nid();
  const MonoTime shown = node->clock->mono_now();
  emit_desktop(*node, title, text, kind, nid, false);
  // A mobile device is the end of the route: no confirmation is awaited and no other device is
  // notified.
  if (!this_device_is_stationary(*node)) return "показано на этом устройстве";
  if (app_on_screen(*node)) {
    {
      NotifyFeatureState& st = notify_state(*node);
      std::lock_guard lock(st.awaiting_mu);
      st.awaiting.insert(nid);
    }
    // The views are copied into strings because the task outlives this call and the caller's
    // buffers.
    spawn(node->executor,
          notify_confirm_wait_task(node, nid, std::string(title), std::string(text), std::string(kind), shown),
          "notify confirm");
    return "отправлено сюда; вы за компьютером — ждём подтверждения показа, иначе push телефонам";
  }
  // With nobody at the screen there is no confirmation to wait for, so the phones are queued at
  // once.
  notify_own_devices(node, notif_new(*node, title, text, "communicator"));
  return "отправлено сюда; вас нет за компьютером — push своим телефонам";
}

// An id that is unknown, already confirmed or already handed to the phones is ignored without a
// log line.
void notify_shown_ack(LinkNode& node, std::string_view nid) {
  if (nid.empty()) return;
  NotifyFeatureState& st = notify_state(node);
  {
    std::lock_guard lock(st.awaiting_mu);
    if (st.awaiting.erase(std::string(nid)) == 0) return;
  }
  comm_log(node, fmt::format("уведомление {} — показано на этом компьютере", short_nid(nid)));
}

// ---- new Cloud files -----------------------------------------------------------------------------------

void notify_files_toggle(const Link& node, bool on) {
  const std::string me = own_id(*node);
  bool changed = false;
  {
    std::lock_guard lock(node->tarni_mu);
    auto& reg = node->tarni.notify_files;
    if (reg.value != on) {
      // The version rises on every change even if the clock is behind: with a stored version of
      // 5000 and a clock at 4000 the new one is 5001.
      reg.ver = std::max(link_now_ms(*node), reg.ver + 1);
      reg.by = me;
      reg.value = on;
      changed = true;
    }
  }
  // Saving and pushing take place after tarni_mu is released, and only for a real change. The link
  // state is published in either case.
  if (changed) {
    tarni_settings_save(*node);
    push_tarni_settings(*node);
    node->env->journal(
        "cloud", on ? "Уведомления о новых файлах Облака включены" : "Уведомления о новых файлах Облака выключены", "");
  }
  publish_link_state(*node);
}

void notify_new_cloud_file(const Link& node, std::string_view source, std::string_view file_name) {
  // A bulk import into the Cloud gives no notice per file.
  if (const NotifyImportSource* import = node->published<NotifyImportSource>();
      import && import->bulk_import_active(*node)) {
    return;
  }
  bool on = false;
  {
    std::lock_guard lock(node->tarni_mu);
    on = node->tarni.notify_files.value;
  }
  // A file that this device itself added is not announced from here.
  if (!on || source == own_id(*node)) return;
  const std::string text = fmt::format("«{}» — с устройства «{}»", file_name, device_name_of(*node, source));
  // A headless run skips the desktop notice but still queues the one for the mobile devices.
  if (!node->env->headless()) emit_desktop(*node, kCloudTitle, text, "file", "", false);
  notify_own_devices(node, notif_new(*node, kCloudTitle, text, "my_devices#storage"), std::string(source));
}

}  // namespace korvel
