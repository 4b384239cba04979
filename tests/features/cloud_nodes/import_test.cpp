// The Cloud's saving tasks of the commands, on a node of their own, with the files of a
// real folder: FIFOs and other files that are no regular files are refused at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/cloud/cloud.h"
#include "features/cloud/import_commands.h"
#include "features/cloud/import_run.h"
#include "features/cloud/import_select.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/cloud_nodes/cloud_nodes_internal.h"
#include "tests/features/cloud/old_file.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestDevice;

class CloudImportTest : public testing::LinkHarness {
 protected:
  void TearDown() override {
    // A reader still waiting in its open (the fault this guards against) is let go, so the
    // runtime can stop.
    for (const auto& p : fifos_) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    LinkHarness::TearDown();
  }
  fs::path fifo(const std::string& name) {
    const fs::path p = files_.path() / name;
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    fifos_.push_back(p);
    return p;
  }
  static std::vector<json> imported(TestDevice& d, const fs::path& p) {
    std::vector<json> out;
    for (const json& e : d.events->of("cloud_imported")) {
      if (e.value("path", "") == p.string()) out.push_back(e);
    }
    return out;
  }

  testing::TempDir files_;
  std::vector<fs::path> fifos_;
};

// More FIFOs than the blocking pool has threads, each in an import of its own, and then an
// ordinary file: before, each FIFO held a thread until a writer came and the file waited.
TEST_F(CloudImportTest, FifosAreRefusedAtOnceAndNeverHoldTheBlockingThreads) {
  TestDevice& d = device("Ноутбук");
  std::vector<fs::path> pipes;
  for (int i = 0; i < 12; ++i) pipes.push_back(fifo("pipe" + std::to_string(i)));
  for (const auto& p : pipes) {
    spawn(rt_->executor(), cloud_import_task(d.node, {p.string()}, 0, nullptr), "fifo import");
  }
  const fs::path plain = files_.path() / "план.txt";
  testing::write_file(plain, "текст");
  run(cloud_import_task(d.node, {plain.string()}, 0, nullptr), std::chrono::seconds(30));
  const auto plain_events = imported(d, plain);
  ASSERT_EQ(plain_events.size(), 1u) << json(d.events->texts()).dump();
  EXPECT_EQ(plain_events[0]["ok"], true);
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& p : pipes) {
      if (imported(d, p).size() != 1) return false;
    }
    return true;
  }));
  for (const auto& p : pipes) EXPECT_EQ(imported(d, p)[0]["ok"], false) << p;

  // A download or a share of a FIFO says what it is.
  d.events->clear();
  run(tarni_download_task(d.node, pipes[0], "https://example.org/x", "x.bin", ""), std::chrono::seconds(30));
  run(cloud_share_task(d.node, {pipes[1].string()}, std::nullopt, cloud_batch_id()), std::chrono::seconds(30));
  const auto errors = d.events->of("error");
  ASSERT_EQ(errors.size(), 2u) << json(d.events->texts()).dump();
  EXPECT_EQ(errors[0]["text"], "Загрузка «x.bin» не сохранена в Облако: не открыть " + pipes[0].string() +
                                   ": это не обычный файл");
  EXPECT_EQ(errors[1]["text"], "Не сохранено в Облако: не открыть " + pipes[1].string() + ": это не обычный файл");
  // The page that saved the file knows its failure by what it is about, not by its words.
  EXPECT_EQ(errors[1].value("about", ""), "cloud_save");
  EXPECT_FALSE(errors[0].contains("about"));
}

// A download's name of nothing but white space, by the Unicode rule, gives way to the
// file's own name; any other text is kept as it is.
TEST_F(CloudImportTest, ADownloadNamedOnlyWithWhiteSpaceTakesTheFileName) {
  TestDevice& d = device("Ноутбук");
  const fs::path missing = files_.path() / "отчёт.pdf";
  for (const auto& [given, shown] : {std::pair<std::string, std::string>{"\u00a0\u2003\u3000 \t", "отчёт.pdf"},
                                     {"", "отчёт.pdf"},
                                     {"\u200b", "\u200b"},
                                     {" a ", " a "}}) {
    SCOPED_TRACE(given);
    d.events->clear();
    run(tarni_download_task(d.node, missing, "https://example.org/x", given, ""), std::chrono::seconds(30));
    const auto errors = d.events->of("error");
    ASSERT_EQ(errors.size(), 1u) << json(d.events->texts()).dump();
    EXPECT_TRUE(errors[0].value("text", "").starts_with("Загрузка «" + shown + "» не сохранена в Облако: ")) << errors[0];
  }
}

// The import ends once its Cloud refresh has: the queue worker has taken the files to the
// storage device before the import's toast.
TEST_F(CloudImportTest, AnImportEndsAfterTheQueueWorkerDeliveredItsFiles) {
  TestDevice& a = device("Компьютер");
  TestDevice& nas = device("NAS");
  testing::pair_in_memory(a, nas, true);
  testing::mark_device_kind(a, nas, "nas");
  // A copy on every storage device: each file also waits in the outbox for the NAS.
  ASSERT_OK(cloud_storage_mode_set(*a.node, "mirror", own_id(*nas.node)));
  testing::TempDir src;
  for (int i = 0; i < 2; ++i) testing::old_file(src / "Документы" / ("d" + std::to_string(i) + ".pdf"));
  const std::string toast = import_folder(src / "Документы", false, scan_exclusion_roots(*a.node), import_world(a.node));
  EXPECT_EQ(toast, "Папка «Документы»: в Облаке 2 файла");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(fs::exists(nas.node->cloud_dir / ("d" + std::to_string(i) + ".pdf"))) << i;
  }
}

// A file that waits for this device's closed Cloud says so in the journal, one entry per
// file, also while a bulk import runs, which otherwise journals nothing per file: the
// person learns where the files are.
TEST_F(CloudImportTest, FilesWaitingForTheClosedCloudAreJournaledInABulkImportToo) {
  TestDevice& d = device("Планшет");
  const CloudApi* cloud = d.node->published<CloudApi>();
  ASSERT_TRUE(cloud);
  {
    std::lock_guard lock(d.node->sec_mu);
    d.node->sec.pin_required = true;  // closed until the PIN is typed
  }
  cloud->close(*d.node);
  testing::JournalLog journal;
  for (const bool bulk : {false, true}) {
    const std::string name = bulk ? "в-переносе.txt" : "один.txt";
    testing::write_file(files_.path() / name, name);
    if (bulk) bulk_import_set(*d.node, true);
    LocalSave saved = run(local_cloud_save_task(d.node, files_.path() / name, FileMeta{.name = name}));
    if (bulk) {
      EXPECT_TRUE(bulk_import_active(*d.node));
      bulk_import_set(*d.node, false);
    }
    EXPECT_FALSE(saved.failed) << saved.error;
    EXPECT_FALSE(saved.stored);
    EXPECT_EQ(journal.count("«" + name + "» ждёт, пока откроется Облако этого устройства"), 1) << name;
  }
}

}  // namespace
}  // namespace korvel
