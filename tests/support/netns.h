// A network namespace of the test's own (needs root), removed at the end.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace korvel::testing {

class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    run("ip netns del " + name_ + " 2>/dev/null");
    ok_ = run("ip netns add " + name_) == 0 && run("ip -n " + name_ + " link set lo up") == 0;
  }
  ~Netns() { run("ip netns del " + name_ + " 2>/dev/null"); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  int exec(const std::string& args) { return run("ip -n " + name_ + " " + args); }
  // Runs `fn` on a thread inside the namespace: sockets it opens and threads it starts
  // stay there.
  bool in_ns(const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  static int run(const std::string& cmd) { return std::system(cmd.c_str()); }
  std::string name_;
  bool ok_ = false;
};

}  // namespace korvel::testing
