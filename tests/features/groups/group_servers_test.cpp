// The group commands on the real korvel-server: creating a group needs a nick and a
// computer with its window side, and a restart keeps the group, its epoch and its MLS
// state (a message is sealed for it again).
#include <gtest/gtest.h>

#include "tests/support/profiles.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ApiClient;
using testing::ServerDevice;

// The last frame of `type` before the awaited one, -1 when none.
int last_index_of(const std::vector<Json>& seen, std::string_view type) {
  for (size_t i = seen.size(); i-- > 0;)
    if (seen[i].value("type", "") == type) return static_cast<int>(i);
  return -1;
}

TEST(GroupServersTest, CreateNeedsANickAndTheGroupOutlivesARestart) {
  testing::TempDir tmp;
  ServerDevice h(tmp, "h", {}, false);
  ASSERT_TRUE(h.wait_online());
  auto api = ApiClient::connect(h.dir());
  ASSERT_OK(api);
  auto refused = api->call({{"type", "comm_group_create"}, {"name", "Семья"}}, "error");
  ASSERT_TRUE(refused) << h.program().err();
  EXPECT_EQ((*refused)["text"], "сначала заполните профиль: ник, пол и возраст");
  auto empty = api->call({{"type", "comm_group_create"}, {"name", "   "}}, "error");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["text"], "у группы должно быть название");

  ASSERT_TRUE(api->call(testing::profile_put("hana", "Хана"), "comm_saved"));
  auto created = api->call({{"type", "comm_group_create"}, {"name", "  Семья  "}}, "comm_group_created");
  ASSERT_TRUE(created) << h.program().err();
  const std::string chat = (*created)["id"];
  ASSERT_EQ(chat.size(), 36u);
  const auto& seen = api->seen();
  // Both come before "comm_group_created", the list first.
  const int contacts = last_index_of(seen, "comm_contacts"), view = last_index_of(seen, "comm_group");
  ASSERT_GE(contacts, 0);
  ASSERT_GT(view, contacts);
  const Json& groups = seen[contacts]["groups"];
  ASSERT_EQ(groups.size(), 1u) << seen[contacts].dump();
  EXPECT_EQ(groups[0]["id"], chat);
  EXPECT_EQ(groups[0]["role"], "admin");
  EXPECT_EQ(seen[view]["name"], "Семья");
  EXPECT_EQ(seen[view]["members"].size(), 1u);

  h.restart();
  ASSERT_TRUE(h.wait_online());
  auto again = ApiClient::connect(h.dir());
  ASSERT_OK(again);
  auto shown = again->call({{"type", "comm_group"}, {"id", chat}}, "comm_group");
  ASSERT_TRUE(shown) << h.program().err();
  EXPECT_EQ((*shown)["name"], "Семья");
  EXPECT_EQ((*shown)["role"], "admin");
  ASSERT_EQ((*shown)["members"].size(), 1u);
  EXPECT_EQ((*shown)["members"][0]["id"], "hana");
  EXPECT_TRUE((*shown)["members"][0]["me"].get<bool>());
  // The home seals for the group after the restart: its own message is sent at once.
  ASSERT_OK(again->send({{"type", "comm_send"}, {"id", chat}, {"text", "снова дома"}}));
  Json texts = testing::chat_texts_until(*again, chat, [](const Json& t) { return !t.empty(); }, 30s);
  ASSERT_EQ(texts.size(), 1u) << texts.dump() << h.program().err();
  EXPECT_EQ(texts[0]["text"], "снова дома");
  EXPECT_EQ(texts[0]["state"], "sent");
}

TEST(GroupServersTest, AHeadlessServerIsNoHome) {
  testing::TempDir tmp;
  ServerDevice s(tmp, "s");
  ASSERT_TRUE(s.wait_online());
  auto api = ApiClient::connect(s.dir());
  ASSERT_OK(api);
  auto refused = api->call({{"type", "comm_group_create"}, {"name", "Семья"}}, "error");
  ASSERT_TRUE(refused) << s.program().err();
  EXPECT_EQ((*refused)["text"], "группу создаёт Veko: он становится её «домом» — хранит историю и раздаёт сообщения");
}

}  // namespace
}  // namespace korvel
