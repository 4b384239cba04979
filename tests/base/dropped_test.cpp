#include "base/dropped.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace korvel {
namespace {

// A log object of the node's kind, with a log member.
struct Lines {
  std::vector<std::string> lines;
  void log(std::string_view text) { lines.emplace_back(text); }
};

// A failure leaves one line with the whole cause chain and the reason, a C call's with its
// errno; a success none.
TEST(DroppedTest, AFailureLeavesOneLineWithItsCauseAndReason) {
  Lines env;
  const Status ok;
  const Status failed = fail(Error(ErrorKind::kIo, "не записан").with_cause(Error(ErrorKind::kIo, "диск полон")));
  drop_failure(env, ok, "причина");
  drop_failure(env, failed, "следующая запись повторит");
  ASSERT_EQ(env.lines, std::vector<std::string>{"не записан: диск полон — следующая запись повторит"});

  std::vector<std::string> called;
  const auto sink = [&](std::string_view line) { called.emplace_back(line); };
  drop_errno_failure(sink, ::fcntl(-1, F_GETFL), "fcntl", "ничего не меняется");
  drop_errno_failure(sink, 0, "fcntl", "не видно");
  ASSERT_EQ(called, std::vector<std::string>{"fcntl: " + errno_text(EBADF) + " — ничего не меняется"});
}

}  // namespace
}  // namespace korvel
