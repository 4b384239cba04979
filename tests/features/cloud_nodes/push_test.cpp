#include <future>

#include <gtest/gtest.h>

#include "base/blake3.h"
#include "base/fs.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/link_conn.h"
#include "core/link/node.h"
#include "features/cloud/cloud_thumbs.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "platform/p2p/endpoint.h"
#include "tests/features/cloud_browse/pictures.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestDevice;
using testing::pair_in_memory;
using testing::JournalLog;

// One "file" request written by hand: the header, then `body` as it is.
asio::awaitable<Result<json>> raw_push(Link from, std::string to, json header, std::string body) {
  auto conn = co_await link_connect(from, to);
  if (!conn) co_return fail(std::move(conn).error());
  auto bi = co_await conn->open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  // A receiver that refuses answers and stops reading: a write may then fail first, and
  // the answer is read all the same, as the product's sender reads it.
  Status s = co_await send_json(bi->first, header);
  if (s && !body.empty()) s = co_await bi->first.write_all(std::string_view(body));
  if (s) s = bi->first.finish();
  auto answer = co_await recv_json(bi->second);
  if (!answer && !s) co_return fail(std::move(s).error());
  co_return answer;
}

json header(std::string name, uint64_t size, bool cloud = true) {
  return json{{"t", "file"}, {"id", "0123456789abcdef"}, {"name", std::move(name)}, {"size", size}, {"cloud", cloud}};
}

// Files of a folder by name, without the hidden ones.
std::map<std::string, std::string> visible_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (!n.starts_with(".")) out[n] = testing::read_file(e.path());
  }
  return out;
}

bool no_partials(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().ends_with(".part")) return false;
  }
  return true;
}

class CloudPushTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    a_ = &device("A");
    b_ = &device("B");
    pair_in_memory(*a_, *b_, true);
    bid_ = own_id(*b_->node);
  }
  fs::path cloud_b() const { return b_->node->cloud_dir; }
  json push(json h, std::string body) {
    auto r = drive(raw_push(a_->node, bid_, std::move(h), std::move(body)));
    EXPECT_OK(r);
    return r ? *r : json();
  }
  TestDevice* a_ = nullptr;
  TestDevice* b_ = nullptr;
  std::string bid_;
};

TEST_F(CloudPushTest, StoresOnceAndAnswersSameForTheSameContent) {
  if (!this_device_is_stationary(*b_->node)) GTEST_SKIP() << "this machine counts as a laptop";
  const fs::path src = a_->dir.path() / "photo.jpg";
  testing::write_file(src, std::string(300'000, 'p'));
  JournalLog journal;
  auto stored = drive(cloud_send_item(a_->node, bid_, src, std::nullopt, true, false));
  ASSERT_OK(stored);
  EXPECT_EQ(*stored, "photo.jpg");
  EXPECT_EQ(testing::read_file(cloud_b() / "photo.jpg"), testing::read_file(src));
  EXPECT_EQ(journal.count("«photo.jpg» → «Второе» (Облако)"), 1);

  json again = push(header("photo.jpg", 300'000), std::string(300'000, 'p'));
  EXPECT_EQ(again, (json{{"ok", true}, {"name", "photo.jpg"}, {"same", true}}));
  json other = push(header("photo.jpg", 3), "abc");
  EXPECT_EQ(other, (json{{"ok", true}, {"name", "photo (1).jpg"}}));
  EXPECT_EQ(visible_files(cloud_b()).size(), 2u);
  EXPECT_TRUE(no_partials(cloud_b()));
}

// Several buffers on both sides, the last one partly filled: the bytes land in order and
// the content hash covers all of them (the same content is recognised), and a push one
// byte longer than announced past the first buffer is refused.
TEST_F(CloudPushTest, FileOfManyBuffersLandsWholeAndIsRecognisedAgain) {
  if (!this_device_is_stationary(*b_->node)) GTEST_SKIP() << "this machine counts as a laptop";
  std::string content((3u << 20) + 5, '\0');
  uint32_t x = 12345;
  for (char& c : content) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  const fs::path src = a_->dir.path() / "many.bin";
  testing::write_file(src, content);
  auto stored = drive(cloud_send_item(a_->node, bid_, src, std::nullopt, true, false));
  ASSERT_OK(stored);
  EXPECT_TRUE(testing::read_file(cloud_b() / "many.bin") == content);

  json again = push(header("many.bin", content.size()), content);
  EXPECT_EQ(again, (json{{"ok", true}, {"name", "many.bin"}, {"same", true}}));
  json longer = push(header("long.bin", (1u << 20) + 1), std::string((1u << 20) + 2, 'l'));
  EXPECT_EQ(longer, (json{{"error", "получено больше, чем заявлено"}}));
  EXPECT_EQ(visible_files(cloud_b()).size(), 1u);
  EXPECT_TRUE(no_partials(cloud_b()));
}

// A file past several points where the receiver hands its disk writes to the blocking
// pool lands whole, and the receive leaves no partial file behind.
TEST_F(CloudPushTest, FilePastTheDiskWriteStartsLandsWhole) {
  if (!this_device_is_stationary(*b_->node)) GTEST_SKIP() << "this machine counts as a laptop";
  std::string content(3 * DiskWriteStarter::kEvery + 1001, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 40503u) >> 11);
  const fs::path src = a_->dir.path() / "big.bin";
  testing::write_file(src, content);
  auto stored = drive(cloud_send_item(a_->node, bid_, src, std::nullopt, true, false));
  ASSERT_OK(stored);
  EXPECT_TRUE(testing::read_file(cloud_b() / "big.bin") == content);
  EXPECT_TRUE(no_partials(cloud_b()));
}

// A file the receiver refuses at its header: a small one, all of which left before the
// refusal came back, is refused for the receiver's reason; one far past what the stream
// holds unread meets the receiver's stop first and fails with the stream's own error.
// Either way nothing is left at the receiver.
TEST_F(CloudPushTest, AFileRefusedAtItsHeaderFailsAndLeavesNothing) {
  if (!this_device_is_stationary(*b_->node)) GTEST_SKIP() << "this machine counts as a laptop";
  const p2p::EndpointLimits limits;  // the link node's endpoint keeps the defaults
  const std::size_t past_the_stream = limits.send_buffer + limits.max_stream_window + (1u << 20);
  struct Case {
    std::size_t size;
    bool stopped_first;
  };
  for (const Case& c : {Case{1000, false}, Case{past_the_stream, true}}) {
    SCOPED_TRACE(c.size);
    const fs::path src = a_->dir.path() / ".hidden.bin";
    testing::write_file(src, std::string(c.size, 'h'));
    auto stored = drive(cloud_send_item(a_->node, bid_, src, std::nullopt, true, false));
    ASSERT_FALSE(stored);
    if (c.stopped_first) {
      EXPECT_TRUE(stored.error().is(ErrorKind::kClosed)) << stored.error().long_text();
      EXPECT_TRUE(stored.error().message().starts_with("узел остановил поток")) << stored.error().long_text();
    } else {
      EXPECT_EQ(stored.error().message(), "имя файла «.hidden.bin» начинается с точки — файл не принят");
    }
    EXPECT_TRUE(visible_files(cloud_b()).empty());
    EXPECT_TRUE(no_partials(cloud_b()));
  }
}

TEST_F(CloudPushTest, RefusesWrongSizesAndDotNamesLeavingNothing) {
  if (!this_device_is_stationary(*b_->node)) GTEST_SKIP() << "this machine counts as a laptop";
  JournalLog journal;
  json longer = push(header("x.txt", 3), "abcd");
  EXPECT_EQ(longer, (json{{"error", "получено больше, чем заявлено"}}));
  json shorter = push(header("y.txt", 5), "abc");
  EXPECT_EQ(shorter, (json{{"error", "файл оборвался: получено 3 из 5 байт"}}));
  json dotted = push(header(".labels.json", 2), "{}");
  ASSERT_TRUE(dotted.contains("error"));
  EXPECT_TRUE(visible_files(cloud_b()).empty());
  EXPECT_FALSE(fs::exists(cloud_b() / ".labels.json"));
  EXPECT_TRUE(no_partials(cloud_b()));
  EXPECT_EQ(journal.count("«x.txt» от «Первое» не получен"), 1);

  // Sealed copies may begin with a dot and replace their older self.
  json h = header(".korvel-tarni-doc.bin", 3);
  h["replace"] = true;
  EXPECT_EQ(push(h, "one"), (json{{"ok", true}, {"name", ".korvel-tarni-doc.bin"}}));
  EXPECT_EQ(push(h, "two"), (json{{"ok", true}, {"name", ".korvel-tarni-doc.bin"}}));
  EXPECT_EQ(testing::read_file(cloud_b() / ".korvel-tarni-doc.bin"), "two");
  // "replace" on an ordinary name is ignored.
  json plain = header("z.txt", 1);
  plain["replace"] = true;
  push(plain, "1");
  EXPECT_EQ(push(plain, "2")["name"], "z (1).txt");
}

TEST_F(CloudPushTest, TwoPushesOfOneNameLandAsTwoIntactFiles) {
  if (!this_device_is_stationary(*b_->node)) GTEST_SKIP() << "this machine counts as a laptop";
  const std::string one(2'000'000, '1'), two(2'000'000, '2');
  auto p1 = std::make_shared<std::promise<Result<json>>>();
  auto p2 = std::make_shared<std::promise<Result<json>>>();
  auto run = [&](std::string body, std::shared_ptr<std::promise<Result<json>>> p) {
    spawn(rt_->executor(),
          [](Link from, std::string to, std::string body, std::shared_ptr<std::promise<Result<json>>> p)
              -> asio::awaitable<void> {
            p->set_value(co_await raw_push(from, to, header("same.bin", body.size()), body));
          }(a_->node, bid_, std::move(body), p),
          "push");
  };
  run(one, p1);
  run(two, p2);
  auto f1 = p1->get_future(), f2 = p2->get_future();
  ASSERT_EQ(f1.wait_for(testing::scaled(std::chrono::seconds(60))), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(testing::scaled(std::chrono::seconds(60))), std::future_status::ready);
  auto r1 = f1.get(), r2 = f2.get();
  ASSERT_OK(r1);
  ASSERT_OK(r2);
  auto files = visible_files(cloud_b());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE((*r1)["name"], (*r2)["name"]);
  EXPECT_EQ(files.at((*r1)["name"].get<std::string>()), one);
  EXPECT_EQ(files.at((*r2)["name"].get<std::string>()), two);
}

TEST_F(CloudPushTest, FailureAtTheTargetFolderIsAnError) {
  if (!this_device_is_stationary(*b_->node)) GTEST_SKIP() << "this machine counts as a laptop";
  fs::create_directories(cloud_b().parent_path());
  testing::write_file(cloud_b(), "not a folder");
  JournalLog journal;
  json answer = push(header("n.txt", 1), "1");
  ASSERT_TRUE(answer.contains("error"));
  EXPECT_EQ(journal.count("«n.txt» от «Первое» не получен"), 1);
}

// A photo pushed into the Cloud gets its thumbnail and preview made ahead, without
// anyone asking for them, so that the first list and preview find them cached.
TEST_F(CloudPushTest, APushedPhotoGetsItsThumbnailAndPreviewAhead) {
  if (!this_device_is_stationary(*b_->node)) GTEST_SKIP() << "this machine counts as a laptop";
  const fs::path src = a_->dir.path() / "beach.jpg";
  testing::write_file(src, testing::gradient_jpeg(900, 600));
  auto stored = drive(cloud_send_item(a_->node, bid_, src, std::nullopt, true, false));
  ASSERT_OK(stored);
  const fs::path cache = b_->node->data_dir / "cache" / "cloud-thumbs";
  // Thumbnail and preview are named by the file's key (name, size and time).
  const auto key = cloud_file_key(cloud_b(), *stored);
  ASSERT_TRUE(key);
  for (const std::string& made : {*key + ".t2.b64", *key + ".v2.b64"}) {
    auto there = [&] {
      std::error_code ec;
      const auto size = fs::file_size(cache / made, ec);
      return !ec && size > 0;
    };
    EXPECT_TRUE(testing::eventually(there, std::chrono::seconds(30))) << made;
  }
}

// The receive folder keeps no bookkeeping of its own: a dot name lands there as sent,
// where the Cloud folder refuses it.
TEST_F(CloudPushTest, PlainPushLandsInTheReceiveFolderDotNamesToo) {
  json answer = push(header("note.txt", 2, false), "hi");
  EXPECT_EQ(answer, (json{{"ok", true}, {"name", "note.txt"}}));
  EXPECT_EQ(testing::read_file(b_->node->recv_dir / "note.txt"), "hi");
  json dotted = push(header(".profile", 3, false), "abc");
  EXPECT_EQ(dotted, (json{{"ok", true}, {"name", ".profile"}}));
  EXPECT_EQ(testing::read_file(b_->node->recv_dir / ".profile"), "abc");
  EXPECT_TRUE(no_partials(b_->node->recv_dir));
}

}  // namespace
}  // namespace korvel
