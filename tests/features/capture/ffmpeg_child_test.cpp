// One ffmpeg run of a capture, with a shell script standing in for ffmpeg and the waits on
// a manual clock.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/runtime.h"
#include "core/environment.h"
#include "features/capture/capture_internal.h"
#include "tests/support/test_util.h"

namespace korvel::capture_detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A video note's stop: ffmpeg gets at most 5 s to drain its output and then 3 s of its own
// to exit. An ffmpeg that ends its output at once and then hangs is killed 3 s later, not
// when a shared 8 s run out.
TEST(FfmpegChildTest, FinishGivesTheExitItsOwnThreeSeconds) {
  testing::TempDir dir;
  const fs::path closed = dir.path() / "closed";
  const fs::path script = dir.path() / "ffmpeg-hangs";
  testing::write_file(script, "#!/bin/sh\nread q\nexec 1>&-\n: > '" + closed.string() + "'\nexec sleep 60\n");
  ::chmod(script.c_str(), 0755);
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  auto clock = std::make_shared<ManualClock>();
  auto env = std::make_shared<MemoryEnvironment>(clock);
  auto started = FfmpegChild::start((*rt)->executor(), {script.string()}, true, "камера", env);
  ASSERT_TRUE(started);
  std::shared_ptr<FfmpegChild> child(std::move(*started));
  auto done = std::make_shared<std::atomic<bool>>(false);
  spawn((*rt)->executor(),
        // Parameters, not captures: the lambda object ends before its coroutine does.
        [](std::shared_ptr<FfmpegChild> c, std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
          co_await c->finish(5s, 3s, {});
          d->store(true);
        }(child, done),
        "finish");
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(closed); }, 10s));

  // The manual time it takes: a quarter second a step, each once a wait stands.
  std::chrono::milliseconds advanced{0};
  while (!done->load() && advanced < 10s) {
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(250ms);
    advanced += 250ms;
    (void)testing::eventually([&] { return done->load(); }, 300ms);
  }
  ASSERT_TRUE(done->load());
  EXPECT_GE(advanced, 3s);
  EXPECT_LT(advanced, 5s);
  (*rt)->shutdown();
}

}  // namespace
}  // namespace korvel::capture_detail
