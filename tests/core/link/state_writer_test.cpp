#include "core/link/state_writer.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

// Saves of one file from many threads: the file always ends with the newest state, each
// write is whole, and the file is private.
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
}

}  // namespace
}  // namespace korvel
