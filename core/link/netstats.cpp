/*
 * Holds the traffic totals in atomics and moves them between memory, the state file and a JSON
 * snapshot; beside that it tracks which exit clients were active lately. Totals are read one by
 * one in relaxed order, so a file text or snapshot made during relaying may mix values from
 * slightly different moments. The client map does not touch the totals and is used only under its
 * mutex.
 */
#include "core/link/netstats.h"

#include "base/fs.h"
#include "base/json_record.h"
#include "base/record_fields.h"
#include "core/link/loaders.h"
#include "core/link/state_writer.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The saved record {"totals": [[up, down], ...], "since"}; both keys optional.
struct SavedStats {
  std::vector<std::vector<uint64_t>> totals;
  uint64_t since = 0;
};

// The record's one field list, in its written order.
constexpr auto saved_fields() {
  return std::tuple{jrec::field("totals", &SavedStats::totals), jrec::field("since", &SavedStats::since)};
}

// Refuses any total that is not a pair, because netstats_load reads elements 0 and 1 unchecked.
// One bad entry, as in [[5,7],[1]], fails the whole record.
Status decode(jrec::In in, SavedStats& out) {
  const auto table = jrec::field_table(saved_fields());
  // Checked after each field; only the totals can fail it.
  auto set = [&](size_t i, jrec::In v) -> Status {
    TRY(jrec::read_field(saved_fields(), out, i, v));
    for (const auto& pair : out.totals) {
      if (pair.size() != 2) return fail(jrec::error_at(v, json::invalid_length_text(pair.size(), "a pair")));
    }
    return {};
  };
  return jrec::read_record(in, "Saved", table, set);
}

}  // namespace

std::shared_ptr<NetStats> netstats_load(const fs::path& data_dir, uint64_t now_ms, Environment* env) {
  auto stats = std::make_shared<NetStats>();
  stats->path = data_dir / "link_stats.json";
  SavedStats saved = json_file_or_default<SavedStats>(
      stats->path, [](std::string_view text) { return jrec::from_text<SavedStats>(text); }, SavedStats{}, nullptr, env);
  // Bounded on both sides: surplus saved pairs are ignored, and categories without a pair keep
  // their zero.
  for (size_t i = 0; i < kNetCategories && i < saved.totals.size(); ++i) {
    stats->up[i].store(saved.totals[i][0], std::memory_order_relaxed);
    stats->down[i].store(saved.totals[i][1], std::memory_order_relaxed);
  }
  stats->since.store(saved.since != 0 ? saved.since : now_ms, std::memory_order_relaxed);
  return stats;
}

std::string netstats_file_text(const NetStats& stats) {
  SavedStats saved;
  for (size_t i = 0; i < kNetCategories; ++i) {
    saved.totals.push_back({stats.up[i].load(std::memory_order_relaxed), stats.down[i].load(std::memory_order_relaxed)});
  }
  saved.since = stats.since.load(std::memory_order_relaxed);
  return json::dump_compact(jrec::write_fields(saved, saved_fields()));
}

Status netstats_save(const NetStats& stats) {
  // Counters without a path count as saved, so callers see no error.
  if (stats.path.empty()) return {};
  // The text is passed as a function, so the totals are read when the writer calls it.
  return state_file_save(stats.path, [&stats] { return netstats_file_text(stats); });
}

Json link_stat_row(uint64_t up, uint64_t down) { return Json{{"up", up}, {"down", down}}; }

Json netstats_snapshot(const NetStats& stats) {
  Json out = Json::object();
  for (size_t i = 0; i < kNetCategories; ++i) {
    out[std::string(kNetCategoryKeys[i])] =
        link_stat_row(stats.up[i].load(std::memory_order_relaxed), stats.down[i].load(std::memory_order_relaxed));
  }
  out["since"] = stats.since.load(std::memory_order_relaxed);
  return out;
}

// A known id gets its time replaced, so the map holds one entry per client.
void netstats_touch(NetStats& stats, std::string_view id, MonoTime now) {
  std::lock_guard lock(stats.exit_clients_mu);
  stats.exit_clients.insert_or_assign(std::string(id), now);
}

std::vector<std::string> netstats_exit_clients(NetStats& stats, MonoTime now) {
  std::vector<std::string> ids;
  std::lock_guard lock(stats.exit_clients_mu);
  for (auto it = stats.exit_clients.begin(); it != stats.exit_clients.end();) {
    // The first test keeps an activity stamped after `now`. The cast drops fractions: 29.9 s
    // counts as 29 and stays, 30.0 s goes.
    bool stale = it->second <= now &&
                 std::chrono::duration_cast<std::chrono::seconds>(now - it->second) >= kExitClientWindow;
    if (stale) {
      // erase returns the next entry; advancing the erased iterator would be undefined.
      it = stats.exit_clients.erase(it);
    } else {
      ids.push_back(it->first);
      ++it;
    }
  }
  return ids;
}

}  // namespace korvel
