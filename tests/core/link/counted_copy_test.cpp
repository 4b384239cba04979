/*
 * Exercises counted_copy over loopback TCP pairs, scripted in-memory halves and a QUIC stream,
 * checking the returned total, the shared counter and the half-close of the destination. In the
 * size test, feed pushes bytes into one socket pair, the copy moves them to a second pair and
 * drain collects them at the far end. The scripted halves plug in through overloads of the copy's
 * read, write and shutdown functions, and a gate holds a write open while the test looks at the
 * counter. The fixture's tasks run on runtime workers and hand results to the test thread through
 * one-shot slots.
 */
#include "core/link/counted_copy.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/platform/p2p/relay_test_util.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using p2p::testing::eventually;

std::vector<uint8_t> pattern(std::size_t n) {
  std::vector<uint8_t> out(n);
  // The product alone would repeat every 256 bytes, so a block moved by 256 would look right. The
  // shifted term breaks that: byte 0 is 0, byte 1 is 131, byte 2 is 262 mod 256 = 6, and byte 256
  // is 1 instead of 0.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return out;
}

// Two connected sockets on 127.0.0.1.
struct TcpPair {
  explicit TcpPair(asio::io_context& io) : near(io), far(io) {
    // Port 0 lets the system pick a free port. The listening socket's backlog completes the
    // connect before accept is called, so both blocking calls can run on one thread.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
  }
  tcp::socket near, far;
};

// What a far reader got: the bytes, and whether the stream ended with EOF.
struct Drained {
  std::vector<uint8_t> bytes;
  bool eof = false;
};

asio::awaitable<Drained> drain(tcp::socket& s) {
  Drained d;
  std::vector<uint8_t> buf(7000);
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are stored before the error is looked at, so data delivered before a failure is kept.
    // An error other than EOF, such as a reset, leaves eof false.
    d.bytes.insert(d.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
      d.eof = ec == asio::error::eof;
      co_return d;
    }
  }
}

// The data is taken by value so that the coroutine frame owns the buffer for the whole write. The
// socket is a reference and must outlive the task.
asio::awaitable<void> feed(tcp::socket& s, std::vector<uint8_t> data) {
  asio::error_code ec;
  co_await asio::async_write(s, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  s.shutdown(tcp::socket::shutdown_send, ec);
}

class CountedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create();
    ASSERT_OK(rt);
    rt_ = std::move(*rt);
  }
  void TearDown() override { rt_->shutdown(); }

  // Runs the task that `make` returns on the runtime's workers, where the sockets' own
  // context runs (a socket's completion may still touch the waiting coroutine's context
  // after resuming it, so that context must outlive the operation); the slot is set with
  // its value.
  template <typename T, typename F>
  std::shared_ptr<OneShot<T>> start(F make) {
    // The task and the caller share the slot. What make captures by reference is not kept alive by
    // it, so a test must wait for the slot before its sockets and counters go out of scope.
    auto slot = std::make_shared<OneShot<T>>();
    spawn(rt_->executor(), [slot, make]() -> asio::awaitable<void> {
      T value = co_await make();
      slot->set(std::move(value));
    }, "test");
    return slot;
  }
  template <typename T>
  static T finished(const std::shared_ptr<OneShot<T>>& slot) {
    EXPECT_TRUE(eventually([&] { return slot->is_set(); }, 60s));
    // An unset slot has no T to return, and the task may still refer to the test's locals, so the
    // process stops instead of unwinding the frame.
    if (!slot->is_set()) std::abort();
    return *slot->try_get();
  }

  std::unique_ptr<Runtime> rt_;
};

TEST_F(CountedCopyTest, CopiesAndCountsEveryByteThenHalfClosesTheWriter) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kCopyChunk - 1, kCopyChunk, kCopyChunk + 1,
                           3 * kCopyChunk + 5, (std::size_t{1} << 20) + 3}) {
    TcpPair src(rt_->io_context()), dst(rt_->io_context());
    const std::vector<uint8_t> data = pattern(size);
    std::atomic<uint64_t> counter{7};  // other copies' bytes stay
    spawn(rt_->executor(), feed(src.near, data), "feed");
    // The reader is started before the copy is waited for: the largest size, 1048579 bytes, may
    // not fit in the socket buffers, and the copy would then stall. feed needs no slot, because
    // the source reaches its end only after feed's shutdown.
    auto got = start<Drained>([&]() { return drain(dst.far); });
    uint64_t total = finished(start<uint64_t>([&]() { return counted_copy(src.far, dst.near, counter); }));
    Drained d = finished(got);
    EXPECT_EQ(total, size);
    EXPECT_EQ(counter.load(), 7 + size) << size;
    EXPECT_TRUE(d.eof) << "the far reader sees the end, size " << size;
    EXPECT_TRUE(d.bytes == data) << size << " bytes sent, " << d.bytes.size() << " received";
  }
}

TEST_F(CountedCopyTest, ResetSourceEndsTheCopyQuietlyAndStillHalfCloses) {
  TcpPair src(rt_->io_context()), dst(rt_->io_context());
  // Linger with a zero timeout turns close into a reset, so the copy's read ends in an error
  // instead of EOF.
  src.near.set_option(asio::socket_base::linger(true, 0));
  src.near.close();  // a reset, not an end
  std::atomic<uint64_t> counter{0};
  auto got = start<Drained>([&]() { return drain(dst.far); });
  EXPECT_EQ(finished(start<uint64_t>([&]() { return counted_copy(src.far, dst.near, counter); })), 0u);
  EXPECT_EQ(counter.load(), 0u);
  EXPECT_TRUE(finished(got).eof);
}

// Halves whose reads and writes the test paces, to see when a chunk is counted.
struct ScriptedReader {
  std::deque<std::size_t> chunks;  // sizes to hand out; then the end
  // Includes the call that reports the end. It is a plain int, read by the test only after the
  // copy's slot is set.
  int reads = 0;
};
struct GatedWriter {
  std::shared_ptr<Notify> gate = std::make_shared<Notify>();
  // Atomic because the test thread polls it while a write is in progress on a worker.
  std::atomic<int> writes_started{0};
  int fail_on = 0;  // this write (1-based) fails
  std::size_t written = 0;
  bool shut = false;
};

asio::awaitable<std::size_t> copy_read_some(ScriptedReader& r, std::span<uint8_t> buf) {
  ++r.reads;
  if (r.chunks.empty()) co_return 0;
  // A scripted size larger than the buffer is cut and its rest is lost, since the whole entry is
  // popped. The buffer itself is left unwritten; sizes are what these tests check.
  std::size_t n = std::min(r.chunks.front(), buf.size());
  r.chunks.pop_front();
  co_return n;
}
asio::awaitable<bool> copy_write_all(GatedWriter& w, std::span<const uint8_t> data) {
  auto gate = w.gate;
  // The number is taken before the wait, so a test can see that write n has begun while the gate
  // still holds it. Numbers start at 1, so the default fail_on of 0 matches no write.
  int n = ++w.writes_started;
  co_await gate->wait();
  if (n == w.fail_on) co_return false;
  w.written += data.size();
  co_return true;
}
void copy_shutdown_send(GatedWriter& w) { w.shut = true; }

TEST_F(CountedCopyTest, ChunkIsCountedOnlyOnceWrittenInFull) {
  ScriptedReader reader{{kCopyChunk, 100}};
  GatedWriter writer;
  std::atomic<uint64_t> counter{0};
  std::atomic<int> hook_calls{0};
  auto hook = [&hook_calls] { ++hook_calls; };
  auto done = start<uint64_t>([&]() { return counted_copy(reader, writer, counter, hook); });

  ASSERT_TRUE(eventually([&] { return writer.writes_started == 1; }, 20s));
  EXPECT_EQ(counter.load(), 0u) << "a chunk being written is not counted yet";
  writer.gate->notify_one();
  // The copy starts write 2 only when it is done with chunk 1, so from here the first count and
  // hook call are settled.
  ASSERT_TRUE(eventually([&] { return writer.writes_started == 2; }, 20s));
  EXPECT_EQ(counter.load(), kCopyChunk);
  EXPECT_EQ(hook_calls.load(), 1);
  writer.gate->notify_one();
  EXPECT_EQ(finished(done), kCopyChunk + 100);
  EXPECT_EQ(counter.load(), kCopyChunk + 100);
  EXPECT_EQ(hook_calls.load(), 2);
  EXPECT_TRUE(writer.shut);
}

TEST_F(CountedCopyTest, FailedWriteEndsTheCopyWithWhatWasWritten) {
  ScriptedReader reader{{kCopyChunk, kCopyChunk, kCopyChunk}};
  GatedWriter writer;
  writer.fail_on = 2;
  // This notice comes before any write waits, so the test relies on the gate keeping it for write
  // 1.
  writer.gate->notify_one();
  std::atomic<uint64_t> counter{0};
  auto done = start<uint64_t>([&]() { return counted_copy(reader, writer, counter); });
  ASSERT_TRUE(eventually([&] { return writer.writes_started == 2; }, 20s));
  writer.gate->notify_one();
  EXPECT_EQ(finished(done), kCopyChunk);
  EXPECT_EQ(counter.load(), kCopyChunk);
  EXPECT_EQ(reader.reads, 2) << "nothing is read after the failed write";
  EXPECT_TRUE(writer.shut);
}

TEST_F(CountedCopyTest, RelaysAQuicStreamAndFinishesIt) {
  p2p::testing::Loop loop;
  p2p::Endpoint server = p2p::testing::bind_endpoint(loop);
  p2p::Endpoint client = p2p::testing::bind_endpoint(loop);
  std::atomic<uint64_t> counter{0};
  auto router = p2p::Router::builder(server, loop.ex())
                    .accept("korvel/test/1", p2p::testing::handler([&counter](p2p::Connection c) -> asio::awaitable<void> {
                      auto bi = co_await c.accept_bi();
                      if (!bi) co_return;
                      // The receiving half is copied back into the sending half, which makes the
                      // handler an echo. It then waits for the close, keeping its connection
                      // handle while the client reads the tail.
                      co_await counted_copy(bi->second, bi->first, counter);
                      (void)co_await c.closed();
                    }))
                    .spawn();
  ASSERT_OK(router);
  auto conn = loop.run(client.connect(server.node_addr(), "korvel/test/1"));
  ASSERT_OK(conn);
  const std::vector<uint8_t> data = pattern(5 * kCopyChunk + 11);
  auto echoed = loop.run(p2p::testing::round_trip(*conn, std::string(data.begin(), data.end())));
  ASSERT_OK(echoed);
  EXPECT_TRUE(std::string(data.begin(), data.end()) == *echoed);
  EXPECT_EQ(counter.load(), data.size());
  conn->close(0, "");
  loop.run(server.close());
  loop.run(client.close());
}

}  // namespace
}  // namespace korvel
