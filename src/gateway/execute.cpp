// The re-check an action passes on its way to the executor.

#include <exception>
#include <string>

#include "gateway/gateway.h"
#include "gateway/internal.h"

namespace vellicor::gateway {

using internal::Forbidden;

namespace {

// Denied is a refusal of the re-check: outcome "denied", the why as detail, 403 code/why.
ExecutionFailure Denied(protocol::ExecutionResult res, std::string digest, std::string code,
                        std::string why) {
  res.Outcome = "denied";
  res.Detail = why;
  res.BindingDigest = std::move(digest);
  return ExecutionFailure{Forbidden(std::move(code), std::move(why)), std::move(res), false};
}

// RunExecutor calls exec; whatever it throws is reported as its failure rather than escaping
// with the result lost, since the executor is the caller's code.
ExecutorOutput RunExecutor(const Executor& exec, const protocol::ActionRequest& action) {
  try {
    return exec(action);
  } catch (const std::exception& e) {
    ExecutorOutput out;
    out.Error = e.what();
    return out;
  } catch (...) {
    ExecutorOutput out;
    out.Error = "executor failed";
    return out;
  }
}

// Only DENY rules are consulted again: a bundle reloaded since the decision may forbid what
// was allowed or approved under the old one. The error is the refusal's why.
base::Status PassesDenyRules(const policy::Bundle& b, const protocol::ActionRequest& action) {
  const std::string& kind = action.Target.Kind;
  if (kind == "file") {
    const std::string& path = action.Target.Identifier;
    if (const policy::Rule* r = b.EvaluateFile(path); r && r->Decision == protocol::DecisionDeny) {
      return std::unexpected("Denied by policy on re-check: " + r->ID + ".");
    }
    if (b.DeniedByPaths(path)) return std::unexpected("Denied by policy deny floor on re-check.");
  } else if (kind == "command" || kind == "mcp_tool") {
    const policy::Rule* r = b.EvaluateTool(kind, action.Tool, action.Operation);
    if (r && r->Decision == protocol::DecisionDeny) {
      return std::unexpected("Denied by policy on re-check: " + r->ID + ".");
    }
  }
  return {};
}

}  // namespace

Execution Gateway::Recheck(const Action& a, const protocol::PolicyDecision& decision,
                           const std::optional<protocol::ApprovalDecision>& approval,
                           const std::string& entry_digest) {
  const protocol::ActionRequest& action = a.Request;
  const policy::Bundle& b = a.Bundle;
  protocol::ExecutionResult res;
  res.ActionID = action.ID;
  res.ExecutedAt = base::FormatRFC3339(clock_());
  auto refuse = [&](std::string code, std::string why) {
    return std::unexpected(Denied(res, entry_digest, std::move(code), std::move(why)));
  };

  std::string agent(a.AgentID.empty() ? std::string_view(a.Caller.AgentID) : a.AgentID);
  if (!identity::RequireAgentMatch(a.Caller, agent)) {
    return refuse("agent_mismatch", "Credential is bound to another agent.");
  }
  // The binding digest the action runs under. When the agent was named, the entry digest is
  // that digest already, so the arguments are not hashed a second time.
  auto binding = [&]() -> base::Result<std::string> {
    if (!entry_digest.empty() && agent == a.AgentID) return entry_digest;
    auto now = BindingFor(agent, action, b, a.Tolm);
    if (!now) return std::unexpected(std::move(now.error()));
    return std::move(now->Digest);
  };

  if (auto passed = PassesDenyRules(b, action); !passed) {
    return refuse("DENIED", std::move(passed.error()));
  }

  if (decision.Decision == protocol::DecisionDeny) {
    return refuse("DENIED", "Denied by policy: " + decision.Why);
  }
  if (decision.Decision == protocol::DecisionAllow) {
    auto now = binding();
    if (!now) return refuse("INVALID", now.error());
    res.BindingDigest = std::move(*now);
    return res;
  }
  if (decision.Decision != protocol::DecisionRequireApproval) {
    return refuse("INVALID", "Unknown decision " + decision.Decision + ".");
  }
  if (!approval || approval->Decision != protocol::ApprovalApproved) {
    return refuse("APPROVAL_REQUIRED", "Approval required and not granted.");
  }
  auto stored = GetApproval(a.Caller, approval->ApprovalID);
  if (!stored && stored.error().HTTPStatus >= 500) {
    res.Outcome = "failed";
    res.Detail = stored.error().Why;
    res.BindingDigest = entry_digest;
    return std::unexpected(ExecutionFailure{std::move(stored.error()), std::move(res), false});
  }
  if (!stored) return refuse("NOT_FOUND", "Approval record missing.");
  if (stored->Status != StatusApproved) {
    return refuse("APPROVAL_REQUIRED", "Approval is " + stored->Status + ".");
  }
  if (decision.Policy.Version != b.Version) {
    return refuse("INVALID", "Stale policy: decision under " + decision.Policy.Version +
                                 ", current " + b.Version + ".");
  }
  if (!a.SessionLive) return refuse("REVOKED", "Session is not live.");
  auto now = binding();
  if (!now) return refuse("INVALID", now.error());
  if (*now != stored->Request.BindingDigest) {
    ExecutionFailure drifted = Denied(res, *now, "INVALID", "Action drifted after approval.");
    drifted.Result.Detail = "Action drifted after approval: digest mismatch.";
    return std::unexpected(std::move(drifted));
  }
  res.BindingDigest = std::move(*now);
  return res;
}

Execution Gateway::Run(const Action& a, protocol::ExecutionResult res, const Executor& exec) {
  ExecutorOutput ran;
  const bool called = static_cast<bool>(exec);
  if (!called) {
    ran.Error = "no executor";
  } else {
    ran = RunExecutor(exec, a.Request);
  }
  res.Detail = std::move(ran.Detail);
  if (ran.Error) {
    res.Outcome = "failed";
    return std::unexpected(
        ExecutionFailure{base::Failure(std::move(*ran.Error)), std::move(res), called});
  }
  res.Outcome = std::move(ran.Outcome);
  return res;
}

Execution Gateway::Execute(const Action& a, const protocol::PolicyDecision& decision,
                           const std::optional<protocol::ApprovalDecision>& approval,
                           const Executor& exec) {
  // The digest of the action exactly as presented, so that a refusal still names what was
  // asked for; it stays empty when it cannot be computed.
  std::string entry_digest;
  if (auto entry = BindingFor(a.AgentID, a.Request, a.Bundle, a.Tolm)) {
    entry_digest = std::move(entry->Digest);
  }
  if (auto delegated = CheckDelegation(a); !delegated) {
    protocol::ExecutionResult res;
    res.ActionID = a.Request.ID;
    res.ExecutedAt = base::FormatRFC3339(clock_());
    res.Outcome = "denied";
    res.Detail = delegated.error().Why;
    res.BindingDigest = std::move(entry_digest);
    return std::unexpected(ExecutionFailure{std::move(delegated.error()), std::move(res), false});
  }
  auto checked = Recheck(a, decision, approval, entry_digest);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return Run(a, std::move(*checked), exec);
}

}  // namespace vellicor::gateway
