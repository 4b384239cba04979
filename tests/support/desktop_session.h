// A desktop session of its own for tests that show real windows or icons: an X server
// (Xvfb) on a free display number and a private session bus (dbus-daemon), each ended
// with its object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace korvel::testing {

// A program that writes one line to a descriptor it is given once it accepts clients;
// "{fd}" in `args` stands for that descriptor. Its output goes to /dev/null, and it gets SIGTERM
// when the object goes. line() is empty when it did not start.
class ReadyProgram {
 public:
  explicit ReadyProgram(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::vector<char*> argv;
      for (auto& a : args) {
        if (const auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line_ += c;
    ::close(fds[0]);
  }
  ~ReadyProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ReadyProgram(const ReadyProgram&) = delete;
  ReadyProgram& operator=(const ReadyProgram&) = delete;
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

// An X server on a free display number; display() is empty when it did not start. It does
// not reset when its last client leaves: during a reset it refuses new clients, so a program
// that closes its display and opens it again at once failed to open it now and then.
class Xvfb {
 public:
  Xvfb()
      : program_({"Xvfb", "-displayfd", "{fd}", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}) {
    if (!program_.line().empty()) display_ = ":" + program_.line();
  }
  const std::string& display() const { return display_; }

 private:
  ReadyProgram program_;
  std::string display_;
};

// A session bus of its own; address() is empty when dbus-daemon did not start.
class SessionBus {
 public:
  SessionBus() : program_({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}) {}
  const std::string& address() const { return program_.line(); }

 private:
  ReadyProgram program_;
};

}  // namespace korvel::testing
