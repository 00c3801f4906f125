/*
 * Tests the error record and two identity guards. NewError builds a record whose text form is the
 * code, a colon and a space, then the detail. Records compare on all fields, so two with the same
 * text but different status are unequal. Failure holds either a record or plain text. The guards
 * return 403 records when they refuse.
 */
#include <gtest/gtest.h>

#include "base/status.h"
#include "identity/identity.h"

namespace vellicor::identity {
namespace {

TEST(ErrorRecordTest, TextFormAndKinds) {
  base::Error e = base::NewError(400, "INVALID", "Invalid request", "Invalid JSON.", "corr-1");
  EXPECT_EQ(e.ErrorText(), "INVALID: Invalid JSON.");
  EXPECT_EQ(base::NewError(400, "INVALID", "Invalid request", "", "").ErrorText(), "INVALID: ");
  base::Error internal =
      base::NewError(500, "INVALID", "Internal error", "Invalid JSON.", "corr-1");
  EXPECT_EQ(internal.ErrorText(), e.ErrorText());
  // The status and title differ, so equality covers more than the text form.
  EXPECT_NE(internal, e);

  base::Failure record = e;
  base::Failure text = std::string("store: disk full");
  EXPECT_TRUE(record.IsRecord());
  ASSERT_NE(record.Record(), nullptr);
  EXPECT_EQ(record.Record()->HTTPStatus, 400);
  EXPECT_EQ(record.Text(), "INVALID: Invalid JSON.");
  EXPECT_FALSE(text.IsRecord());
  EXPECT_EQ(text.Record(), nullptr);
  EXPECT_EQ(text.Text(), "store: disk full");
}

TEST(GuardTest, RequireOperatorAndAgentMatch) {
  // The third field is the operator flag. The operator has no agent id, and the agent has
  // agent_00000001.
  Identity op{"org_acme0001", "", true, "prin_00000001", "key1"};
  Identity agent{"org_acme0001", "agent_00000001", false, "", "key2"};

  EXPECT_TRUE(RequireOperator(op));
  auto refused = RequireOperator(agent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), base::NewError(403, "operator_required", "Forbidden",
                                            "This operation requires an operator credential.", ""));
  EXPECT_EQ(refused.error().ErrorText(),
            "operator_required: This operation requires an operator credential.");

  struct Row {
    const Identity* id;
    const char* body;
    bool refused;
  };
  // An operator passes whatever agent id the body names. An agent passes with an empty body or its
  // own id, and the match is case-sensitive.
  const Row rows[] = {
      {&op, "agent_99999999", false},
      {&op, "", false},
      {&agent, "", false},
      {&agent, "agent_00000001", false},
      {&agent, "agent_00000002", true},
      {&agent, "AGENT_00000001", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.id->Operator ? "operator " : "agent ") + r.body);
    auto got = RequireAgentMatch(*r.id, r.body);
    ASSERT_EQ(!got.has_value(), r.refused);
    if (!got) {
      EXPECT_EQ(got.error(), base::NewError(403, "agent_mismatch", "Forbidden",
                                            "Credential is bound to another agent.", ""));
    }
  }
}

}  // namespace
}  // namespace vellicor::identity
