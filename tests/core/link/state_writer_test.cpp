#include "core/link/state_writer.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Saver = Status (*)(const std::filesystem::path&, const std::function<std::string()>&);

// Saves of one file from many threads: the file always ends with the newest state, each
// write is whole, no two snapshots overlap, and the file is private. The same holds for
// the durable saver, the derived one and the two mixed on one file (they share one queue).
TEST(StateWriterTest, ConcurrentSavesEndWithTheNewestState) {
  struct Case {
    const char* name;
    Saver even, odd;  // the savers of the even and the odd threads
  };
  for (Case c : {Case{"durable", state_file_save, state_file_save}, Case{"derived", derived_file_save, derived_file_save},
                 Case{"mixed", state_file_save, derived_file_save}}) {
    SCOPED_TRACE(c.name);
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
      threads.emplace_back([&, save = t % 2 ? c.odd : c.even] {
        for (int i = 0; i < 200; ++i) {
          state.fetch_add(1);
          EXPECT_TRUE(save(path, snapshot).has_value());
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
}

}  // namespace
}  // namespace korvel
