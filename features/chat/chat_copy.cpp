// What own devices hand this one: chat copies ("chat_sync") and a contact's delivery
// queue with its messages ("chat_hand"); and the file state the chat files record.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "core/link/device_names.h"
#include "features/chat/chat_internal.h"

namespace korvel {
namespace {

using chat::Json;

constexpr std::string_view kNoCommunicator = "у сервера нет Коммуникатора";

Json error_answer(std::string_view text) { return Json{{"error", text}}; }
Json error_answer(const Error& e) { return Json{{"error", chat::error_text(e)}}; }

std::string short_of(std::string_view id) { return utf8_cut(id, 10) + "…"; }

bool headless(ChatState& chat) { return chat::node_of(chat).env->headless(); }

std::string device_name(ChatState& chat, std::string_view device) { return device_name_of(chat::node_of(chat), device); }

// The merge of one copy as a change of the conversation; `changed` is the merge's verdict.
ChatChange merge_change(ChatState& chat, const Json& copy, uint64_t now, bool& changed) {
  return [&chat, &copy, now, &changed](Json& messages, uint64_t& unread, Json& doc) -> Status {
    changed = false;
    if (!chat.links.sync) {
      chat.feature_missing("синхронизация переписок");
      return {};
    }
    if (!messages.is_array()) messages = Json::array();
    changed = chat.links.sync->merge(messages, unread, doc, copy, now);
    return {};
  };
}

// The ids of this contact's own texts still queued here.
std::set<std::string, std::less<>> queued_ids(ChatState& chat, std::string_view contact) {
  std::set<std::string, std::less<>> ids;
  chat_outbox_each(chat, [&](const Json& item) {
    const Json* msg = chat::field(item, "msg");
    if (!msg || chat::text_or_empty(item, "contact") != contact) return;
    if (auto id = chat::text_of(*msg, "id")) ids.insert(*id);
  });
  return ids;
}

// What an edit can change in a text: the patch of keys that differ after the merge.
Json content_patch(const Json& before, const Json& after) {
  Json patch = Json::object();
  for (const char* k : {"text", "title", "body"}) {
    const Json* now = chat::field(after, k);
    if (!now || !now->is_string()) continue;
    const Json* was = chat::field(before, k);
    if (!was || *was != *now) patch[k] = *now;
  }
  return patch;
}

// A merge that brings another own device's edit or removal of a text still queued here
// carries it to the queued copy, in the same write: a text that never left changes with it
// or goes, one that may have left gets its "edit" behind it. A removal queues no "del":
// the copy does not say whether the text was removed for everyone, and that device sends
// its own "del" for that. The dropped items whose copies holders keep are in `boxed`.
Status merge_with_queue(ChatState& chat, std::string_view contact, const Json& copy, uint64_t now, bool& changed,
                        std::vector<Json>& requests, std::vector<Json>& boxed) {
  const std::set<std::string, std::less<>> queued = queued_ids(chat, contact);
  if (queued.empty()) return chat_update(chat, contact, merge_change(chat, copy, now, changed));
  const ChatChange merge = merge_change(chat, copy, now, changed);
  std::map<std::string, Json, std::less<>> before;
  std::vector<std::pair<std::string, Json>> edits;
  std::vector<std::string> removals;
  const ChatChange change = [&](Json& messages, uint64_t& unread, Json& doc) -> Status {
    before.clear();
    edits.clear();
    removals.clear();
    if (messages.is_array()) {
      for (const Json& m : messages) {
        auto id = chat::text_of(m, "id");
        if (id && chat::flag_true(m, "out") && queued.contains(*id) && !before.contains(*id)) before.emplace(*id, m);
      }
    }
    TRY(merge(messages, unread, doc));
    if (!changed) return {};
    std::map<std::string, const Json*, std::less<>> after;
    for (const Json& m : messages) {
      auto id = chat::text_of(m, "id");
      if (id && before.contains(*id) && !after.contains(*id)) after.emplace(*id, &m);
    }
    for (const auto& [id, was] : before) {
      auto it = after.find(id);
      if (it == after.end()) {
        removals.push_back(id);
        continue;
      }
      Json patch = content_patch(was, *it->second);
      if (!patch.empty()) edits.emplace_back(id, std::move(patch));
    }
    return {};
  };
  bool entry_moved = false;
  return chat::update_with_outbox(
      chat, contact, change,
      [&](std::vector<Json>& items) {
        requests.clear();
        boxed.clear();
        bool written = false;
        for (const std::string& id : removals) {
          chat::QueuedRemoval removed = chat::outbox_drop_copies(items, contact, id);
          written = removed.dropped || written;
          for (Json& item : removed.boxed) boxed.push_back(std::move(item));
        }
        for (const auto& [id, patch] : edits) {
          const chat::QueuedEdit q = chat::outbox_apply_edit(items, contact, id, patch);
          written = written || q.changed;
          if (!q.copy || !q.may_be_old || !chat.links.postman) continue;
          requests.push_back(chat::request_item(chat, contact, chat::edit_request(patch, id)));
          items.push_back(requests.back());
          written = true;
        }
        return written;
      },
      entry_moved);
}

}  // namespace

nlohmann::json chat_sync_serve(ChatState& chat, std::string_view device, const nlohmann::json& request) {
  if (headless(chat)) return error_answer(kNoCommunicator);
  if (!chat::cloud_open(chat)) return error_answer("Облако закрыто — введите PIN");
  const uint64_t now = chat::stamp_now(chat);
  size_t counted = 0;
  const Json* chats = chat::field(request, "chats");
  if (chats && chats->is_array()) {
    for (const auto& copy : *chats) {
      const auto contact = chat::text_of(copy, "contact");
      if (!contact || contact->empty() || contact->size() > 64) continue;
      bool changed = false;
      std::vector<Json> requests;
      std::vector<Json> boxed;
      Status done = merge_with_queue(chat, *contact, copy, now, changed, requests, boxed);
      if (!done) return error_answer(done.error());
      if (changed) {
        ++counted;
        chat_emit_update(chat, *contact);
      }
      chat::requests_queued(chat, *contact, requests);
      // Removed there, whichever way: holders would otherwise hand the text to the contact.
      chat::holders_drop(chat, boxed);
    }
  }
  if (counted > 0) {
    chat::comm_log(chat, fmt::format("синхронизация: от «{}» — изменено переписок: {}",
                                     clean_peer_text(device_name(chat, device), 64), counted));
  }
  if (chat.links.sync) {
    chat.links.sync->sync_back(chat::node_of(chat), device);
  } else {
    chat.feature_missing("синхронизация переписок");
  }
  return Json{{"ok", true}};
}

std::vector<nlohmann::json> chat_collect_qids(std::vector<nlohmann::json> items) {
  std::erase_if(items, [](const Json& item) { return !item.is_object() || outbox_item_qid(item).empty(); });
  return items;
}

nlohmann::json chat_hand_serve(ChatState& chat, std::string_view device, const nlohmann::json& request) {
  if (headless(chat)) return error_answer(kNoCommunicator);
  const std::string contact = chat::text_or_empty(request, "contact");
  if (auto found = chat::contact_writable(chat, contact); !found) return error_answer(found.error());
  const uint64_t now = chat::stamp_now(chat);
  const Json copy{{"msgs", chat::value_or_null(request, "msgs")}};
  bool changed = false;
  if (Status done = chat_update(chat, contact, merge_change(chat, copy, now, changed)); !done) {
    return error_answer(done.error());
  }
  if (changed) chat_emit_update(chat, contact);
  const Json* given = chat::field(request, "items");
  std::vector<Json> items =
      chat_collect_qids(given && given->is_array() ? given->get<std::vector<Json>>() : std::vector<Json>{});
  size_t taken = 0;
  Status queued = chat_outbox_update(chat, [&](std::vector<Json>& outbox) {
    taken = 0;
    std::set<std::string> qids;
    for (const auto& item : outbox) {
      if (auto q = outbox_item_qid(item); !q.empty()) qids.insert(q);
    }
    for (auto& item : items) {
      if (!qids.insert(outbox_item_qid(item)).second) continue;
      // Items of another contact never ride along under this one's queue.
      item["contact"] = contact;
      outbox.push_back(item);
      ++taken;
    }
  });
  if (!queued) return error_answer(queued.error());
  chat::comm_log(chat, fmt::format("{}: очередь от своего «{}» — принято {}, доставляю", short_of(contact),
                                   clean_peer_text(device_name(chat, device), 64), taken));
  if (chat.links.postman) {
    chat.links.postman->kick(chat::node_of(chat), contact, "очередь от своего Mirel", true);
  } else {
    chat.feature_missing("доставка сообщений");
  }
  return Json{{"ok", true}};
}

void chat_update_file_state(ChatState& chat, std::string_view chat_id, std::string_view msg_id, nlohmann::json file) {
  Status stored = chat_update(chat, chat_id, [&](Json& messages, uint64_t&, Json&) -> Status {
    for (auto& m : messages) {
      if (chat::text_or_empty(m, "id") == msg_id && m.is_object()) {
        m["file"] = file;
        break;
      }
    }
    return {};
  });
  // The file itself is where it was; only its line shows the older state.
  if (!stored) {
    chat::comm_log(chat, fmt::format("файл сообщения {}: состояние {} не сохранено: {:#}", utf8_cut(msg_id, 10),
                                     json::dump_compact(file), stored.error()));
  }
  chat_emit_update(chat, chat_id);
}

}  // namespace korvel
