#include <fmt/format.h>

#include "core/link/framed.h"
#include "features/chat_files/chat_files.h"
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

  // A sound first megabyte: only the rest travels.
  write_file(part, bytes.substr(0, 1 << 20));
  drive(chatfile_download_run(link_b(), "annaid", id));
  ASSERT_EQ(file_state(b(), "annaid", id), "done") << message(b(), "annaid", id).dump();
  EXPECT_TRUE(diag_has(fmt::format("chatfile: {} отдан ({} байт с {})", id, 1 << 20, 1 << 20)));
  EXPECT_EQ(cloud_size(b(), message(b(), "annaid", id)["file"]["cloud"].get<std::string>()), bytes.size());
  EXPECT_EQ(read_file(opened_path(*b_, "annaid", id)), bytes);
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
      {"unknown t", Json{{"t", "zap"}}, Json{{"error", "неизвестный запрос «zap»"}}, none},
      {"no t", Json{{"msg_id", id}}, Json{{"error", "неизвестный запрос «»"}}, none},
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
