/*
 * Bounds and compares chat JSON, reads loosely typed members out of it, and gives the other chat
 * code its ids, times and access to the node. The numeric and flag readers look a key up through
 * field and turn an absent or wrongly typed value into nullopt, false or a default, so callers
 * need no type checks of their own. Times come in three strengths: now_ms is the plain clock,
 * stamp_now prefers the chat sync's clock, and order_now without a sync rises strictly through a
 * counter shared in ChatState.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/ui_events.h"
#include "features/chat/chat_internal.h"
#include "features/contacts/contacts.h"

namespace korvel {

bool chat_is_group_id(std::string_view id) {
  // The size test comes first: 4 characters of prefix and 32 hex digits make 36, and substr(4)
  // cannot throw on a shorter id. Digits of either case pass.
  return id.size() == 36 && id.starts_with("grp-") && chat::is_hex(id.substr(4), 32);
}

// Bounds the records in two steps, by age and then by number. gone has to be an object, as the
// second step removes records by key.
void chat_gone_bound(nlohmann::json& gone, uint64_t now_ms) {
  auto mts_of = [](const nlohmann::json& record) { return chat::unsigned_or(record, "mts", 0); };
  for (auto it = gone.begin(); it != gone.end();) {
    // A record whose mts is absent or not a non-negative integer counts as time 0, so it is among
    // the first to expire. If kGoneKeepMs were 100, a record of time 50 would stay at 149 and go
    // at 150.
    if (mts_of(*it) + kGoneKeepMs <= now_ms) {
      it = gone.erase(it);
    } else {
      ++it;
    }
  }
  if (gone.size() <= kGoneMax) return;
  std::vector<std::pair<std::string, uint64_t>> order;
  order.reserve(gone.size());
  // Keys are copied, so the erasing below does not disturb the list it reads from.
  for (auto it = gone.begin(); it != gone.end(); ++it) order.emplace_back(it.key(), mts_of(*it));
  // The object iterates its keys in byte order, so the stable sort keeps the smaller id
  // first among equal times and the greater ids go.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t i = kGoneMax; i < order.size(); ++i) gone.erase(order[i].first);
}

// Takes 1 to 64 ASCII letters and digits. The hyphen is refused, so no id accepted by
// chat_is_group_id passes here.
bool chat_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// The key is 26 characters long whatever the id's length or characters. Changing the prefix or the
// cut gives existing chats different keys.
std::string chat_store_key(std::string_view chat_id) {
  return "comm_chat_" + blake3_hex(chat_id).substr(0, 16);
}

// Integers compare by value whether held signed or unsigned, at any depth, but an integer never
// equals a float: 5 and 5.0 differ here, though the library's own == calls them equal.
bool json_same(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  auto integral = [](const nlohmann::json& v) { return v.is_number_integer(); };  // signed or unsigned
  if (integral(a) || integral(b)) {
    if (!integral(a) || !integral(b)) return false;
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<int64_t>() == b.get<int64_t>();
    const auto& u = a.is_number_unsigned() ? a : b;
    const auto& s = a.is_number_unsigned() ? b : a;
    // The sign is tested before the cast, otherwise -1 would turn into 18446744073709551615 and
    // match that unsigned value.
    return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::object: {
      // Both keep their keys sorted, so equal objects list them in one order: a walk side
      // by side needs no lookup (long conversations compare every message on each write).
      const auto& ao = a.get_ref<const nlohmann::json::object_t&>();
      const auto& bo = b.get_ref<const nlohmann::json::object_t&>();
      if (ao.size() != bo.size()) return false;
      // Only i is tested against its end; the equal sizes keep j in range.
      for (auto i = ao.begin(), j = bo.begin(); i != ao.end(); ++i, ++j) {
        if (i->first != j->first || !json_same(i->second, j->second)) return false;
      }
      return true;
    }
    case T::array: {
      const auto& aa = a.get_ref<const nlohmann::json::array_t&>();
      const auto& ba = b.get_ref<const nlohmann::json::array_t&>();
      if (aa.size() != ba.size()) return false;
      for (size_t i = 0; i < aa.size(); ++i) {
        if (!json_same(aa[i], ba[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

namespace chat {

const Json* field(const Json& v, std::string_view key) { return json::member_ptr(v, key); }

std::optional<std::string> text_of(const Json& v, std::string_view key) { return json::member_as<std::string>(v, key); }

// A non-negative integer may be stored as signed, for instance when built from an int, so both
// forms count. A float such as 5.0 does not.
bool is_unsigned(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

std::optional<uint64_t> unsigned_of(const Json& v, std::string_view key) {
  const Json* f = field(v, key);
  if (!f || !is_unsigned(*f)) return std::nullopt;
  return f->is_number_unsigned() ? f->get<uint64_t>() : static_cast<uint64_t>(f->get<int64_t>());
}

uint64_t unsigned_or(const Json& v, std::string_view key, uint64_t def) { return unsigned_of(v, key).value_or(def); }

bool flag_true(const Json& v, std::string_view key) {
  const Json* f = field(v, key);
  return f && f->is_boolean() && f->get<bool>();
}

// chat::post stores no own copy of a message that passes this test, so widening it would leave
// more sent messages out of the conversation.
bool is_status_refresh(const Json& message) {
  return text_or_empty(message, "kind") == "avatar" && flag_true(message, "refresh");
}

// An absent key and an explicit null look alike to the caller. chat_outbox_remove_delivered relies
// on that when it compares an item without "req" to a null request.
Json value_or_null(const Json& v, std::string_view key) {
  const Json* f = field(v, key);
  return f ? *f : Json();
}

// Integers are accepted too, but beyond 2^53 the double may not hold them exactly.
std::optional<double> number_of(const Json& v, std::string_view key) {
  const Json* f = field(v, key);
  if (!f || !f->is_number()) return std::nullopt;
  return f->get<double>();
}

// Compares through a reference, so walking a long conversation copies no ids.
bool id_equals(const Json& message, std::string_view id) {
  const Json* f = field(message, "id");
  return f && f->is_string() && f->get_ref<const std::string&>() == id;
}

std::vector<std::string> strings_of(const Json& list, size_t limit) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    // The limit counts strings taken, not entries seen: ["a", 1, "b"] with limit 2 gives both
    // strings.
    if (out.size() >= limit) break;
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Edits the first message with this id in place and stops there; false means that none was found
// and fn was not called.
bool with_message(Json& messages, std::string_view id, const std::function<void(Json&)>& fn) {
  if (!messages.is_array()) return false;
  for (auto& m : messages) {
    if (id_equals(m, id)) {
      fn(m);
      return true;
    }
  }
  return false;
}

bool is_hex(std::string_view s, size_t digits) {
  return s.size() == digits && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string trim(std::string_view s) { return std::string(trim_unicode_space(s)); }

std::string trim_end(std::string_view s) {
  // Walk forward, remembering where the last non-space character ended.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    auto c = utf8_decode(s, i, len);
    // A byte that does not decode counts as text and is kept. For "a b" followed by two spaces,
    // end goes to 1 and then 3, so inner spaces survive; a string of spaces alone leaves it at 0.
    if (!c || !is_unicode_space(*c)) end = i + len;
    i += len;
  }
  return std::string(s.substr(0, end));
}

size_t chars(std::string_view s) { return utf8_count(s); }

std::string first_chars(std::string_view s, size_t n) { return utf8_cut(s, n); }

// The default dump throws on invalid UTF-8; here the bad bytes become replacement characters.
std::string dump_safe(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

LinkNode& node_of(ChatState& chat) { return *chat.links.node; }

Result<Json> contact_writable(ChatState& chat, std::string_view contact_id) {
  if (!chat.links.contacts) return fail(ErrorKind::kUnsupported, "контакты ещё не поддерживаются в этой сборке");
  return chat.links.contacts->writable(node_of(chat), contact_id);
}

// The result has two digits per byte: the 12 bytes asked for by chat::post give a 24-character id.
std::string random_hex(ChatState& chat, size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  node_of(chat).env->random()->fill(raw);
  return hex_encode(std::span<const uint8_t>(raw));
}

uint64_t now_ms(ChatState& chat) {
  const int64_t ms = node_of(chat).clock->unix_ms();
  // A clock set before 1970 reads as 0; cast directly, it would become a time in the far future.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Without a sync this is the plain clock, which can repeat or step back. Use order_now where the
// order of messages depends on the time.
uint64_t stamp_now(ChatState& chat) {
  return chat.links.sync ? chat.links.sync->now_ms(node_of(chat)) : now_ms(chat);
}

uint64_t order_now(ChatState& chat) {
  if (chat.links.sync) return chat.links.sync->now_ms(node_of(chat));
  // Strictly rising, as the chat sync's stamps are: messages ordered by their time keep
  // the order in which they came.
  const uint64_t now = now_ms(chat);
  uint64_t last = chat.last_order.load();
  // With last at 1000, a clock reading of 990 gives 1001 and one of 1005 gives 1005. A failed
  // exchange reloads last, so next is worked out again and two threads cannot get the same value.
  uint64_t next = std::max(now, last + 1);
  while (!chat.last_order.compare_exchange_weak(last, next)) next = std::max(now, last + 1);
  return next;
}

void comm_log(ChatState& chat, std::string_view line) { korvel::comm_log(node_of(chat), line); }

void emit(ChatState& chat, Json event) { emit_ui_event(node_of(chat), std::move(event)); }

std::string error_text(const Error& e) { return fmt::format("{:#}", e); }

}  // namespace chat
}  // namespace korvel
