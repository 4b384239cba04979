// The pieces of every site answer: the head, the pages, content types, the path rule and
// the two writers.
#include <sys/socket.h>

#include <array>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "features/zone/sites_internal.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

// Counting stops once the total passes this, so a result of 10,001 means "more than 10,000".
constexpr uint64_t kSummaryCap = 10'000;
constexpr int kSummaryDepth = 7;

struct MimeRow {
  std::string_view ext;
  std::string_view type;
};
// Extensions are lowercase and without the dot, as site_mime_type looks them up. Rows with an
// empty extension never match.
constexpr std::array<MimeRow, 34> kMime{{
    {"html", "text/html; charset=utf-8"},       {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},         {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},  {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"}, {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},        {"xml", "application/xml; charset=utf-8"},
    {"svg", "image/svg+xml"},                   {"png", "image/png"},
    {"jpg", "image/jpeg"},                      {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},                       {"webp", "image/webp"},
    {"avif", "image/avif"},                     {"ico", "image/x-icon"},
    {"woff", "font/woff"},                      {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},                        {"otf", "font/otf"},
    {"mp4", "video/mp4"},                       {"m4v", "video/mp4"},
    {"webm", "video/webm"},                     {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},                       {"oga", "audio/ogg"},
    {"wav", "audio/wav"},                       {"pdf", "application/pdf"},
    {"zip", "application/zip"},                 {"wasm", "application/wasm"},
    {"", "application/octet-stream"},           {"", "application/octet-stream"},
}};

// Adds the regular files under dir to a count shared by the whole recursion, so the cap holds for
// the tree and not per folder. A folder that cannot be read ends its own loop only; what was
// counted so far stays.
void summary_walk(const fs::path& dir, int level, uint64_t& count) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (count > kSummaryCap) return;
    const std::string name = it->path().filename().string();
    // Dot names are left out, in line with site_rel_path, which refuses to serve them.
    if (name.starts_with('.')) continue;
    std::error_code sec;
    // symlink_status does not follow links, so a link is neither counted nor entered and cannot
    // lead the walk into a loop.
    const fs::file_status st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      // The root is level 0 and folders found at level 7 are still entered, so files at level 8
      // are the deepest counted.
      if (level <= kSummaryDepth) summary_walk(it->path(), level + 1, count);
    } else if (fs::is_regular_file(st)) {
      ++count;
    }
  }
}

}  // namespace

std::string normalize_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii_lower(host);
}

bool host_is_dht_name(std::string_view host) {
  const std::string h = normalize_host(host);
  return h.size() >= 4 && h.ends_with(".dht");
}

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again: "a<b" gives "a&lt;b". Both quote marks are covered, so the result also fits inside a
// quoted attribute.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view site_reason(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The length must be the size of the full body even when that body is not sent. The values go in
// as they are, so content_type must not contain line breaks.
std::string site_answer_head(uint16_t status, std::string_view content_type, uint64_t length) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
      "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n\r\n",
      status, site_reason(status), content_type, length);
}

std::string site_html_page(std::string_view title, std::string_view text) {
  const std::string t = html_escape(title);
  return "<!doctype html><html lang=\"ru\"><meta charset=\"utf-8\"><title>" + t +
         "</title><body style=\"font:16px system-ui,sans-serif;background:#F4ECE0;color:#3E2F24;margin:15vh "
         "auto;max-width:520px;padding:0 24px\"><h1 style=\"font-size:22px\">" +
         t + "</h1><p>" + html_escape(text) + "</p></body></html>";
}

// Uses only the text after the last dot: "a.tar.gz" is looked up as "gz" and falls to the generic
// type. The generic type also covers "name." and ".html", whose only dot comes first.
std::string site_mime_type(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (name.empty() || name == ".." || dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string ext = ascii_lower(name.substr(dot + 1));
  if (!utf8_valid(ext)) return "application/octet-stream";
  for (const MimeRow& row : kMime) {
    if (!row.ext.empty() && row.ext == ext) return std::string(row.type);
  }
  return "application/octet-stream";
}

// Turns a request path into a relative one, or refuses it. Empty segments vanish, so "/a//b/"
// gives "a/b" and "/" gives an empty path. A segment starting with a dot is refused, which covers
// "..", "." and hidden files.
std::optional<fs::path> site_rel_path(std::string_view request_path) {
  fs::path out;
  std::size_t pos = 0;
  // With "<=" a trailing slash leads to one more pass with an empty segment; pos then moves past
  // the end and the loop stops.
  while (pos <= request_path.size()) {
    std::size_t slash = request_path.find('/', pos);
    if (slash == std::string_view::npos) slash = request_path.size();
    std::string_view seg = request_path.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty()) continue;
    // The explicit length 3 keeps the NUL in the set; without it the view would end before that
    // character. Backslash and colon are refused because some platforms read them as separators or
    // drive marks.
    if (seg.front() == '.' || seg.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
      return std::nullopt;
    }
    out /= std::string(seg);
  }
  return out;
}

// Finds the file for a request, or nothing if it is missing, is not a regular file or lies outside
// the folder. A directory stands for its index.html.
std::optional<fs::path> site_index_path(const fs::path& folder, std::string_view request_path) {
  auto rel = site_rel_path(request_path);
  if (!rel) return std::nullopt;
  fs::path candidate = rel->empty() ? folder : folder / *rel;
  std::error_code ec;
  if (fs::is_directory(candidate, ec)) candidate /= "index.html";
  // canonical resolves links and fails for a path that does not exist. The root is resolved too,
  // since otherwise a folder reached through a link would never match its own files.
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  auto r = root.begin();
  auto c = real.begin();
  // Compares whole components, so root "/srv/site" does not accept "/srv/site2/x", which a plain
  // string prefix would.
  for (; r != root.end(); ++r, ++c) {
    if (c == real.end() || *r != *c) return std::nullopt;
  }
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

SiteSummary site_dir_summary(const fs::path& folder) {
  SiteSummary s;
  summary_walk(folder, 0, s.files);
  std::error_code ec;
  s.files = std::min<uint64_t>(s.files, kSummaryCap + 1);
  // A missing index.html simply yields false, and a link with that name does not count, since it
  // is not followed here.
  s.index = fs::is_regular_file(fs::symlink_status(folder / "index.html", ec));
  return s;
}

asio::awaitable<Status> StreamSink::write(std::string_view bytes) { co_return co_await send_.write_all(bytes); }

void StreamSink::finish() { (void)send_.finish(); }  // fails only on a stream already broken, which the peer sees

asio::awaitable<Status> TcpSink::write(std::string_view bytes) {
  asio::error_code ec;
  // async_write continues until the whole buffer is sent, and redirect_error turns a failure into
  // ec instead of an exception. The caller's bytes must stay valid until then.
  co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ErrorKind::kIo, "{}", ec.message());
  co_return Status{};
}

void TcpSink::finish() {
  asio::error_code ec;
  // Closes only the sending half, so the peer sees the end while its own data can still be read.
  // An error here is ignored.
  s_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

// Sends head and body as one write and finishes the sink only if that succeeds. With head_only the
// body is left out, but Content-Length still gives its size, as a HEAD answer needs.
asio::awaitable<Status> zonesite_http_reply(SiteSink& sink, std::string body, std::string_view content_type,
                                            uint16_t status, bool head_only) {
  std::string bytes = site_answer_head(status, content_type, body.size());
  if (!head_only) bytes += body;
  Status written = co_await sink.write(bytes);
  if (!written) co_return written;
  sink.finish();
  co_return Status{};
}

}  // namespace korvel
