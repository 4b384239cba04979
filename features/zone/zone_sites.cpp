// Zone sites: the folders under «Сайты», the web server switch, publishing here and on
// another own device, the "web" event and the web server's answer to one request.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/link/state_writer.h"
#include "core/link/ui_events.h"
#include "features/zone/sites_internal.h"
#include "features/zone/zone_table.h"

namespace korvel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Applies to each device separately. They are asked one after another, so three silent devices can
// delay the "web" event by up to 30 seconds.
constexpr std::chrono::seconds kSitesAskLimit{10};
constexpr std::chrono::seconds kPublishLimit{30};
constexpr std::size_t kCopyBuffer = 8192;
// What another device's answer fills in of its site items.
constexpr std::array<std::string_view, 3> kFilledKeys{"files", "index", "draft"};

Error site_fail(std::string text) { return Error(ErrorKind::kInvalid, std::move(text)); }

// Returns copies made under table_mu, so callers can touch files or take other locks without
// holding it. An until of 0 means no end date, and a record whose until equals the present second
// still counts as live.
std::vector<zone::Rec> live_records(LinkNode& node) {
  const uint64_t now = zone_now_secs(node);
  ZoneState& st = zone_state(node);
  std::vector<zone::Rec> out;
  std::lock_guard lock(st.table_mu);
  for (const auto& [name, rec] : st.table.names) {
    if (!rec.removed && (rec.until == 0 || rec.until >= now)) out.push_back(rec);
  }
  return out;
}

// The domain is compared exactly, so callers pass it already normalized. A record that has run out
// or been removed does not count, even if it names this device.
bool hosted_here(LinkNode& node, std::string_view domain) {
  const std::string me = own_id(node);
  for (const zone::Rec& r : live_records(node)) {
    if (r.name == domain && r.host == me) return true;
  }
  return false;
}

// The draft is optional: a file that cannot be read or parsed gives null, which the "web" event
// carries as "no draft".
Json read_draft(const fs::path& folder) {
  auto text = read_file(folder / ".site.json", kDraftMax);
  if (!text) return nullptr;
  auto value = json::parse(*text);
  return value ? *value : Json(nullptr);
}

// Builds one entry for a site kept here. When the folder is missing or is a link, it is not summed
// up and the entry keeps the values of a default SiteSummary. The same entry goes into the own
// "web" event and into the answer to another device's "web_sites" request, so its keys must suit
// both.
Json local_item(LinkNode& node, const zone::Rec& rec, const fs::path& sites) {
  const fs::path folder = sites / rec.name;
  std::error_code ec;
  SiteSummary sum;
  if (fs::is_directory(fs::symlink_status(folder, ec))) sum = site_dir_summary(folder);
  Json item = Json::object();
  item["draft"] = read_draft(folder);
  item["files"] = sum.files;
  item["here"] = true;
  item["host"] = own_id(node);
  item["index"] = sum.index;
  item["name"] = rec.name;
  item["title"] = rec.title;
  item["until"] = rec.until;
  return item;
}

std::vector<Json> local_items(LinkNode& node) {
  const std::string me = own_id(node);
  const fs::path sites = zonesite_dir(node);
  std::vector<Json> out;
  for (const zone::Rec& r : live_records(node)) {
    if (r.host == me) out.push_back(local_item(node, r, sites));
  }
  return out;
}

// The own stationary devices that may host a site. The link status is copied under status_mu and
// the lock is released before the device list and names are fetched, so no other lock is taken
// while it is held.
Json host_entries(LinkNode& node) {
  std::map<std::string, LinkCheckView> status;
  {
    std::lock_guard lock(node.status_mu);
    status = node.status;
  }
  const std::string me = own_id(node);
  Json out = Json::array();
  for (const DevRec& r : topo_snapshot(node)) {
    if (r.removed || !kind_is_stationary(r.kind)) continue;
    auto it = status.find(r.id);
    Json e = Json::object();
    e["id"] = r.id;
    e["me"] = r.id == me;
    e["name"] = device_name_of(node, r.id);
    // This device counts as online whatever the status map holds; another device without an entry
    // in the map counts as offline.
    e["online"] = r.id == me || (it != status.end() && it->second.online);
    e["server"] = r.zone || r.headless;
    out.push_back(std::move(e));
  }
  return out;
}

// Gate for both requests that other devices send here. This device must be stationary, and the
// peer must be in the device list as stationary, not removed and not locked. A peer that is not in
// the list is refused.
bool peer_admitted(LinkNode& node, std::string_view peer) {
  if (!this_device_is_stationary(node)) return false;
  for (const DevRec& r : topo_snapshot(node)) {
    if (r.id == peer) return !r.removed && !r.locked && kind_is_stationary(r.kind);
  }
  return false;
}

// No link on the way from the sites folder to `target`'s folder: a publish never writes
// through one into another place.
Status no_links_between(const fs::path& root, const fs::path& rel_parent) {
  fs::path at = root;
  std::error_code ec;
  // The sites folder itself is checked first, because the loop below starts with the part after
  // it.
  if (fs::is_symlink(fs::symlink_status(at, ec))) return fail(ErrorKind::kDenied, "{}: ссылка вместо папки", path_to_text(at));
  // Walks down one folder at a time. For the domain "shop.dht" and the file "img/a/1.png" it looks
  // at "shop.dht", "shop.dht/img" and "shop.dht/img/a". If "img" does not exist yet, nothing below
  // it can be a link, and the walk ends there.
  for (const fs::path& part : rel_parent) {
    at /= part;
    const fs::file_status st = fs::symlink_status(at, ec);
    if (ec) return Status{};  // the rest is created below
    if (fs::is_symlink(st)) return fail(ErrorKind::kDenied, "{}: ссылка вместо папки", path_to_text(at));
  }
  return Status{};
}

// Expects checked relative paths and the caller holding publish_mu. Files are written one by one
// and the first failure ends the run; those written before it stay in place.
Status publish_checked(LinkNode& node, const std::string& domain, const std::vector<std::pair<fs::path, std::string>>& files) {
  const fs::path sites = zonesite_dir(node);
  const fs::path root = sites / domain;
  for (const auto& [rel, text] : files) {
    // Must come before create_directories, which follows links and would create folders at the
    // place they point to.
    TRY(no_links_between(sites, fs::path(domain) / rel.parent_path()));
    const fs::path target = root / rel;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ErrorKind::kIo, "{}: {}", path_to_text(target.parent_path()), ec.message());
    TRY(write_file_atomic(target, text, 0644));
  }
  return Status{};
}

}  // namespace

// The u8 literal makes the path from UTF-8 whatever the system's own narrow encoding is, which
// matters for a Cyrillic folder name.
fs::path zonesite_dir(LinkNode& node) { return node.cloud_dir / fs::path(u8"Сайты"); }

// A headless device always serves. Elsewhere the switch is a marker file of which only the
// presence counts, and an error while looking for it reads as "off". cmd_web_enable writes and
// removes the same name.
bool zonesite_web_on(LinkNode& node) {
  if (node.env->headless()) return true;
  std::error_code ec;
  return fs::exists(zone_state(node).data_dir / "web_on", ec);
}

// Tries the full host first and the registered domain second. For "blog.shop.dht" a folder of that
// name wins; without one, zone_host_name reduces the host to "shop.dht" and that folder is used.
// So a subdomain can have its own site or share the domain's.
std::optional<fs::path> zonesite_find(LinkNode& node, std::string_view host) {
  const std::string h = normalize_host(host);
  const fs::path sites = zonesite_dir(node);
  std::error_code ec;
  // The host as a site path: every folder on the way is a real one, never a link, so a
  // visitor's host reaches nothing outside «Сайты».
  if (auto rel = site_rel_path(h); rel && !rel->empty()) {
    fs::path at = sites;
    bool real = true;
    for (const fs::path& part : *rel) {
      at /= part;
      if (!fs::is_directory(fs::symlink_status(at, ec))) {
        real = false;
        break;
      }
    }
    if (real) return at;
  }
  // The fallback has the same rule as above: symlink_status does not follow a link, so a linked
  // domain folder is not taken as a site.
  if (auto domain = zone_host_name(h)) {
    if (fs::is_directory(fs::symlink_status(sites / *domain, ec))) return sites / *domain;
  }
  return std::nullopt;
}

// True only when the lookup finds a record that names this device as its host. A failed lookup, a
// name without a record and a site hosted elsewhere all give false.
asio::awaitable<bool> zonesite_lookup(Link node, std::string host) {
  if (!this_device_is_stationary(*node) || !host_is_dht_name(host)) co_return false;
  Result<LookupAnswer> answer = co_await zone_lookup_name(node, host, false);
  co_return answer && answer->rec && answer->rec->host == own_id(*node);
}

// Works from a weak reference, so this function by itself does not keep the node alive through a
// long copy. head and sink are references and must outlive the coroutine.
asio::awaitable<Status> zonesite_answer_http(std::weak_ptr<LinkNode> weak, std::string host, const HttpRequest& head,
                                            SiteSink& sink) {
  const bool head_only = head.method == "HEAD";
  bool web_on = false;
  std::optional<fs::path> folder;
  {
    // The strong reference lives only to the end of this block, before the first co_await. What
    // the rest needs from the node is copied out here.
    Link node = weak.lock();
    if (!node) co_return fail(ErrorKind::kClosed, "устройство закрыло связь");
    web_on = zonesite_web_on(*node);
    folder = zonesite_find(*node, host);
  }
  // Comes before the method check, so while the server is off every request gets 503, even one
  // whose method would otherwise get 405.
  if (!web_on) {
    co_return co_await zonesite_http_reply(
        sink,
        site_html_page("Веб-сервер выключен",
                       "Веб-сервер этого Veko выключен — сайт никому не открывается. Включить: «Устройства» → "
                       "«Веб-сервер»."),
        "text/html; charset=utf-8", 503, head_only);
  }
  if (head.method != "GET" && !head_only) {
    co_return co_await zonesite_http_reply(sink, std::string(http_method_not_allowed()), kHttpTextType, 405, head_only);
  }
  const std::string label = zone_host_name(host).value_or(host);
  if (!folder) {
    co_return co_await zonesite_http_reply(
        sink,
        site_html_page(label, fmt::format("Домен зарегистрирован, но сайта ещё нет. Владельцу: положите файлы в "
                                          "папку Облака «{}/{}».",
                                          kSitesFolder, label)),
        "text/html; charset=utf-8", 404, head_only);
  }
  uint16_t status = 200;
  std::optional<fs::path> file;
  // A request without a usable path leaves file empty and takes the same way as a page that does
  // not exist.
  if (head.path) file = site_index_path(*folder, *head.path);
  if (!file) {
    status = 404;
    // The site's own error page is sent with status 404, not 200. The built-in page below is used
    // only if the site has none.
    file = site_index_path(*folder, "/404.html");
  }
  if (!file) {
    co_return co_await zonesite_http_reply(sink, site_html_page("Страница не найдена", label),
                                           "text/html; charset=utf-8", 404, head_only);
  }
  // Opening and sizing come before the head is written. A failure in either returns an error while
  // nothing has been sent yet, instead of breaking off after a 200.
  std::ifstream in(*file, std::ios::binary);
  if (!in) co_return fail(ErrorKind::kIo, "{}: не открыть", path_to_text(*file));
  std::error_code ec;
  const uint64_t size = fs::file_size(*file, ec);
  if (ec) co_return fail(ErrorKind::kIo, "{}: {}", path_to_text(*file), ec.message());
  if (Status s_ = co_await sink.write(site_answer_head(status, site_mime_type(*file), size)); !s_) co_return fail(std::move(s_).error());
  if (!head_only) {
    std::string buf(kCopyBuffer, '\0');
    // Added to the node's counter after the whole body has gone out, so a visitor who leaves
    // halfway adds nothing.
    uint64_t copied = 0;
    // The last short read sets the stream's fail state but still delivers bytes, so gcount
    // decides, not the stream. A file of 10000 bytes goes out as 8192 and 1808. One of exactly
    // 8192 bytes needs a second read that gets 0 and ends the loop.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      if (Status s_ = co_await sink.write(std::string_view(buf.data(), got)); !s_) co_return fail(std::move(s_).error());
      copied += got;
    }
    // Reaching the end of the file also ends the loop, but it does not set badbit; only a real
    // read error does.
    if (in.bad()) co_return fail(ErrorKind::kIo, "{}: чтение не удалось", path_to_text(*file));
    // A node that is gone took its counter with it.
    if (Link node = weak.lock()) zone_state(*node).web_bytes.fetch_add(copied);
  }
  sink.finish();
  co_return Status{};
}

// Builds the "web" event from local knowledge alone, without asking anyone. Sites kept here come
// complete; those on other own devices have null for "files", "index" and "draft" until
// zonesite_sites fills them in.
Json zonesite_state(LinkNode& node) {
  const std::string me = own_id(node);
  Json hosts = host_entries(node);
  Json sites = Json::array();
  for (Json& item : local_items(node)) sites.push_back(std::move(item));
  // The zone's table also lists domains hosted by devices that are not the user's own. Only
  // records whose host is in this set go into the event.
  std::set<std::string> host_ids;
  for (const Json& h : hosts) host_ids.insert(h["id"].get<std::string>());
  for (const zone::Rec& r : live_records(node)) {
    if (r.host == me || !host_ids.contains(r.host)) continue;
    Json item = Json::object();
    item["draft"] = nullptr;
    item["files"] = nullptr;
    item["here"] = false;
    item["host"] = r.host;
    item["index"] = nullptr;
    item["name"] = r.name;
    item["title"] = r.title;
    item["until"] = r.until;
    sites.push_back(std::move(item));
  }
  Json ev = Json::object();
  ev["dir"] = path_to_text(zonesite_dir(node));
  ev["hosts"] = std::move(hosts);
  ev["me"] = me;
  ev["node"] = this_device_is_stationary(node);
  ev["on"] = zonesite_web_on(node);
  // Only tells that this device holds the zone's signing key; the key itself stays out of the
  // event.
  ev["owner"] = zone_signing_key(node).has_value();
  ev["sites"] = std::move(sites);
  ev["type"] = "web";
  ev["zone"] = !zone_effective_key(node).empty();
  return ev;
}

void zonesite_emit(LinkNode& node) { emit_ui_event(node, zonesite_state(node)); }

// Writes a site on this device, for a local command as well as for another device's request.
// Everything is checked before the first write, so one bad name among twenty files leaves the
// folder untouched. On success the interface gets a "web" event that names the published domain.
Status zonesite_publish(LinkNode& node, std::string_view name, const Json& files) {
  const std::string domain = normalize_host(name);
  if (!hosted_here(node, domain)) return fail(site_fail(fmt::format("домен {} не записан на это устройство", domain)));
  if (!files.is_object() || files.empty()) return fail(site_fail("нет файлов для публикации"));
  if (files.size() > kPublishFilesMax) {
    return fail(site_fail(fmt::format("за один раз — не больше {} файлов", kPublishFilesMax)));
  }
  std::vector<std::pair<fs::path, std::string>> planned;
  std::size_t total = 0;
  for (const auto& [key, value] : files.items()) {
    if (!value.is_string()) return fail(site_fail(fmt::format("{}: файл должен быть текстом", key)));
    fs::path rel;
    // The draft's exact name is accepted as it stands; all other names must pass site_rel_path.
    if (key == ".site.json") {
      rel = ".site.json";
    } else {
      auto checked = site_rel_path(key);
      if (!checked || checked->empty()) return fail(site_fail(fmt::format("{}: недопустимое имя файла", key)));
      rel = *checked;
    }
    // Counts bytes, not characters. get_ref looks at the string without copying it.
    total += value.get_ref<const std::string&>().size();
    planned.emplace_back(std::move(rel), value.get<std::string>());
  }
  // The shift by 20 turns bytes into megabytes for the message: 5242880 becomes 5.
  if (total > kPublishBytesMax) return fail(site_fail(fmt::format("страницы сайта больше {} МБ", kPublishBytesMax >> 20)));
  {
    // Lets one publish write at a time. The lock ends with this block, before zonesite_state takes
    // the table and status locks.
    std::lock_guard lock(zone_state(node).publish_mu);
    TRY(publish_checked(node, domain, planned));
  }
  Json ev = zonesite_state(node);
  ev["published"] = domain;
  emit_ui_event(node, std::move(ev));
  return Status{};
}

// Switches the web server by creating or removing the marker file that zonesite_web_on looks for.
// The event at the end reads that file back, so it must come after the change on disk.
Status cmd_web_enable(LinkNode& node, bool on) {
  if (!this_device_is_stationary(node)) return fail(site_fail("веб-сервер работает только на Veko"));
  const fs::path marker = zone_state(node).data_dir / "web_on";
  if (on) {
    TRY(state_file_save(marker, [] { return std::string(); }));
    node.env->journal("security", "Веб-сервер включён", "");
  } else {
    std::error_code ec;
    // Removing a marker that does not exist is no error for fs::remove, so switching off twice
    // succeeds.
    fs::remove(marker, ec);
    if (ec) return fail(ErrorKind::kIo, "{}: {}", path_to_text(marker), ec.message());
    node.env->journal("security", "Веб-сервер выключен", "");
  }
  zonesite_emit(node);
  return Status{};
}

// Sends the "web" event once the other own devices have filled in their sites. A device that does
// not answer, or answers without a list, is passed over: its sites stay in the event with null
// fields.
asio::awaitable<void> zonesite_sites(Link node, std::optional<std::string> published) {
  Json ev = zonesite_state(*node);
  // A set, so a device that hosts three sites is asked once.
  std::set<std::string> ask;
  for (const Json& item : ev["sites"]) {
    const Json* here = json::member_ptr(item, "here");
    auto host = json::member_as<std::string>(item, "host");
    if (here && *here == false && host) ask.insert(*host);
  }
  for (const std::string& host : ask) {
    Json request = Json::object();
    request["t"] = "web_sites";
    Result<Json> answer = co_await own_device_request_within(node, host, std::move(request), kSitesAskLimit);
    if (!answer) continue;
    const Json* list = json::member_ptr(*answer, "sites");
    if (!list || !list->is_array()) continue;
    for (const Json& entry : *list) {
      const Json* name = json::member_ptr(entry, "name");
      if (!name) continue;
      for (Json& item : ev["sites"]) {
        // An answer fills only items that the local zone table assigns to the answering device. An
        // entry for a domain hosted elsewhere finds no match and is dropped.
        if (item["name"] != *name || item["host"] != host) continue;
        // Only these keys are taken from the answer; title and end date stay as the signed table
        // has them. A key that the answer lacks becomes null.
        for (std::string_view key : kFilledKeys) {
          const Json* v = json::member_ptr(entry, key);
          item[std::string(key)] = v ? *v : Json(nullptr);
        }
        break;
      }
    }
  }
  if (published) ev["published"] = *published;
  emit_ui_event(*node, std::move(ev));
}

namespace {
// The request to the host; `ended` tells a failure of the exchange from the caller's limit.
asio::awaitable<Result<Json>> put_request(Link node, std::string host, Json request,
                                          std::shared_ptr<std::atomic<bool>> ended) {
  Result<Json> answer = co_await own_device_request(std::move(node), std::move(host), std::move(request));
  // Set whether the exchange succeeded or failed. If the caller's limit runs out first, this line
  // has not run and the flag is still false.
  ended->store(true);
  co_return answer;
}
}  // namespace

// Publishes to whichever own device hosts the domain. If that is this one, zonesite_publish does
// all the work and sends the event; otherwise the files travel in a "web_put" request, which
// kind_web_put handles on the other side.
asio::awaitable<Status> cmd_web_publish(Link node, std::string name, Json files) {
  const std::string domain = normalize_host(name);
  std::optional<zone::Rec> rec;
  for (zone::Rec& r : live_records(*node)) {
    if (r.name == domain) rec = std::move(r);
  }
  if (!rec) co_return fail(site_fail(fmt::format("домена {} нет в зоне", domain)));
  if (rec->host == own_id(*node)) co_return zonesite_publish(*node, domain, files);
  // The files are sent only to a device from the user's own list. A domain in the zone may well
  // belong to another person's device, and then the command ends here.
  bool known = false;
  for (const Json& h : host_entries(*node)) known = known || h["id"] == rec->host;
  if (!known) co_return fail(site_fail(fmt::format("домен {} записан не на ваше устройство", domain)));
  const std::string shown = device_name_of(*node, rec->host);
  Json request{{"files", std::move(files)}, {"name", domain}, {"t", "web_put"}};
  // Shared, because both this coroutine and put_request use the flag, and the limit may end one
  // before the other.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Result<Json> answer =
      co_await with_timeout(put_request(node, rec->host, std::move(request), ended), kPublishLimit);
  if (!answer) {
    // The host's own refusal; a failed exchange (a time-out of its connection included)
    // is "not on line"; only the whole limit running out is "did not answer".
    if (answer.error().is(ErrorKind::kRefused)) {
      co_return fail(ErrorKind::kRefused, "«{}»: {}", shown, answer.error().message());
    }
    if (!ended->load()) co_return fail(site_fail(fmt::format("«{}» не ответил", shown)));
    co_return fail(answer.error().kind(), "«{}» не на связи: {:#}", shown, answer.error());
  }
  // Runs only after the host has accepted the files, and asks the devices anew so that the event
  // shows the new file counts.
  co_await zonesite_sites(node, domain);
  co_return Status{};
}

// Receiving side of "web_put". Refusals travel back as an "error" field in a normal answer, so the
// exchange itself counts as completed. That the domain is hosted here is checked in
// zonesite_publish.
asio::awaitable<Result<Json>> kind_web_put(LinkRequest& r) {
  if (!peer_admitted(*r.node, r.peer)) co_return Json{{"error", "device"}};
  const std::string name = json::member_as<std::string>(r.req, "name").value_or("");
  const Json* files = json::member_ptr(r.req, "files");
  // A request without "files" passes null on, which zonesite_publish refuses because it is not an
  // object.
  Status done = zonesite_publish(*r.node, name, files ? *files : Json(nullptr));
  if (!done) co_return Json{{"error", done.error().long_text()}};
  co_return Json{{"ok", true}};
}

// Receiving side of "web_sites": sends complete items for the sites hosted here, from which the
// asking device picks the keys it lacks.
asio::awaitable<Result<Json>> kind_web_sites(LinkRequest& r) {
  if (!peer_admitted(*r.node, r.peer)) co_return Json{{"error", "device"}};
  Json list = Json::array();
  for (Json& item : local_items(*r.node)) list.push_back(std::move(item));
  co_return Json{{"sites", std::move(list)}};
}

asio::awaitable<Status> zonesite_proxy_serve(const Link& node, asio::ip::tcp::socket stream, std::string host,
                                             uint16_t) {
  // node is a reference to the caller's pointer; this copy keeps the node alive across the awaits
  // below.
  Link self = node;
  TcpSink sink(stream);
  Result<HttpRequest> head = co_await http_read_head_tcp(stream, kHttpHeadLimit);
  if (!head) co_return co_await zonesite_http_reply(sink, "Bad Request", kHttpTextType, 400, false);
  Status done = co_await zonesite_answer_http(self, normalize_host(host), *head, sink);
  if (done) co_await http_linger(stream, std::chrono::seconds(2));
  co_return done;
}

}  // namespace korvel
