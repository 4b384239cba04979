/*
 * Answers a site's access question, lists sites, withdraws access, deletes a site's stored data,
 * and registers the bridge with the proxy. Access lives in the node's `tarni.sites` under
 * `tarni_mu`; open questions and refusals live in SitesState, each under its own mutex. An answer
 * first takes its question out of the state, then records the outcome, and only then wakes the
 * waiting requests. A change of access or a completed erasure also sends the UI a freshly built
 * listing.
 */
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/link/node.h"
#include "core/link/tarni.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/typed_command.h"
#include "features/cloud/cloud.h"
#include "features/proxy/proxy.h"
#include "features/sites/sites.h"
#include "features/sites/sites_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

struct SiteAnswerArgs {
  bool allow = false;
  bool dismissed = false;
  uint64_t id = 0;
  static constexpr auto fields() {
    return std::tuple{arg::flag("allow", false, &SiteAnswerArgs::allow),
                      arg::flag("dismissed", false, &SiteAnswerArgs::dismissed),
                      arg::count("id", 0, &SiteAnswerArgs::id)};
  }
};

struct SiteArgs {
  std::string site;
  static constexpr auto fields() { return std::tuple{arg::text("site", &SiteArgs::site)}; }
};

Result<std::string> site_of_text(std::string_view text) {
  auto site = parse_dht_site_url(fmt::format("http://{}", text));
  if (!site) return fail(Error(ErrorKind::kInvalid, std::string(kNotDhtSiteText)));
  return *site;
}

// `allow` outranks `dismissed`, and with neither flag the answer is a denial: allow=true with
// dismissed=true gives kAllow, while an `id` alone gives kDeny. The command succeeds even when no
// open question has that id.
Status handle_site_answer(CommandCall& call, const SiteAnswerArgs& a) {
  Link node = TRY(command_node(call));
  SiteAnswer answer = SiteAnswer::kDeny;
  if (a.allow) {
    answer = SiteAnswer::kAllow;
  } else if (a.dismissed) {
    answer = SiteAnswer::kDismiss;
  }
  tarni_site_answer(*node, a.id, answer);
  return {};
}

Status handle_tarni_sites(CommandCall& call) {
  Link node = TRY(command_node(call));
  call.emit(sites_list_json(*node));
  return {};
}

Status handle_tarni_site_revoke(CommandCall& call, const SiteArgs& a) {
  Link node = TRY(command_node(call));
  return tarni_site_revoke(*node, a.site);
}

// Deletes the site's data only; its access permission stays as it was.
Status handle_tarni_site_clear(CommandCall& call, const SiteArgs& a) {
  Link node = TRY(command_node(call));
  return tarni_site_erase(*node, a.site);
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<SiteAnswerArgs, handle_site_answer>("site_answer", kBoth, kSilent),
      {"tarni_sites", kBoth, kShort, {}, handle_tarni_sites},
      typed_row<SiteArgs, handle_tarni_site_revoke>("tarni_site_revoke", kBoth, kShort),
      typed_row<SiteArgs, handle_tarni_site_clear>("tarni_site_clear", kBoth, kShort),
  };
}

// Takes the node by value: the task may outlive the caller's handle.
asio::awaitable<Status> serve_tarni(Link node, asio::ip::tcp::socket stream, std::string host, uint16_t) {
  co_await tarni_bridge_serve(node, std::move(stream), std::move(host));
  co_return Status{};
}

class SitesListing final : public SiteListing {
 public:
  Json event(LinkNode& node) const override { return sites_list_json(node); }
};

class SitesFeature final : public Feature {
 public:
  std::string_view name() const override { return "sites"; }
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<SitesState>());
    setup.publish<SiteListing>(std::make_shared<SitesListing>());
    // The proxy is looked up in the build step rather than during attach. On a node without a
    // ProxyApi the handler is simply not added, and the commands remain available.
    setup.on_build([](const Link& node) {
      if (auto* proxy = node->published<ProxyApi>()) proxy->add("tarni", serve_tarni);
    });
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> sites_feature() { return std::make_shared<SitesFeature>(); }

SitesState& sites_state(LinkNode& node) { return node.feature<SitesState>(); }
SiteLimits& sites_limits(LinkNode& node) { return sites_state(node).limits; }

// An entry may exist with the value false, which is what a revocation writes, so finding the site
// is not enough. The lock covers both the lookup and the read of the value.
bool tarni_site_allowed(LinkNode& node, std::string_view site) {
  std::lock_guard lock(node.tarni_mu);
  auto it = node.tarni.sites.find(std::string(site));
  return it != node.tarni.sites.end() && it->second.value;
}

// Withdrawing access stores false under the site instead of removing its entry. Call it without
// `tarni_mu` held: building the listing for the event locks that mutex itself.
void tarni_site_set_access(LinkNode& node, std::string_view site, bool allowed) {
  const std::string key(site);
  tarni_change(node, [&](TarniSettings& record, std::string_view me, uint64_t now) {
    return lww_set_in(record.sites, key, allowed, me, now);
  });
  emit_ui_event(node, sites_list_json(node));
}

// Closes one question. A dismissal changes neither the access record nor `denied`; it only wakes
// the waiters. The mutexes are taken one after another, never nested.
void tarni_site_answer(LinkNode& node, uint64_t id, SiteAnswer answer) {
  SitesState& state = sites_state(node);
  std::string site;
  SiteAsk ask;
  {
    std::lock_guard lock(state.asks_mu);
    // Questions are keyed by site, so an id needs a scan. Removing the entry under the same lock
    // means a repeated answer with this id finds nothing and returns, and `answer` is set once.
    auto it = std::find_if(state.asks.begin(), state.asks.end(), [&](const auto& e) { return e.second.id == id; });
    if (it == state.asks.end()) return;
    site = it->first;
    ask = std::move(it->second);
    state.asks.erase(it);
  }
  if (answer == SiteAnswer::kAllow) {
    {
      std::lock_guard lock(state.denied_mu);
      state.denied.erase(site);
    }
    tarni_site_set_access(node, site, true);
    node.env->journal("security", fmt::format("{}: разрешён доступ к Облаку", site), "мост «сайт ↔ Облако»");
  } else if (answer == SiteAnswer::kDeny) {
    {
      std::lock_guard lock(state.denied_mu);
      state.denied.insert(site);
    }
    node.env->journal("security", fmt::format("{}: доступ к Облаку не разрешён", site), "");
  }
  // Must stay last: a request woken here may look at the access record or `denied` at once and has
  // to find the new outcome there.
  ask.answer->set(answer);
}

Status tarni_site_revoke(LinkNode& node, std::string_view text) {
  const std::string site = TRY(site_of_text(text));
  tarni_site_set_access(node, site, false);
  node.env->journal("security", fmt::format("{}: доступ к Облаку отозван", site), "");
  return {};
}

// Needs an open vault. A failed erase returns before the journal entry, the event and the drain,
// so none of them reports a deletion that did not happen. The node must be owned by a shared_ptr,
// because the drain task is given one.
Status tarni_site_erase(LinkNode& node, std::string_view text) {
  const std::string site = TRY(site_of_text(text));
  if (!vault_is_open(*node.vault)) return fail(vault_closed_error());
  const uint64_t count = TRY(vault_site_erase(*node.vault, site));
  node.env->journal("cloud", fmt::format("{}: данные сайта в Облаке удалены", site),
                    fmt::format("объектов: {}", count));
  emit_ui_event(node, sites_list_json(node));
  tarni_bridge_spawn_drain(node.shared_from_this());
  return {};
}

// Lists the union of allowed sites and sites with a stored area, in name order. With {a, b}
// allowed and areas for {b, c}, the items are a, b and c: a has an empty sum and c has
// allowed=false. A revoked site therefore stays listed while its area exists. The allowed names
// are copied first, so `tarni_mu` is not held during the vault calls.
Json sites_list_json(LinkNode& node) {
  std::set<std::string> allowed;
  {
    std::lock_guard lock(node.tarni_mu);
    for (const auto& [site, reg] : node.tarni.sites) {
      if (reg.value) allowed.insert(site);
    }
  }
  // Read once so that all items agree. With the vault closed, "bytes" is null rather than a
  // number, while "count" is still given.
  const bool open = vault_is_open(*node.vault);
  std::map<std::string, AreaSum> areas;
  for (auto& [name, sum] : vault_areas_list(*node.vault)) areas[name] = sum;
  std::set<std::string> names = allowed;
  for (const auto& [name, sum] : areas) names.insert(name);
  Json items = Json::array();
  for (const std::string& name : names) {
    auto it = areas.find(name);
    const AreaSum sum = it == areas.end() ? AreaSum{} : it->second;
    items.push_back(Json{{"site", name},
                         {"allowed", allowed.contains(name)},
                         {"bytes", open ? Json(sum.bytes) : Json(nullptr)},
                         {"count", sum.count}});
  }
  return Json{{"type", "tarni_sites"}, {"items", std::move(items)}, {"quota", kSiteAreaQuota}};
}

// Does nothing on a node where no CloudApi is published.
void tarni_bridge_spawn_drain(const Link& node) {
  if (const auto* cloud = node->published<CloudApi>()) spawn(node->executor, cloud->drain(node), "tarni-bridge drain");
}

}  // namespace korvel
