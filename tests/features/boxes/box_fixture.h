// Real link nodes in one process on the harness's manual clock, for the boxes: contacts
// made by saving records, requests of "korvel/box/1" sent as the feature's clients send
// them, and readers of the held list and the communication log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/file_seal.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/boxes/boxes_internal.h"
#include "features/contacts/contacts.h"
#include "platform/p2p/ticket.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

inline asio::awaitable<Result<nlohmann::json>> upload_once(Link from, p2p::NodeAddr to, std::filesystem::path path,
                                                           std::string id, std::string tag, uint64_t offset) {
  p2p::Endpoint endpoint = from->endpoint;
  auto conn = co_await endpoint.connect(std::move(to), std::string(kBoxAlpn));
  if (!conn) co_return fail(std::move(conn).error());
  auto answer = co_await box_upload_file(*conn, std::move(path), std::move(id), std::move(tag), offset);
  conn->close(0, "done");
  co_return answer;
}

// The chat-file download's way to a held file: connect, fetch from what the partial file
// holds, close.
inline asio::awaitable<Status> fetch_once(Link from, p2p::NodeAddr holder, std::string id,
                                          std::filesystem::path partial, std::string contact, uint64_t announced) {
  p2p::Endpoint endpoint = from->endpoint;
  auto conn = co_await endpoint.connect(std::move(holder), std::string(kBoxAlpn));
  if (!conn) co_return fail(std::move(conn).error());
  uint64_t have = box_file_length(partial);
  Status got = co_await box_fetch_file(*conn, std::move(id), have, partial, from, std::move(contact), announced);
  conn->close(0, "done");
  co_return got;
}

// The plain file of a sealed copy in the chunked form, or why it does not open.
inline Result<std::string> open_sealed(const std::string& sealed, std::string_view file_id, std::string_view key_text) {
  const SecretKey key = box_key(ByteView(reinterpret_cast<const uint8_t*>(key_text.data()), key_text.size()));
  if (sealed.substr(0, 4) != kFileSealMagic) return fail(ErrorKind::kParse, "нет FMC1");
  std::string plain;
  size_t at = 4;
  for (uint64_t n = 0; at < sealed.size(); ++n) {
    if (sealed.size() - at < 4) return fail(ErrorKind::kParse, "обрезано");
    const uint32_t len = (uint8_t(sealed[at]) << 24) | (uint8_t(sealed[at + 1]) << 16) | (uint8_t(sealed[at + 2]) << 8) |
                         uint8_t(sealed[at + 3]);
    at += 4;
    if (sealed.size() - at < len || len < kFileChunkMinLen) return fail(ErrorKind::kParse, "обрезано");
    const auto* p = reinterpret_cast<const uint8_t*>(sealed.data() + at);
    const bool final = at + len == sealed.size();
    Bytes aad = famcloud_chunk_aad(file_id, n, final);
    auto opened = aead_open_aad(key, NonceView(p, kNonceLen), ByteView(p + kNonceLen, len - kNonceLen), aad);
    if (!opened) return fail(std::move(opened).error());
    plain.append(reinterpret_cast<const char*>(opened->data()), opened->size());
    at += len;
  }
  return plain;
}

class BoxHarness : public LinkHarness {
 protected:
  using Json = nlohmann::json;

  static std::string id_of(TestDevice& d) { return own_id(*d.node); }
  static p2p::NodeAddr addr(TestDevice& d) { return d.node->endpoint.node_addr(); }
  static std::string ticket(TestDevice& d) { return p2p::Ticket::format(addr(d)); }
  static Json device_entry(TestDevice& d, std::string app = "veko") {
    return Json{{"id", id_of(d)}, {"app", std::move(app)}, {"ticket", ticket(d)}};
  }
  static Json contact(std::string id, std::string nick, std::string key, Json devices) {
    return Json{{"id", std::move(id)}, {"nick", std::move(nick)}, {"state", "active"},
                {"key", std::move(key)}, {"devices", std::move(devices)}};
  }
  // A device key that no node answers for.
  static std::string nobody() { return p2p::SecretKey::generate().public_key().to_hex(); }

  // As if the device connector had just found the own device `id` on line (or not).
  static void mark_online(TestDevice& on, const std::string& id, bool online = true) {
    LinkCheckView v;
    v.online = online;
    v.checked_at = std::chrono::steady_clock::now();
    std::lock_guard lock(on.node->status_mu);
    on.node->status[id] = v;
  }

  void save_contacts(TestDevice& on, std::vector<Json> list) { ASSERT_OK(contacts_save(*on.node, ContactList(std::move(list)))); }

  Result<Json> ask(TestDevice& from, TestDevice& to, Json request) {
    return drive(box_holder_connection(from.node, addr(to), std::move(request)));
  }
  Result<Json> upload(TestDevice& from, TestDevice& to, const std::filesystem::path& path, std::string id,
                      std::string tag, uint64_t offset) {
    return drive(upload_once(from.node, addr(to), path, std::move(id), std::move(tag), offset));
  }

  static Json held(TestDevice& d) { return box_load(*d.node); }
  static std::string error_of(const Result<Json>& r) { return r ? std::string() : r.error().message(); }

  // The texts of the communication log, stamps cut off.
  static std::vector<std::string> log_with(TestDevice& d, std::string_view part) {
    std::vector<std::string> out;
    std::string all;
    if (std::filesystem::exists(d.data() / "comm.log")) all = read_file(d.data() / "comm.log");
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(at, end - at);
      if (line.find(part) != std::string::npos) out.push_back(line);
      at = end + 1;
    }
    return out;
  }
  // Moves the manual clock on by `step` each 10 ms of real time until `cond` holds.
  bool until(const std::function<bool()>& cond, std::chrono::seconds step = std::chrono::seconds(1), int limit = 3000) {
    for (int i = 0; i < limit; ++i) {
      if (cond()) return true;
      clock_->advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }
};

}  // namespace korvel::testing
