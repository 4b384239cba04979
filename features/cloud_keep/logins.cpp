// The saved browser logins: list without passwords, delete, reveal after the PIN.
#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/sec.h"
#include "core/vault.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_keep/cloud_keep.h"
#include "features/security/security.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kLoginsDoc = "logins";

}  // namespace

std::string login_host(std::string_view origin) {
  std::string_view rest = origin;
  if (auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    host = close == std::string_view::npos ? std::string(rest) + "]" : std::string(rest.substr(0, close + 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  return ascii_lower(host);
}

Json logins_list_items(const std::vector<Login>& items) {
  std::vector<std::pair<std::string, const Login*>> order;
  order.reserve(items.size());
  for (const Login& l : items) order.emplace_back(login_host(l.origin), &l);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->username < b.second->username;
  });
  Json out = Json::array();
  for (const auto& [host, l] : order) {
    // "origin" stands beside "orig" for the page, which reads that name.
    out.push_back(Json{{"guid", l->guid}, {"host", host}, {"orig", l->origin}, {"origin", l->origin},
                       {"used", l->used}, {"username", l->username}});
  }
  return out;
}

Result<std::vector<Login>> tarni_logins_doc(LinkNode& node) {
  if (!cloud_ensure_open(node)) return fail(ErrorKind::kLocked, "{}", cloud_closed_reason(node));
  auto text = TRY(vault_doc_get(*node.vault, kLoginsDoc));
  if (!text) return std::vector<Login>{};
  Logins doc = TRY(logins_from_text(*text));
  return std::move(doc.items);
}

Json tarni_logins_list(LinkNode& node) {
  Json event{{"type", "tarni"}, {"kind", "logins"}};
  auto items = tarni_logins_doc(node);
  if (!items) {
    event["items"] = Json::array();
    event["error"] = fmt::format("{:#}", items.error());
    return event;
  }
  event["items"] = logins_list_items(*items);
  return event;
}

Status tarni_login_delete(LinkNode& node, std::string_view guid) {
  {
    std::lock_guard lock(cloud_keep_state(node).logins_mu);
    Logins doc{TRY(tarni_logins_doc(node))};
    if (!logins_remove(doc, guid)) return {};
    TRY(vault_doc_put(*node.vault, kLoginsDoc, logins_to_text(doc)));
  }
  node.env->journal("security", kLoginDeletedJournal, "");
  return {};
}

Result<Json> tarni_login_reveal(LinkNode& node, std::string_view guid, std::string_view pin) {
  if (sec_copy(node).pin_hash.empty()) return fail(ErrorKind::kDenied, "PIN не задан");
  Result<PinCheck> check = pin_attempt_answer(pin_counted_check(node, trim_unicode_space(pin)));
  if (!check) {
    node.env->journal("security", kLoginWrongPinJournal, "");
    return fail(std::move(check).error());
  }
  const std::vector<Login> items = TRY(tarni_logins_doc(node));
  for (const Login& l : items) {
    if (l.guid == guid) return Json{{"type", "tarni"}, {"kind", "login_password"}, {"guid", l.guid}, {"password", l.password}};
  }
  return fail(ErrorKind::kNotFound, "{}", kLoginNotFoundText);
}

}  // namespace korvel
