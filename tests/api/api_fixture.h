#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "api/server.h"
#include "identity/limiter.h"
#include "identity/mem_store.h"
#include "identity/service.h"
#include "net/http.h"
#include "protocol/json.h"

namespace vellicor::api {

// ApiFixture drives an API server in-process over an in-memory store, with a limiter on a
// monotonic clock the test moves. It starts with one operator of kOrg whose name is a
// principal id.
class ApiFixture : public ::testing::Test {
 protected:
  static constexpr const char* kOrg = "org_aaaaaaaa";
  static constexpr const char* kPrincipal = "prin_aaaaaaaa";

  ApiFixture()
      : svc_(store_),
        limiter_(120, std::chrono::seconds(60), [this] { return mono_; }),
        server_(&svc_, &store_, &limiter_) {
    op_ = NewOperator(kOrg);
  }

  // NewOperator bootstraps the first operator of org and returns its secret.
  std::string NewOperator(const std::string& org) {
    auto op = identity::EnsureOperator(store_, org, kPrincipal);
    EXPECT_TRUE(op.has_value());
    return op ? op->Secret : "";
  }

  net::Response Call(std::string method, std::string target, const std::string& secret,
                     std::string body = "", net::HeaderList headers = {}) {
    net::Request req;
    req.method = std::move(method);
    req.target = target;
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    if (!secret.empty()) headers.emplace_back("Authorization", "Bearer " + secret);
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.remote = "127.0.0.1:1";
    return server_.Serve(req);
  }

  static protocol::Json Body(const net::Response& r) {
    auto j = protocol::ParseJSON(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : protocol::Json();
  }

  // Registers an agent through the API and returns (agent id, secret).
  std::pair<std::string, std::string> NewAgent(const std::string& opSecret) {
    auto r = Call("POST", "/v1/agents", opSecret, R"({"implementation":"bot"})");
    EXPECT_EQ(r.status, 201) << r.body;
    auto j = Body(r);
    return {j["agent"]["ID"].get<std::string>(), j["secret"].get<std::string>()};
  }

  identity::MemStore store_;
  identity::Service svc_;
  std::chrono::steady_clock::time_point mono_{};
  identity::Limiter limiter_;
  Server server_;
  std::string op_;
};

}  // namespace vellicor::api
