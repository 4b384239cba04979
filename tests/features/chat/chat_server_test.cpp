// The server of "korvel/chat/1" between real nodes in one process over the endpoint on
// 127.0.0.1: B knows A as its contact «Алик»; S is a stranger to B.
#include <algorithm>
#include <functional>
#include <utility>
#include <string>

#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "features/chat/chat.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::TestDevice;

// Sends chat requests over real connections to B's server and checks four things after each: the
// answer, the conversation B stored, the events B raised and the lines in the log. Each test
// starts from SetUp, which gives B a profile and a single contact holding A's device, so the same
// request can be tried as a known peer (A) and as a stranger (S). Requests go through ask or ask1,
// which open a new connection per call; ask_and_look is for state that must already be there when
// the answer arrives. The log is read without naming a node, so tests clear it before they rely on
// a line being present or absent.
const std::string kKey(32, 'k');

// One request per stream, as the postman sends it; `streams` of them at once on one
// connection. The answers in request order, or the error of the exchange.
asio::awaitable<std::vector<Result<Json>>> exchange(Link from, p2p::NodeAddr to, std::vector<Json> requests) {
  // May come back shorter than `requests`: a failed connect or open_bi ends the exchange with one
  // error as the only entry, even if earlier requests were already sent. Callers check the size
  // before they index.
  std::vector<Result<Json>> out;
  p2p::Endpoint endpoint = from->endpoint;
  auto conn = co_await endpoint.connect(std::move(to), std::string(kChatAlpn));
  if (!conn) {
    out.push_back(fail(std::move(conn).error()));
    co_return out;
  }
  // Both halves of each stream are kept here, so that reading can wait until the last request has
  // been written.
  std::vector<std::pair<p2p::SendStream, p2p::RecvStream>> streams;
  for (const auto& r : requests) {
    auto bi = co_await conn->open_bi();
    if (!bi) {
      out.push_back(fail(std::move(bi).error()));
      co_return out;
    }
    (void)co_await send_json(bi->first, r);
    (void)bi->first.finish();
    streams.push_back(std::move(*bi));
  }
  // Reads in request order, whichever stream B answers first. A failed read fills only its own
  // slot, and the later streams are still read.
  for (auto& s : streams) out.push_back(co_await recv_json(s.second));
  // Closing comes after the last read, because the streams belong to this connection and their
  // answers would be lost with it.
  conn->close(0, "done");
  co_return out;
}

// The answer of B to one request from `from`, and what `look` saw the moment the answer
// was read: before the connection closes, so before B can hear that the answer arrived.
asio::awaitable<std::pair<Result<Json>, Json>> ask_and_look(Link from, p2p::NodeAddr to, Json request,
                                                            std::function<Json()> look) {
  p2p::Endpoint endpoint = from->endpoint;
  auto conn = co_await endpoint.connect(std::move(to), std::string(kChatAlpn));
  // On a failed connect or open `look` is not called, and the second value stays null.
  if (!conn) co_return std::pair<Result<Json>, Json>{fail(std::move(conn).error()), Json()};
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::pair<Result<Json>, Json>{fail(std::move(bi).error()), Json()};
  (void)co_await send_json(bi->first, request);
  (void)bi->first.finish();
  Result<Json> answer = co_await recv_json(bi->second);
  // No co_await stands between reading the answer and this call, so the coroutine does not yield
  // before the snapshot is taken. Moving it below close would let B's handling of the delivery mix
  // into what is seen.
  Json seen = look();
  conn->close(0, "done");
  co_return std::pair<Result<Json>, Json>{std::move(answer), std::move(seen)};
}

// A plain substring search over the lines collected since the last diag_clear. A check that a line
// is absent therefore means something only after a clear.
bool diag_has(std::string_view text) {
  auto lines = diag_lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class ChatServerTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    // The harness is set up first, since the devices below come from it.
    LinkHarness::SetUp();
    a_ = &device("a");
    b_ = &device("b");
    s_ = &device("s");
    ASSERT_OK(comm_profile_put(*b_->node, Json{{"id", "boris"}, {"nick", "Борис"}, {"gender", "m"}, {"age", 40}}));
    // Only A's node id is recorded under the contact; that alone makes S a stranger, as S is
    // otherwise the same kind of device.
    ASSERT_OK(contacts_save(*b_->node, {alik({id_of(*a_)})}));
    // Cleared last, so that nothing logged while the profile and contact were saved can satisfy a
    // check in a test.
    diag_clear();
  }
  static std::string id_of(TestDevice& d) { return d.node->endpoint.node_id().to_hex(); }
  // `devices` must not be empty: its first id also becomes the contact's "endpoint".
  static Json alik(const std::vector<std::string>& devices) {
    Json list = Json::array();
    for (const auto& d : devices) list.push_back(Json{{"id", d}, {"app", "veko"}, {"kind", "desktop"}});
    return Json{{"id", "alik"}, {"key", kKey}, {"nick", "Алик"}, {"state", "active"}, {"endpoint", devices[0]},
                {"devices", list}, {"ts", 1}};
  }
  // The answers of B to requests from `from`, sent at once on one connection.
  std::vector<Result<Json>> ask(TestDevice& from, std::vector<Json> requests) {
    return drive(exchange(from.node, b_->node->endpoint.node_addr(), std::move(requests)));
  }
  Json ask1(TestDevice& from, Json request) {
    // One request gives exactly one entry on each path through exchange, be it an answer or an
    // error. The checks are EXPECT, as ASSERT cannot be used in a function that returns a value; a
    // failed exchange yields null.
    auto answers = ask(from, {std::move(request)});
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_OK(answers[0]);
    return answers.empty() || !answers[0] ? Json() : *answers[0];
  }
  Json chat_of_b() {
    // A missing conversation, a failed read and a value that is no object all come back as null,
    // so tests can use is_null for "nothing was stored".
    auto got = kv_get(*b_->node, chat_store_key("alik"));
    return got && got->is_object() ? *got : Json();
  }
  Json contact_on_b() {
    auto list = contacts_load(*b_->node);
    return list && !list->empty() ? (*list)[0] : Json();
  }

  TestDevice* a_ = nullptr;
  TestDevice* b_ = nullptr;
  TestDevice* s_ = nullptr;
};

TEST_F(ChatServerTest, AMessageIsStoredOnceAndAnnounced) {
  const Json msg{{"id", "m1"}, {"kind", "text"}, {"text", "Привет"}, {"ts", 1000}};
  // Stored, logged, shown, toasted and notified before the answer.
  auto [answer, seen] = drive(ask_and_look(a_->node, b_->node->endpoint.node_addr(), {{"t", "msg"}, {"msg", msg}}, [&] {
    // With the answer in hand the toast count must already be 1; a server that answered first and
    // announced later could show 0 here.
    return Json{{"toasts", b_->events->of("toast").size()},
                {"logged", diag_has("alik…: сообщение m1… (text) — получено")},
                {"notified", diag_has("alik…: уведомление о m1… — ")}};
  }));
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, (Json{{"ok", true}}));
  EXPECT_EQ(seen, (Json{{"toasts", 1}, {"logged", true}, {"notified", true}})) << Json(diag_lines()).dump();
  ASSERT_EQ(chat_of_b()["messages"].size(), 1u);

  auto upd = b_->events->of("comm_chat_upd");
  ASSERT_EQ(upd.size(), 1u);
  ASSERT_EQ(upd[0]["msgs"].size(), 1u);
  Json stored = upd[0]["msgs"][0];
  // "at" is set on B's side and cannot be known beforehand, so only its type is checked. It is
  // then erased together with the two sync stamps, which lets the rest be compared exactly: B
  // added "out" and "src" to the four fields A sent.
  EXPECT_TRUE(stored["at"].is_number_unsigned());
  stored.erase("at");
  stored.erase("mts");
  stored.erase("lts");
  EXPECT_EQ(stored, (Json{{"id", "m1"}, {"kind", "text"}, {"out", false}, {"src", id_of(*a_)}, {"text", "Привет"},
                          {"ts", 1000}}));
  EXPECT_EQ(upd[0]["removed"], Json::array());
  auto contact_upd = b_->events->of("comm_contact_upd");
  ASSERT_FALSE(contact_upd.empty());
  EXPECT_EQ(contact_upd.back()["unread"], 1);
  // Comparing the whole list also proves that there was exactly one announcement.
  EXPECT_EQ(b_->events->of("comm_msg"),
            std::vector<Json>{(Json{{"id", "alik"}, {"kind", "text"}, {"msg", "m1"}, {"nick", "Алик"}, {"text", "Привет"},
                                    {"type", "comm_msg"}})});
  auto toasts = b_->events->of("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["text"], "Новое сообщение от «Алик»");

  // Delivered once more (directly after a box holder did): stored once, logged as such.
  b_->events->clear();
  // The repeat is still answered with ok, so the sender can stop retrying. The events were cleared
  // just before, which makes the empty "comm_msg" list below proof that no second announcement was
  // made.
  EXPECT_EQ(ask1(*a_, {{"t", "msg"}, {"msg", msg}}), (Json{{"ok", true}}));
  EXPECT_EQ(chat_of_b()["messages"].size(), 1u);
  EXPECT_EQ(chat_of_b()["unread"], 1);
  EXPECT_TRUE(diag_has("alik…: сообщение m1… (text) — получено повторно"));
  EXPECT_TRUE(b_->events->of("comm_msg").empty());
}

TEST_F(ChatServerTest, RefusalsAndTheirLogLines) {
  struct Case {
    TestDevice* from;
    Json request;
    std::string error;
    std::string code;  // the code beside the text, which senders act on
    std::string log;  // a comm.log line it must write, or empty for none of the refusal
  };
  // The rows also fix the order of checks: S sending a "t" of 5 gets "unknown request", not the
  // contact refusal, so the request's type is judged before its sender. A "t" that is no string,
  // or a request that is no object, is named as «».
  const Case cases[] = {
      {s_, {{"t", "msg"}, {"msg", {{"id", "m1"}, {"kind", "text"}, {"text", "x"}}}}, "вы не в контактах", "not_contact",
       "входящий запрос msg от устройства " + id_of(*s_).substr(0, 10) + "… — отказ «вы не в контактах»"},
      {s_, {{"t", "here"}}, "вы не в контактах", "not_contact", ""},
      {a_, {{"t", "x"}}, "неизвестный запрос «x»", "unknown_request", ""},
      {a_, Json::array(), "неизвестный запрос «»", "unknown_request", ""},
      {s_, {{"t", 5}}, "неизвестный запрос «»", "unknown_request", ""},
      {a_, {{"t", "msg"}, {"msg", {{"id", "m2"}, {"kind", "poll"}}}}, "неизвестный вид сообщения «poll»",
       "unknown_message_kind", ""},
      {a_, {{"t", "act"}, {"what", "dance"}}, "неизвестное действие «dance»", "", ""},
      {a_, {{"t", "rcpt"}, {"what", "read"}, {"ids", {"m1"}}}, "неизвестная отметка «read»", "", ""},
  };
  for (const auto& c : cases) {
    // Without this the refusal line of the first row would still be there and fail the absence
    // check of the rows after it.
    diag_clear();
    Json answer = ask1(*c.from, c.request);
    Json expected{{"error", c.error}};
    // The comparison is exact, so for the last two rows, which have an empty code, an answer that
    // carried any "code" would fail.
    if (!c.code.empty()) expected["code"] = c.code;
    EXPECT_EQ(answer, expected) << c.request.dump();
    if (!c.log.empty()) {
      EXPECT_TRUE(diag_has(c.log)) << c.request.dump();
    }
    // Matters for S's "here": it gets the same answer as S's "msg", yet must leave no refusal line
    // in the log.
    if (c.log.empty()) {
      EXPECT_FALSE(diag_has("отказ «вы не в контактах»")) << c.request.dump();
    }
  }
  // Covers both the stranger's message and A's "poll": neither may create a conversation.
  EXPECT_TRUE(chat_of_b().is_null());
}

TEST_F(ChatServerTest, ActivityAndPresence) {
  EXPECT_EQ(ask1(*a_, {{"t", "act"}, {"what", "typing"}}), (Json{{"ok", true}}));
  // The event names the contact, not the device that sent the request.
  EXPECT_EQ(b_->events->of("comm_act"),
            std::vector<Json>{(Json{{"id", "alik"}, {"ttl", 6}, {"type", "comm_act"}, {"what", "typing"}})});
  // The answer carries this device's status record in the form a plain contact sees.
  const Json answer = ask1(*a_, {{"t", "here"}, {"st", {{"active", true}}}});
  EXPECT_EQ(answer["ok"], true);
  // Must stop the test if "st" is missing: `answer` is const, and operator[] of a const json
  // object needs the key to exist.
  ASSERT_TRUE(answer.contains("st")) << answer.dump();
  // Exactly "v" and "pri": any further field shown to a plain contact fails here.
  EXPECT_EQ(answer["st"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["st"]["v"], "1.0.9");
  EXPECT_TRUE(answer["st"]["pri"].is_number_integer()) << answer.dump();
}

TEST_F(ChatServerTest, StreamsOfOneConnectionAreAnsweredEachOnItsOwn) {
  std::vector<Json> requests;
  for (int i = 0; i < 6; ++i) {
    requests.push_back(Json{{"t", "msg"}, {"msg", {{"id", "p" + std::to_string(i)}, {"kind", "text"}, {"text", "x"}}}});
  }
  // The bad request shares the connection with six good ones; its refusal must not spoil their
  // answers.
  requests.push_back(Json{{"t", "nope"}});
  auto answers = ask(*a_, requests);
  // A failed exchange returns a single error, so the size is settled before indexes up to 6 are
  // used.
  ASSERT_EQ(answers.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    ASSERT_OK(answers[i]);
    EXPECT_EQ(*answers[i], (Json{{"ok", true}}));
  }
  ASSERT_OK(answers[6]);
  EXPECT_EQ(*answers[6], (Json{{"error", "неизвестный запрос «nope»"}, {"code", "unknown_request"}}));
  // Six messages handled on parallel streams all end up in one conversation; an update that
  // overwrote another would leave fewer.
  EXPECT_EQ(chat_of_b()["messages"].size(), 6u);
}

TEST_F(ChatServerTest, DevicesListsAreTakenOnlyFromARecordedDevice) {
  const Json before = contact_on_b();
  const auto entry = [](TestDevice& d) { return Json{{"id", id_of(d)}, {"app", "mirel"}}; };
  struct Case {
    TestDevice* from;
    Json request;
    std::string error;  // empty: must not say «вы не в контактах» and changes nothing
    std::string log;
  };
  // Rows in order: A sends a list without itself; S names an unknown id; S gives a wrong key; S
  // gives the right key and even lists A. The last is refused too, since S is not yet recorded,
  // but with a different text than «вы не в контактах».
  const Case cases[] = {
      {a_, {{"t", "devices"}, {"id", "alik"}, {"key", kKey}, {"list", {entry(*s_)}}}, "устройства нет в его же списке", ""},
      {s_, {{"t", "devices"}, {"id", "nobody"}, {"key", kKey}, {"list", {entry(*s_)}}}, "вы не в контактах",
       "nobody…: список устройств от " + id_of(*s_).substr(0, 10) + "… — отказ «вы не в контактах»: контакта с таким id нет"},
      {s_, {{"t", "devices"}, {"id", "alik"}, {"key", std::string(32, 'x')}, {"list", {entry(*s_)}}},
       "вы не в контактах", "отказ «вы не в контактах»: ключ контакта не совпал"},
      {s_, {{"t", "devices"}, {"id", "alik"}, {"key", kKey}, {"list", {entry(*s_), entry(*a_)}}}, "",
       "устройство ещё не записано за контактом"},
  };
  for (const auto& c : cases) {
    diag_clear();
    Json answer = ask1(*c.from, c.request);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(answer["error"], c.error);
    }
    if (c.error.empty()) {
      EXPECT_EQ(answer["error"].get<std::string>().find("вы не в контактах"), std::string::npos);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(diag_has(c.log)) << c.log;
    }
    // Checked after each row, so a refused list that was partly applied is caught at the row that
    // did it.
    EXPECT_EQ(contact_on_b()["devices"], before["devices"]);
  }

  // A's own device introduces the new one; a repeat changes nothing.
  diag_clear();
  // Two objects in braces make a json array, not an object, because the elements are not key and
  // value pairs.
  const Json list{entry(*a_), entry(*s_)};
  EXPECT_EQ(ask1(*a_, {{"t", "devices"}, {"id", "alik"}, {"key", kKey}, {"list", list}}), (Json{{"ok", true}}));
  EXPECT_EQ(contact_on_b()["devices"].size(), 2u);
  // A was recorded as "veko" in SetUp and lists itself as "mirel" here, so its app is replaced:
  // Veko goes from 1 to 0, and A with S make Mirel 2.
  EXPECT_TRUE(diag_has("alik…: устройства собеседника — Veko 0, Mirel 2"));
  const Json after = contact_on_b();
  diag_clear();
  // S was refused above with the same id and key; now that A has introduced it, its own list is
  // accepted.
  EXPECT_EQ(ask1(*s_, {{"t", "devices"}, {"id", "alik"}, {"key", kKey}, {"list", list}}), (Json{{"ok", true}}));
  EXPECT_EQ(contact_on_b(), after);
  EXPECT_FALSE(diag_has("устройства собеседника"));
}

TEST_F(ChatServerTest, ChangesOfAPeerReachTheStoredChat) {
  ASSERT_EQ(ask1(*a_, {{"t", "msg"}, {"msg", {{"id", "m1"}, {"kind", "text"}, {"text", "Привет"}}}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(ask1(*a_, {{"t", "edit"}, {"id", "m1"}, {"text", "Привет!"}}), (Json{{"ok", true}}));
  // The message is shown before its edit: a change waits for the announcement before it.
  const int shown = b_->events->index_of("comm_msg");
  // A negative index means that the event never came, which would let the comparison below pass
  // for nothing.
  ASSERT_GE(shown, 0);
  EXPECT_LT(shown, b_->events->last_index_of("comm_chat_upd"));
  EXPECT_EQ(ask1(*a_, {{"t", "react"}, {"id", "m1"}, {"emoji", "👍"}}), (Json{{"ok", true}}));
  Json m = chat_of_b()["messages"][0];
  EXPECT_EQ(m["text"], "Привет!");
  EXPECT_TRUE(m["edited"].is_number_unsigned());
  // The peer's reaction is kept under "them".
  EXPECT_EQ(m["reactions"], (Json{{"them", "👍"}}));
  EXPECT_EQ(ask1(*a_, {{"t", "del"}, {"id", "m1"}}), (Json{{"ok", true}}));
  EXPECT_TRUE(chat_of_b()["messages"].empty());
  // Deleting a message that was still unread takes it out of the count as well: 1 becomes 0.
  EXPECT_EQ(chat_of_b()["unread"], 0);
}

}  // namespace
}  // namespace korvel
