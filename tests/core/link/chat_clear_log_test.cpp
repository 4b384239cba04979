/*
 * Runs chat_clear_logged with stub clear actions and an appender that captures lines: a failed
 * clear hands its error back and appends nothing, a successful one appends one line.
 */
#include "core/link/chat_clear_log.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

TEST(ChatClearLogTest, ChatClearLogsOnlyOnSuccess) {
  std::vector<std::string> log;
  auto append = [&](std::string_view line) { log.emplace_back(line); };
  auto ok = [](std::string_view) -> Status { return {}; };
  auto bad = [](std::string_view) -> Status { return fail(ErrorKind::kNotFound, "нет такой переписки"); };
  EXPECT_EQ(chat_clear_logged("0123456789abcdef", bad, append).error().message(), "нет такой переписки");
  EXPECT_TRUE(log.empty());
  ASSERT_OK(chat_clear_logged("0123456789abcdef", ok, append));
  ASSERT_OK(chat_clear_logged("abc", ok, append));
  // Ids are cut to ten characters; the ellipsis follows even "abc", which was not cut.
  EXPECT_EQ(log, (std::vector<std::string>{"0123456789…: переписка очищена", "abc…: переписка очищена"}));
}

}  // namespace
}  // namespace korvel
