#pragma once

// The export behind `vellicor export`: one organisation's agents, sessions, tasks, approvals
// and receipts written as JSON files into a directory, with a manifest.

#include <string>

#include "base/status.h"
#include "gateway/gateway.h"
#include "identity/store.h"

namespace vellicor::admin {

struct ExportConfig {
  identity::Store* Store = nullptr;  // not owned
  gateway::Gateway* GW = nullptr;    // not owned; its approval and receipt stores are exported
  std::string OrgID;
  std::string Out;  // the output directory
};

// Export writes into Out (created with its missing parents, mode 0755):
//   "agents.json", "sessions.json", "tasks.json": the identity store's lists of the organisation;
//   "approvals.json": the gateway's approvals, listed as an operator of the organisation named
//     "export" (pending approvals past their expiry are stored as expired on the way);
//   "receipts.json": the receipts in issue order;
//   "manifest.json": {"agents", "approvals", "chain_error", "chain_head", "chain_verified",
//     "exported_at", "org", "receipts"} in that order: the counts written (agents from a second
//     listing), the id of the last receipt ("" for none), the chain verification's outcome and
//     error text, and the time of writing in UTC with whole seconds.
// Each file is the indented canonical JSON followed by a line feed; an empty list is null.
// Each is written to a new temporary file of the exporter's own (mode 0600) in Out and renamed
// over the name, so whatever stood there before (a symlink, another user's file) is replaced,
// never followed or written into, and the result is always the exporter's, mode 0600. Other
// files in Out are left alone.
// Errors: "org and out are required"; the directory's creation error; "<file>: <error>" for
// the first list file that cannot be written (the files before it stay); the manifest's write
// error unchanged.
base::Status Export(const ExportConfig& cfg);

}  // namespace vellicor::admin
