// What the files of the chat-files feature share among themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "core/picture.h"

namespace korvel {

class LinkNode;

inline constexpr std::size_t kChatFileCaptionMax = 4000;

namespace chatfiles {

using Json = nlohmann::json;

inline const Json* member(const Json& v, std::string_view key) { return json::member_ptr(v, key); }
using json::text_or_empty;
inline std::optional<uint64_t> unsigned_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}
inline uint64_t unsigned_or(const Json& v, std::string_view key, uint64_t fallback) {
  const Json* m = member(v, key);
  return m ? unsigned_of(*m).value_or(fallback) : fallback;
}
inline bool flag_true(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m && m->is_boolean() && m->get<bool>();
}
// The "state" of the message's "file", "" when none.
inline std::string file_state(const Json& message) {
  const Json* f = member(message, "file");
  return f ? text_or_empty(*f, "state") : std::string();
}

// `picture` enlarged by `scale` (> 1), nearest pixel; each side rounded, at least 1.
Picture picture_scale_up(const Picture& picture, double scale);

// The error's text followed by each cause, each after ": ".
inline std::string full_text(const Error& e) { return e.long_text(); }

// The chat's rule for ids that name files.
bool id_names_file(std::string_view id);
// «сообщение без id» for an id that may not name a file.
Status check_file_id(std::string_view id);

// The running-download list of the node: true when `id` was added.
bool running_add(LinkNode& node, std::string_view id);
void running_remove(LinkNode& node, std::string_view id);

// Through the Cloud's published interface; without the Cloud in the build it stays
// closed and no name is one it looks files up by.
bool cloud_opens(LinkNode& node);
std::string cloud_closed_text(LinkNode& node);
bool cloud_plain_name(LinkNode& node, std::string_view name);

}  // namespace chatfiles
}  // namespace korvel

namespace korvel {
namespace p2p { class ProtocolHandler; }
using Link = std::shared_ptr<LinkNode>;
std::shared_ptr<p2p::ProtocolHandler> make_chat_file_handler(const Link& node);
namespace chatfiles {
// The box copy of a message from its holder, opened into the partial file (exactly `size`
// bytes on success); any failure leaves the download to the sender.
asio::awaitable<Status> fetch_from_holder(Link node, std::string contact, std::string msg_id, Json record,
                                          Json message, std::filesystem::path part, uint64_t size);
}  // namespace chatfiles
}  // namespace korvel
