// Ending a conversation's business: clearing it, and failing what waits for a contact.
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/link/chat_clear_log.h"
#include "features/chat/chat_internal.h"

namespace korvel {
namespace {

using chat::Json;

}  // namespace

std::filesystem::path chat_files_out_dir(ChatState& chat) {
  LinkNode& node = chat::node_of(chat);
  if (chat.links.files) return chat.links.files->out_dir(node);
  return node.data_dir / "chat_files" / "out";
}

void chat::remove_out_file(ChatState& chat, std::string_view id) {
  // Ids also arrive through sync and hand-overs, which never saw the validator: only a
  // plain id names a file in the folder.
  const std::filesystem::path dir = chat_files_out_dir(chat);
  if (!chat_valid_id(id) || dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::remove(dir / std::string(id), ec)) chat.outbox_touched = true;
}

Status chat_clear(ChatState& chat, std::string_view chat_id) {
  std::vector<std::string> files;
  TRY(chat_update(chat, chat_id, [&](Json& messages, uint64_t& unread, Json& doc) -> Status {
    // Read under the chat lock: a sync that began meanwhile took its mark before this
    // time, so the clear is sent with the next one.
    const uint64_t t = chat::stamp_now(chat);
    for (const auto& m : messages) {
      if (!m.is_object() || !chat::flag_true(m, "out") || chat::text_or_empty(m, "kind") != "file") continue;
      if (auto id = chat::text_of(m, "id")) files.push_back(*id);
    }
    messages = Json::array();
    doc["cleared"] = Json{{"mts", t}, {"lts", t}};
    unread = 0;
    return {};
  }));
  for (const auto& id : files) chat::remove_out_file(chat, id);
  const std::string id(chat_id);
  TRY(chat_outbox_update(chat, chat_outbox_remove_contact(id)));
  chat_emit_update(chat, chat_id);
  return {};
}

Status chat_clear_logged(ChatState& chat, std::string_view chat_id) {
  return chat_clear_logged(
      chat_id, [&chat](std::string_view id) { return chat_clear(chat, id); },
      [&chat](std::string_view line) { chat::comm_log(chat, line); });
}

Status chat::fail_queued(ChatState& chat, std::string_view contact_id, std::string_view text) {
  std::set<std::string> ids;
  std::vector<Json> taken;
  const std::string contact(contact_id);
  Status written = chat_outbox_update(chat, [&](std::vector<Json>& items) {
    taken.clear();
    std::erase_if(items, [&](const Json& item) {
      auto c = chat::text_of(item, "contact");
      if (!c || *c != contact) return false;
      if (const Json* msg = chat::field(item, "msg")) {
        if (auto id = chat::text_of(*msg, "id")) ids.insert(*id);
      }
      taken.push_back(item);
      return true;
    });
  });
  // Nothing was read (the outbox did not load) or nothing was queued. A failed write still
  // marks the messages: the items stay queued, and the next round meets the same end.
  if (ids.empty()) return written;
  const std::string why(text);
  Status marked = chat_update(chat, contact_id, [&](Json& messages, uint64_t&, Json&) -> Status {
    for (auto& m : messages) {
      auto id = chat::text_of(m, "id");
      if (!id || !ids.contains(*id)) continue;
      // A copy that reached the contact already stays "sent".
      if (chat::text_or_empty(m, "state") == "sent") continue;
      m["state"] = "failed";
      m["error"] = why;
    }
    return {};
  });
  if (!marked) {
    // Unmarked with their items gone, the copies would show "pending" for ever: the items
    // go back, ahead of any queued since, and the next delivery round fails them again.
    Status back = written ? chat_outbox_update(chat, [&](std::vector<Json>& items) {
      items.insert(items.begin(), taken.begin(), taken.end());
    })
                          : Status{};
    if (!back) {
      chat::comm_log(chat, fmt::format("очередь: {} сообщ. сняты с отправки, но не отмечены «{}»: {:#}", ids.size(),
                                       why, marked.error()));
    }
    chat_emit_update(chat, contact_id);
    return marked;
  }
  chat_emit_update(chat, contact_id);
  return written;
}

void chat_fail_queued(ChatState& chat, std::string_view contact_id, std::string_view text) {
  // Unwritten, the items stay queued and the next delivery round meets the same end.
  if (Status s = chat::fail_queued(chat, contact_id, text); !s) {
    chat::comm_log(chat, fmt::format("очередь: сообщения не сняты с отправки ({}): {:#}", text, s.error()));
  }
}

}  // namespace korvel
