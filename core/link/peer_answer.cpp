#include "core/link/peer_answer.h"

#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"

namespace korvel {

namespace {

// How much of an unknown kind the answer quotes back.
constexpr std::size_t kKindEchoMax = 64;

// The shared wire text of an unknown kind, which every protocol's server writes.
constexpr FixedText kUnknownRequestText{"неизвестный запрос", kCodeUnknownRequest};

// The one reader of peers' words: older peers give text only.
std::string_view fixed_code(std::string_view text, std::span<const FixedText> fixed) {
  for (const FixedText& f : fixed) {
    if (text.find(f.text) != std::string_view::npos) return f.code;
  }
  return text.find(kUnknownRequestText.text) != std::string_view::npos ? kUnknownRequestText.code : std::string_view();
}

}  // namespace

Error unknown_request(std::string_view kind) {
  return Error::make(ErrorKind::kInvalid, "{} «{}»", kUnknownRequestText.text, clean_peer_text(kind, kKindEchoMax))
      .with_code(std::string(kCodeUnknownRequest));
}

nlohmann::json error_answer_of(const Error& e) {
  nlohmann::json out{{"error", e.message()}};
  if (!e.code().empty()) out["code"] = e.code();
  return out;
}

std::optional<Error> answer_error(const nlohmann::json& answer, std::span<const FixedText> fixed) {
  auto text = json::member_as<std::string>(answer, "error");
  if (!text) return std::nullopt;
  std::string code = json::member_as<std::string>(answer, "code").value_or(std::string(fixed_code(*text, fixed)));
  return Error(ErrorKind::kRefused, std::move(*text)).with_code(std::move(code));
}

}  // namespace korvel
