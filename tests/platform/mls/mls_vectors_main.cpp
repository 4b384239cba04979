// mls-vectors FILE...: runs vector files and prints one line per failed or skipped
// case, then "N passed, M failed". Exit status 0 only when nothing failed.
#include <cstdio>

#include "tests/platform/mls/vector_runner.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "использование: mls-vectors ФАЙЛ...\n");
    return 2;
  }
  int passed = 0, failed = 0;
  for (int i = 1; i < argc; ++i) {
    auto report = korvel::mls::vectors::run_file(argv[i]);
    for (const auto& line : report.lines) std::printf("%s\n", line.c_str());
    passed += report.passed;
    failed += report.failed;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
