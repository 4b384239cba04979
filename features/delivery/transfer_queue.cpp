/*
 * Holds the in-memory transfer queue and the operations that read and change it. A change finds
 * its item by id under items_mu, releases the lock, and then transfer_publish saves the queue and
 * sends the whole list to the UI. The transfer_change family only edits memory, so its callers
 * must publish when the change should be seen or saved. Progress updates are sent at a limited
 * rate and are not saved. Once a batch of incoming files has settled, transfer_note_received turns
 * it into a journal entry, a notice and a badge update.
 */
#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/codec.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/file_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
#include "features/delivery/delivery_internal.h"
#include "features/delivery/delivery_ports.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds kProgressPublishGap{300};

// The caller must hold items_mu and drop the pointer before unlocking, since adding or erasing
// items can move the elements. Returns null for an unknown id.
TrItem* find_locked(DeliveryState& st, std::string_view id) {
  auto it = std::find_if(st.items.begin(), st.items.end(), [&](const TrItem& t) { return t.id == id; });
  return it == st.items.end() ? nullptr : &*it;
}

// Eight random bytes become an id of 16 hex digits; uniqueness rests on chance, as the queue is
// not searched for a clash.
std::string new_out_id() {
  std::array<uint8_t, 8> bytes{};
  SystemRandom().fill(bytes);
  return hex_encode(bytes);
}

void add_unique(std::vector<std::string>& list, std::string_view value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.emplace_back(value);
}

// Changes the item under the queue lock (when the node carries the feature and the item
// exists); then saves and publishes in every case.
template <typename F>
void change_and_publish(const Link& node, std::string_view id, F&& change) {
  DeliveryState* st = delivery_state(*node);
  if (!st) return;
  {
    std::lock_guard lock(st->items_mu);
    if (TrItem* t = find_locked(*st, id)) change(*t);
  }
  // Must stay outside the lock block: publishing locks items_mu again, once for the save and once
  // for building the UI list.
  transfer_publish(node, false);
}

}  // namespace

MonoTime delivery_mono_now(const LinkNode& node) { return node.clock->mono_now(); }
uint64_t delivery_now_ms(const LinkNode& node) { return link_now_ms(node); }

// Returns a full copy, so callers can walk it without the lock, but edits to it do not reach the
// queue.
std::vector<TrItem> transfer_snapshot(LinkNode& node) {
  DeliveryState* st = delivery_state(node);
  if (!st) return {};
  std::lock_guard lock(st->items_mu);
  return st->items;
}

std::vector<Pending> transfer_pending(LinkNode& node) {
  DeliveryState* st = delivery_state(node);
  if (!st) return {};
  std::lock_guard lock(st->pending_mu);
  return st->pending;
}

std::optional<TrItem> transfer_find(LinkNode& node, std::string_view id) {
  DeliveryState* st = delivery_state(node);
  if (!st) return std::nullopt;
  std::lock_guard lock(st->items_mu);
  if (TrItem* t = find_locked(*st, id)) return tritem_clone(*t);
  return std::nullopt;
}

// The callback runs with items_mu held, so it must not call anything here that takes the same
// lock, such as transfer_find or transfer_publish. False means that the item or the whole delivery
// state is absent.
bool transfer_change(LinkNode& node, std::string_view id, const std::function<void(TrItem&)>& change) {
  DeliveryState* st = delivery_state(node);
  if (!st) return false;
  std::lock_guard lock(st->items_mu);
  TrItem* t = find_locked(*st, id);
  if (!t) return false;
  change(*t);
  return true;
}

void transfer_enqueue_out(const Link& node, std::string qname, std::string name, uint64_t size, std::string batch) {
  DeliveryState* st = delivery_state(*node);
  if (!st) return;
  TrItem t;
  t.id = new_out_id();
  t.batch = std::move(batch);
  t.dir = "out";
  t.name = std::move(name);
  t.size = size;
  // A new item starts as waiting with nothing sent; this function does not start the worker.
  t.status = "waiting";
  t.ts = delivery_now_ms(*node);
  t.qname = std::move(qname);
  {
    std::lock_guard lock(st->items_mu);
    st->items.push_back(std::move(t));
  }
  transfer_publish(node, false);
}

void transfer_mark_in_cloud(const Link& node, std::string_view id) {
  const uint64_t now = delivery_now_ms(*node);
  change_and_publish(node, id, [&](TrItem& t) {
    t.ts = now;
    // The item may have been canceled while the upload ran. The late result then moves only the
    // timestamp and the status stays canceled.
    if (t.status == "canceled") return;
    t.status = "done";
    t.done = t.size;
    t.error.clear();
    t.note = std::string(kAlreadyInCloud);
  });
}

void transfer_mark_error(const Link& node, std::string_view id, bool ok, std::string_view failure) {
  const uint64_t now = delivery_now_ms(*node);
  change_and_publish(node, id, [&](TrItem& t) {
    t.ts = now;
    if (t.status == "canceled") return;
    if (ok) {
      t.status = "done";
      // Sets the count to the full size, so a finished row shows 100% even if the last progress
      // report came earlier.
      t.done = t.size;
      t.error.clear();
    } else {
      t.status = "error";
      t.error = fmt::format("{} — повторю, когда будет связь", failure);
    }
  });
}

// Takes a copy because the stored item may change or vanish meanwhile. The status is set before
// the file is removed, so a sender that polls transfer_is_canceled can see the cancel by the time
// its file goes.
void transfer_cancel_item(const Link& node, const TrItem& copy) {
  DeliveryState* st = delivery_state(*node);
  if (!st) return;
  const uint64_t now = delivery_now_ms(*node);
  {
    std::lock_guard lock(st->items_mu);
    if (TrItem* t = find_locked(*st, copy.id)) {
      t->status = "canceled";
      t->error.clear();
      t->ts = now;
    }
  }
  if (copy.dir == "out" && !copy.qname.empty()) {
    // Only a plain name inside the outbox folder is ever deleted.
    if (clean_file_name(copy.qname) == copy.qname) {
      // With the error code overload a failed removal does not throw, and the cancel goes on; a
      // file already gone is not an error either.
      std::error_code ec;
      fs::remove(cloud_outbox_dir(*node) / copy.qname, ec);
    }
    if (const auto* cloud = node->published<TransferCloudApi>()) cloud->outbox_forget(*node, {copy.qname}, false);
    transfer_emit_progress(node, true);
  }
  node->env->journal("cloud", fmt::format("Трансфер: «{}» отменён", copy.name), "");
  transfer_publish(node, false);
}

void transfer_clear_finished(const Link& node) {
  DeliveryState* st = delivery_state(*node);
  if (!st) return;
  {
    std::lock_guard lock(st->items_mu);
    // Drops done and canceled items. Those in error stay, so they can still be retried.
    std::erase_if(st->items, [](const TrItem& t) { return tritem_finished(t); });
  }
  transfer_publish(node, false);
}

// Changes memory only and does not look at the old status; retry_task does the checks first and
// publishes afterwards.
bool transfer_set_waiting(LinkNode& node, std::string_view id) {
  const uint64_t now = delivery_now_ms(node);
  return transfer_change(node, id, [&](TrItem& t) {
    t.status = "waiting";
    t.error.clear();
    t.ts = now;
  });
}

bool transfer_set_announced(LinkNode& node, std::string_view id) {
  const uint64_t now = delivery_now_ms(node);
  return transfer_change(node, id, [&](TrItem& t) {
    t.status = "announced";
    t.error.clear();
    t.ts = now;
  });
}

bool transfer_is_canceled(LinkNode& node, std::string_view id) {
  DeliveryState* st = delivery_state(node);
  if (!st) return false;
  std::lock_guard lock(st->items_mu);
  return std::any_of(st->items.begin(), st->items.end(),
                     [&](const TrItem& t) { return t.id == id && t.status == "canceled"; });
}

std::optional<TransferOpen> transfer_item_open(LinkNode& node, std::string_view qname) {
  DeliveryState* st = delivery_state(node);
  if (!st) return std::nullopt;
  std::lock_guard lock(st->items_mu);
  for (const TrItem& t : st->items) {
    // Finished items are passed over, so when a name was sent before and is queued again, the
    // lookup finds the open item and not the old one. With several open ones the earliest queued
    // wins.
    if (t.dir == "out" && t.qname == qname && !tritem_finished(t)) return TransferOpen{t.id, t.batch};
  }
  return std::nullopt;
}

bool transfer_item_has_name(LinkNode& node, std::string_view id, std::string_view device_id) {
  DeliveryState* st = delivery_state(node);
  if (!st) return false;
  std::lock_guard lock(st->items_mu);
  return std::any_of(st->items.begin(), st->items.end(), [&](const TrItem& t) {
    return t.id == id && std::find(t.have.begin(), t.have.end(), device_id) != t.have.end();
  });
}

void transfer_set_hash(LinkNode& node, std::string_view id, std::string_view hash) {
  (void)transfer_change(node, id, [&](TrItem& t) { t.hash = std::string(hash); });
}

void transfer_add_announced(LinkNode& node, std::string_view id, std::string_view device_id) {
  (void)transfer_change(node, id, [&](TrItem& t) { add_unique(t.announced, device_id); });
}

void transfer_add_have(LinkNode& node, std::string_view id, std::string_view device_id) {
  (void)transfer_change(node, id, [&](TrItem& t) { add_unique(t.have, device_id); });
}

Json transfer_items(LinkNode& node) {
  Json rows = Json::array();
  if (DeliveryState* st = delivery_state(node)) {
    std::lock_guard lock(st->items_mu);
    // Items are appended as they arrive, so walking backwards lists the newest first.
    for (auto it = st->items.rbegin(); it != st->items.rend(); ++it) {
      const TrItem& t = *it;
      rows.push_back(Json{{"id", t.id},         {"batch", t.batch},   {"dir", t.dir},     {"name", t.name},
                          {"status", t.status}, {"peer", t.peer},     {"error", t.error}, {"size", t.size},
                          {"done", t.done},     {"ts", t.ts},
                          {"peer_name", t.peer.empty() ? std::string() : device_name_of(node, t.peer)}});
    }
  }
  return Json{{"type", "xfer"}, {"items", std::move(rows)}};
}

void transfer_publish(const Link& node, bool progress) {
  DeliveryState* st = delivery_state(*node);
  if (!st) return;
  // Progress goes out at most once per 300 ms: after an update at 1000 ms, reports at 1100 and
  // 1299 are dropped and one at 1300 passes. A dropped report loses nothing lasting, because the
  // item already holds the new count and the next event carries it. A full publish skips this
  // check and does not reset the timer.
  if (progress) {
    const MonoTime now = delivery_mono_now(*node);
    std::lock_guard lock(st->publish_mu);
    // A clock that went backwards counts as too soon.
    if (st->last_progress && now - *st->last_progress < kProgressPublishGap) return;
    st->last_progress = now;
  } else {
    transfer_save(*node);
  }
  emit_ui_event(*node, transfer_items(*node));
}

// Russian plural forms follow the last digit, except for 11 to 14. So 1 and 21 take the first
// form, 2 and 24 the second, and 5, 11, 12 and 111 the last.
std::string received_files_text(uint64_t n) {
  if (n % 10 == 1 && n % 100 != 11) return fmt::format("Получен {} новый файл", n);
  if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14)) return fmt::format("Получено {} новых файла", n);
  return fmt::format("Получено {} новых файлов", n);
}

// Reports a batch only when none of its incoming items is still announced or receiving and at
// least one has arrived. An item in error does not hold the report back.
void transfer_note_received(const Link& node, std::string_view batch) {
  DeliveryState* st = delivery_state(*node);
  if (!st) return;
  bool open = false;
  bool any = false;
  uint64_t count = 0;
  std::string from;
  {
    std::lock_guard lock(st->items_mu);
    for (const TrItem& t : st->items) {
      if (t.dir != "in" || t.batch != batch) continue;
      any = true;
      if (t.status == "announced" || t.status == "receiving") open = true;
      // Items with a note are left out of the count. The sender named in the text is the peer of
      // the first counted item.
      if (t.status == "done" && t.note.empty()) {
        if (count == 0) from = t.peer;
        ++count;
      }
    }
  }
  if (!any || open || count == 0) return;
  {
    std::lock_guard lock(st->reported_mu);
    auto it = std::find_if(st->reported.begin(), st->reported.end(), [&](const auto& r) { return r.first == batch; });
    if (it != st->reported.end()) {
      // Each batch remembers the highest count reported. If two of three files arrived and 2 was
      // reported, a repeated call with 2 stays silent, while a successful retry of the third gives
      // 3 and reports again with the new total.
      if (it->second >= count) return;
      it->second = count;
    } else {
      st->reported.emplace_back(std::string(batch), count);
    }
  }
  const std::string from_name = device_name_of(*node, from);
  const std::string text = fmt::format("{} с «{}»", received_files_text(count), from_name);
  node->env->journal("cloud", text, "");
  {
    std::lock_guard lock(st->notice_mu);
    st->notice = Json{{"count", count}, {"from", from}, {"from_name", from_name}, {"text", text},
                      {"at", delivery_now_ms(*node)}};
  }
  {
    std::lock_guard lock(st->recent_mu);
    // Drops the stored time before badges_write runs, so the badge is written with recent_at
    // empty.
    st->recent_at.reset();
  }
  badges_write(node);
  spawn(node->executor, transfer_badge_refresh_later(node), "transit badge refresh");
}

}  // namespace korvel
