// Two real nodes on 127.0.0.1, «Анна» (A) and «Борис» (B), each the other's contact, on
// the harness's manual clock; helpers to read a conversation and the local Cloud.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blake3.h"
#include "core/diag.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/vault_content.h"
#include "core/vault_files.h"
#include "features/chat/chat.h"
#include "features/chat_files/chat_files.h"
#include "features/contacts/contacts.h"
#include "platform/p2p/ticket.h"
#include "tests/support/link_harness.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

class ChatFilesFixture : public LinkHarness {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    LinkHarness::SetUp();
    a_ = &device("Анна");
    b_ = &device("Борис");
    ASSERT_OK(comm_profile_put(*a_->node, Json{{"id", "annaid"}, {"nick", "Анна"}, {"gender", "f"}, {"age", 30}}));
    ASSERT_OK(comm_profile_put(*b_->node, Json{{"id", "borisid"}, {"nick", "Борис"}, {"gender", "m"}, {"age", 31}}));
    save_contact(*a_, *b_, "borisid", "Борис");
    save_contact(*b_, *a_, "annaid", "Анна");
    diag_clear();
  }

  // The secret both sides of a contact hold alike; the postman's peer checks it.
  static constexpr const char* kPairKey = "k-anna-boris";
  static void save_contact(TestDevice& on, TestDevice& other, const std::string& id, const std::string& nick,
                           Json extra = Json::object()) {
    const std::string dev = own_id(*other.node);
    Json r = {{"id", id},
              {"nick", nick},
              {"state", "active"},
              {"endpoint", dev},
              {"devices", Json::array({{{"id", dev}, {"ticket", p2p::Ticket::format(other.node->endpoint.node_addr())},
                                        {"app", "veko"}}})},
              {"key", kPairKey}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    ASSERT_OK(contacts_save(*on.node, ContactList{r}));
  }

  LinkNode& a() { return *a_->node; }
  LinkNode& b() { return *b_->node; }
  Link link_a() { return a_->node; }
  Link link_b() { return b_->node; }

  static Json messages(LinkNode& n, const std::string& chat) {
    auto doc = chat_load(*chat_of(n), chat);
    return doc && doc->contains("messages") ? (*doc)["messages"] : Json::array();
  }
  static Json message(LinkNode& n, const std::string& chat, const std::string& id) {
    for (const Json& m : messages(n, chat)) {
      if (m.value("id", "") == id && m.value("kind", "") == "file") return m;
    }
    return nullptr;
  }
  static std::string file_state(LinkNode& n, const std::string& chat, const std::string& id) {
    Json m = message(n, chat, id);
    return m.is_object() && m.contains("file") && m["file"].is_object() ? m["file"].value("state", "") : "";
  }
  // The id of A's last file message to B.
  std::string last_sent_id() {
    Json list = messages(a(), "borisid");
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if ((*it).value("kind", "") == "file") return (*it).value("id", "");
    }
    return {};
  }
  // The size of the local Cloud entry, 0 when none.
  static uint64_t cloud_size(LinkNode& n, const std::string& entry_id) {
    auto e = vault_file_get(*n.vault, entry_id);
    return e ? e->size : 0;
  }
  // The file the open command hands the desktop for the message `id`: the way a user
  // reaches a received copy, wherever the Cloud keeps it by then. Empty when none.
  std::filesystem::path opened_path(TestDevice& d, const std::string& chat, const std::string& id) {
    d.events->clear();
    drive(chatfile_open_task(d.node, chat, id));
    auto opened = d.events->of("open_path");
    if (opened.empty()) {
      ADD_FAILURE() << "not opened: " << Json(d.events->texts()).dump();
      return {};
    }
    return opened.back().value("path", "");
  }
  // The BLAKE3 of a file as Debian's b3sum computes it, independent of ours.
  static std::string b3sum(const std::filesystem::path& p) {
    auto out = run_program({"b3sum", "--no-names", p.string()});
    return out ? out->substr(0, out->find_first_of(" \n")) : "b3sum failed";
  }
  static bool diag_has(std::string_view part) {
    for (const auto& l : diag_lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // A file of `n` pseudo-random bytes.
  std::filesystem::path random_file(const std::string& name, size_t n, uint32_t seed = 7) {
    std::string bytes(n, '\0');
    uint32_t x = seed;
    for (auto& c : bytes) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    const auto p = files_.path() / name;
    write_file(p, bytes);
    return p;
  }

  TestDevice* a_ = nullptr;
  TestDevice* b_ = nullptr;
  TempDir files_;
};

}  // namespace korvel::testing
