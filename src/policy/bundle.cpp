/*
 * Turns the line-oriented bundle text into a Bundle and answers rule lookups on it. Parser reads
 * lines in order while tracking the current section and whether a [[rule]] table is open: rule
 * keys fill the open Rule, other keys are widened to a full key and converted by SetCoreKey, and a
 * rule is appended when the next header or the end of text closes it. After the last line, Run
 * checks schema, ids and each rule. The evaluations scan Rules in file order; EvaluateTool instead
 * asks a mutex-guarded index cache that is rebuilt when the rule list's storage or length changes.
 */
#include "policy/bundle.h"

#include <array>
#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "policy/match.h"
#include "policy/tool_index.h"
#include "protocol/ids.h"

namespace vellicor::policy {

namespace {

using base::TrimSpace;
using Err = std::unexpected<std::string>;

// These full keys are accepted outside rules. Because "schema" takes no exemption from the section
// prefix, it only parses before any header: under [paths] it becomes "paths.schema" and is refused
// as unknown.
constexpr std::array<std::string_view, 9> kCoreKeys = {"schema",
                                                       "paths.allow",
                                                       "paths.deny",
                                                       "max_files_changed",
                                                       "exec.allow_network",
                                                       "exec.allow_binaries",
                                                       "exec.require_os_isolation",
                                                       "exec.timeout_sec",
                                                       "fail_on_secret"};
constexpr std::array<std::string_view, 2> kVellicorKeys = {"vellicor.policy_id",
                                                           "vellicor.version"};
constexpr std::array<std::string_view, 6> kRuleKeys = {"id",       "kind",        "pattern",
                                                       "decision", "reason_code", "why"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

std::string Line(size_t n, std::string_view msg) {
  return "line " + std::to_string(n) + ": " + std::string(msg);
}

// Quoted is the quoted-string value form: the bytes between the outer quotes, verbatim.
base::Result<std::string> Quoted(std::string_view v) {
  // A lone quote is refused. "\"\"" yields an empty string, and inner quotes pass through, so
  // "\"a\"b\"" yields a"b.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
    return Err("expected double-quoted string, got " + base::Quote(v));
  }
  return std::string(v.substr(1, v.size() - 2));
}

// StrArray is the string-array value form; an empty array gives an empty list.
base::Result<std::vector<std::string>> StrArray(std::string_view v) {
  v = TrimSpace(v);
  if (v.empty() || v.front() != '[' || v.back() != ']') {
    return Err("expected string array, got " + base::Quote(v));
  }
  std::string_view inner = TrimSpace(v.substr(1, v.size() - 2));
  std::vector<std::string> out;
  if (inner.empty()) return out;
  while (true) {
    // Splitting happens at every comma, so an element cannot hold one. A trailing comma leaves an
    // empty piece that Quoted refuses; ["a", "b"] splits into "a" and " \"b\"", which is trimmed
    // to b.
    size_t comma = inner.find(',');
    auto elem = Quoted(TrimSpace(inner.substr(0, comma)));
    if (!elem) return Err(elem.error());
    out.push_back(std::move(*elem));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return out;
}

base::Result<int64_t> ParseInt(std::string_view v) {
  std::string_view digits = v;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Err("integer " + base::Quote(v) + ": invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return Err("integer " + base::Quote(v) + ": invalid syntax");
  }
  // Accumulate negatively so that the most negative value is representable.
  int64_t acc = 0;
  constexpr int64_t kMin = INT64_MIN;
  for (char c : digits) {
    int d = c - '0';
    // This keeps acc*10 - d >= kMin exactly, since negative division truncates toward zero. For
    // 9223372036854775808, acc reaches -922337203685477580 before the last digit 8; (kMin+8)/10
    // equals that value, so the step gives kMin. A leading "-" accepts it; without one the check
    // below refuses it.
    if (acc < (kMin + d) / 10) return Err("integer " + base::Quote(v) + ": value out of range");
    acc = acc * 10 - d;
  }
  if (!neg) {
    if (acc == kMin) return Err("integer " + base::Quote(v) + ": value out of range");
    acc = -acc;
  }
  return acc;
}

base::Result<bool> ParseBool(std::string_view v) {
  // Only these spellings parse; "yes" or "on" are refused.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return Err("boolean " + base::Quote(v) + ": invalid syntax");
}

base::Result<int64_t> PositiveInt(std::string_view v, std::string_view name) {
  auto n = ParseInt(v);
  if (!n) return n;
  // Zero and negatives are refused. The message uses the short name passed in, so exec.timeout_sec
  // reports "timeout_sec".
  if (*n <= 0) return Err(std::string(name) + " must be a positive int");
  return n;
}

// Run calls this only after every line is read, so the error names the rule id but no line. An
// empty pattern passes here, and EvaluateFile skips such rules.
base::Status ValidateRule(const Rule& r) {
  if (r.Kind != "file" && r.Kind != "tolm" && r.Kind != "command" && r.Kind != "mcp_tool") {
    return Err("rule " + base::Quote(r.ID) + ": invalid kind " + base::Quote(r.Kind));
  }
  if (r.Decision != "DENY" && r.Decision != "ALLOW" && r.Decision != "REQUIRE_APPROVAL" &&
      r.Decision != "ALLOW_WITH_CONSTRAINTS") {
    return Err("rule " + base::Quote(r.ID) + ": invalid decision " + base::Quote(r.Decision));
  }
  if (r.ReasonCode.empty() || r.Why.empty()) {
    return Err("rule " + base::Quote(r.ID) + ": reason_code and why are required");
  }
  return {};
}

// SetCoreKey converts the value of a full key outside a rule into its field.
base::Status SetCoreKey(Bundle& b, std::string_view key, std::string_view value, size_t n) {
  auto wrap = [n](const std::string& e) { return Line(n, e); };
  if (key == "schema") {
    auto v = ParseInt(value);
    // Any failure, whether "2" or "x", collapses into the same message.
    if (!v || *v != 1) return Err(Line(n, "schema must be 1"));
    b.Schema = *v;
  } else if (key == "paths.allow" || key == "paths.deny" || key == "exec.allow_binaries") {
    auto v = StrArray(value);
    if (!v) return Err(wrap(v.error()));
    (key == "paths.allow"  ? b.Allow
     : key == "paths.deny" ? b.Deny
                           : b.AllowBinaries) = std::move(*v);
  } else if (key == "max_files_changed") {
    auto v = PositiveInt(value, "max_files_changed");
    if (!v) return Err(wrap(v.error()));
    b.MaxFilesChanged = *v;
  } else if (key == "exec.timeout_sec") {
    auto v = PositiveInt(value, "timeout_sec");
    if (!v) return Err(wrap(v.error()));
    b.TimeoutSec = *v;
  } else if (key == "exec.allow_network" || key == "exec.require_os_isolation" ||
             key == "fail_on_secret") {
    auto v = ParseBool(value);
    if (!v) return Err(wrap(v.error()));
    (key == "exec.allow_network" ? b.AllowNetwork
     : key == "fail_on_secret"   ? b.FailOnSecret
                                 : b.RequireIsolate) = *v;
  } else {  // vellicor.policy_id, vellicor.version
    auto v = Quoted(value);
    if (!v) return Err(wrap(v.error()));
    (key == "vellicor.policy_id" ? b.PolicyID : b.Version) = std::move(*v);
  }
  return {};
}

class Parser {
 public:
  // Source keeps the raw text, comments and spacing included, so Hash changes with any edit.
  explicit Parser(std::string_view text) : text_(text) { bundle_.Source = std::string(text); }

  base::Result<Bundle> Run() {
    size_t n = 0;
    std::string_view rest = text_;
    while (true) {
      ++n;
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      VELLICOR_TRY(ParseLine(line, n));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // After the last line the count of pieces plus one stands as the line number.
    VELLICOR_TRY(CloseRule(n + 1));
    // The order of these checks decides which single error a broken bundle reports.
    if (bundle_.Schema != 1) return Err("missing schema = 1");
    if (bundle_.PolicyID.empty() || bundle_.Version.empty()) {
      return Err("vellicor.policy_id and vellicor.version are required");
    }
    if (auto ok = protocol::CheckID(protocol::PrefixPolicy, bundle_.PolicyID); !ok) {
      return Err("vellicor.policy_id: " + ok.error());
    }
    for (const Rule& r : bundle_.Rules) {
      VELLICOR_TRY(ValidateRule(r));
    }
    return std::move(bundle_);
  }

 private:
  base::Status ParseLine(std::string_view line, size_t n) {
    // Cutting at "#" happens before any value is read, so name = "a#b" leaves "\"a", which Quoted
    // then refuses.
    line = TrimSpace(line.substr(0, line.find('#')));
    if (line.empty()) return {};

    // The double-bracket test must come first: "[[rule]]" also starts with "[" and ends with "]",
    // and the section branch would refuse it as "[rule]".
    if (line.starts_with("[[") && line.ends_with("]]")) {
      std::string_view name = TrimSpace(line.substr(2, line.size() - 4));
      if (name != "rule") {
        return Err(Line(n, "unknown array section [[" + std::string(name) + "]]"));
      }
      // The previous rule is closed before rule_ is reset, so a missing field is reported at this
      // header's line.
      VELLICOR_TRY(CloseRule(n));
      in_rule_ = true;
      rule_ = Rule{};
      rule_keys_.clear();
      // in_rule_ stays true until a section header, so once a rule is open even max_files_changed
      // is read as a rule key and refused; core keys must come before the first rule or after a
      // section header.
      section_.clear();
      return {};
    }
    if (line.starts_with("[") && line.ends_with("]")) {
      VELLICOR_TRY(CloseRule(n));
      std::string_view name = TrimSpace(line.substr(1, line.size() - 2));
      if (name != "paths" && name != "exec" && name != "vellicor") {
        return Err(Line(n, "unknown section [" + std::string(name) + "]"));
      }
      section_ = std::string(name);
      return {};
    }

    // The split happens at the first "=", so a quoted value may contain further "=" characters.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Err(Line(n, "not key = value"));
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string_view value = TrimSpace(line.substr(eq + 1));

    if (in_rule_) {
      if (!In(kRuleKeys, key)) return Err(Line(n, "unknown rule key " + base::Quote(key)));
      // rule_keys_ is cleared at each rule header, so duplicates are caught within one rule only.
      if (!rule_keys_.emplace(key).second) {
        return Err(Line(n, "duplicate rule key " + std::string(key)));
      }
      auto v = Quoted(value);
      if (!v) return Err(Line(n, v.error()));
      std::string* field = key == "id"            ? &rule_.ID
                           : key == "kind"        ? &rule_.Kind
                           : key == "pattern"     ? &rule_.Pattern
                           : key == "decision"    ? &rule_.Decision
                           : key == "reason_code" ? &rule_.ReasonCode
                                                  : &rule_.Why;
      *field = std::move(*v);
      return {};
    }

    std::string full;
    // The two exempt keys keep their bare name in any section, so fail_on_secret under [exec] is
    // still "fail_on_secret".
    if (section_.empty() || key == "max_files_changed" || key == "fail_on_secret") {
      full = std::string(key);
    } else {
      full = section_ + "." + std::string(key);
    }
    if (!In(kCoreKeys, full) && !In(kVellicorKeys, full)) {
      return Err(Line(n, "unknown key " + base::Quote(full)));
    }
    // seen_keys_ spans the whole file, so repeating [exec] and setting timeout_sec in both is a
    // duplicate.
    if (!seen_keys_.insert(full).second) return Err(Line(n, "duplicate key " + full));
    return SetCoreKey(bundle_, full, value, n);
  }

  base::Status CloseRule(size_t n) {
    if (!in_rule_) return {};
    in_rule_ = false;
    // reason_code and why are checked later by ValidateRule, after all lines are read.
    if (rule_.ID.empty() || rule_.Kind.empty() || rule_.Decision.empty()) {
      return Err(Line(n, "rule needs id, kind, decision"));
    }
    bundle_.Rules.push_back(std::move(rule_));
    return {};
  }

  std::string_view text_;
  Bundle bundle_;
  std::string section_;
  bool in_rule_ = false;
  Rule rule_;
  std::set<std::string, std::less<>> rule_keys_;
  std::set<std::string, std::less<>> seen_keys_;
};

}  // namespace

base::Result<Bundle> Parse(std::string_view text) { return Parser(text).Run(); }

const Rule* Bundle::EvaluateFile(std::string_view path_text) const {
  auto first = [this](const FilePath& path) -> const Rule* {
    for (const Rule& r : Rules) {
      if (r.Kind == "file" && !r.Pattern.empty() && MatchFile(r.Pattern, path)) return &r;
    }
    return nullptr;
  };
  const FilePath path(path_text);
  // Anything but a plain path, including an unreadable file URI, is matched once.
  if (path.uri != FilePath::URI::kPath) return first(path);
  // A file URI is read both as written and as the path it names. A DENY found either way
  // stands, so the second reading can only add a denial, never shield the text from one.
  const Rule* written = first(FilePath(path_text, FilePath::Forms::kWritten));
  if (written != nullptr && written->Decision == "DENY") return written;
  const Rule* named = first(path);
  if (named != nullptr && named->Decision == "DENY") return named;
  // If the written form first matches an ALLOW and the named path first matches a DENY, the DENY
  // wins; with no DENY either way, the written match is preferred.
  return written != nullptr ? written : named;
}

bool Bundle::DeniedByPaths(std::string_view path_text) const {
  const FilePath path(path_text);
  // A file URI whose path cannot be read is refused rather than let through unread.
  if (path.uri == FilePath::URI::kUnreadable) return !Deny.empty();
  for (const std::string& glob : Deny) {
    if (MatchFile(glob, path)) return true;
  }
  return false;
}

const Rule* Bundle::EvaluateTool(std::string_view kind, std::string_view tool,
                                 std::string_view operation) const {
  // Other kinds return before the cache is touched, so they never build an index.
  if (kind != "command" && kind != "mcp_tool") return nullptr;
  // Holding the shared_ptr keeps this index alive even if another thread replaces the cached one
  // meanwhile.
  std::shared_ptr<const internal::ToolIndex> index = tool_index_cache_.Get(Rules);
  size_t i = index->Find(kind, tool, operation);
  // The index yields a position in Rules; the returned pointer stays valid only while Rules is not
  // changed.
  return i == internal::ToolIndex::npos ? nullptr : &Rules[i];
}

const Rule* Bundle::EvaluateTolm(std::string_view severity, std::string_view coverage) const {
  const std::optional<int> have = SeverityRank(severity);
  for (const Rule& r : Rules) {
    if (r.Kind != "tolm") continue;
    // An "exceeded" rule is never compared by severity, even when severity has a rank.
    if (r.Pattern == "exceeded") {
      if (coverage == "exceeded") return &r;
      continue;
    }
    const std::optional<int> floor = SeverityRank(r.Pattern);
    if (floor && have && *have >= *floor) return &r;
  }
  return nullptr;
}

std::string Bundle::Hash() const { return base::Sha256Hex(Source); }

namespace internal {

ToolIndexCache& ToolIndexCache::operator=(const ToolIndexCache& other) {
  if (this != &other) {
    std::lock_guard<std::mutex> lock(mu_);
    // The index is dropped rather than kept because an assigned Rules vector may keep its storage
    // and length, which BuiltFor would not notice. Only this object's mutex is taken.
    index_.reset();
  }
  return *this;
}

ToolIndexCache::~ToolIndexCache() = default;

std::shared_ptr<const ToolIndex> ToolIndexCache::Get(const std::vector<Rule>& rules) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The check and rebuild happen under the lock, so concurrent first calls build one index and
  // every caller receives the same one.
  if (!index_ || !index_->BuiltFor(rules)) index_ = std::make_shared<const ToolIndex>(rules);
  return index_;
}

}  // namespace internal

}  // namespace vellicor::policy
