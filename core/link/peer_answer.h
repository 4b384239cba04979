// The failure an answer's "error" stands for, and the answer a failure makes: one form for
// the clients and servers of every peer protocol.
//
// A failure reaches a peer as {"error": its top line}; where callers act on a failure, the
// server adds a stable "code" beside the text, which older peers neither send nor read. A
// decision reads the code (Error::code()), never the text, which is for people and may
// change. Peers that predate the codes (older versions, the phone app) send only the texts
// their protocol fixes on the wire; answer_error() gives those the code they stand for, in
// this one place, so that nothing past it reads a peer's words. The codes are listed here
// and, per protocol, in core/link/peer_edge.h.
//
// Thread safety: plain functions.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvel {

// The server does not know the request's kind: the peer runs an older version.
inline constexpr std::string_view kCodeUnknownRequest = "unknown_request";

// «неизвестный запрос «kind»» (the kind cleaned, at most 64 characters), kind kInvalid,
// code unknown_request.
Error unknown_request(std::string_view kind);

// {"error": e.message()}, with "code" when `e` has one.
nlohmann::json error_answer_of(const Error& e);

// A text that a protocol fixes on the wire for a failure, and its code: an answer without
// "code" whose error holds `text` (older peers put words around it, «отказ: …») carries `code`.
struct FixedText {
  std::string_view text;
  std::string_view code;
};

// The answer's "error", when it is a text, as a failure of kind kRefused (the other side
// answered) with its code: the answer's "code" when it carries one, else the code of the
// protocol's fixed text it holds (`fixed`, then «неизвестный запрос»); nullopt for any
// other answer.
std::optional<Error> answer_error(const nlohmann::json& answer, std::span<const FixedText> fixed = {});

}  // namespace korvel
