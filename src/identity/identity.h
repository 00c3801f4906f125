#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace vellicor::identity {

// Identity is the authenticated caller, passed by value into every service call.
struct Identity {
  std::string OrgID;    // organisation every call is confined to
  std::string AgentID;  // agent_ id for an agent caller; empty for operators
  bool Operator = false;
  std::string Name;   // operator token's name; empty for agents
  std::string KeyID;  // key id of the credential or token used; empty on the legacy agent path

  friend bool operator==(const Identity&, const Identity&) = default;
};

// RequireOperator refuses 403 "operator_required" unless the caller is an operator.
inline base::ErrorOr<void> RequireOperator(const Identity& id) {
  if (id.Operator) return {};
  return std::unexpected(base::NewError(403, "operator_required", "Forbidden",
                                        "This operation requires an operator credential.", ""));
}

// RequireAgentMatch passes an operator, an empty agent id or the caller's own agent id, and
// refuses anything else 403 "agent_mismatch".
inline base::ErrorOr<void> RequireAgentMatch(const Identity& id, std::string_view body_agent) {
  if (id.Operator || body_agent.empty() || body_agent == id.AgentID) return {};
  return std::unexpected(base::NewError(403, "agent_mismatch", "Forbidden",
                                        "Credential is bound to another agent.", ""));
}

}  // namespace vellicor::identity
