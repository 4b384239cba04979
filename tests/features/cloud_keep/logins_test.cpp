// Saved browser logins in a real local Cloud: listing, deleting and revealing.
#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/link/node.h"
#include "core/vault.h"
#include "features/cloud_keep/cloud_keep.h"
#include "features/security/pin.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using nlohmann::json;
using testing::JournalLog;
using testing::TestDevice;

constexpr std::string_view kPin = "123456";
constexpr std::string_view kSecret = "s3cr3t-Пароль";

TEST(LoginHostTest, TakesTheHostOfAnyOrigin) {
  struct Case {
    std::string_view origin, host;
  };
  const Case cases[] = {
      {"https://User:Pw@WWW.Example.COM:8443/path?q=1#f", "www.example.com"},
      {"http://[2001:DB8::1]:8080/x", "[2001:db8::1]"},
      {"https://[::1", "[::1]"},
      {"example.org:443/login", "example.org"},
      {"a@b@Host.test", "host.test"},
      {"ftp://host?x", "host"},
      {"https://ПРИМЕР.рф", "ПРИМЕР.рф"},  // only ASCII letters are lowered
      {"", ""},
      {"https://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(login_host(c.origin), c.host) << c.origin;
}

class LoginsTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    dev_ = &device("Ноутбук");
    ASSERT_TRUE(vault_is_open(*node().vault));
  }
  LinkNode& node() { return *dev_->node; }
  void store(const std::vector<Login>& items) { ASSERT_OK(vault_doc_put(*node().vault, "logins", logins_to_text({items}))); }
  std::vector<Login> stored() {
    auto doc = tarni_logins_doc(node());
    EXPECT_OK(doc);
    return doc ? *doc : std::vector<Login>{};
  }
  static Login login(std::string guid, std::string origin, std::string user, std::string password = "p") {
    return Login{.guid = std::move(guid), .origin = std::move(origin), .username = std::move(user),
                 .password = std::move(password), .used = 7};
  }

  JournalLog journal_;
  TestDevice* dev_ = nullptr;
};

TEST_F(LoginsTest, ListsByHostThenUserWithoutPasswords) {
  store({login("g1", "https://b.example:8443", "zed", std::string(kSecret)),
         login("g2", "https://user@B.EXAMPLE/path", "amy"),
         login("g3", "http://[::1]:9000", "root"),
         login("g4", "a.example", "bob"),
         login("g5", "https://b.example", "amy")});
  const json list = tarni_logins_list(node());
  EXPECT_EQ(list["type"], "tarni");
  EXPECT_EQ(list["kind"], "logins");
  EXPECT_FALSE(list.contains("error"));
  std::vector<std::string> order;
  for (const auto& item : list["items"]) {
    order.push_back(item["guid"]);
    // The row's members: "guid", "orig", "host", "username", "used", and "origin" for the page.
    EXPECT_EQ(item.size(), 6u) << item.dump();
    EXPECT_FALSE(item.contains("password"));
  }
  // Equal host and user keep their stored order.
  EXPECT_EQ(order, (std::vector<std::string>{"g3", "g4", "g2", "g5", "g1"}));
  EXPECT_EQ(list["items"][0]["host"], "[::1]");
  EXPECT_EQ(list["items"][0]["orig"], "http://[::1]:9000");
  EXPECT_EQ(list["items"][0]["origin"], "http://[::1]:9000");
  EXPECT_EQ(list["items"][0]["used"], 7);
  EXPECT_EQ(list.dump().find(kSecret), std::string::npos);
}

TEST_F(LoginsTest, MissingEmptyAndDamagedDocuments) {
  EXPECT_TRUE(tarni_logins_list(node())["items"].empty());
  EXPECT_OK(tarni_login_delete(node(), "x"));  // nothing to delete, nothing written
  EXPECT_FALSE(vault_doc_get(*node().vault, "logins").value().has_value());

  struct Case {
    std::string_view text;
    bool reads;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"items":[]})", true},
      {R"([[{"guid":"a"}]])", true},
      {R"({"items":[{"guid":"a","guid":"b"}]})", false},
      {R"({"items":[]} x)", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    ASSERT_OK(vault_doc_put(*node().vault, "logins", c.text));
    const json list = tarni_logins_list(node());
    EXPECT_EQ(!list.contains("error"), c.reads) << c.text;
    if (!c.reads) {
      EXPECT_TRUE(list["items"].empty());
      // A delete over a document that does not read fails and leaves it as it was.
      EXPECT_FALSE(tarni_login_delete(node(), "a")) << c.text;
      EXPECT_EQ(vault_doc_get(*node().vault, "logins").value(), std::string(c.text));
    }
  }
}

TEST_F(LoginsTest, DeleteRemovesEveryEntryWithTheGuid) {
  store({login("", "https://a", "no-guid"), login("dup", "https://b", "one"), login("keep", "https://c", "k"),
         login("dup", "https://d", "two")});
  ASSERT_OK(tarni_login_delete(node(), "dup"));
  auto left = stored();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].username, "no-guid");
  EXPECT_EQ(left[1].guid, "keep");
  EXPECT_EQ(journal_.count(kLoginDeletedJournal), 1);

  ASSERT_OK(tarni_login_delete(node(), "absent"));
  EXPECT_EQ(journal_.count(kLoginDeletedJournal), 1);
  ASSERT_OK(tarni_login_delete(node(), ""));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].guid, "keep");
}

TEST_F(LoginsTest, RevealNeedsThePin) {
  store({login("g", "https://a", "u", std::string(kSecret)), login("g", "https://b", "v", "second")});
  auto none = tarni_login_reveal(node(), "g", kPin);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "PIN не задан");

  ASSERT_OK(security_apply(node(), {}, {}, kPin));
  auto shown = tarni_login_reveal(node(), "g", "  123456\t");
  ASSERT_OK(shown);
  EXPECT_EQ(*shown, (json{{"type", "tarni"}, {"kind", "login_password"}, {"guid", "g"}, {"password", kSecret}}));
  auto absent = tarni_login_reveal(node(), "other", kPin);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), kLoginNotFoundText);
  EXPECT_EQ(journal_.count(kLoginWrongPinJournal), 0);

  // The password reaches neither the diagnostic log nor the journal.
  for (const auto& line : diag_lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  for (const auto& entry : journal_.items()) EXPECT_EQ(entry.dump().find(kSecret), std::string::npos);
}

TEST_F(LoginsTest, WrongPinsBackOffLikeEveryPinCheck) {
  store({login("g", "https://a", "u", std::string(kSecret))});
  ASSERT_OK(security_apply(node(), {}, {}, kPin));
  std::string last;
  int paused = 0;
  for (int i = 0; i < 6; ++i) {
    auto r = tarni_login_reveal(node(), "g", "000000");
    ASSERT_FALSE(r);
    last = r.error().message();
    if (last.find("следующая попытка через") != std::string::npos) ++paused;
  }
  EXPECT_GT(paused, 0) << last;
  EXPECT_EQ(journal_.count(kLoginWrongPinJournal), 6);
  // While the pause runs even the right PIN is refused, and that is journalled too.
  auto during = tarni_login_reveal(node(), "g", kPin);
  ASSERT_FALSE(during);
  EXPECT_NE(during.error().message().find("следующая попытка через"), std::string::npos);
  EXPECT_EQ(journal_.count(kLoginWrongPinJournal), 7);

  clock_->advance(std::chrono::hours(2));
  auto after = tarni_login_reveal(node(), "g", kPin);
  ASSERT_OK(after);
  EXPECT_EQ((*after)["password"], kSecret);
  EXPECT_EQ(stored().size(), 1u);  // a reveal never changes the document
}

}  // namespace
}  // namespace korvel
