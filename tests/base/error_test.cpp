/*
 * Tests how errors gather context and travel. Wrapping puts a new message in front of the chain
 * while kind and errno still come from the cause, and TRY hands a failure from half through
 * quarter to the caller.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

TEST(ErrorTest, LongFormJoinsCausesInOrder) {
  Error inner = Error::from_errno(ENOENT, "не прочитать a.json");
  Error outer = inner.wrap("конфигурация");
  EXPECT_EQ(fmt::format("{}", outer), "конфигурация");
  EXPECT_EQ(fmt::format("{:#}", outer), "конфигурация: не прочитать a.json: No such file or directory");
  EXPECT_EQ(outer.kind(), ErrorKind::kNotFound);
  EXPECT_EQ(outer.sys_errno(), ENOENT);
  Error tpl = Error::make(ErrorKind::kIo, "шаг: {:#}", outer);
  EXPECT_EQ(tpl.message(), "шаг: конфигурация: не прочитать a.json: No such file or directory");
}

TEST(ErrorTest, WithCauseAppendsAtTheEndOfTheChain) {
  Error e = Error(ErrorKind::kOther, "a").with_cause(Error(ErrorKind::kOther, "b"));
  // The second cause goes behind "b", not between "a" and "b".
  e = std::move(e).with_cause(Error(ErrorKind::kOther, "c"));
  EXPECT_EQ(e.long_text(), "a: b: c");
}

Result<int> half(int x) {
  if (x % 2) return fail(ErrorKind::kInvalid, "нечётное число {}", x);
  return x / 2;
}

Result<int> quarter(int x) {
  // For 6 the first half gives 3 and the second call fails on it, so the message names 3, not 6; 8
  // passes through 4 to 2.
  int h = TRY(half(x));
  return TRY(half(h));
}

TEST(ErrorTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "нечётное число 3");
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid);
}

}  // namespace
}  // namespace korvel
