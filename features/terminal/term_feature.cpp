// The terminal's command rows, its commands and the feature's registration.
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_record.h"
#include "core/link/state_writer.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/typed_command.h"
#include "features/notify/notify_ports.h"
#include "features/terminal/terminal.h"
#include "features/terminal/terminal_internal.h"

namespace korvel {

using Json = nlohmann::json;

asio::awaitable<void> term_device_session_task(Link node, std::string sid, std::string device,
                                               std::shared_ptr<TermChannel> control, uint32_t cols, uint32_t rows);
asio::awaitable<void> term_host_session_task(Link node, std::string sid, std::string host, uint16_t port,
                                             std::string user, std::string password, uint32_t cols, uint32_t rows,
                                             std::shared_ptr<TermChannel> control);
std::shared_ptr<p2p::ProtocolHandler> make_term_handler(const Link& node);

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The operating system's own words for a failed write, without what we wrapped around them.
std::string system_text(const Error& e) {
  if (e.sys_errno() != 0) return errno_text(e.sys_errno());
  const Error* last = &e;
  while (last->cause()) last = last->cause();
  return last->message();
}

std::string trim_blanks(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Registers an outgoing session; the task gets the receiving end.
std::pair<std::string, std::shared_ptr<TermChannel>> add_outgoing(const Link& node, Json info) {
  std::string sid = term_new_sid(*node);
  auto control = std::make_shared<TermChannel>();
  TermSection& t = term_section(*node);
  {
    std::lock_guard lock(t.out_mu);
    t.out[sid] = TermOutEntry{info, control};
  }
  return {sid, control};
}

}  // namespace

Status term_cmd_enable(const Link& node, std::string_view proto, bool on, bool ack) {
  if (proto != "ssh" && proto != "rdp" && proto != "vnc" && proto != "web") {
    return fail(ErrorKind::kInvalid, "неизвестный протокол «{}»", proto);
  }
  if (term_headless(*node)) return fail(ErrorKind::kDenied, "это устройство подключения Терминала не принимает");
  if (proto != "ssh") return fail(ErrorKind::kUnsupported, "{} — следующим шагом, пока доступен только SSH", upper(proto));
  if (on && !ack) return fail(ErrorKind::kDenied, "нужно подтверждение «Понимаю…»");
  TermSection& t = term_section(*node);
  {
    // Held while the file is written: an admission meanwhile waits and sees the new value.
    std::lock_guard lock(t.access_mu);
    t.access.ssh = on;
    // The switch takes the asked value even when its file cannot be written, and then
    // holds until the next start; the journal, the closing and the publishing follow only
    // a written one.
    const Access next = t.access;
    Status saved = state_file_save(t.data_dir / "link_term.json", [&next] { return access_to_text(next); });
    if (!saved) return fail(ErrorKind::kIo, "{}", system_text(saved.error()));
  }
  node->env->journal("security", fmt::format("Терминал: входящий доступ по {} {}", upper(proto), on ? "включён" : "выключен"),
                     "");
  if (!on) term_close_incoming(*node, "", proto, "disabled");
  term_publish_state(node);
  return {};
}

Result<std::string> term_cmd_open(const Link& node, const std::string& device, uint32_t cols, uint32_t rows) {
  if (!term_is_own_device(*node, device)) return fail(ErrorKind::kNotFound, "устройство не добавлено");
  Json info{{"node", device},
            {"name", device_name_of(*node, device)},
            {"proto", "ssh"},
            {"via", kTermViaLink},
            {"since", link_now_ms(*node)}};
  auto [sid, control] = add_outgoing(node, info);
  spawn(node->executor, term_device_session_task(node, sid, device, control, cols, rows), "term session");
  emit_ui_event(*node, Json{{"type", "term"}, {"kind", "connecting"}, {"sid", sid}, {"info", info}});
  return sid;
}

Result<std::string> term_cmd_connect(const Link& node, const std::string& host, uint16_t port,
                                     const std::string& user, std::string password, uint32_t cols, uint32_t rows) {
  std::string h = trim_blanks(host);
  std::string u = trim_blanks(user);
  if (h.empty() || u.empty()) return fail(ErrorKind::kInvalid, "нужны адрес и имя пользователя");
  Json info{{"host", h},
            {"port", port},
            {"user", user},
            {"name", user + "@" + h},
            {"proto", "ssh"},
            {"via", "tcp"},
            {"since", link_now_ms(*node)}};
  auto [sid, control] = add_outgoing(node, info);
  spawn(node->executor, term_host_session_task(node, sid, h, port, u, std::move(password), cols, rows, control),
        "term host session");
  emit_ui_event(*node, Json{{"type", "term"}, {"kind", "connecting"}, {"sid", sid}, {"info", info}});
  return sid;
}

Status term_cmd_input(LinkNode& node, const std::string& sid, std::string_view data) {
  auto bytes = base64_decode(data);
  if (!bytes) return fail(ErrorKind::kInvalid, "ввод: {}", bytes.error().message());
  return term_send_control(node, sid, TermControl{TermControl::Kind::kInput, std::string(bytes->begin(), bytes->end()), 0, 0});
}

namespace {

struct EnableArgs {
  std::string proto;
  bool on = false;
  bool ack = false;
  static constexpr auto fields() {
    return std::tuple{arg::text("proto", &EnableArgs::proto), arg::flag("on", false, &EnableArgs::on),
                      arg::flag("ack", false, &EnableArgs::ack)};
  }
};
struct OpenArgs {
  std::string node;
  uint64_t cols = 80;
  uint64_t rows = 24;
  static constexpr auto fields() {
    return std::tuple{arg::text("node", &OpenArgs::node), arg::term_size("cols", 80, &OpenArgs::cols),
                      arg::term_size("rows", 24, &OpenArgs::rows)};
  }
};
struct ConnectArgs {
  std::string host;
  uint64_t port = 22;
  std::string user;
  std::string password;
  uint64_t cols = 80;
  uint64_t rows = 24;
  static constexpr auto fields() {
    return std::tuple{arg::text("host", &ConnectArgs::host),         arg::port("port", &ConnectArgs::port),
                      arg::text("user", &ConnectArgs::user),         arg::text("password", &ConnectArgs::password),
                      arg::term_size("cols", 80, &ConnectArgs::cols), arg::term_size("rows", 24, &ConnectArgs::rows)};
  }
};
struct InputArgs {
  std::string sid;
  std::string data;
  static constexpr auto fields() {
    return std::tuple{arg::text("sid", &InputArgs::sid), arg::text("data", &InputArgs::data)};
  }
};
struct ResizeArgs {
  std::string sid;
  uint64_t cols = 80;
  uint64_t rows = 24;
  static constexpr auto fields() {
    return std::tuple{arg::text("sid", &ResizeArgs::sid), arg::term_size("cols", 80, &ResizeArgs::cols),
                      arg::term_size("rows", 24, &ResizeArgs::rows)};
  }
};
struct SidArgs {
  std::string sid;
  static constexpr auto fields() { return std::tuple{arg::text("sid", &SidArgs::sid)}; }
};

Status handle_enable(CommandCall& call, const EnableArgs& a) {
  Link node = TRY(command_node(call));
  return term_cmd_enable(node, a.proto, a.on, a.ack);
}

Status handle_state(CommandCall& call) {
  Link node = TRY(command_node(call));
  call.emit(term_state_json(*node));
  return {};
}

Status handle_open(CommandCall& call, const OpenArgs& a) {
  Link node = TRY(command_node(call));
  auto sid = term_cmd_open(node, a.node, static_cast<uint32_t>(a.cols), static_cast<uint32_t>(a.rows));
  if (!sid) return fail(std::move(sid).error());
  return {};
}

Status handle_connect(CommandCall& call, const ConnectArgs& a) {
  Link node = TRY(command_node(call));
  std::string password = a.password;
  auto sid = term_cmd_connect(node, a.host, static_cast<uint16_t>(a.port), a.user, std::move(password),
                              static_cast<uint32_t>(a.cols), static_cast<uint32_t>(a.rows));
  if (!sid) return fail(std::move(sid).error());
  return {};
}

Status handle_input(CommandCall& call, const InputArgs& a) {
  Link node = TRY(command_node(call));
  return term_cmd_input(*node, a.sid, a.data);
}

Status handle_resize(CommandCall& call, const ResizeArgs& a) {
  Link node = TRY(command_node(call));
  return term_send_control(*node, a.sid,
                           TermControl{TermControl::Kind::kResize, {}, static_cast<uint32_t>(a.cols),
                                       static_cast<uint32_t>(a.rows)});
}

Status handle_close(CommandCall& call, const SidArgs& a) {
  Link node = TRY(command_node(call));
  return term_send_control(*node, a.sid, TermControl{TermControl::Kind::kClose, {}, 0, 0});
}

// The user accepted the key that the session's "hostkey" event showed.
Status handle_trust(CommandCall& call, const SidArgs& a) {
  Link node = TRY(command_node(call));
  return term_send_control(*node, a.sid, TermControl{TermControl::Kind::kTrust, {}, 0, 0});
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<EnableArgs, handle_enable>("term_enable", kBoth, kShort),
      {"term_state", kBoth, kShort, {}, handle_state},
      typed_row<OpenArgs, handle_open>("term_open", kBoth, kShort),
      typed_row<ConnectArgs, handle_connect>("term_connect", kBoth, kShort),
      typed_row<InputArgs, handle_input>("term_input", kBoth, kShort),
      typed_row<ResizeArgs, handle_resize>("term_resize", kBoth, kShort),
      typed_row<SidArgs, handle_close>("term_close", kBoth, kShort),
      typed_row<SidArgs, handle_trust>("term_trust", kBoth, kShort),
  };
}

class PublishedApi final : public NotifyTerminalSource {
 public:
  Json sessions_json(LinkNode& n) const override { return term_sessions_json(n); }
};

// The own record lists the sessions other devices have open here.
class RecordSessions final : public IncomingSessions {
 public:
  std::vector<TermSess> sessions(LinkNode& n) const override { return term_in_sessions(n); }
};

class TerminalFeature final : public Feature {
 public:
  std::string_view name() const override { return "terminal"; }
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    auto section = std::make_shared<TermSection>();
    section->data_dir = setup.data_dir();
    section->access = term_access_load(setup.data_dir() / "link_term.json");
    setup.add_state(section);
    setup.add_protocol(FeatureProtocol{std::string(kTermAlpn), true, make_term_handler});
    setup.publish<NotifyTerminalSource>(std::make_shared<PublishedApi>());
    setup.publish<IncomingSessions>(std::make_shared<RecordSessions>());
    setup.subscribe<DeviceSessionsEnd>(
        [](const Link& node, const DeviceSessionsEnd& end) { term_close_revoked(node, end.device_id); });
    setup.on_start([](const Link& node) {
      if (term_headless(*node)) return;
      bool on = false;
      {
        TermSection& t = term_section(*node);
        std::lock_guard lock(t.access_mu);
        on = t.access.ssh;
      }
      if (on) node->env->log("term: входящий доступ по SSH включён");
    });
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> terminal_feature() { return std::make_shared<TerminalFeature>(); }

}  // namespace korvel
