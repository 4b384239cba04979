// The family Cloud's member side: a relative's laptop joins a grant of a storage node,
// keeps sealed files there, lists, opens and deletes them, follows the owner's notices and
// drains its local Cloud into it; real nodes over the endpoint on 127.0.0.1.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/link/device_commands.h"
#include "core/link/device_names.h"
#include "platform/p2p/ticket.h"
#include "core/link/node.h"
#include "core/vault.h"
#include "core/vault_content.h"
#include "core/vault_files.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_browse/cloud_browse.h"
#include "features/cloud_manage/cloud_manage.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/delivery/delivery.h"
#include "features/famcloud/famcloud.h"
#include "features/famcloud/famcloud_internal.h"
#include "features/home/home.h"
#include "tests/features/cloud/photo_fixture.h"
#include "tests/support/link_harness.h"
#include "tests/support/run_program.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::TestDevice;
using testing::eventually;
using famcloud::kGiB;

class MemberTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    home_ = &storage("Дом", 1);
    owner_ = &device("Ноутбук");
    testing::pair_in_memory(*home_, *owner_, true);
    member_env_ = std::make_shared<MemoryEnvironment>(clock_, 7);
    LinkStartOptions o = TestDevice::loopback_options();
    o.env = member_env_;
    member_ = &device("Ноутбук Бориса", o);
    // Borис's laptop is no storage device, whatever this machine reads as its kind.
    famcloud::famcloud_state(*member_->node).test_stationary = 0;
  }

  TestDevice& storage(std::string name, std::uint64_t seed) {
    auto env = std::make_shared<MemoryEnvironment>(clock_, seed);
    env->set_headless(true);
    envs_.push_back(env);
    LinkStartOptions o = TestDevice::loopback_options();
    o.env = env;
    return device(std::move(name), o);
  }

  // A management request of the laptop to a storage node: its "ev", or the error's text.
  Json cmd(TestDevice& at, const Json& request) {
    auto answer = drive(home_request(owner_->node, own_id(*at.node), request));
    if (!answer) return Json{{"error", answer.error().message()}};
    return answer->value("ev", Json());
  }

  // A 1 GB grant for Борис on `at` and its code.
  std::pair<std::string, std::string> grant(TestDevice& at, std::uint64_t gb = 1) {
    Json ev = cmd(at, {{"type", "fc_grant"}, {"contact", "fam1"}, {"fid", "boris"}, {"name", "Борис"}, {"quota_gb", gb}});
    const std::string id = ev.value("id", "");
    Json ticket = cmd(at, {{"type", "fc_ticket"}, {"id", id}});
    return {id, ticket.value("code", "")};
  }

  // One family-Cloud command on the member: its event, {} for none, or {"error": text}.
  Json fc(const Json& command, Link on = nullptr) {
    auto out = drive(famcloud::dispatch(on ? on : member_->node, command.value("type", ""), command));
    if (!out) return Json{{"error", out.error().long_text()}};
    return out->value_or(Json::object());
  }

  // Joins the grant on `at`: the cloud id.
  std::string join(TestDevice& at) {
    auto [grant_id, code] = grant(at);
    Json ev = fc({{"type", "fc_join"}, {"code", code}});
    EXPECT_EQ(ev.value("type", ""), "toast") << ev.dump();
    return grant_id;
  }

  std::vector<famcloud::Joined> records() { return famcloud::joined_load(*member_->node); }
  famcloud::Joined record(const std::string& id) {
    for (auto& j : records()) {
      if (j.id == id) return j;
    }
    return {};
  }

  fs::path plain(const std::string& name, const std::string& content) {
    const fs::path p = work_.path() / name;
    testing::write_file(p, content);
    return p;
  }

  fs::path inside_data() {
    const fs::path p = member_->data() / "cache" / "picked.txt";
    fs::create_directories(p.parent_path());
    testing::write_file(p, "x");
    return p;
  }

  int journaled(const std::string& text) {
    const auto all = member_env_->journal_entries();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.text == text; }));
  }

  std::vector<std::shared_ptr<MemoryEnvironment>> envs_;
  std::shared_ptr<MemoryEnvironment> member_env_;
  TestDevice* home_ = nullptr;
  TestDevice* owner_ = nullptr;
  TestDevice* member_ = nullptr;
  testing::TempDir work_;
};

TEST_F(MemberTest, JoinedFilesAreSealedListedAndReadBack) {
  auto [grant_id, code] = grant(*home_);
  ASSERT_FALSE(code.empty());
  Json joined = fc({{"type", "fc_join"}, {"code", "  \n" + code + " \t"}});
  EXPECT_EQ(joined, (Json{{"type", "toast"}, {"text", "Облако на «Дом» подключено"}}));
  const auto journal = member_env_->journal_entries();
  auto line = std::find_if(journal.begin(), journal.end(), [](const auto& e) { return e.text == "Облако на «Дом» подключено"; });
  ASSERT_NE(line, journal.end());
  EXPECT_EQ(line->detail, "квота 1.0 ГБ");
  const famcloud::Joined j = record(grant_id);
  EXPECT_EQ(j.state, "ok");
  EXPECT_EQ(j.quota, kGiB);
  EXPECT_EQ(j.k.size(), 64u);
  EXPECT_EQ(j.host, own_id(*home_->node));

  const std::string marker = "МАРКЕР-члена-5454";
  const fs::path photo = plain("Отпуск-на-море.jpg", testing::camera_photo_jpeg());
  const fs::path text = plain("Секретный-список.txt", marker + std::string(300'000, 'x'));
  Json put_photo = fc({{"type", "fc_put"}, {"id", grant_id}, {"path", photo.string()}});
  Json put_text = fc({{"type", "fc_put"}, {"id", grant_id}, {"path", text.string()}});
  ASSERT_EQ(put_photo.value("kind", ""), "put") << put_photo.dump();
  ASSERT_EQ(put_text.value("kind", ""), "put") << put_text.dump();
  EXPECT_GT(record(grant_id).used, 300'000u);
  EXPECT_FALSE(member_->events->of("fc", "state").empty());

  Json listed = fc({{"type", "fc_list"}, {"id", grant_id}});
  ASSERT_EQ(listed["items"].size(), 2u) << listed.dump();
  std::map<std::string, Json> rows;
  for (const Json& r : listed["items"]) rows[r.value("name", "")] = r;
  const Json& p = rows["Отпуск-на-море.jpg"];
  EXPECT_EQ(p["cat"], "photo");
  EXPECT_EQ(p["mime"], "image/jpeg");
  EXPECT_FALSE(p.value("thumb", "").empty());
  EXPECT_EQ(p["cam"], "Canon");
  EXPECT_EQ(p["id"], put_photo["blob"]);
  const Json& t = rows["Секретный-список.txt"];
  EXPECT_EQ(t["cat"], "doc");
  EXPECT_EQ(t["size"], 300'000u + marker.size());
  EXPECT_EQ(t["thumb"], "");
  EXPECT_GT(t["stored"].get<std::uint64_t>(), t["size"].get<std::uint64_t>());

  Json got = fc({{"type", "fc_get"}, {"id", grant_id}, {"blob", put_text["blob"]}, {"name", "../Секретный-список.txt"}});
  ASSERT_EQ(got.value("kind", ""), "got") << got.dump();
  EXPECT_EQ(got["name"], "_Секретный-список.txt");
  EXPECT_EQ(fs::path(got["path"].get<std::string>()).parent_path(), member_->data() / "cache" / "famcloud-open");
  EXPECT_EQ(testing::read_file(got["path"].get<std::string>()), testing::read_file(text));

  // The node holds opaque objects only: neither the marker nor a name.
  for (const fs::path& dir : {home_->data(), home_->node->cloud_dir}) {
    auto grep = testing::run_program_status({"grep", "-r", "-l", "-a", "-e", marker, "-e", "Секретный-список", "-e",
                                             "Отпуск-на-море", dir.string()});
    ASSERT_TRUE(grep);
    EXPECT_EQ(grep->out, "") << dir;
  }
  // The temporary files are gone.
  EXPECT_TRUE(fs::is_empty(member_->data() / "cache" / "famcloud-send"));
  EXPECT_TRUE(fs::is_empty(member_->data() / "cache" / "famcloud-get"));

  // The Cloud's own file fetch: fetched once, then served from the open cache.
  auto first = drive(fetch_file(member_->node, "fc:" + grant_id, "Секретный-список.txt"));
  ASSERT_OK(first);
  EXPECT_EQ(*first, member_->data() / "cache" / "open" / "famcloud" / grant_id / "Секретный-список.txt");
  EXPECT_EQ(testing::read_file(*first), testing::read_file(text));
  stop(*home_);
  auto second = drive(fetch_file(member_->node, "fc:" + grant_id, "Секретный-список.txt"));
  ASSERT_OK(second);
  EXPECT_EQ(*second, *first);
  auto missing = drive(fetch_file(member_->node, "fc:" + grant_id, "нет-такого.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(record(grant_id).k, j.k);
}

TEST_F(MemberTest, QuotaReleaseRevocationAndLeaving) {
  const std::string id = join(*home_);
  // What the node counts as stored: a grant that is full.
  famcloud::Index full;
  full.blobs["big"] = famcloud::Blob{kGiB, 1, ""};
  ASSERT_OK(famcloud::index_save(*home_->node, id, full));
  EXPECT_EQ(fc({{"type", "fc_refresh"}, {"id", id}}), Json::object());
  EXPECT_EQ(record(id).used, kGiB);
  const fs::path small = plain("a.txt", "a");
  EXPECT_EQ(fc({{"type", "fc_put"}, {"id", id}, {"path", small.string()}}).value("error", ""),
            "в Облаке на «Дом» нет места (1.0 ГБ из 1.0 ГБ)");
  EXPECT_TRUE(fs::is_empty(member_->data() / "cache" / "famcloud-send"));
  // A file far beyond the stream's window is still going when the node refuses it and
  // stops the stream: the member gives the stopped stream's own error, not the node's
  // reason, which it never reads.
  const fs::path large = plain("b.bin", std::string(64u << 20, 'b'));
  const std::string cut = fc({{"type", "fc_put"}, {"id", id}, {"path", large.string()}}).value("error", "");
  EXPECT_FALSE(cut.empty());
  EXPECT_EQ(cut.find("нет места"), std::string::npos) << cut;
  ASSERT_OK(famcloud::index_save(*home_->node, id, famcloud::Index{}));
  const std::string blob = fc({{"type", "fc_put"}, {"id", id}, {"path", small.string()}}).value("blob", "");
  ASSERT_FALSE(blob.empty());

  // The owner asks for the space back: the member hears of it once, and puts stop.
  Json released = cmd(*home_, {{"type", "fc_release"}, {"id", id}});
  EXPECT_EQ(released.value("done", true), false);
  const std::string asked = "Владелец «Дом» просит освободить его Облако: удалите свои файлы";
  ASSERT_TRUE(eventually([&] {
    for (const Json& e : member_->events->of("toast")) {
      if (e.value("text", "") == asked) return true;
    }
    return false;
  }));
  EXPECT_TRUE(record(id).release);
  EXPECT_EQ(fc({{"type", "fc_put"}, {"id", id}, {"path", small.string()}}).value("error", ""),
            "владелец «Дом» просит освободить место — новые файлы не принимаются");
  EXPECT_EQ(fc({{"type", "fc_leave"}, {"id", id}}).value("error", ""),
            "в Облаке на «Дом» остались ваши файлы (1 МБ) — сначала удалите или перенесите их");

  // The last deletion ends the grant: the record turns revoked.
  Json deleted = fc({{"type", "fc_del"}, {"id", id}, {"blobs", {blob}}});
  EXPECT_EQ(deleted, (Json{{"type", "fc"}, {"kind", "deleted"}, {"id", id}, {"blobs", {blob}}, {"n", 1}}));
  EXPECT_EQ(record(id).state, "revoked");
  EXPECT_EQ(record(id).used, 0u);
  EXPECT_GE(journaled("Облако на «Дом» забрано владельцем узла"), 1);
  EXPECT_EQ(fc({{"type", "fc_list"}, {"id", id}}).value("error", ""), "Облако на «Дом» забрано");
  EXPECT_EQ(fc({{"type", "fc_leave"}, {"id", id}}), (Json{{"type", "toast"}, {"text", "Облако отключено"}}));
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(fc({{"type", "fc_leave"}, {"id", id}}).value("error", ""), "такого Облака нет");
}

TEST_F(MemberTest, OwnerTakingTheGrantBackReachesTheMember) {
  const std::string id = join(*home_);
  ASSERT_OK(drive(famcloud::refresh(member_->node, id)));
  // Dropping the member's only device takes the grant from it: a "revoked" notice.
  Json state = cmd(*home_, {{"type", "fc_state"}});
  const std::string dev = state["grants"][0]["devices"][0].value("id", "");
  ASSERT_EQ(dev, own_id(*member_->node));
  (void)cmd(*home_, {{"type", "fc_device"}, {"id", id}, {"dev", dev}});
  // The node tells it "changed" and closes the connection; the member's next request (or
  // the refresh the notice started) finds the grant gone.
  famcloud::FamcloudState& st = famcloud::famcloud_state(*member_->node);
  ASSERT_TRUE(eventually([&] {
    auto guard = st.node_conns_mu.try_lock();
    if (!guard) return false;
    auto it = st.node_conns.find(own_id(*home_->node));
    return it == st.node_conns.end() || it->second.close_reason().has_value();
  }));
  EXPECT_EQ(fc({{"type", "fc_refresh"}, {"id", id}}).value("error", ""), "Облако на «Дом» забрано");
  EXPECT_EQ(record(id).state, "revoked");
  EXPECT_GE(journaled("Облако на «Дом» забрано владельцем узла"), 1);
  // Leaving a revoked cloud asks nobody.
  stop(*home_);
  EXPECT_EQ(fc({{"type", "fc_leave"}, {"id", id}}).value("text", ""), "Облако отключено");
}

// Each word of the node that the cloud is taken back is journaled, also a second one.
TEST_F(MemberTest, EveryRevocationIsJournaled) {
  const std::string id = join(*home_);
  const int before = journaled("Облако на «Дом» забрано владельцем узла");
  famcloud::joined_mark_revoked(*member_->node, id);
  famcloud::joined_mark_revoked(*member_->node, id);
  EXPECT_EQ(record(id).state, "revoked");
  EXPECT_EQ(record(id).used, 0u);
  EXPECT_EQ(journaled("Облако на «Дом» забрано владельцем узла"), before + 2);
  // A cloud this device never joined changes nothing and journals nothing.
  famcloud::joined_mark_revoked(*member_->node, "no-such-cloud");
  EXPECT_EQ(journaled("Облако на «Дом» забрано владельцем узла"), before + 2);
}

// A device without a grant is answered "revoked": the node still counts its connection
// among the live ones, and the device keeps the connection it asked on.
TEST_F(MemberTest, ARevokedAnswerKeepsTheConnectionOnBothSides) {
  famcloud::Joined stranger;
  stranger.id = "no-such-grant";
  stranger.host = own_id(*home_->node);
  stranger.ticket = p2p::Ticket::format(home_->node->endpoint.node_addr());
  stranger.node_name = "Дом";
  auto answer = drive(famcloud::node_call(member_->node, stranger, Json{{"t", "list"}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Облако на «Дом» забрано");
  famcloud::FamcloudState& mine = famcloud::famcloud_state(*member_->node);
  ASSERT_TRUE(eventually([&] {
    auto guard = mine.node_conns_mu.try_lock();
    if (!guard) return false;
    auto it = mine.node_conns.find(stranger.host);
    return it != mine.node_conns.end() && !it->second.close_reason().has_value();
  }));
  famcloud::FamcloudState& node = famcloud::famcloud_state(*home_->node);
  std::lock_guard lock(node.conns_mu);
  EXPECT_TRUE(node.conns.contains(own_id(*member_->node)));
}

// A notice speaks only for the grants of the node that sent it.
TEST_F(MemberTest, NoticesOfAnotherNodeChangeNothing) {
  const std::string id = join(*home_);
  famcloud::notice_handle(member_->node, std::string(64, 'a'), Json{{"t", "revoked"}, {"id", id}});
  EXPECT_EQ(record(id).state, "ok");
  famcloud::notice_handle(member_->node, own_id(*home_->node), Json{{"t", "revoked"}, {"id", id}});
  EXPECT_EQ(record(id).state, "revoked");
}

class DrainTest : public MemberTest {
 protected:
  Entry keep(const std::string& name, const std::string& content) {
    auto e = vault_file_import(member_->node->vault, plain("src-" + name, content), FileMeta{.name = name});
    EXPECT_OK(e);
    return *e;
  }
  Entry entry(const Entry& e) { return vault_file_get(*member_->node->vault, e.id).value_or(Entry{}); }
  // Takes the node's one-drain flag, moving the clock while another drain has it: one that
  // still tries a stopped device ends in test time. While the test holds it, a drain that
  // starts meanwhile (a join starts one) ends at once; otherwise its Cloud part could first
  // move a file kept here into this machine's own Cloud folder, as a machine without a
  // battery reads as a desktop.
  void hold_drains() {
    CloudState& st = member_->node->feature<CloudState>();
    ASSERT_TRUE(eventually([&] { return !st.drain_running.exchange(true); }, 60s, [this] { clock_->advance(1s); }));
  }
  void release_drains() { member_->node->feature<CloudState>().drain_running = false; }
  // The family part of a drain. REQUIRES: hold_drains().
  void drain() { drive(famcloud::drain(member_->node)); }
};

TEST_F(DrainTest, LocalFilesMoveIntoEveryUsableCloud) {
  const std::string id = join(*home_);
  hold_drains();
  const Entry a = keep("a.txt", "первый");
  const Entry b = keep("b.txt", "второй");
  drain();
  for (const Entry& e : {a, b}) {
    const Entry now = entry(e);
    EXPECT_FALSE(now.content) << e.name;
    EXPECT_EQ(now.done, std::vector<std::string>{"fc:" + id}) << e.name;
    EXPECT_EQ(journaled(fmt::format("«{}» перенесён из Облака этого устройства на «Облако на «Дом»»", e.name)), 1);
  }
  Json listed = fc({{"type", "fc_list"}, {"id", id}});
  ASSERT_EQ(listed["items"].size(), 2u);
  // Nothing is sent twice.
  drain();
  EXPECT_EQ(fc({{"type", "fc_list"}, {"id", id}})["items"].size(), 2u);
}

TEST_F(DrainTest, AFailingCloudKeepsTheContentHere) {
  TestDevice& dacha = storage("Дача", 3);
  testing::pair_in_memory(dacha, *owner_, true);
  const std::string first = join(*home_);
  const std::string second = join(dacha);
  stop(dacha);
  hold_drains();
  const Entry a = keep("a.txt", "первый");
  const Entry b = keep("b.txt", "второй");
  drain();
  for (const Entry& e : {a, b}) {
    const Entry now = entry(e);
    EXPECT_TRUE(now.content) << e.name;
    EXPECT_EQ(now.done, std::vector<std::string>{"fc:" + first}) << e.name;
  }
  EXPECT_EQ(fc({{"type", "fc_list"}, {"id", first}})["items"].size(), 2u);
  (void)second;
}

TEST_F(DrainTest, PauseAndAStationaryDeviceUploadNothing) {
  const std::string id = join(*home_);
  transfer_set_paused(member_->node, true);
  hold_drains();
  const Entry a = keep("a.txt", "первый");
  drain();
  EXPECT_TRUE(entry(a).content);
  // Stationary before the pause ends: ending it may start a drain of its own, which runs.
  famcloud::famcloud_state(*member_->node).test_stationary = 1;
  release_drains();
  transfer_set_paused(member_->node, false);
  hold_drains();
  drain();
  EXPECT_TRUE(entry(a).content);
  // The drain that ending the pause starts may move the file on to this person's own
  // storage devices; no family cloud is among its places.
  const std::vector<std::string> done = entry(a).done;
  EXPECT_TRUE(std::none_of(done.begin(), done.end(), [](const std::string& d) { return d.starts_with("fc:"); }))
      << ::testing::PrintToString(done);
  EXPECT_TRUE(fc({{"type", "fc_list"}, {"id", id}})["items"].empty());
}

// The Cloud overview and listings show a joined cloud as a place of its own.
TEST_F(MemberTest, CloudViewsShowTheFamilyCloud) {
  const std::string id = join(*home_);
  const fs::path photo = plain("Отпуск.jpg", testing::camera_photo_jpeg());
  ASSERT_EQ(fc({{"type", "fc_put"}, {"id", id}, {"path", photo.string()}}).value("kind", ""), "put");
  drive(cloud_overview(member_->node));
  auto clouds = member_->events->of("link", "cloud");
  ASSERT_FALSE(clouds.empty());
  Json row;
  for (const Json& d : clouds.back()["devices"]) {
    if (d.value("id", "") == "fc:" + id) row = d;
  }
  ASSERT_TRUE(row.is_object()) << clouds.back().dump();
  EXPECT_EQ(row["name"], "Облако на «Дом»");
  EXPECT_EQ(row["famcloud"], true);
  EXPECT_EQ(row["disk_total"], kGiB);
  EXPECT_EQ(row["used"]["photo"]["count"], 1);
  ASSERT_EQ(row["photos"].size(), 1u);
  EXPECT_EQ(row["photos"][0]["name"], "Отпуск.jpg");

  drive(cloud_list_nodes("photo", member_->node, false));
  auto lists = member_->events->of("link", "cloud_list");
  ASSERT_FALSE(lists.empty());
  const Json items = lists.back()["items"];
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["device"], "fc:" + id);
  EXPECT_EQ(items[0]["device_name"], "Облако на «Дом»");
  EXPECT_EQ(items[0]["name"], "Отпуск.jpg");

  // One cloud off line: its entry says so, the other lists.
  TestDevice& dacha = storage("Дача", 3);
  testing::pair_in_memory(dacha, *owner_, true);
  const std::string second = join(dacha);
  stop(dacha);
  auto listed = drive(member_->node->published<FamcloudApi>()->list_all(member_->node, 8s));
  ASSERT_EQ(listed.size(), 2u);
  for (const FamilyListing& l : listed) {
    if (l.id == id) {
      ASSERT_OK(l.rows);
      EXPECT_EQ(l.rows->size(), 1u);
    } else {
      EXPECT_EQ(l.id, second);
      ASSERT_FALSE(l.rows);
    }
  }
}

// Deleting a file shown merged with its family copy deletes that copy too.
TEST_F(MemberTest, DeletingAMergedFileDeletesItsFamilyCopy) {
  const std::string id = join(*home_);
  const fs::path file = plain("a.txt", "одно и то же");
  ASSERT_EQ(fc({{"type", "fc_put"}, {"id", id}, {"path", file.string()}}).value("kind", ""), "put");
  const FamcloudApi* api = member_->node->published<FamcloudApi>();
  ASSERT_NE(api, nullptr);
  auto listed = drive(api->list_all(member_->node, 8s));
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_OK(listed[0].rows);
  Json fam = *listed[0].rows;
  for (Json& r : fam) r["device"] = "fc:" + id;
  const std::string me = own_id(*member_->node);
  Json own = Json::array({Json{{"name", "a.txt"}, {"size", fs::file_size(file)}, {"device", me}}});
  Json merged = api->rows_merge(*member_->node, own, fam);
  ASSERT_EQ(merged.size(), 1u) << merged.dump();
  EXPECT_EQ(merged[0]["copies"], Json::array({"fc:" + id}));
  drive(cloud_delete_task(member_->node, {CloudItem{me, "a.txt"}}));
  EXPECT_TRUE(fc({{"type", "fc_list"}, {"id", id}})["items"].empty());
}

// A name the family cloud lacks is skipped without a word; the node is asked all the same.
TEST_F(MemberTest, DeletingSkipsNamesTheFamilyCloudLacks) {
  const std::string id = join(*home_);
  for (const char* name : {"a.txt", "b.txt"}) {
    ASSERT_EQ(fc({{"type", "fc_put"}, {"id", id}, {"path", plain(name, name).string()}}).value("kind", ""), "put");
  }
  const std::string place = "fc:" + id;
  drive(cloud_delete_task(member_->node, {CloudItem{place, "missing.txt"}, CloudItem{place, "a.txt"}}));
  EXPECT_TRUE(member_->events->of("error").empty());
  EXPECT_EQ(member_->events->of("toast").at(0)["text"], "В Корзину: 1");
  Json items = fc({{"type", "fc_list"}, {"id", id}})["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["name"], "b.txt");

  // Nothing found at all: the deletion still goes to the node, which answers with its state.
  member_->events->clear();
  drive(cloud_delete_task(member_->node, {CloudItem{place, "missing.txt"}}));
  EXPECT_TRUE(member_->events->of("error").empty());
  EXPECT_EQ(member_->events->of("toast").at(0)["text"], "В Корзину: 0");
  EXPECT_EQ(member_->events->of("fc", "state").size(), 1u);
}

// ---- records, codes and the merge: tables ------------------------------------------------

TEST(FamcloudMemberRecordsTest, CodesReadAsTheyShould) {
  const std::string ticket = "endpoint" + std::string(52, 'a');
  struct Case {
    std::string text;
    std::string error;
  };
  // A ticket that does not parse is checked before the key.
  const std::vector<Case> cases = {
      {"endpointabc", "это не код Облака для Семьи"},
      {"", "это не код Облака для Семьи"},
      {"endpointabc?fc=0123456789abcdef0123456789abcdef", "код Облака повреждён"},
  };
  for (const Case& c : cases) {
    auto r = famcloud::code_parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST_F(MemberTest, CodeKeysAndBrokenDocuments) {
  auto [grant_id, code] = grant(*home_);
  const std::string ticket = code.substr(0, code.find("?fc="));
  const std::string key = code.substr(code.find("?fc=") + 4);
  std::string upper = key;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  auto parsed = famcloud::code_parse(" \n" + ticket + "?fc=" + upper + "\n");
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->key, key);
  for (const std::string& bad : {key.substr(1), key + "0", "g" + key.substr(1)}) {
    auto r = famcloud::code_parse(ticket + "?fc=" + bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "код Облака повреждён");
  }
  // Own device: refused before anything is sent.
  auto own = drive(famcloud::join(home_->node, code));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "это ваше устройство — у него своё Облако");

  // Joining again keeps k and moves the record to the end.
  Json first = fc({{"type", "fc_join"}, {"code", code}});
  ASSERT_EQ(first.value("type", ""), "toast") << first.dump();
  const std::string k = record(grant_id).k;
  Link& m = member_->node;
  famcloud::Joined other{.id = "fedcba9876543210", .host = std::string(64, 'b'), .state = "ok"};
  ASSERT_OK(famcloud::joined_upsert(*m, other));
  ASSERT_EQ(fc({{"type", "fc_join"}, {"code", code}}).value("type", ""), "toast");
  ASSERT_EQ(records().size(), 2u);
  EXPECT_EQ(records().back().id, grant_id);
  EXPECT_EQ(records().back().k, k);
  EXPECT_EQ(famcloud::node_label(*m, "fc:" + grant_id), "Облако на «Дом»");
  EXPECT_EQ(famcloud::node_label(*m, "fc:nobody"), "Облако на «»");
  EXPECT_TRUE(famcloud::all_usable_listed(*m, {"fc:" + grant_id, "fc:fedcba9876543210"}));
  EXPECT_FALSE(famcloud::all_usable_listed(*m, {"fc:" + grant_id}));

  // A key of 63 characters: not usable, refused, replaced by the next join (journaled).
  Json doc = *kv_get(*m, "famcloud");
  doc[1]["k"] = k.substr(1);
  ASSERT_OK(kv_put(*m, "famcloud", doc));
  auto broken = famcloud::joined_find(*m, grant_id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "ключ Облака повреждён");
  EXPECT_EQ(famcloud::joined_list(*m).size(), 1u);
  ASSERT_EQ(fc({{"type", "fc_join"}, {"code", code}}).value("type", ""), "toast");
  EXPECT_EQ(record(grant_id).k.size(), 64u);
  EXPECT_NE(record(grant_id).k, k.substr(1));
  EXPECT_EQ(journaled("Ключ Облака для Семьи был повреждён — создан новый"), 1);

  // A document that does not read is never written over.
  ASSERT_OK(kv_put(*m, "famcloud", Json::array({Json{{"id", 5}}})));
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(famcloud::joined_upsert(*m, other));
  EXPECT_FALSE(famcloud::joined_remove(*m, grant_id));
  famcloud::joined_apply_cloud(*m, grant_id, Json{{"used", 5}});
  famcloud::joined_mark_revoked(*m, grant_id);
  EXPECT_EQ(*kv_get(*m, "famcloud"), Json::array({Json{{"id", 5}}}));

  // Arrays in field order read too; figures of the wrong type make a record unreadable.
  auto arr = famcloud::joined_from_json(Json::array({"c1", "h", "t", "k", "", "Дом", 5}));
  ASSERT_OK(arr);
  EXPECT_EQ(arr->quota, 5u);
  EXPECT_FALSE(famcloud::joined_from_json(Json::array({"c1"})));
  EXPECT_FALSE(famcloud::joined_from_json(Json{{"id", "c1"}, {"host", "h"}, {"quota", -1}}));
  EXPECT_FALSE(famcloud::joined_from_json(Json{{"id", "c1"}}));
}

TEST_F(MemberTest, CloudUpdatesFollowTheirRules) {
  Link& m = member_->node;
  famcloud::Joined j{.id = "0123456789abcdef", .host = std::string(64, 'b'), .node_name = "Дом", .quota = 7,
                     .release = true, .state = "ok"};
  ASSERT_OK(famcloud::joined_upsert(*m, j));
  famcloud::joined_apply_cloud(*m, j.id, Json{{"quota", -1}, {"used", 2.5}, {"node_name", "Дом 2"}});
  EXPECT_EQ(record(j.id).quota, 7u);
  EXPECT_EQ(record(j.id).node_name, "Дом 2");
  EXPECT_FALSE(record(j.id).release) << "a missing release clears it";
  // No record matches: nothing is written.
  const Json before = *kv_get(*m, "famcloud");
  famcloud::joined_apply_cloud(*m, "ffffffffffffffff", Json{{"used", 1}});
  EXPECT_EQ(*kv_get(*m, "famcloud"), before);

  // fc_leave's size text at the edges.
  struct Case {
    std::uint64_t used;
    std::string shown;
  };
  for (const Case& c : {Case{1, "1 МБ"}, Case{1'073'741'823, "1024 МБ"}, Case{1'073'741'824, "1.0 ГБ"}}) {
    Json doc = *kv_get(*m, "famcloud");
    doc[0]["used"] = c.used;
    ASSERT_OK(kv_put(*m, "famcloud", doc));
    EXPECT_EQ(fc({{"type", "fc_leave"}, {"id", j.id}}).value("error", ""),
              fmt::format("в Облаке на «Дом 2» остались ваши файлы ({}) — сначала удалите или перенесите их", c.shown));
  }
  EXPECT_EQ(famcloud::shown_name("Дом\x1b[31m\n"), "Дом [31m");
}

TEST_F(MemberTest, TheCommandLayerReadsItsKeys) {
  struct Case {
    Json command;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"type", "fc_x"}}, "неизвестная команда «fc_x»"},
      {{{"type", "fc_"}}, "неизвестная команда «fc_»"},
      {{{"type", "fc_put"}, {"id", "c"}}, "не выбран файл"},
      {{{"type", "fc_put"}, {"id", "c"}, {"path", member_->data().string()}}, fmt::format("«{}» — не файл", member_->data().string())},
      {{{"type", "fc_put"}, {"id", "c"}, {"path", inside_data().string()}}, "файлы из папки данных Korvel не выкладываются"},
      {{{"type", "fc_put"}, {"id", "c"}, {"path", plain("x.txt", "x").string()}}, "такого Облака нет"},
      {{{"type", "fc_get"}, {"id", "c"}, {"blob", "x"}}, "такого Облака нет"},
      {{{"type", "fc_list"}}, "такого Облака нет"},
      {{{"type", "fc_join"}, {"code", "endpointabc"}}, "это не код Облака для Семьи"},
  };
  for (const Case& c : cases) EXPECT_EQ(fc(c.command).value("error", ""), c.error) << c.command.dump();
  // quota_gb reads 0 unless it is a whole non-negative number, and 0 is refused (the
  // owner's commands run on the storage node itself).
  const std::string grant_id = grant(*home_).first;
  for (const Json& q : {Json("5"), Json(2.5), Json(-1)}) {
    EXPECT_EQ(fc({{"type", "fc_quota"}, {"id", grant_id}, {"quota_gb", q}}, home_->node).value("error", ""),
              "укажите квоту — от 1 ГБ (без ограничения нельзя)")
        << q.dump();
  }
  EXPECT_EQ(fc({{"type", "fc_quota"}, {"id", grant_id}, {"quota_gb", 2}}, home_->node), Json::object());
  EXPECT_EQ(fc({{"type", "fc_release"}, {"id", grant_id}}, home_->node),
            (Json{{"type", "fc"}, {"kind", "release"}, {"id", grant_id}, {"done", true}}));

  // The task's one error event carries the prefix.
  famcloud::command_start(member_->node, "fc_nope", Json{{"type", "fc_nope"}});
  ASSERT_TRUE(eventually([&] {
    for (const Json& e : member_->events->of("error")) {
      if (e.value("text", "") == "Облако для Семьи: неизвестная команда «fc_nope»") return true;
    }
    return false;
  }));
}

// "blobs" is taken whole or not at all: one stray item reads as the empty list (which is
// still sent and reported), and a list longer than one request is refused, never cut.
TEST_F(MemberTest, DeleteTakesItsListWholeOrNotAtAll) {
  const std::string id = join(*home_);
  const fs::path small = plain("a.txt", "a");
  const std::string blob = fc({{"type", "fc_put"}, {"id", id}, {"path", small.string()}}).value("blob", "");
  ASSERT_FALSE(blob.empty());
  Json at_cap = Json::array();
  for (std::size_t i = 0; i < 1000; ++i) at_cap.push_back(fmt::format("gone-{}", i));
  Json over_cap = at_cap;
  over_cap.push_back(blob);
  const auto deleted = [&](Json blobs) {
    return Json{{"type", "fc"}, {"kind", "deleted"}, {"id", id}, {"blobs", std::move(blobs)}, {"n", 0}};
  };
  struct Case {
    std::optional<Json> blobs;  // nullopt: no key
    Json answer;
  };
  const std::vector<Case> cases = {
      {Json::array({blob, 5}), deleted(Json::array())},
      {Json::array({5, blob}), deleted(Json::array())},
      {Json(blob), deleted(Json::array())},
      {std::nullopt, deleted(Json::array())},
      {at_cap, deleted(at_cap)},
      {over_cap, Json{{"error", "слишком много файлов для удаления: 1001 (не больше 1000)"}}},
  };
  for (const Case& c : cases) {
    Json command{{"type", "fc_del"}, {"id", id}};
    if (c.blobs) command["blobs"] = *c.blobs;
    EXPECT_EQ(fc(command), c.answer) << command.dump().substr(0, 200);
  }
  // None of them took the file.
  ASSERT_EQ(fc({{"type", "fc_list"}, {"id", id}})["items"].size(), 1u);
  EXPECT_EQ(fc({{"type", "fc_del"}, {"id", id}, {"blobs", {blob}}})["n"], 1);
  EXPECT_TRUE(fc({{"type", "fc_list"}, {"id", id}})["items"].empty());
}

TEST(FamcloudMemberRecordsTest, OfferPartsFromTheHome) {
  const std::string good = "endpointabc?fc=0123";
  struct Case {
    Json answer;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{{"ev", {{"ticket", " " + good}, {"cloud", Json::object()}}}}, true},
      {{{"ev", {{"ticket", "xendpointabc?fc=0"}, {"cloud", Json::object()}}}}, false},
      {{{"ev", {{"ticket", "endpointabc"}, {"cloud", Json::object()}}}}, false},
      {{{"ev", {{"ticket", good}}}}, false},
      {{{"ev", {{"ticket", good}, {"cloud", 1}}}}, false},
      {Json(), false},
  };
  for (const Case& c : cases) {
    auto r = famcloud::offer_from_home(c.answer);
    EXPECT_EQ(r.has_value(), c.ok) << c.answer.dump();
    if (!r) {
      EXPECT_EQ(r.error().message(), "дом не прислал код Облака");
    }
  }
}

TEST(FamcloudMemberRecordsTest, MergeFoldsFamilyRowsIntoOwnOnes) {
  const Json first = Json::array({Json{{"name", "a.jpg"}, {"size", 100}, {"device", "X"}},
                                  Json{{"name", "b.jpg"}, {"size", 5}, {"device", "X"}, {"thumb", "own"}},
                                  Json{{"name", "b.jpg"}, {"size", 5}, {"device", "Y"}, {"copies", 3}}});
  const Json second = Json::array({Json{{"name", "a.jpg"}, {"size", 100}, {"device", "fc:c1"}, {"thumb", "t1"}},
                                   Json{{"name", "a.jpg"}, {"size", 100}, {"device", "fc:c2"}, {"thumb", "t2"}},
                                   Json{{"name", "a.jpg"}, {"size", 101}, {"device", "fc:c2"}},
                                   Json{{"name", "b.jpg"}, {"size", 5}, {"thumb", "fam"}},
                                   Json{{"size", 9}, {"device", "fc:c1"}}, Json{{"size", 9}, {"device", "fc:c2"}}});
  const Json merged = famcloud::rows_merge_table(first, second);
  ASSERT_EQ(merged.size(), 5u) << merged.dump();
  EXPECT_EQ(merged[0]["copies"], Json::array({"fc:c1", "fc:c2"}));
  EXPECT_EQ(merged[0]["thumb"], "t1");
  EXPECT_EQ(merged[1].contains("copies"), false) << "the later of two equal own rows takes the copy";
  EXPECT_EQ(merged[1]["thumb"], "own");
  EXPECT_EQ(merged[2]["copies"], Json::array({nullptr}));
  EXPECT_EQ(merged[2]["thumb"], "fam");
  EXPECT_EQ(merged[3], second[2]);
  EXPECT_EQ(merged[4]["copies"], Json::array({"fc:c2"}));

  Json photos = Json::array();
  for (int i = 0; i < 100; ++i) photos.push_back(Json{{"name", std::to_string(i)}, {"cat", "photo"}, {"size", i}, {"ts", i}});
  photos.insert(photos.begin(), Json{{"name", "i"}, {"cat", "image"}});
  photos.insert(photos.begin(), Json{{"name", "P"}, {"cat", "Photo"}});
  const Json shown = famcloud::photo_rows(photos, 60);
  ASSERT_EQ(shown.size(), 60u);
  EXPECT_EQ(shown[0], (Json{{"name", "0"}, {"size", 0}, {"ts", 0}, {"thumb", ""}}));
  EXPECT_EQ(shown[59]["name"], "59");
}

TEST_F(MemberTest, MergeRemembersWhereCopiesLie) {
  Link& m = member_->node;
  (void)famcloud::rows_merge(*m, Json::array({Json{{"name", "a.jpg"}, {"size", 100}, {"device", "X"}}}),
                             Json::array({Json{{"name", "a.jpg"}, {"size", 100}, {"device", "fc:c1"}},
                                          Json{{"name", "a.jpg"}, {"size", 100}}}));
  EXPECT_EQ(famcloud::copies_of(*m, "X", "a.jpg"), std::vector<std::string>{"fc:c1"});
  EXPECT_TRUE(famcloud::copies_of(*m, "X", "b.jpg").empty());
  (void)famcloud::rows_merge(*m, Json::array(), Json::array());
  EXPECT_TRUE(famcloud::copies_of(*m, "X", "a.jpg").empty());
}

}  // namespace
}  // namespace korvel
