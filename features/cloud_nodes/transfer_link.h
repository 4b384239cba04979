// The transfer queue as the Cloud's pushes and the queue worker see it: a small adapter
// over the delivery feature's public calls, so that the Cloud code names one set of calls.
//
// Threads: any thread; the delivery feature's locks are taken inside its calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/link/node.h"

namespace korvel::cloud_transfer {

// One transfer as its states are recorded.
struct Record {
  std::string id;
  std::string dir;  // "out" or "in"
  std::string name;
  std::string peer;
  uint64_t size = 0;
  bool cloud = false;
  bool internal = false;
};

// Records "sending", "delivered", "receiving", "received" or "error"; "sending" and
// "receiving" first stamp the peer's freshness.
void set_state(LinkNode& node, const Record& rec, std::string_view state, uint64_t bytes, std::string_view note,
               std::string_view path);
void emit_progress(LinkNode& node, bool force);
void enqueue_out(LinkNode& node, std::string_view key, std::string_view name, uint64_t size, std::string_view batch);
// The open outgoing item of the outbox file `qname`: (id, batch).
std::optional<std::pair<std::string, std::string>> item_open(LinkNode& node, std::string_view qname);
bool item_has_name(LinkNode& node, std::string_view id, std::string_view device);
void mark_in_cloud(LinkNode& node, std::string_view id);
void record_outcome(LinkNode& node, std::string_view id, bool success, std::string_view error);
// A refusal text for an arriving Cloud push, or nothing.
std::optional<std::string> accept_incoming(LinkNode& node, std::string_view peer, const nlohmann::json& header);
bool is_canceled(LinkNode& node, std::string_view id);

// What an announcement needs of one open outgoing item.
struct OpenItem {
  std::string id, batch, name, qname, hash;
  uint64_t size = 0;
};
// The open outgoing items not yet announced to `device`, in queue order.
std::vector<OpenItem> unannounced(LinkNode& node, std::string_view device);
// Writes a computed hash into the item of that id.
void set_hash(LinkNode& node, std::string_view id, std::string_view hash);
// Marks the items as announced to `device`, and those in `have` as held there.
void mark_announced(LinkNode& node, const std::vector<std::string>& ids, const std::vector<std::string>& have,
                    std::string_view device);
void save(LinkNode& node);

}  // namespace korvel::cloud_transfer
