/*
 * Drives a browser over its remote protocol, and runs, finds and stops the programs of a launcher
 * test. On a connection, start_chrome_session comes before run_script; both go through command,
 * which writes one frame and then reads frames until its answer turns up. Bytes beyond the current
 * frame stay in buf_ for the next read. The process helpers keep no list of what was started: they
 * find programs through /proc, by starting environment or command line.
 */
#include "tests/support/marionette.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/service_conn.h"
#include "tests/support/test_util.h"

extern char** environ;

namespace korvel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Never negative, because poll takes a negative timeout as "wait forever". A deadline already past
// gives 0, so poll only looks once.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // closed peer into an EPIPE error instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "marionette: запись"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<Marionette> Marionette::connect(uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + scaled(limit);
  while (true) {
    // Each try gets a new socket, since one whose connect failed cannot be relied on for another.
    // The deadline is checked after the try, so even a zero limit makes one attempt.
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      Marionette m(std::move(fd));
      TRY(m.read_frame(deadline));  // the greeting
      return m;
    }
    if (Clock::now() >= deadline) return fail(Error::from_errno(errno, "marionette: нет соединения"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<json> Marionette::read_frame(Clock::time_point deadline) {
  while (true) {
    // With "2:{}5:" in the buffer, colon is 1 and len is 2, so 4 bytes make the frame and "5:"
    // stays behind. A frame already buffered is returned without touching the socket, even past
    // the deadline.
    const auto colon = buf_.find(':');
    if (colon != std::string::npos) {
      const size_t len = std::stoul(buf_.substr(0, colon));
      if (buf_.size() >= colon + 1 + len) {
        auto j = json::parse(buf_.substr(colon + 1, len), nullptr, false);
        // Erased before the JSON is judged, so that after a bad frame the next read still begins
        // at a length.
        buf_.erase(0, colon + 1 + len);
        if (j.is_discarded()) return fail(ErrorKind::kParse, "marionette: не JSON");
        return j;
      }
    }
    pollfd p{fd_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, ms_left(deadline));
    if (r == 0) return fail(ErrorKind::kTimeout, "marionette: нет ответа");
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "marionette: poll"));
    }
    char tmp[65536];
    const ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
    if (n == 0) return fail(ErrorKind::kClosed, "marionette: соединение закрыто");
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "marionette: чтение"));
    }
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

Result<json> Marionette::command(const std::string& name, const json& params, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + scaled(limit);
  const uint64_t id = next_id_++;
  const std::string body = json::array({0, id, name, params}).dump();
  TRY(write_all(fd_.get(), std::to_string(body.size()) + ":" + body));
  while (true) {
    json frame = TRY(read_frame(deadline));
    // Frames that do not answer this id are dropped. If command 3 timed out and its answer comes
    // while command 4 waits, it is not taken for the answer to 4. Dropped frames do not extend the
    // deadline, which covers the whole exchange.
    if (!frame.is_array() || frame.size() != 4 || frame[0] != 1 || frame[1] != id) continue;
    if (!frame[2].is_null()) return fail(ErrorKind::kRefused, "{}: {}", name, frame[2].dump());
    return frame[3];
  }
}

Status Marionette::start_chrome_session() {
  // The session has to exist before its context can be switched.
  TRY(command("WebDriver:NewSession", json{{"capabilities", json::object()}}));
  TRY(command("Marionette:SetContext", json{{"value", "chrome"}}));
  return {};
}

Result<json> Marionette::run_script(const std::string& body) {
  // The wrapper lets `body` use await and return: "return 1;" is sent as "return (async () =>
  // {return 1;})();", and the outer return hands back the promise.
  auto r = TRY(command("WebDriver:ExecuteScript",
                       json{{"script", "return (async () => {" + body + "})();"}, {"args", json::array()}}));
  if (r.is_object() && r.contains("value")) return r["value"];
  return r;
}

std::optional<uint16_t> marionette_port(const std::filesystem::path& profile, std::chrono::milliseconds limit) {
  std::optional<uint16_t> port;
  eventually(
      [&] {
        // A file not there yet reads as empty text, which atoi turns into 0, so the look is
        // repeated. The range check keeps the cast from wrapping: 65537 would become 1.
        const std::string text = slurp(profile / "MarionetteActivePort");
        const int v = std::atoi(text.c_str());
        if (v > 0 && v < 65536) port = static_cast<uint16_t>(v);
        return port.has_value();
      },
      limit);
  return port;
}

uint16_t closed_tcp_port() {
  // Bound but never listening, so connects to the port are refused. 0 means that no port could be
  // had.
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

ProgramResult run_with_env(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           std::chrono::milliseconds limit) {
  TempDir tmp;
  // Files rather than pipes: nobody reads while the program runs, and a full pipe would block it
  // until the limit.
  const auto out = tmp / "out", err = tmp / "err";
  // posix_spawn wants writable char pointers. They point into these copies, which must not be
  // changed or resized before the spawn.
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> ca, ce;
  for (auto& s : a) ca.push_back(s.data());
  ca.push_back(nullptr);
  for (auto& s : e) ce.push_back(s.data());
  ce.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ProgramResult r;
  const int rc = ::posix_spawn(&pid, ca[0], &fa, nullptr, ca.data(), ce.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself. The result then keeps status -1, with the reason
  // in `err`.
  if (rc != 0) {
    r.err = std::strerror(rc);
    return r;
  }
  int status = 0;
  const auto deadline = Clock::now() + scaled(limit);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A program killed at the limit did not exit by itself and gives -1, like any other end by
  // signal. What it wrote until then is still read.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

std::vector<std::string> isolated_env(const std::filesystem::path& home) {
  const std::vector<std::string> drop = {"HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY",
                                         "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "KORVEL_RELAY_URL",
                                         "KORVEL_DISCOVERY_URL", "MOZ_HEADLESS"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    const std::string name = v.substr(0, v.find('='));
    if (std::find(drop.begin(), drop.end(), name) == drop.end()) env.push_back(v);
  }
  // Added after the inherited HOME was dropped: with two entries of one name, lookups commonly
  // take the first.
  env.push_back("HOME=" + home.string());
  env.push_back("KORVEL_RELAY_URL=");
  env.push_back("KORVEL_DISCOVERY_URL=");
  return env;
}

namespace {

// Ends `pid` and waits until it is gone. Not our child: once it ended it may linger as a
// zombie of whoever adopted it.
void end_process(pid_t pid) {
  const auto gone = [pid] {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or ')', so the last one
    // counts. In "42 (a) b) Z 1" it is at 8, and the state letter at 10.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  ::kill(pid, SIGTERM);
  if (!eventually(gone, std::chrono::seconds(20))) ::kill(pid, SIGKILL);
}

}  // namespace

namespace {

// Splits the NUL-ended words of /proc files. "a\0\0b" gives "a", "" and "b": empty words are kept,
// and a last word needs no NUL.
std::vector<std::string> nul_words(const std::string& text) {
  std::vector<std::string> words;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return words;
}

// Processes of a launcher run on `home`: every one started with HOME=home (none for an
// empty `home_var`), and every korvel-server of `data_dir` (also one started with another
// environment).
std::vector<pid_t> programs_of(const std::string& home_var, const std::string& data_dir) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The test may itself run with this HOME and must not be told to stop.
    if (pid == ::getpid()) continue;
    bool match = false;
    // environ shows what the process was started with. One that has ended or may not be read gives
    // empty text and does not match.
    for (const std::string& v : nul_words(slurp(e.path() / "environ"))) match = match || (!home_var.empty() && v == home_var);
    const std::vector<std::string> argv = nul_words(slurp(e.path() / "cmdline"));
    if (!match && !argv.empty() && argv[0].ends_with("korvel-server")) {
      // Stops one word early, so a closing "--data-dir" has no value to read. Paths are compared
      // as text: "/tmp/a" does not match "/tmp/a/".
      for (size_t i = 1; i + 1 < argv.size(); ++i) match = match || (argv[i] == "--data-dir" && argv[i + 1] == data_dir);
    }
    if (match) found.push_back(pid);
  }
  return found;
}

}  // namespace

void stop_server_of(const std::filesystem::path& data_dir) {
  // The server may still be taking its lock: wait for the holder, unless no server of the
  // directory runs at all (one that stopped left the file empty, one that was killed its
  // old id, which may be another process's by now).
  std::optional<uint32_t> holder;
  // The empty home restricts the search to servers of this directory, so a browser or host running
  // there neither prolongs the wait nor is ended.
  eventually([&] {
    holder = core_lock_holder(data_dir);
    return holder || programs_of("", data_dir.string()).empty();
  });
  if (holder) end_process(static_cast<pid_t>(*holder));
}

std::vector<int> programs_started_for(const std::filesystem::path& home, const std::filesystem::path& data_dir) {
  const std::vector<pid_t> found = programs_of("HOME=" + home.string(), data_dir.string());
  return {found.begin(), found.end()};
}

void stop_programs_started_for(const std::filesystem::path& home, const std::filesystem::path& data_dir) {
  const std::string home_var = "HOME=" + home.string();
  // While the browser goes, its extension may start the host again, and the host a server
  // when none answers: end what runs until a look finds nothing.
  for (int round = 0; round < 10; ++round) {
    const std::vector<pid_t> left = programs_of(home_var, data_dir.string());
    if (left.empty()) return;
    // All are signalled before the first is waited for, so they shut down side by side and their
    // times do not add up.
    for (pid_t pid : left) ::kill(pid, SIGTERM);
    for (pid_t pid : left) end_process(pid);
  }
}

}  // namespace korvel::testing
