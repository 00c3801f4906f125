// Issuing, reading and verifying the per-organisation receipt chain.

#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "protocol/hash.h"
#include "protocol/ids.h"
#include "provenance/store.h"

namespace vellicor::gateway {

using internal::Internal;
using internal::Invalid;

namespace {

// Appends of one receipt refused because the head moved before the issue gives up. Each refusal
// means another process stored a receipt of the organisation, so this bounds only a pathological
// run of lost races.
constexpr int kAppendAttempts = 1000;

}  // namespace

base::ErrorOr<protocol::Receipt> Gateway::BuildReceipt(
    const identity::Identity& caller, std::string_view agent_id,
    const protocol::ActionRequest& action, const protocol::PolicyDecision& decision,
    const std::optional<std::vector<protocol::EvidenceReference>>& evidence,
    const protocol::ExecutionResult& result) const {
  std::string agent(agent_id.empty() ? std::string_view(caller.AgentID) : agent_id);
  if (agent.empty()) return std::unexpected(Invalid("agent unknown for receipt."));
  if (auto v = action.Validate(); !v) return std::unexpected(Invalid(v.error()));
  if (auto v = decision.Validate(); !v) {
    return std::unexpected(Invalid("bad decision: " + v.error()));
  }
  if (evidence) {
    for (const protocol::EvidenceReference& e : *evidence) {
      if (auto v = e.Validate(); !v) return std::unexpected(Invalid("bad evidence: " + v.error()));
    }
  }
  auto id = protocol::NewID(protocol::PrefixReceipt);
  if (!id) return std::unexpected(Internal("ID generation failed."));

  protocol::Receipt r;
  r.SchemaVersion = std::string(protocol::SchemaVersion);
  r.ID = std::move(*id);
  r.OrganizationID = caller.OrgID;
  r.ActionID = action.ID;
  r.SessionID = action.SessionID;
  r.TaskID = action.TaskID;
  r.AgentID = std::move(agent);
  r.Policy.PolicyID = decision.Policy.PolicyID;
  r.Policy.Version = decision.Policy.Version;
  r.Decision = decision.Decision;
  r.BindingDigest = result.BindingDigest;
  r.ApprovalID = decision.ApprovalID;
  r.Evidence = evidence;
  r.Result = result;
  return r;
}

base::ErrorOr<std::optional<std::string>> Gateway::ReadHead(const std::string& org_id) {
  auto head = receipts_->Head(org_id);
  if (!head) return std::unexpected(base::StoreFailure("get receipt chain head", head.error()));
  return std::move(*head);
}

base::ErrorOr<std::string> Gateway::Seal(protocol::Receipt& r) const {
  if (auto v = r.Validate(); !v) return std::unexpected(Invalid(v.error()));
  auto link = protocol::ChainHash(r, r.PrevReceiptHash);
  if (!link) return std::unexpected(Internal(link.error()));
  if (Signer) {
    auto sig = Signer->Sign(*link);
    if (!sig) return std::unexpected(Internal("receipt signing failed: " + sig.error()));
    r.Signature = std::move(sig->Signature);
    r.KeyID = std::move(sig->KeyID);
  }
  return std::move(*link);
}

base::ErrorOr<void> Gateway::AppendLinked(OrgState& org, const std::string& org_id,
                                          protocol::Receipt& r) {
  // The head is read from the store only when this process does not know it: after an append
  // here the new head is known, and the append is conditional on the stored head, so a head
  // known wrongly is never linked to. Another process on the same store may move the head
  // before the conditional append; then the head is read again, the receipt is linked to the
  // new head, signed again and appended again, since each such refusal means another receipt
  // was stored.
  for (int attempt = 1;; ++attempt) {
    const bool known = org.head_known;
    // The head is known again only once the append below succeeds.
    org.head_known = false;
    if (!known) {
      auto head = ReadHead(org_id);
      if (!head) return std::unexpected(head.error());
      org.head = std::move(*head);
    }
    r.PrevReceiptHash = org.head ? *org.head : std::string(protocol::kGenesisHash);
    r.CreatedAt = base::FormatRFC3339(clock_());

    auto link = Seal(r);
    if (!link) {
      // Linked to a remembered head, the refusal answers as it would have come had the head
      // been read first: a store that cannot be read answers that, and a head that moved
      // meanwhile is linked to afresh (nothing was appended yet).
      if (!known) return std::unexpected(link.error());
      auto head = ReadHead(org_id);
      if (!head) return std::unexpected(head.error());
      if (*head != org.head) continue;
      return std::unexpected(link.error());
    }
    auto stored = receipts_->AppendReceipt(org_id, r, *link);
    if (stored) {
      org.head = std::move(*link);
      org.head_known = true;
      return {};
    }
    if (stored.error() != kChainHeadMoved) {
      // The append may have taken effect (a connection cut while it ran), so it is never tried
      // again. A store that cannot be read at all answers as it did before this process knew
      // the head.
      if (known) {
        if (auto head = ReadHead(org_id); !head) {
          base::Log("store: append receipt failed: " + stored.error());
          return std::unexpected(head.error());
        }
      }
      return std::unexpected(base::StoreFailure("append receipt", stored.error()));
    }
    if (attempt >= kAppendAttempts) {
      return std::unexpected(base::StoreFailure("append receipt", stored.error()));
    }
  }
}

base::ErrorOr<protocol::Receipt> Gateway::IssueReceipt(
    const identity::Identity& caller, std::string_view agent_id,
    const protocol::ActionRequest& action, const protocol::PolicyDecision& decision,
    const std::optional<std::vector<protocol::EvidenceReference>>& evidence,
    const protocol::ExecutionResult& result) {
  auto r = BuildReceipt(caller, agent_id, action, decision, evidence, result);
  if (!r) return r;
  {
    // Head lookup, linking, signing, storing and moving the head are one step under the
    // organisation's mutex, so no two receipts of an organisation issued here can name the same
    // predecessor.
    OrgState& org = Org(caller.OrgID);
    base::MutexLock lock(&org.mu);
    if (auto appended = AppendLinked(org, caller.OrgID, *r); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
  }
  const ReceiptHook& hook = OnReceipt;
  // The hook sees the receipt as stored, read-only; the store holds its own copy.
  if (hook) internal::RunHook("receipt", [&] { hook(*r); });
  return r;
}

base::ErrorOr<protocol::Receipt> Gateway::GetReceipt(const identity::Identity& caller,
                                                     std::string_view id) {
  auto r = receipts_->GetReceipt(caller.OrgID, id);
  if (!r) return std::unexpected(base::StoreFailure("get receipt", r.error()));
  if (!*r) return std::unexpected(internal::NotFound("Receipt not found."));
  return std::move(**r);
}

base::ErrorOr<std::vector<protocol::Receipt>> Gateway::Receipts(const identity::Identity& caller) {
  auto list = receipts_->ListReceipts(caller.OrgID);
  if (!list) return std::unexpected(base::StoreFailure("list receipts", list.error()));
  return std::move(*list);
}

base::Outcome<void> Gateway::Walk(const std::string& org,
                                  const std::map<std::string, std::string>* pubs) {
  std::vector<protocol::Receipt> list;
  std::optional<std::string> head;
  {
    // No receipt of the organisation is issued in this process while its list and head are
    // read, so the two agree; the walk itself holds no lock. A store that cannot be read is a
    // refusal, never a broken chain.
    base::MutexLock lock(&OrgMutex(org));
    auto listed = receipts_->ListReceipts(org);
    if (!listed) {
      return std::unexpected(base::StoreFailure("list receipts", listed.error()));
    }
    auto read = ReadHead(org);
    if (!read) return std::unexpected(std::move(read.error()));
    list = std::move(*listed);
    head = std::move(*read);
  }
  std::string prev(protocol::kGenesisHash);
  for (const protocol::Receipt& r : list) {
    if (auto v = r.Validate(); !v) {
      return std::unexpected("receipt " + r.ID + " invalid: " + v.error());
    }
    if (r.PrevReceiptHash != prev) return std::unexpected("receipt " + r.ID + " breaks the chain");
    auto link = protocol::ChainHash(r, r.PrevReceiptHash);
    if (!link) return std::unexpected(link.error());
    if (pubs) {
      if (r.Signature.empty() || r.KeyID.empty()) {
        return std::unexpected("receipt " + r.ID + " unsigned");
      }
      auto pub = pubs->find(r.KeyID);
      if (pub == pubs->end()) {
        return std::unexpected("receipt " + r.ID + ": unknown key " + r.KeyID);
      }
      if (auto ok = provenance::Verify(*link, r.Signature, pub->second); !ok) {
        return std::unexpected("receipt " + r.ID + ": " + ok.error());
      }
    }
    prev = std::move(*link);
  }
  if (pubs && list.empty()) return std::unexpected(std::string("no receipts"));
  // An organisation that never issued a receipt has neither receipts nor head. A head without
  // receipts means receipts vanished, which is not a verified chain, whatever the head reads
  // (even the genesis value).
  if (list.empty()) {
    if (head) return std::unexpected(std::string("chain head mismatch"));
    return {};
  }
  if (!head || *head != prev) return std::unexpected(std::string("chain head mismatch"));
  return {};
}

base::Outcome<void> Gateway::VerifyChain(const identity::Identity& caller) {
  return Walk(caller.OrgID, nullptr);
}

base::Outcome<void> Gateway::VerifyChainAndSignatures(
    const identity::Identity& caller, const std::map<std::string, std::string>& pubs) {
  return Walk(caller.OrgID, &pubs);
}

}  // namespace vellicor::gateway
