// The postman against a scripted "korvel/chat/1" peer on 127.0.0.1: delivery of the chat
// outbox in order, the peers' refusal and older-version answers, retry pauses on the
// manual clock, connections and their limits, the device list, queued requests,
// announcements, reconnects and activity signals.
#include <atomic>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/link/device_names.h"
#include "core/link/node_time.h"
#include "core/vault.h"
#include "features/chat/chat_ports.h"
#include "features/delivery/postman_internal.h"
#include "features/notify/notify_state.h"
#include "tests/features/delivery/postman_fixture.h"
#include "tests/support/wake_service.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class PostmanTest : public testing::PostmanFixture {
 protected:
  // Appends a pending message of its own to the conversation and its item to the outbox,
  // without a kick.
  void queue_message(Json msg) {
    msg["out"] = true;
    msg["state"] = "pending";
    msg["ts"] = link_now_ms(node());
    msg["at"] = link_now_ms(node());
    ASSERT_OK(chat_update(chat(), "boris", [msg](Json& messages, uint64_t&, Json&) -> Status {
      messages.push_back(msg);
      return {};
    }));
    ASSERT_OK(chat_outbox_update(chat(), [msg](std::vector<Json>& items) {
      items.push_back(Json{{"contact", "boris"}, {"msg", msg}});
    }));
  }
  void queue_request_item(std::string qid, Json req) {
    ASSERT_OK(chat_outbox_update(chat(), [qid, req](std::vector<Json>& items) {
      items.push_back(Json{{"contact", "boris"}, {"qid", qid}, {"req", req}});
    }));
  }
  Json message(std::string_view id) {
    for (const Json& m : messages()) {
      if (m.value("id", "") == id) return m;
    }
    return nullptr;
  }
  bool outbox_empty() { return outbox().empty(); }
  // Lets the postman's start-up announcement go out, to nobody: it waits on the node's
  // clock, so a test's first jump would set it off mid-test. Whole gaps at a time: its
  // first wait and the gap since the one at the Cloud's opening end together, whenever
  // that wait began.
  void start_up_announced() {
    bool announced = false;
    for (int i = 0; i < 10 && !announced; ++i) {
      clock_->advance(kAnnounceGap);
      announced = testing::eventually(
          [&] { return !lines_with("связь: «я на связи» — 0 контактам (запуск)").empty(); }, std::chrono::seconds(2));
    }
    ASSERT_TRUE(announced);
  }
  std::vector<int> pauses() {
    std::vector<int> out;
    static const std::regex re("повтор через (\\d+) с");
    for (const auto& l : lines_with("повтор через")) {
      std::smatch m;
      if (std::regex_search(l, m, re)) out.push_back(std::stoi(m[1]));
    }
    return out;
  }
};

TEST_F(PostmanTest, DeliversTheQueueOnceInOrderAndMarksTheCopiesSent) {
  add_contact();
  // The first message's answer waits until all six are queued: the task then finds the
  // rest behind it, however fast it delivered the first.
  std::promise<void> queued;
  std::shared_future<void> all_queued = queued.get_future().share();
  peer_->set([all_queued](const Json& r) -> std::optional<Json> {
    if (r.value("t", "") == "msg") (void)all_queued.wait_for(testing::scaled(std::chrono::seconds(10)));
    return testing::ChatPeer::answer_ok(r);
  });
  for (int i = 0; i < 6; ++i) ASSERT_OK(send(fmt::format("текст {}", i)));
  queued.set_value();
  auto all_sent = [&] {
    for (const Json& m : messages()) {
      if (m["state"] != "sent") return false;
    }
    return true;
  };
  ASSERT_TRUE(soon([&] { return outbox_empty() && texts_received().size() == 6 && all_sent(); }));
  EXPECT_EQ(texts_received(), (std::vector<std::string>{"текст 0", "текст 1", "текст 2", "текст 3", "текст 4",
                                                        "текст 5"}));
  for (const Json& m : messages()) EXPECT_EQ(m["state"], "sent") << m.dump();
  // The device list went first and once; every item after it.
  auto kinds = peer_->kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "devices");
  EXPECT_EQ(kinds_sent("devices").size(), 1u);
  EXPECT_EQ(peer_->requests().front()["id"], "annaid");
  EXPECT_EQ(peer_->requests().front()["key"], "kb");
  ASSERT_TRUE(soon([&] { return !lines_with("boris…: доставка — очередь пуста").empty(); }));
  EXPECT_EQ(lines_with("boris…: доставка — старт (новое сообщение)").size(), 1u);
  EXPECT_EQ(lines_with("связь: соединение с").size(), 1u);
  EXPECT_EQ(lines_with("— доставлено на").size(), 6u);
  EXPECT_EQ(lines_with("boris…: мои устройства (1) — сообщены устройству").size(), 1u);
}

// As each text reaches the device, the stored outbox no longer holds the one before it and
// that one's copy shows "sent", while the arriving text is in the outbox marked as leaving.
// The mark of the next text rides in the write that records the last one: one outbox write
// per text and one for the first.
TEST_F(PostmanTest, EachTextGoesAfterTheOneBeforeLeftTheOutboxAndMarkedLeaving) {
  add_contact();
  const std::vector<std::string> ids = {"t0", "t1", "t2", "t3"};
  for (const std::string& id : ids) queue_message(Json{{"id", id}, {"kind", "text"}, {"text", "текст " + id}});
  struct Seen {
    std::string id;
    bool leaving = false;     // the arriving text, as stored
    bool before_gone = true;  // the text before it out of the outbox
    std::string before_state;
  };
  auto mu = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<Seen>>();
  peer_->set([this, mu, seen, ids](const Json& r) -> std::optional<Json> {
    if (r.value("t", "") != "msg") return testing::ChatPeer::answer_ok(r);
    Seen s;
    s.id = r["msg"].value("id", "");
    const auto at = std::find(ids.begin(), ids.end(), s.id);
    const std::string before = at != ids.begin() && at != ids.end() ? *(at - 1) : std::string();
    for (const Json& item : outbox()) {
      const std::string qid = outbox_item_qid(item);
      if (qid == s.id) s.leaving = outbox_item_leaving(item);
      if (!before.empty() && qid == before) s.before_gone = false;
    }
    if (!before.empty()) s.before_state = message(before).value("state", "");
    std::lock_guard lock(*mu);
    seen->push_back(std::move(s));
    return testing::ChatPeer::answer_ok(r);
  });
  store_->outbox_writes = 0;
  postman_kick(node(), "boris", "тест", true);
  ASSERT_TRUE(soon([&] { return outbox_empty() && message("t3").value("state", "") == "sent"; }));
  std::lock_guard lock(*mu);
  ASSERT_EQ(seen->size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const Seen& s = (*seen)[i];
    EXPECT_EQ(s.id, ids[i]);
    EXPECT_TRUE(s.leaving) << s.id;
    EXPECT_TRUE(s.before_gone) << s.id;
    if (i > 0) {
      EXPECT_EQ(s.before_state, "sent") << s.id;
    }
  }
  EXPECT_EQ(store_->outbox_writes.load(), static_cast<int>(ids.size()) + 1);
}

// Messages keep coming while the contact's task ends on an empty queue: each one either
// makes the ending task claim the contact again or starts a new task, so every message
// reaches the device exactly once and in order, and none is left waiting.
TEST_F(PostmanTest, MessagesQueuedAsTheTaskEndsAreDeliveredOnceEach) {
  add_contact();
  std::mt19937 rng(20261227);
  std::vector<std::string> want;
  for (int i = 0; i < 80; ++i) {
    want.push_back(fmt::format("вдогонку {}", i));
    ASSERT_OK(send(want.back()));
    // Gaps from none to a few passes long: sends land before, during and after the last read.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
  }
  // The copy is marked "sent" just after its item leaves the outbox.
  auto all_sent = [&] {
    for (const Json& m : messages()) {
      if (m["state"] != "sent") return false;
    }
    return true;
  };
  ASSERT_TRUE(soon([&] { return outbox_empty() && texts_received().size() >= want.size() && all_sent(); }))
      << texts_received().size();
  EXPECT_EQ(texts_received(), want);
  // Every task that started has ended.
  ASSERT_TRUE(soon([&] {
    return lines_with("boris…: доставка — старт").size() == lines_with("boris…: доставка — очередь пуста").size();
  }));
}

TEST_F(PostmanTest, OlderPeerAnswersDropOrFailOnlyTheItemTheyConcern) {
  add_contact();
  peer_->set([](const Json& r) -> std::optional<Json> {
    if (r.value("t", "") == "react") return Json{{"error", "неизвестный запрос «react»"}};
    if (r.value("t", "") == "msg" && r["msg"].value("kind", "") == "poll") {
      return Json{{"error", "неизвестный вид сообщения «poll»"}};
    }
    return Json{{"ok", true}};
  });
  queue_request_item("q00000000001", Json{{"t", "react"}, {"id", "m1"}, {"emoji", "👍"}});
  queue_request_item("r00000000002", Json{{"t", "rcpt"}, {"id", "m1"}});
  queue_message(Json{{"id", "poll1"}, {"kind", "poll"}});
  queue_message(Json{{"id", "text1"}, {"text", "после"}});
  postman_kick(node(), "boris", "проверка", true);
  ASSERT_TRUE(soon([&] {
    return outbox_empty() && message("text1")["state"] == "sent" && message("poll1")["state"] == "failed";
  }));
  EXPECT_EQ(message("poll1")["state"], "failed");
  EXPECT_EQ(message("poll1")["error"], "у собеседника старая версия Korvel — попросите обновить");
  // Each item's line is its template: the short contact, the item's label, and for a
  // delivery the short id of the device that took it and the milliseconds it took.
  const std::string dev = short_id(peer_->id());
  const std::string patterns[] = {
      "boris…: запрос react q000000000… — у собеседника старая версия, пропущено",
      "boris…: запрос rcpt r000000000… — доставлено на " + dev + " за [0-9]+ мс",
      "boris…: сообщение poll1… \\(poll\\) — у собеседника старая версия без этого вида",
      "boris…: сообщение text1… \\(text\\) — доставлено на " + dev + " за [0-9]+ мс",
  };
  const auto lines = log_lines();
  for (const std::string& p : patterns) {
    const std::regex line(p);
    const auto matching = [&](const std::string& l) { return std::regex_match(l, line); };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), matching), 1) << p << "\n" << Json(lines).dump();
  }
}

TEST_F(PostmanTest, RefusalFailsTheWholeQueueForGood) {
  struct Case {
    const char* contact;
    bool devices_known;  // the peer knows the device list request
    bool refuse_list;    // the refusal comes on the list, not on the first item
    const char* error;
  } cases[] = {
      {"listrefused", true, true, "не доставлено: вы не в контактах у собеседника"},
      {"itemrefused", true, false, "не доставлено: вы не в контактах у собеседника"},
      {"olderrefused", false, false,
       "не доставлено: у собеседника старая версия Korvel, с этого устройства ему не написать — попросите обновить"},
  };
  ContactList list;
  for (const Case& c : cases) {
    auto& peer = extra_peers_.emplace_back(std::make_unique<testing::ChatPeer>(*rt_));
    peer->set([c](const Json& r) -> std::optional<Json> {
      if (r.value("t", "") == "devices") {
        if (!c.devices_known) return Json{{"error", "неизвестный запрос «devices»"}};
        if (c.refuse_list) return Json{{"error", "вы не в контактах"}};
        return Json{{"ok", true}};
      }
      if (r.value("t", "") == "msg") return Json{{"error", "отказ: вы не в контактах"}};
      return Json{{"ok", true}};
    });
    list.push_back(Json{{"id", c.contact}, {"nick", c.contact}, {"state", "active"}, {"devices", Json::array()}});
  }
  // Both messages wait in the queue before a device is known, so one pass meets them
  // together, however slowly the sends go.
  ASSERT_OK(contacts_save(node(), list));
  for (const Case& c : cases) {
    ASSERT_OK(chat_send_text(chat(), c.contact, "раз", ""));
    ASSERT_OK(chat_send_text(chat(), c.contact, "два", ""));
  }
  ASSERT_TRUE(soon([&] { return outbox().size() == 2 * std::size(cases); }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const testing::ChatPeer& peer = *extra_peers_[i];
    list[i]["devices"] = Json::array(
        {Json{{"id", peer.id()}, {"ticket", p2p::Ticket::format(peer.addr())}, {"app", "veko"}}});
  }
  ASSERT_OK(contacts_save(node(), list));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.contact);
    auto msgs = [&] {
      auto doc = chat_load(chat(), c.contact);
      return doc ? (*doc)["messages"] : Json::array();
    };
    ASSERT_TRUE(until([&] {
      Json m = msgs();
      return m.size() == 2 && m[0]["state"] == "failed" && m[1]["state"] == "failed";
    }));
    for (const Json& m : msgs()) EXPECT_EQ(m["error"], c.error);
    size_t sent = 0;
    for (const Json& r : extra_peers_[i]->requests()) sent += r.value("t", "") == "msg";
    EXPECT_EQ(sent, c.refuse_list ? 0u : 1u);
  }
  ASSERT_TRUE(soon([&] { return outbox_empty(); }));
  // Never retried.
  std::vector<size_t> before;
  for (auto& p : extra_peers_) before.push_back(p->requests().size());
  clock_->advance(130s);
  std::this_thread::sleep_for(300ms);
  for (size_t i = 0; i < extra_peers_.size(); ++i) {
    for (size_t k = before[i]; k < extra_peers_[i]->requests().size(); ++k) {
      EXPECT_NE(extra_peers_[i]->requests()[k].value("t", ""), "msg");
    }
  }
  // Only the passes before any device was known wait for another try.
  for (const std::string& l : lines_with("повтор через")) EXPECT_NE(l.find("нет адреса"), std::string::npos) << l;
  EXPECT_EQ(lines_with("отказ «вы не в контактах» — очередь больше не повторяется").size(), 1u);
  EXPECT_EQ(lines_with("— отказ «вы не в контактах» (старая версия), больше не повторяется").size(), 1u);
}

TEST_F(PostmanTest, FailedPassesWaitGrowingPausesThatAKickCutsShortAndASuccessResets) {
  add_contact();
  std::atomic<bool> busy{true};
  peer_->set([&busy](const Json& r) -> std::optional<Json> {
    if (busy && r.value("t", "") == "devices") return Json{{"error", "занято"}};
    return Json{{"ok", true}};
  });
  ASSERT_OK(send("ждёт"));
  ASSERT_TRUE(until([&] { return pauses().size() >= 7; }));
  const std::vector<int> first = pauses();
  EXPECT_EQ(std::vector<int>(first.begin(), first.begin() + 7), (std::vector<int>{2, 4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(lines_with("boris…: не доставлено (занято) — повтор через 2 с или когда контакт будет на связи").size(), 1u);
  // The phone wake-up finds no phone of the contact.
  EXPECT_FALSE(lines_with("boris…: push некому — телефона у собеседника в списке нет").empty());

  // A kick ends the running pause at once, the clock standing still.
  const size_t n = pauses().size();
  ASSERT_TRUE(soon([&] { return pauses().size() == n && !lines_with("повтор через 60 с").empty(); }));
  // (The first send's own kick ended the first pause already: it was stored for the task.)
  const size_t cut = lines_with("повтор сразу").size();
  postman_kick(node(), "boris", "тест", true);
  ASSERT_TRUE(
      soon([&] { return lines_with("boris…: повтор сразу (контакт на связи или новое в очереди)").size() == cut + 1; }));
  // Tries are not reset by a kick: the next pause is 60 s again.
  ASSERT_TRUE(soon([&] { return pauses().size() == n + 1; }));
  EXPECT_EQ(pauses().back(), 60);

  // A success resets the pauses.
  busy = false;
  postman_kick(node(), "boris", "тест", true);
  ASSERT_TRUE(soon([&] { return outbox_empty(); }));
  busy = true;
  ASSERT_TRUE(soon([&] { return !lines_with("доставка — очередь пуста").empty(); }));
  // The list reached the device now, so the next failure must come from the item.
  peer_->set([](const Json& r) -> std::optional<Json> {
    if (r.value("t", "") == "msg") return Json{{"error", "занято"}};
    return Json{{"ok", true}};
  });
  const size_t m = pauses().size();
  ASSERT_OK(send("снова"));
  // The first pause after it is the shortest again. The send's own kick starts a new task
  // and may cut that pause short, so the next one can follow at once: only the first is
  // looked at.
  ASSERT_TRUE(soon([&] { return pauses().size() > m; }));
  EXPECT_EQ(pauses()[m], 2);
}

// A contact none of whose devices takes the queue has its phone woken: the wake service
// hears one "wake" for the pair the phone's record carries and no second one within 90 s
// while the passes go on; the phone's "here" then has the queue delivered at once.
TEST_F(PostmanTest, ThePhoneOfAnUnreachableContactIsWokenOnceAndItsHereDelivers) {
  testing::WakeServiceStandIn wake(*rt_);
  wake.start();
  std::atomic<bool> asleep{true};
  peer_->set([&asleep](const Json& r) -> std::optional<Json> {
    if (asleep) return Json{{"error", "занято"}};
    return testing::ChatPeer::answer_ok(r);
  });
  Json phone = peer_device("mirel");
  phone["wake"] = {{"id", "w1"}, {"key", "k1"}};
  add_contact(Json::array({phone}));
  ASSERT_OK(send("проснись"));
  ASSERT_TRUE(until([&] { return !wake.requests_of("wake").empty(); }));
  const MonoTime pushed = clock_->mono_now();
  EXPECT_EQ(wake.requests_of("wake")[0], (Json{{"id", "w1"}, {"key", "k1"}, {"t", "wake"}}));
  // The passes after 2, 4, 8, 16 and 32 s each want the phone woken and are held back.
  ASSERT_TRUE(until([&] { return pauses().size() >= 5; }));
  EXPECT_LT(clock_->mono_now() - pushed, std::chrono::seconds(90));
  EXPECT_EQ(wake.requests_of("wake").size(), 1u);
  EXPECT_GE(lines_with("уже отправлен").size(), 4u);

  // The phone wakes and says so; the clock stands still, so no pause ends meanwhile.
  asleep = false;
  auto here = peer_->ask(*rt_, node().endpoint.node_addr(), Json{{"t", "here"}, {"st", {{"pri", 4}}}});
  ASSERT_TRUE(here.has_value()) << here.error().long_text();
  EXPECT_EQ(here->value("ok", false), true);
  ASSERT_TRUE(soon([&] { return outbox_empty(); }));
  ASSERT_FALSE(texts_received().empty());
  EXPECT_EQ(texts_received().back(), "проснись");
  EXPECT_EQ(wake.requests_of("wake").size(), 1u);
  wake.stop();
}

// A device key that does not read ends the pass with its failure: the devices after it
// are not tried and no phone is woken; the loop waits and tries again.
TEST_F(PostmanTest, BadDeviceKeyStopsThePassWithItsFailure) {
  testing::WakeServiceStandIn wake(*rt_);
  wake.start();
  Json phone = peer_device("mirel");
  phone["wake"] = {{"id", "w1"}, {"key", "k1"}};
  add_contact(Json::array({Json{{"id", "zz-not-a-key"}, {"app", "veko"}}, phone}));
  ASSERT_OK(send("не дойдёт"));
  ASSERT_TRUE(soon([&] { return !pauses().empty(); }));
  const auto failed = lines_with("boris…: не доставлено (");
  ASSERT_FALSE(failed.empty());
  for (const std::string& l : failed) EXPECT_NE(l.find("ключ"), std::string::npos) << l;
  EXPECT_TRUE(lines_with("пропущено").empty());
  EXPECT_TRUE(lines_with("не на связи (").empty()) << "another device was tried";
  EXPECT_TRUE(lines_with("push некому").empty());
  EXPECT_TRUE(kinds_sent("msg").empty());
  EXPECT_TRUE(wake.requests_of("wake").empty());
  EXPECT_EQ(outbox().size(), 1u);
  wake.stop();
}

// A phone is woken on its wake pair alone: one whose entry carries no device id is pushed
// too once every device failed.
TEST_F(PostmanTest, APhoneIsWokenOnItsWakePairAlone) {
  testing::WakeServiceStandIn wake(*rt_);
  wake.start();
  peer_->set([](const Json&) -> std::optional<Json> { return Json{{"error", "занято"}}; });
  add_contact(Json::array({peer_device(), Json{{"app", "mirel"}, {"wake", {{"id", "w2"}, {"key", "k2"}}}}}));
  ASSERT_OK(send("проснись"));
  ASSERT_TRUE(until([&] { return !wake.requests_of("wake").empty(); }));
  EXPECT_EQ(wake.requests_of("wake")[0], (Json{{"id", "w2"}, {"key", "k2"}, {"t", "wake"}}));
  EXPECT_TRUE(lines_with("невозможен").empty());
  wake.stop();
}

TEST_F(PostmanTest, MissingContactFailsItsQueueInsteadOfLeavingItPending) {
  add_contact();
  ASSERT_OK(send("до удаления"));
  ASSERT_TRUE(soon([&] { return outbox_empty(); }));
  peer_->set([](const Json&) -> std::optional<Json> { return std::nullopt; });
  ASSERT_OK(send("заблокирован"));
  ASSERT_OK(contacts_save(node(), ContactList{Json{{"id", "boris"}, {"nick", "Борис"}, {"state", "active"},
                                                    {"blocked", true}, {"devices", Json::array({peer_device()})}}}));
  // The pass in flight ends at its time limit; the next one finds the contact blocked.
  ASSERT_TRUE(until([&] { return outbox_empty() && messages().back()["state"] == "failed"; }, 120));
  Json last = messages().back();
  EXPECT_EQ(last["state"], "failed");
  EXPECT_EQ(last["error"], "не доставлено: контакт заблокирован — разблокируйте его в профиле, чтобы написать");
  EXPECT_TRUE(soon([&] { return lines_with("boris…: контакта нет — очередь к нему убрана").size() == 1; }));
}

// The contact's refusal is known by its code: other words with the code still drop the
// queue, the old words without it (or any other failure) leave it for the next round.
TEST_F(PostmanTest, AContactGoneDropsItsQueueByTheCodeNotTheWords) {
  struct Row {
    const char* what;
    Error error;
    bool dropped;
  };
  const Row rows[] = {
      {"missing", Error(ErrorKind::kNotFound, "контакта больше нет").with_code(std::string(kContactCodeMissing)), true},
      {"blocked", Error(ErrorKind::kDenied, "писать ему нельзя").with_code(std::string(kContactCodeBlocked)), true},
      {"the words alone", Error(ErrorKind::kNotFound, "такого контакта нет"), false},
      {"a closed Cloud", Error(ErrorKind::kLocked, "контакт заблокирован"), false},
  };
  size_t dropped = 0;
  for (const Row& row : rows) {
    auto passed = drive(postman_deliver_contact(a_->node, "boris", {}, fail(row.error)));
    EXPECT_EQ(passed.has_value(), row.dropped) << row.what;
    if (row.dropped) ++dropped;
    EXPECT_EQ(lines_with("boris…: контакта нет — очередь к нему убрана").size(), dropped) << row.what;
  }
}

// Runs `n` postman requests at once and returns their outcomes.
std::vector<PmResult> concurrent_requests(testing::LinkHarness& h, Runtime& rt, const Link& node,
                                          p2p::NodeAddr addr, int n) {
  std::vector<std::future<PmResult>> futures;
  for (int i = 0; i < n; ++i) {
    auto p = std::make_shared<std::promise<PmResult>>();
    futures.push_back(p->get_future());
    spawn(rt.executor(),
          [](Link node, p2p::NodeAddr addr, std::shared_ptr<std::promise<PmResult>> p) -> asio::awaitable<void> {
            Json req = {{"t", "ping"}};
            p->set_value(co_await postman_connection(node, std::move(addr), std::move(req)));
          }(node, addr, p),
          "test request");
  }
  (void)h;
  std::vector<PmResult> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

TEST_F(PostmanTest, ConnectionsAreDialledOnceAndBoundInTime) {
  // Two requests at once with nothing cached: one dial, one connection.
  auto both = concurrent_requests(*this, *rt_, a_->node, peer_->addr(), 2);
  for (const auto& r : both) EXPECT_TRUE(r.has_value());
  EXPECT_EQ(peer_->connections(), 1);
  EXPECT_EQ(lines_with("связь: соединение с").size(), 1u);

  // Error answers pass through unchanged with their code (the code beside the text, else the
  // chat's fixed text for peers that send none) and keep the connection; a non-text error
  // is an answer.
  struct Case {
    Json answer;
    std::optional<std::string> error;
    std::string code;
  } cases[] = {
      {Json{{"error", "вы не в контактах"}}, "вы не в контактах", "not_contact"},
      {Json{{"error", "другие слова"}, {"code", "not_contact"}}, "другие слова", "not_contact"},
      {Json{{"error", "неизвестный вид сообщения «poll»"}}, "неизвестный вид сообщения «poll»", "unknown_message_kind"},
      {Json{{"error", "диск полон"}}, "диск полон", ""},
      {Json{{"error", 5}}, std::nullopt, ""},
      {Json::array({1, 2}), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    peer_->set([c](const Json&) -> std::optional<Json> { return c.answer; });
    PmResult r = drive(postman_connection(a_->node, peer_->addr(), Json{{"t", "x"}}));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.error);
      EXPECT_EQ(r.error().code(), c.code);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.answer);
    }
    EXPECT_TRUE(postman_cached_conn(node(), peer_->id()).has_value());
  }
  EXPECT_EQ(peer_->connections(), 1);

  // A silent peer: 6 s on the reused connection, which is then closed; 20 s on a fresh one.
  peer_->set([](const Json&) -> std::optional<Json> { return std::nullopt; });
  PmResult reused = drive(postman_connection(a_->node, peer_->addr(), Json{{"t", "x"}}));
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error().message(), "прежнее соединение не ответило за 6 с");
  EXPECT_FALSE(postman_cached_conn(node(), peer_->id()).has_value());
  PmResult fresh = drive(postman_connection(a_->node, peer_->addr(), Json{{"t", "x"}}));
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().message(), "устройство не ответило за 20 с");
  EXPECT_EQ(lines_with("связь: соединение с").size(), 2u);
}

TEST_F(PostmanTest, DeviceListGoesOncePerTextAndAgainWhenItChanges) {
  DeviceListInputs in{Json{{"key", "kb"}}, "annaid", Json::array({Json{{"id", own_id(node())}, {"kind", "desktop"}}})};
  EXPECT_EQ(drive(postman_send_device_list(a_->node, "boris", in, peer_->addr())), true);
  EXPECT_EQ(drive(postman_send_device_list(a_->node, "boris", in, peer_->addr())), true);
  EXPECT_EQ(kinds_sent("devices").size(), 1u);
  in.own_devices.push_back(Json{{"id", std::string(64, 'c')}, {"kind", "phone"}});
  EXPECT_EQ(drive(postman_send_device_list(a_->node, "boris", in, peer_->addr())), true);
  EXPECT_EQ(kinds_sent("devices").size(), 2u);
  EXPECT_EQ(peer_->requests().back()["list"].size(), 2u);

  // An older peer is asked once per list and counts as not knowing lists from then on.
  peer_->set([](const Json&) -> std::optional<Json> { return Json{{"error", "неизвестный запрос «devices»"}}; });
  in.own_devices = Json::array();
  EXPECT_EQ(drive(postman_send_device_list(a_->node, "boris", in, peer_->addr())), false);
  EXPECT_EQ(drive(postman_send_device_list(a_->node, "boris", in, peer_->addr())), false);
  EXPECT_EQ(kinds_sent("devices").size(), 3u);
  EXPECT_EQ(lines_with("boris…: устройство " + short_id(peer_->id()) + " — старая версия, списка устройств не знает")
                .size(),
            1u);
  // A failure stores nothing: the next call asks again.
  peer_->set([](const Json&) -> std::optional<Json> { return Json{{"error", "занято"}}; });
  in.own_devices = Json::array({Json{{"id", "x"}}});
  auto failed = drive(postman_send_device_list(a_->node, "boris", in, peer_->addr()));
  EXPECT_EQ(failed.error().message(), "занято");
  (void)drive(postman_send_device_list(a_->node, "boris", in, peer_->addr()));
  EXPECT_EQ(kinds_sent("devices").size(), 5u);
}

TEST_F(PostmanTest, QueuedReceiptsMergeIntoTheNewestWaitingOne) {
  add_boris_and_vera();
  // The peer never answers, so the items wait.
  peer_->set([](const Json&) -> std::optional<Json> { return std::nullopt; });
  const auto* api = node().published<ChatPostmanApi>();
  ASSERT_NE(api, nullptr);
  struct Step {
    const char* contact;
    Json req;
  } steps[] = {
      {"boris", {{"t", "rcpt"}, {"what", "seen"}, {"ids", {"a", "b"}}}},
      {"boris", {{"t", "rcpt"}, {"what", "shown"}, {"ids", {"a"}}}},
      {"vera", {{"t", "rcpt"}, {"what", "seen"}, {"ids", {"c"}}}},
      {"boris", {{"t", "rcpt"}, {"what", "seen"}, {"ids", {"b", "c"}}}},
      {"boris", {{"t", "rcpt"}, {"what", "seen"}, {"ids", {"a"}}}},
      {"boris", {{"t", "react"}, {"id", "a"}, {"emoji", "👍"}}},
      {"boris", {{"t", "react"}, {"id", "a"}, {"emoji", "👍"}}},
  };
  for (const Step& s : steps) ASSERT_OK(api->queue_request(node(), s.contact, s.req));
  std::vector<Json> items = outbox();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]["req"]["ids"], Json({"a", "b", "c"}));
  EXPECT_EQ(items[1]["req"]["what"], "shown");
  EXPECT_EQ(items[2]["contact"], "vera");
  EXPECT_EQ(items[3]["req"]["t"], "react");
  EXPECT_NE(items[3]["qid"], items[4]["qid"]);
  for (const Json& it : items) EXPECT_TRUE(std::regex_match(it["qid"].get<std::string>(), std::regex("[0-9a-f]{24}")));
  EXPECT_EQ(lines_with("(склеен с ждущим)").size(), 2u);
  EXPECT_EQ(lines_with("boris…: запрос react").size(), 2u);

  // A merge stops at 500 ids.
  Json many = Json::array();
  for (int i = 0; i < 498; ++i) many.push_back(fmt::format("id{}", i));
  ASSERT_OK(api->queue_request(node(), "boris", Json{{"t", "rcpt"}, {"what", "played"}, {"ids", many}}));
  ASSERT_OK(api->queue_request(node(), "boris",
                               Json{{"t", "rcpt"}, {"what", "played"}, {"ids", {"id0", "n1", "n2", "n3"}}}));
  Json merged = outbox().back()["req"]["ids"];
  ASSERT_EQ(merged.size(), 500u);
  EXPECT_EQ(merged[498], "n1");
  EXPECT_EQ(merged[499], "n2");
}

// A node without presence: its ticks every 30 s of the clock send "here" to the contact's
// device on the cached connection, and a jump of the clock while one is on its way ends it
// at its limit, closing that connection under the test's own next request.
class PostmanWithoutPresenceTest : public PostmanTest {
 protected:
  LinkStartOptions options() override {
    LinkStartOptions o = testing::TestDevice::loopback_options();
    std::erase_if(o.features, [](const auto& f) { return f->name() == "presence"; });
    return o;
  }
};

TEST_F(PostmanWithoutPresenceTest, AnnouncementsAreThrottledAndAnAnnounceNowRestartsTheThrottle) {
  auto announced = [&] {
    std::vector<std::string> out;
    for (const auto& l : lines_with("связь: «я на связи» — ")) out.push_back(l.substr(l.rfind('(')));
    return out;
  };
  // The start-up announcement picks its targets before it logs: once its line is there it
  // goes to nobody. Run after the contact exists, it would be accepted by the contact's
  // device too and move every count below by one.
  ASSERT_TRUE(soon([&] { return announced().size() == 1; }));
  start_up_announced();
  add_contact();
  // Each announcement that passes goes to the contact's device (its list once, then
  // "here"); the clock moves on only once that arrived, so no request meets its limit.
  auto heres = [&](size_t n) {
    return soon([&] { return lines_with("«я на связи» — принято устройством").size() == n; });
  };
  postman_announce_online_now(a_->node, "первое");
  ASSERT_TRUE(heres(1));
  clock_->advance(30s);
  postman_announce_online(a_->node, "через 30 с");
  postman_announce_online_now(a_->node, "сейчас");
  ASSERT_TRUE(heres(2));
  clock_->advance(59s);
  postman_announce_online(a_->node, "через 59 с");
  clock_->advance(1s);
  postman_announce_online(a_->node, "через 60 с");
  ASSERT_TRUE(heres(3));
  ASSERT_TRUE(soon([&] { return announced().size() == 5; }));
  // Two are the start-up ones (the Cloud opened, the postman started); broadcasts log in
  // the order they run.
  auto got = announced();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want{"(Облако открыто)", "(запуск)", "(первое)", "(сейчас)", "(через 60 с)"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  ASSERT_TRUE(soon([&] { return lines_with("«я на связи» — принято устройством").size() == 3; }));
  // Announcement lines stay out of the diagnostic echo.
  for (const auto& l : lines_with("«я на связи»")) EXPECT_NE(l.find("«я на связи»"), std::string::npos);

  // Stealth mode: nothing at all.
  {
    std::lock_guard lock(node().sec_mu);
    node().sec.stealth = Stealth{};
  }
  // Counted once the work started before stealth has logged its last line (a connection
  // made for the last announcement can log after its answer): only what stealth lets
  // through may move the count.
  size_t before = log_lines().size();
  for (int quiet = 0, looks = 0; quiet < 4 && looks < 100; ++looks) {
    std::this_thread::sleep_for(50ms);
    const size_t now = log_lines().size();
    quiet = now == before ? quiet + 1 : 0;
    before = now;
  }
  postman_announce_online_now(a_->node, "статус изменился");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_lines().size(), before);
}

// A contact list that cannot be read says nothing about who is still a contact: the
// announcement goes to nobody and withdraws no contact's wake pair.
TEST_F(PostmanTest, AnUnreadableContactListWithdrawsNoWakePair) {
  add_contact();
  NotifyFeatureState& notify = node().feature<NotifyFeatureState>();
  {
    std::lock_guard lock(notify.wake_mu);
    notify.wake.contacts["boris"] = ContactWake{"w1", "k1", true};
  }
  ASSERT_OK(vault_doc_put(*node().vault, "comm_contacts", "{\"contacts\":"));
  ASSERT_FALSE(contacts_load(node()).has_value());
  postman_announce_online_now(a_->node, "список не читается");
  ASSERT_TRUE(soon([&] { return !lines_with("контактам (список не читается)").empty(); }));
  EXPECT_EQ(lines_with("контактам (список не читается)")[0], "связь: «я на связи» — 0 контактам (список не читается)");
  std::lock_guard lock(notify.wake_mu);
  EXPECT_EQ(notify.wake.contacts.count("boris"), 1u);
  EXPECT_TRUE(notify.wake.contacts_old.empty());
}

// A cached connection that closes under a request (here the peer ends it as the request
// arrives) fails the request with that failure, once: the request is not sent a second
// time on a new connection, the entry leaves the cache, and the next request dials anew.
TEST_F(PostmanTest, ARequestWhoseCachedConnectionClosesFailsAndTheNextDialsAnew) {
  ASSERT_TRUE(drive(postman_connection(a_->node, peer_->addr(), Json{{"t", "x"}})).has_value());
  ASSERT_TRUE(postman_cached_conn(node(), peer_->id()).has_value());
  auto closes = std::make_shared<std::atomic<int>>(1);
  peer_->set([closes](const Json& r) -> std::optional<Json> {
    if (r.value("t", "") == "y" && closes->fetch_sub(1) > 0) return testing::ChatPeer::close_instead();
    return testing::ChatPeer::answer_ok(r);
  });
  auto answer = drive(postman_connection(a_->node, peer_->addr(), Json{{"t", "y"}}));
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(kinds_sent("y").size(), 1u);
  EXPECT_EQ(peer_->connections(), 1);
  EXPECT_FALSE(postman_cached_conn(node(), peer_->id()).has_value());
  auto next = drive(postman_connection(a_->node, peer_->addr(), Json{{"t", "y"}}));
  ASSERT_TRUE(next.has_value()) << next.error().long_text();
  EXPECT_EQ(kinds_sent("y").size(), 2u);
  EXPECT_EQ(peer_->connections(), 2);
}

TEST_F(PostmanTest, ReconnectClosesCachedConnectionsAndSaysHowMany) {
  EXPECT_EQ(postman_reconnect_all(a_->node, "пусто", true), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_TRUE(lines_with("соединения открываются заново").empty());
  ASSERT_TRUE(drive(postman_connection(a_->node, peer_->addr(), Json{{"t", "x"}})).has_value());
  EXPECT_EQ(postman_reconnect_all(a_->node, "приложение вернулось на экран через 8 с", true),
            (std::pair<size_t, size_t>{0, 1}));
  EXPECT_EQ(lines_with("связь: приложение вернулось на экран через 8 с — соединения открываются заново (своих 0, "
                       "контактов 1)")
                .size(),
            1u);
  EXPECT_FALSE(postman_cached_conn(node(), peer_->id()).has_value());
}

// Whether an activity signal goes out depends on the connections open at that moment, so
// nothing else may open one: the node runs without presence (whose announcements the
// moving clock sets off, every five minutes), and the postman's own announcement at start,
// which waits on the node's clock, has gone out before the contact exists.
class PostmanActivityTest : public PostmanWithoutPresenceTest {
 protected:
  void SetUp() override {
    PostmanWithoutPresenceTest::SetUp();
    if (HasFatalFailure()) return;
    start_up_announced();
  }
};

// The signal goes over a connection already open, whichever device of the contact holds
// it: here the second, the first being on line but not connected.
TEST_F(PostmanActivityTest, ActivityGoesToTheDeviceWithTheOpenConnection) {
  auto& first = extra_peers_.emplace_back(std::make_unique<testing::ChatPeer>(*rt_));
  const Json first_device = {{"id", first->id()}, {"ticket", p2p::Ticket::format(first->addr())}, {"app", "veko"}};
  add_contact(Json::array({first_device, peer_device()}));
  ASSERT_TRUE(drive(postman_connection(a_->node, peer_->addr(), Json{{"t", "x"}})).has_value());
  ASSERT_TRUE(postman_cached_conn(node(), peer_->id()).has_value());
  EXPECT_EQ(chat_send_activity(node(), "boris", "typing"), std::nullopt);
  ASSERT_TRUE(soon([&] { return kinds_sent("act").size() == 1u; }));
  std::this_thread::sleep_for(100ms);
  for (const Json& r : first->requests()) EXPECT_NE(r.value("t", ""), "act") << r.dump();
  EXPECT_EQ(first->connections(), 0);
}

// A signal is best effort: one the device refuses, or whose connection ends under it,
// leaves no line in the diagnostic log.
TEST_F(PostmanActivityTest, AFailedSignalIsNeverLogged) {
  add_contact();
  peer_->set([](const Json& r) -> std::optional<Json> {
    if (r.value("t", "") == "act" && r.value("what", "") == "typing") return Json{{"error", "занято"}};
    if (r.value("t", "") == "act") return testing::ChatPeer::close_instead();
    return testing::ChatPeer::answer_ok(r);
  });
  ASSERT_TRUE(drive(postman_connection(a_->node, peer_->addr(), Json{{"t", "x"}})).has_value());
  node().env->log_clear();
  EXPECT_EQ(chat_send_activity(node(), "boris", "typing"), std::nullopt);
  ASSERT_TRUE(soon([&] { return kinds_sent("act").size() == 1u; }));
  EXPECT_EQ(chat_send_activity(node(), "boris", "voice"), std::nullopt);
  ASSERT_TRUE(soon([&] { return kinds_sent("act").size() == 2u; }));
  // The closed connection leaves the cache as the failure comes back, just before the
  // task would log it.
  ASSERT_TRUE(soon([&] { return !postman_cached_conn(node(), peer_->id()).has_value(); }));
  std::this_thread::sleep_for(100ms);
  for (const std::string& l : node().env->log_lines()) {
    EXPECT_EQ(l.find("занято"), std::string::npos) << l;
    EXPECT_EQ(l.find("совет"), std::string::npos) << l;
  }
}

TEST_F(PostmanActivityTest, ActivitySignalsKeepTheirLimits) {
  add_contact();
  EXPECT_EQ(chat_send_activity(node(), "boris", "dancing"), "неизвестное действие «dancing»");
  // Nobody heard from yet and no connection: nothing is sent.
  EXPECT_EQ(chat_send_activity(node(), "boris", "typing"), std::nullopt);
  postman_on_contact_online(node(), "boris", peer_->id(), "входящий запрос");
  clock_->advance(300s);
  EXPECT_EQ(chat_send_activity(node(), "boris", "voice"), std::nullopt);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(kinds_sent("act").empty());

  postman_on_contact_online(node(), "boris", peer_->id(), "входящий запрос");
  clock_->advance(299s);
  struct Step {
    int after_s;
    const char* what;
    bool sent;
  } steps[] = {
      {0, "typing", true}, {3, "typing", false}, {2, "typing", true}, {0, "voice", true},
      {0, "none", true},   {0, "none", false},   {0, "video", true},
  };
  size_t want = 0;
  for (const Step& s : steps) {
    clock_->advance(std::chrono::seconds(s.after_s));
    EXPECT_EQ(chat_send_activity(node(), "boris", s.what), std::nullopt);
    if (s.sent) ++want;
    ASSERT_TRUE(soon([&] { return kinds_sent("act").size() == want; })) << s.what;
  }
  std::vector<std::string> whats;
  for (const Json& r : peer_->requests()) {
    if (r.value("t", "") == "act") whats.push_back(r.value("what", ""));
  }
  EXPECT_EQ(whats, (std::vector<std::string>{"typing", "typing", "voice", "none", "video"}));
  // Groups never get one; a first "none" neither.
  EXPECT_EQ(chat_send_activity(node(), "grp-0123456789abcdef0123456789ABCDEF", "typing"), std::nullopt);
  EXPECT_EQ(chat_send_activity(node(), "vera", "none"), std::nullopt);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(kinds_sent("act").size(), want);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST_F(PostmanTest, QueueCheckKicksEachQueuedContactOnceInOrder) {
  // Both are contacts whose device never answers, so both passes are still running when
  // the check comes again.
  add_boris_and_vera();
  peer_->set([](const Json&) -> std::optional<Json> { return std::nullopt; });
  ASSERT_OK(chat_outbox_update(chat(), [](std::vector<Json>& items) {
    items.push_back(Json{{"contact", "vera"}, {"qid", "q1"}, {"req", {{"t", "del"}, {"id", "x"}}}});
    items.push_back(Json{{"contact", "boris"}, {"qid", "q2"}, {"req", {{"t", "del"}, {"id", "y"}}}});
    items.push_back(Json{{"contact", "vera"}, {"qid", "q3"}, {"req", {{"t", "del"}, {"id", "z"}}}});
    items.push_back(Json{{"contact", 5}, {"qid", "q4"}, {"req", {{"t", "del"}}}});
    items.push_back(Json{{"contact", ""}, {"qid", "q5"}, {"req", {{"t", "del"}}}});
    items.push_back(Json{{"qid", "q6"}, {"req", {{"t", "del"}}}});
  }));
  drive(postman_check_queue(a_->node));
  auto started = lines_with("доставка — старт (проверка очереди)");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(started[0].starts_with("vera…"));
  EXPECT_TRUE(started[1].starts_with("boris…"));
  // A second check while both run starts nothing more; an empty id is never kicked.
  drive(postman_check_queue(a_->node));
  postman_kick(node(), "", "пусто", true);
  EXPECT_EQ(lines_with("доставка — старт").size(), 2u);
  PostmanState& st = *postman_state(node());
  std::lock_guard lock(st.kicks_mu);
  EXPECT_EQ(st.kicks.count(""), 0u);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST_F(PostmanTest, SuccessThatLeavesTheQueueInPlaceWaitsInsteadOfLooping) {
  add_contact();
  // The outbox cannot be written once the device has the text (its leaving mark was
  // written): the delivered item stays in it.
  store_->one_at_a_time = true;  // every write through the failing put
  queue_message(Json{{"id", "stuck1"}, {"text", "застрянет"}});
  auto first = std::make_shared<std::atomic<bool>>(true);
  peer_->set([this, first](const Json& r) {
    if (r.value("t", "") == "msg" && first->exchange(false)) store_->refuse_outbox = true;
    return testing::ChatPeer::answer_ok(r);
  });
  postman_kick(node(), "boris", "тест", false);
  ASSERT_TRUE(soon([&] { return !pauses().empty(); }));
  EXPECT_EQ(lines_with("boris…: не доставлено (очередь не изменилась после доставки — запись не удалась) — повтор через 2 с")
                .size(),
            1u);
  // The clock stands still: no second pass, so the device got the message once.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(texts_received().size(), 1u);
  EXPECT_EQ(pauses().size(), 1u);
  // Once the outbox can be written again, the next pass empties it.
  store_->refuse_outbox = false;
  ASSERT_TRUE(until([&] { return outbox_empty(); }, 30));
}


// The boxes' interface as the node has it, but deposits are only recorded: what a failed
// pass hands to holders.
class DepositRecorder final : public PostmanBoxesApi {
 public:
  std::shared_ptr<PostmanBoxesApi> real;
  mutable std::mutex mu;
  mutable std::vector<Json> deposited;
  bool real_deposits = false;  // set before the node starts: the deposits are made, too

  asio::awaitable<void> deposit(Link node, std::string contact, std::vector<Json> items) const override {
    {
      std::lock_guard lock(mu);
      for (const Json& item : items) deposited.push_back(item);
    }
    if (real_deposits) co_await real->deposit(std::move(node), std::move(contact), std::move(items));
  }
  void expire(LinkNode& node) const override { real->expire(node); }
  void done_request(LinkNode& node, const Json& item) const override { real->done_request(node, item); }
  void emit_outbox(LinkNode& node, bool forced) const override { real->emit_outbox(node, forced); }
  bool deposited_msg(std::string_view id) const {
    std::lock_guard lock(mu);
    return std::any_of(deposited.begin(), deposited.end(), [&](const Json& item) {
      return item.contains("msg") && item["msg"].value("id", "") == id;
    });
  }
};

class DepositRecorderFeature final : public Feature {
 public:
  explicit DepositRecorderFeature(std::shared_ptr<DepositRecorder> r) : r_(std::move(r)) {}
  std::string_view name() const override { return "deposit_recorder"; }
  Status attach(FeatureSetup& setup) const override {
    std::shared_ptr<PostmanBoxesApi> before = setup.test_publish_in_place<PostmanBoxesApi>(r_);
    if (before && before != r_) r_->real = std::move(before);
    return {};
  }

 private:
  std::shared_ptr<DepositRecorder> r_;
};

// Edits and removals for everyone of a queued text, made at each moment of its delivery,
// against a contact that answers, holds its answer, drops the connection instead, never
// answers, or whose sender restarts while the text is on its way. Whatever the moment, the
// contact (a device that keeps the first copy of an id, takes an edit of a text it holds
// and a removal) ends with what this side shows, each change reaching it at most once and
// before the text queued after it; a text that had not left gets no request at all.
enum class Change { kEdit1, kEdit2, kDelete };
enum class Moment {
  kQueued,      // before any pass
  kReadNotSent, // a pass read the queue and holds the text before it, this one not yet sent
  kInFlight,    // the contact has the text, its answer held back
  kDelivered,   // answered and recorded
  kRestart,     // the contact has the text, and this side is killed and started again
};
enum class Fate { kAnswered, kConnectionLost, kNoAnswer, kBusy };
struct ChangeCase {
  std::string name;
  Moment moment;
  std::vector<Change> at_moment;      // while the held answer waits (or at the moment)
  Fate fate = Fate::kAnswered;        // of the held request
  std::vector<Change> after_failure;  // in the pause after the failed pass
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// What the change tables share: the contact's and this side's views of the texts, and the
// changes as the user makes them.
class PostmanChangeFixture : public PostmanTest {
 protected:
  void SetUp() override {
    extra_features_.push_back(std::make_shared<DepositRecorderFeature>(deposits_));
    PostmanTest::SetUp();
  }
  static std::map<std::string, std::string> contact_view(const std::vector<Json>& requests) {
    std::map<std::string, std::string> view;
    for (const Json& r : requests) {
      const std::string t = r.value("t", "");
      if (t == "msg") view.emplace(r["msg"].value("id", ""), r["msg"].value("text", ""));
      if (t == "edit" && view.contains(r.value("id", ""))) view[r.value("id", "")] = r.value("text", "");
      if (t == "del") view.erase(r.value("id", ""));
    }
    return view;
  }
  std::map<std::string, std::string> own_view() {
    std::map<std::string, std::string> view;
    for (const Json& m : messages()) {
      if (m.value("out", false)) view.emplace(m.value("id", ""), m.value("text", ""));
    }
    return view;
  }
  int first_request(const std::function<bool(const Json&)>& pred) {
    const auto got = peer_->requests();
    for (size_t i = 0; i < got.size(); ++i) {
      if (pred(got[i])) return static_cast<int>(i);
    }
    return -1;
  }
  void apply(const std::vector<Change>& changes, const std::string& target) {
    for (Change ch : changes) {
      if (ch == Change::kDelete) {
        ASSERT_OK(chat_delete(chat(), "boris", target, true));
      } else {
        const std::string text = ch == Change::kEdit1 ? "исправлен 1" : "исправлен 2";
        ASSERT_OK(chat_edit(chat(), "boris", target, Json{{"text", text}}));
      }
    }
  }
  std::shared_ptr<DepositRecorder> deposits_ = std::make_shared<DepositRecorder>();
};

class PostmanQueuedChangeTest : public PostmanChangeFixture, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(PostmanQueuedChangeTest, TheContactEndsWithWhatThisSideShows) {
  const ChangeCase& c = GetParam();
  add_contact();
  for (int i = 0; i < 3; ++i) {
    queue_message(Json{{"id", fmt::format("m{}", i)}, {"kind", "text"}, {"text", fmt::format("текст {}", i)}});
  }
  // The text that the changes concern, and the one whose answer the device holds back until
  // the changes are made: the text itself, or the one before it in the same pass.
  const std::string target = c.moment == Moment::kReadNotSent ? "m2" : "m1";
  const std::string held = c.moment == Moment::kReadNotSent ? "m0"
                           : c.moment == Moment::kQueued || c.moment == Moment::kDelivered ? ""
                                                                                           : "m1";
  auto arrived = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto once = std::make_shared<std::atomic<bool>>(false);
  const Fate fate = c.fate;
  peer_->set([=](const Json& r) -> std::optional<Json> {
    if (!held.empty() && r.value("t", "") == "msg" && r["msg"].value("id", "") == held && !once->exchange(true)) {
      arrived->set_value();
      (void)released.wait_for(testing::scaled(std::chrono::seconds(20)));
      if (fate == Fate::kConnectionLost) return testing::ChatPeer::close_instead();
      if (fate == Fate::kNoAnswer) return std::nullopt;
      if (fate == Fate::kBusy) return Json{{"error", "занято"}};
    }
    return testing::ChatPeer::answer_ok(r);
  });
  const auto& last_changes = c.after_failure.empty() ? c.at_moment : c.after_failure;
  auto changes_then_later_text = [&](const std::vector<Change>& changes) {
    apply(changes, target);
    if (&changes == &last_changes) {
      ASSERT_OK(send("после"));
    }
  };
  if (c.moment == Moment::kQueued) {
    changes_then_later_text(c.at_moment);
    postman_kick(node(), "boris", "тест", true);
  } else {
    postman_kick(node(), "boris", "тест", true);
    if (c.moment == Moment::kDelivered) {
      ASSERT_TRUE(soon([&] { return outbox().size() == 0 && texts_received().size() == 3; }));
    } else {
      ASSERT_EQ(arrived->get_future().wait_for(testing::scaled(std::chrono::seconds(20))), std::future_status::ready);
    }
    if (c.moment == Moment::kRestart) {
      // Killed while the contact has the text and no answer came: nothing more leaves it.
      restart_a();
      if (::testing::Test::HasFatalFailure()) return;
    }
    changes_then_later_text(c.at_moment);
    if (::testing::Test::HasFatalFailure()) return;
    release->set_value();
    if (!c.after_failure.empty()) {
      ASSERT_TRUE(until([&] { return !pauses().empty(); }, 120));
      changes_then_later_text(c.after_failure);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  ASSERT_TRUE(until([&] { return outbox_empty() && contact_view(peer_->requests()) == own_view(); }, 300))
      << Json(contact_view(peer_->requests())).dump() << "\n" << Json(own_view()).dump() << "\n"
      << Json(peer_->requests()).dump();

  const auto got = peer_->requests();
  const auto is_later = [](const Json& r) { return r.value("t", "") == "msg" && r["msg"].value("text", "") == "после"; };
  for (const char* kind : {"edit", "del"}) {
    auto is_change = [&](const Json& r) { return r.value("t", "") == kind && r.value("id", "") == target; };
    // Each edit is a request of its own: the same words at most once.
    for (const char* text : {"", "исправлен 1", "исправлен 2"}) {
      EXPECT_LE(std::count_if(got.begin(), got.end(),
                              [&](const Json& r) { return is_change(r) && r.value("text", "") == text; }),
                1)
          << kind << " " << Json(got).dump();
    }
    const int change_at = first_request(is_change);
    if (change_at >= 0) {
      EXPECT_LT(change_at, first_request(is_later)) << kind << " " << Json(got).dump();
    }
  }
  const bool deleted_during_pass = std::count(c.at_moment.begin(), c.at_moment.end(), Change::kDelete) > 0;
  const auto any_change = [&](const Json& r) {
    const std::string t = r.value("t", "");
    return (t == "edit" || t == "del") && r.value("id", "") == target;
  };
  if (c.moment == Moment::kQueued || c.moment == Moment::kReadNotSent) {
    // Nothing had left: the queued copy alone carries the change, and the contact sees an
    // unmarked text with the new words (or nothing at all).
    EXPECT_EQ(first_request(any_change), -1) << Json(got).dump();
  } else {
    EXPECT_GE(first_request(any_change), 0) << Json(got).dump();
  }
  if (deleted_during_pass && c.fate != Fate::kAnswered) {
    // What a failed pass hands to holders is the queue after the changes made during it.
    EXPECT_FALSE(deposits_->deposited_msg(target)) << Json(deposits_->deposited).dump();
    EXPECT_TRUE(deposits_->deposited_msg("m2")) << Json(deposits_->deposited).dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, PostmanQueuedChangeTest,
    ::testing::Values(
        ChangeCase{"EditQueued", Moment::kQueued, {Change::kEdit1}},
        ChangeCase{"EditReadNotSent", Moment::kReadNotSent, {Change::kEdit1}},
        ChangeCase{"EditInFlight", Moment::kInFlight, {Change::kEdit1}},
        ChangeCase{"EditDelivered", Moment::kDelivered, {Change::kEdit1}},
        ChangeCase{"DeleteQueued", Moment::kQueued, {Change::kDelete}},
        ChangeCase{"DeleteReadNotSent", Moment::kReadNotSent, {Change::kDelete}},
        ChangeCase{"DeleteInFlight", Moment::kInFlight, {Change::kDelete}},
        ChangeCase{"DeleteDelivered", Moment::kDelivered, {Change::kDelete}},
        ChangeCase{"EditAfterNoAnswer", Moment::kInFlight, {}, Fate::kNoAnswer, {Change::kEdit1}},
        ChangeCase{"DeleteAfterNoAnswer", Moment::kInFlight, {}, Fate::kNoAnswer, {Change::kDelete}},
        ChangeCase{"EditAfterConnectionLost", Moment::kInFlight, {}, Fate::kConnectionLost, {Change::kEdit1}},
        ChangeCase{"DeleteAfterConnectionLost", Moment::kInFlight, {}, Fate::kConnectionLost, {Change::kDelete}},
        ChangeCase{"EditAfterRestart", Moment::kRestart, {Change::kEdit1}},
        ChangeCase{"DeleteAfterRestart", Moment::kRestart, {Change::kDelete}},
        ChangeCase{"TwoEditsAcrossAFailedPass", Moment::kInFlight, {Change::kEdit1}, Fate::kConnectionLost,
                   {Change::kEdit2}},
        ChangeCase{"EditThenDelete", Moment::kInFlight, {Change::kEdit1, Change::kDelete}},
        ChangeCase{"EditThenDeleteAcrossAFailedPass", Moment::kInFlight, {Change::kEdit1}, Fate::kConnectionLost,
                   {Change::kDelete}},
        ChangeCase{"DeleteDuringAFailedPassThatDeposits", Moment::kInFlight, {Change::kDelete}, Fate::kBusy}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// The same changes while a box holder or another own device has the text in hand, against
// the contact above: a holder (a scripted "korvel/box/1" device of another contact) that
// takes the sealed copy of a failed pass, holds its answer when asked, drops what "box_done"
// names and hands what it keeps to the contact; and another own device (scripted) that
// sends its own "edit" or "del" to the contact before this device hears of it through chat
// sync. The contact is away until the row brings it back: it refuses the device list, so
// a pass fails before it takes a text. Whatever the row, the contact ends with what this
// side shows.
enum class Hand {
  kDepositing,   // the change while the holder's answer to the deposit is held back
  kHeld,         // the change once the holder keeps the copy; its "del" reaches the contact first
  kOtherDevice,  // the change made on the other own device while the text is queued here
};
struct HeldCase {
  std::string name;
  Hand hand;
  Change change;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class PostmanHeldChangeTest : public PostmanChangeFixture, public ::testing::WithParamInterface<HeldCase> {
 protected:
  struct Holder {
    std::mutex mu;
    std::map<std::string, Json> held;  // id → the message as sealed
    std::set<std::string> done;        // ids that "box_done" named
    std::atomic<bool> hold_next{false};
    std::promise<void> arrived;
    std::shared_future<void> released;
  };
  void SetUp() override {
    deposits_->real_deposits = true;
    PostmanChangeFixture::SetUp();
    extra_peers_.push_back(std::make_unique<testing::ChatPeer>(*rt_, "korvel/box/1"));
    holder_peer_ = extra_peers_.back().get();
    extra_peers_.push_back(std::make_unique<testing::ChatPeer>(*rt_, "korvel/link/1"));
    own_peer_ = extra_peers_.back().get();
    holder_->released = release_.get_future().share();
    holder_peer_->set([h = holder_](const Json& r) -> std::optional<Json> {
      const std::string t = r.value("t", "");
      if (t == "box_put") {
        const std::string key = "kb";
        auto opened = box_open(ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()), r.value("body", ""));
        if (!opened) return Json{{"error", "неверное сообщение"}};
        {
          std::lock_guard lock(h->mu);
          h->held[r.value("id", "")] = *opened;
        }
        if (h->hold_next.exchange(false)) {
          h->arrived.set_value();
          (void)h->released.wait_for(testing::scaled(std::chrono::seconds(20)));
        }
      }
      if (t == "box_done") {
        std::lock_guard lock(h->mu);
        h->done.insert(r.value("id", ""));
        h->held.erase(r.value("id", ""));
      }
      return Json{{"ok", true}};
    });
    own_peer_->set([](const Json&) -> std::optional<Json> { return Json{{"ok", true}}; });
    // Away: the device list is refused, so a pass takes no text. What the holder or the
    // other own device hands over (marked "via") is always taken.
    peer_->set([this](const Json& r) -> std::optional<Json> {
      if (!online_ && !r.contains("via")) return testing::ChatPeer::close_instead();
      std::lock_guard lock(taken_mu_);
      taken_.push_back(r);
      return testing::ChatPeer::answer_ok(r);
    });
    {
      std::lock_guard lock(node().peers_mu);
      node().peers.push_back(Peer{own_peer_->id(), "Второе", "", p2p::Ticket::format(own_peer_->addr())});
    }
    Json holder_contact{{"id", "hanna"},
                        {"nick", "Ганна"},
                        {"state", "active"},
                        {"key", "kh"},
                        {"devices", Json::array({Json{{"id", holder_peer_->id()},
                                                      {"ticket", p2p::Ticket::format(holder_peer_->addr())},
                                                      {"app", "veko"}}})}};
    Json boris{{"id", "boris"}, {"nick", "Борис"}, {"state", "active"}, {"devices", Json::array({peer_device()})},
               {"key", "kb"}};
    ASSERT_OK(contacts_save(node(), ContactList{boris, holder_contact}));
  }
  void TearDown() override {
    release_once();
    PostmanChangeFixture::TearDown();
  }
  void release_once() {
    if (!released_.exchange(true)) release_.set_value();
  }
  std::vector<Json> taken() {
    std::lock_guard lock(taken_mu_);
    return taken_;
  }
  bool holder_told(const std::string& id) {
    std::lock_guard lock(holder_->mu);
    return holder_->done.contains(id);
  }
  // The holder hands the contact every copy it still keeps.
  void holder_hands_over() {
    std::vector<Json> kept;
    {
      std::lock_guard lock(holder_->mu);
      for (const auto& [id, m] : holder_->held) kept.push_back(m);
    }
    for (const Json& m : kept) {
      ASSERT_OK(holder_peer_->ask(*rt_, peer_->addr(), Json{{"t", "msg"}, {"msg", m}, {"via", "holder"}}));
    }
  }
  bool boxed(const std::string& id) {
    for (const Json& item : outbox()) {
      if (outbox_item_qid(item) == id && item.contains("box")) return true;
    }
    return false;
  }
  // What the other own device does: tells the contact first, then this device by chat sync
  // (the copy a newer stamp than this device's).
  void change_on_other_device(Change change, const std::string& id) {
    Json stored = message(id);
    ASSERT_TRUE(stored.is_object());
    const uint64_t later = stored.value("mts", uint64_t{0}) + 1000;
    Json entry{{"contact", "boris"}};
    Json to_contact;
    if (change == Change::kDelete) {
      to_contact = Json{{"t", "del"}, {"id", id}};
      entry["gone"] = Json{{id, later}};
    } else {
      to_contact = Json{{"t", "edit"}, {"id", id}, {"text", "исправлен на втором"}};
      stored.erase("lts");
      stored["text"] = "исправлен на втором";
      stored["edited"] = later;
      stored["mts"] = later;
      entry["msgs"] = Json::array({stored});
    }
    to_contact["via"] = "own";
    ASSERT_OK(own_peer_->ask(*rt_, peer_->addr(), to_contact));
    auto merged = own_peer_->ask(*rt_, node().endpoint.node_addr(), Json{{"t", "chat_sync"}, {"chats", {entry}}},
                                 "korvel/link/1");
    ASSERT_OK(merged);
    EXPECT_EQ(*merged, (Json{{"ok", true}}));
  }

  testing::ChatPeer* holder_peer_ = nullptr;
  testing::ChatPeer* own_peer_ = nullptr;
  std::shared_ptr<Holder> holder_ = std::make_shared<Holder>();
  std::promise<void> release_;
  std::atomic<bool> released_{false};
  std::atomic<bool> online_{false};
  std::mutex taken_mu_;
  std::vector<Json> taken_;
};

TEST_P(PostmanHeldChangeTest, TheContactEndsWithWhatThisSideShows) {
  const HeldCase& c = GetParam();
  queue_message(Json{{"id", "m1"}, {"kind", "text"}, {"text", "текст 1"}});
  // Old enough to be deposited at the first failed pass.
  clock_->advance(std::chrono::seconds(30));
  if (c.hand == Hand::kOtherDevice) {
    change_on_other_device(c.change, "m1");
    if (::testing::Test::HasFatalFailure()) return;
  } else {
    holder_->hold_next = c.hand == Hand::kDepositing;
    postman_kick(node(), "boris", "тест", true);
    if (c.hand == Hand::kDepositing) {
      ASSERT_EQ(holder_->arrived.get_future().wait_for(testing::scaled(std::chrono::seconds(20))),
                std::future_status::ready);
    } else {
      ASSERT_TRUE(soon([&] { return boxed("m1"); }));
    }
    apply({c.change}, "m1");
    if (::testing::Test::HasFatalFailure()) return;
    release_once();
    if (c.change == Change::kDelete) {
      // Told to drop the copy, by the removal or by the deposit that found the text gone.
      EXPECT_TRUE(soon([&] { return holder_told("m1"); }));
    } else {
      ASSERT_TRUE(soon([&] { return boxed("m1"); }));
    }
    if (c.hand == Hand::kDepositing) {
      holder_hands_over();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  online_ = true;
  postman_kick(node(), "boris", "тест", true);
  ASSERT_TRUE(until([&] { return outbox_empty(); }, 300)) << Json(outbox()).dump();
  if (c.hand == Hand::kHeld) {
    // The contact has the "del"; then the holder's copy comes.
    holder_hands_over();
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_TRUE(until([&] { return contact_view(taken()) == own_view(); }, 60))
      << Json(contact_view(taken())).dump() << "\n" << Json(own_view()).dump() << "\n" << Json(taken()).dump();
}

INSTANTIATE_TEST_SUITE_P(
    Hands, PostmanHeldChangeTest,
    ::testing::Values(HeldCase{"EditWhileDepositing", Hand::kDepositing, Change::kEdit1},
                      HeldCase{"DeleteWhileDepositing", Hand::kDepositing, Change::kDelete},
                      HeldCase{"DeleteHeldTheDelComingFirst", Hand::kHeld, Change::kDelete},
                      HeldCase{"EditOnTheOtherDeviceWhileQueued", Hand::kOtherDevice, Change::kEdit1},
                      HeldCase{"DeleteOnTheOtherDeviceWhileQueued", Hand::kOtherDevice, Change::kDelete}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvel
