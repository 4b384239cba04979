// Two people, each on a korvel-server of their own on 127.0.0.1, made contacts by the QR
// flow: A («Алик», "alik") and B («Борис», "boris").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/profiles.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

// Two people on servers of their own, made contacts by the QR flow: A («Алик», "alik")
// and B («Борис», "boris").
struct TwoPeople {
  ServerDevice a, b;
  std::optional<ApiClient> api_a, api_b;
  explicit TwoPeople(const testing::TempDir& tmp, std::vector<std::string> env_a = {}, std::vector<std::string> env_b = {})
      : a(tmp, "a", std::move(env_a), false), b(tmp, "b", std::move(env_b), false) {}

  void connect() {
    ASSERT_TRUE(a.wait_online());
    ASSERT_TRUE(b.wait_online());
    auto ca = ApiClient::connect(a.dir());
    auto cb = ApiClient::connect(b.dir());
    ASSERT_OK(ca);
    ASSERT_OK(cb);
    api_a.emplace(std::move(*ca));
    api_b.emplace(std::move(*cb));
  }
  void reconnect_b() {
    ASSERT_TRUE(b.wait_online());
    auto cb = ApiClient::connect(b.dir());
    ASSERT_OK(cb);
    api_b.emplace(std::move(*cb));
  }
  void make_contacts() {
    connect();
    ASSERT_TRUE(api_a->call(profile_put("alik", "Алик"), "comm_saved"));
    ASSERT_TRUE(api_b->call(profile_put("boris", "Борис"), "comm_saved"));
    auto qr = api_a->call({{"type", "comm_qr"}}, "comm_qr", std::chrono::seconds(30));
    ASSERT_TRUE(qr) << a.program().err();
    ASSERT_OK(api_b->send({{"type", "comm_add"}, {"code", (*qr)["code"]}}));
    auto request = api_a->wait_event("comm_request", std::chrono::seconds(60));
    ASSERT_TRUE(request);
    ASSERT_OK(api_a->send({{"type", "comm_answer"}, {"key", (*request)["key"]}, {"accept", true}}));
    ASSERT_TRUE(contact_listed_as(*api_a, "boris", "active"));
    ASSERT_TRUE(contact_listed_as(*api_b, "alik", "active"));
  }
};

}  // namespace korvel::testing
