#include "attest/statement.h"

#include "protocol/ids.h"

namespace vellicor::attest {
namespace {

using protocol::Json;
using Status = std::expected<void, std::string>;

Status Fail(std::string_view name, const std::string& why) {
  return std::unexpected(std::string(name) + ": " + why);
}

// A record value: null gives the zero record, anything but an object is refused.
template <class T, class Fill>
std::expected<T, std::string> ReadRecordValue(const Json& j, Fill fill) {
  T out;
  if (j.is_null()) return out;
  if (!j.is_object()) return std::unexpected("want a JSON object");
  if (auto r = fill(out); !r) return std::unexpected(r.error());
  return out;
}

template <class T>
Status ReadRecord(const Json& obj, std::string_view name, T* out) {
  const Json* v = protocol::Field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  auto r = T::FromJSON(*v);
  if (!r) return Fail(name, r.error());
  *out = std::move(*r);
  return {};
}

template <class T>
Status ReadRecordList(const Json& obj, std::string_view name, std::vector<T>* out) {
  const Json* v = protocol::Field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Fail(name, "want a JSON array");
  std::vector<T> list;
  for (const Json& item : *v) {
    auto r = T::FromJSON(item);
    if (!r) return Fail(name, r.error());
    list.push_back(std::move(*r));
  }
  *out = std::move(list);
  return {};
}

Status ReadStringMap(const Json& obj, std::string_view name, std::optional<StringMap>* out) {
  const Json* v = protocol::Field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return Fail(name, "want a JSON object of strings");
  StringMap m;
  for (const auto& [k, val] : v->items()) {
    if (!val.is_string()) return Fail(name, "want a JSON object of strings");
    m[k] = val.get<std::string>();  // a later duplicate wins
  }
  *out = std::move(m);
  return {};
}

// A free-form object, held in canonical shape.
Status ReadObject(const Json& obj, std::string_view name, Json* out) {
  const Json* v = protocol::Field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return Fail(name, "want a JSON object");
  *out = protocol::FreeForm(*v);
  return {};
}

Json StringMapJSON(const StringMap& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

bool IsEmptyObject(const Json& j) { return j.is_null() || (j.is_object() && j.empty()); }

}  // namespace

Json Subject::ToJSON() const {
  Json j = Json::object();
  j["name"] = Name;
  j["digest"] = Digest ? StringMapJSON(*Digest) : Json(nullptr);
  return j;
}

std::expected<Subject, std::string> Subject::FromJSON(const Json& j) {
  return ReadRecordValue<Subject>(j, [&](Subject& s) -> Status {
    if (auto r = protocol::ReadString(j, "name", &s.Name); !r) return r;
    return ReadStringMap(j, "digest", &s.Digest);
  });
}

Json Dependency::ToJSON() const {
  Json j = Json::object();
  j["uri"] = URI;
  if (!Digest.empty()) j["digest"] = StringMapJSON(Digest);
  return j;
}

std::expected<Dependency, std::string> Dependency::FromJSON(const Json& j) {
  return ReadRecordValue<Dependency>(j, [&](Dependency& d) -> Status {
    if (auto r = protocol::ReadString(j, "uri", &d.URI); !r) return r;
    std::optional<StringMap> digest;
    if (auto r = ReadStringMap(j, "digest", &digest); !r) return r;
    if (digest) d.Digest = std::move(*digest);
    return {};
  });
}

Json BuildDefinition::ToJSON() const {
  Json j = Json::object();
  j["buildType"] = BuildType;
  j["externalParameters"] =
      ExternalParameters ? protocol::FreeForm(*ExternalParameters) : Json(nullptr);
  if (!ResolvedDependencies.empty()) {
    Json deps = Json::array();
    for (const Dependency& d : ResolvedDependencies) deps.push_back(d.ToJSON());
    j["resolvedDependencies"] = std::move(deps);
  }
  return j;
}

std::expected<BuildDefinition, std::string> BuildDefinition::FromJSON(const Json& j) {
  return ReadRecordValue<BuildDefinition>(j, [&](BuildDefinition& b) -> Status {
    if (auto r = protocol::ReadString(j, "buildType", &b.BuildType); !r) return r;
    Json params;
    if (auto r = ReadObject(j, "externalParameters", &params); !r) return r;
    if (!params.is_null()) b.ExternalParameters = std::move(params);
    return ReadRecordList(j, "resolvedDependencies", &b.ResolvedDependencies);
  });
}

Json Builder::ToJSON() const {
  Json j = Json::object();
  j["id"] = ID;
  return j;
}

std::expected<Builder, std::string> Builder::FromJSON(const Json& j) {
  return ReadRecordValue<Builder>(
      j, [&](Builder& b) -> Status { return protocol::ReadString(j, "id", &b.ID); });
}

Json RunDetails::ToJSON() const {
  Json j = Json::object();
  j["builder"] = Builder.ToJSON();
  if (!IsEmptyObject(Metadata)) j["metadata"] = protocol::FreeForm(Metadata);
  if (!Byproducts.empty()) {
    Json list = Json::array();
    for (const Json& b : Byproducts) list.push_back(protocol::FreeForm(b));
    j["byproducts"] = std::move(list);
  }
  return j;
}

std::expected<RunDetails, std::string> RunDetails::FromJSON(const Json& j) {
  return ReadRecordValue<RunDetails>(j, [&](RunDetails& rd) -> Status {
    if (auto r = ReadRecord(j, "builder", &rd.Builder); !r) return r;
    if (auto r = ReadObject(j, "metadata", &rd.Metadata); !r) return r;
    const Json* list = protocol::Field(j, "byproducts");
    if (list == nullptr || list->is_null()) return {};
    if (!list->is_array()) return Fail("byproducts", "want a JSON array");
    std::vector<Json> out;
    for (const Json& item : *list) {
      if (!item.is_null() && !item.is_object()) return Fail("byproducts", "want JSON objects");
      out.push_back(item.is_null() ? Json(nullptr) : protocol::FreeForm(item));
    }
    rd.Byproducts = std::move(out);
    return {};
  });
}

Json Predicate::ToJSON() const {
  Json j = Json::object();
  j["buildDefinition"] = BuildDefinition.ToJSON();
  j["runDetails"] = RunDetails.ToJSON();
  return j;
}

std::expected<Predicate, std::string> Predicate::FromJSON(const Json& j) {
  return ReadRecordValue<Predicate>(j, [&](Predicate& p) -> Status {
    if (auto r = ReadRecord(j, "buildDefinition", &p.BuildDefinition); !r) return r;
    return ReadRecord(j, "runDetails", &p.RunDetails);
  });
}

Json Statement::ToJSON() const {
  Json j = Json::object();
  j["_type"] = Type;
  j["predicateType"] = PredicateType;
  if (Subject) {
    Json list = Json::array();
    for (const attest::Subject& s : *Subject) list.push_back(s.ToJSON());
    j["subject"] = std::move(list);
  } else {
    j["subject"] = nullptr;
  }
  j["predicate"] = Predicate.ToJSON();
  return j;
}

std::expected<Statement, std::string> Statement::FromJSON(const Json& j) {
  return ReadRecordValue<Statement>(j, [&](Statement& st) -> Status {
    if (auto r = protocol::ReadString(j, "_type", &st.Type); !r) return r;
    if (auto r = protocol::ReadString(j, "predicateType", &st.PredicateType); !r) return r;
    const Json* subj = protocol::Field(j, "subject");
    if (subj != nullptr && !subj->is_null()) {
      std::vector<attest::Subject> list;
      if (auto r = ReadRecordList(j, "subject", &list); !r) return r;
      st.Subject = std::move(list);
    }
    return ReadRecord(j, "predicate", &st.Predicate);
  });
}

bool IsHex64(std::string_view s) { return protocol::IsHex64(s); }

std::pair<std::string, std::string> SplitRepoState(std::string_view rs) {
  size_t colon = rs.rfind(':');
  if (colon != std::string_view::npos && rs.find('/', colon + 1) == std::string_view::npos) {
    return {std::string(rs.substr(0, colon)), std::string(rs.substr(colon + 1))};
  }
  return {std::string(rs), ""};
}

std::expected<Statement, std::string> FromReceipt(const protocol::Receipt& r,
                                                  std::string_view agent,
                                                  std::string_view environment,
                                                  std::string_view tool, std::string_view operation,
                                                  std::string_view repo_state) {
  if (auto v = r.Validate(); !v) return std::unexpected("receipt invalid: " + v.error());
  if (!IsHex64(r.BindingDigest)) return std::unexpected("no binding digest to attest");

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
  run.Builder.ID =
      !agent.empty() ? std::string(agent) : "vellicor:" + r.OrganizationID + ":control-plane";
  const std::string& finished =
      r.Result && !r.Result->ExecutedAt.empty() ? r.Result->ExecutedAt : r.CreatedAt;
  run.Metadata = Json::object();
  run.Metadata["finishedOn"] = finished;
  run.Metadata["invocationId"] = r.ID;
  run.Metadata["startedOn"] = r.CreatedAt;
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
