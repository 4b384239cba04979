#include <fmt/format.h>

#include "core/crypto.h"
#include "core/file_seal.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/kinds.h"
#include "core/link/node.h"
#include "features/boxes/boxes_internal.h"
#include "features/chat_files/chat_files.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "tests/features/chat_files/chat_files_fixture.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class ChatFileTransferTest : public ChatFilesFixture {
 protected:
  // Sends `path` from A to B; A's postman carries the message to B's chat server.
  std::string send_and_wait(const fs::path& path) {
    Status sent = drive(chatfile_send(link_a(), "borisid", path, nullptr));
    EXPECT_OK(sent);
    const std::string id = last_sent_id();
    EXPECT_FALSE(id.empty());
    // The postman's retries wait on the manual clock.
    EXPECT_TRUE(eventually([&] { return message(b(), "annaid", id).is_object(); }, std::chrono::seconds(20),
                           [this] { clock_->advance(std::chrono::seconds(1)); }))
        << messages(a(), "borisid").dump();
    return id;
  }
  bool wait_state(LinkNode& n, const std::string& chat, const std::string& id, const std::string& state) {
    return eventually([&] { return file_state(n, chat, id) == state; }, std::chrono::seconds(30));
  }
  void keep_auto_downloads_off() { chat_files_state(b())->auto_spare = uint64_t(1) << 60; }
  // The Cloud content files of `n` still being written (or left half-written).
  static int half_written(LinkNode& n) {
    int count = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(n.vault->root() / "files", ec)) count += e.path().extension() == ".part";
    return count;
  }
};

TEST_F(ChatFileTransferTest, ASentFileIsFetchedCheckedStoredAndConfirmed) {
  const fs::path path = random_file("снимок.bin", 3 << 20);
  const std::string id = send_and_wait(path);
  ASSERT_TRUE(fs::exists(chatfile_out_dir(a()) / id));
  ASSERT_TRUE(wait_state(b(), "annaid", id, "done")) << message(b(), "annaid", id).dump();
  const Json got = message(b(), "annaid", id);
  EXPECT_EQ(cloud_size(b(), got["file"]["cloud"].get<std::string>()), uint64_t(3 << 20));
  // The copy the user opens has the sender's bytes, however far B's Cloud has moved it.
  const fs::path opened = opened_path(*b_, "annaid", id);
  EXPECT_EQ(b3sum(opened), b3sum(path));
  EXPECT_EQ(read_file(opened), read_file(path));
  EXPECT_FALSE(fs::exists(chatfile_part_path(b(), id)));
  EXPECT_TRUE(eventually([&] { return !fs::exists(chatfile_set_aside_path(chatfile_part_path(b(), id))); }));
  EXPECT_TRUE(wait_state(a(), "borisid", id, "delivered"));
  EXPECT_FALSE(fs::exists(chatfile_out_dir(a()) / id));
  EXPECT_TRUE(diag_has(fmt::format("chatfile: {} отдан ({} байт с 0)", id, 3 << 20)));
}

TEST_F(ChatFileTransferTest, ResumesFromThePartialFileAndStartsOverAfterABadFingerprint) {
  keep_auto_downloads_off();
  const fs::path path = random_file("big.bin", 2 << 20);
  const std::string id = send_and_wait(path);
  ASSERT_TRUE(wait_state(b(), "annaid", id, "error"));
  EXPECT_NE(message(b(), "annaid", id)["file"]["error"].get<std::string>().find("мало места на диске"),
            std::string::npos);
  const std::string bytes = read_file(path);
  const fs::path part = chatfile_part_path(b(), id);
  fs::create_directories(part.parent_path());

  // A byte flipped in the partial file: the check fails and the partial file goes.
  std::string half = bytes.substr(0, 1 << 20);
  half[100] = static_cast<char>(half[100] ^ 1);
  write_file(part, half);
  drive(chatfile_download_run(link_b(), "annaid", id));
  EXPECT_EQ(file_state(b(), "annaid", id), "error");
  EXPECT_NE(message(b(), "annaid", id)["file"]["error"].get<std::string>().find(
                "файл пришёл с ошибкой (не совпал BLAKE3) — нажмите «Скачать» ещё раз"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(half_written(b()), 0);  // the copy sealed while it arrived went with it

  // A sound first megabyte: only the rest travels.
  write_file(part, bytes.substr(0, 1 << 20));
  drive(chatfile_download_run(link_b(), "annaid", id));
  ASSERT_EQ(file_state(b(), "annaid", id), "done") << message(b(), "annaid", id).dump();
  EXPECT_TRUE(diag_has(fmt::format("chatfile: {} отдан ({} байт с {})", id, 1 << 20, 1 << 20)));
  EXPECT_EQ(cloud_size(b(), message(b(), "annaid", id)["file"]["cloud"].get<std::string>()), bytes.size());
  EXPECT_EQ(read_file(opened_path(*b_, "annaid", id)), bytes);
  EXPECT_EQ(half_written(b()), 0);
}

TEST_F(ChatFileTransferTest, APartialFileLongerThanTheFileIsDroppedAndARunningTaskIsNotDoubled) {
  keep_auto_downloads_off();
  const fs::path path = random_file("c.bin", 300000);
  const std::string id = send_and_wait(path);
  write_file(chatfile_part_path(b(), id), std::string(300001, 'x'));
  // Two starts in a row run one task.
  chatfile_start_download(link_b(), "annaid", id);
  chatfile_start_download(link_b(), "annaid", id);
  ASSERT_TRUE(wait_state(b(), "annaid", id, "done"));
  ASSERT_TRUE(eventually([&] { return chat_files_state(b())->running.empty(); }));
  int served = 0;
  for (const auto& l : diag_lines()) served += l.find(fmt::format("chatfile: {} отдан (300000 байт с 0)", id)) != std::string::npos;
  EXPECT_EQ(served, 1);
}

TEST_F(ChatFileTransferTest, WithTheSenderAwayTheErrorCarriesBothFailures) {
  keep_auto_downloads_off();
  const fs::path path = random_file("d.bin", 1000);
  const std::string id = send_and_wait(path);
  chat_files_state(b())->connect_limit = std::chrono::milliseconds(3000);
  stop(*a_);
  drive(chatfile_download_run(link_b(), "annaid", id));
  EXPECT_EQ(message(b(), "annaid", id)["file"]["error"],
            "собеседник не на связи — файл скачается, когда он появится; в своём Облаке: своего узла Облака на связи нет");
}

// With the sender away, the same file in the Cloud of an own storage device serves the
// download: the message then points at that device, and reading and opening fetch from it.
TEST_F(ChatFileTransferTest, WithTheSenderAwayAnOwnStorageDeviceGivesTheFile) {
  keep_auto_downloads_off();
  TestDevice& nas = device("Борис-NAS");
  pair_in_memory(*b_, nas, true);
  mark_device_kind(*b_, nas, "nas");
  const std::string nas_id = own_id(*nas.node);
  const fs::path path = random_file("отчёт.pdf", 300000);
  const std::string id = send_and_wait(path);
  fs::create_directories(nas.node->cloud_dir);
  fs::copy_file(path, nas.node->cloud_dir / "отчёт.pdf");
  chat_files_state(b())->connect_limit = std::chrono::milliseconds(3000);
  stop(*a_);

  drive(chatfile_download_run(link_b(), "annaid", id));
  const Json file = message(b(), "annaid", id)["file"];
  EXPECT_EQ(file.value("state", ""), "done") << file.dump();
  EXPECT_EQ(file["node"], (Json{{"dev", nas_id}, {"name", "отчёт.pdf"}})) << file.dump();
  EXPECT_FALSE(file.contains("cloud")) << file.dump();
  EXPECT_FALSE(file.contains("error")) << file.dump();

  const std::string bytes = read_file(path);
  auto read = drive(chatfile_read(link_b(), "annaid", id));
  ASSERT_OK(read);
  EXPECT_TRUE(read->bytes == bytes);
  const fs::path opened = opened_path(*b_, "annaid", id);
  EXPECT_EQ(b3sum(opened), b3sum(path));
  EXPECT_TRUE(read_file(opened) == bytes) << opened;
}

// A storage device holding another file under the message's name ends the search: a
// second device that holds the right file is not asked, and the error names both lengths.
TEST_F(ChatFileTransferTest, AnotherFileUnderTheNameOnAStorageDeviceEndsTheSearch) {
  keep_auto_downloads_off();
  TestDevice& nas = device("Борис-NAS");
  TestDevice& pc = device("Борис-ПК");
  pair_in_memory(*b_, nas, true);
  pair_in_memory(*b_, pc, true);
  mark_device_kind(*b_, nas, "nas");
  mark_device_kind(*b_, pc, "desktop");
  // The device asked first holds the other file, the one after it the right one.
  const std::vector<std::string> order = own_stationary_device_ids(b());
  ASSERT_EQ(order.size(), 2u);
  TestDevice& first = order[0] == own_id(*nas.node) ? nas : pc;
  TestDevice& second = &first == &nas ? pc : nas;
  const fs::path path = random_file("смета.xlsx", 200000);
  const std::string id = send_and_wait(path);
  const std::string bytes = read_file(path);
  std::string flipped = bytes;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  fs::create_directories(first.node->cloud_dir);
  fs::create_directories(second.node->cloud_dir);
  fs::copy_file(path, second.node->cloud_dir / "смета.xlsx");
  stop(*a_);
  // The name the error gives is the one the device's own tree brings.
  ASSERT_TRUE(eventually([&] { return device_name_of(b(), own_id(*first.node)) != "Узел"; }));
  const std::string shown = device_name_of(b(), own_id(*first.node));
  struct Case {
    const char* what;
    std::string held;
    std::string error;
  };
  const Case cases[] = {
      {"another length", bytes.substr(0, 1500),
       fmt::format("на узле «{}» под этим именем другой файл (1500 байт вместо 200000)", shown)},
      {"same length, another fingerprint", flipped,
       fmt::format("на узле «{}» под этим именем другой файл (200000 байт вместо 200000)", shown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(first.node->cloud_dir / "смета.xlsx", c.held);
    auto found = drive(chatfile_fetch_from_nodes(link_b(), "annaid", id));
    ASSERT_FALSE(found.has_value()) << found->first;
    EXPECT_EQ(found.error().message(), c.error);
  }
}

// A name from the contact that is no plain Cloud file name is asked for all the same: the
// storage device finds no such file in its Cloud, and its answer is the failure.
TEST_F(ChatFileTransferTest, ANameThatIsNoPlainFileNameIsRefusedByTheStorageDevice) {
  keep_auto_downloads_off();
  TestDevice& nas = device("Борис-NAS");
  pair_in_memory(*b_, nas, true);
  mark_device_kind(*b_, nas, "nas");
  const fs::path path = random_file("смета.xlsx", 2000);
  const std::string id = send_and_wait(path);
  stop(*a_);
  ASSERT_TRUE(eventually([&] { return device_name_of(b(), own_id(*nas.node)) != "Узел"; }));
  const std::string shown = device_name_of(b(), own_id(*nas.node));
  // The same file under the plain name and in a folder: only the name the message gives counts.
  fs::create_directories(nas.node->cloud_dir / "docs");
  fs::copy_file(path, nas.node->cloud_dir / "смета.xlsx");
  fs::copy_file(path, nas.node->cloud_dir / "docs" / "смета.xlsx");
  ASSERT_OK(chat_update(*chat_of(b()), "annaid", [id](Json& list, uint64_t&, Json&) -> Status {
    for (Json& m : list) {
      if (m.value("id", "") == id) m["name"] = "docs/смета.xlsx";
    }
    return {};
  }));
  auto found = drive(chatfile_fetch_from_nodes(link_b(), "annaid", id));
  ASSERT_FALSE(found.has_value()) << found->first;
  EXPECT_EQ(found.error().message(), fmt::format("узел «{}»: файла нет в Облаке", shown));
}

// A time-out is said as the 60 s of the whole fetch only when that minute ran out: a
// storage device shown on line that takes no connection fails with the connect's own
// time-out and its text, one that takes the request and then says nothing with the 60 s.
TEST_F(ChatFileTransferTest, OnlyTheFetchsOwnMinuteIsSaidAsNotAnsweringIn60Seconds) {
  keep_auto_downloads_off();
  TestDevice& nas = device("Борис-NAS");
  pair_in_memory(*b_, nas, true);
  mark_device_kind(*b_, nas, "nas");
  const std::string id = send_and_wait(random_file("смета.xlsx", 2000));
  stop(*a_);
  ASSERT_TRUE(eventually([&] { return device_name_of(b(), own_id(*nas.node)) != "Узел"; }));
  const std::string shown = device_name_of(b(), own_id(*nas.node));
  const std::string nas_id = own_id(*nas.node);

  ASSERT_TRUE(nas.node->kinds.set("get", [](LinkRequest&) -> asio::awaitable<Result<Json>> {
    co_await sleep_for(std::chrono::hours(1));
    co_return Json::object();
  }));
  auto silent = drive(chatfile_fetch_from_nodes(link_b(), "annaid", id));
  ASSERT_FALSE(silent.has_value()) << silent->first;
  EXPECT_EQ(silent.error().message(), fmt::format("узел «{}» не ответил за 60 с", shown));

  // B's own device check is let see the device gone first: a round still pinging it
  // would otherwise mark it off line after the test shows it on line. The next round
  // comes a connector pause later, long after the fetch has read the status.
  stop(nas);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(b().status_mu);
        const auto it = b().status.find(nas_id);
        return it != b().status.end() && !it->second.online;
      },
      std::chrono::seconds(60), [this] { clock_->advance(std::chrono::seconds(1)); }));
  {
    std::lock_guard lock(b().status_mu);
    b().status[nas_id].online = true;
  }
  auto unreachable = drive(chatfile_fetch_from_nodes(link_b(), "annaid", id));
  ASSERT_FALSE(unreachable.has_value()) << unreachable->first;
  EXPECT_EQ(unreachable.error().message(), fmt::format("узел «{}»: устройство не ответило за 15 с", shown));
}

// A holder H, a contact of A only: A leaves the message for B with H as the sender's
// deposit does (the attachment sealed under the key of A and B's contact secret), and H
// forwards it to B.
class ChatFileHolderTest : public ChatFileTransferTest {
 protected:
  void SetUp() override {
    ChatFileTransferTest::SetUp();
    h_ = &device("Держатель");
    Json a_device{{"id", own_id(a())}, {"ticket", p2p::Ticket::format(a().endpoint.node_addr())}, {"app", "veko"}};
    ASSERT_OK(contacts_save(*h_->node, ContactList{Json{{"id", "annaid"}, {"nick", "Анна"}, {"state", "active"},
                                                        {"key", "k-anna-holder"}, {"devices", Json::array({a_device})}}}));
    boxes_of(*h_->node).free_space = [](const fs::path&) { return uint64_t(1) << 40; };
  }
  // A's message `id` to B with H; `sealed_from` is the plain file whose sealed copy H gets.
  void deposit(const std::string& id, const fs::path& sealed_from) {
    Json msg = message(a(), "borisid", id);
    for (const char* k : {"state", "error", "held"}) msg.erase(k);
    const fs::path copy = files_.path() / (id + ".enc");
    auto sealed = famcloud_seal_file({copy, id, sealed_from, box_key(as_bytes(std::string(kPairKey)))});
    ASSERT_OK(sealed);
    const std::string tag(32, 'a');
    Json put{{"t", "box_put"}, {"id", id}, {"tag", tag}, {"from", "annaid"}, {"ts", msg["ts"]},
             {"to", Json::array({Json{{"id", b_addr_.id.to_hex()}, {"app", "veko"}, {"ticket", p2p::Ticket::format(b_addr_)}}})},
             {"body", box_seal(as_bytes(std::string(kPairKey)), msg)},
             {"holders", Json::array({Json{{"id", own_id(*h_->node)}}})},
             {"owner", p2p::Ticket::format(a().endpoint.node_addr())},
             {"file", {{"size", *sealed}}}};
    auto taken = drive(box_holder_connection(link_a(), h_->node->endpoint.node_addr(), put));
    ASSERT_OK(taken);
    ASSERT_EQ(taken->value("have", uint64_t(1)), 0u) << taken->dump();
    auto uploaded = drive(upload(link_a(), h_->node->endpoint.node_addr(), copy, id, tag));
    ASSERT_OK(uploaded);
    ASSERT_TRUE(uploaded->value("ok", false)) << uploaded->dump();
  }
  static asio::awaitable<Result<Json>> upload(Link from, p2p::NodeAddr to, fs::path path, std::string id, std::string tag) {
    p2p::Endpoint endpoint = from->endpoint;
    auto conn = co_await endpoint.connect(std::move(to), std::string(kBoxAlpn));
    if (!conn) co_return fail(std::move(conn).error());
    auto answer = co_await box_upload_file(*conn, std::move(path), std::move(id), std::move(tag), 0);
    conn->close(0, "done");
    co_return answer;
  }
  bool until(const std::function<bool()>& cond) {
    return eventually(cond, std::chrono::seconds(30), [this] { clock_->advance(std::chrono::seconds(1)); });
  }
  std::vector<std::string> comm_lines(TestDevice& d, std::string_view part) {
    std::vector<std::string> out;
    const fs::path log = d.node->data_dir / "comm.log";
    if (!fs::exists(log)) return out;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // A's file message to B while B is away; the file stays "pending" at A.
  std::string send_while_b_is_away(const fs::path& path) {
    b_addr_ = b().endpoint.node_addr();
    stop(*b_);
    EXPECT_OK(drive(chatfile_send(link_a(), "borisid", path, nullptr)));
    return last_sent_id();
  }
  // B back on its old address, so the tickets the others hold still reach it.
  void b_returns() {
    auto options = TestDevice::loopback_options();
    options.bind_addrs = b_addr_.direct;
    start(*b_, options);
  }

  p2p::NodeAddr b_addr_;

  TestDevice* h_ = nullptr;
};

TEST_F(ChatFileHolderTest, AHeldCopyIsOpenedCheckedAndStoredWithoutTheSender) {
  const fs::path path = random_file("held.bin", 700'000);
  const std::string id = send_while_b_is_away(path);
  deposit(id, path);
  stop(*a_);
  b_returns();
  ASSERT_TRUE(until([&] { return file_state(b(), "annaid", id) == "done"; })) << message(b(), "annaid", id).dump();
  EXPECT_TRUE(message(b(), "annaid", id)["via"].is_object());
  EXPECT_EQ(read_file(opened_path(*b_, "annaid", id)), read_file(path));
  EXPECT_EQ(comm_lines(*b_, fmt::format("файл {} — получен от Veko-держателя {}", short_id(id), short_id(own_id(*h_->node)))).size(), 1u);
  EXPECT_FALSE(fs::exists(chatfile_part_path(b(), id).string() + ".enc"));
  EXPECT_TRUE(until([&] { return box_load(*h_->node).empty(); })) << "the holder drops its copy once told";
}

TEST_F(ChatFileHolderTest, AHeldCopyOfAnotherLengthIsDroppedAndTheSenderGivesTheFile) {
  const fs::path path = random_file("held.bin", 700'000);
  const std::string bytes = read_file(path);
  const auto a_direct = a().endpoint.node_addr().direct;
  const struct {
    std::string sealed;
    std::string why;
  } cases[] = {
      // One byte too long is more than the announced size can seal to: refused on arrival.
      {bytes + "x", std::string(kBoxOtherFile)},
      {bytes.substr(1), "файл от держателя не расшифровать (699999 байт вместо 700000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path other = files_.path() / "other.bin";
    write_file(other, c.sealed);
    const std::string id = send_while_b_is_away(path);
    deposit(id, other);
    stop(*a_);
    b_returns();
    ASSERT_TRUE(until([&] { return file_state(b(), "annaid", id) == "error"; })) << message(b(), "annaid", id).dump();
    EXPECT_FALSE(fs::exists(chatfile_part_path(b(), id)));
    EXPECT_FALSE(fs::exists(chatfile_part_path(b(), id).string() + ".enc"));
    // With A back, the same copy at the holder is refused again and the file comes from A.
    auto options = TestDevice::loopback_options();
    options.bind_addrs = a_direct;
    start(*a_, options);
    chatfile_start_download(link_b(), "annaid", id);
    ASSERT_TRUE(until([&] { return file_state(b(), "annaid", id) == "done"; })) << message(b(), "annaid", id).dump();
    EXPECT_EQ(read_file(opened_path(*b_, "annaid", id)), bytes);
    EXPECT_GE(comm_lines(*b_, fmt::format("файл {} у держателя не взять ({}) — у отправителя", short_id(id), c.why)).size(), 2u)
        << read_file(b().data_dir / "comm.log");
    EXPECT_TRUE(diag_has(fmt::format("chatfile: {} отдан (700000 байт с 0)", id)));
  }
}

// One request of the protocol from `from` to `to`: the answer and the raw bytes after it.
struct Asked {
  Json answer;
  std::string bytes;
  std::optional<p2p::CloseReason> closed;
};
asio::awaitable<Result<Asked>> ask(Link from, p2p::NodeAddr to, Json request) {
  p2p::Endpoint ep = from->endpoint;
  auto connected = co_await ep.connect(std::move(to), std::string(kChatFileAlpn));
  if (!connected) co_return fail(std::move(connected).error());
  p2p::Connection c = std::move(*connected);
  auto bi = co_await c.open_bi();
  if (!bi) {
    Asked out;
    out.closed = co_await c.closed();
    co_return out;
  }
  Status sent = co_await send_json(bi->first, request);
  if (!sent) co_return fail(std::move(sent).error());
  Asked out;
  auto answer = co_await recv_json(bi->second);
  if (!answer) {
    out.closed = co_await c.closed();
    co_return out;
  }
  out.answer = *answer;
  auto rest = co_await bi->second.read_to_end(64 << 20);
  if (rest) out.bytes.assign(rest->begin(), rest->end());
  c.close(0, "done");
  co_return out;
}

TEST_F(ChatFileTransferTest, ServerAnswersTheProtocolTable) {
  keep_auto_downloads_off();
  const fs::path path = random_file("e.bin", 5000);
  const std::string id = send_and_wait(path);
  const std::string bytes = read_file(path);
  const auto addr_a = a().endpoint.node_addr();
  struct Case {
    const char* what;
    Json request;
    Json answer;
    size_t from;  // the first byte that follows, or npos for none
  };
  const size_t none = std::string::npos;
  const Case cases[] = {
      {"id with dashes, slash and dots", Json{{"t", "get"}, {"msg_id", id.substr(0, 5) + "-" + id.substr(5) + "/.."}},
       Json{{"ok", true}, {"size", 5000}}, 0},
      {"offset", Json{{"t", "get"}, {"msg_id", id}, {"offset", 4000}}, Json{{"ok", true}, {"size", 5000}}, 4000},
      {"offset past the end", Json{{"t", "get"}, {"msg_id", id}, {"offset", 9000}}, Json{{"ok", true}, {"size", 5000}},
       5000},
      {"offset as text", Json{{"t", "get"}, {"msg_id", id}, {"offset", "10"}}, Json{{"ok", true}, {"size", 5000}}, 0},
      {"negative offset", Json{{"t", "get"}, {"msg_id", id}, {"offset", -3}}, Json{{"ok", true}, {"size", 5000}}, 0},
      {"unknown message", Json{{"t", "get"}, {"msg_id", "nope"}}, Json{{"error", "такого файла нет"}}, none},
      {"unknown t", Json{{"t", "zap"}}, Json{{"error", "неизвестный запрос «zap»"}, {"code", "unknown_request"}}, none},
      {"no t", Json{{"msg_id", id}}, Json{{"error", "неизвестный запрос «»"}, {"code", "unknown_request"}}, none},
      {"done for a message that is gone", Json{{"t", "done"}, {"msg_id", "gone1"}}, Json{{"ok", true}}, none},
  };
  for (const Case& c : cases) {
    auto r = drive(ask(link_b(), addr_a, c.request));
    ASSERT_OK(r) << c.what;
    EXPECT_EQ(r->answer, c.answer) << c.what;
    EXPECT_EQ(r->bytes, c.from == none ? std::string() : bytes.substr(c.from)) << c.what;
  }
  EXPECT_TRUE(diag_has(fmt::format("chatfile: {} отдан (0 байт с 5000)", id)));

  // B's copy is not "out": A asking B for it is refused.
  auto not_out = drive(ask(link_a(), b().endpoint.node_addr(), Json{{"t", "get"}, {"msg_id", id}}));
  ASSERT_OK(not_out);
  EXPECT_EQ(not_out->answer, (Json{{"error", "такого файла нет"}}));

  // A blocked contact is no contact.
  save_contact(*a_, *b_, "borisid", "Борис", Json{{"blocked", true}});
  auto blocked = drive(ask(link_b(), addr_a, Json{{"t", "get"}, {"msg_id", id}}));
  ASSERT_OK(blocked);
  EXPECT_EQ(blocked->answer, (Json{{"error", "вы не в контактах"}}));
  EXPECT_TRUE(fs::exists(chatfile_out_dir(a()) / id));
}

}  // namespace
}  // namespace korvel::testing
