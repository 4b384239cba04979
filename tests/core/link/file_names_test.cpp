/*
 * Pins how clean_file_name puts an underscore for slashes and control characters, one even for the
 * two-byte U+0085, and turns "", "." and ".." into "file".
 */
#include "core/link/file_names.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(FileNamesTest, CleanFileName) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"a/b\\c\td.txt", "a_b_c_d.txt"}, {"what:*?.txt", "what:*?.txt"}, {"..", "file"},
      {".", "file"},                     {"", "file"},                   {"...", "..."},
      {"x\u0085y\x7f", "x_y_"},          {"Отчёт.pdf", "Отчёт.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_file_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvel
