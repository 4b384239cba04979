/*
 * Tracks how many bytes are moving up and down, reports that to the user interface as
 * "tarni_transfer" events, and holds the pause, cancel and worker switches. transfer_note_state
 * records a file's state in the totals, then transfer_emit_progress merges them with the outbox
 * folder and decides whether an event is due. totals_mu and emit_mu are held one after the other,
 * never together, and events are sent with neither held. Pausing, resuming and cancelling ask for
 * a forced event, so they need not wait for the gap between events.
 */
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "features/delivery/delivery_internal.h"
#include "features/delivery/delivery_ports.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds kProgressEmitGap{700};

struct Sums {
  uint64_t files = 0;
  uint64_t done = 0;
  uint64_t size = 0;
};

// Each active entry is a pair of size and bytes done, in that order. The caller holds totals_mu,
// since the map is walked here.
Sums sums_of(const TransferTotals& t) {
  Sums s;
  s.files = t.active.size();
  for (const auto& [id, pair] : t.active) {
    s.size += pair.first;
    s.done += pair.second;
  }
  return s;
}

bool other_storage_online(LinkNode& node) {
  std::vector<StorageCandidate> nodes = delivery_storage_nodes(node);
  const std::string me = own_id(node);
  for (const auto& n : nodes) {
    if (n.online && n.id != me) return true;
  }
  return false;
}

}  // namespace

std::filesystem::path cloud_outbox_dir(const LinkNode& node) { return node.data_dir / "cloud_outbox"; }

// A folder that cannot be opened gives the same empty result as an empty one. An entry whose type,
// time or size cannot be read is skipped alone, and counts neither in the list nor in the byte
// sum.
OutboxFiles list_cloud_files(const fs::path& folder) {
  OutboxFiles out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code e;
    if (!entry.is_regular_file(e) || e) continue;
    const std::string name = entry.path().filename().string();
    // Hidden and ".part" names stay out of the count and the bytes: "a.pdf" is listed,
    // "a.pdf.part" is not.
    if (name.starts_with(".") || name.ends_with(".part")) continue;
    auto mtime = entry.last_write_time(e);
    if (e) continue;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                           .count();
    if (ms < 0) continue;
    uint64_t size = entry.file_size(e);
    if (e) continue;
    out.files.push_back(ListedFile{entry.path(), size, ms});
    out.bytes += size;
  }
  return out;
}

bool transfer_is_paused(const LinkNode& node) {
  const DeliveryState* st = delivery_state(node);
  return st && st->paused.load();
}
uint64_t transfer_generation(const LinkNode& node) {
  const DeliveryState* st = delivery_state(node);
  return st ? st->cancels.load() : 0;
}
// Work remembers the generation it started with. If it read 3 and a cancel makes it 4, it halts,
// even though the cancel also clears the pause.
bool transfer_halted(const LinkNode& node, uint64_t generation) {
  return transfer_is_paused(node) || transfer_generation(node) != generation;
}

bool transfer_worker_begin(LinkNode& node) {
  DeliveryState* st = delivery_state(node);
  // The exchange tests and sets in one step, so of two simultaneous callers only one gets true.
  // That one must call transfer_worker_end, or no later worker can begin.
  return st && !st->worker_running.exchange(true);
}

void transfer_worker_end(LinkNode& node) {
  if (DeliveryState* st = delivery_state(node)) st->worker_running.store(false);
}

bool transfer_worker_running(const LinkNode& node) {
  DeliveryState* st = delivery_state(node);
  return st && st->worker_running.load();
}

// Any state other than "sending" or "receiving" closes the entry. Only "delivered" and "received"
// move its size into finished_bytes; a file that ends otherwise drops out of both done and total.
void transfer_note_state(const Link& node, bool up, std::string_view id, std::string_view state, uint64_t size,
                         uint64_t done) {
  DeliveryState* st = delivery_state(*node);
  if (!st) return;
  {
    std::lock_guard lock(st->totals_mu);
    TransferTotals& t = up ? st->up : st->down;
    const std::string key(id);
    if (state == "sending" || state == "receiving") {
      t.active[key] = {size, done};
    } else {
      auto it = t.active.find(key);
      if (it != t.active.end()) {
        // Uses the size from the last moving report and ignores the one passed now. A repeated
        // closing state finds no entry and adds nothing, so no file is counted twice.
        if (state == "delivered" || state == "received") t.finished_bytes += it->second.first;
        t.active.erase(it);
      }
    }
  }
  // Called after totals_mu is released, because transfer_emit_progress locks it again.
  transfer_emit_progress(node, false);
}

void transfer_emit_progress(const Link& node, bool force) {
  DeliveryState* st = delivery_state(*node);
  if (!st) return;
  // The folder is read before any lock is taken, so slow disk access does not hold up
  // transfer_note_state.
  const OutboxFiles outbox = list_cloud_files(cloud_outbox_dir(*node));
  const uint64_t outbox_count = outbox.files.size();
  const bool other_online = st->worker_running.load() && other_storage_online(*node);
  const bool paused = transfer_is_paused(*node);
  Json up, down;
  bool active = false;
  {
    std::lock_guard lock(st->totals_mu);
    Sums u = sums_of(st->up);
    Sums d = sums_of(st->down);
    // The larger of outbox and active set is used, not the sum, so a file present in both counts
    // once: 3 in the outbox and 1 of them sending gives 3.
    up = Json{{"files", std::max(outbox_count, u.files)},
              {"done", st->up.finished_bytes + u.done},
              {"total", st->up.finished_bytes + std::max(outbox.bytes, u.size)}};
    down = Json{{"files", d.files}, {"done", st->down.finished_bytes + d.done}, {"total", st->down.finished_bytes + d.size}};
    // Files that merely wait in the outbox count as activity only while the worker runs and
    // another storage device is online.
    active = !paused && (u.files > 0 || d.files > 0 || (outbox_count > 0 && other_online));
    // The totals cover one stretch of activity; the next one starts from zero.
    if (u.files == 0 && d.files == 0) {
      // The up and down objects are already built, so this event still carries the final figures
      // and the next one starts from zero. While files remain in the outbox the upload sum is
      // kept, so progress does not fall back after a pause.
      if (outbox_count == 0) {
        st->up.finished_bytes = 0;
        st->down.finished_bytes = 0;
      } else if (paused) {
        st->down.finished_bytes = 0;
      }
    }
  }
  {
    const MonoTime now = delivery_mono_now(*node);
    std::lock_guard lock(st->emit_mu);
    bool send;
    if (!st->last_emit) {
      // Until a first event has gone out, force is not considered, so an idle start stays silent.
      send = paused || outbox_count > 0 || active;
    } else {
      // A clock that went backwards counts as no time passed.
      const bool due = now >= *st->last_emit && now - *st->last_emit >= kProgressEmitGap;
      send = force || active != st->last_active || paused != st->last_paused || due;
    }
    if (!send) return;
    // Stored under the same lock as the decision, so a second caller within the gap measures from
    // this event.
    st->last_emit = now;
    st->last_active = active;
    st->last_paused = paused;
  }
  emit_ui_event(*node, Json{{"type", "tarni_transfer"},
                            {"active", active},
                            {"paused", paused},
                            {"up", std::move(up)},
                            {"down", std::move(down)}});
}

// Null means an event has gone out and carries the figures. Otherwise the answer is an idle record
// of the same shape.
Json transfer_progress_answer(const Link& node) {
  transfer_emit_progress(node, true);
  DeliveryState* st = delivery_state(*node);
  if (st) {
    std::lock_guard lock(st->emit_mu);
    if (st->last_emit) return nullptr;
  }
  // The first forced call is dropped only when nothing is paused, queued or moving.
  const Json none{{"files", 0}, {"done", 0}, {"total", 0}};
  return Json{{"type", "tarni_transfer"}, {"active", false}, {"paused", false}, {"up", none}, {"down", none}};
}

void transfer_set_paused(const Link& node, bool paused) {
  DeliveryState* st = delivery_state(*node);
  if (!st) return;
  const bool was = st->paused.exchange(paused);
  if (was != paused) node->env->journal("cloud", paused ? "Передача в Облако на паузе" : "Передача в Облако продолжена", "");
  // Runs on each call that unpauses, even when nothing was paused; only the journal line depends
  // on a change.
  if (!paused) spawn(node->executor, transfer_resume_task(node), "transfer resume");
  transfer_emit_progress(node, true);
}

asio::awaitable<void> transfer_resume_task(Link node) {
  const auto* cloud = node->published<TransferCloudApi>();
  if (!cloud) co_return;
  // The drain starts only after the queue worker has finished.
  co_await cloud->queue_worker(node);
  co_await cloud->family_drain(node);
}

void transfer_cancel_all(const Link& node) {
  DeliveryState* st = delivery_state(*node);
  if (st) {
    // Raised before the files go, so work that checks transfer_halted stops; clearing the pause
    // alone would let it carry on.
    st->cancels.fetch_add(1);
    st->paused.store(false);
  }
  // The entries the map holds before the folder is listed go, whether their file is
  // listed, was gone already or could not be deleted; an entry that a save puts in after
  // the listing stays with its file, which the listing did not see.
  const auto* cloud = node->published<TransferCloudApi>();
  const std::vector<std::string> entries = cloud ? cloud->outbox_names(*node) : std::vector<std::string>{};
  const OutboxFiles files = list_cloud_files(cloud_outbox_dir(*node));
  for (const auto& f : files.files) {
    std::error_code ec;
    // The error is dropped, so one file that cannot be deleted does not keep the others.
    fs::remove(f.path, ec);
  }
  if (st && st->test_cancel_listed) st->test_cancel_listed();
  if (cloud) cloud->outbox_forget(*node, entries, false);
  if (!files.files.empty()) {
    node->env->journal("cloud", fmt::format("Отправка в Облако отменена: файлов — {}", files.files.size()),
                       "из уведомления");
  }
  transfer_emit_progress(node, true);
}

}  // namespace korvel
