// The storage-device side of the tabs protocol ("korvel/tabs/2", and the earlier
// "korvel/tabs/1" that is still served): one framed JSON request per stream, one answer.
//
// Requests (version 2; version 1 differs where marked):
//   {"t":"get"}                      → {"sets":[{"device","tabs","ts"}...],"settings"}
//                                      (v1: {"set": the asker's set in the older form})
//   {"t":"put","tabs":[Tab...]}      → {"ok":true}  (v1: "set": a TabSet)
//   {"t":"op","op":Op,"n"?}          → {"ok":true,"ts"} | "набор на узле отличается от
//                                      набора устройства" (v1: "n" ignored)
//   {"t":"settings","ask_open_active","ts"?} → {"ok":true}  (not in v1)
//   {"t":"blob_has","hashes":[...]}  → {"missing":[...]} (the first 256 looked at)
//   {"t":"blob_put","kind","data"}   → {"ok":true,"hash"}
//   {"t":"blob_get","hash"}          → {"data"}
// A device changes only the set under the id its connection authenticated. Refusals
// are {"error": text}; the sender must be a paired own device and this device a storage
// device (desktop, server, NAS).
//
// Bounds (the request edge, core/link/peer_edge.h): a request within 30 s; an own device's
// frames up to 8 MiB and 16 requests at once, any other peer's kUnpairedFrameMax and
// kUnpairedStreams (it is refused whatever it sends).
//
// Thread safety: the store lock is held for in-memory steps only; the functions that
// read or write files run on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/kinds.h"
#include "core/link/peer_answer.h"
#include "features/tabs/tabs_records.h"
#include "platform/p2p/endpoint.h"

namespace korvel::tabs {

inline constexpr std::string_view kAlpnV2 = "korvel/tabs/2";
inline constexpr std::string_view kAlpnV1 = "korvel/tabs/1";
// The node's set is not the one the device changed: the device sends its whole set. The
// code beside the text (core/link/peer_answer.h) is what the device acts on.
inline constexpr std::string_view kDriftedText = "набор на узле отличается от набора устройства";
inline constexpr std::string_view kDriftedCode = "drifted";
inline constexpr FixedText kTabsFixedTexts[] = {{kDriftedText, kDriftedCode}};

// The answer to one request of `device`. REQUIRES: on the blocking pool.
nlohmann::json tabs_serve_request(LinkNode& node, bool v2, const std::string& device, const nlohmann::json& req);

// Applies `op` to the stored set of `device`; the node's clock at the change. `count`:
// the tabs the device held before it applied the op itself.
Result<uint64_t> tabs_node_apply_op(LinkNode& node, const std::string& device, const Op& op,
                                    std::optional<uint64_t> count);
void tabs_node_put_set(LinkNode& node, const std::string& device, TabSet set);
void tabs_node_put_settings(LinkNode& node, uint64_t ts, bool ask_open_active);

// The clean-up of tabs_store.h with what the node knows.
void tabs_cleanup(LinkNode& node);

std::shared_ptr<p2p::ProtocolHandler> make_tabs_handler(const Link& node, bool v2);

}  // namespace korvel::tabs
