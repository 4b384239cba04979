// The request kinds of "korvel/link/1" that one node serves.
//
// Every node has its own table: it starts with the kernel's own kinds, link start gives
// them the kernel's handlers and adds the kinds its features register, each with the
// sender and stealth rules its feature declares; so two nodes in one process may serve a
// kind differently. A kind that is declared but not served answers like an unknown kind.
// The table lock is held only to copy or replace one row.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// Who may send a kind (outside stealth mode). kOwn, the default (and the zero value, so
// that a row built without naming it stays closed): a paired own device whose record is
// not a tombstone. kAny: any peer; only the kinds of pairing, family relay and the
// stealth lift handshake, which a test pins.
enum class KindSender { kOwn, kAny };

// One request as a handler sees it. The stream halves are the request's own: a kind with
// its own byte exchange reads what follows the request from `recv`, or writes its answer
// and raw bytes itself on `send` and then sets `answered`. A handler that fails with
// `answered` set ends the request without an answer, and the request task logs the failure.
struct LinkRequest {
  Link node;
  std::string peer;    // the requesting device's id, 64 lower-case hex
  nlohmann::json req;  // the request value (not always an object)
  std::string kind;
  p2p::SendStream& send;
  p2p::RecvStream& recv;
  bool answered = false;
  bool removed = false;  // refused as a removed device: it is told so once it took the answer
  std::optional<Error> failure;  // the handler's failure once `answered` was set
};

// Returns the answer object; a failure is answered {"error": its full text}.
using LinkKindHandler = std::function<asio::awaitable<Result<nlohmann::json>>(LinkRequest& request)>;

struct LinkKind {
  std::string name;
  KindSender sender = KindSender::kOwn;
  // Served from an own device while this device is in stealth mode, and sent to an own
  // device recorded in stealth mode.
  bool open_in_stealth = false;
  LinkKindHandler handler;  // empty: declared, not served by this build
  // Sent while this device itself is in stealth mode.
  bool sent_in_stealth = false;
};

class LinkKinds {
 public:
  // The kernel's own kinds, none served yet.
  LinkKinds();

  // A copy of the table.
  std::vector<LinkKind> list() const;
  // A copy of the row of `name` (exact, case-sensitive), so that its handler runs without
  // the lock.
  std::optional<LinkKind> find(std::string_view name) const;
  // Replaces the handler of a listed kind; false for a name the table does not list. An
  // empty handler restores "not served".
  bool set(std::string_view name, LinkKindHandler handler);
  // Adds a kind with its rules (kOwn unless the row says otherwise) and handler. Fails when the name is listed already, so two
  // registrations of one kind stop link start.
  Status add(LinkKind kind);

 private:
  mutable std::mutex mu_;
  std::vector<LinkKind> kinds_;
};

}  // namespace korvel
