// The pass rules over one pass and one instant, on the device's local time; the speed
// buckets; the tunnel's address rule.
#include <time.h>

#include <algorithm>

#include "base/utf8.h"
#include "features/gateway/gateway_internal.h"

namespace korvel::gw {
namespace {

using Json = nlohmann::json;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t days_from_civil(LocalDate d) {
  int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (d.month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

LocalDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return LocalDate{static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0)), month, day};
}

bool slot_admits(const Slot& slot, const LocalTime& now) {
  auto from = gw_schedule_slot(slot.from);
  auto to = gw_schedule_slot(slot.to);
  if (!from || !to) return false;
  const auto has = [&slot](int day) { return std::find(slot.days.begin(), slot.days.end(), day) != slot.days.end(); };
  const uint32_t m = static_cast<uint32_t>(now.minute);
  const int today = now.weekday;
  const int yesterday = today == 1 ? 7 : today - 1;
  if (*from < *to) return has(today) && *from <= m && m < *to;
  // Over midnight: the part after midnight belongs to the day the slot began on.
  return (has(today) && m >= *from) || (has(yesterday) && m < *to);
}

Json plain(const nlohmann::ordered_json& v) { return Json(v); }

}  // namespace

LocalTime local_time(uint64_t ms) {
  tzset();
  const time_t t = static_cast<time_t>(ms / 1000);
  tm lt{};
  localtime_r(&t, &lt);
  return LocalTime{LocalDate{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday}, lt.tm_wday == 0 ? 7 : lt.tm_wday,
                   lt.tm_hour * 60 + lt.tm_min};
}

LocalDate date_add(LocalDate date, int days) { return civil_from_days(days_from_civil(date) + days); }

uint64_t local_midnight_ms(LocalDate date) {
  tzset();
  std::optional<time_t> best;
  // Asked as standard and as summer time too: where midnight comes twice, both answer
  // and the earlier one is taken.
  for (int dst : {-1, 0, 1}) {
    tm c{};
    c.tm_year = date.year - 1900;
    c.tm_mon = date.month - 1;
    c.tm_mday = date.day;
    c.tm_isdst = dst;
    const time_t r = mktime(&c);
    if (r == static_cast<time_t>(-1)) continue;
    tm back{};
    localtime_r(&r, &back);
    if (back.tm_year + 1900 == date.year && back.tm_mon + 1 == date.month && back.tm_mday == date.day &&
        back.tm_hour == 0 && back.tm_min == 0 && back.tm_sec == 0) {
      best = best ? std::min(*best, r) : r;
    }
  }
  // The clocks jumped over midnight: the date has no midnight, and no instant stands for it.
  if (!best) return 0;
  return *best < 0 ? 0 : static_cast<uint64_t>(*best) * 1000;
}

std::optional<std::string> pass_state_text(const Pass& pass, bool serving, uint64_t now) {
  if (!serving) return "шлюз выключен";
  if (pass.paused) return "пропуск приостановлен";
  if (pass.valid.from && now < *pass.valid.from) return "пропуск ещё не начал действовать";
  if (pass.valid.to && now >= *pass.valid.to) return "срок пропуска истёк";
  if (!pass.schedule.empty()) {
    const LocalTime lt = local_time(now);
    if (std::none_of(pass.schedule.begin(), pass.schedule.end(), [&](const Slot& s) { return slot_admits(s, lt); })) {
      return "вне расписания";
    }
  }
  if (pass.traffic.limit_bytes && pass.used_down + pass.used_up >= *pass.traffic.limit_bytes) {
    return "лимит трафика исчерпан";
  }
  return std::nullopt;
}

bool period_roll(Pass& pass, uint64_t now) {
  uint64_t start = 0;
  const std::string& p = pass.traffic.period;
  if (p == "day" || p == "week" || p == "month") {
    const LocalTime lt = local_time(now);
    LocalDate first = lt.date;
    if (p == "week") first = date_add(lt.date, -(lt.weekday - 1));
    if (p == "month") first.day = 1;
    start = local_midnight_ms(first);
  }
  if (start == pass.period_start) return false;
  pass.period_start = start;
  pass.used_down = 0;
  pass.used_up = 0;
  return true;
}

uint64_t period_ends(std::string_view period, uint64_t now) {
  if (period != "day" && period != "week" && period != "month") return 0;
  const LocalTime lt = local_time(now);
  LocalDate next = lt.date;
  if (period == "day") next = date_add(lt.date, 1);
  if (period == "week") next = date_add(lt.date, 8 - lt.weekday);
  if (period == "month") next = lt.date.month == 12 ? LocalDate{lt.date.year + 1, 1, 1} : LocalDate{lt.date.year, lt.date.month + 1, 1};
  return local_midnight_ms(next);
}

Json pass_public(const Pass& pass, std::string_view host_name) {
  Json schedule = Json::array();
  for (const Slot& s : pass.schedule) schedule.push_back(plain(to_json(s)));
  return Json{{"id", pass.id},
              {"host_name", std::string(host_name)},
              {"devices", plain(to_json(pass.devices))},
              {"traffic", plain(to_json(pass.traffic))},
              {"speed", plain(to_json(pass.speed))},
              {"valid", plain(to_json(pass.valid))},
              {"schedule", std::move(schedule)},
              {"tz", pass.tz},
              {"paused", pass.paused}};
}

std::string joined_display_name(const Joined& j) {
  if (j.pass.is_object()) {
    auto it = j.pass.find("host_name");
    if (it != j.pass.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return utf8_cut(j.host, 10) + "…";
}

std::string guest_display_name(const GuestDev& g) { return g.name.empty() ? utf8_cut(g.id, 10) + "…" : g.name; }

// ---- buckets ------------------------------------------------------------------------------------

void bucket_set_rate(RateBucket& b, uint64_t rate) {
  if (b.rate == rate) return;
  b.rate = rate;
  b.tokens = static_cast<double>(rate);
  b.last.reset();
}

MonoDuration bucket_take(RateBucket& b, uint64_t n, MonoTime now) {
  if (b.rate == 0) return MonoDuration::zero();
  const double rate = static_cast<double>(b.rate);
  if (b.last) {
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - *b.last).count());
    b.tokens = std::min(b.tokens + elapsed * rate, rate);
  }
  b.last = now;
  b.tokens -= static_cast<double>(n);
  if (b.tokens >= 0) return MonoDuration::zero();
  return std::chrono::duration_cast<MonoDuration>(std::chrono::duration<double>(-b.tokens / rate));
}

// ---- tunnel targets -----------------------------------------------------------------------------

bool target_allowed(const asio::ip::address& a, bool loopback) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    if (b[0] == 127) return loopback;
    if (b[0] == 0 || b[0] == 10 || b[0] >= 224) return false;  // this network, private, multicast, reserved, broadcast
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;  // shared address space
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
  }
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_loopback()) return loopback;
  if (v6.is_unspecified() || v6.is_v4_mapped() || v6.is_multicast() || v6.is_link_local()) return false;
  const auto b = v6.to_bytes();
  if ((b[0] & 0xFE) == 0xFC) return false;  // unique local
  return true;
}

}  // namespace korvel::gw
