// The sender's side between real nodes: holder choice, and a file message for a contact
// whose devices are away, left with the sender's second device and an always-on
// computer of another contact, then fetched by the recipient as the chat-file download
// fetches it.
#include <string>

#include "core/link/device_connect.h"
#include "core/link/device_names.h"
#include "features/chat/chat.h"
#include "features/chat/chat_ports.h"
#include "tests/features/boxes/box_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// One device, a_, asks for holders, and its peers, tree, on-line marks and contacts are written
// straight into its state. A candidate rule can thus be tested without running a node for each
// device involved.
class BoxChoiceTest : public testing::BoxHarness {
 protected:
  void SetUp() override {
    BoxHarness::SetUp();
    a_ = &device("Алик");
  }
  // A paired own device that is only a record: its kind, and whether the connector saw it.
  std::string own(std::string platform, bool headless, bool removed, std::optional<bool> online, bool in_tree = true) {
    const std::string id = nobody();
    LinkNode& n = *a_->node;
    {
      // The two locks are taken one after the other, each in its own scope, so peers_mu is
      // released before topo_mu is locked and they are never held together here.
      std::lock_guard lock(n.peers_mu);
      n.peers.push_back(Peer{id, "x", platform, ""});
    }
    // With in_tree false the device is paired but has no DevRec, which is a different state from a
    // record marked removed.
    if (in_tree) {
      DevRec rec;
      rec.id = id;
      rec.platform = platform;
      rec.headless = headless;
      rec.removed = removed;
      std::lock_guard lock(n.topo_mu);
      n.topo[id] = rec;
    }
    // An empty optional leaves no status entry at all, as for a device never checked; false writes
    // an entry saying that a check found it off line.
    if (online) mark_online(*a_, id, *online);
    return id;
  }
  // Borrowed from the harness, set in SetUp and valid for the length of one test.
  testing::TestDevice* a_ = nullptr;
};

TEST_F(BoxChoiceTest, CandidatesAreOwnDevicesOnLineThenOtherContactsComputers) {
  // The one own device on line is a real one, so the device connector finds it so too.
  auto& second = device("Алик-2");
  pair_in_memory(*a_, second, true);
  ASSERT_TRUE(learn_own_record(*a_, second));
  const std::string good = id_of(second);
  mark_online(*a_, good);
  // From here on each own device misses one condition: an Android, a headless one, a removed one,
  // one never checked, one found off line and one absent from the tree. None may appear among the
  // holders, so a rule that is dropped shows up as an extra entry.
  own("Android", false, false, true);
  own("Linux", true, false, true);
  own("Linux", false, true, true);
  own("Linux", false, false, std::nullopt);
  own("Linux", false, false, false);
  own("Linux", false, false, true, false);
  const std::string shared = nobody(), twice = nobody(), veko = nobody(), phone = nobody(), mine = own_id(*a_->node);
  // The ids overlap on purpose. "shared" belongs to both Carl and Dora, so it is a recipient and
  // no holder; "twice" is listed by Dora and Emil and must come out once; "mine" is the asking
  // device itself. Fred is blocked, and a "mirel" device is not a computer that can hold copies.
  save_contacts(*a_, {
      contact("carl", "Карл", "kc",
              Json::array({Json{{"id", phone}, {"app", "mirel"}, {"wake", {{"id", "w"}, {"key", "k"}}}},
                           Json{{"id", shared}, {"app", "veko"}}})),
      Json{{"id", "dora"}, {"state", "active"}, {"key", "kd"},
           {"devices", Json::array({Json{{"id", twice}, {"app", "veko"}, {"ticket", "t1"}}, Json{{"id", shared}, {"app", "veko"}}})}},
      contact("emil", "Эмиль", "ke", Json::array({Json{{"id", twice}, {"app", "veko"}}, Json{{"id", mine}, {"app", "veko"}},
                                                   Json{{"id", veko}, {"app", "veko"}}, Json{{"id", nobody()}, {"app", "mirel"}}})),
      Json{{"id", "fred"}, {"nick", "Фред"}, {"state", "active"}, {"blocked", true}, {"key", "kf"},
           {"devices", Json::array({Json{{"id", nobody()}, {"app", "veko"}}})}},
  });
  auto t = box_holder_candidates(*a_->node, "carl");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->key, "kc");
  // The order is part of the result: the computer comes before the phone although Carl's record
  // lists the phone first. A missing ticket or wake is given as null, not left out.
  EXPECT_EQ(t->to, (Json::array({Json{{"app", "veko"}, {"id", shared}, {"ticket", nullptr}, {"wake", nullptr}},
                                 Json{{"app", "mirel"}, {"id", phone}, {"ticket", nullptr}, {"wake", {{"id", "w"}, {"key", "k"}}}}})));
  // Own devices lead, then contacts in list order. "twice" keeps Dora's ticket because her record
  // comes first, and she is shown as «?» since her record has no nick.
  std::vector<Json> want{
      Json{{"id", good}, {"ticket", p2p::Ticket::format(*own_device_addr(*a_->node, good))}, {"whose", "свой"}},
      Json{{"id", twice}, {"ticket", "t1"}, {"whose", "контакта «?»"}},
      Json{{"id", veko}, {"ticket", nullptr}, {"whose", "контакта «Эмиль»"}},
  };
  EXPECT_EQ(t->holders, want);

  struct NoResult {
    const char* what;
    Json record;
  };
  // Each record makes the lookup of "gus" fail for its own reason; the last one is complete but
  // belongs to "hal", so the id is simply not found.
  for (const NoResult& r : {NoResult{"no key", Json{{"id", "gus"}, {"state", "active"}, {"devices", Json::array()}}},
                            NoResult{"blocked", Json{{"id", "gus"}, {"state", "active"}, {"key", "k"}, {"blocked", true}}},
                            NoResult{"no record", Json{{"id", "hal"}, {"state", "active"}, {"key", "k"}}}}) {
    save_contacts(*a_, {r.record});
    EXPECT_FALSE(box_holder_candidates(*a_->node, "gus")) << r.what;
  }
  // A contact with a key but no device list is still a result, with nobody to deliver to, unlike
  // the failures above.
  save_contacts(*a_, {Json{{"id", "gus"}, {"state", "active"}, {"key", "k"}}});
  auto bare = box_holder_candidates(*a_->node, "gus");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->to.empty());
}

TEST(BoxRecipientsTest, RecipientListsAreCutAndCleaned) {
  const std::string ok = p2p::SecretKey::generate().public_key().to_hex();
  Json twenty = Json::array();
  // The same id twenty times: repeats are not merged, so the 16 left show the cut alone.
  for (int i = 0; i < 20; ++i) twenty.push_back(Json{{"id", ok}});
  auto cut = box_clean_recipients(twenty);
  ASSERT_OK(cut);
  EXPECT_EQ(cut->size(), 16u);
  Json late = Json::array();
  // The cut comes before the cleaning. The 16 bad entries use up all the places, the valid 17th is
  // never looked at, and the empty result is an error.
  for (int i = 0; i < 16; ++i) late.push_back(Json{{"id", "bad"}});
  late.push_back(Json{{"id", ok}});
  auto none = box_clean_recipients(late);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "нет устройств получателя");

  const std::string ticket = p2p::Ticket::format(p2p::NodeAddr{*p2p::NodeId::parse(ok), std::nullopt, {}});
  // Cleaning works field by field. The first device loses its overlong ticket and its wake record,
  // whose key has a space, and its unknown app becomes empty, yet it stays in the list by its id.
  // The second passes unchanged.
  auto one = box_clean_recipients(Json::array(
      {Json{{"id", ok}, {"app", "Veko"}, {"ticket", std::string(2049, 'e')}, {"wake", {{"id", "w"}, {"key", "a b"}}}},
       Json{{"id", ok}, {"app", "mirel"}, {"ticket", ticket}, {"wake", {{"id", "w_1"}, {"key", "k-2"}}}}}));
  ASSERT_OK(one);
  EXPECT_EQ(*one, (Json::array({Json{{"app", ""}, {"id", ok}},
                                Json{{"app", "mirel"}, {"id", ok}, {"ticket", ticket}, {"wake", {{"id", "w_1"}, {"key", "k-2"}}}}})));
}

TEST(BoxAddressTest, ATicketCountsOnlyForItsOwnDevice) {
  const auto a = p2p::SecretKey::generate().public_key();
  const auto b = p2p::SecretKey::generate().public_key();
  // The socket address makes this value differ from the bare id, so a row can tell whether the
  // ticket was really used.
  p2p::NodeAddr with{b, std::nullopt, {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 4000)}};
  const std::string tb = p2p::Ticket::format(with);
  struct Row {
    Json device;
    std::optional<p2p::NodeAddr> addr;
  };
  // With a valid id, an unreadable ticket or one made for another device is ignored and the bare
  // id remains. Without an id the ticket alone names the device. Only when neither gives a key, as
  // with the numeric id, is there an error.
  const Row rows[] = {
      {Json{{"id", a.to_hex()}, {"ticket", "nonsense"}}, p2p::NodeAddr{a, std::nullopt, {}}},
      {Json{{"id", a.to_hex()}, {"ticket", tb}}, p2p::NodeAddr{a, std::nullopt, {}}},
      {Json{{"id", b.to_hex()}, {"ticket", tb}}, with},
      {Json{{"ticket", tb}}, with},
      {Json{{"ticket", "nonsense"}}, std::nullopt},
      {Json{{"id", 5}}, std::nullopt},
  };
  for (const Row& r : rows) {
    auto got = device_addr_from_json(r.device);
    if (r.addr) {
      ASSERT_OK(got) << r.device.dump();
      EXPECT_EQ(*got, *r.addr) << r.device.dump();
    } else {
      ASSERT_FALSE(got) << r.device.dump();
      EXPECT_EQ(got.error().message(), "неверный ключ устройства");
    }
  }
}

class BoxDepositTest : public testing::BoxHarness {};

TEST_F(BoxDepositTest, AFileMessageGoesToTheSecondOwnDeviceAndAContactsComputerAndIsFetchedWhole) {
  auto& a = device("Алик");
  auto& a2 = device("Алик-2");
  auto& b = device("Борис");
  auto& c = device("Карл");
  ASSERT_OK(comm_profile_put(*a.node, Json{{"id", "alik"}, {"nick", "Алик"}, {"gender", "m"}, {"age", 30}}));
  pair_in_memory(a, a2, true);
  ASSERT_TRUE(learn_own_record(a, a2));
  // A holder takes an own device's copy only from a device its tree knows.
  ASSERT_TRUE(learn_own_record(a2, a));
  const std::string c_id = id_of(c);
  const Json c_device = device_entry(c);
  // Each pair shares one key: "kb" between Alik and Boris, "kc" between Alik and Carl. Boris keeps
  // Carl's copy without having "kc" in his contacts.
  save_contacts(a, {contact("boris", "Борис", "kb", Json::array({device_entry(b)})),
                    contact("carl", "Карл", "kc", Json::array({c_device}))});
  save_contacts(b, {contact("alik", "Алик", "kb", Json::array({device_entry(a)}))});
  save_contacts(c, {contact("alik", "Алик", "kc", Json::array({device_entry(a)}))});
  // With Carl's only device down, direct delivery cannot succeed and the message has to go to
  // holders. His ticket was read from the running node above.
  stop(c);
  // Without this mark the second device would count as never checked and would not be chosen as a
  // holder.
  mark_online(a, id_of(a2));

  ChatState& chat = *chat_of(*a.node);
  std::string plain(600'000, '\0');
  // The i / 1000 term breaks the 256-byte period of i * 7: byte 0 is 0, while byte 1024 is 7168 +
  // 1, stored as 1. A block written at the wrong offset is therefore likely to show in the
  // comparison.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + i / 1000);
  std::filesystem::create_directories(chat_files_out_dir(chat));
  // The file is stored under the message id, "f1", which also names the held copy and enters the
  // check data of each sealed chunk.
  testing::write_file(chat_files_out_dir(chat) / "f1", plain);
  const uint64_t ts = static_cast<uint64_t>(clock_->unix_ms()) - 25'000;
  const Json msg{{"id", "f1"}, {"ts", ts}, {"kind", "file"}, {"out", true}, {"state", "pending"},
                 {"file", {{"name", "a.bin"}, {"size", plain.size()}}}};
  ASSERT_OK(chat_update(chat, "carl", [&](Json& list, uint64_t&, Json&) -> Status {
    list.push_back(msg);
    return {};
  }));
  // The message is needed in both places: the chat keeps the state the test reads back, and the
  // queue holds what is still to be sent.
  ASSERT_OK(chat_outbox_update(chat, [&](std::vector<Json>& items) { items.push_back(Json{{"contact", "carl"}, {"msg", msg}}); }));
  a.node->published<ChatPostmanApi>()->kick(*a.node, "carl", "тест", true);

  auto message = [&] {
    auto doc = chat_load(chat, "carl");
    return doc ? (*doc)["messages"][0] : Json();
  };
  // The clock moves only until the first pass has given up on Carl's stopped computer (its
  // wait is on this clock); the copies go out right after. Moved on while the holders answer,
  // it would end their answers' waits first on a loaded machine and change their order.
  ASSERT_TRUE(until([&] { return !log_with(a, "carl…: устройство ").empty(); }, 1s, 2000));
  // The value is one more than the number of copies taken: two holders give 3, and the test below
  // expects 1 when nobody took one. This wait runs on real time and leaves the manual clock alone.
  ASSERT_TRUE(testing::eventually([&] { return message().value("held", 0) == 3; }, 60s)) << message().dump();
  const Json first = held(a2), second = held(b);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // The own device gets place 0 and the contact's computer place 1. The place delays the wake-ups
  // in box_wake_due_s by 90 s each, so place 3 starts at 270 s, and holders do not all wake a
  // phone at once.
  EXPECT_EQ(first[0]["pos"], 0);
  EXPECT_EQ(second[0]["pos"], 1);
  // The second holder is told of both at its deposit, but the first was served before the second
  // had agreed, so its list grows later and has to be waited for.
  EXPECT_EQ(second[0]["holders"].size(), 2u);
  EXPECT_TRUE(until([&] { return held(a2)[0]["holders"].size() == 2; })) << "the first holder learns of the second";
  const uint64_t size = second[0]["file"]["size"];
  EXPECT_EQ(size, box_sealed_size(plain.size()));
  EXPECT_EQ(first[0]["file"]["size"], size);
  EXPECT_TRUE(second[0]["file"]["ready"].get<bool>());
  // The sealed file made for the upload is gone from the sender once the holders have it.
  EXPECT_FALSE(std::filesystem::exists(a.data() / "chat_files" / "box" / "f1.enc"));
  EXPECT_EQ(log_with(a, "копия на Veko").size(), 2u);
  auto items = chat_outbox_items(chat);
  // Leaving copies with holders does not finish the sending: the item stays queued, now with its
  // holders noted under "box".
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["box"]["holders"].size(), 2u);
  // Taken for the deposit in the write that read it: a later change follows as a request.
  EXPECT_TRUE(outbox_item_leaving(items[0]));

  // The recipient comes back and fetches from the contact's computer, resuming what an
  // earlier cut fetch left.
  start(c);
  const auto partial = c.dir.path() / "a.bin.enc";
  const std::string held_file = testing::read_file(box_file_path(*b.node, "f1"));
  // A true prefix of the held file stands for the cut fetch. fetch_once takes the partial file's
  // length, 100,000, as its starting offset, so a fetch that began elsewhere would fail the byte
  // comparison below.
  testing::write_file(partial, held_file.substr(0, 100'000));
  ASSERT_OK(drive(testing::fetch_once(c.node, addr(b), "f1", partial, "alik", plain.size())));
  const std::string got = testing::read_file(partial);
  EXPECT_EQ(got, held_file);
  // The copy opens under "kc", the key shared with Carl, not under the "kb" of the computer that
  // held it.
  auto opened = testing::open_sealed(got, "f1", "kc");
  ASSERT_OK(opened);
  EXPECT_TRUE(*opened == plain);
  // Fetching alone does not end the holding; this request from the recipient does, and it removes
  // both the list entry and the file.
  EXPECT_OK(ask(c, b, Json{{"t", "box_got"}, {"id", "f1"}}));
  EXPECT_TRUE(held(b).empty());
  EXPECT_FALSE(std::filesystem::exists(box_file_path(*b.node, "f1")));
}

// A holder that has no room takes nothing: the text the deposit took is back in the queue
// unmarked, so a change of it still goes in its copy alone.
TEST_F(BoxDepositTest, ATextNoHolderTookIsBackInTheQueueUnmarked) {
  auto& a = device("Алик");
  auto& b = device("Борис");
  auto& c = device("Карл");
  ASSERT_OK(comm_profile_put(*a.node, Json{{"id", "alik"}, {"nick", "Алик"}, {"gender", "m"}, {"age", 30}}));
  save_contacts(a, {contact("boris", "Борис", "kb", Json::array({device_entry(b)})),
                    contact("carl", "Карл", "kc", Json::array({device_entry(c)}))});
  save_contacts(b, {contact("alik", "Алик", "kb", Json::array({device_entry(a)}))});
  // Boris is the only possible holder, as Alik has no second device here and Carl is the
  // recipient. Reporting no free space makes him refuse, so the whole deposit ends without a copy.
  boxes_of(*b.node).free_space = [](const std::filesystem::path&) { return uint64_t{0}; };
  stop(c);

  ChatState& chat = *chat_of(*a.node);
  const uint64_t ts = static_cast<uint64_t>(clock_->unix_ms()) - 25'000;
  const Json msg{{"id", "t1"}, {"ts", ts}, {"kind", "text"}, {"text", "привет"}, {"out", true}, {"state", "pending"}};
  ASSERT_OK(chat_update(chat, "carl", [&](Json& list, uint64_t&, Json&) -> Status {
    list.push_back(msg);
    return {};
  }));
  ASSERT_OK(chat_outbox_update(chat, [&](std::vector<Json>& items) { items.push_back(Json{{"contact", "carl"}, {"msg", msg}}); }));
  a.node->published<ChatPostmanApi>()->kick(*a.node, "carl", "тест", true);
  ASSERT_TRUE(until([&] { return !log_with(a, "копию не взял (нет места)").empty(); }, 1s, 2000));
  auto message = [&] {
    auto doc = chat_load(chat, "carl");
    return doc ? (*doc)["messages"][0] : Json();
  };
  // The refusal is logged before the deposit has finished, so the queue is read only after the
  // count is written. It is 1 here, for no copies taken.
  ASSERT_TRUE(testing::eventually([&] { return message().value("held", 0) == 1; }, 60s)) << message().dump();
  const auto items = chat_outbox_items(chat);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].contains("box"));
  // After a successful deposit the same check is true, and a later change would follow as a
  // separate request.
  EXPECT_FALSE(outbox_item_leaving(items[0])) << items[0].dump();
}

}  // namespace
}  // namespace korvel
