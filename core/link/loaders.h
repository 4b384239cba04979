// Start-up loading of the link's state files, and the feature states they fill.
//
// Link start reads each file once, before the node exists, in this order:
//   link_peers.json    array of Peer                       load_json_list
//   link_topo.json     array of DevRec                     load_json_list
//   link_sec.json      Sec                                 sec_load
//   link_stats.json    {"totals": [[up, down], ...], "since"}   netstats_load (netstats.h)
//
// Common rule (json_file_or_default): the whole file is read; a missing or unreadable
// file gives the record's default silently. A file that exists but does not read as the
// record (invalid JSON, trailing text, a repeated key, a wrong type) also gives the
// default, and is first moved aside as "<name>.broken-<unix ms>" with a diagnostic line
// and a journal entry, so that the feature's next save never destroys the only copy.
// No loader rewrites its file. The line and the entry go to `env`, the node's environment
// (nullptr: the process's journal and log, for callers without a node).
//
// Thread safety: the loaders take no locks (they run before the node exists); the states
// they build carry their own locks. The traffic counters are core/link/netstats.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_record.h"
#include "core/link/netstats.h"
#include "core/link/records.h"
#include "core/link/sec.h"
#include "core/link/term_records.h"

namespace korvel {

class Environment;

// ---- the common rule ------------------------------------------------------------------

// The largest state file a loader reads; a larger one counts as broken.
inline constexpr std::size_t kStateFileMaxBytes = 64u << 20;

// What a broken file led to; for tests and the diagnostic line.
struct LoadOutcome {
  bool missing = false;                       // no file, or it could not be read
  bool broken = false;                        // it existed and did not read as the record
  std::optional<std::filesystem::path> moved_to;  // where the broken file went
};

// Reads `path` by the common rule with `read` (the record's reader over the file text).
// `what` names the record in the diagnostic line. The default is T{} unless given.
template <typename T, typename Read>
T json_file_or_default(const std::filesystem::path& path, Read&& read, T fallback = T{},
                       LoadOutcome* outcome = nullptr, Environment* env = nullptr);

// Moves a broken state file aside with a diagnostic line "link: файл {} повреждён ({}) —
// сохранён как {}, взяты значения по умолчанию" and a journal entry of kind "error".
std::optional<std::filesystem::path> state_file_set_aside(const std::filesystem::path& path, const Error& why,
                                                          Environment* env = nullptr);

// Reads the whole file; nothing when missing or unreadable (a size above
// kStateFileMaxBytes counts as broken and is reported as an error).
Result<std::optional<std::string>> state_file_text(const std::filesystem::path& path);

// A JSON array of records T read by the record rules, as a whole: one bad element makes
// the list broken and gives the empty list.
template <typename T>
std::vector<T> load_json_list(const std::filesystem::path& path, LoadOutcome* outcome = nullptr,
                              Environment* env = nullptr);

// "link_sec.json": the Sec default on any failure.
Sec sec_load(const std::filesystem::path& data_dir, LoadOutcome* outcome = nullptr, Environment* env = nullptr);


// ---- everything link start loads for the features ---------------------------------------------

struct FeatureStates {
  std::shared_ptr<NetStats> stats;
};
// Loads rows 7 to 15 of the start-up order (the notification and gateway files are
// their features' own, and so is the wake-up registration).
FeatureStates feature_states_load(const std::filesystem::path& data_dir, uint64_t now_ms, Environment* env = nullptr);

// ---- template definitions -------------------------------------------------------------

template <typename T, typename Read>
T json_file_or_default(const std::filesystem::path& path, Read&& read, T fallback, LoadOutcome* outcome,
                       Environment* env) {
  LoadOutcome local;
  LoadOutcome& out = outcome ? *outcome : local;
  auto text = state_file_text(path);
  Error why;
  if (text) {
    if (!*text) {
      out.missing = true;
      return fallback;
    }
    Result<T> value = read(std::string_view(**text));
    if (value) return std::move(*value);
    why = std::move(value).error();
  } else {
    why = std::move(text).error();
  }
  out.broken = true;
  out.moved_to = state_file_set_aside(path, why, env);
  return fallback;
}

template <typename T>
std::vector<T> load_json_list(const std::filesystem::path& path, LoadOutcome* outcome, Environment* env) {
  return json_file_or_default<std::vector<T>>(
      path, [](std::string_view text) { return jrec::from_text<std::vector<T>>(text); }, {}, outcome, env);
}

}  // namespace korvel
