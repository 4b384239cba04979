#include "features/chat_sync/chatsync_rules.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/json.h"
#include "features/chat/chat.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

using json::member_ptr;

const std::string* id_of(const Json& message) {
  const Json* id = member_ptr(message, "id");
  return id && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

bool flag_true(const Json& object, std::string_view key) {
  const Json* v = member_ptr(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

bool is_stamp(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

bool shown(const Json& message) {
  const Json* r = member_ptr(message, "rcpt_sent");
  return r && flag_true(*r, "shown");
}

// A message as every device holds it: without the device-local "lts" and "file".
std::string shared_form(const Json& message) {
  Json m = message;
  if (m.is_object()) {
    m.erase("lts");
    m.erase("file");
  }
  return m.dump();
}

// The "mts" of a "gone" record, when it has a usable one.
std::optional<uint64_t> record_mts(const Json& gone, const std::string& id) {
  const Json* rec = member_ptr(gone, id);
  if (!rec) return std::nullopt;
  const Json* mts = member_ptr(*rec, "mts");
  if (!mts || !is_stamp(*mts)) return std::nullopt;
  return mts->get<uint64_t>();
}

void settle_file(Json& copy, const Json* local) {
  if (local) {
    const Json* file = member_ptr(*local, "file");
    if (file && !file->is_null()) {
      copy["file"] = *file;  // this device's transfer state survives
      return;
    }
  }
  const Json* kind = member_ptr(copy, "kind");
  if (kind && kind->is_string() && kind->get_ref<const std::string&>() == "file" && !flag_true(copy, "out")) {
    copy["file"] = Json{{"state", "wait"}};
  }
}

// The latest "mts" of the records of "gone" and "cleared".
uint64_t latest_removal_stamp(const Json& doc) {
  uint64_t latest = 0;
  if (const Json* gone = member_ptr(doc, "gone"); gone && gone->is_object()) {
    for (const auto& g : *gone) latest = std::max(latest, g.is_object() ? sync_stamp_at(g, "mts") : sync_stamp_of(g));
  }
  if (const Json* cleared = member_ptr(doc, "cleared")) {
    latest = std::max(latest, cleared->is_object() ? sync_stamp_at(*cleared, "mts") : sync_stamp_of(*cleared));
  }
  return latest;
}

// The latest "mts" among messages, the records of "gone" and "cleared".
uint64_t latest_stamp(const Json& messages, const Json& doc) {
  uint64_t latest = latest_removal_stamp(doc);
  if (messages.is_array()) {
    for (const auto& m : messages) latest = std::max(latest, sync_stamp_at(m, "mts"));
  }
  return latest;
}

// The stamps of one message of a write: `before` is the stored message of its id, null
// when none was stored.
void stamp_message(Json& m, const Json* before, uint64_t now_ms) {
  if (before) {
    if (json_same(m, *before)) return;
    const Json* new_mts = member_ptr(m, "mts");
    const Json* old_mts = member_ptr(*before, "mts");
    const bool same_mts = (!new_mts && !old_mts) || (new_mts && old_mts && json_same(*new_mts, *old_mts));
    if (same_mts) m["mts"] = now_ms;
  } else {
    const Json* mts = member_ptr(m, "mts");
    if (!mts || !is_stamp(*mts)) m["mts"] = now_ms;
  }
  m["lts"] = now_ms;
}

// A copy from another own device goes behind the last message whose time is not later
// than its own (in a list in time order, before the first later one): behind every
// message of the same time, whatever their ids.
void insert_by_time(Json& messages, Json copy) {
  const uint64_t t = chat_message_time(copy);
  auto at = messages.end();
  while (at != messages.begin() && chat_message_time(*std::prev(at)) > t) --at;
  messages.insert(at, std::move(copy));
}

}  // namespace

void chatsync_stamp_clocked(SyncClock& clock, const Json& old_messages, Json& new_messages, Json& doc,
                            uint64_t now_ms) {
  const uint64_t latest = latest_stamp(old_messages, doc);
  const uint64_t t = latest >= now_ms ? latest + 1 : now_ms;
  clock.seed(t);
  chatsync_stamp(old_messages, new_messages, doc, t);
}

void chatsync_stamp_touched_clocked(SyncClock& clock, std::span<const ChatTouched> touched, Json& new_messages,
                                    const Json& doc, uint64_t now_ms, uint64_t latest_before) {
  const uint64_t latest = std::max(latest_removal_stamp(doc), latest_before);
  const uint64_t t = latest >= now_ms ? latest + 1 : now_ms;
  clock.seed(t);
  chatsync_stamp_touched(touched, new_messages, t);
}

void chatsync_stamp_touched(std::span<const ChatTouched> touched, Json& new_messages, uint64_t now_ms) {
  if (!new_messages.is_array()) return;
  for (const ChatTouched& t : touched) {
    if (t.pos >= new_messages.size()) continue;
    Json& m = new_messages[t.pos];
    if (m.is_object()) stamp_message(m, t.before, now_ms);
  }
}

bool chatsync_merge_clocked(SyncClock& clock, Json& local_messages, uint64_t& unread, Json& doc, const Json& entry,
                            uint64_t now_ms) {
  const Json* msgs = member_ptr(entry, "msgs");
  clock.seed(latest_stamp(msgs ? *msgs : Json(), entry));
  return chatsync_merge(local_messages, unread, doc, entry, clock.issue(static_cast<int64_t>(now_ms)));
}

uint64_t sync_stamp_of(const Json& value) { return is_stamp(value) ? value.get<uint64_t>() : 0; }

uint64_t sync_stamp_at(const Json& object, std::string_view key) {
  const Json* v = member_ptr(object, key);
  return v ? sync_stamp_of(*v) : 0;
}

uint64_t SyncClock::issue(int64_t wall_ms) {
  const uint64_t wall = wall_ms < 0 ? 0 : static_cast<uint64_t>(wall_ms);
  uint64_t last = last_.load();
  uint64_t next = 0;
  do {
    next = std::max(wall, last + 1);
  } while (!last_.compare_exchange_weak(last, next));
  return next;
}

void SyncClock::seed(uint64_t at_least) {
  uint64_t last = last_.load();
  while (last < at_least && !last_.compare_exchange_weak(last, at_least)) {
  }
}

void chatsync_stamp(const Json& old_messages, Json& new_messages, Json& doc, uint64_t now_ms) {
  static const Json kEmpty = Json::array();
  const Json& old_list = old_messages.is_array() ? old_messages : kEmpty;
  // Views into the lists, not copies: a long conversation would otherwise copy every id
  // twice on each write. Stamping a message adds members, which moves no id.
  std::unordered_map<std::string_view, const Json*> index;
  index.reserve(old_list.size());
  for (const auto& m : old_list) {
    if (const std::string* id = id_of(m)) index[*id] = &m;  // the later one of a repeated id
  }
  std::unordered_set<std::string_view> present;
  present.reserve(new_messages.is_array() ? new_messages.size() : 0);
  if (new_messages.is_array()) {
    for (auto& m : new_messages) {
      if (!m.is_object()) continue;
      const std::string* id = id_of(m);
      if (id) present.insert(*id);
      auto found = id ? index.find(*id) : index.end();
      stamp_message(m, found != index.end() ? found->second : nullptr, now_ms);
    }
  }

  const uint64_t cleared = member_ptr(doc, "cleared") ? sync_stamp_at(doc["cleared"], "mts") : 0;
  std::vector<std::string> removed;
  for (const auto& m : old_list) {
    const std::string* id = id_of(m);
    if (!id || present.contains(*id)) continue;
    // At or before the clear time it went with the clear, which is its record.
    if (cleared == 0 || sync_stamp_at(m, "mts") > cleared) removed.push_back(*id);
  }
  if (removed.empty() || !doc.is_object()) return;
  Json& gone = doc["gone"];
  if (!gone.is_object()) gone = Json::object();
  for (const auto& id : removed) {
    if (!gone.contains(id)) gone[id] = Json{{"mts", now_ms}, {"lts", now_ms}};
  }
  chat_gone_bound(gone, now_ms);
}

bool chatsync_merge(Json& local_messages, uint64_t& unread, Json& doc, const Json& entry, uint64_t now_ms) {
  if (!local_messages.is_array()) local_messages = Json::array();
  if (!doc.is_object()) doc = Json::object();
  bool changed = false;

  uint64_t cleared = member_ptr(doc, "cleared") ? sync_stamp_at(doc["cleared"], "mts") : 0;
  const uint64_t theirs = sync_stamp_at(entry, "cleared");
  if (theirs > cleared) {
    Json kept = Json::array();
    for (auto& m : local_messages) {
      const uint64_t mts = sync_stamp_at(m, "mts");
      if (mts != 0 && mts > theirs) kept.push_back(std::move(m));
    }
    local_messages = std::move(kept);
    doc["cleared"] = Json{{"mts", theirs}, {"lts", now_ms}};
    cleared = theirs;
    changed = true;
  }

  if (const Json* their_gone = member_ptr(entry, "gone"); their_gone && their_gone->is_object()) {
    if (!member_ptr(doc, "gone") || !doc["gone"].is_object()) doc["gone"] = Json::object();
    Json& gone = doc["gone"];
    for (auto it = their_gone->begin(); it != their_gone->end(); ++it) {
      const std::string& id = it.key();
      const uint64_t at = sync_stamp_of(*it);
      Json kept = Json::array();
      for (auto& m : local_messages) {
        const std::string* mid = id_of(m);
        if (mid && *mid == id && sync_stamp_at(m, "mts") <= at) {
          changed = true;
          continue;
        }
        kept.push_back(std::move(m));
      }
      local_messages = std::move(kept);
      const std::optional<uint64_t> ours = record_mts(gone, id);
      if (ours ? *ours < at : at != 0) {
        gone[id] = Json{{"mts", at}, {"lts", now_ms}};
        changed = true;
      }
    }
  }

  if (const Json* msgs = member_ptr(entry, "msgs"); msgs && msgs->is_array()) {
    for (const auto& m : *msgs) {
      const std::string* id = id_of(m);
      if (!id || !chat_valid_id(*id)) continue;
      const uint64_t v = sync_stamp_at(m, "mts");
      if (cleared != 0 && cleared >= v) continue;
      if (member_ptr(doc, "gone")) {
        if (auto g = record_mts(doc["gone"], *id); g && *g >= v) continue;
      }
      Json copy = m;
      copy.erase("lts");
      auto local = std::find_if(local_messages.begin(), local_messages.end(), [&](const Json& l) {
        const std::string* lid = id_of(l);
        return lid && *lid == *id;
      });
      if (local != local_messages.end()) {
        const Json* local_mts = member_ptr(*local, "mts");
        const bool stamped = local_mts && is_stamp(*local_mts);
        bool newer = stamped ? local_mts->get<uint64_t>() < v : v != 0;
        // Two devices can stamp different copies in the same millisecond (both stored the
        // contact's message, each at its own time): the greater copy wins on both sides,
        // or each would keep its own for good.
        if (!newer && stamped && local_mts->get<uint64_t>() == v) newer = shared_form(copy) > shared_form(*local);
        if (!newer) continue;
        settle_file(copy, &*local);
        changed = true;
        if (chat_message_time(copy) == chat_message_time(*local)) {
          *local = std::move(copy);
          continue;
        }
        // The newer copy gives the message another time (a device that stored it later
        // than another did): it moves to where that time puts it, as on the devices that
        // hold this copy, or the lists would keep different orders for good.
        local_messages.erase(local);
        insert_by_time(local_messages, std::move(copy));
        continue;
      }
      settle_file(copy, nullptr);
      if (!flag_true(copy, "out") && !shown(copy)) ++unread;
      insert_by_time(local_messages, std::move(copy));
      changed = true;
    }
  }

  uint64_t unseen = 0;
  for (const auto& m : local_messages) {
    const Json* kind = member_ptr(m, "kind");
    const bool call = kind && kind->is_string() && kind->get_ref<const std::string&>() == "call";
    if (!flag_true(m, "out") && !call && !shown(m)) ++unseen;
  }
  if (unseen < unread) {
    unread = unseen;
    changed = true;
  }
  return changed;
}

}  // namespace korvel
