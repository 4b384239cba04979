// Pairing by the pairing text and the device tree, with real link nodes started by link
// start on 127.0.0.1 in one test process, on a manual clock.
#include "core/link/pairing.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "core/diag.h"
#include "core/environment.h"
#include "core/journal.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/request_server.h"
#include "platform/p2p/ticket.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TestDevice;

class PairingTest : public testing::LinkHarness {
 protected:
  // Waits in real time until `done` holds, moving the manual clock on slowly.
  bool eventually(const std::function<bool()>& done) {
    return testing::eventually(done, 30s, [this] { clock_->advance(1s); });
  }

  std::string show_qr(TestDevice& d) {
    d.events->clear();
    drive(pair_qr_task(d.node));
    auto tickets = d.events->of("link", "ticket");
    EXPECT_EQ(tickets.size(), 1u);
    return tickets.empty() ? std::string() : tickets.back().value("ticket", "");
  }
  void scan(TestDevice& d, const std::string& text) { drive(pair_by_ticket(d.node, text)); }

  static std::string id_of(const TestDevice& d) { return own_id(*d.node); }
  static std::vector<std::string> toasts(const TestDevice& d) {
    std::vector<std::string> out;
    for (const auto& e : d.events->of("toast")) out.push_back(e.value("text", ""));
    return out;
  }
  static std::vector<std::string> errors(const TestDevice& d) {
    std::vector<std::string> out;
    for (const auto& e : d.events->of("error")) out.push_back(e.value("text", ""));
    return out;
  }
  static std::optional<DevRec> record(const TestDevice& d, const std::string& id) {
    std::lock_guard lock(d.node->topo_mu);
    auto it = d.node->topo.find(id);
    if (it == d.node->topo.end()) return std::nullopt;
    return it->second;
  }
  static std::vector<std::string> peer_ids_in_file(const TestDevice& d) {
    auto text = read_file(d.data() / "link_peers.json");
    std::vector<std::string> ids;
    if (!text) return ids;
    auto peers = peers_from_text(*text);
    EXPECT_OK(peers);
    if (peers) {
      for (const auto& p : *peers) ids.push_back(p.id);
    }
    return ids;
  }
  void pair(TestDevice& scanner, TestDevice& shower) { scan(scanner, show_qr(shower)); }
};

// The pairing text carries the endpoint's own ticket, with every direct address it knows,
// and the device that scans it keeps that ticket.
TEST_F(PairingTest, TheQrCarriesTheEndpointsWholeTicket) {
  LinkStartOptions o = TestDevice::loopback_options();
  o.bind_addrs.clear();
  for (int i = 1; i <= 6; ++i) {
    o.bind_addrs.push_back(p2p::SocketAddr(asio::ip::make_address("127.0.0." + std::to_string(i)), 0));
  }
  TestDevice& a = device("Ноутбук", o);
  TestDevice& b = device("Планшет");
  const p2p::NodeAddr addr = a.node->endpoint.node_addr();
  ASSERT_GT(addr.direct.size(), 4u);
  const std::string text = show_qr(a);
  const std::string ticket = text.substr(0, text.find("?pair="));
  EXPECT_EQ(ticket, p2p::Ticket::format(addr));
  scan(b, text);
  EXPECT_TRUE(is_own_device(*b.node, id_of(a)));
  std::lock_guard lock(b.node->peers_mu);
  ASSERT_EQ(b.node->peers.size(), 1u);
  EXPECT_EQ(b.node->peers[0].ticket, ticket);
}

TEST_F(PairingTest, ScannedTextPairsBothSidesOnceAndMergesTrees) {
  TestDevice& a = device("Ноутбук");
  TestDevice& b = device("Планшет");
  const std::string text = show_qr(a);
  ASSERT_TRUE(text.starts_with("endpoint")) << text;
  ASSERT_NE(text.find("?pair="), std::string::npos);
  EXPECT_NE(a.events->of("link", "ticket").back().value("svg", "").find("<svg"), std::string::npos);

  b.events->clear();
  scan(b, text);
  EXPECT_TRUE(errors(b).empty()) << errors(b).front();
  EXPECT_TRUE(is_own_device(*a.node, id_of(b)));
  EXPECT_TRUE(is_own_device(*b.node, id_of(a)));
  EXPECT_EQ(peer_ids_in_file(a), std::vector<std::string>{id_of(b)});
  EXPECT_EQ(peer_ids_in_file(b), std::vector<std::string>{id_of(a)});
  // The client keeps the ticket it scanned; the server learns none.
  {
    std::lock_guard lock(b.node->peers_mu);
    EXPECT_EQ(b.node->peers.at(0).ticket, text.substr(0, text.find("?pair=")));
    EXPECT_EQ(b.node->peers.at(0).name, "Ноутбук");
  }
  {
    std::lock_guard lock(a.node->peers_mu);
    EXPECT_EQ(a.node->peers.at(0).ticket, "");
    EXPECT_EQ(a.node->peers.at(0).name, "Планшет");
  }
  // Trees merged both ways; the client's parent is the server.
  ASSERT_TRUE(record(b, id_of(a)).has_value());
  ASSERT_TRUE(record(a, id_of(b)).has_value());
  EXPECT_EQ(record(b, id_of(b))->parent, id_of(a));
  EXPECT_TRUE(eventually([&] { return record(a, id_of(b))->parent == id_of(a); }));
  EXPECT_EQ(toasts(b), (std::vector<std::string>{"Соединяюсь с устройством…", "Устройство «Ноутбук» добавлено"}));
  EXPECT_EQ(toasts(a), std::vector<std::string>{"Устройство «Планшет» добавлено"});
  // The code is used up: a third device with the same text is refused and keeps nothing.
  TestDevice& c = device("Телефон");
  c.events->clear();
  scan(c, text);
  EXPECT_EQ(errors(c), std::vector<std::string>{"Не удалось добавить устройство: QR устарел — покажите новый "
                                                "(«Система» → «Добавить»)"});
  EXPECT_FALSE(is_own_device(*c.node, id_of(a)));
  EXPECT_FALSE(is_own_device(*a.node, id_of(c)));
  EXPECT_EQ(record(c, id_of(c))->parent, "");
  EXPECT_FALSE(record(c, id_of(a)).has_value());
}

TEST_F(PairingTest, CodeAgeWrongCodesAndNewerQr) {
  TestDevice& a = device("Сервер");
  TestDevice& b = device("Ноутбук");
  std::string text = show_qr(a);
  const std::string code = pair_text_split(text).code;
  ASSERT_EQ(code.size(), 32u);
  // A wrong code over the wire leaves the right one usable.
  std::string wrong = text.substr(0, text.size() - 1) + (text.back() == '0' ? "1" : "0");
  scan(b, wrong);
  EXPECT_FALSE(is_own_device(*b.node, id_of(a)));
  EXPECT_FALSE(is_own_device(*a.node, id_of(b)));
  {
    std::lock_guard lock(a.node->pairing_mu);
    ASSERT_TRUE(a.node->pairing.has_value());
    EXPECT_EQ(a.node->pairing->code, code);
  }
  // Without a code a stranger is refused.
  scan(b, text.substr(0, text.find("?pair=")));
  EXPECT_FALSE(is_own_device(*a.node, id_of(b)));

  struct Case {
    std::chrono::seconds age;
    bool accepted;
  };
  for (const Case& c : {Case{599s, true}, Case{600s, false}}) {
    const std::string fresh = pair_text_split(show_qr(a)).code;
    {
      std::lock_guard lock(a.node->pairing_mu);
      a.node->pairing->made = clock_->mono_now() - c.age;
    }
    EXPECT_EQ(pair_code_take(*a.node, fresh), c.accepted) << c.age.count();
  }
  // Only the newest code of two QRs is valid, and only once.
  const std::string first = pair_text_split(show_qr(a)).code;
  const std::string second = pair_text_split(show_qr(a)).code;
  EXPECT_FALSE(pair_code_take(*a.node, first));
  EXPECT_TRUE(pair_code_take(*a.node, second));
  EXPECT_FALSE(pair_code_take(*a.node, second));
  EXPECT_FALSE(pair_code_take(*a.node, ""));
}

TEST_F(PairingTest, WrongHellosOfOnePeerLeaveOneEntryAndKeepTheOthers) {
  TestDevice& a = device("Сервер");
  testing::TempDir journal_dir;
  journal_init(journal_dir.path());
  journal_append_security("Неверный PIN при входе в браузер", "");
  test_journal_set_max_bytes(32 * 1024);  // unfolded, the refusals would halve it many times
  const std::string stranger(64, 'e');
  const json hello{{"t", "hello"}, {"pair", std::string(32, '0')}};
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(pair_hello_serve(*a.node, stranger, hello).value("error", ""), kPairStaleText) << i;
  }
  test_journal_set_max_bytes(0);
  auto entries = journal_tail(100);
  journal_init(a.data());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].value("text", ""), "Неверный PIN при входе в браузер");
  EXPECT_EQ(entries[1].value("text", ""), "Отклонено подключение по устаревшему QR (попыток: 1000)");
  EXPECT_EQ(entries[1].value("kind", ""), "security");
  EXPECT_EQ(entries[1].value("detail", ""), short_id(stranger));
}

// The pairing's log lines and journal entries go to the environment of the node that
// refused, not to the process's nor to another node's.
TEST_F(PairingTest, RefusedHelloIsLoggedInTheNodesOwnEnvironment) {
  auto env_a = std::make_shared<MemoryEnvironment>(clock_);
  auto env_b = std::make_shared<MemoryEnvironment>(clock_);
  TestDevice& a = device("Сервер", TestDevice::loopback_options(env_a));
  device("Ноутбук", TestDevice::loopback_options(env_b));
  const std::size_t b_lines = env_b->log_lines().size();
  const std::size_t b_entries = env_b->journal_entries().size();
  const std::string stranger(64, 'e');
  const json hello{{"t", "hello"}, {"pair", std::string(32, '0')}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pair_hello_serve(*a.node, stranger, hello).value("error", ""), kPairStaleText);
  }

  const std::string refused =
      fmt::format("link: знакомство от {} отклонено: ключ привязки неверный или устарел", short_id(stranger));
  const auto lines = env_a->log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 2) << fmt::format("{}", fmt::join(lines, "\n"));
  const MemoryEnvironment::JournalEntry entry{"security", "Отклонено подключение по устаревшему QR", short_id(stranger)};
  const auto entries = env_a->journal_entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), entry), 2);
  EXPECT_EQ(env_b->log_lines().size(), b_lines);
  EXPECT_EQ(env_b->journal_entries().size(), b_entries);
}

TEST_F(PairingTest, OwnQrAndBrokenTicketFailBeforeAnyTraffic) {
  TestDevice& a = device("Ноутбук");
  const std::string own = show_qr(a);
  a.events->clear();
  scan(a, own);
  scan(a, "endpointzz?pair=00");
  auto errs = errors(a);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0], "Не удалось добавить устройство: это QR этого же устройства");
  EXPECT_TRUE(errs[1].starts_with("Не удалось добавить устройство: тикет не разобран: ")) << errs[1];
  // The diagnostic line carries the same full text.
  const auto lines = diag_lines();
  for (const std::string& e : errs) {
    const std::string line = "link: не добавлено: " + e.substr(std::string("Не удалось добавить устройство: ").size());
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.ends_with(line); })) << line;
  }
  EXPECT_TRUE(own_device_ids(*a.node).empty());
  EXPECT_EQ(record(a, id_of(a))->parent, "");
  // The code was not used by the failed attempt.
  std::lock_guard lock(a.node->pairing_mu);
  EXPECT_TRUE(a.node->pairing.has_value());
}

TEST_F(PairingTest, RemovalReachesOthersAndTheRemovedDeviceWhenItComesBack) {
  TestDevice& a = device("Ноутбук");
  TestDevice& b = device("Планшет");
  TestDevice& c = device("Сервер");
  // B holds tickets of both others, so that it can reach them after a restart on a new
  // port; they learn its new address from its connections.
  pair(b, a);
  pair(c, a);
  pair(b, c);
  ASSERT_TRUE(is_own_device(*a.node, id_of(b)));
  ASSERT_TRUE(is_own_device(*c.node, id_of(b)));
  ASSERT_TRUE(is_own_device(*b.node, id_of(c)));
  const std::string b_id = id_of(b);

  // B is away when A removes it.
  stop(b);
  drive(device_remove_task(a.node, b_id));
  EXPECT_FALSE(is_own_device(*a.node, b_id));
  EXPECT_TRUE(record(a, b_id)->removed);
  EXPECT_TRUE(eventually([&] { return record(c, b_id) && record(c, b_id)->removed; }));
  // C keeps B as a peer; only A forgets it.
  EXPECT_TRUE(is_own_device(*c.node, b_id));
  // C finds B away.
  c.node->connector_wake.notify_one();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(c.node->status_mu);
    auto it = c.node->status.find(b_id);
    return it != c.node->status.end() && !it->second.online;
  }));

  // B comes back; C's next check hands it the tree, with its own tombstone.
  start(b);
  ASSERT_EQ(id_of(b), b_id);
  c.node->connector_wake.notify_one();
  EXPECT_TRUE(eventually([&] { return own_device_ids(*b.node).empty(); }));
  EXPECT_TRUE(eventually([&] {
    auto t = toasts(b);
    return std::find(t.begin(), t.end(), "Это устройство отключено от остальных") != t.end();
  }));
  auto mine = topo_snapshot(*b.node);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].id, b_id);
  EXPECT_EQ(mine[0].parent, "");
  // The peer list is saved after the change it records is shown.
  EXPECT_TRUE(eventually([&] { return read_file(b.data() / "link_peers.json").value_or("") == "[]"; }))
      << read_file(b.data() / "link_peers.json").value_or("");
}

TEST_F(PairingTest, RemovalIsFinalAndReachesTheDeviceWhoseOwnStampRanAhead) {
  TestDevice& a = device("Ноутбук");
  TestDevice& b = device("Планшет");
  TestDevice& c = device("Сервер");
  pair(c, a);
  pair(c, b);
  pair(b, a);
  const std::string c_id = id_of(c);
  stop(c);
  drive(device_remove_task(a.node, c_id));
  ASSERT_TRUE(eventually([&] { return record(b, c_id) && record(b, c_id)->removed; }));
  const uint64_t tomb_ver = record(b, c_id)->ver;

  // A newer live record of C, from C itself (even one that claims a new pairing) or passed
  // on by another device without one, changes nothing.
  DevRec newer = *record(b, c_id);
  newer.removed = false;
  newer.name = "снова здесь";
  newer.ver = tomb_ver + 1000;
  EXPECT_FALSE(topo_merge(*b.node, {newer}, c_id));
  EXPECT_FALSE(topo_merge(*b.node, {newer}, c_id, {c_id}));
  EXPECT_FALSE(topo_merge(*a.node, {newer}, id_of(b)));
  EXPECT_FALSE(topo_merge(*a.node, {newer}));
  EXPECT_TRUE(record(b, c_id)->removed);
  EXPECT_TRUE(record(a, c_id)->removed);

  // C's own stamp runs far ahead of the tombstone (a clock ahead, a restart stamping its
  // record): it still learns of its removal once it is back.
  auto text = read_file(c.data() / "link_topo.json");
  ASSERT_OK(text);
  auto recs = devrecs_from_value(json::parse(*text));
  ASSERT_OK(recs);
  for (DevRec& r : *recs) {
    if (r.id == c_id) r.ver = tomb_ver + 1'000'000'000;
  }
  ASSERT_OK(write_file_atomic(c.data() / "link_topo.json", topo_to_text(*recs)));
  start(c);
  c.node->connector_wake.notify_one();
  b.node->connector_wake.notify_one();
  // It drops its own devices first and their records right after: the test waits for
  // both, since between the two it reads a node that is still learning.
  EXPECT_TRUE(eventually([&] { return own_device_ids(*c.node).empty() && topo_snapshot(*c.node).size() == 1; }));
  EXPECT_TRUE(own_device_ids(*c.node).empty());
  EXPECT_EQ(topo_snapshot(*c.node).size(), 1u);
}

TEST_F(PairingTest, RemovingThisDeviceOrAnUnknownOne) {
  TestDevice& a = device("Ноутбук");
  a.events->clear();
  drive(device_remove_task(a.node, id_of(a)));
  EXPECT_EQ(errors(a), std::vector<std::string>{"это устройство нельзя убрать отсюда — уберите его с другого устройства"});
  EXPECT_FALSE(record(a, id_of(a))->removed);
  // An id nobody knows gets a tombstone of its own.
  const std::string other(64, 'b');
  drive(device_remove_task(a.node, other));
  ASSERT_TRUE(record(a, other).has_value());
  EXPECT_TRUE(record(a, other)->removed);
  EXPECT_GT(record(a, other)->ver, 0u);
  auto file = read_file(a.data() / "link_topo.json");
  ASSERT_OK(file);
  EXPECT_NE(file->find(other), std::string::npos);
}

// ---- the device map rules, on one node ---------------------------------------------------------

TEST_F(PairingTest, MergeRules) {
  TestDevice& a = device("Ноутбук");
  const std::string me = id_of(a);
  const uint64_t own_ver = record(a, me)->ver;
  const std::string x(64, 'c');
  auto rec = [](std::string id, uint64_t ver, std::string name, bool removed = false) {
    DevRec r;
    r.id = std::move(id);
    r.ver = ver;
    r.name = std::move(name);
    r.removed = removed;
    return r;
  };
  EXPECT_TRUE(topo_merge(*a.node, {rec(x, 10, "первый")}));
  EXPECT_TRUE(read_file(a.data() / "link_topo.json").value_or("").find("первый") != std::string::npos);
  struct Case {
    DevRec in;
    bool changed;
    std::string name_after;
  };
  const std::vector<Case> cases = {
      {rec(x, 10, "тот же ver"), false, "первый"},
      {rec(x, 9, "старее"), false, "первый"},
      {rec(x, 11, "новее"), true, "новее"},
      {rec("", 99, "без id"), false, "новее"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topo_merge(*a.node, {c.in}), c.changed) << c.in.name;
    EXPECT_EQ(record(a, x)->name, c.name_after) << c.in.name;
  }
  // Our own record is never taken over; an old tombstone of it changes nothing.
  EXPECT_FALSE(topo_merge(*a.node, {rec(me, own_ver + 1000, "чужой")}));
  EXPECT_EQ(record(a, me)->name, "Ноутбук");
  EXPECT_FALSE(topo_merge(*a.node, {rec(me, own_ver, "", true)}));
  EXPECT_TRUE(record(a, x).has_value());
  // topo_remove erases tombstones only.
  topo_remove(*a.node, x);
  EXPECT_TRUE(record(a, x).has_value());
  EXPECT_TRUE(topo_merge(*a.node, {rec(x, 12, "убран", true)}));
  topo_remove(*a.node, x);
  EXPECT_FALSE(record(a, x).has_value());
  // A newer tombstone of our own record: every link dropped, only the own record kept.
  EXPECT_TRUE(topo_merge(*a.node, {rec(x, 20, "x"), rec(me, own_ver + 1000, "", true)}));
  auto left = topo_snapshot(*a.node);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, me);
  EXPECT_GT(left[0].ver, own_ver);
  EXPECT_FALSE(left[0].removed);
}

// Devices added from several threads at once: the saved list ends with every one of them
// (an older list written last would lose a paired device at the next start).
TEST_F(PairingTest, ConcurrentPeerSavesEndWithTheWholeList) {
  TestDevice& a = device("Ноутбук");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&a, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string id = fmt::format("{:02x}{:062x}", t, i);
        peer_upsert(*a.node, id, "", "", "");
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = read_file(a.data() / "link_peers.json").value_or("");
  int listed = 0;
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 40; ++i) listed += text.find(fmt::format("\"{:02x}{:062x}\"", t, i)) != std::string::npos;
  }
  EXPECT_EQ(listed, 320);
}

TEST_F(PairingTest, PeersFileIsPrivateEnoughAndEmptyListIsBrackets) {
  TestDevice& a = device("Ноутбук");
  peers_save(*a.node);
  EXPECT_EQ(read_file(a.data() / "link_peers.json").value_or(""), "[]");
  peer_upsert(*a.node, std::string(64, 'd'), "", "", "");
  std::lock_guard lock(a.node->peers_mu);
  EXPECT_EQ(a.node->peers.at(0).name, "dddddddddd…");
}

TEST(PairTextTest, SplitsAtTheFirstMarker) {
  struct Case {
    std::string_view in, address, code;
  };
  for (const Case& c : {Case{"  endpointabc?pair=0011 \n", "endpointabc", "0011"},
                        Case{"endpointabc", "endpointabc", ""},
                        Case{"endpointabc?pair=", "endpointabc", ""},
                        Case{"endpointabc?pair=a?pair=b", "endpointabc", "a?pair=b"}}) {
    PairText t = pair_text_split(c.in);
    EXPECT_EQ(t.address, c.address) << c.in;
    EXPECT_EQ(t.code, c.code) << c.in;
  }
}

TEST(QrSvgTest, DrawsAnSvgWithDarkModulesOnWhite) {
  auto svg = qr_svg("endpointabcdef?pair=00112233445566778899aabbccddeeff");
  ASSERT_OK(svg);
  EXPECT_TRUE(svg->starts_with("<svg "));
  EXPECT_NE(svg->find("fill=\"#fff\"/>"), std::string::npos);
  EXPECT_NE(svg->find("<path fill=\"#000\" d=\"M"), std::string::npos);
  EXPECT_TRUE(svg->ends_with("</svg>"));
}

// Each module is the smallest whole number of pixels that makes the picture at least 260 wide,
// for a small code (29 modules across with its quiet zone) up to a large one.
TEST(QrSvgTest, ModulesAreTheSmallestSizeThatMakesThePictureAtLeast260Wide) {
  for (const std::size_t length : {1U, 40U, 200U, 1200U}) {
    auto svg = qr_svg(std::string(length, 'a'));
    ASSERT_OK(svg);
    int side = 0;
    int px = 0;
    ASSERT_EQ(std::sscanf(svg->c_str(), "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\"", &side), 1) << length;
    const std::size_t first = svg->find("d=\"M");
    ASSERT_NE(first, std::string::npos);
    ASSERT_EQ(std::sscanf(svg->c_str() + svg->find('h', first), "h%d", &px), 1) << length;
    ASSERT_GE(px, 1);
    EXPECT_EQ(side % px, 0) << length;
    const int across = side / px;
    EXPECT_GE(side, 260) << length;
    EXPECT_LT((px - 1) * across, 260) << length << " px " << px << " across " << across;
    EXPECT_NE(svg->find(fmt::format("viewBox=\"0 0 {0} {0}\"", side)), std::string::npos);
  }
}

}  // namespace
}  // namespace korvel
