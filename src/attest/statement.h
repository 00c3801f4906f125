#pragma once

// Attestation statements: an in-toto Statement v1 whose predicate is a SLSA Provenance v1
// record describing one receipted agent action. Records are plain values; every function here
// is stateless and safe to call from any thread.
//
// JSON form: the keys below in declared order, canonical byte form; maps of texts and free-form
// maps are written with their keys in ascending byte order. Reading follows the system's JSON
// reading rules (exact key, else the key in another letter case; unknown keys ignored; null
// leaves a field as it is; a value of the wrong type fails, naming the key).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "protocol/fields.h"
#include "protocol/json.h"
#include "protocol/records.h"

namespace vellicor::attest {

inline constexpr std::string_view kStatementType = "https://in-toto.io/Statement/v1";
inline constexpr std::string_view kPredicateType = "https://slsa.dev/provenance/v1";
// The build type of a receipted agent action; verification requires it byte for byte.
inline constexpr std::string_view kBuildType = "https://vellicor.dev/attestation/agent-action/v1";

using StringMap = protocol::StringMap;

// The refusals for a value of the wrong JSON type, prefixed with the key where it sits.
inline constexpr protocol::ShapeTexts kJSONShapeTexts{.object = "want a JSON object",
                                                      .array = "want a JSON array",
                                                      .string_map = "want a JSON object of strings",
                                                      .objects = "want JSON objects"};

struct Subject {
  std::string Name;                 // name
  std::optional<StringMap> Digest;  // digest; null when absent

  protocol::Json ToJSON() const;
  static base::Result<Subject> FromJSON(const protocol::Json& j);
  static constexpr protocol::ShapeTexts kShapeTexts = kJSONShapeTexts;
  friend bool operator==(const Subject&, const Subject&) = default;
};

struct Dependency {
  std::string URI;   // uri
  StringMap Digest;  // digest, left out when empty

  protocol::Json ToJSON() const;
  static base::Result<Dependency> FromJSON(const protocol::Json& j);
  static constexpr protocol::ShapeTexts kShapeTexts = kJSONShapeTexts;
  friend bool operator==(const Dependency&, const Dependency&) = default;
};

struct BuildDefinition {
  std::string BuildType;  // buildType
  // externalParameters: an object of any JSON values, null when absent.
  std::optional<protocol::Json> ExternalParameters;
  std::vector<Dependency> ResolvedDependencies;  // resolvedDependencies, left out when empty

  protocol::Json ToJSON() const;
  static base::Result<BuildDefinition> FromJSON(const protocol::Json& j);
  static constexpr protocol::ShapeTexts kShapeTexts = kJSONShapeTexts;
  friend bool operator==(const BuildDefinition&, const BuildDefinition&) = default;
};

struct Builder {
  std::string ID;  // id

  protocol::Json ToJSON() const;
  static base::Result<Builder> FromJSON(const protocol::Json& j);
  static constexpr protocol::ShapeTexts kShapeTexts = kJSONShapeTexts;
  friend bool operator==(const Builder&, const Builder&) = default;
};

struct RunDetails {
  attest::Builder Builder;                 // builder
  protocol::Json Metadata;                 // metadata: an object, left out when empty or null
  std::vector<protocol::Json> Byproducts;  // byproducts: objects, left out when empty

  protocol::Json ToJSON() const;
  static base::Result<RunDetails> FromJSON(const protocol::Json& j);
  static constexpr protocol::ShapeTexts kShapeTexts = kJSONShapeTexts;
  friend bool operator==(const RunDetails&, const RunDetails&) = default;
};

struct Predicate {
  attest::BuildDefinition BuildDefinition;  // buildDefinition
  attest::RunDetails RunDetails;            // runDetails

  protocol::Json ToJSON() const;
  static base::Result<Predicate> FromJSON(const protocol::Json& j);
  static constexpr protocol::ShapeTexts kShapeTexts = kJSONShapeTexts;
  friend bool operator==(const Predicate&, const Predicate&) = default;
};

struct Statement {
  std::string Type;                                     // _type
  std::string PredicateType;                            // predicateType
  std::optional<std::vector<attest::Subject>> Subject;  // subject; null when absent
  attest::Predicate Predicate;                          // predicate

  protocol::Json ToJSON() const;
  static base::Result<Statement> FromJSON(const protocol::Json& j);
  static constexpr protocol::ShapeTexts kShapeTexts = kJSONShapeTexts;
  friend bool operator==(const Statement&, const Statement&) = default;
};

// FromReceipt describes receipt r as a statement: its subject is the action with the binding
// digest, its build definition the decision, policy and the caller's environment, tool and
// operation (with the repository state, when given, as the one resolved dependency), its run
// details the builder (agent, or the organisation's control plane when agent is empty), the
// receipt's times and id, and one byproduct per evidence reference. Refusals: "receipt invalid:
// <validation text>"; "no binding digest to attest" unless the binding digest is 64 lower-case
// hex digits.
base::Result<Statement> FromReceipt(const protocol::Receipt& r, std::string_view agent,
                                    std::string_view environment, std::string_view tool,
                                    std::string_view operation, std::string_view repo_state);

// SplitRepoState splits a repository state at its last ":" into URI and commit when no "/"
// follows that colon; otherwise the whole text is the URI and the commit is empty.
std::pair<std::string, std::string> SplitRepoState(std::string_view rs);

}  // namespace vellicor::attest
