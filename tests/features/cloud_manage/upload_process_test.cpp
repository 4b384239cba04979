// Uploads in pieces and other commands of Cloud management, sent to a real server
// program over its local API.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "features/cloud_manage/cloud_manage.h"
#include "tests/features/chat/chat_people.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::ApiClient;
using testing::ServerDevice;
using testing::TempDir;

class UploadProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerDevice>(tmp_, "solo", testing::device_env(tmp_, "solo"));
    ASSERT_TRUE(server_->wait_online()) << server_->program().err();
  }
  fs::path cloud() const { return server_->dir() / "cloud"; }
  fs::path upload_cache() const { return server_->dir() / "cache" / "upload"; }
  Result<ApiClient> api() { return ApiClient::connect(server_->dir()); }

  TempDir tmp_;
  std::unique_ptr<ServerDevice> server_;
};

// Something that is not the same in every piece, so a lost or doubled piece shows.
std::string content_of(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST_F(UploadProcessTest, FortyMebibytesInPiecesArriveByteForByte) {
  constexpr size_t kSize = 40u << 20, kPiece = 1u << 20;
  const std::string content = content_of(kSize);
  auto client = api();
  ASSERT_OK(client);
  for (size_t off = 0; off < kSize; off += kPiece) {
    const bool last = off + kPiece >= kSize;
    json piece{{"type", "cloud_upload"},
               {"id", "up-1/../x"},
               {"name", "report.bin"},
               {"data", base64_encode(std::string_view(content).substr(off, kPiece))},
               {"last", last}};
    ASSERT_OK(client->send(piece));
  }
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(cloud() / "report.bin", ec) == kSize && !ec;
      },
      120s))
      << server_->program().err();
  EXPECT_TRUE(testing::read_file(cloud() / "report.bin") == content);
  // The upload folder goes once the file is in the Cloud.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(upload_cache() / "up1x"); }, 30s));
  EXPECT_TRUE(testing::eventually(
      [&] {
        return testing::read_file(server_->dir() / "journal.jsonl").find("Сохранить в Облако: «report.bin»") !=
               std::string::npos;
      },
      30s));
}

TEST_F(UploadProcessTest, APieceAfterARestartIsRefusedAndNothingIsSaved) {
  {
    auto client = api();
    ASSERT_OK(client);
    ASSERT_OK(client->send(json{{"type", "cloud_upload"}, {"id", "u7"}, {"name", "half.bin"},
                                {"data", base64_encode(std::string_view("first half "))}, {"offset", 0}}));
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(upload_cache() / "u7" / "half.bin"); }, 30s));
  }
  server_->restart();
  ASSERT_TRUE(server_->wait_online()) << server_->program().err();
  // The core started afresh and holds no upload; the earlier one's file stays in the cache.
  EXPECT_EQ(testing::read_file(upload_cache() / "u7" / "half.bin"), "first half ");
  auto client = api();
  ASSERT_OK(client);
  auto err = client->call(json{{"type", "cloud_upload"}, {"id", "u7"}, {"name", "half.bin"},
                               {"data", base64_encode(std::string_view("second half"))}, {"offset", 11}, {"last", true}},
                          "error", 30s);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ((*err)["text"], kUploadLostText);
  // Nothing written: the refused piece neither lands on the old file nor reaches the Cloud.
  EXPECT_EQ(testing::read_file(upload_cache() / "u7" / "half.bin"), "first half ");
  EXPECT_FALSE(fs::exists(cloud() / "half.bin"));
}

TEST_F(UploadProcessTest, PieceErrorsAndNames) {
  auto client = api();
  ASSERT_OK(client);
  auto no_id = client->call(json{{"type", "cloud_upload"}, {"id", "-/-"}, {"data", ""}}, "error");
  ASSERT_TRUE(no_id.has_value());
  EXPECT_EQ((*no_id)["text"], kUploadNoIdText);

  ASSERT_OK(client->send(json{{"type", "cloud_upload"}, {"id", "b1"}, {"name", ".."}, {"data", base64_encode(std::string_view("ab"))}}));
  auto broken = client->call(json{{"type", "cloud_upload"}, {"id", "b1"}, {"data", "@@@"}}, "error");
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ((*broken)["text"], kUploadBrokenPieceText);
  // A piece that does not continue the file is refused; the upload goes on after it.
  auto gap = client->call(json{{"type", "cloud_upload"}, {"id", "b1"}, {"data", base64_encode(std::string_view("zz"))}, {"offset", 5}}, "error");
  ASSERT_TRUE(gap.has_value());
  EXPECT_EQ((*gap)["text"], kUploadLostText);
  ASSERT_OK(client->send(json{{"type", "cloud_upload"}, {"id", "b1"}, {"data", base64_encode(std::string_view("cd"))}, {"offset", 2}, {"last", true}}));
  // ".." is no name for a file: it becomes "file".
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(cloud() / "file"); }, 60s)) << server_->program().err();
  EXPECT_EQ(testing::read_file(cloud() / "file"), "abcd");
}

// The page's pieces go to the own Cloud only: a target that names no own storage device, a
// family cloud's "fc:" place among them, is refused by the Cloud save in its words, the
// upload still journaled, and the cache is left clean.
TEST_F(UploadProcessTest, ATargetThatIsNoOwnStorageDeviceIsRefusedByTheCloudSave) {
  auto client = api();
  ASSERT_OK(client);
  ASSERT_OK(client->send(json{{"type", "cloud_upload"}, {"id", "fc1"}, {"name", "note.txt"},
                              {"data", base64_encode(std::string_view("abc"))}, {"last", true},
                              {"target", "fc:0123456789abcdef"}}));
  auto refused = client->wait_event("error", 60s);
  ASSERT_TRUE(refused.has_value()) << server_->program().err();
  EXPECT_EQ((*refused)["text"],
            "Не сохранено в Облако: сохранить в Облако можно только на свой персональный компьютер, сервер или NAS");
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(upload_cache() / "fc1"); }, 30s));
  EXPECT_FALSE(fs::exists(cloud() / "note.txt"));
  EXPECT_NE(testing::read_file(server_->dir() / "journal.jsonl").find("Сохранить в Облако: «note.txt»"), std::string::npos);
}

// A path picked for a family cloud comes from outside: only the core's own copies in its
// upload folder go once tried, never a file elsewhere in the data directory, a download
// of the browser in the cache among them.
TEST_F(UploadProcessTest, APickedFileForAFamilyCloudGoesOnlyFromTheCache) {
  struct Case {
    fs::path file;
    bool stays;
  };
  const std::vector<Case> cases = {
      {server_->dir() / "keys-копия.json", true},
      {server_->dir() / "tarni_local" / "picked.bin", true},
      {server_->dir() / "cache" / "downloads" / "отчёт.pdf", true},
      {server_->dir() / "cache" / "picked-copy.bin", true},
      {server_->dir() / "cache" / "upload" / "u1" / "picked-copy.bin", false},
  };
  auto client = api();
  ASSERT_OK(client);
  for (const Case& c : cases) {
    fs::create_directories(c.file.parent_path());
    testing::write_file(c.file, "picked");
    auto err = client->call(json{{"type", "file_picked"}, {"purpose", "fc:fam"}, {"path", c.file.string()}}, "error");
    ASSERT_TRUE(err.has_value()) << c.file;
    EXPECT_EQ((*err)["text"], "Облако для Семьи: такого Облака нет") << c.file;
    // The error comes after the removal, so the file is gone by now if it was to go.
    EXPECT_EQ(fs::exists(c.file), c.stays) << c.file;
  }
}

TEST_F(UploadProcessTest, AMalformedPurgeIsRefusedAndErasesNothing) {
  fs::create_directories(cloud());
  testing::write_file(cloud() / "keep.pdf", "k");
  auto client = api();
  ASSERT_OK(client);
  auto deleted = client->call(json{{"type", "cloud_delete"},
                                   {"items", json::array({json{{"device", server_->id()}, {"name", "keep.pdf"}}})}},
                              "toast", 30s);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ((*deleted)["text"], "В Корзину: 1");
  for (json items : {json("all"), json(5), json::object()}) {
    auto err = client->call(json{{"type", "cloud_purge"}, {"items", items}}, "error");
    ASSERT_TRUE(err.has_value()) << items;
    EXPECT_EQ((*err)["text"], kPurgeItemsInvalidText);
  }
  EXPECT_TRUE(fs::exists(cloud() / ".trash" / "index.json"));
  EXPECT_NE(testing::read_file(cloud() / ".trash" / "index.json").find("keep.pdf"), std::string::npos);
  // null means every Trash.
  ASSERT_OK(client->send(json{{"type", "cloud_purge"}, {"items", nullptr}}));
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_file(cloud() / ".trash" / "index.json").find("keep.pdf") == std::string::npos; }, 30s));
}

TEST_F(UploadProcessTest, PickedFilesGoWhereTheirPurposeSays) {
  const fs::path picked = tmp_.path() / "picked.pdf";
  testing::write_file(picked, "picked bytes");
  auto client = api();
  ASSERT_OK(client);
  struct Case {
    std::string purpose, path, error;
  };
  const std::vector<Case> refused = {
      {"Cloud", picked.string(), "неизвестное назначение файла «Cloud»"},
      {"cloud:", picked.string(), "неизвестное назначение файла «cloud:»"},
      {"cloud:dir", picked.string(), fmt::format("«{}» — не папка", picked.string())},
      // A headless server keeps no contacts: they live in the local Cloud.
      {"chat:abc", picked.string(), "Файл не отправлен: у сервера нет локального Облака"},
      {"fc:fam", picked.string(), "Облако для Семьи: такого Облака нет"},
  };
  for (const Case& c : refused) {
    auto err = client->call(json{{"type", "file_picked"}, {"purpose", c.purpose}, {"path", c.path}}, "error");
    ASSERT_TRUE(err.has_value()) << c.purpose;
    EXPECT_EQ((*err)["text"], c.error) << c.purpose;
  }
  // An empty path does nothing at all, whatever the purpose.
  ASSERT_OK(client->send(json{{"type", "file_picked"}, {"purpose", "nonsense"}, {"path", ""}}));
  // A known purpose after it still answers, so the empty path was let go without a word.
  auto after = client->call(json{{"type", "file_picked"}, {"purpose", "Cloud"}, {"path", picked.string()}}, "error");
  ASSERT_TRUE(after.has_value());
  for (const json& e : client->seen()) {
    if (e.value("type", "") == "error") {
      EXPECT_EQ(e.value("text", "").find("nonsense"), std::string::npos) << e;
    }
  }
}

// A picked folder on a device that keeps the Cloud lands in its Cloud folder, as its
// storage setting says, and a move leaves the picked folder without those files.
TEST_F(UploadProcessTest, APickedFolderLandsInTheCloudFolder) {
  const fs::path folder = tmp_.path() / "Фото";
  fs::create_directories(folder);
  testing::write_file(folder / "море.jpg", "jpeg bytes");
  testing::write_file(folder / "отчёт.pdf", "pdf bytes");
  // Files written a moment ago may still be growing and wait for a later import.
  for (const char* name : {"море.jpg", "отчёт.pdf"}) {
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  auto client = api();
  ASSERT_OK(client);
  ASSERT_OK(client->send(json{{"type", "file_picked"}, {"purpose", "cloud:dir:move"}, {"path", folder.string()}}));
  ASSERT_TRUE(testing::eventually(
      [&] { return fs::exists(cloud() / "море.jpg") && fs::exists(cloud() / "отчёт.pdf") && !fs::exists(folder / "море.jpg"); },
      60s))
      << server_->program().err() << testing::read_file(server_->dir() / "journal.jsonl");
  EXPECT_EQ(testing::read_file(cloud() / "море.jpg"), "jpeg bytes");
  EXPECT_EQ(testing::read_file(cloud() / "отчёт.pdf"), "pdf bytes");
  EXPECT_FALSE(fs::exists(folder / "отчёт.pdf"));
}

// The file message of `name` in A's chat with B, once it is there (within `limit`).
// The file message named `name` in the chat with boris, once it is there; null otherwise.
json chat_file_message(ApiClient& api, const std::string& name, std::chrono::seconds limit = 60s) {
  json found;
  testing::eventually(
      [&] {
        auto chat = api.call(json{{"type", "comm_chat"}, {"id", "boris"}, {"read", false}}, "comm_chat", 10s);
        if (!chat || !(*chat)["messages"].is_array()) return false;
        for (const json& m : (*chat)["messages"]) {
          if (m.value("kind", "") == "file" && m.value("name", "") == name) found = m;
        }
        return !found.is_null();
      },
      limit);
  return found;
}

bool sent_into_chat(ApiClient& api, const std::string& name, std::chrono::seconds limit = 60s) {
  return !chat_file_message(api, name, limit).is_null();
}

// An upload for a chat goes with the caption and the recording's details of its last piece.
TEST(UploadChatTest, TheCaptionAndTheRecordingGoWithTheFile) {
  TempDir tmp;
  testing::TwoPeople people(tmp);
  people.make_contacts();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_OK(people.api_a->send(json{{"type", "cloud_upload"}, {"id", "v1"}, {"name", "голос.ogg"},
                                    {"data", base64_encode(std::string_view("OggS "))}}));
  ASSERT_OK(people.api_a->send(json{{"type", "cloud_upload"},
                                    {"id", "v1"},
                                    {"data", base64_encode(std::string_view("голос"))},
                                    {"last", true},
                                    {"to", "chat:boris"},
                                    {"text", "послушай"},
                                    {"media", "voice"},
                                    {"duration", 2.5},
                                    {"wave", "AAEC"}}));
  const json m = chat_file_message(*people.api_a, "голос.ogg");
  ASSERT_FALSE(m.is_null()) << people.a.program().err();
  EXPECT_EQ(m.value("text", ""), "послушай") << m;
  EXPECT_EQ(m.value("media", ""), "voice") << m;
  EXPECT_EQ(m.value("duration", 0.0), 2.5) << m;
  EXPECT_EQ(m.value("wave", ""), "AAEC") << m;
}

// A file picked for a chat with "temp": true is the core's own temporary copy: it goes once
// it was tried, sent or not. Only files in the core's upload folder are such copies; any
// other file (a download of the browser in the cache too), and one without the flag, stays
// where it is.
TEST(PickedChatFileTest, ATemporaryFileGoesAfterItsSendWhetherItWentOrNot) {
  TempDir tmp;
  testing::TwoPeople people(tmp);
  people.make_contacts();
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path cache = people.a.dir() / "cache" / "upload" / "take";
  const fs::path downloads = people.a.dir() / "cache" / "downloads";
  fs::create_directories(cache);
  fs::create_directories(downloads);
  struct Case {
    std::string name;
    fs::path path;
    std::string chat;
    json temp;  // null: no "temp" in the command
    bool sent, stays;
  };
  // The files that stay come first: by the time the last file is gone, any of theirs
  // removed after its send would be gone too.
  const std::vector<Case> cases = {
      {"a file of the cache without the flag", cache / "первый.ogg", "boris", nullptr, true, true},
      {"a flag that is not true", cache / "второй.ogg", "boris", 1, true, true},
      {"a file of the data directory outside the cache", people.a.dir() / "третий.ogg", "boris", true, true, true},
      {"a file elsewhere", tmp.path() / "четвёртый.ogg", "boris", true, true, true},
      {"a download of the browser", downloads / "загрузка.ogg", "boris", true, true, true},
      {"a temporary file, not sent", cache / "пятый.ogg", "nobody", true, false, false},
      {"a temporary file, sent", cache / "шестой.ogg", "boris", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(c.path, "OggS " + c.name);
    json command{{"type", "file_picked"}, {"purpose", "chat:" + c.chat}, {"path", c.path.string()}};
    if (!c.temp.is_null()) command["temp"] = c.temp;
    if (c.sent) {
      ASSERT_OK(people.api_a->send(command));
      ASSERT_TRUE(sent_into_chat(*people.api_a, c.path.filename().string())) << people.a.program().err();
    } else {
      auto refused = people.api_a->call(command, "error", 60s);
      ASSERT_TRUE(refused) << people.a.program().err();
      EXPECT_TRUE((*refused)["text"].get<std::string>().starts_with("Файл не отправлен: ")) << *refused;
    }
    if (c.stays) {
      EXPECT_TRUE(fs::exists(c.path));
    } else {
      EXPECT_TRUE(testing::eventually([&] { return !fs::exists(c.path); }, 30s));
    }
  }
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.name;
}

}  // namespace
}  // namespace korvel
