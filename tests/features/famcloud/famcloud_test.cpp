// The family Cloud's storage node: grants made through the home node's management
// requests of a paired laptop, and member devices talking "korvel/famcloud/1" to it, all
// real nodes over the endpoint on 127.0.0.1; objects sealed by core/file_seal.h.
#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/utf8.h"
#include "core/environment.h"
#include "core/file_seal.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/state_writer.h"
#include "core/qr_read.h"
#include "features/famcloud/famcloud.h"
#include "features/famcloud/famcloud_internal.h"
#include "features/home/home.h"
#include "platform/p2p/ticket.h"
#include "tests/features/famcloud/home_owner.h"
#include "tests/support/link_harness.h"
#include "tests/support/run_program.h"
#include "tests/support/server_process.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::JournalLog;
using testing::TestDevice;
using testing::eventually;
using famcloud::kGiB;

// One member device's connection to the storage node.
struct Member {
  Link node;  // a bare node: an endpoint only
  // One connection serves all requests of a member; each request opens its own bidirectional
  // stream on it, so a refused request does not use up the connection for the next one.
  p2p::Connection conn;
};

// Runs `task` on the workers and waits for it in real time, without moving the clock.
template <typename T>
T run_on(Runtime& rt, asio::awaitable<T> task) {
  // The promise is shared because both this function and the spawned coroutine refer to it, and
  // the future is taken before the spawn so that the wait below has something to hold on to.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  // The task and the promise are passed as parameters, not captured: a lambda coroutine's captures
  // live in the closure object, which is gone after this statement, while its parameters are moved
  // into the coroutine's own frame and last until it ends.
  spawn(
      rt.executor(),
      [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
        p->set_value(co_await std::move(t));
      }(std::move(task), p),
      "test run");
  // This blocks the calling thread, so it belongs on the test's thread and not in a coroutine on
  // the workers that have to finish the task.
  if (f.wait_for(testing::scaled(30s)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not end";
    std::abort();  // the task still refers to this test's state
  }
  return f.get();
}

// One request takes one stream: the JSON head, then the raw bytes if there are any, then the end
// of the sending side, then a single JSON answer. The parameters are taken by value because the
// coroutine runs on other threads after the caller's expression has started it.
asio::awaitable<Result<Json>> exchange(p2p::Connection conn, Json request, std::string bytes) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(std::move(bi).error());
  if (Status s = co_await send_json(bi->first, request); !s) co_return std::unexpected(std::move(s).error());
  if (!bytes.empty()) {
    if (Status s = co_await bi->first.write_all(std::string_view(bytes)); !s) {
      // Refused before the bytes: the node answered and stopped the stream, as members read it.
      auto refused = co_await recv_json(bi->second);
      if (refused) co_return refused;
      co_return std::unexpected(std::move(s).error());
    }
  }
  // Ending the sending side tells the node that no more bytes follow; the receiving half stays
  // open for the answer.
  CO_TRY(bi->first.finish());
  co_return co_await recv_json(bi->second);
}

// A successful "get" answers with a JSON head carrying "size" and then exactly that many raw
// bytes. A refusal is a head without "size"; it comes back as a kRefused error whose text is the
// whole JSON, so a test sees the node's own words.
asio::awaitable<Result<std::string>> fetch(p2p::Connection conn, std::string id) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(std::move(bi).error());
  const Json request{{"t", "get"}, {"id", id}};
  if (Status s = co_await send_json(bi->first, request); !s) co_return std::unexpected(std::move(s).error());
  CO_TRY(bi->first.finish());
  auto head = co_await recv_json(bi->second);
  if (!head) co_return std::unexpected(std::move(head).error());
  if (!head->contains("size")) co_return fail(ErrorKind::kRefused, "{}", head->dump());
  // The length comes from the node's head, so a stream that ends early gives an error here and not
  // a shortened object.
  auto bytes = co_await bi->second.read_exact((*head)["size"].get<std::size_t>());
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  co_return std::string(bytes->begin(), bytes->end());
}

class FamcloudTest : public testing::LinkHarness {
 protected:
  // The order matters: the base harness is set up first, the environment has to exist before
  // home_options() puts it into the start options, and it is marked headless before the home node
  // starts with it. The pairing comes last because it needs both nodes running.
  void SetUp() override {
    LinkHarness::SetUp();
    home_env_ = std::make_shared<MemoryEnvironment>(clock_);
    home_env_->set_headless(true);
    home_ = &device("Дом", home_options());
    owner_ = &device("Ноутбук");
    testing::pair_in_memory(*home_, *owner_, true);
  }

  // Also used to start the home node again after a stop. The same environment goes in each time,
  // so journal and log carry on across a restart, and the disk probe reads disk_free_ at the
  // moment of the call: a test changes the free space by assigning the field, without restarting
  // the node.
  LinkStartOptions home_options() {
    LinkStartOptions o = TestDevice::loopback_options();
    o.env = home_env_;
    o.hooks.probes.disk = [this](const std::filesystem::path&) { return DiskReading{disk_free_, disk_free_ * 2}; };
    return o;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_on(*rt_, std::move(task));
  }

  std::string home_id() const { return own_id(*home_->node); }

  // A management request of the laptop to the home node: its "ev", or the error's text.
  Json cmd(const Json& request) {
    // A refusal is folded into an object with the single member "error", so a test can compare the
    // whole answer with the expected text. An answer without "ev" becomes a JSON null.
    auto answer = drive(home_request(owner_->node, home_id(), request));
    if (!answer) return Json{{"error", answer.error().message()}};
    return answer->value("ev", Json());
  }

  // The contact is built as "fam" plus the fid, the pairing the node accepts for a Family member:
  // "vera" gives "famvera". All grants made here carry the same display name, whatever the fid. On
  // a refusal the check fails and the result is an empty id, which callers can assert on.
  std::string grant(std::string fid, std::uint64_t gb) {
    Json ev = cmd({{"type", "fc_grant"}, {"contact", "fam" + fid}, {"fid", fid}, {"name", "Вера"}, {"quota_gb", gb}});
    EXPECT_EQ(ev.value("kind", ""), "granted") << ev.dump();
    return ev.value("id", "");
  }

  // The key is read straight from the node's memory because the state sent to the owner leaves it
  // out. The lock is needed since the node's own workers use the same list. An unknown grant gives
  // an empty string.
  std::string key_of(const std::string& grant_id) {
    auto& st = famcloud::famcloud_state(*home_->node);
    std::lock_guard lock(st.owner_mu);
    for (const auto& g : st.grants) {
      if (g.id == grant_id) return g.key;
    }
    return {};
  }

  static asio::awaitable<Result<p2p::Connection>> dial(p2p::Endpoint from, p2p::NodeAddr to) {
    co_return co_await from.connect(std::move(to), std::string(kFamcloudAlpn));
  }

  // Takes the node as an argument so that a test can dial from a device it already has, such as
  // the owner's own laptop, as well as from a fresh one.
  Member member_of(Link node) {
    auto c = run(dial(node->endpoint, home_->node->endpoint.node_addr()));
    EXPECT_OK(c);
    // Without the connection the test cannot go on: value() ends it with the failure.
    return Member{node, std::move(c).value()};
  }
  // Each call brings up another node with its own id, so the storage node counts the result as a
  // further device.
  Member new_member() { return member_of(bare_node(false)); }

  // A failure of the stream is reported under "transport" and not under "error", so a broken
  // connection cannot be mistaken for a refusal that a test expects.
  Json ask(Member& m, const Json& request, std::string bytes = {}) {
    auto answer = run(exchange(m.conn, request, std::move(bytes)));
    if (!answer) return Json{{"transport", answer.error().long_text()}};
    return *answer;
  }

  Json activate(Member& m, std::string key, std::string name = "Телефон Веры") {
    return ask(m, {{"t", "activate"}, {"key", std::move(key)}, {"device", {{"kind", "phone"}, {"name", name}}}});
  }

  // The object file of `plain` under `id`, as a member seals it.
  std::string sealed(const std::string& plain, const std::string& id) {
    // The same two work files are reused, so a later call overwrites the earlier one; the sealed
    // bytes are therefore returned as a string. The id takes part in the sealing, so the object
    // has to be stored and opened under that same id.
    testing::write_file(work_.path() / "plain", plain);
    auto n = famcloud_seal_file({work_.path() / "sealed", id, work_.path() / "plain", content_key_});
    EXPECT_OK(n);
    return testing::read_file(work_.path() / "sealed");
  }

  // Inside this folder an object lies as its id plus ".bin", next to the grant's index.json.
  std::filesystem::path grant_folder(const std::string& id) const {
    return home_->node->cloud_dir / ".famcloud" / id;
  }

  Json state() { return cmd({{"type", "fc_state"}}); }

  // Held by the fixture and not by the node, so the journal and log can still be read after the
  // node was stopped and started again.
  std::shared_ptr<MemoryEnvironment> home_env_;
  std::uint64_t disk_free_ = 100 * kGiB;
  TestDevice* home_ = nullptr;
  TestDevice* owner_ = nullptr;
  testing::TempDir work_;
  // Made anew for each test and used on the member's side for sealing and opening; no request to
  // the node carries it.
  SecretKey content_key_ = SecretKey::random();
};

// Answers the node's notices on the member's connection until one that ends the access.
asio::awaitable<void> listen_notice(p2p::Connection c, std::shared_ptr<std::promise<Json>> p) {
  // The promise is set exactly once on either way out: with a null JSON when the connection ends
  // first, or with the "revoked" notice. A test waiting on the future therefore gets a mismatch to
  // report even if the notice does not come.
  for (;;) {
    auto bi = co_await c.accept_bi();
    if (!bi) {
      p->set_value(Json());
      co_return;
    }
    auto n = co_await recv_json(bi->second);
    const Json ok{{"ok", true}};
    (void)co_await send_json_last(bi->first, ok);
    // Other notices, such as "changed", are answered and passed over. The answer goes out before
    // this check, so the final notice gets its "ok" as well.
    if (n && n->value("t", "") == "revoked") {
      p->set_value(*n);
      co_return;
    }
  }
}

// Why the connection ended, or nothing after 20 s.
asio::awaitable<std::optional<p2p::CloseReason>> closed_within(p2p::Connection c) {
  // The limit turns a connection that stays open into an empty optional, which fails the
  // comparison with an expected reason instead of holding up the whole test run.
  auto r = co_await with_timeout(c.closed(), std::chrono::seconds(20));
  if (!r) co_return std::nullopt;
  co_return *r;
}

// Follows one grant through all the places where the owner meets it: the pushed watch event, the
// state on request, the node's file and journal, the code with its picture, and the parts of an
// offer.
TEST_F(FamcloudTest, GrantShowsInTheWatchedStateAndItsCodeReadsBackFromTheQr) {
  // The watch hears only what happens once it is open: the grant comes after that.
  home_watch_start(owner_->node, home_id());
  ASSERT_TRUE(eventually([&] { return owner_->events->index_of("home", "open") >= 0; }));
  const std::string id = grant("vera", 1);
  ASSERT_EQ(id.size(), 16u);
  // All events so far are searched on each try, since a state without grants may have come before
  // the one that shows the new grant.
  ASSERT_TRUE(eventually([&] {
    for (const Json& e : owner_->events->of("home")) {
      const Json ev = e.value("ev", Json());
      if (ev.is_object() && ev.value("type", "") == "fc" && ev.value("kind", "") == "state" && !ev["grants"].empty()) return true;
    }
    return false;
  }));
  Json st = state();
  ASSERT_EQ(st["grants"].size(), 1u);
  const Json& g = st["grants"][0];
  EXPECT_EQ(g["quota"], kGiB);
  EXPECT_EQ(g["used"], 0);
  EXPECT_EQ(g["count"], 0);
  EXPECT_EQ(g["name"], "Вера");
  // The state leaves the key out, while the check on link_famcloud.json below finds it in the
  // node's own file, which is readable and writable by its owner alone (mode 0600).
  EXPECT_FALSE(g.contains("key"));
  EXPECT_EQ(st["node"], true);
  // The free space of the Cloud folder's disk, once that folder is there.
  EXPECT_EQ(st["free"], std::filesystem::exists(home_->node->cloud_dir) ? disk_free_ : 0);
  std::filesystem::create_directories(home_->node->cloud_dir);
  EXPECT_EQ(state()["free"], disk_free_);
  EXPECT_NE(testing::read_file(home_->data() / "link_famcloud.json").find(key_of(id)), std::string::npos);
  EXPECT_EQ(testing::file_mode(home_->data() / "link_famcloud.json"), 0600u);
  EXPECT_EQ(home_env_->journal_entries().back().text, "Облако для Семьи: «Вера» — 1 ГБ");

  Json ticket = cmd({{"type", "fc_ticket"}, {"id", id}});
  const std::string code = ticket.value("code", "");
  // The code is the endpoint ticket followed by "?fc=" and the grant's key of 32 lower-case hex
  // digits; a member needs nothing else to dial the node and activate.
  EXPECT_TRUE(std::regex_match(code, std::regex("endpoint[a-z2-7]+\\?fc=[0-9a-f]{32}"))) << code;
  EXPECT_TRUE(code.ends_with("?fc=" + key_of(id)));
  auto codes = qr_read_picture(ticket.value("svg", ""));
  ASSERT_OK(codes);
  EXPECT_EQ(*codes, std::vector<std::string>{code});

  Json parts = cmd({{"type", "fc_offer_parts"}, {"id", id}});
  // Just the tail from "?fc=" on is compared, so the address part of the two separately made
  // tickets is free to differ.
  EXPECT_EQ(parts["ticket"].get<std::string>().substr(code.find("?fc=")), code.substr(code.find("?fc=")));
  EXPECT_EQ(parts["cloud"], (Json{{"id", id}, {"node_name", "Дом"}, {"quota", kGiB}, {"used", 0}, {"release", false}}));
  EXPECT_EQ(cmd({{"type", "fc_ticket"}, {"id", "0123456789abcdef"}}), (Json{{"error", "такого Облака нет"}}));
}

TEST_F(FamcloudTest, CreateRefusesWithItsTexts) {
  ASSERT_FALSE(grant("vera", 1).empty());
  const std::string quota = "укажите квоту — от 1 ГБ (без ограничения нельзя)";
  // Each case names only the members that differ from a valid request for a second person. The
  // quota cases cover both sides of the range 1 to 100000 and the wrong JSON types: a negative
  // number, a fraction and a string.
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {{{"quota_gb", 0}}, quota},
      {{{"quota_gb", 100001}}, quota},
      {{{"quota_gb", -1}}, quota},
      {{{"quota_gb", 1.5}}, quota},
      {{{"quota_gb", "2"}}, quota},
      {{{"contact", "fa"}}, "Облако выдаётся только члену Семьи"},
      {{{"contact", "xyzlena"}}, "Облако выдаётся только члену Семьи"},
      {{{"fid", ""}}, "Облако выдаётся только члену Семьи"},
      {{{"name", "   "}}, "не указано, кому"},
      {{{"fid", "vera"}, {"contact", "famvera"}, {"name", " Вера Павловна "}},
       "у «Вера Павловна» уже есть Облако на этом узле — измените квоту"},
  };
  for (const auto& c : cases) {
    Json req{{"type", "fc_grant"}, {"contact", "famlena"}, {"fid", "lena"}, {"name", "Лена"}, {"quota_gb", 1}};
    // The case's members replace those of the valid request, so a refusal can come only from what
    // the case changed. The last case goes back to "vera", who already has a grant, and shows that
    // the name in the text is trimmed of its outer spaces.
    req.update(c.args);
    EXPECT_EQ(cmd(req), (Json{{"error", c.error}})) << c.args.dump();
  }
  // 100000 GB passes the range; with the disk too small it meets the free-space rule.
  Json big = cmd({{"type", "fc_grant"}, {"contact", "famlena"}, {"fid", "lena"}, {"name", "Лена"},
                  {"quota_gb", 100000}});
  // The disk probe reports 100 GiB free, so 100000 GB cannot fit; getting this text and not the
  // quota text proves that the range check let the number through.
  EXPECT_NE(big.value("error", "").find("на диске Облака свободно"), std::string::npos) << big.dump();
  // Still the single grant made at the start: none of the refused requests left anything behind.
  EXPECT_EQ(state()["grants"].size(), 1u);

  // A portable device is no storage node: refused before any other check. (Whether this
  // machine counts as one depends on its battery, which a test cannot switch.)
  if (!this_device_is_stationary(*owner_->node)) {
    // Contact, fid, name and quota are all invalid here on purpose; the answer about the device
    // kind shows that this check comes before theirs.
    auto on_laptop = famcloud::grant_create(*owner_->node, "fa", "", "", 0);
    ASSERT_FALSE(on_laptop);
    EXPECT_EQ(on_laptop.error().message(), "Облако для Семьи выдаёт только узел: компьютер, сервер или NAS");
  }
}

// The rule under test: a grant reserves the part of its quota that it has not filled yet, and a
// new quota must fit into the free space less all such reserves of the other grants.
TEST_F(FamcloudTest, FreeSpaceCountsWhatOtherGrantsStillReserve) {
  disk_free_ = 10 * kGiB;
  const std::string other = grant("lena", 8);
  // 3 GiB held by the other grant: 5 GiB of its quota stay reserved.
  famcloud::Index held;
  // One object of 3 GiB exists in the index alone, without a file, which is enough because usage
  // is summed from the index.
  held.blobs["a"] = {3 * kGiB, 1, ""};
  ASSERT_OK(famcloud::index_save(*home_->node, other, held));
  LinkNode& node = *home_->node;
  // Free 10, reserved by the other grant 8 - 3 = 5, so 5 GiB fits exactly while the 6 GiB tried
  // next does not. The refusal names the 5.0 GB that are left.
  EXPECT_OK(famcloud::free_space_check(node, "", 5 * kGiB));
  auto six = famcloud::free_space_check(node, "", 6 * kGiB);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().message(), "на диске Облака свободно 5.0 ГБ — с уже выданными квотами больше не поместится");
  // Its own quota counts only the part above what it holds: 10 GiB needs 7 of the 10.
  EXPECT_OK(famcloud::free_space_check(node, other, 10 * kGiB));
  // The grant needs 14 - 3 = 11 GiB more and the disk has 10. Its own reserve is left out of the
  // sum, otherwise raising a quota would be counted twice.
  EXPECT_FALSE(famcloud::free_space_check(node, other, 14 * kGiB));
  disk_free_ = 4 * kGiB;
  // With 4 GiB free and 5 GiB reserved the difference would be negative; it stops at zero, and
  // does not wrap around to a huge unsigned number.
  auto none = famcloud::free_space_check(node, "", kGiB);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "на диске Облака свободно 0 МБ — с уже выданными квотами больше не поместится");
  // With the Cloud folder unreadable the rule reads the data folder's volume, the state
  // shows 0.
  testing::TempDir kept;
  disk_free_ = 10 * kGiB;
  std::filesystem::rename(node.cloud_dir, kept.path() / "cloud");
  EXPECT_EQ(state()["free"], 0);
  // Even with the other grant's full 8 GiB taken as reserved, 2 of the 10 remain, so 1 GiB fits in
  // any case.
  EXPECT_OK(famcloud::free_space_check(node, "", kGiB));
  // The folder has to be back before the quota request below, because the index saying that 3 GiB
  // are held lies inside it.
  std::filesystem::rename(kept.path() / "cloud", node.cloud_dir);
  EXPECT_EQ(state()["free"], 10 * kGiB);
  disk_free_ = 4 * kGiB;
  // Lowering below what it holds is refused; exactly that much is not the quota rule's concern.
  EXPECT_EQ(cmd({{"type", "fc_quota"}, {"id", other}, {"quota_gb", 2}}),
            (Json{{"error", "занято 3.0 ГБ — квота не может быть меньше"}}));
}

TEST_F(FamcloudTest, MemberStoresObjectsTheNodeCannotRead) {
  const std::string id = grant("vera", 1);
  const std::string key = key_of(id);

  // The owner's own laptop is no member.
  Member own = member_of(owner_->node);
  // The key is right, and the refusal still comes: the node recognises the owner's device by the
  // connection it arrives on.
  EXPECT_EQ(activate(own, key), (Json{{"error", "это ваше устройство — у него своё Облако"}}));

  Member m = new_member();
  // A device that has not activated gets the same "revoked" as one whose access has ended, so a
  // member treats both cases alike.
  EXPECT_EQ(ask(m, {{"t", "list"}}), (Json{{"error", "revoked"}}));
  EXPECT_EQ(activate(m, "0123456789abcdef0123456789abcdef"), (Json{{"error", "Облако забрано или код неверный"}}));
  std::string upper = key;
  // The cast to unsigned char is required: std::toupper has undefined behaviour for a negative
  // char value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Two rules in one request: a key typed in upper case is accepted, and a control character in
  // the device name is replaced by a space, so the escape sequence reaches neither the state nor
  // the journal as one.
  Json act = activate(m, upper, "Телефон\x1b[31m Веры");
  ASSERT_EQ(act.value("ok", false), true) << act.dump();
  EXPECT_EQ(act["cloud"]["quota"], kGiB);
  Json dev = state()["grants"][0]["devices"][0];
  EXPECT_EQ(dev["kind"], "phone");
  EXPECT_EQ(dev["name"], "Телефон [31m Веры");
  EXPECT_EQ(home_env_->journal_entries().back().text, "Облако для Семьи: «Вера» подключил «Телефон [31m Веры»");

  const std::string marker = "ОТМЕТКА-семейного-облака-7731";
  // The marker stands at both ends with 300000 bytes between, so the later search would notice a
  // beginning or an end that was stored unsealed.
  const std::string plain = marker + std::string(300'000, 'z') + marker;
  const std::string object_id = "0123456789abcdef0123456789abcdef";
  const std::string object = sealed(plain, object_id);
  const std::string meta = famcloud_seal_meta(content_key_, object_id, Json{{"name", "Тайный-отпуск.jpg"}}).value();
  Json put = ask(m, {{"t", "put"}, {"id", object_id}, {"size", object.size()}, {"meta", meta}}, object);
  ASSERT_EQ(put.value("ok", false), true) << put.dump();
  // The quota is charged with the size of the sealed object, not with that of the plain text,
  // since the sealed bytes are what the node stores.
  EXPECT_EQ(put["cloud"]["used"], object.size());

  Json list = ask(m, {{"t", "list"}});
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["id"], object_id);
  EXPECT_EQ(list["items"][0]["size"], object.size());
  EXPECT_EQ(list["items"][0]["meta"], meta);
  auto opened = famcloud_open_meta(content_key_, object_id, list["items"][0]["meta"].get<std::string>());
  ASSERT_OK(opened);
  EXPECT_EQ((*opened)["name"], "Тайный-отпуск.jpg");
  EXPECT_EQ(ask(m, {{"t", "stats"}})["count"], 1);

  auto got = run(fetch(m.conn, object_id));
  ASSERT_OK(got);
  // What comes back is byte for byte what was sent; opening it needs the object's id and the
  // content key, both on the member's side.
  EXPECT_EQ(*got, object);
  testing::write_file(work_.path() / "got.bin", *got);
  ASSERT_OK(famcloud_open_to_file(work_.path() / "got.bin", work_.path() / "out" / "file.txt", object_id,
                                  content_key_));
  EXPECT_EQ(testing::read_file(work_.path() / "out" / "file.txt"), plain);
  // An id in a form that no stored object can have reads as a missing file for "get", whereas
  // "put" below names the bad form.
  EXPECT_EQ(ask(m, {{"t", "get"}, {"id", "ABC"}}), (Json{{"error", "файла нет"}}));

  // Nothing the node keeps shows the content or the name.
  const std::string home_dirs =
      (home_->node->cloud_dir.string() + " " + home_->data().string());
  // The option -a makes grep search binary files as text. Its exit status is 1 when nothing
  // matched and 2 on an error, so the check for 1 also proves that the search itself worked.
  auto grep = testing::run_program_status({"grep", "-r", "-l", "-a", "-e", marker, "-e", "Тайный-отпуск",
                                           home_->node->cloud_dir.string(), home_->data().string()});
  ASSERT_TRUE(grep);
  EXPECT_EQ(grep->status, 1) << grep->out;
  EXPECT_EQ(grep->out, "") << home_dirs;

  EXPECT_EQ(ask(m, {{"t", "GET"}}), (Json{{"error", "неизвестный запрос «GET»"}, {"code", "unknown_request"}}));
  // A request that is not a JSON object is answered like one with an empty name; the connection
  // stays usable, as the following requests show.
  EXPECT_EQ(ask(m, Json::array()), (Json{{"error", "неизвестный запрос «»"}, {"code", "unknown_request"}}));
  EXPECT_EQ(ask(m, {{"t", "put"}, {"id", "Bad.Name"}, {"size", 1}}), (Json{{"error", "неверное имя объекта"}}));
  // One byte more than 96 KiB (98304). The description is refused from the head, although no
  // object bytes are sent at all.
  EXPECT_EQ(ask(m, {{"t", "put"}, {"id", "x"}, {"size", 1}, {"meta", std::string(98'305, 'm')}}),
            (Json{{"error", "описание файла слишком большое"}}));
  EXPECT_EQ(ask(m, {{"t", "meta"}, {"id", "nothing"}, {"meta", "x"}}), (Json{{"error", "файла нет"}}));
  // The node takes the new description as it is, without opening or checking it: this one was not
  // sealed with the content key.
  EXPECT_EQ(ask(m, {{"t", "meta"}, {"id", object_id}, {"meta", "bmV3"}}), (Json{{"ok", true}}));
  EXPECT_EQ(ask(m, {{"t", "list"}})["items"][0]["meta"], "bmV3");
}

TEST_F(FamcloudTest, TheEleventhDeviceIsRefusedAndAKnownOneStillAttaches) {
  const std::string id = grant("vera", 1);
  {
    auto& st = famcloud::famcloud_state(*home_->node);
    std::lock_guard lock(st.owner_mu);
    // Nine devices are put straight into the grant, each with a distinct id of 64 hex digits, so
    // that only two real nodes are needed to reach the limit of ten. The inner block frees the
    // lock before a member activates, since the node needs the same list for that.
    for (int i = 0; i < 9; ++i) st.grants[0].devices.push_back({fmt::format("{:064x}", i), "computer", "", 1, 1});
  }
  Member tenth = new_member();
  ASSERT_EQ(activate(tenth, key_of(id)).value("ok", false), true);
  Member eleventh = new_member();
  EXPECT_EQ(activate(eleventh, key_of(id)), (Json{{"error", "к этому Облаку подключено уже 10 устройств"}}));
  const std::size_t journaled = home_env_->journal_entries().size();
  // The device is already on the list, so the full count does not matter to it. The unchanged
  // journal length shows that attaching again is not recorded as a new device.
  EXPECT_EQ(activate(tenth, key_of(id)).value("ok", false), true);
  EXPECT_EQ(home_env_->journal_entries().size(), journaled);
}

TEST_F(FamcloudTest, QuotaReleaseAndTheLastDeletionEndTheGrant) {
  const std::string id = grant("vera", 1);
  Member m = new_member();
  ASSERT_EQ(activate(m, key_of(id)).value("ok", false), true);
  // Make the quota small enough to fill: the grant's record holds bytes.
  {
    auto& st = famcloud::famcloud_state(*home_->node);
    std::lock_guard lock(st.owner_mu);
    // Set in memory because the management requests count in whole GB, with 1 as the smallest. All
    // sums below are against these 1000 bytes.
    st.grants[0].quota = 1000;
  }
  const std::string a(600, 'a');
  EXPECT_EQ(ask(m, {{"t", "put"}, {"id", "a"}, {"size", 600}}, a).value("ok", false), true);
  // 600 + 401 = 1001 is one byte too many; the 400 bytes tried next bring the sum to exactly 1000,
  // which is allowed.
  EXPECT_EQ(ask(m, {{"t", "put"}, {"id", "b"}, {"size", 401}}, std::string(401, 'b')), (Json{{"error", "quota"}}));
  EXPECT_EQ(ask(m, {{"t", "put"}, {"id", "b"}, {"size", 400}}, std::string(400, 'b'))["cloud"]["used"], 1000);
  // A replacement counts only the difference: a at 500 leaves room for b... at exactly 1000.
  EXPECT_EQ(ask(m, {{"t", "put"}, {"id", "a"}, {"size", 601}}, std::string(601, 'a')), (Json{{"error", "quota"}}));
  // The old size is taken off before the new one is added: 1000 - 600 + 500 = 900. With 601 bytes,
  // just above, the same sum gave 1001 and was refused, and the stored object stayed.
  EXPECT_EQ(ask(m, {{"t", "put"}, {"id", "a"}, {"size", 500}}, std::string(500, 'A'))["cloud"]["used"], 900);
  auto got = run(fetch(m.conn, "a"));
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::string(500, 'A'));
  // Extra bytes after the announced size do not change the object.
  EXPECT_EQ(ask(m, {{"t", "put"}, {"id", "e"}, {"size", 1}}, "zzz")["cloud"]["used"], 901);
  // The announced size decides: of the three bytes sent the first is kept, and the usage grew by
  // one, from 900 to 901.
  EXPECT_EQ(testing::read_file(grant_folder(id) / "e.bin"), "z");

  Json rel = cmd({{"type", "fc_release"}, {"id", id}});
  // "done" is false because the grant still holds a, b and e. From here on uploads are refused
  // while deletions go on, and the deletion that empties the grant ends it.
  EXPECT_EQ(rel, (Json{{"type", "fc"}, {"kind", "release"}, {"id", id}, {"done", false}}));
  EXPECT_EQ(ask(m, {{"t", "put"}, {"id", "c"}, {"size", 1}}, "c"),
            (Json{{"error", "владелец узла просит освободить место — новые файлы не принимаются"}}));

  // The member hears of it on its own connection when the last object goes.
  auto notice = std::make_shared<std::promise<Json>>();
  // Has to be running before the deletions, since the notice arrives on a stream that the node
  // opens and somebody must accept and answer it.
  spawn(rt_->executor(), listen_notice(m.conn, notice), "member notices");
  Json del = ask(m, {{"t", "del"}, {"ids", {"a", "b", "nothing", "../x"}}});
  // Two of the four ids exist. The unknown one and the one with a path in it are passed over
  // without failing the request or counting.
  EXPECT_EQ(del["deleted"], 2);
  EXPECT_FALSE(del.contains("revoked"));
  del = ask(m, {{"t", "del"}, {"ids", {"e"}}});
  // With e gone the usage falls to 0 while a release is pending, so this answer itself tells the
  // member that the access has ended. The notice, the close of the connection and the removal of
  // the folder follow from the same deletion.
  EXPECT_EQ(del["revoked"], true);
  EXPECT_EQ(del["cloud"]["used"], 0);
  auto f = notice->get_future();
  ASSERT_EQ(f.wait_for(testing::scaled(20s)), std::future_status::ready);
  EXPECT_EQ(f.get(), (Json{{"id", id}, {"t", "revoked"}}));
  auto closed = run(closed_within(m.conn));
  EXPECT_EQ(closed, p2p::CloseReason(p2p::ApplicationClosed{0, "revoked"}));
  EXPECT_FALSE(std::filesystem::exists(grant_folder(id)));
  EXPECT_TRUE(state()["grants"].empty());
  EXPECT_EQ(home_env_->journal_entries().back().text, "Облако для Семьи: у «Вера» забрано");
}

// Answers every notice on the member's connection and keeps them, until it ends.
asio::awaitable<void> keep_notices(p2p::Connection c, std::shared_ptr<testing::EventLog> log) {
  // Runs until the connection ends. The log is shared with the test, which reads it while this
  // loop still adds; a notice is added after its answer went out, so tests wait for the count and
  // do not read it at once.
  for (;;) {
    auto bi = co_await c.accept_bi();
    if (!bi) co_return;
    auto n = co_await recv_json(bi->second);
    const Json ok{{"ok", true}};
    (void)co_await send_json_last(bi->first, ok);
    if (n) log->add(n->dump());
  }
}

TEST_F(FamcloudTest, OwnerChangesReachTheAttachedDevices) {
  const std::string id = grant("vera", 1);
  Member m = new_member();
  Member other = new_member();
  ASSERT_EQ(activate(m, key_of(id)).value("ok", false), true);
  // An empty device name is allowed; the journal then shows the short form of the device's id in
  // its place.
  ASSERT_EQ(activate(other, key_of(id), "").value("ok", false), true);
  EXPECT_EQ(home_env_->journal_entries().back().text,
            "Облако для Семьи: «Вера» подключил «" + short_id(own_id(*other.node)) + "»");
  auto notices = std::make_shared<testing::EventLog>();
  spawn(rt_->executor(), keep_notices(m.conn, notices), "member notices");
  const std::string changed = Json{{"id", id}, {"t", "changed"}}.dump();
  auto count = [&] { return notices->texts().size(); };

  EXPECT_EQ(cmd({{"type", "fc_quota"}, {"id", id}, {"quota_gb", 2}})["grants"][0]["quota"], 2 * kGiB);
  // Waiting for the first notice before the next command keeps the two apart, so the count of 2
  // below can be reached only through the second change.
  ASSERT_TRUE(eventually([&] { return count() == 1; }, 20s));
  EXPECT_EQ(home_env_->journal_entries().back().text, "Облако для Семьи: «Вера» — квота 2 ГБ");
  // Withdrawing a request that was never made still tells the devices.
  EXPECT_EQ(cmd({{"type", "fc_release_cancel"}, {"id", id}})["grants"][0]["release"], false);
  ASSERT_TRUE(eventually([&] { return count() == 2; }, 20s));
  EXPECT_EQ(notices->texts(), (std::vector<std::string>{changed, changed}));

  // A device leaving keeps the objects; one that belongs to no grant is told ok too.
  EXPECT_EQ(ask(other, {{"t", "leave"}}), (Json{{"ok", true}}));
  EXPECT_EQ(home_env_->journal_entries().back().text, "Облако для Семьи: «Вера» отключил устройство");
  // The second "leave" comes from a device that is on no list any more, and is answered the same
  // way, so a member may repeat it after a lost answer.
  EXPECT_EQ(ask(other, {{"t", "leave"}}), (Json{{"ok", true}}));
  EXPECT_EQ(ask(other, {{"t", "stats"}}), (Json{{"error", "revoked"}}));

  // Detaching the device: a last notice, then its connection closes.
  Json after = cmd({{"type", "fc_device"}, {"id", id}, {"dev", own_id(*m.node)}});
  EXPECT_TRUE(after["grants"][0]["devices"].empty()) << after.dump();
  auto closed = run(closed_within(m.conn));
  EXPECT_EQ(closed, p2p::CloseReason(p2p::ApplicationClosed{0, "revoked"}));
  // The member is told of the detaching by "changed" and not by "revoked": the grant itself goes
  // on without this device. The word "revoked" appears only as the reason of the close.
  EXPECT_EQ(notices->texts().back(), changed);

  // An empty grant asked for its space goes at once.
  EXPECT_EQ(cmd({{"type", "fc_release"}, {"id", id}}),
            (Json{{"type", "fc"}, {"kind", "release"}, {"id", id}, {"done", true}}));
  EXPECT_TRUE(state()["grants"].empty());
  // The release above found no objects and ended the grant in the same request, so its id is now
  // unknown, as for a grant that was never made.
  EXPECT_EQ(cmd({{"type", "fc_release"}, {"id", id}}), (Json{{"error", "такого Облака нет"}}));
}

TEST_F(FamcloudTest, StealthClosesEveryConnection) {
  ASSERT_FALSE(grant("vera", 1).empty());
  {
    std::lock_guard lock(home_->node->sec_mu);
    // Stealth is switched on directly in the node's security state, under the lock that guards it,
    // without going through a management request.
    home_->node->sec.stealth = Stealth{.since = 1};
  }
  ASSERT_TRUE(home_->node->stealth_is_on());
  Member m = new_member();
  // The dial itself succeeds, as member_of() checks; the node closes the connection afterwards.
  // The code 1 tells this case from an ended access, which closes with 0.
  auto closed = run(closed_within(m.conn));
  EXPECT_EQ(closed, p2p::CloseReason(p2p::ApplicationClosed{1, "stealth"}));
}

TEST_F(FamcloudTest, ABrokenIndexRefusesChangesAndStays) {
  const std::string id = grant("vera", 1);
  Member m = new_member();
  ASSERT_EQ(activate(m, key_of(id)).value("ok", false), true);
  ASSERT_EQ(ask(m, {{"t", "put"}, {"id", "a"}, {"size", 3}}, "abc").value("ok", false), true);
  // Valid JSON, but the entry has no "size", and an index entry does not read without one.
  const std::string broken = R"({"blobs":{"a":{"ts":1}}})";
  testing::write_file(grant_folder(id) / "index.json", broken);
  // Reading and changing part ways here: a list or a usage figure is answered as if the index were
  // empty, while put, meta and del are refused. Treating it as empty on a write would replace the
  // file and lose the record of the objects already there.
  EXPECT_EQ(ask(m, {{"t", "list"}}), (Json{{"items", Json::array()}}));
  EXPECT_EQ(state()["grants"][0]["used"], 0);
  const Json refused{{"error", "список файлов этого Облака повреждён — изменения не принимаются"}};
  EXPECT_EQ(ask(m, {{"t", "put"}, {"id", "b"}, {"size", 1}}, "b"), refused);
  EXPECT_EQ(ask(m, {{"t", "meta"}, {"id", "a"}, {"meta", "x"}}), refused);
  EXPECT_EQ(ask(m, {{"t", "del"}, {"ids", {"a"}}}), refused);
  // The file keeps its exact bytes and the object stays on the disk, so the damage does not grow
  // through refused requests.
  EXPECT_EQ(testing::read_file(grant_folder(id) / "index.json"), broken);
  EXPECT_TRUE(std::filesystem::exists(grant_folder(id) / "a.bin"));
}

TEST_F(FamcloudTest, AWriteThatFailsOnAFileAnswersWithoutALocalPath) {
  const std::string id = grant("vera", 1);
  Member m = new_member();
  ASSERT_EQ(activate(m, key_of(id)).value("ok", false), true);
  // A file where the grant's folder goes: every write into it fails.
  std::filesystem::remove_all(grant_folder(id));
  // The parent is created explicitly because the plain file written next needs it, whatever
  // remove_all() found to remove.
  std::filesystem::create_directories(grant_folder(id).parent_path());
  testing::write_file(grant_folder(id), "kein Ordner");
  // Emptied just before the request, so the line searched for below can come only from this
  // upload.
  home_env_->log_clear();
  const Json put = ask(m, {{"t", "put"}, {"id", "a"}, {"size", 3}}, "abc");
  EXPECT_EQ(put, (Json{{"error", "не создать папку Облака"}}));
  const std::string folder = path_to_text(grant_folder(id));
  // The answer goes to another person's device, so it must carry no path of this machine; a slash
  // anywhere in it would betray one.
  EXPECT_EQ(put.dump().find('/'), std::string::npos) << put.dump();
  // The whole chain, with the path, is the log's.
  const auto lines = home_env_->log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("famcloud: запрос от") != std::string::npos && l.find(folder) != std::string::npos;
  })) << fmt::format("{}", fmt::join(lines, "\n"));
}

// A list of files the disk does not take: the upload that needed it is refused with the
// list's own words, the object it would have replaced is back, and the list is as it was.
TEST_F(FamcloudTest, AListThatIsNotSavedUndoesTheUpload) {
  const std::string id = grant("vera", 1);
  Member m = new_member();
  ASSERT_EQ(activate(m, key_of(id)).value("ok", false), true);
  ASSERT_EQ(ask(m, {{"t", "put"}, {"id", "a"}, {"size", 3}}, "abc").value("ok", false), true);
  const std::string list = testing::read_file(grant_folder(id) / "index.json");
  // The fault is chosen by file name, so the object's own file is still written and replaced; the
  // failure comes at the later step, when the index is saved.
  test_state_file_fault([](const std::filesystem::path& p) { return p.filename() == "index.json"; });
  const Json put = ask(m, {{"t", "put"}, {"id", "a"}, {"size", 4}}, "abcd");
  const Json meta = ask(m, {{"t", "meta"}, {"id", "a"}, {"meta", "x"}});
  // The fault is lifted before any result is checked, and no assertion that could leave the test
  // stands between setting and lifting it, so it cannot stay behind for later work.
  test_state_file_fault({});
  EXPECT_EQ(put, (Json{{"error", "не записать список файлов"}}));
  EXPECT_EQ(meta, (Json{{"error", "не записать список файлов"}}));
  EXPECT_EQ(testing::read_file(grant_folder(id) / "index.json"), list);
  // The three old bytes, not the four new ones: the replaced object was brought back, so the file
  // again agrees with the size in the unchanged index.
  EXPECT_EQ(testing::read_file(grant_folder(id) / "a.bin"), "abc");
  EXPECT_EQ(ask(m, {{"t", "list"}})["items"].size(), 1u);
}

TEST_F(FamcloudTest, RestartKeepsObjectsSweepsLeftoversAndSetsABrokenStateAside) {
  const std::string id = grant("vera", 1);
  Member m = new_member();
  ASSERT_EQ(activate(m, key_of(id)).value("ok", false), true);
  const std::string object = sealed("первый файл", "first");
  ASSERT_EQ(ask(m, {{"t", "put"}, {"id", "first"}, {"size", object.size()}}, object).value("ok", false), true);
  // What a run killed during a second upload leaves behind.
  testing::write_file(grant_folder(id) / "second.part0badc0de", "half");
  // Leftovers of three kinds are planted: a partly received object and two temporary names of the
  // index. None of them is listed in the index, so the sweep at the start can remove them without
  // touching "first".
  testing::write_file(grant_folder(id) / "index.json.part", "{");
  testing::write_file(grant_folder(id) / ".index.json.tmp-99999999-1", "{");

  stop(*home_);
  start(*home_, home_options());
  // The pairing is made again after each start, because state() goes through the owner's laptop.
  testing::pair_in_memory(*home_, *owner_, true);
  EXPECT_FALSE(std::filesystem::exists(grant_folder(id) / "second.part0badc0de"));
  EXPECT_FALSE(std::filesystem::exists(grant_folder(id) / "index.json.part"));
  EXPECT_FALSE(std::filesystem::exists(grant_folder(id) / ".index.json.tmp-99999999-1"));
  Member again = new_member();
  ASSERT_EQ(activate(again, key_of(id)).value("ok", false), true);
  Json list = ask(again, {{"t", "list"}});
  ASSERT_EQ(list["items"].size(), 1u);
  auto got = run(fetch(again.conn, "first"));
  ASSERT_OK(got);
  EXPECT_EQ(*got, object);
  // The first device was kept in the file over the restart, and the new node that attached
  // afterwards is the second.
  EXPECT_EQ(state()["grants"][0]["devices"].size(), 2u);

  // A state file that does not read is moved aside and the node starts without grants.
  stop(*home_);
  // This grant has no "key", which is required, so the file as a whole does not read, although its
  // JSON is well formed.
  testing::write_file(home_->data() / "link_famcloud.json", R"({"grants":[{"id":"0123456789abcdef","quota":1}]})");
  start(*home_, home_options());
  testing::pair_in_memory(*home_, *owner_, true);
  EXPECT_TRUE(state()["grants"].empty());
  bool aside = false;
  for (const auto& e : std::filesystem::directory_iterator(home_->data())) {
    // The name after the prefix varies, so the folder is searched for the beginning of the name.
    aside = aside || e.path().filename().string().starts_with("link_famcloud.json.broken-");
  }
  EXPECT_TRUE(aside);

  // A grant id that could leave its folder makes the file unreadable too.
  stop(*home_);
  // All required members are present this time, so the id alone is at fault: it becomes a folder
  // name below ".famcloud", and the dots would lead out of it.
  testing::write_file(home_->data() / "link_famcloud.json",
                      R"({"grants":[{"id":"../../../../tmp","quota":1,"key":"0123456789abcdef0123456789abcdef"}]})");
  start(*home_, home_options());
  testing::pair_in_memory(*home_, *owner_, true);
  EXPECT_TRUE(state()["grants"].empty());
}

// Sends a "put" with only `sent` of its `size` bytes and leaves the stream open.
asio::awaitable<Status> put_part(p2p::Connection conn, std::string id, std::uint64_t size, std::string sent,
                                 std::shared_ptr<std::optional<p2p::BiStream>> keep) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(std::move(bi).error());
  const Json request{{"t", "put"}, {"id", id}, {"size", size}, {"meta", ""}};
  if (Status s = co_await send_json(bi->first, request); !s) co_return s;
  if (Status s = co_await bi->first.write_all(std::string_view(sent)); !s) co_return s;
  // The stream is handed to the caller's holder, since destroying it at the end of this coroutine
  // would end the upload; the node has to go on waiting for the remaining bytes.
  keep->emplace(std::move(*bi));
  co_return Status{};
}

// The owner's laptop and its headless home node as real programs; the member is a node of
// this test process.
class FamcloudServerTest : public testing::LinkHarness {
 protected:
  // Without a node a new one is made; with one the same device dials again, which is how a test
  // comes back as a known member. A failed dial is reported and gives an empty optional.
  std::optional<Member> connect(const p2p::NodeAddr& addr, Link node = nullptr) {
    if (!node) node = bare_node(false);
    auto c = run_on(*rt_, dial_famcloud(node->endpoint, addr));
    EXPECT_OK(c);
    if (!c) return std::nullopt;
    return Member{node, *c};
  }
  Json ask(Member& m, const Json& request, std::string bytes = {}) {
    auto answer = run_on(*rt_, exchange(m.conn, request, std::move(bytes)));
    if (!answer) return Json{{"transport", answer.error().long_text()}};
    return *answer;
  }
  static asio::awaitable<Result<p2p::Connection>> dial_famcloud(p2p::Endpoint from, p2p::NodeAddr to) {
    co_return co_await from.connect(std::move(to), std::string(kFamcloudAlpn));
  }
};

// The in-process tests stop a node in an orderly way; here the node is a program that is cut off
// in the middle of an upload, so its files are what a new run really finds.
TEST_F(FamcloudServerTest, HomeNodeGrantsAndKeepsObjectsAcrossAKill) {
  testing::TempDir tmp;
  testing::ServerDevice home(tmp, "home");
  testing::ServerDevice owner(tmp, "owner", {}, false);
  ASSERT_TRUE(owner.wait_online());
  auto api = testing::ApiClient::connect(owner.dir());
  ASSERT_OK(api);
  auto paired = testing::pair_owner_with_home(home, owner, *api);
  ASSERT_OK(paired);
  const std::string home_id = *paired;
  ASSERT_EQ(home_id.size(), 64u);

  Json granted = testing::home_cmd(*api, home_id,
                          {{"type", "fc_grant"}, {"contact", "famvera"}, {"fid", "vera"}, {"name", "Вера"}, {"quota_gb", 1}},
                          "granted");
  ASSERT_EQ(granted.value("kind", ""), "granted") << granted.dump();
  const std::string grant_id = granted["id"];
  // The watch shows the state (it comes before the answer, so it may have been read already).
  auto is_state = [](const Json& e) {
    const Json ev = e.value("ev", Json());
    return e.value("type", "") == "home" && ev.is_object() && ev.value("kind", "") == "state" &&
           ev.value("type", "") == "fc" && !ev["grants"].empty();
  };
  std::optional<Json> watched;
  // Events that arrived while the command's answer was awaited have already been read, so they are
  // looked through first; waiting straight away could miss the one state event and run into the
  // time limit.
  for (const Json& e : api->seen()) {
    if (is_state(e)) watched = e;
  }
  if (!watched) watched = api->wait_event("home", 30s, is_state);
  ASSERT_TRUE(watched);
  EXPECT_EQ((*watched)["ev"]["grants"][0]["quota"], kGiB);
  Json ticket = testing::home_cmd(*api, home_id, {{"type", "fc_ticket"}, {"id", grant_id}}, "ticket");
  const std::string code = ticket.value("code", "");
  ASSERT_TRUE(std::regex_match(code, std::regex("endpoint[a-z2-7]+\\?fc=[0-9a-f]{32}"))) << ticket.dump();
  auto read_back = qr_read_picture(ticket.value("svg", ""));
  ASSERT_OK(read_back);
  EXPECT_EQ(*read_back, std::vector<std::string>{code});

  // Four characters are skipped for "?fc=". What stands before them is the ticket with the
  // address, what follows is the key: the member knows nothing beyond the code.
  const std::string key = code.substr(code.find("?fc=") + 4);
  auto addr = p2p::Ticket::parse(code.substr(0, code.find("?fc=")));
  ASSERT_OK(addr);
  auto member = connect(*addr);
  ASSERT_TRUE(member);
  Member& m = *member;
  ASSERT_EQ(ask(m, {{"t", "activate"}, {"key", key}, {"device", {{"kind", "tablet"}, {"name", "Планшет"}}}})
                .value("ok", false),
            true);
  const SecretKey content_key = SecretKey::random();
  const std::string marker = "МАРКЕР-узла-5512";
  testing::write_file(tmp / "plain", marker + std::string(100'000, 'q'));
  ASSERT_OK(famcloud_seal_file({tmp / "first.bin", "first", tmp / "plain", content_key}));
  const std::string first = testing::read_file(tmp / "first.bin");
  const std::string meta = famcloud_seal_meta(content_key, "first", Json{{"name", "Секретное-имя.txt"}}).value();
  ASSERT_EQ(ask(m, {{"t", "put"}, {"id", "first"}, {"size", first.size()}, {"meta", meta}}, first).value("ok", false),
            true);

  // A second upload is cut by a kill of the node once its temporary file is there.
  std::filesystem::path folder;
  // The Cloud folder's place is the program's own affair, so the grant's folder is found by its
  // name, which is the grant id.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.dir())) {
    if (e.is_directory() && e.path().filename() == grant_id) folder = e.path();
  }
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.parent_path().filename(), ".famcloud");
  auto keep = std::make_shared<std::optional<p2p::BiStream>>();
  // One of four million announced bytes is sent and the stream is kept open, so the upload can
  // neither complete nor fail before the kill.
  ASSERT_OK(run_on(*rt_, put_part(m.conn, "second", 4'000'000, std::string(1'000'000, 's'), keep)));
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      if (e.path().filename().string().starts_with("second.part")) return true;
    }
    return false;
  }, 30s));
  home.restart();
  ASSERT_TRUE(home.wait_online(60s));
  // The record of grants still reads as a whole after the kill, and its file mode is unchanged.
  EXPECT_OK(jrec::from_text<famcloud::Owner>(testing::read_file(home.dir() / "link_famcloud.json")));
  EXPECT_EQ(testing::file_mode(home.dir() / "link_famcloud.json"), 0600u);
  std::vector<std::string> left;
  EXPECT_TRUE(eventually([&] {
    // Cleared on each try because the list lives outside the lambda, where the failure message
    // prints the last one seen. It is sorted before the comparison since a directory iterator
    // gives no fixed order.
    left.clear();
    for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    return left == std::vector<std::string>{"first.bin", "index.json"};
  }, 30s)) << fmt::format("{}", fmt::join(left, " "));

  // The same member device comes back.
  auto reconnected = connect(*addr, m.node);
  ASSERT_TRUE(reconnected);
  Member& again = *reconnected;
  // No new "activate" is sent: the node knows the device by its id from the saved grant. The
  // single item shows that the interrupted upload never entered the index.
  Json list = ask(again, {{"t", "list"}});
  ASSERT_EQ(list["items"].size(), 1u) << list.dump();
  EXPECT_EQ(list["items"][0]["id"], "first");
  auto got = run_on(*rt_, fetch(again.conn, "first"));
  ASSERT_OK(got);
  EXPECT_EQ(*got, first);
  auto grep = testing::run_program_status({"grep", "-r", "-l", "-a", "-e", marker, "-e", "Секретное-имя",
                                           home.dir().string()});
  ASSERT_TRUE(grep);
  EXPECT_EQ(grep->out, "");
}

TEST(FamcloudRecordsTest, IdsSizesAndQuotaArithmetic) {
  const std::string long64(64, 'a');
  const std::string long65(65, 'a');
  // Allowed are lower-case Latin letters, digits, "-" and "_", in a length of 1 to 64; the strings
  // of 64 and 65 letters stand on either side of the limit.
  for (std::string_view ok : {std::string_view("a"), std::string_view("0-9_"), std::string_view(long64)}) {
    EXPECT_TRUE(famcloud::valid_object_id(ok)) << ok;
  }
  for (std::string_view bad : {"", "A", "a.b", "a/b", "a b", "ё", long65.c_str()}) {
    EXPECT_FALSE(famcloud::valid_object_id(bad)) << bad;
  }
  EXPECT_TRUE(famcloud::valid_grant_id("0123456789abcdef"));
  // A grant id is exactly 16 lower-case hex digits. The path in this list is itself 16 characters
  // long, so its characters and not its length get it refused; two others are one digit too short
  // and one too long.
  for (std::string_view bad : {"0123456789ABCDEF", "0123456789abcde", "../../../../etc/", "0123456789abcdefa"}) {
    EXPECT_FALSE(famcloud::valid_grant_id(bad)) << bad;
  }
  const struct {
    std::uint64_t bytes;
    std::string text;
  } sizes[] = {{0, "0 МБ"}, {1, "1 МБ"}, {(1u << 20) + 1, "2 МБ"}, {kGiB - 1, "1024 МБ"},
               {kGiB, "1.0 ГБ"}, {kGiB + kGiB / 2, "1.5 ГБ"}, {5 * kGiB, "5.0 ГБ"}};
  // Below 1 GiB the size is rounded up to whole MB, so one byte already shows as 1 and a byte
  // above 1 MiB as 2. That is why kGiB - 1 reads as 1024 MB; from 1 GiB on there is one decimal
  // place.
  for (const auto& s : sizes) EXPECT_EQ(famcloud::size_text(s.bytes), s.text) << s.bytes;

  famcloud::Index index;
  index.blobs["a"] = {60, 0, ""};
  index.blobs["b"] = {30, 0, ""};
  // The index holds 60 + 30 = 90. Replacing a gives 90 - 60 + 20 = 50, which fits into 100; a new
  // c of 20 gives 110 and does not, and one of 10 gives exactly 100 and does.
  EXPECT_TRUE(famcloud::quota_fits(index, "a", 20, 100));
  EXPECT_FALSE(famcloud::quota_fits(index, "c", 20, 100));
  EXPECT_TRUE(famcloud::quota_fits(index, "c", 10, 100));
  // A plain sum would wrap around: UINT64_MAX - 5 + 90 comes to 84, which would pass as less than
  // 100. The check has to hold for a size announced by a member, whatever the number.
  EXPECT_FALSE(famcloud::quota_fits(index, "c", UINT64_MAX - 5, 100));
}

// The owner file keeps its form: every member of a grant and of its devices, in their
// order, also the empty and false ones; it reads back to the same text, and a grant
// without a required member does not read.
TEST(FamcloudRecordsTest, OwnerFileKeepsItsFormAndReadsBack) {
  famcloud::Owner owner;
  famcloud::Grant g;
  g.id = "0123456789abcdef";
  g.contact = "c1";
  g.name = "Семья";
  g.quota = 100;
  g.key = std::string(32, 'a');
  g.devices.push_back(famcloud::FcDev{"d1", "phone", "Телефон", 5, 6});
  g.created = 7;
  // push_back() copies the grant, so g can be changed for the second entry; contact, name, quota,
  // key and creation time carry over and appear twice in the expected text.
  owner.grants.push_back(g);
  g.id = "fedcba9876543210";
  g.devices.clear();
  g.release = true;
  owner.grants.push_back(g);
  const std::string text = famcloud::to_json(owner).dump();
  // The comparison covers the order of the members too. Adding, renaming or moving a field of the
  // record changes this text, and with it the form of files that nodes have already written.
  EXPECT_EQ(text,
            R"({"grants":[{"id":"0123456789abcdef","contact":"c1","fid":"","name":"Семья","quota":100,)"
            R"("key":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","devices":[{"id":"d1","kind":"phone","name":"Телефон",)"
            R"("added":5,"last_seen":6}],"created":7,"release":false},{"id":"fedcba9876543210","contact":"c1",)"
            R"("fid":"","name":"Семья","quota":100,"key":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","devices":[],)"
            R"("created":7,"release":true}]})");
  auto back = jrec::from_text<famcloud::Owner>(text);
  ASSERT_OK(back);
  EXPECT_EQ(famcloud::to_json(*back).dump(), text);
  auto no_quota = jrec::from_text<famcloud::Owner>(R"({"grants":[{"id":"0123456789abcdef","key":")" +
                                                    std::string(32, 'a') + R"("}]})");
  ASSERT_FALSE(no_quota.has_value());
  // The error has to name the missing member, so that the log of a file set aside tells what was
  // wrong with it.
  EXPECT_NE(no_quota.error().long_text().find("quota"), std::string::npos) << no_quota.error().long_text();
}

// The joined-cloud record and the grant index entry keep their forms: every member in
// field order, also the empty and false ones, and they read back to the same text (the
// record also from its array form).
TEST(FamcloudRecordsTest, JoinedRecordAndIndexEntryKeepTheirFormsAndReadBack) {
  famcloud::Joined j{.id = "0123456789abcdef", .host = "h1", .ticket = "t", .key = "k1", .k = "",
                     .node_name = "Дом", .quota = 7, .used = 0, .release = true, .state = "ok", .updated = 9};
  const std::string text = famcloud::to_json(j).dump();
  EXPECT_EQ(text,
            R"({"id":"0123456789abcdef","host":"h1","ticket":"t","key":"k1","k":"","node_name":"Дом",)"
            R"("quota":7,"used":0,"release":true,"state":"ok","updated":9})");
  // A plain nlohmann::json object sorts its keys, so the order is lost in parsing; the equal text
  // below shows that members are read by name and written in field order.
  auto back = famcloud::joined_from_json(Json::parse(text));
  ASSERT_OK(back);
  EXPECT_EQ(famcloud::to_json(*back).dump(), text);
  // The array form has no names, so its eleven values count by position alone: a field inserted in
  // the middle of the record would shift all the values after it.
  auto arr = famcloud::joined_from_json(
      Json::array({"0123456789abcdef", "h1", "t", "k1", "", "Дом", 7, 0, true, "ok", 9}));
  ASSERT_OK(arr);
  EXPECT_EQ(famcloud::to_json(*arr).dump(), text);
  auto no_host = famcloud::joined_from_json(Json{{"id", "c1"}});
  ASSERT_FALSE(no_host);
  // The text names the first required member that is absent, here "host", as "id" is present.
  EXPECT_EQ(no_host.error().message(), "список Облаков для Семьи не читается: нет «host»");

  const famcloud::Blob blob{5, 6, "m"};
  const std::string blob_text = famcloud::to_json(blob).dump();
  EXPECT_EQ(blob_text, R"({"size":5,"ts":6,"meta":"m"})");
  auto blob_back = jrec::from_text<famcloud::Blob>(blob_text);
  ASSERT_OK(blob_back);
  EXPECT_EQ(famcloud::to_json(*blob_back).dump(), blob_text);
  // An entry without "size" is refused and not read as 0, since a zero would understate the usage
  // against the quota.
  EXPECT_FALSE(jrec::from_text<famcloud::Blob>(R"({"ts":6})"));
}

}  // namespace
}  // namespace korvel
