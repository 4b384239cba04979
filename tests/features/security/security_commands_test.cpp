#include "features/security/security.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/service/dispatch.h"
#include "core/service/service.h"
#include "features/cloud/cloud.h"
#include "features/security/pin.h"
#include "tests/features/security/security_double.h"
#include "tests/support/command_index.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::eventually;
using testing::TestDevice;

// The command rows of the PIN, the lock and the security settings, dispatched as the
// service does, against a real started node.
class LinkCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(testing::start_device(dev_, rt_.runtime()));
    state_.data_dir = dev_.dir.path() / "core";
    state_.output = make_sink([log = answers_](std::string text) { log->add(std::move(text)); });
    state_.link_slot = std::make_shared<LinkSlot>();
    state_.link_slot->set(dev_.node);
    state_.name_cell = dev_.name;
    state_.tasks = rt_.runtime().executor();
    state_.commands = testing::host_command_index();
  }
  void TearDown() override { state_.link_slot.reset(); }

  // The events the dispatcher itself pushed for one command.
  std::vector<Json> run(const Json& command) {
    answers_->clear();
    service_dispatch(state_, command.dump());
    std::vector<Json> out;
    for (const auto& t : answers_->texts()) out.push_back(Json::parse(t));
    return out;
  }
  static std::string error_of(const std::vector<Json>& events) {
    if (events.size() != 1 || events[0].value("type", "") != "error") return "<not one error>";
    return events[0].value("text", "");
  }
  Sec sec() { return sec_copy(*dev_.node); }

  testing::JournalLog journal_;
  testing::LinkTestRuntime rt_;
  TestDevice dev_;
  std::shared_ptr<testing::EventLog> answers_ = std::make_shared<testing::EventLog>();
  ServiceState state_;
};

TEST_F(LinkCommandsTest, PinRowsAnswerByEventsAndOnlyFailuresAsErrors) {
  EXPECT_EQ(error_of(run({{"type", "pin_setup"}, {"pin", "12345"}})), kPinFormText);
  EXPECT_TRUE(sec().pin_hash.empty());
  EXPECT_TRUE(run({{"type", "pin_setup"}, {"pin", "123456"}}).empty());
  EXPECT_FALSE(sec().pin_hash.empty());
  EXPECT_EQ(error_of(run({{"type", "pin_setup"}, {"pin", "654321"}})), kPinSetText);

  auto ok = run({{"type", "pin_check"}, {"pin", "123456"}, {"purpose", "login"}});
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].dump(), R"({"purpose":"login","type":"pin_ok"})");
  EXPECT_EQ(error_of(run({{"type", "pin_check"}, {"pin", "000000"}, {"purpose", "login"}})), "неверный PIN");
  EXPECT_EQ(error_of(run({{"type", "pin_check"}, {"pin", "123456"}, {"purpose", "Login"}})), kPinPurposeText);
}

TEST_F(LinkCommandsTest, LockOfThisDeviceGatesCommandsUntilTheRightPin) {
  ASSERT_OK(security_apply(*dev_.node, {}, {}, "123456"));
  const std::string me = own_id(*dev_.node);
  EXPECT_TRUE(run({{"type", "link_lock"}, {"id", me}, {"locked", true}}).empty());
  // The lock event comes after the Cloud is closed.
  ASSERT_TRUE(eventually([&] {
    auto locks = dev_.events->of("link", "lock");
    return !locks.empty() && locks.back()["remote"] == true;
  }));
  EXPECT_TRUE(sec().locked);
  EXPECT_FALSE(vault_is_open(*dev_.node->vault));

  // While locked: a gated command is refused, "unlock" gets through and checks the PIN.
  EXPECT_EQ(error_of(run({{"type", "pin_check"}, {"pin", "123456"}, {"purpose", "login"}})), locked_refusal());
  EXPECT_EQ(error_of(run({{"type", "link_lock"}, {"id", me}, {"locked", false}})), locked_refusal());
  EXPECT_EQ(error_of(run({{"type", "unlock"}, {"pin", "000000"}})), "неверный PIN");
  EXPECT_TRUE(sec().locked);
  EXPECT_TRUE(run({{"type", "unlock"}, {"pin", "123456"}}).empty());
  EXPECT_FALSE(sec().locked);
  EXPECT_TRUE(vault_is_open(*dev_.node->vault));
}

TEST_F(LinkCommandsTest, UnlockDuringAPauseSaysHowLongItLasts) {
  ASSERT_OK(security_apply(*dev_.node, {}, {}, "123456"));
  // Locked, not just closed: an unlocked device opens its Cloud again with its own key
  // whenever a task needs it.
  EXPECT_TRUE(run({{"type", "link_lock"}, {"id", own_id(*dev_.node)}, {"locked", true}}).empty());
  ASSERT_TRUE(eventually([&] {
    auto locks = dev_.events->of("link", "lock");
    return !locks.empty() && locks.back()["remote"] == true;
  }));
  ASSERT_FALSE(vault_is_open(*dev_.node->vault));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(error_of(run({{"type", "unlock"}, {"pin", "000000"}})), "неверный PIN");
  // The fifth wrong PIN starts the pause; from then on the right one is not looked at
  // either, and both hear how long the pause has left before the error.
  for (const char* pin : {"000000", "123456"}) {
    auto answers = run({{"type", "unlock"}, {"pin", pin}});
    ASSERT_EQ(answers.size(), 2u) << pin;
    EXPECT_EQ(answers[0]["type"], "pin_wait");
    EXPECT_EQ(answers[0]["purpose"], "unlock");
    EXPECT_GE(answers[0]["wait_s"].get<int>(), 55);
    EXPECT_LE(answers[0]["wait_s"].get<int>(), 60);
    EXPECT_EQ(answers[1]["type"], "error");
    // The error carries the seconds beside its text, for a notice that counts them down,
    // and so does the lock state, for a login opened later.
    EXPECT_EQ(answers[1]["wait_s"], answers[0]["wait_s"]) << answers[1];
    EXPECT_TRUE(eventually([&] {
      const auto locks = dev_.events->of("link", "lock");
      return !locks.empty() && locks.back().value("wait_s", 0) >= 55;
    })) << dev_.events->of("link", "lock").back();
  }
  EXPECT_FALSE(vault_is_open(*dev_.node->vault));
}

TEST_F(LinkCommandsTest, PinCheckDuringAPauseSaysHowLongItLasts) {
  ASSERT_OK(security_apply(*dev_.node, {}, {}, "123456"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(error_of(run({{"type", "pin_check"}, {"pin", "000000"}, {"purpose", "security"}})), "неверный PIN");
  }
  for (const char* pin : {"000000", "123456"}) {
    auto answers = run({{"type", "pin_check"}, {"pin", pin}, {"purpose", "security"}});
    ASSERT_EQ(answers.size(), 1u) << pin;
    EXPECT_EQ(answers[0]["type"], "error");
    ASSERT_TRUE(answers[0].contains("wait_s")) << answers[0];
    EXPECT_GE(answers[0]["wait_s"].get<int>(), 55) << answers[0];
    EXPECT_LE(answers[0]["wait_s"].get<int>(), 60) << answers[0];
  }
}

TEST_F(LinkCommandsTest, SecurityOnThisDeviceReportsByToastOrError) {
  const std::string me = own_id(*dev_.node);
  EXPECT_TRUE(run({{"type", "link_security"}, {"id", me}, {"retention_days", 10000}, {"auto_lock_min", "5"}}).empty());
  ASSERT_TRUE(eventually([&] { return !dev_.events->of("toast").empty(); }));
  EXPECT_EQ(dev_.events->of("toast").back()["text"], "Безопасность сохранена");
  EXPECT_EQ(sec().retention_days, 3650u);
  EXPECT_EQ(sec().auto_lock_min, 0u);  // a text is not given

  EXPECT_TRUE(run({{"type", "link_security"}, {"id", me}, {"pin", "12"}}).empty());
  ASSERT_TRUE(eventually([&] { return !dev_.events->of("error").empty(); }));
  EXPECT_EQ(dev_.events->of("error").back()["text"], kPinFormText);
  EXPECT_TRUE(sec().pin_hash.empty());
}

TEST(LinkCommandsArgsTest, SecurityArgumentsAreGivenOnlyInTheirType) {
  const struct {
    Json command;
    const char* request;
  } cases[] = {
      {Json{{"retention_days", 7}, {"auto_lock_min", 0}, {"pin", "123456"}},
       R"({"auto_lock_min":0,"pin":"123456","retention_days":7,"t":"security"})"},
      {Json{{"retention_days", "7"}, {"auto_lock_min", -1}, {"pin", 123456}},
       R"({"auto_lock_min":null,"pin":null,"retention_days":null,"t":"security"})"},
      {Json{{"retention_days", 7.0}, {"auto_lock_min", true}},
       R"({"auto_lock_min":null,"pin":null,"retention_days":null,"t":"security"})"},
      // Wider than 32 bits: saturated, then bounded by the settings' own limits.
      {Json{{"retention_days", 1ull << 40}}, R"({"auto_lock_min":null,"pin":null,"retention_days":4294967295,"t":"security"})"},
      {Json::array({1, 2}), R"({"auto_lock_min":null,"pin":null,"retention_days":null,"t":"security"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(security_request_json(security_args_read(c.command)).dump(), c.request) << c.command.dump();
  }
}

// "link_security" for another own device, through the own-device request seam, and the
// refusal of the other device carried back as the error event.
TEST(LinkCommandsRemoteTest, SecurityOfAnotherOwnDevice) {
  testing::OwnRequestDouble requests;
  testing::serve_security_kinds(requests);
  testing::LinkTestRuntime rt;
  TestDevice phone, desk;
  ASSERT_OK(testing::start_device(phone, rt.runtime()));
  ASSERT_OK(testing::start_device(desk, rt.runtime()));
  testing::pair_in_memory(phone, desk);
  requests.add(phone.node);
  requests.add(desk.node);
  const std::string desk_id = own_id(*desk.node);

  SecurityArgs args;
  args.pin = "123456";
  args.retention_days = 30;
  rt.runtime().block_on(link_security_task(phone.node, desk_id, args));
  EXPECT_EQ(phone.events->of("toast").back()["text"], "«Второе»: безопасность сохранена");
  EXPECT_FALSE(sec_copy(*desk.node).pin_hash.empty());
  EXPECT_EQ(sec_copy(*desk.node).retention_days, 30u);

  args = SecurityArgs{};
  args.pin = "12";
  rt.runtime().block_on(link_security_task(phone.node, desk_id, args));
  EXPECT_EQ(phone.events->of("error").back()["text"], "«Второе»: PIN — 6 цифр");

  // An empty id is not this device: the request is tried and fails.
  rt.runtime().block_on(link_security_task(phone.node, "", SecurityArgs{}));
  EXPECT_EQ(phone.events->of("error").back()["text"], "«…»: нет прямой связи с устройством");
}

// The error events of the security and lock tasks for another device carry the whole
// chain of causes of the failed request.
TEST(LinkCommandsRemoteTest, FailedRequestsCarryTheirCauses) {
  testing::LinkTestRuntime rt;
  TestDevice phone;
  ASSERT_OK(testing::start_device(phone, rt.runtime()));
  set_own_device_request(*phone.node, [](Link, std::string, Json) -> asio::awaitable<Result<Json>> {
    co_return fail(Error(ErrorKind::kClosed, "сеть недоступна").wrap("нет прямой связи с устройством"));
  });
  const std::string other(64, 'a');
  const struct {
    const char* what;
    std::function<asio::awaitable<void>()> task;
    const char* error;
  } cases[] = {
      {"security", [&] { return link_security_task(phone.node, other, SecurityArgs{}); },
       "«aaaaaaaaaa…»: нет прямой связи с устройством: сеть недоступна"},
      {"lock", [&] { return device_lock_task(phone.node, other, true); },
       "«aaaaaaaaaa…» не ответило: нет прямой связи с устройством: сеть недоступна"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rt.runtime().block_on(c.task());
    ASSERT_FALSE(phone.events->of("error").empty());
    EXPECT_EQ(phone.events->of("error").back()["text"], c.error);
  }
}

}  // namespace
}  // namespace korvel
