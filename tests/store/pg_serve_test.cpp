// The real binary on a real PostgreSQL: what serve stored survives a kill -9 and a restart,
// and a restart of the database under a running server is survived by the next request.

#include <gtest/gtest.h>

#include <string>

#include "protocol/json.h"
#include "store/pg.h"
#include "support/http_conn.h"
#include "support/pg_fixture.h"
#include "support/serve_process.h"

namespace vellicor::store {
namespace {

using testsupport::HttpDo;
using testsupport::ServeProcess;

constexpr char kOrg[] = "org_acme000001";
constexpr char kFirstOperator[] = "first operator for org_acme000001 \u2014 secret shown once, "
                                  "never stored:\n";

std::unique_ptr<ServeProcess> Serve(const std::string& dsn) {
  std::string why;
  auto sp = ServeProcess::Start({"-bootstrap-org", kOrg}, {{"VELLICOR_DSN", dsn}}, &why);
  EXPECT_NE(sp, nullptr) << why;
  return sp;
}

// Secret reads the bootstrapped operator's secret from serve's output, or "".
std::string Secret(ServeProcess& sp) {
  const std::string out = sp.child->Out();
  if (!out.starts_with(kFirstOperator)) return "";
  const size_t from = sizeof(kFirstOperator) - 1;
  return out.substr(from, out.find('\n', from) - from);
}

testsupport::Headers Bearer(const std::string& secret) {
  return {{"Authorization", "Bearer " + secret}};
}

std::string Field(const std::string& dsn, const std::string& sql) {
  auto c = Conn::Connect(dsn);
  if (!c) return "connect: " + c.error();
  auto r = (*c)->Exec(sql);
  if (!r) return r.error();
  return r->Rows() ? std::string(r->Value(0, 0)) : "";
}

class PgServeTest : public testsupport::PgTest {};

TEST_F(PgServeTest, RecordsSurviveAKilledServerAndMigrationsRunOnce) {
  auto first = Serve(dsn());
  ASSERT_NE(first, nullptr);
  const std::string op = Secret(*first);
  ASSERT_FALSE(op.empty()) << first->child->Out();

  auto created = HttpDo(first->port, "POST", "/v1/agents", Bearer(op),
                        R"({"principal_id":"prin_alice0001","implementation":"i","model":"m"})");
  ASSERT_TRUE(created.has_value()) << created.error();
  ASSERT_EQ(created->status, 201) << created->body;
  auto agent = protocol::ParseJSON(created->body);
  ASSERT_TRUE(agent.has_value());
  const std::string agent_id = (*agent)["agent"]["ID"].get<std::string>();
  first->child->Kill();

  auto second = Serve(dsn());
  ASSERT_NE(second, nullptr);
  // The organisation already has its operator: nothing new is minted.
  EXPECT_EQ(Secret(*second), "");
  auto listed = HttpDo(second->port, "GET", "/v1/agents", Bearer(op));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->status, 200) << listed->body;
  EXPECT_NE(listed->body.find(agent_id), std::string::npos) << listed->body;
  auto verified = HttpDo(second->port, "GET", "/v1/receipts/verify", Bearer(op));
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->status, 200) << verified->body;
  second->child->Kill();

  EXPECT_NE(second->child->Err().find("storage: postgres"), std::string::npos)
      << second->child->Err();
  EXPECT_EQ(Field(dsn(), "SELECT count(*) FROM schema_migrations"), "11");
}

TEST(PgServeRestartTest, ServerSurvivesADatabaseRestart) {
  if (!testsupport::RequireServer()) return;
  auto pg = testsupport::ScratchServer::Start();
  ASSERT_TRUE(pg.has_value()) << pg.error();
  auto sp = Serve((*pg)->dsn());
  ASSERT_NE(sp, nullptr);
  const std::string op = Secret(*sp);
  ASSERT_FALSE(op.empty()) << sp->child->Out();
  auto before = HttpDo(sp->port, "GET", "/v1/agents", Bearer(op));
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(before->status, 200) << before->body;

  ASSERT_TRUE((*pg)->Restart().has_value());
  auto after = HttpDo(sp->port, "GET", "/v1/agents", Bearer(op));
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after->status, 200) << after->body;
  EXPECT_TRUE(sp->child->Running());
}

}  // namespace
}  // namespace vellicor::store
