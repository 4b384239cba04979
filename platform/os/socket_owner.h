// Who owns the far end of a loopback TCP connection: the user of the socket at the other
// end. The system form reads /proc/net/tcp and /proc/net/tcp6 (Linux): the row of exactly
// that connection's other end, else, when the kernel hides it, the listening row on the
// peer's port (a listener of another user wins over one of ours). MemorySocketOwners is
// the stand-in for tests.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace korvel {

struct PeerOwner {
  uint16_t peer_port = 0;
  std::optional<uid_t> uid;  // nothing when no row names it
};

class SocketOwners {
 public:
  virtual ~SocketOwners() = default;
  // For the connected stream `fd`: fails when its addresses cannot be read or it is not
  // an IPv4 connection («служба не на 127.0.0.1»).
  virtual Result<PeerOwner> peer_owner(int fd) const = 0;
};

class ProcNetSocketOwners final : public SocketOwners {
 public:
  Result<PeerOwner> peer_owner(int fd) const override;
};

// Owners by the peer's port, as set; the address checks are the real ones.
class MemorySocketOwners final : public SocketOwners {
 public:
  void set(uint16_t port, uid_t uid);
  Result<PeerOwner> peer_owner(int fd) const override;

 private:
  mutable std::mutex mu_;
  std::map<uint16_t, uid_t> owners_;
};

}  // namespace korvel
