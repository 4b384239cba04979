// A ts-mls group member in a node child process (ts_peer/peer.mjs), one JSON command
// per line each way. The peer's packages and the pinned node that runs it come from the
// cache that scripts/setup.sh --tests fills; a missing node or package is an error,
// never a skip.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvel::mls::testing {

class TsPeer {
 public:
  static Result<TsPeer> start();
  TsPeer(TsPeer&& o) noexcept;
  TsPeer& operator=(TsPeer&&) = delete;
  ~TsPeer();

  // Sends one command and waits (at most `limit`) for its answer; an answer with
  // "error" becomes an Error.
  Result<nlohmann::json> call(const nlohmann::json& command,
                              std::chrono::milliseconds limit = std::chrono::seconds(120));

 private:
  TsPeer() = default;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::filesystem::path dir_;
};

}  // namespace korvel::mls::testing
