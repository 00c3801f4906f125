/*
 * Tests the policy routes of the API server that ComponentsFixture builds. A GET of /v1/policy
 * returns the attached bundle as one JSON document holding allow and deny globs, rules, policy id
 * and version, and other methods on that path are refused. A server with nothing attached answers
 * each component route with 501 and a reason naming the missing part, but only after the bearer
 * credential passes. Envelope verification needs no component at all.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/components_fixture.h"

namespace vellicor::api {
namespace {

class PolicyRoutesTest : public ComponentsFixture {};

// An agent secret is enough to read the document. The expected body puts the top-level keys in
// alphabetical order, while each rule keeps its fields in declared order (ID, Kind, Pattern,
// Decision, ReasonCode, Why).
TEST_F(PolicyRoutesTest, DocumentShowsGlobsAndRulesOnly) {
  const auto agentSecret = NewAgent(op_).second;
  auto r = Call("GET", "/v1/policy", agentSecret);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(
      r.body,
      R"({"allow":["src/**"],"deny":["*.pem"],"policy_id":"pol_test0001",)"
      R"("rules":[{"ID":"c-push","Kind":"command","Pattern":"git/push",)"
      R"("Decision":"REQUIRE_APPROVAL","ReasonCode":"PUSH_REVIEW","Why":"Pushes need review."}],)"
      R"("version":"v1"})");
  // The fixture's server has a bundle attached, so POST reaches the route and gets 405. It does
  // not get the 501 that the bare server gives below.
  ExpectRefusal(Call("POST", "/v1/policy", op_), 405, "INVALID", "Method not allowed.");
}

TEST_F(PolicyRoutesTest, EmptyListsAreNull) {
  // A bundle that declares only schema, id and version parses with empty allow, deny and rules
  // lists.
  auto bare =
      policy::Parse("schema = 1\n[vellicor]\npolicy_id = \"pol_empty0001\"\nversion = \"0\"\n");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  // A separate server gets the bare bundle so the fixture's own bundle is left alone; Serve is
  // called directly, with no socket in between.
  Server server(&svc_, &store_, &limiter_);
  server.AttachPolicy(*bare);
  net::Request req;
  req.method = "GET";
  req.path = req.target = "/v1/policy";
  req.headers = {{"Authorization", "Bearer " + op_}};
  // Empty lists are written as JSON null rather than [], and the keys still come out in
  // alphabetical order.
  EXPECT_EQ(server.Serve(req).body,
            R"({"allow":null,"deny":null,"policy_id":"pol_empty0001","rules":null,"version":"0"})");
}

// Every route of an absent component answers 501 after authentication, whatever the method;
// the attestation route tests the gateway before the keystore.
TEST_F(PolicyRoutesTest, AbsentComponentsAnswerNotImplemented) {
  // bare has only the identity service, store and limiter. noSigner also has the gateway, so the
  // attest POST passes the gateway guard and stops at the signer guard.
  Server bare(&svc_, &store_, &limiter_);
  Server noSigner(&svc_, &store_, &limiter_);
  noSigner.AttachGateway(gw_.get());
  // Each case pairs a server, method and path with the why text of the expected 501. The GET on
  // the attest path uses bare, so it names the gateway rather than the signer.
  struct Case {
    const Server* server;
    std::string method, path, why;
  } cases[] = {
      {&bare, "GET", "/v1/approvals", "Gateway not attached."},
      {&bare, "DELETE", "/v1/approvals/", "Gateway not attached."},
      {&bare, "POST", "/v1/approvals/appr_x0000001/grant", "Gateway not attached."},
      {&bare, "POST", "/v1/receipts", "Gateway not attached."},
      {&bare, "GET", "/v1/receipts/verify", "Gateway not attached."},
      {&bare, "GET", "/v1/receipts/rcpt_x0000001", "Gateway not attached."},
      {&bare, "GET", "/v1/receipts/rcpt_x0000001/attest", "Gateway not attached."},
      {&noSigner, "POST", "/v1/receipts/rcpt_x0000001/attest", "Signer not attached."},
      {&bare, "POST", "/v1/credentials/issue", "Broker not attached."},
      {&bare, "GET", "/v1/credentials/cred_x0000001", "Broker not attached."},
      {&bare, "POST", "/v1/delegations", "Delegations not attached."},
      {&bare, "GET", "/v1/delegations/", "Delegations not attached."},
      {&bare, "POST", "/v1/policy", "Policy bundle not attached."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    net::Request req;
    req.method = c.method;
    req.path = req.target = c.path;
    // The supplied correlation id must come back both as a response header and in the refusal
    // body.
    req.headers = {{"Authorization", "Bearer " + op_}, {"X-Correlation-Id", "corr-1"}};
    auto r = c.server->Serve(req);
    ExpectRefusal(r, 501, "INVALID", c.why);
    EXPECT_EQ(r.Header("X-Correlation-Id"), "corr-1");
    EXPECT_EQ(Body(r)["correlation_id"], "corr-1");
    // Authentication comes first.
    req.headers = {};
    // The same request with no headers must get 401, which shows authentication runs before any
    // component guard.
    EXPECT_EQ(c.server->Serve(req).status, 401);
  }
  // Verifying an envelope needs no component.
  net::Request req;
  req.method = "POST";
  req.path = req.target = "/v1/attestations/verify";
  req.headers = {{"Authorization", "Bearer " + op_}};
  // An empty envelope with a one-byte key still gets 200; the failure shows up only as verified
  // false in the body, even on the bare server.
  req.body = R"({"envelope":{},"public_key":"00"})";
  auto r = bare.Serve(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r)["verified"], false);
}

}  // namespace
}  // namespace vellicor::api
