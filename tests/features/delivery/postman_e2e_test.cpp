// Two real nodes, contacts by their QR, with the real chat server on "korvel/chat/1": the
// queue held for a stopped contact goes out at once when it comes back and announces
// itself, once and in order, with its edit and reaction.
#include <gtest/gtest.h>

#include "core/link/node.h"
#include "features/chat/chat.h"
#include "features/contacts/contacts.h"
#include "features/delivery/postman_internal.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::TestDevice;

class PostmanContactsTest : public testing::LinkHarness {
 protected:
  // The profile id given here is also the name the other side uses for the contact and its chat: A
  // writes to "borisid", B reads "annaid". EXPECT_OK is used because ASSERT macros cannot return
  // from a function that returns a reference.
  TestDevice& person(const std::string& name, const std::string& id) {
    TestDevice& d = device(name);
    EXPECT_OK(comm_profile_put(*d.node, Json{{"id", id}, {"nick", name}, {"gender", "f"}, {"age", 30}}));
    return d;
  }
  // Retry pauses run on the manual clock, so waiting has to push it forward. `cond` is called
  // repeatedly and must tolerate that.
  bool until(const std::function<bool()>& cond, std::chrono::seconds limit = 120s) {
    return testing::eventually(cond, limit, [this] { clock_->advance(1s); });
  }
  // `b` scans `a`'s contact QR and `a` accepts.
  void make_contacts(TestDevice& a, TestDevice& b) {
    // Events from earlier steps must go, or the check for exactly one "comm_qr" below could count
    // an old code.
    a.events->clear();
    drive(comm_qr_task(a.node));
    auto qr = a.events->of("comm_qr");
    ASSERT_EQ(qr.size(), 1u);
    const std::string text = qr[0]["code"].get<std::string>();
    drive(contact_send_request(b.node, text));
    // The request is answered by the key inside the QR text. 9 is the length of "?contact=", so
    // "x?contact=abc" gives "abc".
    const std::string key = text.substr(text.find("?contact=") + 9);
    ASSERT_OK(contact_answer_request(a.node, key, true));
    // The acceptance is awaited on B's side, where the contact turns "active" only after A's
    // answer has arrived.
    ASSERT_TRUE(until([&] {
      auto l = contacts_load(*b.node);
      return l && !l->empty() && (*l)[0]["state"] == "active";
    }));
  }
  // The chat's messages other than its automatic lines.
  static Json messages(TestDevice& d, std::string_view chat_id) {
    // A chat that cannot be loaded or has no messages reads as an empty array, so polling callers
    // simply try again.
    auto doc = chat_load(*chat_of(*d.node), chat_id);
    Json out = Json::array();
    if (!doc || !doc->contains("messages")) return out;
    for (const Json& m : (*doc)["messages"]) {
      if (m.contains("text")) out.push_back(m);
    }
    return out;
  }
  // Returns whole lines, stamps included, in file order. A log that does not exist yet gives an
  // empty list.
  static std::vector<std::string> log_with(TestDevice& d, std::string_view part) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(d.node->data_dir / "comm.log", ec)) return out;
    std::string all = testing::read_file(d.node->data_dir / "comm.log");
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      // On a last line without a newline `end` is npos and substr clamps the length: "a\nb" yields
      // "a", then "b", then the loop breaks.
      std::string line = all.substr(at, end - at);
      if (line.find(part) != std::string::npos) out.push_back(line);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
};

TEST_F(PostmanContactsTest, QueueForAStoppedContactGoesOutOnceInOrderWhenItAnnouncesItself) {
  TestDevice& a = person("Анна", "annaid");
  TestDevice& b = person("Борис", "borisid");
  make_contacts(a, b);
  stop(b);

  ChatState& chat = *chat_of(*a.node);
  for (int i = 0; i < 30; ++i) ASSERT_OK(chat_send_text(chat, "borisid", fmt::format("текст {}", i), ""));
  Json sent = messages(a, "borisid");
  ASSERT_EQ(sent.size(), 30u);
  // `sent` was read before the edit, so its entry 5 keeps the old words; below it serves for ids
  // and order, and the edited text is compared separately.
  const std::string edited_id = sent[5]["id"], reacted_id = sent[7]["id"];
  ASSERT_OK(chat_edit(chat, "borisid", edited_id, Json{{"text", "текст 5, исправлен"}}));
  ASSERT_OK(chat_react(chat, "borisid", reacted_id, "👍"));
  // A fails a few times while B is away.
  ASSERT_TRUE(until([&] { return log_with(a, "повтор через").size() >= 3; }, 200s));
  // Such lines may already exist, since new items in the queue log them too. Only growth past this
  // count shows a retry caused after B's start.
  const size_t kicked = log_with(a, "повтор сразу").size();

  start(b);
  ASSERT_TRUE(until([&] { return chat_outbox_items(chat).empty(); }, 120s));
  // B's announcement cut the pause short.
  EXPECT_FALSE(log_with(a, "borisid…: на связи (").empty());
  EXPECT_GT(log_with(a, "повтор сразу (контакт на связи или новое в очереди)").size(), kicked);

  // Declared outside the lambda so that the last reading remains for the comparison below.
  Json got = Json::array();
  ASSERT_TRUE(until([&] {
    got = messages(b, "annaid");
    return got.size() == 30;
  }));
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(got[i]["id"], sent[i]["id"]) << i;
    EXPECT_EQ(got[i]["text"], i == 5 ? "текст 5, исправлен" : fmt::format("текст {}", i)) << i;
  }
  ASSERT_TRUE(until([&] {
    Json m = messages(b, "annaid");
    // The size check comes first so that index 7 is in range.
    return m.size() == 30 && m[7].contains("reactions");
  }));
  ASSERT_TRUE(until([&] {
    for (const Json& m : messages(a, "borisid")) {
      if (m["state"] != "sent") return false;
    }
    return true;
  }));
}

TEST_F(PostmanContactsTest, BlockedByTheContactFailsTheWaitingMessagesForGood) {
  TestDevice& a = person("Анна", "annaid");
  TestDevice& b = person("Борис", "borisid");
  make_contacts(a, b);
  // B blocks before A writes, so both messages meet the refusal.
  ASSERT_OK(contact_block_archive(*b.node, "annaid", Json{{"blocked", true}}));
  ChatState& chat = *chat_of(*a.node);
  ASSERT_OK(chat_send_text(chat, "borisid", "раз", ""));
  ASSERT_OK(chat_send_text(chat, "borisid", "два", ""));
  ASSERT_TRUE(until([&] {
    Json m = messages(a, "borisid");
    return chat_outbox_items(chat).empty() && m.size() == 2 && m[1]["state"] == "failed";
  }));
  for (const Json& m : messages(a, "borisid")) {
    EXPECT_EQ(m["state"], "failed");
    EXPECT_EQ(m["error"], "не доставлено: вы не в контактах у собеседника");
  }
  EXPECT_TRUE(messages(b, "annaid").empty());
  // No pause was ever logged, so the refusal ended the delivery instead of scheduling another
  // attempt.
  EXPECT_TRUE(log_with(a, "повтор через").empty());
}

}  // namespace
}  // namespace korvel
