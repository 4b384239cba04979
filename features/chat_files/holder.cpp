// The box-holder path of a download: the sealed copy the sender left with a holder is
// fetched over "korvel/box/1", resumed from the ".enc" file, opened under the key both
// sides derive from the contact's secret, and the holder is told it was taken.
#include <fmt/format.h>

#include "base/dropped.h"
#include "base/runtime.h"
#include "core/crypto.h"
#include "core/file_seal.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/boxes/boxes.h"
#include "features/chat_files/chat_files_internal.h"

namespace korvel::chatfiles {
namespace fs = std::filesystem;

namespace {

constexpr auto kHolderConnectLimit = std::chrono::seconds(10);
constexpr auto kHolderFetchLimit = std::chrono::seconds(3600);

uint64_t length_of(const fs::path& p) {
  std::error_code ec;
  const uint64_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Opens the sealed copy into the partial file; the sealed copy goes whatever the outcome,
// the partial file too unless it holds exactly `size` bytes.
Status open_job(fs::path enc, fs::path part, std::string id, SecretKey key, uint64_t size) {
  Result<uint64_t> plain = famcloud_open_file({part, id, enc, std::move(key)});
  std::error_code ec;
  fs::remove(enc, ec);
  if (plain && *plain == size) return {};
  fs::remove(part, ec);
  const std::string why = plain ? fmt::format("{} байт вместо {}", *plain, size) : plain.error().long_text();
  return fail(ErrorKind::kCrypto, "файл от держателя не расшифровать ({})", why);
}

}  // namespace

asio::awaitable<Status> fetch_from_holder(Link node, std::string contact, std::string msg_id, Json record,
                                          Json message, fs::path part, uint64_t size) {
  const std::string secret = text_or_empty(record, "key");
  if (secret.empty()) co_return fail(ErrorKind::kInvalid, "нет ключа контакта");
  SecretKey key = box_key(as_bytes(secret));
  const Json* via = member(message, "via");
  if (!via) co_return fail(ErrorKind::kInvalid, "нет держателя");
  p2p::NodeAddr holder = CO_TRY(device_addr_from_json(*via));
  const fs::path enc = fs::path(part.string() + ".enc");
  uint64_t have_enc = length_of(enc);
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "{}", kBoxStealth);

  p2p::Endpoint endpoint = node->endpoint;
  auto conn_r = co_await with_timeout(endpoint.connect(holder, std::string(kBoxAlpn)), kHolderConnectLimit);
  if (!conn_r) {
    if (conn_r.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "держатель не на связи");
    co_return fail(ErrorKind::kClosed, "нет связи с держателем: {:#}", conn_r.error());
  }
  p2p::Connection conn = std::move(*conn_r);
  Status fetched = co_await with_timeout(box_fetch_file(conn, msg_id, have_enc, enc, node, contact, size), kHolderFetchLimit);
  conn.close(0, "done");
  if (!fetched) {
    if (fetched.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "файл не получен за час");
    co_return fetched;
  }
  {
    Status opened = co_await run_blocking(open_job, enc, part, msg_id, std::move(key), size);
    if (!opened) co_return opened;
  }
  const std::string holder_id = text_or_empty(*via, "id");
  comm_log(*node, fmt::format("{}: файл {} — получен от Veko-держателя {}", short_id(contact), short_id(msg_id),
                              short_id(holder_id)));
  Json got{{"t", "box_got"}, {"id", msg_id}};
  drop_failure(*node->env, co_await box_holder_connection(node, holder, std::move(got)),
               "держатель уберёт свою копию по сроку, здесь файл уже есть");
  co_return Status{};
}

}  // namespace korvel::chatfiles
