// Conversation documents: loading, the one update procedure, the list entries and the
// pending interface changes.
#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/utf8.h"
#include "features/chat/chat_internal.h"

namespace korvel {
namespace {

using chat::Json;

constexpr std::chrono::milliseconds kSlowWrite{200};

Json default_doc() { return Json{{"version", 1}, {"messages", Json::array()}, {"unread", 0}}; }

Json messages_of(const Json& doc) {
  const Json* m = chat::field(doc, "messages");
  return m && m->is_array() ? *m : Json::array();
}

Json member_or_null(const Json& doc, std::string_view key) { return chat::value_or_null(doc, key); }

std::string short_of(std::string_view id) { return utf8_cut(id, 10) + "…"; }

using chat::ListDelta;

const std::string* string_id(const Json& m) {
  const Json* id = chat::field(m, "id");
  return id && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

// The interface change of an update and whether the list stayed as it was.
struct Compared {
  ListDelta delta;
  bool same = false;
};

// Most changes touch a few messages in place or add some at the end: then the lists agree
// id by id up to the old one's end, and only the messages that differ need a search.
// Anything else (an insertion, a removal, a message without id, many changes) is left to
// the whole comparison, which gives the same answer.
std::optional<Compared> compare_in_place(const Json& old_list, const Json& new_list) {
  constexpr size_t kDifferMax = 8;
  if (!old_list.is_array() || !new_list.is_array() || new_list.size() < old_list.size()) return std::nullopt;
  std::vector<size_t> differ;
  for (size_t i = 0; i < new_list.size(); ++i) {
    const std::string* b = string_id(new_list[i]);
    if (!b) return std::nullopt;
    if (i < old_list.size()) {
      const std::string* a = string_id(old_list[i]);
      if (!a || *a != *b) return std::nullopt;
      if (json_same(old_list[i], new_list[i])) continue;
    }
    if (differ.size() == kDifferMax) return std::nullopt;
    differ.push_back(i);
  }
  Compared c;
  c.same = differ.empty();
  for (size_t i : differ) {
    const Json& m = new_list[i];
    const std::string& id = *string_id(m);
    const bool same = std::any_of(old_list.begin(), old_list.end(), [&](const Json& o) {
      const std::string* oid = string_id(o);
      return oid && *oid == id && json_same(o, m);
    });
    if (!same) c.delta.changed.push_back(m);
  }
  return c;
}

// A message counts as changed unless the old list holds an equal one of its id, so that
// two messages sharing an id do not show as changed on every update.
Compared compare_lists(const Json& old_list, const Json& new_list) {
  if (auto quick = compare_in_place(old_list, new_list)) return std::move(*quick);
  std::map<std::string, std::vector<const Json*>> old_by_id;
  for (const auto& m : old_list) {
    if (auto id = chat::text_of(m, "id")) old_by_id[*id].push_back(&m);
  }
  Compared c;
  c.same = json_same(old_list, new_list);
  ListDelta& d = c.delta;
  std::set<std::string> new_ids;
  for (const auto& m : new_list) {
    auto id = chat::text_of(m, "id");
    if (!id) {
      d.changed.push_back(m);
      continue;
    }
    new_ids.insert(*id);
    auto it = old_by_id.find(*id);
    const bool same = it != old_by_id.end() &&
                      std::any_of(it->second.begin(), it->second.end(), [&](const Json* o) { return json_same(*o, m); });
    if (!same) d.changed.push_back(m);
  }
  for (const auto& [id, _] : old_by_id) {
    if (!new_ids.contains(id)) d.removed.push_back(id);  // the map keeps them in ascending order
  }
  return c;
}

void record_pending(ChatPending& p, const ListDelta& d) {
  for (const auto& m : d.changed) {
    const Json id = chat::value_or_null(m, "id");
    std::erase_if(p.msgs, [&](const Json& x) { return json_same(chat::value_or_null(x, "id"), id); });
    if (id.is_string()) std::erase(p.removed, id.get<std::string>());
    p.msgs.push_back(m);
  }
  for (const auto& id : d.removed) {
    std::erase_if(p.msgs, [&](const Json& x) { return chat::id_equals(x, id); });
    if (std::find(p.removed.begin(), p.removed.end(), id) == p.removed.end()) p.removed.push_back(id);
  }
}

ChatListEntry entry_of(const Json& messages, uint64_t unread) {
  ChatListEntry e;
  e.last = messages.is_array() && !messages.empty() ? chat_last_of(messages.back()) : Json();
  e.unread = unread;
  return e;
}

// Refreshes the list entry and records the interface change of one update.
// True when the chat's list entry is not the one cached before (or none was).
bool note_new_messages(ChatState& chat, std::string_view chat_id, const chat::PreparedUpdate& p) {
  bool moved = true;
  {
    std::lock_guard lock(chat.list_mu);
    auto [it, added] = chat.list_cache.try_emplace(std::string(chat_id), p.entry);
    if (!added) {
      moved = it->second.unread != p.entry.unread || !json_same(it->second.last, p.entry.last);
      it->second = p.entry;
    }
  }
  if (p.delta.changed.empty() && p.delta.removed.empty()) return moved;
  std::lock_guard lock(chat.pending_mu);
  auto [it, _] = chat.pending.try_emplace(std::string(chat_id));
  record_pending(it->second, p.delta);
  return moved;
}

// Drops the oldest messages beyond kChatMaxMessages.
size_t cap_list(Json& messages) {
  if (messages.size() <= kChatMaxMessages) return 0;
  const size_t cut = messages.size() - kChatMaxMessages;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(cut));
  return cut;
}

// The rest of an update after its change, by the whole comparison with the list before:
// stamps, the cap, the interface change and whether anything but the unread count changed.
void settle_whole(ChatState& chat, chat::PreparedUpdate& p, const Json& old_list, Json& messages, Json& doc,
                  const Json& old_gone, const Json& old_cleared) {
  p.now = chat::stamp_now(chat);
  if (chat.links.sync) {
    chat.links.sync->stamp(old_list, messages, doc, p.now);
  } else {
    chat.feature_missing("отметки синхронизации переписки");
  }
  cap_list(messages);
  Compared c = compare_lists(old_list, messages);
  p.lists_same = c.same && json_same(member_or_null(doc, "gone"), old_gone) &&
                 json_same(member_or_null(doc, "cleared"), old_cleared);
  p.delta = std::move(c.delta);
  p.count = messages.size();
  p.entry = entry_of(messages, p.unread);
}

bool is_kind(const Json& m, std::string_view want) {
  const Json* kind = chat::field(m, "kind");
  return kind && kind->is_string() && kind->get_ref<const std::string&>() == want;
}

bool is_event_edit(const Json& m) { return is_kind(m, "event_edit"); }
bool is_share_ask(const Json& m) { return is_kind(m, "share_ask"); }

uint64_t stamp_of(ChatState& chat, const Json& m) { return chat.links.sync ? chat.links.sync->message_stamp(m) : 0; }

// Counts one message into the facts (`by` +1) or out of them (-1); its stamp only when
// `stamp` is set.
void facts_count(ChatState& chat, ChatListFacts& f, const Json& m, int by, bool stamp) {
  if (const std::string* id = string_id(m)) {
    if (by > 0) {
      ++f.ids[*id];
    } else if (auto it = f.ids.find(*id); it != f.ids.end() && --it->second == 0) {
      f.ids.erase(it);
    }
  } else {
    f.no_id = by > 0 ? f.no_id + 1 : f.no_id - 1;
  }
  if (is_event_edit(m)) f.event_edits = by > 0 ? f.event_edits + 1 : f.event_edits - 1;
  if (is_share_ask(m)) f.share_asks = by > 0 ? f.share_asks + 1 : f.share_asks - 1;
  if (!stamp) return;
  const uint64_t t = stamp_of(chat, m);
  if (by > 0) {
    f.stamps.insert(t);
  } else if (auto it = f.stamps.find(t); it != f.stamps.end()) {
    f.stamps.erase(it);
  }
}

std::shared_ptr<ChatListFacts> facts_of(ChatState& chat, const Json& messages) {
  auto f = std::make_shared<ChatListFacts>();
  f->ids.reserve(messages.size());
  for (const Json& m : messages) facts_count(chat, *f, m, +1, true);
  return f;
}

// Whether the fast settling holds for the list after a tracked change, by its facts
// (already counting what the change did): every message an object with an id of its own,
// and each changed one kept its id.
bool distinct_ids(const ChatListFacts& f, const Json& messages, std::span<const ChatTouched> touched) {
  if (f.no_id != 0 || f.ids.size() != messages.size()) return false;
  for (const ChatTouched& t : touched) {
    if (!t.before) continue;
    const std::string* was = string_id(*t.before);
    if (!was || *was != *string_id(messages[t.pos])) return false;
  }
  return true;
}

// settle_whole for a tracked change on a list of distinct ids, looking only at what it
// touched: the same stamps, cap, interface change and sameness.
void settle_touched(ChatState& chat, chat::PreparedUpdate& p, std::vector<ChatTouched> touched, Json& messages,
                    const Json& doc, uint64_t latest_before) {
  p.now = chat::stamp_now(chat);
  if (chat.links.sync) {
    chat.links.sync->stamp_touched(touched, messages, doc, p.now, latest_before);
  } else {
    chat.feature_missing("отметки синхронизации переписки");
  }
  ListDelta d;
  const size_t cut = messages.size() > kChatMaxMessages ? messages.size() - kChatMaxMessages : 0;
  size_t gone = 0;  // touched entries among the cut
  for (size_t i = 0; i < cut; ++i) {
    const Json* was = &messages[i];
    if (gone < touched.size() && touched[gone].pos == i) {
      was = touched[gone++].before;
      if (!was) continue;  // added and cut at once: never shown
    }
    d.removed.push_back(*string_id(*was));
  }
  std::sort(d.removed.begin(), d.removed.end());
  cap_list(messages);
  for (size_t k = gone; k < touched.size(); ++k) {
    const Json& m = messages[touched[k].pos - cut];
    if (touched[k].before && json_same(m, *touched[k].before)) continue;
    d.changed.push_back(m);
  }
  p.lists_same = d.changed.empty() && d.removed.empty();
  p.delta = std::move(d);
  p.count = messages.size();
  p.entry = entry_of(messages, p.unread);
}

// Runs `fn` on the first message of the id; unchanged when none matches.
ChatChange on_first(std::string id, std::function<void(Json&)> fn) {
  return chat_tracked_change([id = std::move(id), fn = std::move(fn)](ChatListEdit& edit, uint64_t&) -> Status {
    if (auto at = edit.find(id)) fn(edit.at(*at));
    return {};
  });
}

}  // namespace

void ChatState::forget_caches() {
  {
    std::lock_guard lock(docs_mu);
    docs.clear();
    ++docs_written;
  }
  {
    std::lock_guard lock(list_mu);
    list_cache.clear();
  }
  std::lock_guard lock(pending_mu);
  pending.clear();
}

namespace chat {
namespace {

using Texts = ChatState::MessageTexts;

// Set once the write is over: a count made before it lands must not take the mark away.
void note_outbox(ChatState& chat, std::string_view key) {
  if (key == kChatOutboxDoc) chat.outbox_touched = true;
}

// REQUIRES: docs_mu held.
void keep_locked(ChatState& chat, std::string_view key, std::shared_ptr<const Json> doc, std::shared_ptr<Texts> texts,
                 std::shared_ptr<ChatListFacts> facts) {
  const uint64_t used = ++chat.docs_used;
  for (auto& d : chat.docs) {
    if (d.key == key) {
      d.doc = std::move(doc);
      d.used = used;
      d.texts = std::move(texts);
      d.facts = std::move(facts);
      return;
    }
  }
  if (chat.docs.size() >= ChatState::kDocsCached) {
    auto oldest = std::min_element(chat.docs.begin(), chat.docs.end(),
                                   [](const auto& a, const auto& b) { return a.used < b.used; });
    chat.docs.erase(oldest);
  }
  chat.docs.push_back(
      ChatState::CachedDoc{std::string(key), std::move(doc), used, std::move(texts), std::move(facts)});
}

// The copy a write stored, with its messages' texts and facts when known.
void keep_written(ChatState& chat, std::string_view key, std::shared_ptr<const Json> doc,
                  std::shared_ptr<Texts> texts = nullptr, std::shared_ptr<ChatListFacts> facts = nullptr) {
  std::lock_guard lock(chat.docs_mu);
  ++chat.docs_written;
  keep_locked(chat, key, std::move(doc), std::move(texts), std::move(facts));
}

// The copy a read got, kept only when no write came through the cache since the read
// began (`seen`): readers do not take the chat lock, so a write may land between their
// read and this, and its newer copy must not be replaced by the older one read here (the
// next change would build on that and write it back, losing what the write added).
void keep_read(ChatState& chat, std::string_view key, std::shared_ptr<const Json> doc, uint64_t seen) {
  std::lock_guard lock(chat.docs_mu);
  if (chat.docs_written != seen) return;
  keep_locked(chat, key, std::move(doc), nullptr, nullptr);
}

void drop_doc(ChatState& chat, std::string_view key) {
  std::lock_guard lock(chat.docs_mu);
  ++chat.docs_written;
  std::erase_if(chat.docs, [&](const auto& d) { return d.key == key; });
}

Error no_store() { return Error(ErrorKind::kUnsupported, "локальное Облако ещё не поддерживается в этой сборке"); }

Result<Json> store_get(ChatState& chat, std::string_view key) {
  if (!chat.links.store) return fail(no_store());
  return chat.links.store->get(node_of(chat), key);
}

// The stored document for a change in place (the chat lock held): the cached copy itself
// when no reader holds it, taken out of the cache so that none gets it meanwhile; else a
// copy, since readers share the cached one and it must not change under them. Every
// cached document is made non-const, so the one taken may be changed. `texts` and `facts`
// are its messages' when the cache knows them, the caller's own to change.
Result<std::shared_ptr<Json>> doc_take(ChatState& chat, std::string_view key, std::shared_ptr<Texts>& texts,
                                       std::shared_ptr<ChatListFacts>& facts) {
  texts.reset();
  facts.reset();
  if (cloud_open(chat)) {
    std::shared_ptr<const Json> shared;
    {
      std::lock_guard lock(chat.docs_mu);
      for (auto it = chat.docs.begin(); it != chat.docs.end(); ++it) {
        if (it->key != key) continue;
        // Readers get their copies under this lock, so none can come while it is held.
        if (it->doc.use_count() == 1) {
          std::shared_ptr<const Json> doc = std::move(it->doc);
          texts = std::move(it->texts);
          facts = std::move(it->facts);
          chat.docs.erase(it);
          ++chat.docs_written;
          // Sees every change the last reader made before it let its copy go.
          std::atomic_thread_fence(std::memory_order_acquire);
          return std::const_pointer_cast<Json>(std::move(doc));
        }
        shared = it->doc;
        if (it->texts) texts = std::make_shared<Texts>(*it->texts);
        if (it->facts) facts = std::make_shared<ChatListFacts>(*it->facts);
        break;
      }
    }
    if (shared) return std::make_shared<Json>(*shared);
  }
  return std::make_shared<Json>(TRY(store_get(chat, key)));
}

}  // namespace

bool cloud_open(ChatState& chat) { return chat.links.store && chat.links.store->is_open(node_of(chat)); }

Result<std::shared_ptr<const Json>> doc_get(ChatState& chat, std::string_view key) {
  // A closed Cloud is asked each time: it refuses, or opens again as it does for any read.
  const bool open = cloud_open(chat);
  uint64_t seen = 0;
  {
    std::lock_guard lock(chat.docs_mu);
    seen = chat.docs_written;
    if (open) {
      for (auto& d : chat.docs) {
        if (d.key == key) {
          d.used = ++chat.docs_used;
          return d.doc;
        }
      }
    }
  }
  std::shared_ptr<const Json> doc = std::make_shared<Json>(TRY(store_get(chat, key)));
  // Kept only while the Cloud is open: closing it empties the cache, and a copy read
  // just before must not outlive that.
  if (cloud_open(chat)) {
    keep_read(chat, key, doc, seen);
    if (!cloud_open(chat)) drop_doc(chat, key);
  }
  return doc;
}

// The text a write stores: the kept texts of the messages joined, else the whole dump.
std::string text_of(const DocWrite& w) {
  if (w.texts && w.doc->is_object()) {
    const Json* messages = field(*w.doc, "messages");
    if (messages && messages->is_array() && messages->size() == w.texts->size()) return dump_with_texts(*w.doc, *w.texts);
  }
  return json::dump_compact(*w.doc);
}

Status doc_put_many(ChatState& chat, const std::vector<DocWrite>& writes, size_t& done) {
  done = 0;
  if (writes.empty()) return {};
  auto one_at_a_time = [&]() -> Status {
    for (const DocWrite& w : writes) {
      TRY(doc_put(chat, w));
      ++done;
    }
    return {};
  };
  if (writes.size() == 1 || !chat.links.store) return one_at_a_time();
  std::vector<std::string> texts;
  texts.reserve(writes.size());
  std::vector<std::pair<std::string_view, std::string_view>> docs;
  docs.reserve(writes.size());
  for (const DocWrite& w : writes) {
    texts.push_back(text_of(w));
    docs.emplace_back(w.key, texts.back());
  }
  Status put = chat.links.store->put_many_text(node_of(chat), docs);
  if (!put && put.error().kind() == ErrorKind::kUnsupported) return one_at_a_time();
  const bool keep = put && cloud_open(chat);
  for (const DocWrite& w : writes) {
    if (keep) {
      keep_written(chat, w.key, w.doc, w.texts, w.facts);
    } else {
      drop_doc(chat, w.key);
    }
  }
  if (keep && !cloud_open(chat)) {
    for (const DocWrite& w : writes) drop_doc(chat, w.key);
  }
  for (const DocWrite& w : writes) note_outbox(chat, w.key);
  if (put) done = writes.size();
  return put;
}

Status doc_put(ChatState& chat, DocWrite write) {
  Status put = chat.links.store ? chat.links.store->put_text(node_of(chat), write.key, text_of(write))
                                : Status(fail(no_store()));
  if (!put || !cloud_open(chat)) {
    drop_doc(chat, write.key);
    note_outbox(chat, write.key);
    return put;
  }
  keep_written(chat, write.key, std::move(write.doc), std::move(write.texts), std::move(write.facts));
  if (!cloud_open(chat)) drop_doc(chat, write.key);
  note_outbox(chat, write.key);
  return put;
}

std::string dump_with_texts(const Json& doc, const Texts& texts) {
  size_t size = 64;
  for (const std::string& t : texts) size += t.size() + 1;
  std::string out;
  out.reserve(size);
  out += '{';
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it != doc.begin()) out += ',';
    out += json::dump_compact(Json(it.key()));
    out += ':';
    if (it.key() != "messages") {
      out += json::dump_compact(it.value());
      continue;
    }
    out += '[';
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out += ',';
      out += texts[i];
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace chat

void ChatState::feature_missing(std::string_view what) {
  {
    std::lock_guard lock(missing_mu_);
    if (!missing_.emplace(what).second) return;
  }
  chat::comm_log(*this, fmt::format("переписка: {} — ещё нет в этой сборке", what));
}

Result<nlohmann::json> chat_load(ChatState& chat, std::string_view chat_id) {
  std::shared_ptr<const Json> doc = TRY(chat::doc_get(chat, chat_store_key(chat_id)));
  if (doc->is_null()) return default_doc();
  return *doc;
}

Status chat_update(ChatState& chat, std::string_view chat_id, const ChatChange& change) {
  bool changed = false;
  TRY(chat::update_locked(chat, chat_id, change, changed));
  // Told outside the chat lock: a subscriber may read the conversation.
  if (changed) chat::node_of(chat).emit(ChatChanged{std::string(chat_id)});
  return {};
}

Status chat::update_locked(ChatState& chat, std::string_view chat_id, const ChatChange& change, bool& changed) {
  std::lock_guard lock(chat.store_mu);
  PreparedUpdate p = TRY(prepare_update_locked(chat, chat_id, change));
  if (p.written) {
    std::vector<DocWrite> writes{DocWrite{p.key, p.written, p.texts, p.facts}};
    size_t done = 0;
    TRY(chat::doc_put_many(chat, writes, done));
  }
  finish_update_locked(chat, chat_id, p, changed);
  return {};
}

namespace {

MonoTime mono_now(ChatState& chat) { return chat::node_of(chat).clock->mono_now(); }

std::shared_ptr<ChatState::MessageTexts> texts_of(const Json& messages) {
  auto texts = std::make_shared<ChatState::MessageTexts>();
  texts->reserve(messages.size());
  for (const Json& m : messages) texts->push_back(json::dump_compact(m));
  return texts;
}

// The texts of the list before a tracked change made those of the list after it: each
// touched message (ascending positions in the list before the cap) dumped again, an added
// one inserted at its place, then the first `cut` dropped as the cap dropped them.
// False (texts left half done) when they cannot have been the list's.
bool texts_follow(ChatState::MessageTexts& texts, std::span<const ChatTouched> touched, const Json& messages,
                  size_t cut) {
  for (const ChatTouched& t : touched) {
    if (t.pos > texts.size() || (t.before && t.pos == texts.size())) return false;
    std::string text = t.pos >= cut ? json::dump_compact(messages[t.pos - cut]) : std::string();
    if (t.before) {
      texts[t.pos] = std::move(text);
    } else {
      texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(t.pos), std::move(text));
    }
  }
  if (texts.size() != messages.size() + cut) return false;
  texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(cut));
  return true;
}

// An update by a plain change, on a copy of the stored list.
Result<chat::PreparedUpdate> prepare_whole(ChatState& chat, chat::PreparedUpdate p, std::shared_ptr<const Json> stored,
                                           const ChatChange& change) {
  // The stored copy stays as it is (readers share it): the change works on a copy of the
  // list and of the other members, and the old list is read where it lies.
  static const Json kNoMessages = Json::array();
  const Json* stored_list = chat::field(*stored, "messages");
  const Json& old_list = stored_list && stored_list->is_array() ? *stored_list : kNoMessages;
  Json doc = Json::object();
  for (auto it = stored->begin(); it != stored->end(); ++it) {
    if (it.key() != "messages") doc[it.key()] = it.value();
  }
  Json messages = old_list;
  const Json old_gone = member_or_null(doc, "gone");
  const Json old_cleared = member_or_null(doc, "cleared");
  const uint64_t stored_unread = chat::unsigned_or(doc, "unread", 0);
  p.unread = stored_unread;

  TRY(change(messages, p.unread, doc));

  settle_whole(chat, p, old_list, messages, doc, old_gone, old_cleared);
  p.started = mono_now(chat);
  if (p.lists_same && p.unread == stored_unread) return p;
  p.texts = texts_of(messages);
  doc["messages"] = std::move(messages);
  doc["unread"] = p.unread;
  p.written = std::make_shared<Json>(std::move(doc));
  return p;
}

}  // namespace

Result<std::shared_ptr<Json>> chat::doc_take_plain(ChatState& chat, std::string_view key) {
  std::shared_ptr<ChatState::MessageTexts> texts;
  std::shared_ptr<ChatListFacts> facts;
  return chat::doc_take(chat, key, texts, facts);
}

namespace {

// A document taken for a change that left it as stored: back into the cache.
void keep_unchanged(ChatState& chat, std::string_view key, std::shared_ptr<Json> doc,
                    std::shared_ptr<ChatState::MessageTexts> texts, std::shared_ptr<ChatListFacts> facts) {
  if (!chat::cloud_open(chat)) return;
  chat::keep_written(chat, key, std::move(doc), std::move(texts), std::move(facts));
  if (!chat::cloud_open(chat)) chat::drop_doc(chat, key);
}

}  // namespace

void chat::doc_keep_unchanged(ChatState& chat, std::string_view key, std::shared_ptr<Json> doc) {
  keep_unchanged(chat, key, std::move(doc), nullptr, nullptr);
}

namespace {

// An update by a tracked change, in place on the stored document when no reader holds it.
// A failed change leaves that document out of the cache, so the next read takes the stored
// one again.
Result<chat::PreparedUpdate> prepare_tracked(ChatState& chat, chat::PreparedUpdate p, const ChatTrackedChange& change) {
  std::shared_ptr<ChatState::MessageTexts> texts;
  std::shared_ptr<ChatListFacts> facts;
  std::shared_ptr<Json> doc = TRY(chat::doc_take(chat, p.key, texts, facts));
  if (doc->is_null()) *doc = default_doc();
  if (!doc->is_object()) return fail(ErrorKind::kInvalid, "переписка повреждена");
  auto at = doc->find("messages");
  const bool had_list = at != doc->end();
  // A "messages" that is no list is left to the plain procedure, which replaces it.
  if (had_list && !at->is_array()) return prepare_whole(chat, std::move(p), doc, change);
  Json messages = had_list ? std::move(*at) : Json::array();
  if (had_list) doc->erase(at);
  if (!had_list) texts = std::make_shared<ChatState::MessageTexts>();
  if (texts && texts->size() != messages.size()) texts.reset();
  // Counted once per cached copy; every tracked change then keeps them up to date.
  if (!facts) facts = facts_of(chat, messages);
  const uint64_t stored_unread = chat::unsigned_or(*doc, "unread", 0);
  p.unread = stored_unread;
  ChatListEdit edit(messages);
  edit.use_facts(facts.get());
  edit.use_doc(doc.get());

  if (Status done = change.fn(edit, p.unread); !done) {
    // Refused before touching anything (a post's look): the document is still the stored
    // one and goes back into the cache; otherwise the next read takes the stored one.
    if (!edit.is_whole() && edit.touched().empty()) {
      if (had_list) (*doc)["messages"] = std::move(messages);
      keep_unchanged(chat, p.key, std::move(doc), std::move(texts), std::move(facts));
    }
    return fail(std::move(done).error());
  }

  std::vector<ChatTouched> touched = edit.touched();
  bool fast = !edit.is_whole();
  uint64_t latest_before = 0;
  if (fast) {
    // The facts follow the change: the touched messages' earlier forms out, their new ones
    // in (stamps once they are stamped).
    latest_before = facts->stamps.empty() ? 0 : *facts->stamps.rbegin();
    for (const ChatTouched& t : touched) {
      if (t.before) facts_count(chat, *facts, *t.before, -1, true);
    }
    for (const ChatTouched& t : touched) facts_count(chat, *facts, messages[t.pos], +1, false);
    fast = distinct_ids(*facts, messages, touched);
  }
  if (fast) {
    // What the cap is about to drop leaves the facts.
    const size_t cut = messages.size() > kChatMaxMessages ? messages.size() - kChatMaxMessages : 0;
    auto next = touched.begin();
    for (size_t i = 0; i < cut; ++i) {
      const bool was_touched = next != touched.end() && next->pos == i;
      if (was_touched) ++next;
      facts_count(chat, *facts, messages[i], -1, !was_touched);
    }
    settle_touched(chat, p, touched, messages, *doc, latest_before);
    for (; next != touched.end(); ++next) facts->stamps.insert(stamp_of(chat, messages[next->pos - cut]));
    if (texts && !texts_follow(*texts, touched, messages, cut)) texts.reset();
  } else {
    texts.reset();
    facts.reset();
    const Json old_list = edit.before();
    const Json old_gone = member_or_null(*doc, "gone");
    const Json old_cleared = member_or_null(*doc, "cleared");
    settle_whole(chat, p, old_list, messages, *doc, old_gone, old_cleared);
  }
  p.started = mono_now(chat);
  if (p.lists_same && p.unread == stored_unread) {
    // Unchanged: back into the cache as it was.
    if (had_list) (*doc)["messages"] = std::move(messages);
    keep_unchanged(chat, p.key, std::move(doc), std::move(texts), std::move(facts));
    return p;
  }
  p.texts = texts ? std::move(texts) : texts_of(messages);
  p.facts = std::move(facts);
  (*doc)["messages"] = std::move(messages);
  (*doc)["unread"] = p.unread;
  p.written = std::move(doc);
  return p;
}

}  // namespace

Result<chat::PreparedUpdate> chat::prepare_update_locked(ChatState& chat, std::string_view chat_id,
                                                         const ChatChange& change) {
  PreparedUpdate p;
  p.key = chat_store_key(chat_id);
  if (const auto* tracked = change.target<ChatTrackedChange>()) return prepare_tracked(chat, std::move(p), *tracked);
  std::shared_ptr<const Json> stored = TRY(chat::doc_get(chat, p.key));
  if (stored->is_null()) stored = std::make_shared<Json>(default_doc());
  // Only objects are ever stored; anything else stays for a person to look at.
  if (!stored->is_object()) return fail(ErrorKind::kInvalid, "переписка повреждена");
  return prepare_whole(chat, std::move(p), std::move(stored), change);
}

void chat::finish_update_locked(ChatState& chat, std::string_view chat_id, const PreparedUpdate& p, bool& changed,
                                bool* entry_moved) {
  if (!p.written) {
    const bool moved = note_new_messages(chat, chat_id, p);
    if (entry_moved) *entry_moved = moved;
    return;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(mono_now(chat) - p.started);
  if (took > kSlowWrite) {
    chat::comm_log(chat, fmt::format("{}: запись переписки в Облако — {} мс ({} сообщений)", short_of(chat_id),
                                     took.count(), p.count));
  }
  if (!p.lists_same) {
    if (chat.links.sync) chat.links.sync->changed(node_of(chat), p.now);
    changed = true;
  }
  const bool moved = note_new_messages(chat, chat_id, p);
  if (entry_moved) *entry_moved = moved;
}

ChatListEntry chat_summary(ChatState& chat, std::string_view chat_id) {
  {
    std::lock_guard lock(chat.list_mu);
    if (auto it = chat.list_cache.find(chat_id); it != chat.list_cache.end()) return it->second;
  }
  ChatListEntry entry;
  if (auto doc = chat::doc_get(chat, chat_store_key(chat_id)); doc && (*doc)->is_object()) {
    static const Json kNoMessages = Json::array();
    const Json* messages = chat::field(**doc, "messages");
    entry = entry_of(messages ? *messages : kNoMessages, chat::unsigned_or(**doc, "unread", 0));
  }
  if (chat::cloud_open(chat)) {
    std::lock_guard lock(chat.list_mu);
    // An update that landed meanwhile wrote a newer entry; it stays.
    chat.list_cache.try_emplace(std::string(chat_id), entry);
  }
  return entry;
}

Result<nlohmann::json> chat_view_event(ChatState& chat, std::string_view chat_id) {
  Json doc = TRY(chat_load(chat, chat_id));
  Json messages = messages_of(doc);
  {
    std::lock_guard lock(chat.pending_mu);
    if (auto it = chat.pending.find(chat_id); it != chat.pending.end()) chat.pending.erase(it);
  }
  return Json{{"type", "comm_chat"}, {"id", chat_id}, {"messages", std::move(messages)}};
}

void chat_emit_update(ChatState& chat, std::string_view chat_id) {
  chat::emit_update_events(chat, chat_id);
  chat::write_badges(chat);
}

void chat::write_badges(ChatState& chat) {
  if (chat.links.notify) chat.links.notify->write_badges(node_of(chat));
}

namespace {

// The "comm_chat_upd" of the changes recorded for the chat, or the whole list when none are
// and `view_when_none`; then "comm_contact_upd".
void emit_events(ChatState& chat, std::string_view chat_id, bool view_when_none) {
  std::optional<ChatPending> pending;
  {
    std::lock_guard lock(chat.pending_mu);
    if (auto it = chat.pending.find(chat_id); it != chat.pending.end()) {
      pending = std::move(it->second);
      chat.pending.erase(it);
    }
  }
  if (pending) {
    chat::emit(chat, Json{{"type", "comm_chat_upd"}, {"id", chat_id}, {"msgs", pending->msgs}, {"removed", pending->removed}});
  } else if (view_when_none) {
    if (auto view = chat_view_event(chat, chat_id)) chat::emit(chat, std::move(*view));
  }
  ChatListEntry e = chat_summary(chat, chat_id);
  chat::emit(chat, Json{{"type", "comm_contact_upd"}, {"id", chat_id}, {"last", e.last}, {"unread", e.unread}});
  if (chat.outbox_touched.exchange(false)) {
    if (chat.links.boxes) chat.links.boxes->outbox_changed(chat::node_of(chat));
  }
}

}  // namespace

void chat::emit_update_events(ChatState& chat, std::string_view chat_id) { emit_events(chat, chat_id, true); }

void chat::emit_pending_events(ChatState& chat, std::string_view chat_id) { emit_events(chat, chat_id, false); }

void chat_emit_contact_update(ChatState& chat, std::string_view chat_id) {
  ChatListEntry e = chat_summary(chat, chat_id);
  chat::emit(chat, Json{{"type", "comm_contact_upd"}, {"id", chat_id}, {"last", e.last}, {"unread", e.unread}});
  chat::write_badges(chat);
}

ChatChange chat_update_mark_sent(std::string id) {
  return on_first(std::move(id), [](Json& m) {
    m["state"] = "sent";
    if (m.is_object()) {
      m.erase("held");
      m.erase("nohold");
    }
  });
}

ChatChange chat_update_mark_old_peer(std::string id) {
  return on_first(std::move(id), [](Json& m) {
    m["state"] = "failed";
    m["error"] = "у собеседника старая версия Korvel — попросите обновить";
  });
}

ChatChange chat_update_set_file_cloud(std::string id, std::string cloud) {
  return on_first(std::move(id), [cloud = std::move(cloud)](Json& m) {
    if (!m["file"].is_object()) m["file"] = Json::object();
    m["file"]["cloud"] = cloud;
  });
}

ChatChange chat_update_mark_file_delivered(std::string id) {
  return on_first(std::move(id), [](Json& m) {
    if (!m["file"].is_object()) m["file"] = Json::object();
    m["file"]["state"] = "delivered";
  });
}

ChatChange chat_update_mark_invite_wait(std::string id) {
  return on_first(std::move(id), [](Json& m) { m["joined"] = "wait"; });
}

ChatChange chat_update_mark_invite(InviteCardKey key, std::string state) {
  return chat_tracked_change([key = std::move(key), state = std::move(state)](ChatListEdit& edit, uint64_t&) -> Status {
    auto is_invite = [](const Json& m) { return chat::text_or_empty(m, "kind") == "group_invite"; };
    auto is_card = [&](const Json& m) { return is_invite(m) && !chat::flag_true(m, "out"); };
    if (!edit.list().is_array()) return {};
    if (!key.id.empty()) {
      // The first invitation of that id, whichever way it went.
      for (size_t i = 0; i < edit.list().size(); ++i) {
        const Json& m = edit.list()[i];
        if (!chat::id_equals(m, key.id) || !is_invite(m)) continue;
        edit.at(i)["joined"] = state;
        break;
      }
      return {};
    }
    if (key.code.empty()) return {};
    for (size_t i = 0; i < edit.list().size(); ++i) {
      const Json& m = edit.list()[i];
      if (is_card(m) && chat::text_or_empty(m, "invite") == key.code) edit.at(i)["joined"] = state;
    }
    return {};
  });
}

uint64_t chat_message_time(const nlohmann::json& message) {
  for (std::string_view key : {"at", "ts"}) {
    const Json* v = chat::field(message, key);
    if (v && v->is_number_unsigned()) return v->get<uint64_t>();
    if (v && v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  }
  return 0;
}

namespace {

std::string_view id_of(const Json& message) {
  const Json* v = chat::field(message, "id");
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

size_t chat::insert_in_order(Json& messages, Json message) {
  if (!messages.is_array()) messages = Json::array();
  const uint64_t t = chat_message_time(message);
  const std::string_view id = id_of(message);
  auto at = messages.end();
  while (at != messages.begin()) {
    const Json& before = *std::prev(at);
    const uint64_t bt = chat_message_time(before);
    if (bt < t || (bt == t && id_of(before) <= id)) break;
    --at;
  }
  const auto pos = static_cast<size_t>(at - messages.begin());
  messages.insert(at, std::move(message));
  return pos;
}

void chat_insert_in_order(nlohmann::json& messages, nlohmann::json message) {
  (void)chat::insert_in_order(messages, std::move(message));
}

ChatListEdit::ChatListEdit(nlohmann::json& messages) : list_(messages) {
  if (!list_.is_array()) list_ = Json::array();
}

std::optional<uint32_t> ChatListEdit::counted(std::string_view id, bool& touched) const {
  touched = false;
  if (!facts_ || before_whole_) return std::nullopt;
  for (const Kept& k : kept_) {
    if (chat::id_equals(list_[k.pos], id)) touched = true;
  }
  auto it = facts_->ids.find(std::string(id));
  return it == facts_->ids.end() ? 0 : it->second;
}

std::optional<size_t> ChatListEdit::find(std::string_view id) const {
  bool touched = false;
  const std::optional<uint32_t> count = counted(id, touched);
  if (count && !touched) {
    // Untouched, the messages of the id are the `count` the facts know of: none, or a
    // single one, which is the first and most likely near the end.
    if (*count == 0) return std::nullopt;
    if (*count == 1) {
      for (size_t i = list_.size(); i-- > 0;) {
        if (chat::id_equals(list_[i], id)) return i;
      }
    }
  }
  for (size_t i = 0; i < list_.size(); ++i) {
    if (chat::id_equals(list_[i], id)) return i;
  }
  return std::nullopt;
}

bool ChatListEdit::may_hold(std::string_view id) const {
  bool touched = false;
  const std::optional<uint32_t> count = counted(id, touched);
  return !count || *count > 0 || touched;
}

bool ChatListEdit::may_hold_event_edit() const {
  if (!facts_ || before_whole_ || facts_->event_edits > 0) return true;
  return std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) { return is_event_edit(list_[k.pos]); });
}

bool ChatListEdit::may_hold_share_ask() const {
  if (!facts_ || before_whole_ || facts_->share_asks > 0) return true;
  return std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) { return is_share_ask(list_[k.pos]); });
}

nlohmann::json& ChatListEdit::at(size_t i) {
  if (!before_whole_) {
    auto it = std::lower_bound(kept_.begin(), kept_.end(), i, [](const Kept& k, size_t pos) { return k.pos < pos; });
    if (it == kept_.end() || it->pos != i) kept_.insert(it, Kept{i, list_[i]});
  }
  return list_[i];
}

size_t ChatListEdit::insert_in_order(nlohmann::json message) {
  const size_t pos = chat::insert_in_order(list_, std::move(message));
  if (!before_whole_) {
    auto it = std::lower_bound(kept_.begin(), kept_.end(), pos, [](const Kept& k, size_t p) { return k.pos < p; });
    for (auto later = it; later != kept_.end(); ++later) ++later->pos;
    kept_.insert(it, Kept{pos, std::nullopt});
  }
  return pos;
}

uint64_t ChatListEdit::after_latest(uint64_t now) const {
  if (list_.empty()) return now;
  return std::max(now, chat_message_time(list_.back()) + 1);
}

size_t ChatListEdit::append(nlohmann::json message) {
  list_.push_back(std::move(message));
  const size_t pos = list_.size() - 1;
  if (!before_whole_) kept_.push_back(Kept{pos, std::nullopt});
  return pos;
}

nlohmann::json& ChatListEdit::whole() {
  if (!before_whole_) before_whole_ = before();
  return list_;
}

std::vector<ChatTouched> ChatListEdit::touched() const {
  std::vector<ChatTouched> out;
  if (before_whole_) return out;
  out.reserve(kept_.size());
  for (const Kept& k : kept_) out.push_back(ChatTouched{k.pos, k.before ? &*k.before : nullptr});
  return out;
}

nlohmann::json ChatListEdit::before() const {
  if (before_whole_) return *before_whole_;
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(list_.size());
  auto next = kept_.begin();
  for (size_t i = 0; i < list_.size(); ++i) {
    if (next != kept_.end() && next->pos == i) {
      if (next->before) items.push_back(*next->before);
      ++next;
      continue;
    }
    items.push_back(list_[i]);
  }
  return out;
}

Status ChatTrackedChange::operator()(nlohmann::json& messages, uint64_t& unread, nlohmann::json& doc) const {
  ChatListEdit edit(messages);
  edit.use_doc(&doc);
  return fn(edit, unread);
}

bool ChatListEdit::removed_before(std::string_view id) const {
  const Json* gone = doc_ ? chat::field(*doc_, "gone") : nullptr;
  return gone && gone->is_object() && gone->contains(std::string(id));
}

ChatChange chat_tracked_change(ChatTrackedFn fn) { return ChatTrackedChange{std::move(fn)}; }

void chat::events_resolve(ChatListEdit& edit) {
  if (edit.may_hold_event_edit() && chat::events_pending(edit.list())) chat_events_resolve(edit.whole());
}

void chat_events_resolve_group(ChatListEdit& edit) {
  if (edit.may_hold_event_edit() && chat::events_pending(edit.list())) chat_events_resolve_group(edit.whole());
}

ChatChange chat_update_add_incoming(nlohmann::json message, uint64_t now_ms, bool& added) {
  return chat_tracked_change([message = std::move(message), now_ms, &added](ChatListEdit& edit, uint64_t&) -> Status {
    added = false;
    // Compared where they lie: a copy of each message's id costs an allocation per message.
    static const Json kNone;
    const Json* wanted = chat::field(message, "id");
    const Json& id = wanted ? *wanted : kNone;
    static const Json kNoMessages = Json::array();
    if (id.is_string() && edit.removed_before(id.get_ref<const std::string&>())) return {};
    const bool surely_new = id.is_string() && !edit.may_hold(id.get_ref<const std::string&>());
    for (const auto& m : surely_new ? kNoMessages : edit.list()) {
      const Json* mid = chat::field(m, "id");
      if (json_same(mid ? *mid : kNone, id) && !chat::flag_true(m, "out")) return {};
    }
    Json copy = message.is_object() ? message : Json::object();
    copy["out"] = false;
    copy["at"] = edit.after_latest(now_ms);
    edit.insert_in_order(std::move(copy));
    added = true;
    return {};
  });
}

}  // namespace korvel
