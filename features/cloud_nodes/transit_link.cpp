/*
 * Offers the calls of the transfer adapter without keeping a queue: set_state() stamps the peer as
 * fresh, and the rest do nothing or return a neutral answer. Those answers let a push go ahead, as
 * no item is open, no name is held, nothing is refused and nothing is canceled.
 */
#include "features/cloud_nodes/transit_link.h"

#include "core/link/common.h"

namespace korvel::cloud_transit {

void set_state(LinkNode& node, const Record& rec, std::string_view state, uint64_t, std::string_view, std::string_view) {
  // Other states, such as "delivered" or "error", leave the peer's freshness untouched.
  if (state == "sending" || state == "receiving") device_fresh_stamp(node, rec.peer);
}
void emit_progress(LinkNode&, bool) {}
void enqueue_out(LinkNode&, std::string_view, std::string_view, uint64_t, std::string_view) {}
std::optional<std::pair<std::string, std::string>> item_open(LinkNode&, std::string_view) { return std::nullopt; }
bool item_has_name(LinkNode&, std::string_view, std::string_view) { return false; }
void mark_in_cloud(LinkNode&, std::string_view) {}
void record_outcome(LinkNode&, std::string_view, bool, std::string_view) {}
std::optional<std::string> accept_incoming(LinkNode&, std::string_view, const nlohmann::json&) { return std::nullopt; }
bool is_canceled(LinkNode&, std::string_view) { return false; }
std::vector<OpenItem> unannounced(LinkNode&, std::string_view) { return {}; }
void set_hash(LinkNode&, std::string_view, std::string_view) {}
void mark_announced(LinkNode&, const std::vector<std::string>&, const std::vector<std::string>&, std::string_view) {}
void save(LinkNode&) {}

}  // namespace korvel::cloud_transit
