#include "core/link/state_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

// Saves of one file from many threads: the file always ends with the newest state, each
// write is whole, no two snapshots overlap, and the file is private.
TEST(StateWriterTest, ConcurrentSavesEndWithTheNewestState) {
  testing::TempDir dir;
  const auto path = dir.path() / "link_test.json";
  std::atomic<int> state{0};
  std::atomic<int> in_snapshot{0};
  std::atomic<bool> overlapped{false};
  auto snapshot = [&] {
    if (in_snapshot.fetch_add(1) != 0) overlapped = true;
    std::string text = "{\"n\":" + std::to_string(state.load()) + "}";
    in_snapshot.fetch_sub(1);
    return text;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        state.fetch_add(1);
        EXPECT_TRUE(state_file_save(path, snapshot).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  auto text = read_file(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"n\":1600}");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"link_test.json"});  // no temporary file left
}

// A save that comes in while another one writes returns only once a write holding its
// state has ended, with that write's result: not at once with a success, which would let
// a caller answer "saved" for a state that a crash then loses or a failed write never kept.
TEST(StateWriterTest, AHandedOverSaveWaitsForItsWriteAndGetsItsResult) {
  testing::TempDir dir;
  const auto folder = dir.path() / "state";
  std::filesystem::create_directory(folder);
  const auto path = folder / "link_test.json";
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  bool first_in = false;
  std::atomic<int> state{1};
  auto snapshot = [&] {
    std::string text = "{\"n\":" + std::to_string(state.load()) + "}";
    std::unique_lock lock(mu);
    first_in = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return text;
  };
  auto release = [&] {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  };
  auto run = [&](bool breaks_folder) -> std::pair<Status, Status> {
    {
      std::lock_guard lock(mu);
      hold = true;
      first_in = false;
    }
    Status first_result, second_result;
    std::thread first([&] { first_result = state_file_save(path, snapshot); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return first_in; });
    }
    state = state.load() + 1;
    std::atomic<bool> second_done{false};
    std::thread second([&] {
      second_result = state_file_save(path, snapshot);
      second_done = true;
    });
    // Time for the second save to be handed over; if it comes later it writes itself,
    // and what follows holds all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(second_done.load()) << "returned while the first write still ran";
    if (breaks_folder) {
      std::filesystem::remove_all(folder);
      EXPECT_TRUE(write_file_atomic(folder, "not a folder").has_value());
    }
    release();
    second.join();
    first.join();
    return std::pair{first_result, second_result};
  };

  auto [a, b] = run(false);
  EXPECT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(read_file(path).value_or(""), "{\"n\":2}");

  auto [c, d] = run(true);
  EXPECT_FALSE(c.has_value());
  EXPECT_FALSE(d.has_value()) << "a handed-over save reported success for a write that failed";
}

// Changes that read the file and write it again, from many threads and mixed with whole
// saves of the same file: none is lost, and no update runs beside a save's write.
TEST(StateWriterTest, UpdatesOfOneFileNeverLoseAChange) {
  testing::TempDir dir;
  const auto path = dir.path() / ".watch.json";
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  const auto count_in = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
  };
  const auto add_one = [&]() -> Result<std::optional<std::string>> {
    count_in();
    const int n = std::stoi(read_file(path).value_or("0"));
    inside.fetch_sub(1);
    return std::to_string(n + 1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) EXPECT_TRUE(state_file_update(path, add_one, 0644).has_value());
    });
  }
  // A saver whose snapshot is the file as it is: it must not run beside an update.
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      EXPECT_TRUE(state_file_save(path, [&] {
                    count_in();
                    std::string text = read_file(path).value_or("0");
                    inside.fetch_sub(1);
                    return text;
                  }).has_value());
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(read_file(path).value_or(""), "160");
  // An update writes the mode it asks for.
  ASSERT_TRUE(state_file_update(path, add_one, 0644).has_value());
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

// An update that finds nothing to change writes nothing; one that fails returns its own
// error and writes nothing; a write the disk refuses leaves the file as it was.
TEST(StateWriterTest, AnUpdateWritesOnlyWhatItReturns) {
  testing::TempDir dir;
  const auto path = dir.path() / "link_test.json";
  ASSERT_TRUE(state_file_save(path, [] { return std::string("old"); }).has_value());
  const auto written_at = std::filesystem::last_write_time(path);
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode();
  EXPECT_TRUE(state_file_update(path, []() -> Result<std::optional<std::string>> { return std::nullopt; }).has_value());
  EXPECT_EQ(inode(), before) << "an unchanged file was written again";
  EXPECT_EQ(std::filesystem::last_write_time(path), written_at);

  Status refused = state_file_update(path, []() -> Result<std::optional<std::string>> {
    return fail(ErrorKind::kParse, "не читается");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "не читается");
  EXPECT_EQ(read_file(path).value_or(""), "old");

  test_state_file_fault([&](const std::filesystem::path& p) { return p == path; });
  Status full = state_file_update(path, []() -> Result<std::optional<std::string>> { return std::string("new"); });
  Status saved = state_file_save(path, [] { return std::string("new"); });
  test_state_file_fault({});
  for (const Status& s : {full, saved}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "не сохранить файл link_test.json на устройстве");
    EXPECT_EQ(s.error().sys_errno(), ENOSPC);
  }
  EXPECT_EQ(read_file(path).value_or(""), "old");
  EXPECT_EQ(inode(), before);
}

// Texts handed to the derived writer from many threads, in an order the callers fix (as
// the badges do under their lock): each file ends with its newest text, whole and
// private, and a failed write reaches its hook instead of the caller.
TEST(StateWriterTest, DerivedFilesEndWithTheNewestTextHandedOver) {
  testing::TempDir dir;
  const auto a = dir.path() / "link_a.json";
  const auto b = dir.path() / "link_b.json";
  std::mutex order;
  int n = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::lock_guard lock(order);
        ++n;
        derived_file_post(t % 2 ? a : b, "{\"n\":" + std::to_string(n) + "}",
                          [](const Error& e) { ADD_FAILURE() << e.long_text(); });
      }
    });
  }
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(order);
    derived_file_post(a, "{\"last\":\"a\"}");
    derived_file_post(b, "{\"last\":\"b\"}");
  }
  ASSERT_TRUE(derived_files_flush(std::chrono::seconds(10)));
  EXPECT_EQ(read_file(a).value_or(""), "{\"last\":\"a\"}");
  EXPECT_EQ(read_file(b).value_or(""), "{\"last\":\"b\"}");
  for (const auto& p : {a, b}) {
    EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link_a.json", "link_b.json"}));

  std::atomic<bool> failed{false};
  derived_file_post(dir.path() / "missing" / "link_c.json", "{}", [&](const Error&) { failed = true; });
  ASSERT_TRUE(derived_files_flush(std::chrono::seconds(10)));
  EXPECT_TRUE(failed.load());
}

// A save may answer a peer's request: the top line names the file alone, the cause keeps
// the folder for the log; durable and derived saves alike.
TEST(StateWriterTest, AFailedSaveNamesTheFileButNotItsFolder) {
  testing::TempDir dir;
  const auto path = dir.path() / "link_test.json";
  // A folder with something in it where the file goes: the rename over it fails.
  std::filesystem::create_directories(path / "kept");
  const std::string folder = path_to_text(dir.path());
  const auto check = [&](const Error& e) {
    EXPECT_EQ(e.message(), "не сохранить файл link_test.json на устройстве");
    EXPECT_TRUE(e.is(ErrorKind::kIo));
    EXPECT_NE(e.sys_errno(), 0);
    EXPECT_NE(e.long_text().find(folder), std::string::npos) << e.long_text();
  };
  Status saved = state_file_save(path, [] { return std::string("{}"); });
  ASSERT_FALSE(saved);
  check(saved.error());

  std::mutex mu;
  std::optional<Error> derived;
  derived_file_post(path, "{}", [&](const Error& e) {
    std::lock_guard lock(mu);
    derived = e;
  });
  ASSERT_TRUE(derived_files_flush(std::chrono::seconds(10)));
  std::lock_guard lock(mu);
  ASSERT_TRUE(derived.has_value());
  check(*derived);
  EXPECT_TRUE(std::filesystem::is_directory(path / "kept"));
}

}  // namespace
}  // namespace korvel
