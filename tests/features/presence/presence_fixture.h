// The postman's fixture (a real node "Анна" on the manual clock, the contact "boris"
// whose device is a scripted "korvel/chat/1" peer) with what the presence tests read:
// the presence table, the "comm_devices" events and the "here" requests a peer got.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "features/presence/presence_internal.h"
#include "tests/features/delivery/postman_fixture.h"

namespace korvel::testing {

class PresenceFixture : public PostmanFixture {
 protected:
  ChatPeer& another_peer() {
    extra_peers_.push_back(std::make_unique<ChatPeer>(*rt_));
    return *extra_peers_.back();
  }
  // Saves "boris" in state_ (see there) with these devices (the peer's by default) and
  // returns the record.
  Json add_contact(Json devices = nullptr, Json extra = Json::object()) {
    if (!extra.contains("state")) extra["state"] = state_;
    PostmanFixture::add_contact(std::move(devices), std::move(extra));
    auto list = contacts_load(node());
    return list && !list->empty() ? list->front() : Json();
  }
  // Moves the clock on by `s` seconds, one second at a time, letting the tasks run.
  void pass(int s) {
    for (int i = 0; i < s; ++i) {
      clock_->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }
  std::optional<PresenceEntry> entry(const std::string& device) {
    PresenceState& st = presence_state(node());
    std::lock_guard lock(st.table_mu);
    auto it = st.table.find(device);
    if (it == st.table.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Json> views() { return a_->events->of("comm_devices"); }
  static size_t heres_to(const ChatPeer& p) {
    size_t n = 0;
    for (const Json& r : p.requests()) n += r.value("t", "") == "here";
    return n;
  }

  // The state of the contact add_contact saves. One not yet accepted ("pending") gets
  // neither the presence task's pings nor the announcements, so that only the probes
  // under test reach its devices while the clock moves.
  std::string state_ = "active";
};

}  // namespace korvel::testing
