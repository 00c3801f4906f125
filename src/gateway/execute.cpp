// The re-check an action passes on its way to the executor.

#include <exception>

#include "gateway/gateway.h"
#include "gateway/internal.h"

namespace vellicor::gateway {

using internal::Forbidden;

Execution Gateway::Execute(const identity::Identity& caller, std::string_view agentID,
                           const policy::Bundle& b, const protocol::ActionRequest& action,
                           const protocol::PolicyDecision& decision,
                           const std::optional<protocol::ApprovalDecision>& approval,
                           const std::optional<TolmInput>& tolm, bool sessionLive,
                           const Executor& exec) {
  Execution out;
  protocol::ExecutionResult& res = out.Result;
  res.ActionID = action.ID;
  res.ExecutedAt = base::FormatRFC3339(clock_());

  // The digest of the action exactly as presented, so that a refusal still names what was
  // asked for; it stays empty when it cannot be computed.
  std::string entryDigest;
  if (auto entry = BindingFor(agentID, action, b, tolm)) entryDigest = std::move(entry->Digest);

  auto refuse = [&](std::string code, std::string why) -> Execution {
    res.Outcome = "denied";
    res.Detail = why;
    res.BindingDigest = entryDigest;
    out.Err = identity::Failure(Forbidden(std::move(code), std::move(why)));
    return std::move(out);
  };

  std::string agent(agentID.empty() ? std::string_view(caller.AgentID) : agentID);
  if (identity::RequireAgentMatch(caller, agent)) {
    return refuse("agent_mismatch", "Credential is bound to another agent.");
  }

  // Only DENY rules are consulted again: a bundle reloaded since the decision may forbid what
  // was allowed or approved under the old one.
  const std::string& kind = action.Target.Kind;
  if (kind == "file") {
    const std::string& path = action.Target.Identifier;
    if (const policy::Rule* r = b.EvaluateFile(path); r && r->Decision == protocol::DecisionDeny) {
      return refuse("DENIED", "Denied by policy on re-check: " + r->ID + ".");
    }
    if (b.DeniedByPaths(path)) return refuse("DENIED", "Denied by policy deny floor on re-check.");
  } else if (kind == "command" || kind == "mcp_tool") {
    const policy::Rule* r = b.EvaluateTool(kind, action.Tool, action.Operation);
    if (r && r->Decision == protocol::DecisionDeny) {
      return refuse("DENIED", "Denied by policy on re-check: " + r->ID + ".");
    }
  }

  if (decision.Decision == protocol::DecisionDeny) {
    return refuse("DENIED", "Denied by policy: " + decision.Why);
  }
  if (decision.Decision == protocol::DecisionRequireApproval) {
    if (!approval || approval->Decision != protocol::ApprovalApproved) {
      return refuse("APPROVAL_REQUIRED", "Approval required and not granted.");
    }
    auto stored = GetApproval(caller, approval->ApprovalID);
    if (!stored && stored.error().HTTPStatus >= 500) {
      res.Outcome = "failed";
      res.Detail = stored.error().Why;
      res.BindingDigest = entryDigest;
      out.Err = identity::Failure(std::move(stored.error()));
      return out;
    }
    if (!stored) return refuse("NOT_FOUND", "Approval record missing.");
    if (stored->Status != StatusApproved) {
      return refuse("APPROVAL_REQUIRED", "Approval is " + stored->Status + ".");
    }
    if (decision.Policy.Version != b.Version) {
      return refuse("INVALID", "Stale policy: decision under " + decision.Policy.Version +
                                   ", current " + b.Version + ".");
    }
    if (!sessionLive) return refuse("REVOKED", "Session is not live.");
    auto now = BindingFor(agent, action, b, tolm);
    if (!now) return refuse("INVALID", now.error());
    if (now->Digest != stored->Request.BindingDigest) {
      res.BindingDigest = now->Digest;
      res.Outcome = "denied";
      res.Detail = "Action drifted after approval: digest mismatch.";
      out.Err = identity::Failure(Forbidden("INVALID", "Action drifted after approval."));
      return out;
    }
    res.BindingDigest = std::move(now->Digest);
  } else if (decision.Decision == protocol::DecisionAllow) {
    auto now = BindingFor(agent, action, b, tolm);
    if (!now) return refuse("INVALID", now.error());
    res.BindingDigest = std::move(now->Digest);
  } else {
    return refuse("INVALID", "Unknown decision " + decision.Decision + ".");
  }

  ExecutorOutput ran;
  if (!exec) {
    ran.Error = "no executor";
  } else {
    out.Ran = true;
    // The executor is the caller's code; whatever it throws is reported as its failure rather
    // than escaping with the result lost.
    try {
      ran = exec(action);
    } catch (const std::exception& e) {
      ran = ExecutorOutput{};
      ran.Error = e.what();
    } catch (...) {
      ran = ExecutorOutput{};
      ran.Error = "executor failed";
    }
  }
  res.Detail = std::move(ran.Detail);
  if (ran.Error) {
    res.Outcome = "failed";
    out.Err = identity::Failure(std::move(*ran.Error));
    return out;
  }
  res.Outcome = std::move(ran.Outcome);
  return out;
}

Execution Gateway::ExecuteScoped(const identity::Identity& caller, std::string_view agentID,
                                 const policy::Bundle& b, const protocol::ActionRequest& action,
                                 const protocol::PolicyDecision& decision,
                                 const std::optional<protocol::ApprovalDecision>& approval,
                                 const std::optional<TolmInput>& tolm, bool sessionLive,
                                 const std::optional<DelegationCheck>& dc, const Executor& exec) {
  std::optional<identity::Error> refusal = CheckDelegation(caller, agentID, action, dc);
  if (!refusal) {
    return Execute(caller, agentID, b, action, decision, approval, tolm, sessionLive, exec);
  }
  Execution out;
  out.Result.ActionID = action.ID;
  out.Result.ExecutedAt = base::FormatRFC3339(clock_());
  out.Result.Outcome = "denied";
  out.Result.Detail = refusal->Why;
  if (auto binding = BindingFor(agentID, action, b, tolm)) {
    out.Result.BindingDigest = std::move(binding->Digest);
  }
  out.Err = identity::Failure(std::move(*refusal));
  return out;
}

}  // namespace vellicor::gateway
