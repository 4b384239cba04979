// The SSH ends of terminal sessions on libssh, which blocks: each session runs on a
// thread of its own that polls the session's socket, the shell's pty and (for clients)
// the control channel's eventfd.
//
// Server: "none" authentication for any user (the link has proved the peer), every other
// method refused after a delay, a fresh Ed25519 host key, one shell per session in a pty.
// Clients: the own-device one accepts any host key; the host one asks the user about a
// key not seen before and remembers it once accepted, refuses a changed one, and sends the
// password only after either check has passed.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "base/codec.h"
#include "base/fs.h"
#include "base/json.h"
#include "core/link/loaders.h"
#include "core/link/state_writer.h"
#include "platform/os/tcp_connect.h"
#include "features/terminal/terminal_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr uint64_t kRekeyBytes = 1ull << 30;
constexpr uint32_t kRekeySeconds = 3600;
constexpr size_t kPtyChunk = 16 * 1024;
constexpr uint32_t kSizeMax = 1000;

// A peer that went away makes a write fail rather than end the process.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

uint32_t clamp_size(uint32_t v) { return v == 0 ? 1 : v > kSizeMax ? kSizeMax : v; }

std::string ssh_error_text(void* s) {
  const char* e = ssh_get_error(s);
  return e && *e ? std::string(e) : std::string("ошибка SSH");
}

// Rounded up, so that a wait for `t` does not wake just before it.
int ms_until(SteadyClock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// ---- the shell ------------------------------------------------------------------------------

// What the shell's exec needs, made before fork: the child only calls async-signal-safe
// functions.
struct ShellPlan {
  std::string path;
  std::string home;
  std::vector<std::string> env;
};

ShellPlan shell_plan(const std::string& term_type) {
  ShellPlan p;
  struct passwd* pw = ::getpwuid(::getuid());
  const char* shell = std::getenv("SHELL");
  if (shell && *shell) {
    p.path = shell;
  } else if (pw && pw->pw_shell && *pw->pw_shell) {
    p.path = pw->pw_shell;
  } else {
    p.path = "/bin/sh";
  }
  const char* home = std::getenv("HOME");
  if (home && *home) {
    p.home = home;
  } else if (pw && pw->pw_dir) {
    p.home = pw->pw_dir;
  }
  // The device program's environment as it is now, with the client's terminal type.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("TERM=")) continue;
    p.env.emplace_back(kv);
  }
  p.env.push_back("TERM=" + (term_type.empty() ? std::string("xterm-256color") : term_type));
  return p;
}

struct Shell {
  pid_t pid = -1;
  int master = -1;
};

Result<Shell> shell_start(const std::string& term_type, uint16_t cols, uint16_t rows) {
  ShellPlan plan = shell_plan(term_type);
  std::vector<char*> envp;
  for (auto& e : plan.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {plan.path.data(), nullptr};
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return fail(ErrorKind::kIo, "псевдотерминал: {}", std::strerror(errno));
  if (pid == 0) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    // Between fork and exec nothing can be reported; SIGKILL and SIGSTOP refuse by design.
    for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
    ::close_range(3, ~0u, 0);
    // A home that cannot be entered leaves the shell in the server's folder; it still starts.
    if (!plan.home.empty()) (void)!::chdir(plan.home.c_str());
    ::execve(plan.path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  return Shell{pid, master};
}

// ---- server ---------------------------------------------------------------------------------

struct Server {
  TermServerConfig cfg;
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  struct ssh_server_callbacks_struct server_cb{};
  struct ssh_channel_callbacks_struct channel_cb{};
  std::vector<ssh_channel> channels;
  ssh_channel shell_channel = nullptr;
  std::string term_type;
  std::optional<std::pair<uint16_t, uint16_t>> size;  // cols, rows
  Shell shell;
  bool shell_started = false;
  bool output_done = false;
  bool reaped = false;
  bool authed = false;
  int attempts = 0;
  std::string error;
  struct ssh_counter_struct counter{};  // the session's socket traffic
  bool pty_polled = false;              // the pty is in the event
  bool pty_ready = false;               // the last poll found it readable

  bool too_many() {
    if (++attempts <= cfg.auth_attempts) return false;
    error = "слишком много попыток входа";
    ssh_disconnect(session);
    return true;
  }
  void refuse_later() { std::this_thread::sleep_for(cfg.refusal_delay); }
};

int auth_none(ssh_session, const char*, void* u) {
  auto* s = static_cast<Server*>(u);
  if (s->too_many()) return SSH_AUTH_DENIED;
  s->authed = true;
  return SSH_AUTH_SUCCESS;
}

int auth_password(ssh_session, const char*, const char*, void* u) {
  auto* s = static_cast<Server*>(u);
  if (s->too_many()) return SSH_AUTH_DENIED;
  s->refuse_later();
  return SSH_AUTH_DENIED;
}

int auth_pubkey(ssh_session, const char*, struct ssh_key_struct*, char state, void* u) {
  auto* s = static_cast<Server*>(u);
  if (s->too_many()) return SSH_AUTH_DENIED;
  // The probe is answered "acceptable"; the signed request never succeeds.
  if (state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;
  s->refuse_later();
  return SSH_AUTH_DENIED;
}

// Whatever the callbacks leave: keyboard-interactive is refused like a password; exec,
// subsystem, env and x11-req are let go without an answer and start nothing; the rest gets
// libssh's refusal (forwarding, agent, other requests).
int on_message(ssh_session, ssh_message msg, void* u) {
  auto* s = static_cast<Server*>(u);
  if (ssh_message_type(msg) == SSH_REQUEST_AUTH) {
    if (!s->too_many()) s->refuse_later();
    ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PUBLICKEY);
  }
  if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL) {
    switch (ssh_message_subtype(msg)) {
      case SSH_CHANNEL_REQUEST_EXEC:
      case SSH_CHANNEL_REQUEST_SUBSYSTEM:
      case SSH_CHANNEL_REQUEST_ENV:
      case SSH_CHANNEL_REQUEST_X11:
        return 0;
      default:
        break;
    }
  }
  return 1;
}

int on_pty(ssh_session, ssh_channel, const char* term, int width, int height, int, int, void* u) {
  auto* s = static_cast<Server*>(u);
  s->size = std::pair<uint16_t, uint16_t>(clamp_size(static_cast<uint32_t>(width)),
                                          clamp_size(static_cast<uint32_t>(height)));
  s->term_type = term ? term : "";
  return 0;
}

int on_shell(ssh_session, ssh_channel channel, void* u) {
  auto* s = static_cast<Server*>(u);
  if (s->shell_started) return 1;
  auto [cols, rows] = s->size.value_or(std::pair<uint16_t, uint16_t>(80, 24));
  auto shell = shell_start(s->term_type, cols, rows);
  if (!shell) {
    s->error = shell.error().long_text();
    ssh_disconnect(s->session);
    return 1;
  }
  s->shell = *shell;
  s->shell_started = true;
  s->shell_channel = channel;
  return 0;
}

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* u) {
  auto* s = static_cast<Server*>(u);
  if (is_stderr || !s->shell_started || s->shell.master < 0) return static_cast<int>(len);
  const char* p = static_cast<const char*>(data);
  uint32_t left = len;
  while (left > 0) {
    ssize_t n = ::write(s->shell.master, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<uint32_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      struct pollfd pf{s->shell.master, POLLOUT, 0};
      ::poll(&pf, 1, 100);
    } else {
      break;  // the shell is gone: its input goes nowhere
    }
  }
  return static_cast<int>(len);
}

int on_window(ssh_session, ssh_channel, int width, int height, int, int, void* u) {
  auto* s = static_cast<Server*>(u);
  if (!s->shell_started || s->shell.master < 0) return 0;
  struct winsize ws{};
  ws.ws_col = static_cast<uint16_t>(clamp_size(static_cast<uint32_t>(width)));
  ws.ws_row = static_cast<uint16_t>(clamp_size(static_cast<uint32_t>(height)));
  // A size refused leaves the shell at its old size; the client's next resize tries again.
  (void)::ioctl(s->shell.master, TIOCSWINSZ, &ws);
  return 0;
}

ssh_channel on_channel_open(ssh_session session, void* u) {
  auto* s = static_cast<Server*>(u);
  if (s->shell_started) return nullptr;
  ssh_channel c = ssh_channel_new(session);
  if (!c) return nullptr;
  ssh_callbacks_init(&s->channel_cb);
  ssh_set_channel_callbacks(c, &s->channel_cb);
  s->channels.push_back(c);
  return c;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int on_pty_ready(socket_t, int, void* u) {
  static_cast<Server*>(u)->pty_ready = true;
  return 0;
}

// The shell's output has ended: its exit status, end of file and close.
void shell_finished(Server& s) {
  s.output_done = true;
  if (s.pty_polled) {
    ssh_event_remove_fd(s.event, s.shell.master);
    s.pty_polled = false;
  }
  int status = 0;
  int code = 1;
  pid_t r;
  do {
    r = ::waitpid(s.shell.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == s.shell.pid) {
    s.reaped = true;
    code = exit_code_of(status);
  }
  if (s.shell_channel) {
    // Courtesies to a client that may be gone already: the session ends either way.
    (void)ssh_channel_request_send_exit_status(s.shell_channel, code);
    (void)ssh_channel_send_eof(s.shell_channel);
    (void)ssh_channel_close(s.shell_channel);
  }
}

// Sends what the pty holds while the client's window takes it: each read of at most
// 16 KiB goes out as one channel data message, so small outputs go out at once.
void pump_pty(Server& s) {
  char buf[kPtyChunk];
  for (;;) {
    const bool open = s.shell_channel && !ssh_channel_is_closed(s.shell_channel);
    const uint32_t window = open ? ssh_channel_window_size(s.shell_channel) : static_cast<uint32_t>(kPtyChunk);
    if (window == 0) return;
    const ssize_t n = ::read(s.shell.master, buf, std::min<size_t>(kPtyChunk, window));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      shell_finished(s);
      return;
    }
    if (open && ssh_channel_write(s.shell_channel, buf, static_cast<uint32_t>(n)) == SSH_ERROR) {
      s.shell_channel = nullptr;
    }
  }
}

void server_teardown(Server& s) {
  if (s.pty_polled) {
    ssh_event_remove_fd(s.event, s.shell.master);
    s.pty_polled = false;
  }
  if (s.shell.pid > 0 && !s.reaped) {
    ::kill(-s.shell.pid, SIGKILL);
    ::kill(s.shell.pid, SIGKILL);
    while (::waitpid(s.shell.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    s.reaped = true;
  }
  if (s.shell.master >= 0) ::close(s.shell.master);
  s.shell.master = -1;
}

Status serve(Server& s, ssh_bind bind, int fd) {
  auto deadline = SteadyClock::now() + s.cfg.handshake;
  if (ssh_bind_accept_fd(bind, s.session, fd) != SSH_OK) {
    ::close(fd);
    return fail(ErrorKind::kClosed, "{}", ssh_error_text(bind));
  }
  long timeout_s = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(s.cfg.handshake).count()));
  ssh_options_set(s.session, SSH_OPTIONS_TIMEOUT, &timeout_s);
  uint64_t rekey = kRekeyBytes;
  uint32_t rekey_time = kRekeySeconds;
  ssh_options_set(s.session, SSH_OPTIONS_REKEY_DATA, &rekey);
  ssh_options_set(s.session, SSH_OPTIONS_REKEY_TIME, &rekey_time);

  ssh_callbacks_init(&s.server_cb);
  s.server_cb.userdata = &s;
  s.server_cb.auth_none_function = auth_none;
  s.server_cb.auth_password_function = auth_password;
  s.server_cb.auth_pubkey_function = auth_pubkey;
  s.server_cb.channel_open_request_session_function = on_channel_open;
  ssh_set_server_callbacks(s.session, &s.server_cb);
  ssh_set_message_callback(s.session, on_message, &s);
  s.channel_cb.userdata = &s;
  s.channel_cb.channel_pty_request_function = on_pty;
  s.channel_cb.channel_shell_request_function = on_shell;
  s.channel_cb.channel_data_function = on_data;
  s.channel_cb.channel_pty_window_change_function = on_window;
  // "none" succeeds at once; a refusal must name some method to continue with, and
  // libssh cannot name "none": publickey, which never succeeds here.
  ssh_set_auth_methods(s.session, SSH_AUTH_METHOD_PUBLICKEY);

  if (ssh_handle_key_exchange(s.session) != SSH_OK) return fail(ErrorKind::kClosed, "{}", ssh_error_text(s.session));

  s.event = ssh_event_new();
  if (!s.event || ssh_event_add_session(s.event, s.session) != SSH_OK) return fail(ErrorKind::kOther, "ssh_event");
  // Whatever reads the socket (also libssh inside a write) counts here: silence is
  // measured by it, not by what this loop happens to see.
  ssh_set_counters(s.session, &s.counter, nullptr);
  uint64_t seen_in = s.counter.in_bytes;
  auto last_rx = SteadyClock::now();
  int missed = 0;
  for (;;) {
    if (!s.error.empty()) return fail(ErrorKind::kClosed, "{}", s.error);
    if (!ssh_is_connected(s.session)) break;
    int timeout = 1000;
    if (!s.authed) {
      if (SteadyClock::now() >= deadline) return fail(ErrorKind::kTimeout, "клиент не вошёл за {} с",
                                                std::chrono::ceil<std::chrono::seconds>(s.cfg.handshake).count());
      timeout = std::min(timeout, ms_until(deadline));
    }
    auto next_alive = last_rx + s.cfg.keepalive * (missed + 1);
    timeout = std::max(0, std::min(timeout, ms_until(next_alive)));
    // The pty is read only while the client's window has room: the shell then waits.
    bool want_pty = s.shell_started && !s.output_done && s.shell.master >= 0 &&
                    (!s.shell_channel || ssh_channel_window_size(s.shell_channel) > 0);
    if (want_pty != s.pty_polled) {
      if (want_pty) {
        ssh_event_add_fd(s.event, s.shell.master, POLLIN, on_pty_ready, &s);
      } else {
        ssh_event_remove_fd(s.event, s.shell.master);
      }
      s.pty_polled = want_pty;
    }
    s.pty_ready = false;
    if (ssh_event_dopoll(s.event, timeout) == SSH_ERROR && !ssh_is_connected(s.session)) break;
    if (s.pty_ready) pump_pty(s);
    if (s.counter.in_bytes != seen_in) {
      seen_in = s.counter.in_bytes;
      last_rx = SteadyClock::now();
      missed = 0;
    }
    // Before authentication the handshake limit rules, and a client may refuse
    // global requests there.
    if (!s.authed) {
      last_rx = SteadyClock::now();
    } else if (SteadyClock::now() >= last_rx + s.cfg.keepalive * (missed + 1)) {
      if (++missed > s.cfg.keepalive_limit) return fail(ErrorKind::kTimeout, "клиент не отвечает");
      // Not waited for: its answer shows in the counter.
      ssh_set_blocking(s.session, 0);
      (void)ssh_send_keepalive(s.session);
      ssh_set_blocking(s.session, 1);
    }
  }
  return {};
}

}  // namespace

Status term_ssh_serve_fd(int fd, const TermServerConfig& config) {
  block_sigpipe();
  Server s;
  s.cfg = config;
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
    ::close(fd);
    return fail(ErrorKind::kCrypto, "ключ сервера SSH не создан");
  }
  ssh_bind bind = ssh_bind_new();
  bool config_files = false;
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &config_files);
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind takes the key
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, "ssh-ed25519");
  s.session = ssh_new();
  Status result = serve(s, bind, fd);
  server_teardown(s);
  if (ssh_is_connected(s.session)) ssh_disconnect(s.session);
  if (s.event) {
    ssh_event_remove_session(s.event, s.session);
    ssh_event_free(s.event);
  }
  // The session frees its channels itself.
  ssh_free(s.session);
  ssh_bind_free(bind);
  return result;
}

// ---- clients --------------------------------------------------------------------------------

namespace {

// "SHA256:" and the unpadded Base64 of the key blob's digest, as OpenSSH shows it.
std::string fingerprint_of(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return {};
  std::string b64 = base64_encode(std::span<const uint8_t>(hash, len));
  ssh_clean_pubkey_hash(&hash);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// The fingerprint of the key the server signed the last key exchange with; empty when
// there is none.
std::string server_fingerprint(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return {};
  std::string fp = fingerprint_of(key);
  ssh_key_free(key);
  return fp;
}

// A known host's key, checked again after every key exchange: libssh asks nothing at a
// re-key, so what comes under a new key is looked at only once the key is found the same.
using KeyCheck = std::function<Status()>;

struct ClientRun {
  const TermClientSink* sink = nullptr;
  const KeyCheck* key_check = nullptr;
  bool open_sent = false;
  bool closed = false;
  bool control_ready = false;
  std::optional<Error> key_changed;
  std::vector<Json> early;

  // False once the server's key is no longer the one checked at the start.
  bool key_holds() {
    if (key_changed) return false;
    if (!key_check || !*key_check) return true;
    if (Status s = (*key_check)(); !s) key_changed = s.error();
    return !key_changed;
  }
  void emit(Json e) {
    if (key_holds()) send(std::move(e));
  }
  // Each message of the channel is one "data" event, as it came.
  void add_output(std::string_view bytes) {
    if (!key_holds()) return;
    std::string text = base64_encode(bytes);
    if (open_sent && sink->data) {
      sink->data(text);
      return;
    }
    send(Json{{"kind", "data"}, {"data", std::move(text)}});
  }

 private:
  void send(Json e) {
    if (!open_sent) {
      early.push_back(std::move(e));
      return;
    }
    sink->emit(std::move(e));
  }
};

int client_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* u) {
  static_cast<ClientRun*>(u)->add_output(std::string_view(static_cast<const char*>(data), len));
  return static_cast<int>(len);
}

void client_exit(ssh_session, ssh_channel, int status, void* u) {
  auto* r = static_cast<ClientRun*>(u);
  r->emit(Json{{"kind", "exit"}, {"code", static_cast<uint32_t>(status)}});
}

void client_close(ssh_session, ssh_channel, void* u) { static_cast<ClientRun*>(u)->closed = true; }

int on_control_ready(socket_t, int, void* u) {
  static_cast<ClientRun*>(u)->control_ready = true;
  return 0;
}

// Channel, pty, shell, "open", then the loop until either side ends.
Status session_run(ssh_session session, TermChannel& control, uint32_t cols, uint32_t rows,
                   const TermClientSink& sink, const KeyCheck& key_check = {}) {
  ClientRun run;
  run.sink = &sink;
  run.key_check = &key_check;
  struct ssh_channel_callbacks_struct cb{};
  ssh_callbacks_init(&cb);
  cb.userdata = &run;
  cb.channel_data_function = client_data;
  cb.channel_exit_status_function = client_exit;
  cb.channel_close_function = client_close;
  ssh_channel ch = ssh_channel_new(session);
  if (!ch) return fail(ErrorKind::kClosed, "{}", ssh_error_text(session));
  struct Free {
    ssh_channel ch;
    ~Free() { ssh_channel_free(ch); }
  } free_channel{ch};
  ssh_set_channel_callbacks(ch, &cb);
  if (ssh_channel_open_session(ch) != SSH_OK) return fail(ErrorKind::kClosed, "{}", ssh_error_text(session));
  if (ssh_channel_request_pty_size(ch, "xterm-256color", static_cast<int>(clamp_size(cols)),
                                   static_cast<int>(clamp_size(rows))) == SSH_ERROR ||
      ssh_channel_request_shell(ch) == SSH_ERROR) {
    if (!ssh_is_connected(session)) return fail(ErrorKind::kClosed, "{}", ssh_error_text(session));
  }
  sink.emit(Json{{"kind", "open"}});
  run.open_sent = true;
  if (sink.opened) sink.opened();
  for (auto& e : run.early) sink.emit(std::move(e));
  run.early.clear();

  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, session);
  struct FreeEvent {
    ssh_event e;
    ssh_session s;
    ~FreeEvent() {
      ssh_event_remove_session(e, s);
      ssh_event_free(e);
    }
  } free_event{event, session};
  ssh_event_add_fd(event, control.fd(), POLLIN, on_control_ready, &run);
  struct RemoveFd {
    ssh_event e;
    int fd;
    ~RemoveFd() { ssh_event_remove_fd(e, fd); }
  } remove_fd{event, control.fd()};
  Status result;
  bool leave = false;
  // What the control channel holds now, in order, until an item ends the loop.
  const auto handle_control = [&] {
    bool ended = false;
    for (TermControl& item : control.take(ended)) {
      if (item.kind == TermControl::Kind::kClose) {
        leave = true;
        return;
      }
      // An answer to a key question that is no longer asked.
      if (item.kind == TermControl::Kind::kTrust) continue;
      if (item.kind == TermControl::Kind::kInput) {
        if (!item.bytes.empty() &&
            ssh_channel_write(ch, item.bytes.data(), static_cast<uint32_t>(item.bytes.size())) == SSH_ERROR) {
          result = fail(ErrorKind::kClosed, "{}", ssh_error_text(session));
          leave = true;
          return;
        }
      } else if (ssh_channel_change_pty_size(ch, static_cast<int>(clamp_size(item.cols)),
                                             static_cast<int>(clamp_size(item.rows))) == SSH_ERROR) {
        result = fail(ErrorKind::kClosed, "{}", ssh_error_text(session));
        leave = true;
        return;
      }
    }
    if (ended) leave = true;
  };
  // When both sides have something, which goes first is drawn anew for each pass.
  std::minstd_rand coin(std::random_device{}());
  while (!leave) {
    if (run.closed || ssh_channel_is_closed(ch) || !ssh_is_connected(session)) break;
    if ((coin() & 1) != 0) {
      struct pollfd pf{control.fd(), POLLIN, 0};
      if (::poll(&pf, 1, 0) > 0) {
        handle_control();
        if (leave) break;
      }
    }
    run.control_ready = false;
    const bool lost = ssh_event_dopoll(event, 1000) == SSH_ERROR && !ssh_is_connected(session);
    if (!run.key_holds()) {
      result = fail(*run.key_changed);
      break;
    }
    if (lost) break;
    if (run.control_ready) handle_control();
  }
  // The channel is freed on return, which ends it either way.
  if (!ssh_channel_is_closed(ch)) (void)ssh_channel_close(ch);
  return result;
}

// The clients' offers, in order of preference. libssh keeps the names it knows and drops
// the others (it has no ML-KEM hybrid, no groups 15 and 17), and adds the extension
// and strict key exchange markers of a client itself.
constexpr char kClientKex[] =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group17-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group15-sha512,diffie-hellman-group14-sha256,ext-info-c,ext-info-s,"
    "kex-strict-c-v00@openssh.com,kex-strict-s-v00@openssh.com";
constexpr char kClientHostKeys[] =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr char kClientCiphers[] =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr char kClientMacs[] =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr char kClientCompression[] = "none,zlib,zlib@openssh.com";

void client_options(ssh_session s) {
  bool config_files = false;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &config_files);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  uint64_t rekey = kRekeyBytes;
  uint32_t rekey_time = kRekeySeconds;
  ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey);
  ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_time);
  // A list libssh cannot take leaves its default: the connection still works.
  (void)ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kClientKex);
  (void)ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kClientHostKeys);
  (void)ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kClientCiphers);
  (void)ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kClientCiphers);
  (void)ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, kClientMacs);
  (void)ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, kClientMacs);
  (void)ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, kClientCompression);
  (void)ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, kClientCompression);
}

// The socket's inode, 0 when `fd` is not open.
ino_t fd_inode(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// libssh closes a descriptor given by SSH_OPTIONS_FD when it ends a session that held it,
// and leaves it open otherwise (no connect, a failed one). It is closed here only while it
// is still this socket: closed twice, the number may by then be another thread's socket.
struct SessionGuard {
  ssh_session s;
  int fd;
  ino_t ino = fd_inode(fd);
  ~SessionGuard() {
    ssh_free(s);
    if (ino != 0 && fd_inode(fd) == ino) ::close(fd);
  }
};

}  // namespace

Status term_ssh_client_device(int fd, std::shared_ptr<TermChannel> control, uint32_t cols, uint32_t rows,
                              const TermClientSink& sink) {
  block_sigpipe();
  ssh_session s = ssh_new();
  SessionGuard guard{s, fd};
  client_options(s);
  ssh_options_set(s, SSH_OPTIONS_HOST, "korvel");
  ssh_options_set(s, SSH_OPTIONS_USER, "korvel");
  socket_t sock = fd;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  long timeout_s = 30;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_s);
  if (ssh_connect(s) != SSH_OK) return fail(ErrorKind::kClosed, "{}", ssh_error_text(s));
  if (ssh_userauth_none(s, nullptr) != SSH_AUTH_SUCCESS) return fail(ErrorKind::kDenied, "устройство не пустило в SSH");
  if (sink.logged_in) sink.logged_in();
  Status result = session_run(s, *control, cols, rows, sink);
  ssh_disconnect(s);
  return result;
}

namespace {

// A table that does not read is set aside with its journal entry, not read as empty:
// the next remembered key rewrites the file, which would lose every key it held. The
// setting aside logs its own failure.
std::map<std::string, std::string> hosts_read(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  auto text = read_file(path, 4u << 20);
  if (!text) return out;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) {
    (void)state_file_set_aside(path, v ? Error(ErrorKind::kParse, "не объект") : v.error());
    return out;
  }
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) {
      (void)state_file_set_aside(path, Error(ErrorKind::kParse, "отпечаток не текст"));
      return {};
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// Remembers a new key; what another session stored meanwhile stays.
Status hosts_remember(const std::filesystem::path& path, std::mutex& mu, const std::string& key, const std::string& fp) {
  std::lock_guard lock(mu);
  auto table = hosts_read(path);
  if (table.contains(key)) return {};
  table[key] = fp;
  Json out = Json::object();
  for (auto& [k, v] : table) out[k] = v;
  return state_file_save(path, [&out] { return json::dump_pretty(out); });
}

// A TCP connection to host:port within the deadline; -1 with `error` set otherwise. The
// addresses are tried by the one "first that answers" helper on a context of this thread;
// libssh takes the connected socket, blocking again, through SSH_OPTIONS_FD.
int tcp_connect(const std::string& host, uint16_t port, SteadyClock::time_point deadline, std::string& error,
                bool& timed_out) {
  using asio::ip::tcp;
  asio::io_context io;
  asio::error_code ec;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), ec);
  if (ec || found.empty()) {
    error = "could not resolve to any address";
    return -1;
  }
  std::vector<tcp::endpoint> targets;
  for (const auto& entry : found) targets.push_back(entry.endpoint());
  std::optional<Result<tcp::socket>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got.emplace(co_await tcp_connect_first(std::move(targets))); },
      asio::detached);
  io.run_until(deadline);
  if (!got) {
    timed_out = true;
    return -1;  // the try under way ends with `io`
  }
  if (!*got) {
    error = got->error().message();
    return -1;
  }
  const int fd = (*got)->release(ec);
  if (ec) {
    error = ec.message();
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Nagle's delay stays on for SSH hosts, as the SSH library's own connect leaves it.
  const int off = 0;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
  return fd;
}

// The user's answer to the key question, read from the control channel until `deadline`.
// Typed input and size changes that come meanwhile stay queued, in order, for the shell.
enum class Answer { kTrusted, kRefused, kLate };
Answer await_trust(TermChannel& control, SteadyClock::time_point deadline) {
  std::vector<TermControl> kept;
  Answer answer = Answer::kLate;
  while (answer == Answer::kLate) {
    const int wait = ms_until(deadline);
    struct pollfd pf{control.fd(), POLLIN, 0};
    int r = ::poll(&pf, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    bool ended = false;
    std::vector<TermControl> items = control.take(ended);
    for (size_t i = 0; i < items.size() && answer == Answer::kLate; ++i) {
      if (items[i].kind == TermControl::Kind::kTrust) {
        answer = Answer::kTrusted;
        kept.insert(kept.end(), std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                    std::make_move_iterator(items.end()));
      } else if (items[i].kind == TermControl::Kind::kClose) {
        answer = Answer::kRefused;
      } else {
        kept.push_back(std::move(items[i]));
      }
    }
    if (answer == Answer::kLate && ended) answer = Answer::kRefused;
    if (answer == Answer::kLate && wait == 0) break;
  }
  if (answer == Answer::kTrusted) control.put_back(std::move(kept));
  return answer;
}

void wipe(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

Status term_ssh_client_host(const std::filesystem::path& data_dir, std::shared_ptr<std::mutex> hosts_mu,
                            std::string host, uint16_t port, std::string user, std::string password, uint32_t cols,
                            uint32_t rows, std::shared_ptr<TermChannel> control, std::chrono::milliseconds connect,
                            std::chrono::milliseconds trust, const TermHostEvents& events) {
  block_sigpipe();
  struct Wipe {
    std::string& p;
    ~Wipe() { wipe(p); }
  } wipe_password{password};
  const std::string key = host + ":" + std::to_string(port);
  const auto path = data_dir / "link_term_hosts.json";
  std::optional<std::string> expected;
  {
    std::lock_guard lock(*hosts_mu);
    auto table = hosts_read(path);
    if (auto it = table.find(key); it != table.end()) expected = it->second;
  }
  const auto deadline = SteadyClock::now() + connect;
  const auto limit_s = std::chrono::ceil<std::chrono::seconds>(connect).count();
  std::string error;
  bool timed_out = false;
  int fd = tcp_connect(host, port, deadline, error, timed_out);
  if (timed_out) return fail(ErrorKind::kTimeout, "сервер не ответил за {} с", limit_s);
  if (fd < 0) return fail(ErrorKind::kClosed, "{}", error);

  ssh_session s = ssh_new();
  SessionGuard guard{s, fd};
  client_options(s);
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  unsigned int port_opt = port;
  ssh_options_set(s, SSH_OPTIONS_PORT, &port_opt);
  socket_t sock = fd;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  long left_s = std::max(1, (ms_until(deadline) + 999) / 1000);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &left_s);
  int rc = ssh_connect(s);
  if (rc != SSH_OK) {
    if (SteadyClock::now() >= deadline - std::chrono::milliseconds(500)) {
      return fail(ErrorKind::kTimeout, "сервер не ответил за {} с", limit_s);
    }
    return fail(ErrorKind::kClosed, "{}", ssh_error_text(s));
  }
  const auto changed = [&key, &expected](const std::string& seen) {
    return fail(ErrorKind::kCrypto, "ключ сервера {} изменился (был {}, сейчас {}) — подключение остановлено", key,
                *expected, seen);
  };
  const std::string seen = server_fingerprint(s);
  if (expected && *expected != seen) {
    ssh_disconnect(s);
    return changed(seen);
  }
  if (!expected) {
    // The password goes only to a host whose key the user has accepted.
    if (seen.empty()) {
      ssh_disconnect(s);
      return fail(ErrorKind::kCrypto, "ключ сервера {} не получен — подключение остановлено", key);
    }
    if (events.hostkey) events.hostkey(key, seen);
    const Answer answer = await_trust(*control, SteadyClock::now() + trust);
    if (answer != Answer::kTrusted) {
      ssh_disconnect(s);
      if (answer == Answer::kRefused) {
        return fail(ErrorKind::kDenied, "ключ сервера {} не принят — подключение остановлено, пароль не отправлен", key);
      }
      return fail(ErrorKind::kTimeout, "ключ сервера {} не подтверждён за {} с — подключение остановлено, пароль не отправлен",
                  key, std::chrono::ceil<std::chrono::seconds>(trust).count());
    }
    // A key that could not be written down is asked about again next time; this
    // session goes on with the key the user has just accepted.
    (void)hosts_remember(path, *hosts_mu, key, seen);
  }
  int auth = ssh_userauth_password(s, nullptr, password.c_str());
  wipe(password);
  if (auth != SSH_AUTH_SUCCESS) {
    ssh_disconnect(s);
    return fail(ErrorKind::kDenied, "неверное имя пользователя или пароль");
  }
  // A known host's key is compared again at every re-key; a first use takes what comes.
  KeyCheck key_check;
  if (expected) {
    key_check = [s, &expected, &changed]() -> Status {
      const std::string now = server_fingerprint(s);
      if (now != *expected) return changed(now);
      return {};
    };
  }
  Status result = session_run(s, *control, cols, rows, events.sink, key_check);
  ssh_disconnect(s);
  return result;
}

}  // namespace korvel
