/*
 * Starts the server program as a child in a controlled environment and drives it from tests. What
 * the child does is seen through its two log files, the files in its data directory and JSON
 * frames on its local connection. A device keeps one data directory over successive runs of the
 * program, and a client holds one connection to it. The helpers at the end build on both: they
 * wait until devices are online, pair them, and ask again and again until a wanted state shows or
 * a scaled time limit runs out.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "host/local_frames.h"

extern char** environ;

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// Looks before it checks the time, so text already there is found even with a limit of zero. The
// file is read whole at each look, and one that does not exist yet counts as not having the text.
bool wait_text(const std::filesystem::path& p, std::string_view text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec) && read_file(p).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// "HOME=/tmp/x" gives "HOME"; with no '=' the whole text is the name.
std::string_view env_name(std::string_view assignment) { return assignment.substr(0, assignment.find('=')); }

}  // namespace

std::filesystem::path server_program_path() { return std::filesystem::path(KORVEL_BUILD_DIR) / "host/korvel-server"; }

ServerProgram::ServerProgram(const TempDir& tmp, std::vector<std::string> args, const std::string& tag,
                             std::vector<std::string> env)
    : ServerProgram(server_program_path(), tmp, std::move(args), tag, std::move(env)) {}

// The log files are named by the tag and emptied at the start, so programs sharing one temporary
// directory need different tags, or one would wipe the other's output.
ServerProgram::ServerProgram(const std::filesystem::path& program_path, const TempDir& tmp,
                             std::vector<std::string> args, const std::string& tag, std::vector<std::string> env)
    : out_(tmp / (tag + ".out")), err_(tmp / (tag + ".err")) {
  // No outside services, no desktop, a home of its own (one per tag: two servers under
  // one existing home would share its Cloud folder, which the second refuses), the link
  // on 127.0.0.1 only; then the caller's variables.
  std::vector<std::string> own = {"KORVEL_RELAY_URL=", "KORVEL_DISCOVERY_URL=",
                                  "HOME=" + (tmp / ("home-" + tag)).string(),
                                  "KORVEL_TEST_LINK_ADDR=127.0.0.1"};
  for (auto& e : env) {
    // A variable the caller gives replaces ours: the first of two entries is the one read.
    std::erase_if(own, [&](const std::string& o) { return env_name(o) == env_name(e); });
    // Kept in the same list, so of two caller entries with one name the later wins: "A=1", "A=2"
    // leaves only "A=2".
    own.push_back(std::move(e));
  }
  std::vector<std::string> env_text;
  // The rest of our environment passes through, including a KORVEL_TEST_RUN mark, by which the
  // watcher in process_guard.cpp finds a server left running.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    const auto name = env_name(v);
    // Dropped only from what is inherited: a caller who names one of these in `env` still gets it,
    // since `own` is appended whole below.
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS") continue;
    bool replaced = false;
    for (const auto& o : own) replaced = replaced || env_name(o) == name;
    if (!replaced) env_text.emplace_back(v);
  }
  for (auto& o : own) env_text.push_back(std::move(o));
  std::vector<char*> envp;
  // These pointers lead into the strings of env_text, so nothing may be added to it from here
  // until the spawn. The same holds for args, which is why the program's name goes in first.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string program = program_path.string();
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A failed start is recorded as a test failure and the constructor goes on; the ASSERT macros
  // return from the function and cannot be used in a constructor.
  EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
}

ServerProgram::~ServerProgram() { kill(); }

// Ends the program and reaps it, so no zombie remains and the id is not signalled again. Once a
// status is known this does nothing, which lets the destructor follow an earlier kill() or
// wait_exit().
void ServerProgram::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // 137, in the same form wait_exit() uses for an end by a signal.
    status_ = 128 + SIGKILL;
  }
}

// Polls without blocking until the program ends or the limit runs out; an empty result means it
// was still running. The status is stored at the first reap, as a child can be waited for only
// once, and later calls return it again.
std::optional<int> ServerProgram::wait_exit(std::chrono::milliseconds limit) {
  // Not started: waitpid(-1) would take any other child's end for its own.
  if (pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  while (!status_ && std::chrono::steady_clock::now() < end) {
    int st = 0;
    // An exit with 3 gives 3, an end by SIGTERM (15) gives 143.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    else std::this_thread::sleep_for(20ms);
  }
  return status_;
}

bool ServerProgram::stderr_has(std::string_view text, std::chrono::milliseconds limit) const {
  return wait_text(err_, text, limit);
}
bool ServerProgram::stdout_has(std::string_view text, std::chrono::milliseconds limit) const {
  return wait_text(out_, text, limit);
}
std::string ServerProgram::err() const { return read_file(err_); }
std::string ServerProgram::out() const { return read_file(out_); }

// The first start is a restart with no program before it, so all the fields that restart() reads
// must be set by then.
ServerDevice::ServerDevice(const TempDir& tmp, const std::string& tag, std::vector<std::string> env, bool headless)
    : tmp_(tmp), tag_(tag), env_(std::move(env)), headless_(headless), dir_(tmp / tag) {
  restart();
}

// Runs the program again on the same data directory. The old one is killed and reaped first, so
// two never hold the directory at once. Each run has a tag of its own ("laptop", then "laptop.1",
// "laptop.2"), so earlier logs survive and the waits see only the current run's output.
void ServerDevice::restart() {
  if (program_) program_->kill();
  program_.reset();
  const std::string tag = runs_ == 0 ? tag_ : fmt::format("{}.{}", tag_, runs_);
  ++runs_;
  std::vector<std::string> args{"--data-dir", dir_.string()};
  if (headless_) args.insert(args.begin(), "--headless");
  // env_ is copied, not moved, because the next restart needs it again.
  program_ = std::make_unique<ServerProgram>(tmp_, std::move(args), tag, env_);
}

bool ServerDevice::wait_online(std::chrono::milliseconds limit) { return program_->stderr_has("link: в сети", limit); }

std::string ServerDevice::journal() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "journal.jsonl", ec)) return "";
  return read_file(dir_ / "journal.jsonl");
}

// Takes the 64 characters after the key's label in the current run's log. The length check covers
// a line that is only partly written: with the label at the start (15 bytes in UTF-8) the log must
// hold at least 79 bytes, else the result is empty.
std::string ServerDevice::id() const {
  constexpr std::string_view kKey = "link: ключ ";
  const std::string err = program_->err();
  const auto at = err.find(kKey);
  if (at == std::string::npos || err.size() < at + kKey.size() + 64) return {};
  return err.substr(at + kKey.size(), 64);
}

Result<ApiClient> ApiClient::connect(const std::filesystem::path& data_dir) {
  auto fd = connect_service(data_dir);
  if (!fd) return fail(fd.error());
  return ApiClient(std::move(*fd));
}

Status ApiClient::send(const nlohmann::json& command) { return host_write_frame(fd_.get(), command.dump()); }

// Reads frames until one has the type and passes `accept`. The deadline is set once, so a stream
// of other events cannot prolong the wait. Those others go to seen_ and are not searched by later
// calls: an event passed over in one wait will not satisfy the next. Frames that do not parse are
// skipped; a read error, the end of the connection and the time-out all give nothing.
std::optional<nlohmann::json> ApiClient::wait_event(std::string_view type, std::chrono::milliseconds limit,
                                                    const std::function<bool(const nlohmann::json&)>& accept) {
  FrameReadLimits l;
  l.deadline = std::chrono::steady_clock::now() + scaled(limit);
  for (;;) {
    auto f = host_read_frame(fd_.get(), l);
    if (!f || !*f) return std::nullopt;
    auto doc = json::parse(**f);
    if (!doc) continue;
    // is_object() comes first because value() throws on any other JSON type.
    if (doc->is_object() && doc->value("type", "") == type && (!accept || accept(*doc))) return *doc;
    seen_.push_back(std::move(*doc));
  }
}

// Takes the first event of that type to arrive after the command, with no check that it answers
// this very command.
std::optional<nlohmann::json> ApiClient::call(const nlohmann::json& command, std::string_view type,
                                              std::chrono::milliseconds limit) {
  if (!send(command)) return std::nullopt;
  return wait_event(type, limit);
}

namespace {

// The device's link is up, or an error that says which wait ran out, with its log.
Status online(ServerDevice& d, std::chrono::milliseconds limit) {
  if (d.wait_online(limit)) return {};
  return fail(ErrorKind::kTimeout, "device {} did not come online («link: в сети») within {} ms: {}",
              d.dir().filename().string(), scaled(limit).count(), d.program().err());
}

}  // namespace

Result<ApiClient> connect_online(ServerDevice& d, std::chrono::milliseconds limit) {
  TRY(online(d, limit));
  return ApiClient::connect(d.dir());
}

// A gives out a ticket, B uses it, and then both must have written the other's id to disk. Both
// clients connect before the first command, so B is already listening when its confirmation comes.
Status pair_devices(ServerDevice& a, ServerDevice& b) {
  TRY(online(a, 30s));
  TRY(online(b, 30s));
  auto api_a = ApiClient::connect(a.dir());
  if (!api_a) return fail(api_a.error());
  auto api_b = ApiClient::connect(b.dir());
  if (!api_b) return fail(api_b.error());
  if (auto s = api_a->send({{"type", "link_qr"}}); !s) return s;
  // "link" events come in several kinds, so the type alone would also match a "state".
  auto ticket = api_a->wait_event("link", 20s, [](const nlohmann::json& e) { return e.value("kind", "") == "ticket"; });
  if (!ticket) return fail(ErrorKind::kTimeout, "no pairing ticket from A");
  if (auto s = api_b->send({{"type", "use_code"}, {"text", ticket->value("ticket", "")}}); !s) return s;
  auto added = api_b->wait_event("toast", 30s, [](const nlohmann::json& e) {
    return e.value("text", "").find("добавлено") != std::string::npos;
  });
  if (!added) return fail(ErrorKind::kTimeout, "B did not confirm the pairing");
  const std::string id_a = a.id(), id_b = b.id();
  // A plain text search, so a file caught half written is just no match yet. The quotes make the
  // id match only as a whole JSON string.
  auto lists = [](const std::filesystem::path& dir, const std::string& id) {
    std::error_code ec;
    return std::filesystem::exists(dir / "link_peers.json", ec) &&
           read_file(dir / "link_peers.json").find("\"" + id + "\"") != std::string::npos;
  };
  // The toast speaks for B alone; A's list is written by another process and may come later.
  const auto end = std::chrono::steady_clock::now() + scaled(20s);
  while (!(lists(a.dir(), id_b) && lists(b.dir(), id_a))) {
    if (std::chrono::steady_clock::now() >= end) {
      std::error_code ec;
      auto peers = [&](const ServerDevice& d) {
        return std::filesystem::exists(d.dir() / "link_peers.json", ec) ? read_file(d.dir() / "link_peers.json")
                                                                        : std::string("(none)");
      };
      return fail(ErrorKind::kTimeout, "the devices do not list each other: A {} lists {}; B {} lists {}", id_a,
                  peers(a), id_b, peers(b));
    }
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

// A fixed home for all runs of a device. Without it ServerProgram makes one from the run's tag,
// and a restart would move from "home-laptop" to "home-laptop.1".
std::vector<std::string> device_env(const TempDir& tmp, const std::string& tag) {
  return {"HOME=" + (tmp.path() / ("home-" + tag)).string()};
}

std::filesystem::path device_cloud(const TempDir& tmp, const std::string& tag) { return tmp.path() / tag / "cloud"; }

Status start_laptop_and_desktop(const TempDir& tmp, std::unique_ptr<ServerDevice>& laptop,
                                std::unique_ptr<ServerDevice>& desktop, bool laptop_headless,
                                std::chrono::milliseconds limit) {
  // Both are started before either is waited for, so they come up side by side. The caller's
  // pointers stay set on failure too, so the logs can still be read.
  laptop = std::make_unique<ServerDevice>(tmp, "laptop", device_env(tmp, "laptop"), laptop_headless);
  desktop = std::make_unique<ServerDevice>(tmp, "desktop", device_env(tmp, "desktop"));
  if (!laptop->wait_online()) return fail(ErrorKind::kTimeout, "laptop not on line: {}", laptop->program().err());
  if (!desktop->wait_online()) return fail(ErrorKind::kTimeout, "desktop not on line: {}", desktop->program().err());
  TRY(pair_devices(*laptop, *desktop));
  const std::string desktop_id = desktop->id();
  // Each attempt connects anew and sends the setting again; a state that still shows another mode
  // only fails that attempt.
  const bool set = eventually(
      [&] {
        auto api = ApiClient::connect(laptop->dir());
        if (!api) return false;
        (void)api->send(nlohmann::json{{"type", "storage_set"}, {"mode", "default"}, {"node", desktop_id}});
        auto state = api->wait_event("link", std::chrono::seconds(5),
                                     [](const nlohmann::json& e) { return e.value("kind", "") == "state"; });
        // A missing key becomes null here and compares unequal, so it counts as not set.
        return state && (*state)["storage"]["mode"] == "default";
      },
      limit);
  if (!set) return fail(ErrorKind::kTimeout, "the desktop is no storage device of the laptop: {}", laptop->program().err());
  return {};
}

// Returns the whole message objects that have a "text". No answer gives the same empty array as a
// chat without texts.
nlohmann::json chat_texts(ApiClient& api, const std::string& chat) {
  auto ev = api.call({{"type", "comm_chat"}, {"id", chat}, {"read", false}}, "comm_chat", std::chrono::seconds(10));
  nlohmann::json out = nlohmann::json::array();
  if (!ev || !(*ev)["messages"].is_array()) return out;
  for (const nlohmann::json& m : (*ev)["messages"]) {
    if (m.contains("text")) out.push_back(m);
  }
  return out;
}

// On a time-out returns the last look, so a test can show what was there instead; it is null if
// there was no look at all.
nlohmann::json chat_texts_until(ApiClient& api, const std::string& chat,
                                const std::function<bool(const nlohmann::json&)>& cond, std::chrono::seconds limit) {
  nlohmann::json last;
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    last = chat_texts(api, chat);
    if (cond(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return last;
}

// An empty `state` asks the opposite: that the contact is not listed. A missing answer ends the
// wait with false at once, so a broken connection does not pass for an absent contact.
bool contact_listed_as(ApiClient& api, const std::string& id, const std::string& state,
                       std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    auto ev = api.call({{"type", "comm_contacts"}}, "comm_contacts", std::chrono::seconds(10));
    if (!ev || !ev->contains("items")) return false;
    bool seen_state = false, seen = false;
    for (const auto& item : (*ev)["items"]) {
      if (item.value("id", "") != id) continue;
      seen = true;
      seen_state = item.value("state", "") == state;
    }
    if (state.empty() ? !seen : seen_state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Takes the command between the backticks after "SIGTERM: " in the README, so that a test runs
// what the text tells users. With a data directory given, the first default path in it is
// replaced; without the marker the result is empty.
std::string readme_stop_command(const std::filesystem::path& data_dir) {
  const std::string readme = read_file(std::filesystem::path(KORVEL_SOURCE_DIR) / "README.md");
  const std::string default_dir = "~/.local/share/KorvelBrowser";
  const size_t at = readme.find("SIGTERM: `");
  if (at == std::string::npos) return {};
  const size_t begin = readme.find('`', at) + 1;
  std::string command = readme.substr(begin, readme.find('`', begin) - begin);
  const size_t dir = command.find(default_dir);
  if (!data_dir.empty() && dir != std::string::npos) command.replace(dir, default_dir.size(), data_dir.string());
  return command;
}

}  // namespace korvel::testing
