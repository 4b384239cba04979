/*
 * Turns state reports from a running transfer into queue changes, badge updates and UI events.
 * transfer_send_ctx wraps a context in callbacks for the sender, and its progress callback leads
 * to transfer_set_state. That function updates the matching queue item under items_mu, publishes
 * after unlocking, refreshes the badge for incoming files and finally emits an event for the
 * single file. Quiet transfers stop before all of this and only mark the peer as fresh.
 */
#include <utility>

#include <fmt/format.h>

#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
#include "features/delivery/delivery_internal.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kBadgeProgressGap{1};

// kNone leaves the queue alone, kProgress publishes at a limited rate without saving, and kFull
// saves and publishes at once.
enum class Row { kNone, kProgress, kFull };

struct QueueChange {
  Row row = Row::kNone;
  std::string status;
  bool done_is_size = false;
  std::string error;
};

// For outgoing files only "sending" changes the queue here; their final status is set by
// transfer_mark_in_cloud and transfer_mark_error.
QueueChange change_for(std::string_view dir, std::string_view state, std::string_view text) {
  if (dir == "in" && state == "receiving") return {Row::kProgress, "receiving", false, ""};
  if (dir == "in" && state == "received") return {Row::kFull, "done", true, ""};
  if (dir == "in" && state == "error") return {Row::kFull, "error", false, fmt::format("прервано ({}) — ждёт продолжения", text)};
  if (dir == "out" && state == "sending") return {Row::kProgress, "sending", false, ""};
  return {};
}

}  // namespace

bool transfer_quiet_name(bool cloud, std::string_view name) { return cloud && name.starts_with(kTarniInternalPrefix); }

void transfer_set_state(const TransferContext& c, std::string_view state, uint64_t done, std::string_view text,
                       std::string_view path) {
  const Link& node = c.link;
  if (!node) return;
  // While data moves the other device counts as on line.
  if (state == "receiving" || state == "sending") device_fresh_stamp(*node, c.peer);
  if (c.quiet) return;
  DeliveryState* st = delivery_state(*node);
  if (c.cloud && st) {
    QueueChange change = change_for(c.dir, state, text);
    if (change.row != Row::kNone) {
      bool found = false;
      std::string batch;
      const uint64_t now = delivery_now_ms(*node);
      {
        std::lock_guard lock(st->items_mu);
        for (TrItem& t : st->items) {
          if (t.id != c.id) continue;
          found = true;
          // A late report never revives a canceled transfer.
          if (t.status != "canceled") {
            t.status = change.status;
            // A received file counts as complete at the item's own size, whatever count came with
            // the report. An error keeps the reported count, so the row shows how far it got.
            t.done = change.done_is_size ? t.size : done;
            t.error = change.error;
          }
          t.ts = now;
          // Copied out because the item must not be touched once the lock is released.
          batch = t.batch;
          break;
        }
      }
      if (found) {
        transfer_publish(node, change.row == Row::kProgress);
        if (c.dir == "in") {
          const bool received = state == "received";
          bool refresh = true;
          {
            const MonoTime mono = delivery_mono_now(*node);
            std::lock_guard lock(st->badge_mu);
            // Progress refreshes at most once a second; a clock that went backwards
            // counts as no time passed.
            if (change.row == Row::kProgress && st->last_badge) {
              // After a badge write at 5.0 s, progress at 5.4 s is skipped and at 6.0 s passes. An
              // error is not limited, but it restarts the interval.
              refresh = mono >= *st->last_badge && mono - *st->last_badge >= kBadgeProgressGap;
            }
            if (refresh) st->last_badge = mono;
          }
          if (refresh && !received) badges_write(node);
          // The badge write for a received file is left to transfer_note_received, which makes it
          // once the batch is ready to report.
          if (received) transfer_note_received(node, batch);
        }
      }
    }
  }
  if (c.cloud && c.dir == "out") transfer_note_state(node, true, c.id, state, c.size, done);
  // Sent for every report that is not quiet, even if no queue item matched, and without the rate
  // limit of the queue list.
  emit_ui_event(*node, Json{{"type", "link"},
                            {"kind", "file"},
                            {"id", c.id},
                            {"dir", c.dir},
                            {"name", c.name},
                            {"peer", c.peer},
                            {"size", c.size},
                            {"done", done},
                            {"state", state},
                            {"text", text},
                            {"path", path},
                            {"peer_name", device_name_of(*node, c.peer)},
                            {"cloud", c.cloud}});
}

TrCtx transfer_send_ctx(TransferContext c) {
  TrCtx ctx;
  ctx.id = c.id;
  ctx.tracked = c.cloud;
  // The id and cloud flag must be read before this move. The callbacks share one constant context,
  // which lives as long as any of them does.
  auto shared = std::make_shared<const TransferContext>(std::move(c));
  ctx.report = [shared](const TrCtx&, uint64_t sent) { transfer_set_state(*shared, "sending", sent); };
  // The generation is taken now, when the context is built, and not at each check; transfer_halted
  // compares against this starting value.
  ctx.stopped = [shared, generation = shared->link ? transfer_generation(*shared->link) : 0](const TrCtx&) {
    return shared->link && transfer_halted(*shared->link, generation);
  };
  ctx.is_canceled = [shared](const TrCtx&) { return shared->link && transfer_is_canceled(*shared->link, shared->id); };
  return ctx;
}

}  // namespace korvel
