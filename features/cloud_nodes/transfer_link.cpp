/*
 * Turns the Cloud code's queue calls into calls on the delivery feature, converting string views,
 * statuses and items on the way. It keeps no state of its own: the queue belongs to the node,
 * passed as a Link where the delivery call takes one and by reference otherwise. An announcement
 * runs through several of these calls in order: unannounced() picks the items, set_hash() fills in
 * what is missing, mark_announced() notes the result and save() closes the round.
 */
#include "features/cloud_nodes/transfer_link.h"

#include <algorithm>

#include "features/delivery/delivery.h"

namespace korvel::cloud_transfer {

namespace {

// shared_from_this() throws unless a shared pointer already owns the node, so no call that goes
// through here may be made on a node without one.
Link handle(LinkNode& node) { return node.shared_from_this(); }

}  // namespace

void set_state(LinkNode& node, const Record& rec, std::string_view state, uint64_t bytes, std::string_view note,
               std::string_view path) {
  TransferContext c;
  c.id = rec.id;
  c.dir = rec.dir;
  c.name = rec.name;
  c.peer = rec.peer;
  c.size = rec.size;
  c.link = handle(node);
  c.cloud = rec.cloud;
  c.quiet = rec.internal;
  transfer_set_state(c, state, bytes, note, path);
}

void emit_progress(LinkNode& node, bool force) { transfer_emit_progress(handle(node), force); }

void enqueue_out(LinkNode& node, std::string_view key, std::string_view name, uint64_t size, std::string_view batch) {
  transfer_enqueue_out(handle(node), std::string(key), std::string(name), size, std::string(batch));
}

std::optional<std::pair<std::string, std::string>> item_open(LinkNode& node, std::string_view qname) {
  auto open = transfer_item_open(node, qname);
  if (!open) return std::nullopt;
  return std::make_pair(open->id, open->batch);
}

bool item_has_name(LinkNode& node, std::string_view id, std::string_view device) {
  return transfer_item_has_name(node, id, device);
}

void mark_in_cloud(LinkNode& node, std::string_view id) { transfer_mark_in_cloud(handle(node), id); }

void record_outcome(LinkNode& node, std::string_view id, bool success, std::string_view error) {
  transfer_mark_error(handle(node), id, success, error);
}

std::optional<std::string> accept_incoming(LinkNode& node, std::string_view peer, const nlohmann::json& header) {
  Status accepted = transfer_accept_incoming(handle(node), peer, header);
  if (accepted) return std::nullopt;
  return accepted.error().message();
}

// An empty id counts as not canceled and skips the lookup.
bool is_canceled(LinkNode& node, std::string_view id) { return !id.empty() && transfer_is_canceled(node, id); }

std::vector<OpenItem> unannounced(LinkNode& node, std::string_view device) {
  std::vector<OpenItem> out;
  for (const TrItem& t : transfer_snapshot(node)) {
    // Skipping finished items here means a device met late hears only of transfers still open.
    if (t.dir != "out" || tritem_finished(t)) continue;
    if (std::find(t.announced.begin(), t.announced.end(), device) != t.announced.end()) continue;
    out.push_back(OpenItem{t.id, t.batch, t.name, t.qname, t.hash, t.size});
  }
  return out;
}

void set_hash(LinkNode& node, std::string_view id, std::string_view hash) { transfer_set_hash(node, id, hash); }

void mark_announced(LinkNode& node, const std::vector<std::string>& ids, const std::vector<std::string>& have,
                    std::string_view device) {
  for (const auto& id : ids) {
    transfer_add_announced(node, id, device);
    // Ids in `have` that were not in `ids` are ignored, so a device's answer can mark only the
    // items just announced to it.
    if (std::find(have.begin(), have.end(), id) != have.end()) transfer_add_have(node, id, device);
  }
}

void save(LinkNode& node) { transfer_save(node); }

}  // namespace korvel::cloud_transfer
