// Runs a real program as a child process (argv, no shell) for tests that compare our
// output with an independent tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::testing {

// Starts argv[0] (searched on PATH), writes `input` to its standard input, closes it,
// and returns everything the program wrote to standard output. Nothing when it cannot
// be started or does not exit with status 0.
std::optional<std::string> run_program(const std::vector<std::string>& argv, std::string_view input = {});

// The same for a program whose failures a test looks at: its exit status (-1 when a
// signal ended it) and its standard output. Nothing when it cannot be started.
struct ProgramRun {
  int status = -1;
  std::string out;
};
std::optional<ProgramRun> run_program_status(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace korvel::testing
