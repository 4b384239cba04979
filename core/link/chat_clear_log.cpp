/*
 * Runs a caller's clear and then its logger; both are passed in, so the order is the only logic
 * here.
 */
#include "core/link/chat_clear_log.h"

#include "base/utf8.h"

namespace korvel {

Status chat_clear_logged(std::string_view conversation_id, const std::function<Status(std::string_view)>& clear,
                         const std::function<void(std::string_view)>& comm_log) {
  if (auto st = clear(conversation_id); !st) return st;
  comm_log(utf8_cut(conversation_id, 10) + "…: переписка очищена");
  return {};
}

}  // namespace korvel
