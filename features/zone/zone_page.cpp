// The Registrar page at "registrar.dht": the signed module's files and the JSON command
// interface "/api", one request per connection handed over by the browser proxy.
#include <charconv>

#include "base/json.h"
#include "core/link/device_kinds.h"
#include "core/link/lock_state.h"
#include "core/local_http.h"
#include "features/zone/sites_internal.h"
#include "features/zone/zone.h"
#include "features/zone/zone_internal.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

// Compared with the declared Content-Length before the body string is made, so a larger claim
// costs no memory and is answered 413.
constexpr std::size_t kCommandMax = 65'536;
constexpr std::chrono::seconds kBodyLimit{15};
constexpr std::chrono::seconds kLingerLimit{2};
constexpr std::string_view kPageOrigin = "http://registrar.dht";

PageAnswer text_page(uint16_t status, std::string text) { return PageAnswer{std::string(kHttpTextType), status, std::move(text)}; }

// Decides by the text after the last dot, so "app.min.js" is a script. A name without a dot is
// compared whole, and a file called just "css" gets the style sheet type. The comparison is
// case-sensitive: "A.SVG" falls through to plain text.
std::string content_type_of(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "json") return std::string(kHttpJsonType);
  return std::string(kHttpTextType);
}

// Accepts a string only if it is digits from first to last. "512" gives 512, while "", " 5", "12a"
// and a number that does not fit 64 bits give nullopt.
std::optional<std::uint64_t> decimal(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Json zone_state_of(const Link& node) { return cmd_zone_state(*node); }

// Blocking half of the command interface; page_answer runs it through run_blocking. A refused
// command is still an HTTP 200 answer: the page tells the outcome from "ok" or "error" in the
// body.
Json command_answer(const Link& node, const Json& cmd) {
  const std::string name = json::member_as<std::string>(cmd, "cmd").value_or("");
  Status done;
  // Only these names reach page_command. "lookup" is missing here because it has to be awaited, so
  // page_answer handles it before this function is called.
  if (name == "create" || name == "node" || name == "name_set" || name == "name_del") {
    done = node->published<ZoneApi>()->page_command(node, cmd);
  } else {
    done = fail(ErrorKind::kInvalid, "неизвестная команда «{}»", name);
  }
  Json out = Json::object();
  if (done) {
    out["ok"] = true;
  } else {
    out["error"] = done.error().long_text();
  }
  // Read after the command has run, so the page receives the state that the command left behind.
  out["state"] = cmd_zone_state(*node);
  return out;
}

// The checks run from the general to the particular: a readable head, the kind of device, the
// browser lock, then method and path. The body is read last, after the origin, type and length
// have passed.
asio::awaitable<PageAnswer> page_answer(const Link& node, asio::ip::tcp::socket& stream) {
  auto request = co_await http_read_head_tcp(stream, kHttpHeadLimit);
  if (!request) co_return text_page(400, "Bad Request");
  if (node->env->headless() || !this_device_is_stationary(*node)) {
    co_return text_page(404, "Регистратор открывается на Veko владельца зоны");
  }
  if (is_browser_locked(*node)) co_return text_page(423, "Korvel Veko заблокирован");
  const std::string path = request->path.value_or("");
  if (request->method == "GET") {
    if (path == "/api") co_return json_page_answer(200, cmd_zone_state(*node));
    // Drops the leading slashes: "/app.js" becomes "app.js". For a path of slashes only,
    // find_first_not_of returns npos and std::min turns that into the path's size, since substr
    // would throw on npos. The name then serves as a key into the module's files, not as a path on
    // disk.
    std::string name = path == "/" ? "index.html" : path.substr(std::min(path.find_first_not_of('/'), path.size()));
    auto files = node->published<ZoneApi>()->registrar_files(*node);
    if (!files) co_return text_page(404, "Регистратор появится, когда к этому Veko подключён сервер зоны .dht");
    auto it = files->find(name);
    if (it == files->end()) co_return text_page(404, "Not Found");
    co_return PageAnswer{content_type_of(name), 200, it->second};
  }
  if (request->method != "POST" || path != "/api") co_return text_page(405, std::string(http_method_not_allowed()));
  const std::string origin = http_header(*request, "origin").value_or("");
  const std::string type = http_header(*request, "content-type").value_or("");
  // A missing Origin header becomes an empty string and fails the comparison. The type is matched
  // by its start, so "application/json; charset=utf-8" passes too.
  if (origin != kPageOrigin || !type.starts_with("application/json")) {
    co_return json_page_answer(403, Json{{"error", "команды принимаются только со страницы Регистратора"}});
  }
  // A missing or malformed length counts as 0. The body is then empty, nothing is read from the
  // socket, and the parser below gets empty text.
  const std::uint64_t length = decimal(http_header(*request, "content-length").value_or("")).value_or(0);
  if (length > kCommandMax) co_return json_page_answer(413, Json{{"error", "слишком длинная команда"}});
  std::string body(static_cast<std::size_t>(length), '\0');
  if (!body.empty()) {
    // The limit covers the whole body, so a client that sends a byte now and then cannot hold the
    // connection past it.
    Status got = co_await with_timeout(http_read_exactly(stream, body), kBodyLimit);
    if (!got) co_return json_page_answer(400, Json{{"error", "команда оборвалась"}});
  }
  auto cmd = json::parse(body);
  if (!cmd) co_return json_page_answer(400, Json{{"error", "команда не JSON"}});
  if (json::member_as<std::string>(*cmd, "cmd") == std::optional<std::string>("lookup")) {
    const std::string name = json::member_as<std::string>(*cmd, "name").value_or("");
    const bool net = json::member_as<bool>(*cmd, "net").value_or(false);
    Result<LookupAnswer> found = co_await zone_lookup_name(node, name, net);
    // Like every other command: "ok" on success, and the zone state either way.
    Json out = Json::object();
    if (found) {
      out = lookup_fields(*found);
      out["ok"] = true;
    } else {
      out["error"] = found.error().long_text();
    }
    // Goes through run_blocking like the other commands, because building the state is blocking
    // work and this coroutine is on a worker.
    out["state"] = co_await run_blocking(zone_state_of, node);
    co_return json_page_answer(200, out);
  }
  // Zone commands touch files and take the zone's locks: off the workers.
  Json answer = co_await run_blocking(command_answer, node, std::move(*cmd));
  co_return json_page_answer(200, answer);
}

}  // namespace

// Owns the socket for the single exchange. A failed write only skips the linger; the caller gets
// success in either case.
asio::awaitable<Status> zone_page_serve(Link node, asio::ip::tcp::socket stream, std::string, uint16_t) {
  PageAnswer answer = co_await page_answer(node, stream);
  // The head is built while the answer still holds its body; the next statement moves the body
  // out.
  std::string head = page_answer_head(answer);
  Status written = co_await http_write_answer(stream, std::move(head), std::move(answer.body));
  if (written) co_await http_linger(stream, kLingerLimit);
  co_return Status{};
}

}  // namespace korvel
