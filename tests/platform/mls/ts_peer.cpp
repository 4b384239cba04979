/*
 * Runs a node script as a child process and talks to it over two pipes, one line of JSON per
 * command and per answer. start() lays out a temporary folder, spawns node and hands the pipe ends
 * to the object; call() writes a command and collects bytes until a whole line is there. Commands
 * go one at a time, as an answer is matched to its command by order alone. The object owns the
 * process, the pipe ends and the folder, and its destructor gives them up.
 */
#include "tests/platform/mls/ts_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

extern char** environ;

namespace korvel::mls::testing {

Result<TsPeer> TsPeer::start() {
  std::filesystem::path modules = std::filesystem::path(KORVEL_TS_MLS_DIR) / "node_modules";
  if (!std::filesystem::exists(modules / "ts-mls"))
    return fail(ErrorKind::kNotFound, "ts-mls не установлен в {} (запустите scripts/setup.sh --tests)", modules.string());
  // The pinned node of the set-up, never whichever node the PATH names: Debian 12's own
  // is too old for ts-mls.
  if (::access(KORVEL_TS_NODE, X_OK) != 0)
    return fail(ErrorKind::kNotFound, "нет Node.js {} (запустите scripts/setup.sh --tests)", KORVEL_TS_NODE);
  // Filled step by step, so on an early return its destructor removes the folder made so far.
  TsPeer p;
  char tmpl[] = "/tmp/korvel-ts-peer-XXXXXX";
  if (!mkdtemp(tmpl)) return fail(Error::from_errno(errno, "временная папка"));
  p.dir_ = tmpl;
  std::filesystem::copy_file(KORVEL_TS_PEER_SCRIPT, p.dir_ / "peer.mjs");
  // Node looks for packages in a node_modules folder beside the script, so the copied script and
  // this link must share a folder.
  std::filesystem::create_directory_symlink(modules, p.dir_ / "node_modules");

  int in[2], out[2];
  // The ends are closed in the child on exec, except the copies that dup2 puts at 0 and 1. If the
  // child kept the writing end of its own input, it would not see that input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string script = (p.dir_ / "peer.mjs").string();
  char node[] = KORVEL_TS_NODE;
  std::vector<char*> argv = {node, script.data(), nullptr};
  int rc = posix_spawn(&p.pid_, KORVEL_TS_NODE, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends. While it held out[1] itself, a read would not report the
  // end of the stream after the child exits.
  close(in[0]);
  close(out[1]);
  p.to_ = in[1];
  p.from_ = out[0];
  if (rc != 0) {
    // posix_spawn returns the error number itself, and the pid is not meaningful after a failure.
    // Setting -1 keeps the destructor from waiting for it.
    p.pid_ = -1;
    return fail(Error::from_errno(rc, "node не запускается"));
  }
  return p;
}

// The source is left with -1 and an empty path, so its destructor closes, waits for and deletes
// nothing.
TsPeer::TsPeer(TsPeer&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      to_(std::exchange(o.to_, -1)),
      from_(std::exchange(o.from_, -1)),
      buffer_(std::move(o.buffer_)),
      dir_(std::exchange(o.dir_, {})) {}

TsPeer::~TsPeer() {
  // The pipes are closed before the wait: the end of its input is what tells the child to finish,
  // and waiting first could block for good.
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Result<nlohmann::json> TsPeer::call(const nlohmann::json& command, std::chrono::milliseconds limit) {
  std::string line = command.dump() + "\n";
  // A pipe may take part of a long line. If 65536 bytes of 100000 are written, the next turn sends
  // the remaining 34464.
  for (size_t off = 0; off < line.size();) {
    ssize_t n = write(to_, line.data() + off, line.size() - off);
    if (n <= 0) return fail(Error::from_errno(errno, "ts-mls не принимает команду"));
    off += size_t(n);
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before reading, as an earlier read may have brought more than one
    // line; what follows the newline stays for the next call.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string answer = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      auto j = nlohmann::json::parse(answer, nullptr, false);
      if (j.is_discarded()) return fail(ErrorKind::kParse, "ts-mls ответил не JSON: {}", answer);
      if (j.contains("error"))
        return fail(ErrorKind::kRefused, "ts-mls: {}", j["error"].get<std::string>());
      return j;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(ErrorKind::kTimeout, "ts-mls не ответил");
    pollfd pfd{from_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left decides whether
    // to go on.
    if (poll(&pfd, 1, int(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = read(from_, chunk, sizeof chunk);
    if (n <= 0) return fail(ErrorKind::kClosed, "ts-mls завершился");
    buffer_.append(chunk, size_t(n));
  }
}

}  // namespace korvel::mls::testing
