// What the files of the sharing feature share: the node's conversations and clock, and
// the texts several steps show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "features/chat/chat.h"
#include "features/sharing/sharing.h"

namespace korvel::sharing {

using Json = nlohmann::json;

// Tolerant readers: a member of another type reads as absent.
const Json* field(const Json& v, std::string_view key);
std::optional<std::string> text_of(const Json& v, std::string_view key);
using json::text_or_empty;
Json value_or_null(const Json& v, std::string_view key);
bool flag_true(const Json& v, std::string_view key);
// A non-negative integer member.
std::optional<uint64_t> unsigned_of(const Json& v, std::string_view key);
uint64_t unsigned_or(const Json& v, std::string_view key, uint64_t fallback);
// The message's "id" is the text `id`.
bool id_equals(const Json& message, std::string_view id);
// Exactly `digits` hexadecimal digits of either case.
bool is_hex(std::string_view s, size_t digits);

// The node's chat, or «переписка ещё не поддерживается в этой сборке».
Result<ChatState*> chat_on(LinkNode& node);
uint64_t now_ms(LinkNode& node);
// `bytes` bytes of the node's cryptographic source as lower-case hex.
std::string random_hex(LinkNode& node, size_t bytes);
// A nick a peer chose, fit for a toast, a notification or a log line.
std::string peer_nick(const Json& record);
// The ids of this device and of its paired own devices, and a device list without them.
Json without_own_devices(LinkNode& node, const Json& devices);
// chat_update on the conversation, then its update event (when the chat lock let the
// change through).
Status chat_change(LinkNode& node, std::string_view chat_id, const ChatChange& change);

}  // namespace korvel::sharing
