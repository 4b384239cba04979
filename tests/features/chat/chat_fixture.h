// A chat over a real SQLCipher store in a temporary folder and a manual clock, with the
// events, log lines and slot calls it made recorded, and faults injected at the store.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "core/store.h"
#include "features/chat/chat.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

inline std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

class ChatFixture : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    auto opened = store_open(dir_.path() / "db");
    ASSERT_TRUE(opened.has_value());
    store_ = std::move(*opened);
    clock_ = std::make_shared<ManualClock>();
    ChatPorts& p = chat_.ports;
    p.kv_get = [this](std::string_view key) -> Result<Json> {
      std::lock_guard lock(mu_);
      if (closed) return fail(ErrorKind::kLocked, "введите PIN, чтобы открыть Облако");
      auto got = TRY(store_get(store_, key));
      if (!got) return Json();
      return json::parse(*got);
    };
    p.kv_put = [this](std::string_view key, const Json& value) -> Status {
      std::lock_guard lock(mu_);
      if (closed) return fail(ErrorKind::kLocked, "введите PIN, чтобы открыть Облако");
      if (fail_put_key == key || fail_put_key == "*") return fail(ErrorKind::kDatabase, "диск полон");
      clock_->advance(put_delay);
      ++puts[std::string(key)];
      return store_put(store_, key, json::dump_compact(value));
    };
    p.cloud_is_open = [this] { return !closed; };
    p.emit = [this](Json e) {
      std::lock_guard lock(mu_);
      events.push_back(std::move(e));
    };
    p.comm_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log.emplace_back(line);
    };
    p.badges_write = [this] { ++badges; };
    p.contact_get_writable = [this](std::string_view id) -> Result<Json> {
      auto it = contacts.find(std::string(id));
      if (it == contacts.end()) return fail(ErrorKind::kNotFound, "такого контакта нет");
      if (it->second == "blocked") {
        return fail(ErrorKind::kDenied, "контакт заблокирован — разблокируйте его в профиле, чтобы написать");
      }
      return Json{{"id", id}, {"nick", nicks.contains(std::string(id)) ? nicks[std::string(id)] : std::string()}};
    };
    p.contact_of_device = [this](std::string_view device) -> Result<std::optional<Json>> {
      if (closed) return fail(ErrorKind::kLocked, "введите PIN, чтобы открыть Облако");
      auto it = devices.find(std::string(device));
      if (it == devices.end()) return std::optional<Json>();
      return std::optional<Json>(Json{{"id", it->second}});
    };
    p.notify_drop_chat = [this](std::string_view nick) { dropped_nicks.emplace_back(nick); };
    p.device_name = [](std::string_view) { return std::string("Телефон"); };
    p.headless = [this] { return headless; };
    p.chat_files_out = dir_.path() / "chat_files" / "out";
    p.clock = clock_;
    p.random = std::make_shared<SeededRandom>(7);
    ChatSlots& s = chat_.slots;
    s.postman_kick = [this](std::string_view c, std::string_view reason, bool wake) {
      kicks.push_back(std::string(c) + "|" + std::string(reason) + "|" + (wake ? "1" : "0"));
    };
    s.postman_queue_request = [this](std::string_view c, const Json& req) -> Status {
      if (queue_fails) return fail(ErrorKind::kDatabase, "очередь не записана");
      queued.push_back(Json{{"contact", c}, {"req", req}});
      return {};
    };
    s.chatsync_changed = [this](uint64_t t) { changed_at = t; };
    s.share_set_chat_state = [this](std::string_view sid) { share_states.emplace_back(sid); };
    s.set_box_state = [this](std::string_view c, const std::vector<std::string>& ids, uint64_t held) {
      box_states.push_back(Json{{"contact", c}, {"ids", ids}, {"held", held}});
    };
  }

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
    std::lock_guard docs(chat_.docs_mu);
    std::erase_if(chat_.docs, [&](const ChatState::CachedDoc& d) { return d.key == key; });
  }
  Json messages(std::string_view chat_id) {
    Json doc = stored(chat_id);
    return doc.is_object() && doc.contains("messages") ? doc["messages"] : Json::array();
  }
  uint64_t now() const { return static_cast<uint64_t>(clock_->unix_ms()); }
  // Appends `m` to a chat through the update procedure.
  Status append(std::string_view chat_id, Json m) {
    return chat_update(chat_, chat_id, [m](Json& msgs, uint64_t&, Json&) -> Status {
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
  // written when one of them is fail_put_key); each write's keys go to `batches`.
  void use_put_many() {
    chat_.ports.kv_put_many = [this](std::span<const std::pair<std::string_view, const Json*>> docs) -> Status {
      std::lock_guard lock(mu_);
      if (closed) return fail(ErrorKind::kLocked, "введите PIN, чтобы открыть Облако");
      std::vector<std::string> keys;
      for (const auto& [key, value] : docs) {
        if (fail_put_key == key || fail_put_key == "*") return fail(ErrorKind::kDatabase, "диск полон");
        keys.emplace_back(key);
      }
      for (const auto& [key, value] : docs) {
        ++puts[std::string(key)];
        TRY(store_put(store_, key, json::dump_compact(*value)));
      }
      batches.push_back(std::move(keys));
      return {};
    };
  }

  void clear_records() {
    std::lock_guard lock(mu_);
    events.clear();
    log.clear();
    kicks.clear();
    queued.clear();
    puts.clear();
  }

  TempDir dir_;
  std::mutex mu_;
  KvStore store_;
  std::shared_ptr<ManualClock> clock_;
  ChatState chat_;

  // Injected faults.
  bool closed = false;
  std::string fail_put_key;  // "*": every write
  std::chrono::milliseconds put_delay{0};
  bool queue_fails = false;
  std::map<std::string, std::string> contacts{{"boris", "active"}, {"vera", "active"}, {"gleb", "blocked"}};
  std::map<std::string, std::string> nicks{{"boris", "Борис"}};
  // Device id → the contact that owns it.
  std::map<std::string, std::string> devices{{"dev-boris", "boris"}};
  bool headless = false;

  // What the chat did.
  std::vector<Json> events;
  std::vector<std::string> log;
  std::map<std::string, int> puts;
  std::vector<std::vector<std::string>> batches;  // the keys of each write of several
  int badges = 0;
  std::vector<std::string> kicks;
  std::vector<Json> queued;
  std::vector<std::string> share_states;
  uint64_t changed_at = 0;  // the last change told to chat sync
  std::vector<Json> box_states;
  std::vector<std::string> dropped_nicks;
};

}  // namespace korvel::testing
