// logind as python-dbusmock plays it, on a bus of the test's own: the power watch of a
// node (given the bus address) or of a program (DBUS_SYSTEM_BUS_ADDRESS) listens to it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdint>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/desktop_session.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

extern char** environ;

namespace korvel::testing {

// A child program that runs until its object goes.
class ChildProgram {
 public:
  ChildProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env(extra_env);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  }
  ~ChildProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

 private:
  pid_t pid_ = -1;
};

// The monotonic clock now in microseconds, the unit of logind's IdleSinceHintMonotonic.
inline uint64_t monotonic_now_us() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
}

class MockLogind {
 public:
  // `parameters`: the JSON text of the template's parameters ("IdleHint", ...); empty: none.
  explicit MockLogind(std::string parameters = {}) : mock_(make_mock(parameters)) {}

  const std::string& address() const { return bus_.address(); }
  bool ready() {
    return eventually([&] { return inhibitors().has_value(); }, std::chrono::seconds(30));
  }
  // The text of ListInhibitors, or none while logind does not answer.
  std::optional<std::string> inhibitors() const {
    return run_program({"gdbus", "call", "--address", address(), "--dest", "org.freedesktop.login1", "--object-path",
                        "/org/freedesktop/login1", "--method", "org.freedesktop.login1.Manager.ListInhibitors"});
  }
  bool korvel_holds_delay() const {
    auto text = inhibitors();
    return text && text->find("'Korvel'") != std::string::npos && text->find("'delay'") != std::string::npos;
  }
  bool prepare_for_sleep(bool start) const {
    return run_program({"gdbus", "call", "--address", address(), "--dest", "org.freedesktop.login1", "--object-path",
                        "/org/freedesktop/login1", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                        "org.freedesktop.login1.Manager", "PrepareForSleep", "b", start ? "[<true>]" : "[<false>]"})
        .has_value();
  }

 private:
  std::unique_ptr<ChildProgram> make_mock(const std::string& parameters) {
    std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "logind"};
    if (!parameters.empty()) {
      argv.push_back("--parameters");
      argv.push_back(parameters);
    }
    return std::make_unique<ChildProgram>(argv, std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address()});
  }

  SessionBus bus_;  // made before the mock, which it carries
  std::unique_ptr<ChildProgram> mock_;
};

}  // namespace korvel::testing
