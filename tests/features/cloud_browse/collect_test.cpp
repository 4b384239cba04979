// Gathering the rows of the own storage devices, with the device tasks on one strand so
// that they finish in the order they were started.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "features/cloud_browse/cloud_browse.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using nlohmann::json;

// What the fake devices do: "ok…" answers one row at once, "bad…" throws, "hang" waits
// until it is cancelled and says so.
struct Devices {
  Notify never;
  std::atomic<bool> hang_cancelled{false};
};

asio::awaitable<json> answer(std::shared_ptr<Devices> d, std::string device) {
  if (device.starts_with("ok")) co_return json::array({{{"name", device + ".jpg"}, {"size", 1}}, 5});
  if (device.starts_with("bad")) throw std::runtime_error("сбой");
  try {
    co_await d->never.wait();
  } catch (...) {
    d->hang_cancelled = true;
    throw;
  }
  co_return json::array();
}

// On the test task's own strand, the device tasks started from it run one after the other
// in the order they were started.
asio::awaitable<json> collect_in_order(Link node, std::vector<std::string> devices, NodeAsk ask) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await cloud_collect_node_rows(ex, std::move(node), std::move(devices), std::move(ask));
}

class CollectRowsTest : public testing::LinkHarness {
 protected:
  // The collected rows' "name"s.
  std::vector<std::string> collect(std::vector<std::string> devices, std::shared_ptr<Devices> d) {
    Link node = device("Ноутбук").node;
    NodeAsk ask = [d](std::string device) { return answer(d, std::move(device)); };
    std::vector<std::string> names;
    for (const json& row : drive(collect_in_order(node, std::move(devices), std::move(ask)))) {
      names.push_back(row.value("name", ""));
      EXPECT_TRUE(row.contains("device") && row.contains("device_name")) << row.dump();
    }
    return names;
  }
};

TEST_F(CollectRowsTest, AnAbnormalEndStopsTheCollectingAndCancelsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    std::vector<std::string> rows;
    bool hang_cancelled;
  };
  const std::vector<Case> cases = {
      {"all answer", {"ok1", "ok2"}, {"ok1.jpg", "ok2.jpg"}, false},
      {"rows before the failure are kept", {"ok1", "bad", "ok2", "hang"}, {"ok1.jpg"}, true},
      {"a failure first", {"bad", "hang"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<Devices>();
    EXPECT_EQ(collect(c.devices, d), c.rows);
    // The cancelled task ends on the workers after the collecting returned.
    if (c.hang_cancelled) {
      EXPECT_TRUE(testing::eventually([&] { return d->hang_cancelled.load(); }));
    } else {
      EXPECT_FALSE(d->hang_cancelled.load());
    }
  }
}

}  // namespace
}  // namespace korvel
