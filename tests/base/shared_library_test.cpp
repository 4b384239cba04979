/*
 * Exercises load_shared_library, which opens a library from a list of file names and stores
 * function addresses in the caller's slots, and lazy_library, which runs a table's own load
 * function on request. The C library serves as the subject, because its functions can also be
 * called directly and the results compared. The lazy tests count load calls in process-wide
 * counters and compare what eight threads received.
 */
#include "base/shared_library.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

constexpr const char* kMissingFile = "libkorvel-no-such-library.so.0";

// Slots start as null so that a test can tell one that was never filled from one that was.
struct LibcTable {
  decltype(&::getpid) getpid = nullptr;
  decltype(&::strlen) strlen = nullptr;
};

// The first file that opens is taken, and every slot then calls into it.
TEST(SharedLibrary, TakesTheFirstFileThatOpensAndFillsEverySlot) {
  LibcTable t;
  ASSERT_OK(load_shared_library("libc", {kMissingFile, "libc.so.6"},
                                {{"getpid", reinterpret_cast<void**>(&t.getpid)},
                                 {"strlen", reinterpret_cast<void**>(&t.strlen)}}));
  ASSERT_NE(t.getpid, nullptr);
  ASSERT_NE(t.strlen, nullptr);
  EXPECT_EQ(t.getpid(), ::getpid());
  // strlen counts bytes: six Cyrillic letters of two bytes each in UTF-8 give 12.
  EXPECT_EQ(t.strlen("четыре"), 12u);
}

// A library that is not there, or lacks one function, is named in a clear refusal, and
// no slot is left filled for a caller to use by mistake.
TEST(SharedLibrary, RefusesClearlyAndFillsNoSlot) {
  struct Case {
    std::initializer_list<const char*> files;
    const char* second_symbol;
    std::string message_start;
    std::string names;
  };
  const Case cases[] = {
      {{kMissingFile}, "strlen", "не загрузить библиотеку libc: ", kMissingFile},
      {{"libc.so.6"}, "korvel_no_such_function", "в библиотеке libc нет функции korvel_no_such_function", ""},
  };
  for (const auto& c : cases) {
    LibcTable t;
    auto loaded = load_shared_library("libc", c.files,
                                      {{"getpid", reinterpret_cast<void**>(&t.getpid)},
                                       {c.second_symbol, reinterpret_cast<void**>(&t.strlen)}});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), ErrorKind::kUnsupported);
    EXPECT_TRUE(loaded.error().message().starts_with(c.message_start)) << loaded.error().message();
    EXPECT_NE(loaded.error().message().find(c.names), std::string::npos) << loaded.error().message();
    // In the second case getpid exists and is listed first, so a loader that stored each address
    // as soon as it was found would leave this slot filled.
    EXPECT_EQ(t.getpid, nullptr);
    EXPECT_EQ(t.strlen, nullptr);
  }
}

// Nothing resets these counters, so the expected value of 1 holds only while a single test
// requests these tables.
std::atomic<int> good_loads{0};
std::atomic<int> bad_loads{0};

struct GoodTable : LibcTable {
  static Status load(GoodTable& t) {
    ++good_loads;
    // Only getpid is requested, so strlen stays null in this table and must not be called.
    return load_shared_library("libc", {"libc.so.6"}, {{"getpid", reinterpret_cast<void**>(&t.getpid)}});
  }
};
struct BadTable : LibcTable {
  static Status load(BadTable& t) {
    ++bad_loads;
    return load_shared_library("нет такой", {kMissingFile}, {{"getpid", reinterpret_cast<void**>(&t.getpid)}});
  }
};

// Threads asking at once share one attempt: one table, or the same error every time.
TEST(SharedLibrary, LazyTableIsLoadedOnceForEveryThread) {
  std::vector<const GoodTable*> seen(8, nullptr);
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own elements, and they are read after the joins, so no lock is needed.
    threads.emplace_back([&, i] {
      auto good = lazy_library<GoodTable>();
      if (good) seen[i] = *good;
      auto bad = lazy_library<BadTable>();
      if (!bad) errors[i] = bad.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good_loads.load(), 1);
  EXPECT_EQ(bad_loads.load(), 1);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0]->getpid(), ::getpid());
  for (int i = 0; i < 8; ++i) {
    // Equal addresses show one shared table, not separate copies with equal contents.
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_TRUE(errors[i].starts_with("не загрузить библиотеку нет такой: ")) << errors[i];
  }
}

}  // namespace
}  // namespace korvel
