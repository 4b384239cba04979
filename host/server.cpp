#include "host/server.h"

#include "host/features.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <cstdio>
#include <mutex>
#include <future>
#include <thread>

#include <asio/signal_set.hpp>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/link/devices.h"
#include "core/link/link_start.h"
#include "core/service/service.h"
#include "core/service/service_helpers.h"
#include "core/version.h"
#include "host/console.h"
#include "host/local_api.h"
#include "host/notify.h"
#include "host/service_conn.h"
#include "host/sessions.h"
#include "host/tray.h"
#include "platform/os/resident_pages.h"
#include "platform/os/spawn.h"

namespace korvel {

namespace {

constexpr size_t kSmallFileCap = 1024 * 1024;

// The process's core handle, registered once, so that code without a reference to it
// (the notification hook's confirmations) can reach the core. Before registration texts
// are dropped.
class CoreHandleSlot {
 public:
  void set(CommandSender sender) {
    std::lock_guard lock(mu_);
    if (!sender_) sender_ = std::move(sender);
  }
  void send(std::string text) const {
    CommandSender sender;
    {
      std::lock_guard lock(mu_);
      sender = sender_;
    }
    if (sender) sender.send(std::move(text));
  }
  void clear() {
    CommandSender dropped;
    std::lock_guard lock(mu_);
    std::swap(dropped, sender_);
  }

 private:
  mutable std::mutex mu_;
  CommandSender sender_;
};

EventHook server_event_hook(std::shared_ptr<DesktopNotifications> notes) {
  return [notes](std::string_view event, uint64_t windows, const TextSink& to_core) {
    notes->hook(event, windows, to_core);
  };
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

// The start runs code and fills tables that idle never touches again, yet their pages
// would stay resident for the life of the process. Once the link is ready and the
// features' first states are out, the server lets them go (platform/os/resident_pages.h);
// a link that never gets ready does not keep them forever either.
constexpr auto kStartSettle = std::chrono::seconds(2);
constexpr auto kStartBound = std::chrono::seconds(60);

asio::awaitable<void> release_after_start(std::shared_ptr<Notify> link_ready) {
  // Ready or past the bound: the start is over either way.
  (void)co_await link_ready->wait_for(kStartBound);
  co_await sleep_for(kStartSettle);
  const ReleasedPages released = co_await run_blocking(release_startup_pages);
  server_log_stderr(fmt::format("korvel-server: страницы запуска отпущены, {} КиБ", released.file_kib));
}

}  // namespace

const std::string_view kServerUsage =
    "Использование:\n"
    "  korvel-server [--headless] [--data-dir КАТАЛОГ]   служба ядра (без --headless — со значком в трее)\n"
    "  korvel-server console [--data-dir КАТАЛОГ]        консоль работающего ядра\n"
    "  korvel-server pair [--data-dir КАТАЛОГ]           код привязки сервера без владельца\n"
    "  korvel-server --version | --help\n"
    "Каталог данных по умолчанию: $LOCALAPPDATA, $XDG_DATA_HOME или ~/.local/share, затем KorvelBrowser.\n";

ServerArgs parse_server_args(const std::vector<std::string_view>& args) {
  ServerArgs out;
  auto has = [&args](std::string_view a, std::string_view b = {}) {
    return std::any_of(args.begin(), args.end(), [&](std::string_view x) { return x == a || (!b.empty() && x == b); });
  };
  if (has("-V", "--version")) {
    out.command = ServerCommand::kVersion;
    return out;
  }
  if (has("-h", "--help")) {
    out.command = ServerCommand::kHelp;
    return out;
  }
  // Only the first "--data-dir" counts, and whatever follows it is the directory; with
  // nothing after it (or an empty text, which would put the core's files in the working
  // folder) the default one is used.
  out.data_dir = browser_data_dir();
  if (auto at = std::find(args.begin(), args.end(), "--data-dir"); at != args.end() && at + 1 != args.end()) {
    if (!at[1].empty()) out.data_dir = std::filesystem::path(std::string(at[1]));
  }
  // The subcommands count only as the first argument and never take the flag.
  if (!args.empty() && args[0] == "console") {
    out.command = ServerCommand::kConsole;
  } else if (!args.empty() && args[0] == "pair") {
    out.command = ServerCommand::kPair;
  } else {
    out.headless = has("--headless");
  }
  return out;
}

int server_main(const std::vector<std::string_view>& args) {
  const ServerArgs parsed = parse_server_args(args);
  switch (parsed.command) {
    case ServerCommand::kVersion:
      fmt::print("korvel-server {}\n", kCoreVersion);
      std::fflush(stdout);
      return 0;
    case ServerCommand::kHelp:
      fmt::print("{}", kServerUsage);
      std::fflush(stdout);
      return 0;
    case ServerCommand::kConsole:
      run_console(parsed.data_dir);
    case ServerCommand::kPair:
      return run_pair(parsed.data_dir);
    case ServerCommand::kServe:
      break;
  }
  if (parsed.headless) set_headless();
  if (auto ran = run_server(parsed.data_dir); !ran) {
    server_log_stderr(fmt::format("korvel-server: {:#}", ran.error()));
    return 1;
  }
  return 0;
}

std::optional<uint32_t> read_lock_pid(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / std::string(kCoreLockFile), kSmallFileCap);
  if (!text) return std::nullopt;
  return lock_pid_parse(*text);
}

std::string lock_pid_text(std::optional<uint32_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

std::string server_stamp_text(const std::filesystem::path& exe) {
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return {};
  int64_t secs = st.st_mtim.tv_sec;
  int64_t nanos = st.st_mtim.tv_nsec;
  if (secs < 0) secs = nanos = 0;
  return fmt::format("{}-{}.{:09}", static_cast<uint64_t>(st.st_size), secs, nanos);
}

std::string headless_platform_name(const std::filesystem::path& hostname_file) {
  if (auto text = read_file(hostname_file, kSmallFileCap)) {
    std::string name = trimmed(*text);
    // The name reaches records and other devices: no broken text, no control characters.
    if (!name.empty()) return clean_peer_text(utf8_sanitize(name), 64);
  }
  return "Сервер";
}

Status run_server(const std::filesystem::path& data_dir) {
  auto lock = TRY(core_lock_acquire(data_dir));
  if (!lock) {
    server_log_stderr(fmt::format("korvel-server: ядро каталога {} уже запущено (pid {})", path_to_text(data_dir),
                                  lock_pid_text(read_lock_pid(data_dir))));
    return {};
  }

  // Only this user may read the directory: its keys and databases are inside.
  for (const auto& change : tighten_private_dir(data_dir))
    server_log_stderr(fmt::format("korvel-server: права доступа сужены: {}", change));

  RuntimeOptions runtime_options;
  runtime_options.workers = 2;
  runtime_options.blocking_threads = 2;
  auto runtime = TRY(Runtime::create(runtime_options));
  // Installed before anything runs, so that a stop request during the start is kept.
  std::optional<asio::signal_set> stop_signals;
  // SIGHUP too: a closed terminal ends the server as an orderly stop would.
  stop_signals.emplace(runtime->io_context(), SIGTERM, SIGINT, SIGHUP);

  if (auto exe = self_exe_path()) {
    // The stamp is only informative; a failure to write it changes nothing.
    (void)write_file_atomic(data_dir / std::string(kServerStampFile), server_stamp_text(*exe), 0600);
  }

  auto config = TRY(load_client_config(data_dir));
  TRY(cloud_lock_take(*lock, data_dir, default_folders(data_dir, config).cloud_dir));
  auto listener = TRY(server_port_file(data_dir));

  auto table = std::make_shared<SessionTable>();
  auto slot = std::make_shared<CoreHandleSlot>();
  TextSink to_core = [slot](std::string text) { slot->send(std::move(text)); };
  auto notes = std::make_shared<DesktopNotifications>(std::make_shared<LibnotifyNotifier>("korvel-server"), is_headless());
  // The tray's record takes badges from the first event on; only a run with a tray has one.
  auto tray_record = std::make_shared<TrayRecord>(data_dir);
  if (!is_headless() && tray_is_default_dir(data_dir)) notes->set_tray(tray_record);
  SharedSink output = make_route_event_sink(table, server_event_hook(notes), to_core);

  std::string platform = is_headless() ? headless_platform_name() : std::string(kStatePlatform);
  // Tests keep the link on one address (127.0.0.1), so that the tickets name no other
  // interface of the machine; the port is the link's stable one all the same.
  LinkStartOptions link_options;
  if (const char* addr = std::getenv("KORVEL_TEST_LINK_ADDR"); addr && *addr) {
    asio::error_code ec;
    auto ip = asio::ip::make_address(addr, ec);
    if (!ec) link_options.bind_addrs = {p2p::SocketAddr(ip, 0)};
  }
  auto link_ready = std::make_shared<Notify>();
  link_options.on_ready_hook = [link_ready](const Link&) { link_ready->notify_one(); };
  runtime->tasks().spawn(runtime->executor(), release_after_start(link_ready), "start-pages");
  CoreOptions options = host_core_options(std::move(link_options));
  auto core = TRY(core_start(CoreArgs{data_dir, std::move(config), std::move(platform)}, output, nullptr, nullptr,
                             std::move(options)));
  slot->set(core.commands);

  server_log_stderr(fmt::format("korvel-server {}: ядро запущено, каталог {}", kCoreVersion, path_to_text(data_dir)));

  auto api = std::make_unique<LocalApiServer>(runtime->executor(), listener.token, table,
                                              session_inbox(core.commands, to_core));
  api->listen(std::move(listener.fd));

  if (!is_headless()) {
    if (auto tray = spawn_tray(tray_record, [table] { return static_cast<uint64_t>(table->count()); }); !tray)
      return fail(tray.error());
    runtime->tasks().spawn(runtime->executor(), idle_watch(table, to_core), "idle-watch");
  }

  // A plain handler on the workers: its completion touches only the runtime's own
  // context, which outlives it.
  auto stop_requested = std::make_shared<std::promise<int>>();
  std::future<int> stop_signal = stop_requested->get_future();
  stop_signals->async_wait([stop_requested](const std::error_code& ec, int number) {
    if (!ec) stop_requested->set_value(number);
  });
  const int signal_number = stop_signal.get();
  server_log_stderr(fmt::format("korvel-server: сигнал {} — ядро останавливается", signal_number));

  // Windows first, then the core: dropping every command sender ends its loop.
  api->stop();
  api.reset();
  // Gone before the runtime's services are; a second signal from here on ends the process
  // at once.
  stop_signals.reset();
  runtime->shutdown();
  slot->clear();
  auto stopped = core.stopped;
  core = CoreHandle();
  if (stopped && !stopped->wait(std::chrono::seconds(30)))
    return fail(ErrorKind::kTimeout, "ядро не остановилось за 30 с");
  server_log_stderr("korvel-server: ядро остановлено");
  return {};
}

int run_pair(const std::filesystem::path& data_dir) {
  // A node with an owner accepts no pairing code any more, also when pair.txt is still
  // there (it paired outward, and the file goes only at the next start): showing that
  // code would send a new device to «QR устарел».
  if (auto peers = read_file(data_dir / "link_peers.json")) {
    auto doc = json::parse(*peers);
    if (doc && doc->is_array() && !doc->empty()) {
      fmt::print("Сервер уже привязан к владельцу. Управление — в Korvel Veko: «Устройства» → этот сервер → "
                 "«Управлять домом».\n"
                 "Новое устройство привязывается кодом с устройства владельца: Korvel Veko → «Устройства» → "
                 "«Добавить».\n");
      std::fflush(stdout);
      return 2;
    }
  }
  auto text = read_file(data_dir / "pair.txt", kSmallFileCap);
  // Read as UTF-8 text: a file that is not counts as unreadable.
  if (text && utf8_valid(*text)) {
    const std::string code = trimmed(*text);
    fmt::print("Отсканируйте QR в Korvel Mirel («Устройства» → «Добавить») или вставьте код в Korvel Veko.\n"
               "Первое привязанное устройство станет владельцем этого сервера.\n\n");
    std::fflush(stdout);
    if (auto qr = render_terminal_qr(code)) {
      fmt::print("{}\n", *qr);
    } else {
      server_log_stderr(fmt::format("QR не построен: {}", qr.error()));
    }
    fmt::print("Код:\n{}\n", code);
    std::fflush(stdout);
    return 0;
  }
  server_log_stderr("Кода привязки ещё нет: служба запускается (или не запущена). Повторите через минуту.");
  return 3;
}

}  // namespace korvel
