#pragma once

// A receipt for tests that read or hash one on its own, outside any chain.

#include <string>

#include "protocol/records.h"

namespace vellicor::testsupport {

// MakeReceipt returns a valid receipt of org_acme0001 with short ids, an ALLOW under policy
// pol_default1 version "1", binding digest 64 "a", the genesis predecessor and
// created_at 2025-03-01T09:30:00Z; no approval, evidence, result or signature.
inline protocol::Receipt MakeReceipt() {
  protocol::Receipt r;
  r.SchemaVersion = std::string(protocol::SchemaVersion);
  r.ID = "rcpt_00000001";
  r.OrganizationID = "org_acme0001";
  r.ActionID = "act_00000001";
  r.SessionID = "sess_00000001";
  r.TaskID = "task_00000001";
  r.AgentID = "agent_00000001";
  r.Policy = {"pol_default1", "1"};
  r.Decision = "ALLOW";
  r.BindingDigest = std::string(64, 'a');
  r.PrevReceiptHash = std::string(64, '0');
  r.CreatedAt = "2025-03-01T09:30:00Z";
  return r;
}

}  // namespace vellicor::testsupport
