// The last piece of an upload before link start, on the dispatcher's own state.
#include <gtest/gtest.h>

#include "base/codec.h"
#include "core/environment.h"
#include "core/service/service.h"
#include "features/cloud_manage/cloud_manage.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Before link start the last piece fails at once, for a chat as for the Cloud; the entry
// is gone, the assembled file stays in its upload folder, and only the Cloud's journal
// entry is already written.
TEST(UploadBeforeLinkTest, TheLastPieceFailsAtOnceAndTheFileStays) {
  const struct {
    const char* what;
    json last;
    std::vector<MemoryEnvironment::JournalEntry> journal;
  } cases[] = {
      {"chat", {{"to", "chat:boris"}, {"text", "подпись"}}, {}},
      {"cloud", {{"src", ""}}, {{"cloud", "Сохранить в Облако: «отчёт.txt»", "из браузера"}}},
      {"cloud from a folder", {{"src", "/home/u/docs"}}, {{"fs", "/home/u/docs → Облако: «отчёт.txt»", "с этого компьютера"}}},
      {"a family cloud's place as target", {{"target", "fc:abc"}}, {{"cloud", "Сохранить в Облако: «отчёт.txt»", "из браузера"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto env = std::make_shared<MemoryEnvironment>();
    ServiceState state;
    state.data_dir = dir.path();
    state.env = env;
    state.link_slot = std::make_shared<LinkSlot>();
    ASSERT_OK(cloud_upload_from_ui(state, json{{"type", "cloud_upload"}, {"id", "u1"}, {"name", "отчёт.txt"},
                                               {"data", base64_encode(std::string_view("нача"))}}));
    json last{{"type", "cloud_upload"}, {"id", "u1"}, {"data", base64_encode(std::string_view("ло"))}, {"last", true}};
    last.update(c.last);
    Status done = cloud_upload_from_ui(state, last);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "связь ещё запускается — попробуйте через пару секунд");
    EXPECT_TRUE(state.uploads.empty());
    EXPECT_EQ(testing::read_file(dir.path() / "cache" / "upload" / "u1" / "отчёт.txt"), "начало");
    EXPECT_EQ(env->journal_entries(), c.journal);
  }
}

}  // namespace
}  // namespace korvel
