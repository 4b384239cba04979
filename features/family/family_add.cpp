// The family QR (showing it, reading it back) and the scanner's side of adding a relative:
// the local checks, the five check steps with the QR owner's device, the relation request
// and the "pending" member.
#include <algorithm>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/dropped.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
#include "features/cloud/cloud.h"
#include "features/family/family_internal.h"

namespace korvel::family {
namespace {

constexpr std::string_view kMarker = "?family=";
constexpr std::chrono::seconds kOnlineWait{15};
constexpr size_t kQrTicketAddrs = 4;

Json result_fail(std::string text) {
  return Json{{"type", "family_result"}, {"ok", false}, {"error", std::move(text)}};
}

// Counted against the limits: every record of that relation that is neither removed nor
// declined.
Status relation_limit(const std::vector<Json>& members, std::string_view relation) {
  // A record without a state counts too, and so does a pending one: three active wives and one
  // pending make four, and the next is refused. Relations not named here have no limit.
  size_t limit = 0;
  std::string_view text = "такой член семьи уже добавлен";
  if (relation == "father" || relation == "mother" || relation == "husband") {
    limit = 1;
  } else if (relation == "wife") {
    limit = 4;
    text = "жён не может быть больше четырёх";
  } else {
    return {};
  }
  const auto n = std::count_if(members.begin(), members.end(), [&](const Json& m) {
    auto s = text_of(m, "state");
    return text_of(m, "relation") == relation && s != "removed" && s != "declined";
  });
  if (static_cast<size_t>(n) >= limit) return fail(ErrorKind::kLimit, "{}", text);
  return {};
}

// Stores until when this device may not ask `device` again, replacing an earlier time. A failed
// read returns before the write, so the other bars are not overwritten by a fresh document.
Status block_put(LinkNode& node, std::string_view device, uint64_t retry_at) {
  FamilyState& st = family_state(node);
  std::lock_guard lock(st.lock);
  Json doc = TRY(kv_get(node, kBlockDoc));
  if (!doc.is_object()) doc = Json::object();
  doc["out:" + std::string(device)] = retry_at;
  return kv_put(node, kBlockDoc, doc);
}

// Adds the record at the end, which keeps the order of adding. Reading and writing back share one
// hold of the lock, or of two records added at once one could be lost.
Status members_append(LinkNode& node, Json record) {
  FamilyState& st = family_state(node);
  std::lock_guard lock(st.lock);
  std::vector<Json> items = items_of(TRY(kv_get(node, kMembersDoc)));
  items.push_back(std::move(record));
  return kv_put(node, kMembersDoc, items_doc(items));
}

// What local_checks hands to add_run: the user's own profile, the cleaned data entered about the
// relative, the user's gender, the gender the chosen relation implies, the parsed QR, and the time
// in Unix ms until which asking is barred (0 for no bar).
struct Local {
  Json own;
  Json identity;
  std::string gender;
  std::string relation_gender;
  QrText qr;
  uint64_t bar = 0;
};

// Everything that can be refused without the relative's device, done before any connection. It
// reads stored documents and therefore runs on the blocking pool, with its arguments passed by
// value.
Result<Local> local_checks(Link node, std::string code, std::string relation, Json entered, std::string lang) {
  Local l;
  TRY(relation_limit(members_load(*node), relation));
  l.own = TRY(profile_confirmed(*node));
  if (!lang.empty() && !is_lang_code(lang)) return fail(ErrorKind::kInvalid, "неизвестный язык");
  l.gender = text_or_empty(l.own, "gender");
  auto rg = relation_find(relation);
  if (!rg) return fail(ErrorKind::kInvalid, "выберите, кем приходится");
  l.relation_gender = *rg;
  // The relation must have a counterpart for the user's own gender, so the profile has to be read
  // before this check.
  if (!relation_inverse(relation, l.gender)) return fail(ErrorKind::kInvalid, "такое родство невозможно для вашего пола");
  l.identity = TRY(identity_clean(entered, node_today(*node)));
  l.qr = TRY(qr_parse(code));
  if (l.qr.addr.id.to_hex() == own_id(*node)) return fail(ErrorKind::kInvalid, "это ваш собственный QR");
  auto doc = kv_get(*node, kBlockDoc);
  // An unreadable document leaves the bar at 0 and the attempt goes on.
  if (doc) l.bar = uint_or_zero(*doc, "out:" + l.qr.addr.id.to_hex());
  return l;
}

// Unstored, the wait only ends sooner here: the other side keeps its own bar.
void block_put_ignored(Link node, std::string device, uint64_t retry_at) {
  drop_failure(*node->env, block_put(*node, device, retry_at),
               "Семья: пауза здесь кончится раньше, у той стороны своя");
}
Status members_append_job(Link node, Json record) { return members_append(*node, std::move(record)); }
void spread_job(Link node) { changed_spread(*node); }

// One exchange on its own stream of the open connection, within 20 s.
asio::awaitable<Result<Json>> step_exchange(p2p::Connection& conn, const Json& request) {
  // The lambda captures nothing and takes its arguments by value, so the coroutine owns its
  // connection handle and request and depends on no caller's variable while it waits.
  auto run = [](p2p::Connection c, Json req) -> asio::awaitable<Result<Json>> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return fail(std::move(bi).error());
    auto r1_ = co_await send_json(bi->first, req);
    if (!r1_) co_return fail(std::move(r1_).error());
    // Finishing the sending side marks the end of the request; the answer comes back on the other
    // half of the same stream.
    if (Status fin = bi->first.finish(); !fin) co_return fail(std::move(fin).error());
    co_return co_await recv_json(bi->second, kFamilyFrameMax);
  };
  // One limit covers opening the stream, sending and receiving together, not each of them.
  auto r = co_await with_timeout(run(conn, request), kExchangeLimit);
  if (!r && r.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "устройство родственника не ответило");
  co_return r;
}

}  // namespace

// Splits "<ticket>?family=<32 hex digits>" at the marker. Text without the marker is no family QR
// at all; with it, a bad ticket or a bad code is reported as a damaged one. The code is returned
// in lower case, the form in which qr_task makes it.
Result<QrText> qr_parse(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  const size_t at = s.find(kMarker);
  if (at == std::string_view::npos) return fail(ErrorKind::kInvalid, "это не семейный QR");
  auto addr = p2p::Ticket::parse(s.substr(0, at));
  std::string code(trim_unicode_space(s.substr(at + kMarker.size())));
  if (!addr || !is_hex(code, 32)) return fail(ErrorKind::kInvalid, "семейный QR повреждён");
  std::transform(code.begin(), code.end(), code.begin(), [](char c) { return c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c; });
  return QrText{std::move(*addr), std::move(code)};
}

// Makes a fresh offer and shows it as a QR. It needs a confirmed profile. The result of waiting
// for the endpoint is not looked at, so the QR is made from whatever addresses are known by then.
asio::awaitable<void> qr_task(Link node) {
  auto own = co_await run_blocking([](Link n) { return profile_confirmed(*n); }, node);
  if (!own) {
    emit_error(*node, own.error().long_text());
    co_return;
  }
  p2p::Endpoint endpoint = node->endpoint;
  (void)co_await endpoint.wait_online(kOnlineWait);
  // 16 bytes become 32 hex digits, exactly the length qr_parse demands.
  std::array<uint8_t, 16> raw{};
  random_bytes(raw);
  const std::string code = hex_encode(raw);
  {
    FamilyState& st = family_state(*node);
    std::lock_guard lock(st.offer_mu);
    // The offer is in place before the QR appears, so a quick scan finds it. It overwrites the one
    // before: only the latest code is on offer.
    st.offer = QrOffer{code, "", "", node->clock->mono_now(), 0};
  }
  p2p::NodeAddr addr = endpoint.node_addr();
  // Only the first four direct addresses go into the QR, which keeps its text short; the others
  // are dropped.
  if (addr.direct.size() > kQrTicketAddrs) addr.direct.resize(kQrTicketAddrs);
  const std::string text = fmt::format("{}{}{}", p2p::Ticket::format(addr), kMarker, code);
  auto svg = qr_svg(text);
  if (!svg) {
    emit_error(*node, fmt::format("QR: {}", svg.error().message()));
    co_return;
  }
  emit_ui_event(*node, Json{{"type", "family_qr"}, {"code", text}, {"svg", *svg}, {"ttl", kOfferLife.count()}});
}

// Runs the scanner's side from the local checks to the stored "pending" member. An outcome the
// page must tell apart (barred, wrong language, no match) comes back as a result with "ok" false
// and extra fields; other failures come back as an Error, which add_task turns into a plain failed
// result.
asio::awaitable<Result<Json>> add_run(Link node, std::string code, std::string relation, Json entered, std::string lang) {
  lang = std::string(trim_unicode_space(lang));
  auto r2_ = co_await run_blocking(local_checks, node, code, relation, entered, lang);
  if (!r2_) co_return fail(std::move(r2_).error());
  Local l = std::move(*r2_);
  const std::string owner = l.qr.addr.id.to_hex();
  // A bar still running ends the attempt here, without any traffic. The stored time itself is
  // already free: with a bar until 5000, 4999 is refused and 5000 goes on.
  if (link_now_ms(*node) < l.bar) {
    co_return Json{{"type", "family_result"}, {"ok", false}, {"refused", true}, {"retry_at", l.bar},
                   {"error", "следующая попытка — позже"}};
  }
  // Marked, so that the page takes this progress notice away with the result.
  emit_toast(*node, "Проверяю данные…", "family_add");
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "режим невидимки — связи с устройствами нет");
  p2p::Endpoint endpoint = node->endpoint;
  auto conn = co_await with_timeout(endpoint.connect(l.qr.addr, std::string(kFamilyAlpn)), kExchangeLimit);
  if (!conn) {
    if (conn.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "устройство родственника не ответило");
    co_return fail(ErrorKind::kClosed, "нет связи с устройством родственника: {}", conn.error().long_text());
  }
  p2p::Connection c = std::move(*conn);
  // The order is part of the exchange: step n sends values[n - 1], so step 1 is the relation, 2
  // the birth date, 3 the surname, 4 the name and 5 the birth place.
  const std::vector<std::string> values{relation, text_or_empty(l.identity, "birth_date"),
                                        text_or_empty(l.identity, "surname"), text_or_empty(l.identity, "name"),
                                        text_or_empty(l.identity, "birth_place")};
  bool matched = true;
  for (uint64_t step = 1; step <= 5; ++step) {
    Json req{{"t", "check"}, {"key", l.qr.code}, {"step", step}, {"value", values[step - 1]}, {"gender", l.gender}};
    if (!lang.empty()) req["lang"] = lang;
    auto r3_ = co_await step_exchange(c, req);
    if (!r3_) co_return fail(std::move(r3_).error());
    Json answer = std::move(*r3_);
    if (auto e = text_of(answer, "error")) {
      std::string text = peer_text(*e, 400);
      // Looked at before "retry_at", so a wrong language stores no bar here and the user can try
      // again.
      if (field_or_null(answer, "lang") == Json(false)) {
        co_return Json{{"type", "family_result"}, {"ok", false}, {"wrong_lang", true}, {"error", text}};
      }
      if (auto r = uint_of(answer, "retry_at")) {
        co_await run_blocking(block_put_ignored, node, owner, *r);
        co_return Json{{"type", "family_result"}, {"ok", false}, {"refused", true}, {"retry_at", *r}, {"error", text}};
      }
      co_return fail(ErrorKind::kRefused, "{}", text);
    }
    // Only a literal true passes; an answer without "match" counts as a mismatch.
    if (field_or_null(answer, "match") == Json(true)) continue;
    // The first two steps are decisive, the rest are not. A surname that differs at step 3 ends
    // the checks, steps 4 and 5 are never sent, and the request still goes out with `matched`
    // false for the page to show.
    if (step >= 3) {
      matched = false;
      break;
    }
    // The time given by the other side wins; without one the bar is counted from this node's own
    // clock.
    const uint64_t r = uint_of(answer, "retry_at").value_or(link_now_ms(*node) + kBarMs);
    co_await run_blocking(block_put_ignored, node, owner, r);
    const std::string msg = step == 1 ? "родство (или пол) не совпало" : "дата рождения не совпала";
    node->env->journal("comm", fmt::format("Член семьи не добавлен: {}", msg), "следующая попытка — через час");
    co_return Json{{"type", "family_result"}, {"ok", false},  {"refused", true},
                   {"step", step},            {"retry_at", r}, {"error", msg}};
  }
  Json req{{"t", "request"}, {"key", l.qr.code}, {"relation", relation}, {"entered", l.identity},
           {"profile", l.own}, {"ticket", own_ticket(*node)}};
  if (!lang.empty()) req["lang"] = lang;
  auto r4_ = co_await step_exchange(c, req);
  if (!r4_) co_return fail(std::move(r4_).error());
  Json answer = std::move(*r4_);
  c.close(0, "done");
  if (auto e = text_of(answer, "error")) co_return fail(ErrorKind::kRefused, "{}", peer_text(*e, 400));
  const uint64_t now = link_now_ms(*node);
  // Until the relative's own profile is known, the entered data stands in for it, with the gender
  // taken from the relation. The same data is kept apart under "entered".
  Json profile = l.identity;
  profile["gender"] = l.relation_gender;
  Json record{{"key", l.qr.code},  {"state", "pending"},  {"relation", relation},
              {"profile", profile}, {"entered", l.identity}, {"lang", lang},
              {"endpoint", owner},  {"ticket", p2p::Ticket::format(l.qr.addr)},
              {"added", now},       {"ts", now}};
  // Stored only after the other device has taken the request without an error, so a refused
  // request leaves no pending member behind.
  auto r5_ = co_await run_blocking(members_append_job, node, std::move(record));
  if (!r5_) co_return fail(std::move(r5_).error());
  const std::string name = text_or_empty(l.identity, "name") + " " + text_or_empty(l.identity, "surname");
  node->env->journal("comm", fmt::format("Запрос родства: {}", name), "ждёт подтверждения родственника");
  // Comes after the append, so that the new record is already stored when the change is passed on.
  co_await run_blocking(spread_job, node);
  co_return Json{{"type", "family_result"}, {"ok", true}, {"matched", matched}, {"name", name}};
}

// Ends each attempt with exactly one "family_result" event, whether add_run gives a result or an
// error. The log gets the error in its detailed form.
asio::awaitable<void> add_task(Link node, std::string code, std::string relation, Json entered, std::string lang) {
  auto r = co_await add_run(node, std::move(code), std::move(relation), std::move(entered), std::move(lang));
  if (!r) {
    node->env->log(fmt::format("family: член семьи не добавлен: {:#}", r.error()));
    emit_ui_event(*node, result_fail(r.error().long_text()));
    co_return;
  }
  emit_ui_event(*node, std::move(*r));
}

}  // namespace korvel::family
