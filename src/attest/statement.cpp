/*
 * Maps the attestation statement records to and from JSON through one Fields key list per record,
 * and builds a statement from a protocol::Receipt. FromReceipt makes the receipt's action the
 * single subject, with the binding digest as its sha256. It places approval, decision,
 * environment, operation, policy and tool in the external parameters and adds an optional
 * repository dependency split by SplitRepoState. Run details come from the agent, timestamps and
 * evidence references. The result carries every field that Verify in envelope.cpp checks.
 */
#include "attest/statement.h"

#include "protocol/fields.h"
#include "protocol/ids.h"

namespace vellicor::attest {

using protocol::Json;
using protocol::kOmitEmpty;
using protocol::ReadFields;
using protocol::RecordOf;
using protocol::WriteFields;

template <RecordOf<Subject> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("name", r.Name);
  visit("digest", r.Digest);
}

template <RecordOf<Dependency> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("uri", r.URI);
  // With kOmitEmpty, the key is left out of written JSON when the map is empty. FromReceipt
  // produces such a map for a repository state with no commit.
  visit("digest", r.Digest, kOmitEmpty);
}

template <RecordOf<BuildDefinition> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("buildType", r.BuildType);
  visit("externalParameters", r.ExternalParameters);
  visit("resolvedDependencies", r.ResolvedDependencies, kOmitEmpty);
}

template <RecordOf<Builder> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("id", r.ID);
}

template <RecordOf<RunDetails> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("builder", r.Builder);
  visit("metadata", r.Metadata, kOmitEmpty);
  visit("byproducts", r.Byproducts, kOmitEmpty);
}

template <RecordOf<Predicate> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("buildDefinition", r.BuildDefinition);
  visit("runDetails", r.RunDetails);
}

template <RecordOf<Statement> R, class Visit>
void Fields(R& r, Visit&& visit) {
  // The statement type travels under the key "_type", not "type".
  visit("_type", r.Type);
  visit("predicateType", r.PredicateType);
  visit("subject", r.Subject);
  visit("predicate", r.Predicate);
}

Json Subject::ToJSON() const { return WriteFields(*this); }
base::Result<Subject> Subject::FromJSON(const Json& j) { return ReadFields<Subject>(j); }

Json Dependency::ToJSON() const { return WriteFields(*this); }
base::Result<Dependency> Dependency::FromJSON(const Json& j) { return ReadFields<Dependency>(j); }

Json BuildDefinition::ToJSON() const { return WriteFields(*this); }
base::Result<BuildDefinition> BuildDefinition::FromJSON(const Json& j) {
  return ReadFields<BuildDefinition>(j);
}

Json Builder::ToJSON() const { return WriteFields(*this); }
base::Result<Builder> Builder::FromJSON(const Json& j) { return ReadFields<Builder>(j); }

Json RunDetails::ToJSON() const { return WriteFields(*this); }
base::Result<RunDetails> RunDetails::FromJSON(const Json& j) { return ReadFields<RunDetails>(j); }

Json Predicate::ToJSON() const { return WriteFields(*this); }
base::Result<Predicate> Predicate::FromJSON(const Json& j) { return ReadFields<Predicate>(j); }

Json Statement::ToJSON() const { return WriteFields(*this); }
base::Result<Statement> Statement::FromJSON(const Json& j) { return ReadFields<Statement>(j); }

std::pair<std::string, std::string> SplitRepoState(std::string_view rs) {
  size_t colon = rs.rfind(':');
  if (colon != std::string_view::npos && rs.find('/', colon + 1) == std::string_view::npos) {
    return {std::string(rs.substr(0, colon)), std::string(rs.substr(colon + 1))};
  }
  return {std::string(rs), ""};
}

base::Result<Statement> FromReceipt(const protocol::Receipt& r, std::string_view agent,
                                    std::string_view environment, std::string_view tool,
                                    std::string_view operation, std::string_view repo_state) {
  if (auto v = r.Validate(); !v) return std::unexpected("receipt invalid: " + v.error());
  // The binding digest becomes the subject's sha256, which Verify requires to pass IsHex64. A
  // receipt without one could never yield a verifiable statement.
  if (!protocol::IsHex64(r.BindingDigest)) return std::unexpected("no binding digest to attest");

  Statement st;
  st.Type = kStatementType;
  st.PredicateType = kPredicateType;
  st.Subject = std::vector<Subject>{{r.ActionID, StringMap{{"sha256", r.BindingDigest}}}};

  BuildDefinition& def = st.Predicate.BuildDefinition;
  def.BuildType = kBuildType;
  Json params = Json::object();
  params["approval"] = r.ApprovalID;
  params["decision"] = r.Decision;
  params["environment"] = environment;
  params["operation"] = operation;
  Json policy = Json::object();
  policy["id"] = r.Policy.PolicyID;
  policy["version"] = r.Policy.Version;
  params["policy"] = std::move(policy);
  params["tool"] = tool;
  def.ExternalParameters = std::move(params);
  if (!repo_state.empty()) {
    auto [uri, commit] = SplitRepoState(repo_state);
    Dependency dep{std::move(uri), {}};
    if (!commit.empty()) dep.Digest["gitCommit"] = std::move(commit);
    def.ResolvedDependencies.push_back(std::move(dep));
  }

  RunDetails& run = st.Predicate.RunDetails;
  // An empty agent falls back to an id built from the receipt's organization, so the builder id is
  // never empty.
  run.Builder.ID =
      !agent.empty() ? std::string(agent) : "vellicor:" + r.OrganizationID + ":control-plane";
  // finishedOn takes the result's execution time only when a result exists and that time is set.
  // Otherwise it repeats CreatedAt, making start and finish equal.
  const std::string& finished =
      r.Result && !r.Result->ExecutedAt.empty() ? r.Result->ExecutedAt : r.CreatedAt;
  run.Metadata = Json::object();
  run.Metadata["finishedOn"] = finished;
  run.Metadata["invocationId"] = r.ID;
  run.Metadata["startedOn"] = r.CreatedAt;
  // Adds one byproduct per evidence reference, in receipt order. Without evidence, Byproducts
  // stays empty and kOmitEmpty drops it from the JSON.
  if (r.Evidence) {
    for (const protocol::EvidenceReference& ev : *r.Evidence) {
      Json b = Json::object();
      Json digest = Json::object();
      digest["sha256"] = ev.Digest;
      b["digest"] = std::move(digest);
      b["kind"] = ev.Kind;
      b["ref"] = ev.RefID;
      run.Byproducts.push_back(std::move(b));
    }
  }
  return st;
}

}  // namespace vellicor::attest
