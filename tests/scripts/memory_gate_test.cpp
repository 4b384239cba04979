// The memory gate of the test programs: with twice its need free a program starts at
// once, even while others take turns; short of that it takes its turn on the lock file
// and waits for its need, up to the limit.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/memory_gate.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

testing::MemoryGate gate_on(const testing::TempDir& tmp, std::function<int64_t()> available) {
  return {.need_mb = 1000, .limit = testing::scaled(10s), .lock_file = tmp / "memory.lock",
          .available_mb = std::move(available), .settle = 10ms, .poll = 5ms};
}

// Another program holding its turn, as a second open of the file holds it.
struct HeldTurn {
  explicit HeldTurn(const std::filesystem::path& file) : fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
  }
  ~HeldTurn() { ::close(fd); }
  int fd;
};

TEST(MemoryGateTest, PlentyFreeStartsAtOnceWhileAnotherHasItsTurn) {
  testing::TempDir tmp;
  HeldTurn other(tmp / "memory.lock");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::wait_for_memory(gate_on(tmp, [] { return int64_t{2000}; })));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(1s));
  // Nor is a program on a machine whose free memory cannot be read.
  EXPECT_TRUE(testing::wait_for_memory(gate_on(tmp, [] { return int64_t{-1}; })));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(1s));
}

TEST(MemoryGateTest, ShortOfMemoryWaitsForItsTurnAndThenForItsNeed) {
  testing::TempDir tmp;
  // 1500 MB free: more than the need, less than twice it.
  auto gate = gate_on(tmp, [] { return int64_t{1500}; });
  std::optional<HeldTurn> other(std::in_place, tmp / "memory.lock");
  auto waited = std::async(std::launch::async, [&] { return testing::wait_for_memory(gate); });
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout) << "started while another had its turn";
  other.reset();
  ASSERT_EQ(waited.wait_for(testing::scaled(5s)), std::future_status::ready);
  EXPECT_TRUE(waited.get());

  // Its turn, but less than its need free: it waits until there is.
  std::atomic<int> reads = 0;
  gate.available_mb = [&] { return ++reads < 20 ? int64_t{500} : int64_t{1000}; };
  EXPECT_TRUE(testing::wait_for_memory(gate));
  EXPECT_EQ(reads.load(), 20);
}

TEST(MemoryGateTest, AtTheLimitItStartsAnywayAndSaysTheMemoryWasNotThere) {
  testing::TempDir tmp;
  auto gate = gate_on(tmp, [] { return int64_t{10}; });
  gate.limit = 200ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(testing::wait_for_memory(gate));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, testing::scaled(5s));
  // Its turn is over: the next one is not kept waiting by it.
  HeldTurn next(tmp / "memory.lock");
}

// A program admitted by the gate starts its children without the variable: they live
// within its share and must not wait at the gate behind it.
TEST(MemoryGateTest, ChildrenOfAnAdmittedProgramDoNotWaitAtTheGate) {
  ASSERT_EQ(::setenv(testing::kTestMemoryVariable, "1", 1), 0);
  testing::wait_for_memory_from_environment();
  EXPECT_EQ(std::getenv(testing::kTestMemoryVariable), nullptr);
  const auto seen = testing::run_program(
      {"sh", "-c", std::string("echo ${") + testing::kTestMemoryVariable + "-none}"});
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "none\n");
}

}  // namespace
}  // namespace korvel
