#pragma once

// The policy bundle: the operator-written rule file every decision rests on, its parser, and
// the evaluations the action gateway asks of it.
//
// Bundle text format (line-oriented; no other TOML construct is accepted):
//   - lines are the pieces between line feeds, numbered from 1; from the first "#" on a line is
//     a comment (quotes do not protect it); lines are trimmed of Unicode white space (so CR LF
//     ends are fine) and blank lines are skipped;
//   - "[[rule]]" opens a rule table; "[paths]", "[exec]", "[vellicor]" open a section (blanks
//     inside the brackets are ignored); anything else is key = value, split at the first "=";
//   - values are quoted strings (no escapes: the bytes between the outer quotes), string arrays
//     on one line (["a", "b"], elements without commas, no trailing comma), integers (optional
//     sign, decimal, signed 64-bit) and booleans (1 t T TRUE true True / 0 f F FALSE false False);
//   - keys take the section as prefix ("exec.timeout_sec"), except max_files_changed and
//     fail_on_secret; a rule header clears the section; each full key may appear only once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vellicor::policy {

// Rule is one [[rule]] table. Kind is "file", "tolm", "command" or "mcp_tool"; Decision is
// "ALLOW", "ALLOW_WITH_CONSTRAINTS", "REQUIRE_APPROVAL" or "DENY". IDs need not be unique.
struct Rule {
  std::string ID;
  std::string Kind;
  std::string Pattern;
  std::string Decision;
  std::string ReasonCode;
  std::string Why;

  friend bool operator==(const Rule&, const Rule&) = default;
};

namespace internal {
class ToolIndex;

// ToolIndexCache holds the lookup table of a bundle's command and MCP tool rules, built on first
// use. A copy starts empty (it indexes its own rules). Thread-safe.
class ToolIndexCache {
 public:
  ToolIndexCache() = default;
  ToolIndexCache(const ToolIndexCache&) {}
  ToolIndexCache& operator=(const ToolIndexCache&);
  ~ToolIndexCache();

  // Get returns the index of rules, building it when there is none yet or when rules is no
  // longer the list it was built from (different storage or length).
  std::shared_ptr<const ToolIndex> Get(const std::vector<Rule>& rules) const;

 private:
  mutable std::mutex mu_;
  // State below is protected by mu_.
  mutable std::shared_ptr<const ToolIndex> index_;
};
}  // namespace internal

// Bundle is a parsed policy bundle, a plain value that callers copy. Absent keys leave their
// field at its zero value; absent and empty lists are both empty.
//
// Thread safety: every const operation may run on any number of threads at once.
//
// EvaluateTool answers from an index of Rules built on first use. A change of the list's length
// or storage is noticed and the index rebuilt; a change that keeps both (editing a rule in
// place, assigning a list of the same length) is not, so after the first evaluation such
// changes must go into a new or copied bundle (copies index their own rules).
struct Bundle {
  int64_t Schema = 0;                      // "schema": 1 after a successful parse
  std::vector<std::string> Allow;          // "paths.allow": shown, consulted by no decision
  std::vector<std::string> Deny;           // "paths.deny": the deny floor
  int64_t MaxFilesChanged = 0;             // "max_files_changed"
  bool AllowNetwork = false;               // "exec.allow_network"
  std::vector<std::string> AllowBinaries;  // "exec.allow_binaries"
  bool RequireIsolate = false;             // "exec.require_os_isolation"
  int64_t TimeoutSec = 0;                  // "exec.timeout_sec"
  bool FailOnSecret = false;               // "fail_on_secret"
  std::string PolicyID;                    // "vellicor.policy_id"
  std::string Version;                     // "vellicor.version"
  std::vector<Rule> Rules;                 // [[rule]] tables in file order
  std::string Source;                      // the raw text given to Parse

  // EvaluateFile returns the first rule of kind "file" with a non-empty pattern that MatchFile
  // matches against path; nullptr when none does. A file URI is read twice: as written (with
  // its clean form) and with the path it names too; when either reading's first rule is a
  // DENY, that rule is returned (the one as written first), else the first rule as written,
  // else the first with the path it names.
  const Rule* EvaluateFile(std::string_view path) const;

  // DeniedByPaths reports whether any glob of Deny matches path (MatchFile; an empty glob
  // matches an empty path or one ending in "/"). A file URI whose path cannot be read (it holds
  // a NUL; FileURIPath) counts as matched whenever Deny is not empty; a stray "%" does not make
  // it unreadable, and the path it reads as is matched like any other.
  bool DeniedByPaths(std::string_view path) const;

  // EvaluateTool returns, for kind "command" or "mcp_tool", the first rule in file order of that
  // kind with a non-empty pattern that MatchTool matches against tool and operation; nullptr
  // for any other kind or when none matches. Rules are looked up by exact key and by "/"
  // prefix, so the cost does not grow with the number of rules.
  const Rule* EvaluateTool(std::string_view kind, std::string_view tool,
                           std::string_view operation) const;

  // EvaluateTolm returns the first rule of kind "tolm" that matches: a pattern "exceeded"
  // matches when coverage is exactly "exceeded"; any other pattern is a severity floor that
  // matches when both it and severity have a SeverityRank and severity ranks at least as high.
  const Rule* EvaluateTolm(std::string_view severity, std::string_view coverage) const;

  // Hash returns the lower-case hex SHA-256 of Source.
  std::string Hash() const;

  mutable internal::ToolIndexCache tool_index_cache_;
};

// Parse reads a whole bundle. It stops at the first error and returns its text; errors about one
// line read "line N: ...". After the last line it checks, in order: the open rule has id, kind
// and decision; "missing schema = 1"; "vellicor.policy_id and vellicor.version are required";
// "vellicor.policy_id: <identifier refusal>" when the policy id is not a pol_ identifier (every
// decision and receipt carries it); then each rule's kind, decision, reason_code and why.
base::Result<Bundle> Parse(std::string_view text);

}  // namespace vellicor::policy
