// What the zone's name lookup, its service protocol and its sites share: the host rule,
// the answers of a site, the lookup and the site connection, and the local sites.
//
// Site answers: every answer is a complete HTTP/1.1 answer closing the connection; its
// head is always the same seven lines (site_answer_head), whoever writes it. Two writers
// carry them alike: the send half of a service-protocol stream and the browser proxy's
// TCP connection (SiteSink).
//
// Locks: the lookup cache and the known node list each under their own lock (ZoneState),
// never across a wait; the service connection cache under its async lock, held while a
// connection is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/node.h"
#include "core/local_http.h"
#include "core/zone.h"
#include "features/zone/zone.h"
#include "features/zone/zone_internal.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

inline constexpr std::size_t kSiteBodyMax = 8'388'608;
inline constexpr std::size_t kSvcRequestMax = 4'096;
inline constexpr uint32_t kSvcRateMax = 1'200;
inline constexpr std::chrono::seconds kSvcRateWindow{60};
inline constexpr uint64_t kSvcCloseNotZone = 1;
inline constexpr uint64_t kSvcCloseRate = 2;
inline constexpr std::size_t kPublishFilesMax = 64;
inline constexpr std::size_t kPublishBytesMax = 4'194'304;
inline constexpr std::size_t kDraftMax = 524'288;
inline constexpr std::string_view kSitesFolder = "Сайты";

// Every trailing "." removed, ASCII A-Z lower-cased; nothing else changes.
std::string normalize_host(std::string_view host);
// At least 4 bytes ending in ".dht" once normalised.
bool host_is_dht_name(std::string_view host);
// `& < > " '` as entities: titles and texts may carry a site's name from outside.
std::string html_escape(std::string_view text);

// ---- site answers -------------------------------------------------------------------

std::string_view site_reason(uint16_t status);
std::string site_answer_head(uint16_t status, std::string_view content_type, uint64_t length);
std::string site_html_page(std::string_view title, std::string_view text);
std::string site_mime_type(const std::filesystem::path& path);
// The relative path a request path names, or none (a segment beginning with ".", or a
// "\\", ":" or NUL anywhere).
std::optional<std::filesystem::path> site_rel_path(std::string_view request_path);
// The canonical regular file inside `folder` that answers `request_path`, or none.
std::optional<std::filesystem::path> site_index_path(const std::filesystem::path& folder,
                                                      std::string_view request_path);
struct SiteSummary {
  uint64_t files = 0;  // at most 10,001
  bool index = false;
};
SiteSummary site_dir_summary(const std::filesystem::path& folder);

// Where a site answer goes.
class SiteSink {
 public:
  virtual ~SiteSink() = default;
  virtual asio::awaitable<Status> write(std::string_view bytes) = 0;
  // Closes the sending direction; a failure is not reported.
  virtual void finish() = 0;
};
class StreamSink final : public SiteSink {
 public:
  explicit StreamSink(p2p::SendStream& send) : send_(send) {}
  asio::awaitable<Status> write(std::string_view bytes) override;
  void finish() override;

 private:
  p2p::SendStream& send_;
};
class TcpSink final : public SiteSink {
 public:
  explicit TcpSink(asio::ip::tcp::socket& s) : s_(s) {}
  asio::awaitable<Status> write(std::string_view bytes) override;
  void finish() override;

 private:
  asio::ip::tcp::socket& s_;
};

// One complete answer of `body`; for HEAD only its head (with the body's length).
asio::awaitable<Status> zonesite_http_reply(SiteSink& sink, std::string body, std::string_view content_type,
                                            uint16_t status, bool head_only);

// ---- zone sites on this device ----------------------------------------------------------

std::filesystem::path zonesite_dir(LinkNode& node);
bool zonesite_web_on(LinkNode& node);
// The site folder serving `host` (a DNS host name only), or none.
std::optional<std::filesystem::path> zonesite_find(LinkNode& node, std::string_view host);
asio::awaitable<bool> zonesite_lookup(Link node, std::string host);
// The web server's answer to one request for `host` (normalised) on `sink`. The node is
// locked only to find the site and to count what was sent, not while the answer goes out.
asio::awaitable<Status> zonesite_answer_http(std::weak_ptr<LinkNode> node, std::string host, const HttpRequest& head,
                                            SiteSink& sink);
nlohmann::json zonesite_state(LinkNode& node);
void zonesite_emit(LinkNode& node);
Status zonesite_publish(LinkNode& node, std::string_view name, const nlohmann::json& files);
Status cmd_web_enable(LinkNode& node, bool on);
asio::awaitable<void> zonesite_sites(Link node, std::optional<std::string> published);
asio::awaitable<Status> cmd_web_publish(Link node, std::string name, nlohmann::json files);
asio::awaitable<Result<nlohmann::json>> kind_web_put(LinkRequest& r);
asio::awaitable<Result<nlohmann::json>> kind_web_sites(LinkRequest& r);
// The proxy's service of a zone site hosted here, on the browser's connection.
asio::awaitable<Status> zonesite_proxy_serve(const Link& node, asio::ip::tcp::socket stream, std::string host,
                                             uint16_t port);

// ---- lookup and the service protocol ------------------------------------------------

struct LookupAnswer {
  std::optional<zone::Rec> rec;
  bool free = false;
};

bool is_builtin_node_id(std::string_view id);
std::vector<std::string> zone_node_candidates(LinkNode& node, std::string_view key);
asio::awaitable<Result<LookupAnswer>> zone_lookup_name(Link node, std::string host, bool fresh);
asio::awaitable<Result<p2p::BiStream>> zone_resolve(Link node, std::string host, uint16_t port);
asio::awaitable<void> cmd_zone_lookup(Link node, std::string name, bool net);
// The zone's lookup event fields of an answer (also the Registrar page's lookup answer).
nlohmann::json lookup_fields(const LookupAnswer& answer);

asio::awaitable<Result<p2p::Connection>> svc_call_default(Link node, std::string id);
asio::awaitable<void> svc_forget(Link node, std::string id);
std::shared_ptr<p2p::ProtocolHandler> make_svc_handler(const Link& node);
// The name answer of this device's table.
nlohmann::json zone_serve_name(LinkNode& node, const nlohmann::json& req);

// ---- local sites --------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> site_header_pairs(const nlohmann::json& value);
std::vector<std::string> local_sites_collect(LinkNode& node);
bool local_sites_has(LinkNode& node, std::string_view id);
struct LocalSiteRoute {
  enum class Kind { kNone, kHere, kDevices } kind = Kind::kNone;
  std::string name;
  std::vector<std::string> devices;
};
LocalSiteRoute local_sites_resolve(LinkNode& node, std::string_view host);
// An answer, none when the device does not serve the site, or the failure.
asio::awaitable<Result<std::optional<LocalSiteAnswer>>> local_site_http(Link node, std::string device_id,
                                                                    LocalSiteRequest request);
asio::awaitable<Result<nlohmann::json>> kind_site_http(LinkRequest& r);
asio::awaitable<Status> localsite_proxy_serve(const Link& node, asio::ip::tcp::socket stream, std::string host,
                                              uint16_t port);

}  // namespace korvel
