/*
 * Builds the JSON snapshot of cloud storage and incoming transfers, and rewrites the badges after
 * a short delay. transfer_status joins disk figures from the device records, a cached list of the
 * newest Cloud files, and the incoming queue, falling back to the last notice when nothing is
 * arriving. Each part of the delivery state has its own mutex, and items_mu is taken before
 * notice_mu where both are held. Without a delivery state the storage figures still come out,
 * "recent" is empty, and "received" and "receiving" are null.
 */
#include <algorithm>
#include <utility>

#include "base/runtime.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/link_state.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/tarni.h"
#include "features/cloud/cloud.h"
#include "features/delivery/delivery_internal.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kRecentCacheAge{60};
constexpr std::size_t kRecentMax = 4;
constexpr uint64_t kNoticeShownMs = 3'600'000;
constexpr uint64_t kReceivingWindowMs = 120'000;
constexpr uint64_t kFinishedShownMs = 2'999;
// Longer than kFinishedShownMs: a refresh that starts when the notice is stamped runs at 3100 ms,
// when the finished row, shown up to 2999 ms, is already gone.
constexpr std::chrono::milliseconds kBadgeRefreshDelay{3'100};

Json recent_rows(LinkNode& node) {
  struct Row {
    int64_t at;
    std::string name;
    uint64_t size;
  };
  std::vector<Row> rows;
  for (const auto& f : list_cloud_files(node.cloud_dir).files) {
    rows.push_back(Row{f.mtime_ms, f.path.filename().string(), f.size});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.at > b.at; });
  // The size check matters, because resize on a shorter list would pad it with empty rows. Cutting
  // before the loop also limits the category lookups to four.
  if (rows.size() > kRecentMax) rows.resize(kRecentMax);
  Json out = Json::array();
  const auto* cloud = node.published<CloudApi>();
  for (const auto& r : rows) {
    out.push_back(Json{{"cat", cloud ? cloud->file_category(node, node.cloud_dir, r.name) : std::string("other")},
                       {"name", r.name},
                       {"size", r.size},
                       {"at", r.at}});
  }
  return out;
}

// How long ago `at` was, 0 when it lies in the future; nothing when it is no number.
std::optional<uint64_t> age_of(const Json& notice, uint64_t now) {
  auto it = notice.find("at");
  std::optional<uint64_t> at_ms = it == notice.end() ? std::nullopt : json_unsigned(*it);
  if (!at_ms) return std::nullopt;
  const uint64_t at = *at_ms;
  // Unsigned subtraction would wrap for a future time: with now 1000 and at 1500 the age is 0, not
  // a huge number.
  return now > at ? now - at : 0;
}

Json member_or_null(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

Json transfer_status(LinkNode& node) {
  DeliveryState* st = delivery_state(node);
  const std::string me = own_id(node);
  std::vector<DevRec> records = topo_snapshot(node);
  std::vector<StorageCandidate> storage = st ? delivery_storage_nodes(node) : cloud_storage_nodes(node);

  Json nodes = Json::array();
  uint64_t free = 0, total = 0;
  for (const auto& s : storage) {
    auto rec = std::find_if(records.begin(), records.end(), [&](const DevRec& r) { return r.id == s.id; });
    // The disk as the device's record states it; nothing known without one.
    const bool known = rec != records.end() && rec->state.has_value();
    const uint64_t f = known ? rec->state->free : 0;
    const uint64_t t = known ? rec->state->total : 0;
    // Offline devices count in the sums too, so the totals do not jump when one disconnects.
    free += f;
    total += t;
    nodes.push_back(Json{{"id", s.id}, {"name", device_name_of(node, s.id)}, {"me", s.id == me},
                         {"online", s.online}, {"free", f}, {"total", t}});
  }

  Json recent = Json::array();
  if (st) {
    const MonoTime mono = delivery_mono_now(node);
    std::lock_guard lock(st->recent_mu);
    // A clock that went backwards keeps the cached list.
    if (st->recent_at && (mono < *st->recent_at || mono - *st->recent_at < kRecentCacheAge)) {
      recent = st->recent;
    } else {
      // The listing runs under recent_mu, so callers that arrive together wait for one listing
      // instead of each reading the folder. An empty result is cached as well.
      recent = this_device_is_stationary(node) ? recent_rows(node) : Json::array();
      st->recent = recent;
      st->recent_at = mono;
    }
  }

  std::string mode = storage_setting_normalize(tarni_settings(node).storage.value).mode;

  const uint64_t now = delivery_now_ms(node);
  Json received = nullptr;
  Json receiving = nullptr;
  if (st) {
    {
      std::lock_guard lock(st->notice_mu);
      if (st->notice) {
        auto age = age_of(*st->notice, now);
        if (age && *age < kNoticeShownMs) received = *st->notice;
      }
    }
    // Clamped so that a small clock value does not wrap. With now 500000 the cutoff is 380000: an
    // item stamped 379999 is left out, one stamped 380000 counts.
    const uint64_t cutoff = now > kReceivingWindowMs ? now - kReceivingWindowMs : 0;
    std::lock_guard lock(st->items_mu);
    uint64_t count = 0, done = 0, size = 0;
    bool moving = false;
    std::string first_peer;
    for (const TrItem& t : st->items) {
      if (t.dir != "in" || (t.status != "announced" && t.status != "receiving") || t.ts < cutoff) continue;
      // With several senders, only the one whose item comes first in the queue is named.
      if (count == 0) first_peer = t.peer;
      ++count;
      done += t.done;
      size += t.size;
      moving = moving || t.status == "receiving";
    }
    if (count > 0) {
      receiving = Json{{"count", count}, {"done", done}, {"total", size},
                       {"from_name", device_name_of(node, first_peer)}, {"active", moving}};
    } else {
      std::lock_guard lock2(st->notice_mu);
      if (st->notice) {
        auto age = age_of(*st->notice, now);
        if (age && *age <= kFinishedShownMs) {
          // The notice stands in for a finished transfer, so 1 of 1 simply reads as complete and
          // is not a byte count.
          receiving = Json{{"count", member_or_null(*st->notice, "count")}, {"done", 1}, {"total", 1},
                           {"from_name", member_or_null(*st->notice, "from_name")}, {"active", true},
                           {"finished", true}};
        }
      }
    }
  }
  return Json{{"free", free},         {"total", total},         {"nodes", std::move(nodes)},
              {"mode", mode},         {"recent", std::move(recent)}, {"received", std::move(received)},
              {"receiving", std::move(receiving)}};
}

// Link is taken by value, so the node stays alive while the task sleeps.
asio::awaitable<void> transfer_badge_refresh_later(Link node) {
  co_await node->clock->sleep_until(node->clock->mono_now() + kBadgeRefreshDelay);
  badges_write(node);
}

}  // namespace korvel
