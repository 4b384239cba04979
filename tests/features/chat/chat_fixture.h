// A chat on a bare link node over a real SQLCipher store in a temporary folder, in a
// memory environment on the harness's manual clock: the real chat feature, with stand-ins
// of the interfaces it calls (the Cloud's store, the contacts, the notifications, the
// postman, contact sharing, boxes, and on demand chat sync and groups) that record what
// the chat asked of them, the node's events and communication lines recorded, and faults
// injected at the store.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "core/environment.h"
#include "core/store.h"
#include "features/chat/chat.h"
#include "features/chat/chat_ports.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/notify/notify.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

inline std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

class ChatFixture : public LinkHarness {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    LinkHarness::SetUp();
    auto opened = store_open(dir_.path() / "db");
    ASSERT_TRUE(opened.has_value());
    store_ = std::move(*opened);
    env_ = std::make_shared<MemoryEnvironment>(clock_, 7);
    // The communication lines, as their echo in the diagnostic log carries them.
    (void)env_->log_follow(make_sink([this](std::string text) {
      auto parsed = json::parse(text);
      if (!parsed) return;
      const std::string line = parsed->value("line", "");
      if (!line.starts_with("comm: ")) return;
      std::lock_guard lock(mu_);
      log.push_back(line.substr(6));
    }));
    build();
  }

  // A new node (the chat's caches and pending changes start empty) over the same store,
  // with chat sync and groups when asked for.
  void build() {
    BareOptions o;
    o.serve = false;
    o.env = env_;
    o.peers = {Peer{.id = "dev-own", .name = "Телефон"}};
    o.sink = make_sink([this](std::string text) {
      auto parsed = json::parse(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      std::lock_guard lock(mu_);
      events.push_back(std::move(*parsed));
    });
    o.features = {chat_feature(),
                  stand_in<CloudStoreApi>(std::make_shared<Store>(*this)),
                  stand_in<ContactsApi>(std::make_shared<Contacts>(*this)),
                  stand_in<NotifyChatApi>(std::make_shared<Notify>(*this)),
                  stand_in<ChatPostmanApi>(std::make_shared<Postman>(*this)),
                  stand_in<ChatSharingApi>(std::make_shared<Sharing>(*this)),
                  stand_in<ChatBoxesApi>(std::make_shared<Boxes>(*this)),
                  std::make_shared<Changes>(*this)};
    if (with_sync_) o.features.push_back(stand_in<ChatSyncApi>(std::make_shared<Sync>(*this)));
    if (with_groups_) o.features.push_back(stand_in<ChatGroupsApi>(std::make_shared<Groups>(*this)));
    node_ = bare_node(std::move(o));
  }
  // The node again, now with chat sync (whose calls go to the sync_ hooks below).
  void use_sync() {
    with_sync_ = true;
    build();
  }
  // The node again, now with groups (group_forward and group_can_moderate).
  void use_groups() {
    with_groups_ = true;
    build();
  }

  ChatState& chat() { return *chat_of(*node_); }
  std::filesystem::path files_out() { return chat_files_out_dir(chat()); }

  // The stored document of a chat, or null.
  Json stored(std::string_view chat_id) { return stored_key(chat_store_key(chat_id)); }
  Json stored_key(std::string_view key) {
    std::lock_guard lock(mu_);
    auto got = store_get(store_, key);
    if (!got || !*got) return Json();
    auto parsed = json::parse(**got);
    return parsed ? *parsed : Json();
  }
  // Written behind the chat's back, so its copy of the document goes too.
  void put_raw(std::string_view key, const std::string& text) {
    std::lock_guard lock(mu_);
    ASSERT_TRUE(store_put(store_, key, text).has_value());
    std::lock_guard docs(chat().docs_mu);
    std::erase_if(chat().docs, [&](const ChatState::CachedDoc& d) { return d.key == key; });
  }
  Json messages(std::string_view chat_id) {
    Json doc = stored(chat_id);
    return doc.is_object() && doc.contains("messages") ? doc["messages"] : Json::array();
  }
  uint64_t now() const { return static_cast<uint64_t>(clock_->unix_ms()); }
  // Appends `m` to a chat through the update procedure.
  Status append(std::string_view chat_id, Json m) {
    return chat_update(chat(), chat_id, [m](Json& msgs, uint64_t&, Json&) -> Status {
      msgs.push_back(m);
      return {};
    });
  }
  std::vector<Json> events_of(std::string_view type) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& e : events) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }
  // Gives the chat a store that writes several documents at once, all or none (nothing is
  // written when one of them is fail_put_key); each write's keys go to `batches`. Without
  // it the store writes one document at a time.
  void use_put_many() { put_many_ = true; }

  void clear_records() {
    std::lock_guard lock(mu_);
    events.clear();
    log.clear();
    kicks.clear();
    queued.clear();
    puts.clear();
    outbox_told.clear();
    held_dropped.clear();
  }

  TempDir dir_;
  std::mutex mu_;
  KvStore store_;
  std::shared_ptr<MemoryEnvironment> env_;
  Link node_;

  // Injected faults.
  bool closed = false;
  std::string fail_put_key;  // "*": every write
  std::chrono::milliseconds put_delay{0};
  bool queue_fails = false;
  std::map<std::string, std::string> contacts{{"boris", "active"}, {"vera", "active"}, {"gleb", "blocked"}};
  std::map<std::string, std::string> nicks{{"boris", "Борис"}};
  // Device id → the contact that owns it.
  std::map<std::string, std::string> devices{{"dev-boris", "boris"}};
  // Sees each store read first (after the fault checks); returns what the read gives.
  std::function<Result<Json>(std::string_view key, Result<Json> got)> on_get;

  // What the stand-ins do when asked; an empty one does nothing (or answers none).
  std::function<std::optional<std::string>(std::string_view share_id, std::string_view asked)> share_out_messages;
  std::function<Status(std::string_view chat_id, Json payload)> group_forward;
  std::function<bool(std::string_view chat_id)> group_can_moderate;
  std::function<void(const Json& old_list, Json& new_list, Json& doc, uint64_t now)> sync_stamp;
  std::function<void(std::span<const ChatTouched> touched, Json& messages, const Json& doc, uint64_t now,
                     uint64_t latest_before)>
      sync_stamp_touched;
  std::function<void(uint64_t now)> sync_changed;
  std::function<bool(Json& messages, uint64_t& unread, Json& doc, const Json& copy, uint64_t now)> sync_merge;
  std::function<void(std::string_view device)> sync_back;

  // What the chat did.
  std::vector<Json> events;
  std::vector<std::string> log;
  std::map<std::string, int> puts;
  std::vector<std::vector<std::string>> batches;  // the keys of each write of several
  int badges = 0;
  std::vector<std::string> kicks;
  std::vector<Json> queued;
  std::vector<std::string> share_states;
  std::vector<Json> box_states;
  std::vector<Json> held_dropped;  // outbox items whose holders were told to drop the copy
  // The outbox's message ids each time the chat asked for the count of what waits.
  std::vector<std::vector<std::string>> outbox_told;
  std::vector<std::string> dropped_nicks;
  uint64_t changed_at = 0;  // the time of the last change told to the node (ChatChanged)

 private:
  template <typename I>
  static std::shared_ptr<const Feature> stand_in(std::shared_ptr<I> api) {
    return std::make_shared<StandInFeature<I>>(std::move(api));
  }
  static auto closed_error() { return fail(ErrorKind::kLocked, "введите PIN, чтобы открыть Облако"); }

  struct Store final : CloudStoreApi {
    explicit Store(ChatFixture& f) : f(f) {}
    Result<Json> get(LinkNode&, std::string_view key) const override {
      Result<Json> got = [&]() -> Result<Json> {
        std::lock_guard lock(f.mu_);
        if (f.closed) return closed_error();
        auto raw = TRY(store_get(f.store_, key));
        if (!raw) return Json();
        return json::parse(*raw);
      }();
      return f.on_get ? f.on_get(key, std::move(got)) : got;
    }
    Status put(LinkNode&, std::string_view key, const Json& value) const override {
      std::lock_guard lock(f.mu_);
      if (f.closed) return closed_error();
      if (f.fail_put_key == key || f.fail_put_key == "*") return fail(ErrorKind::kDatabase, "диск полон");
      f.clock_->advance(f.put_delay);
      ++f.puts[std::string(key)];
      return store_put(f.store_, key, json::dump_compact(value));
    }
    Status put_many(LinkNode&, std::span<const std::pair<std::string_view, const Json*>> docs) const override {
      if (!f.put_many_) return fail(ErrorKind::kUnsupported, "по одному документу");
      std::lock_guard lock(f.mu_);
      if (f.closed) return closed_error();
      std::vector<std::string> keys;
      for (const auto& [key, value] : docs) {
        if (f.fail_put_key == key || f.fail_put_key == "*") return fail(ErrorKind::kDatabase, "диск полон");
        keys.emplace_back(key);
      }
      for (const auto& [key, value] : docs) {
        ++f.puts[std::string(key)];
        TRY(store_put(f.store_, key, json::dump_compact(*value)));
      }
      f.batches.push_back(std::move(keys));
      return {};
    }
    bool is_open(LinkNode&) const override { return !f.closed; }
    ChatFixture& f;
  };

  struct Contacts final : ContactsApi {
    explicit Contacts(ChatFixture& f) : f(f) {}
    Json contacts_event(LinkNode&) const override { return Json(); }
    Result<Json> writable(LinkNode&, std::string_view id) const override {
      auto it = f.contacts.find(std::string(id));
      if (it == f.contacts.end()) return fail(ErrorKind::kNotFound, "такого контакта нет");
      if (it->second == "blocked") {
        return fail(ErrorKind::kDenied, "контакт заблокирован — разблокируйте его в профиле, чтобы написать");
      }
      return Json{{"id", id}, {"nick", f.nicks.contains(std::string(id)) ? f.nicks[std::string(id)] : std::string()}};
    }
    Result<std::optional<Json>> owner_of_device(LinkNode&, std::string_view device) const override {
      if (f.closed) return closed_error();
      auto it = f.devices.find(std::string(device));
      if (it == f.devices.end()) return std::optional<Json>();
      return std::optional<Json>(Json{{"id", it->second}});
    }
    ChatFixture& f;
  };

  struct Notify final : NotifyChatApi {
    explicit Notify(ChatFixture& f) : f(f) {}
    void drop_chat(LinkNode&, std::string_view nick) const override { f.dropped_nicks.emplace_back(nick); }
    void write_badges(LinkNode&) const override { ++f.badges; }
    ChatFixture& f;
  };

  struct Postman final : ChatPostmanApi {
    explicit Postman(ChatFixture& f) : f(f) {}
    void kick(LinkNode&, std::string_view c, std::string_view reason, bool wake) const override {
      f.kicks.push_back(std::string(c) + "|" + std::string(reason) + "|" + (wake ? "1" : "0"));
    }
    Status queue_request(LinkNode&, std::string_view c, const Json& req) const override {
      if (f.queue_fails) return fail(ErrorKind::kDatabase, "очередь не записана");
      f.queued.push_back(Json{{"contact", c}, {"req", req}});
      return {};
    }
    // Written by the chat itself (the item is in the outbox): recorded as a queued one.
    void request_queued(LinkNode&, std::string_view c, const Json& item) const override {
      f.queued.push_back(Json{{"contact", c}, {"req", item.value("req", Json())}});
    }
    ChatFixture& f;
  };

  struct Sharing final : ChatSharingApi {
    explicit Sharing(ChatFixture& f) : f(f) {}
    void set_chat_state(LinkNode&, std::string_view sid) const override { f.share_states.emplace_back(sid); }
    // The sharing messages are refused as in a build without the feature.
    Result<Json> parse(std::string_view kind, std::string_view, uint64_t, const Json&) const override {
      return fail(ErrorKind::kUnsupported, "вид сообщения «{}» ещё не поддерживается в этой сборке", kind);
    }
    std::optional<std::string> out_messages(LinkNode&, std::string_view sid, std::string_view asked) const override {
      return f.share_out_messages ? f.share_out_messages(sid, asked) : std::nullopt;
    }
    Status receive_ask(LinkNode&, const Json&, const Json&) const override { return {}; }
    Status receive_answer(LinkNode&, const Json&, const Json&) const override { return {}; }
    Status receive_card(LinkNode&, const Json&, const Json&, std::string_view, const Json&) const override { return {}; }
    ChatFixture& f;
  };

  struct Boxes final : ChatBoxesApi {
    explicit Boxes(ChatFixture& f) : f(f) {}
    void set_box_state(LinkNode&, std::string_view c, const std::vector<std::string>& ids,
                       uint64_t held) const override {
      f.box_states.push_back(Json{{"contact", c}, {"ids", ids}, {"held", held}});
    }
    void outbox_changed(LinkNode&) const override {
      std::vector<std::string> ids;
      for (const Json& item : chat_outbox_items(f.chat())) {
        if (item.contains("msg")) ids.push_back(item["msg"].value("id", ""));
      }
      f.outbox_told.push_back(std::move(ids));
    }
    void drop_held(LinkNode&, const Json& item) const override { f.held_dropped.push_back(item); }
    ChatFixture& f;
  };

  // Times by the manual clock, as a chat without chat sync stamps them.
  struct Sync final : ChatSyncApi {
    explicit Sync(ChatFixture& f) : f(f) {}
    uint64_t now_ms(LinkNode&) const override { return f.now(); }
    void stamp(const Json& old_list, Json& new_list, Json& doc, uint64_t now) const override {
      if (f.sync_stamp) f.sync_stamp(old_list, new_list, doc, now);
    }
    void stamp_touched(std::span<const ChatTouched> touched, Json& messages, const Json& doc, uint64_t now,
                       uint64_t latest_before) const override {
      if (f.sync_stamp_touched) f.sync_stamp_touched(touched, messages, doc, now, latest_before);
    }
    uint64_t message_stamp(const Json& message) const override {
      const Json* mts = json::member_ptr(message, "mts");
      return mts && mts->is_number_unsigned() ? mts->get<uint64_t>() : 0;
    }
    void changed(LinkNode&, uint64_t now) const override {
      if (f.sync_changed) f.sync_changed(now);
    }
    bool merge(Json& messages, uint64_t& unread, Json& doc, const Json& copy, uint64_t now) const override {
      return f.sync_merge && f.sync_merge(messages, unread, doc, copy, now);
    }
    void sync_back(LinkNode&, std::string_view device) const override {
      if (f.sync_back) f.sync_back(device);
    }
    ChatFixture& f;
  };

  struct Groups final : ChatGroupsApi {
    explicit Groups(ChatFixture& f) : f(f) {}
    Status send_message(LinkNode&, std::string_view, Json) const override {
      return fail(ErrorKind::kUnsupported, "группы ещё не поддерживаются в этой сборке");
    }
    Result<Json> invite_parse(std::string_view, uint64_t, const Json&) const override {
      return fail(ErrorKind::kUnsupported, "вид сообщения «group_invite» ещё не поддерживается в этой сборке");
    }
    Status forward(LinkNode&, std::string_view chat_id, Json payload) const override {
      return f.group_forward ? f.group_forward(chat_id, std::move(payload)) : Status{};
    }
    bool can_moderate(LinkNode&, std::string_view chat_id) const override {
      return f.group_can_moderate && f.group_can_moderate(chat_id);
    }
    ChatFixture& f;
  };

  // Records the time of each ChatChanged of the node.
  struct Changes final : Feature {
    explicit Changes(ChatFixture& f) : f(f) {}
    std::string_view name() const override { return "changes"; }
    Status attach(FeatureSetup& setup) const override {
      setup.subscribe<ChatChanged>([&f = f](const Link&, const ChatChanged&) { f.changed_at = f.now(); });
      return {};
    }
    ChatFixture& f;
  };

  bool put_many_ = false;
  bool with_sync_ = false;
  bool with_groups_ = false;
};

}  // namespace korvel::testing
