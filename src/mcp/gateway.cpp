/*
 * Fronts registered upstream MCP servers per org: Register validates a server and its tools and
 * stores a Record under an org-scoped key, List and Lookup read the registry under a reader lock,
 * and Refresh replaces a record's tool map from the upstream's tools/list. A tool call goes
 * through CallTool: AuthorizeMCP resolves server and tool, tests arguments against the deny floor
 * and asks the policy gateway, then ExecuteApproved runs tools/call through the gateway's executor
 * and Finish issues a receipt. ExecuteParked runs the same execution for a call that waited for
 * approval. Records and tool maps are shared pointers, so a call keeps the ones it looked up even
 * if they are replaced meanwhile.
 */
#include "mcp/gateway.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "base/org_map.h"
#include "base/quote.h"
#include "base/strings.h"
#include "identity/service.h"
#include "identity/text_caps.h"
#include "mcp/args.h"
#include "mcp/redact.h"
#include "protocol/fields.h"

namespace vellicor::mcp {

namespace {

using protocol::Json;

constexpr std::string_view kPrivateAddress =
    "upstream resolves to a private address (set AllowLoopback for tests)";
// Byte limit handed to RedactDetail for the upstream result or error kept in an execution's
// detail.
constexpr size_t kResultCut = 500;

// ObjectOrEmpty is a call's arguments as the object they are, or an empty object when they are
// absent or not an object; never a copy.
const Json& ObjectOrEmpty(const std::optional<Json>& args) {
  // A function-local static, built once, so the returned reference stays valid after the call.
  static const Json kEmpty = Json::object();
  return args && args->is_object() ? *args : kEmpty;
}

bool PrivateV4(const unsigned char a[4]) {
  return a[0] == 10 ||                                        // 10.0.0.0/8
         (a[0] == 172 && (a[1] & 0xF0) == 16) ||              // 172.16.0.0/12
         (a[0] == 192 && a[1] == 168) ||                      // 192.168.0.0/16
         a[0] == 127 ||                                       // loopback
         (a[0] == 169 && a[1] == 254) ||                      // link-local
         (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);  // unspecified
}

bool PrivateV6(const unsigned char a[16]) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped, 12) == 0) return PrivateV4(a + 12);
  bool zero_prefix = true;
  // zero_prefix ends true only when the first 15 bytes are all zero.
  for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && a[i] == 0;
  if (zero_prefix && (a[15] == 0 || a[15] == 1)) return true;  // "::" and "::1"
  // The mask keeps the top seven bits, so first bytes 0xFC and 0xFD both match.
  if ((a[0] & 0xFE) == 0xFC) return true;                      // fc00::/7
  // First byte 0xFE with the second byte's top two bits 10, which covers fe80 through febf.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;      // fe80::/10
  return false;
}

bool LocalhostName(std::string_view name) {
  std::string host = base::LowerASCII(name);
  // A single trailing dot is dropped, so "LOCALHOST." and "api.localhost." are caught like
  // "localhost".
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host == "localhost" || host.ends_with(".localhost");
}

}  // namespace

// Names each ToolView member for the field walk of protocol::WriteFields, which ToolView::ToJSON
// uses.
template <protocol::RecordOf<ToolView> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("name", r.Name);
  visit("description", r.Description);
  visit("risk_class", r.RiskClass);
}

// The same field walk for ServerView, with its optional tools list.
template <protocol::RecordOf<ServerView> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("name", r.Name);
  visit("url", r.URL);
  visit("tools", r.Tools);
}

Json ToolView::ToJSON() const { return protocol::WriteFields(*this); }

Json ServerView::ToJSON() const { return protocol::WriteFields(*this); }

// Only literal addresses and localhost names are tested; allow_loopback skips those tests but
// keeps the scheme and host checks.
base::Status ValidateParsedURL(const net::URL& u, bool allow_loopback) {
  if (u.scheme() != "http" && u.scheme() != "https") {
    return std::unexpected(std::string("upstream must be an http(s) URL"));
  }
  if (u.host().empty()) return std::unexpected(std::string("upstream URL needs a host"));
  if (allow_loopback) return {};
  const std::string& host = u.host();
  unsigned char addr[16];
  // inet_pton returns 1 only for a well-formed literal; an IPv4 literal fills 4 of addr's 16
  // bytes.
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
    if (PrivateV4(addr)) return std::unexpected(std::string(kPrivateAddress));
    return {};
  }
  // Tried only when the host is not an IPv4 literal; an IPv6 literal fills all 16 bytes of addr.
  if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    if (PrivateV6(addr)) return std::unexpected(std::string(kPrivateAddress));
    return {};
  }
  if (LocalhostName(host)) return std::unexpected(std::string(kPrivateAddress));
  return {};
}

base::Status ValidateURL(std::string_view raw, bool allow_loopback) {
  auto u = net::ParseURL(raw);
  // A URL that does not parse gets the same message as one with a wrong scheme.
  if (!u) return std::unexpected(std::string("upstream must be an http(s) URL"));
  return ValidateParsedURL(*u, allow_loopback);
}

// Record is a registered server. Its fields never change; the tool map is replaced whole
// under the registry's write lock.
struct Gateway::Record {
  Server server;  // Tools left empty: the live map is `tools`
  // The live tool map; Refresh swaps the pointer, and calls holding the old map keep it alive
  // through their own shared_ptr.
  std::shared_ptr<const ToolMap> tools;
  // A record's session lives and ends with it: a re-registration starts afresh.
  std::shared_ptr<Session> session = std::make_shared<Session>();
};

Gateway::Gateway(gateway::Gateway* gw, base::Clock clock, Options options)
    : gw_(gw),
      clock_(clock ? std::move(clock) : base::SystemClock()),
      client_(net::HttpClient::Options{.timeout = options.timeout,
                                       .max_response_bytes = options.max_response_bytes,
                                       .max_redirects = 10,
                                       .check_url = nullptr,
                                       // An upstream's address may carry credentials in its
                                       // user information, path or query: errors and logs name
                                       // it by scheme, host and port.
                                       .hide_url_paths = true}) {}

Gateway::~Gateway() = default;

// Builds a Gateway with the constructor's default clock and options.
std::unique_ptr<Gateway> New(gateway::Gateway* gw) { return std::make_unique<Gateway>(gw); }

// Decision and action timestamps come from clock_, so a given test clock fixes them.
std::string Gateway::NowStr() const { return base::FormatRFC3339(clock_()); }

// Every check runs before the lock is taken, so a refused server leaves the registry unchanged; a
// second registration under the same org and name replaces the record, session included.
base::Status Gateway::Register(Server s) {
  if (s.OrgID.empty() || s.Name.empty() || s.URL.empty()) {
    return std::unexpected(std::string("server needs an org, name, and URL"));
  }
  // The server name is the operation's first segment: with a "/" in it, the call would be
  // authorized as one server and tool and executed as another.
  if (s.Name.find('/') != std::string::npos) {
    return std::unexpected(std::string("server name may not contain \"/\""));
  }
  // The test is >, so a name of exactly kMaxTextBytes bytes passes.
  if (s.Name.size() > identity::kMaxTextBytes) {
    return std::unexpected(identity::TooLongWhy("name", identity::kMaxTextBytes));
  }
  if (auto ok = ValidateURL(s.URL, s.AllowLoopback); !ok) return ok;
  for (const auto& [key, tool] : s.Tools) {
    // Both the map key and the tool's own Name are capped.
    if (key.size() > identity::kMaxTextBytes || tool.Name.size() > identity::kMaxTextBytes) {
      return std::unexpected(identity::TooLongWhy("tool name", identity::kMaxTextBytes));
    }
    if (tool.Description.size() > identity::kMaxTextBytes) {
      return std::unexpected("tool " + key + ": " +
                             identity::TooLongWhy("description", identity::kMaxTextBytes));
    }
    // Only read, write and destructive are accepted; an empty risk class is refused too.
    if (tool.RiskClass != "read" && tool.RiskClass != "write" && tool.RiskClass != "destructive") {
      return std::unexpected("tool " + key + ": invalid risk class " + base::Quote(tool.RiskClass));
    }
  }
  auto rec = std::make_shared<Record>();
  // The tools move into their own shared map; s.Tools is cleared after the move because a
  // moved-from map is left in an unspecified state, and the stored Server must carry no tools.
  rec->tools = std::make_shared<const ToolMap>(std::move(s.Tools));
  s.Tools.clear();
  // The key is taken before s is moved into the record.
  std::string key = base::OrgKey(s.OrgID, s.Name);
  rec->server = std::move(s);
  base::WriterLock lock(&mu_);
  servers_[std::move(key)] = std::move(rec);
  return {};
}

// Returns nullopt rather than an empty vector when the org has no servers, and gives a server with
// no tools a nullopt Tools list. The walk starts at lower_bound of OrgKey(org, "") and stops at
// the first key without that prefix, which needs servers_ ordered by key.
std::optional<std::vector<ServerView>> Gateway::List(const identity::Identity& caller) const {
  std::optional<std::vector<ServerView>> out;
  const std::string prefix = base::OrgKey(caller.OrgID, "");
  base::ReaderLock lock(&mu_);
  for (auto it = servers_.lower_bound(prefix);
       it != servers_.end() && it->first.starts_with(prefix); ++it) {
    const Record& rec = *it->second;
    ServerView v;
    v.Name = rec.server.Name;
    v.URL = rec.server.URL;
    if (!rec.tools->empty()) {
      v.Tools.emplace();
      for (const auto& [key, t] : *rec.tools)
        v.Tools->push_back({t.Name, t.Description, t.RiskClass});
    }
    if (!out) out.emplace();
    out->push_back(std::move(v));
  }
  return out;
}

// Both shared pointers are copied under the reader lock; the caller then uses record and tool map
// without the lock, and they stay alive even if Register or Refresh replaces them.
std::optional<Gateway::Found> Gateway::Lookup(const std::string& org, std::string_view name) const {
  const std::string key = base::OrgKey(org, name);
  base::ReaderLock lock(&mu_);
  auto it = servers_.find(key);
  if (it == servers_.end()) return std::nullopt;
  return Found{it->second, it->second->tools};
}

// The upstream call runs with no registry lock held. A name not registered in the caller's org is
// answered as forbidden.
base::Outcome<Refreshed> Gateway::Refresh(const identity::Identity& caller,
                                          std::string_view server) {
  auto found = Lookup(caller.OrgID, server);
  if (!found) {
    return std::unexpected(base::Failure(base::Forbidden("DENIED", "Unknown MCP server.")));
  }
  auto raw = CallServer(found->record->server, *found->record->session, "tools/list", std::nullopt);
  if (!raw) return std::unexpected(base::Failure(raw.error()));

  auto malformed = [](const std::string& why) {
    return std::unexpected(base::Failure("tools/list malformed: " + why));
  };
  auto parsed = protocol::ParseJSON(*raw);
  if (!parsed) return malformed(parsed.error());
  if (!parsed->is_object() && !parsed->is_null()) return malformed("result is not an object");
  auto fresh = std::make_shared<ToolMap>();
  // An absent or null tools member leaves fresh empty, so every known tool is counted as removed.
  if (const Json* list = protocol::Field(*parsed, "tools"); list && !list->is_null()) {
    if (!list->is_array()) return malformed("tools is not a list");
    for (const Json& item : *list) {
      // A null item becomes a tool with an empty name.
      if (!item.is_object() && !item.is_null()) return malformed("a tool is not an object");
      Tool t;
      if (item.is_object()) {
        if (auto r = protocol::ReadString(item, "name", &t.Name); !r) return malformed(r.error());
        if (auto r = protocol::ReadString(item, "description", &t.Description); !r) {
          return malformed(r.error());
        }
      }
      auto known = found->tools->find(t.Name);
      // The risk class is kept from the current map by name; a tool the registration never named
      // defaults to read. Items sharing a name overwrite each other, the later one winning.
      t.RiskClass = known != found->tools->end() ? known->second.RiskClass : "read";
      (*fresh)[t.Name] = std::move(t);
    }
  }
  Refreshed counts;
  // For example, known {a, b} and fresh {b, c} give Added 1 (c) and Removed 1 (a).
  for (const auto& [name, t] : *fresh) counts.Added += found->tools->contains(name) ? 0 : 1;
  for (const auto& [name, t] : *found->tools) counts.Removed += fresh->contains(name) ? 0 : 1;

  base::WriterLock lock(&mu_);
  // A record replaced by a registration meanwhile keeps the tools it was registered with.
  auto it = servers_.find(base::OrgKey(caller.OrgID, server));
  // Comparing the record pointer rather than the key tells whether the record was replaced; the
  // counts are returned either way.
  if (it != servers_.end() && it->second == found->record) it->second->tools = std::move(fresh);
  return counts;
}

// Builds a deny decision without consulting the policy gateway, for an unknown server or tool, a
// deny-glob hit or a destructive tool that the gateway allowed.
protocol::PolicyDecision Gateway::LocalDeny(const ToolCall& call, std::string why) const {
  protocol::PolicyDecision d =
      gateway::NewDecision(call.Caller.OrgID, call.ActionID, call.Bundle, NowStr());
  d.Decision = std::string(protocol::DecisionDeny);
  d.ReasonCode = "POLICY_DENIED";
  d.Why = std::move(why);
  return d;
}

// The stored arguments are the redacted copy; the real ones travel separately to ExecuteApproved.
// Each build draws a fresh correlation ID as its idempotency key.
protocol::ActionRequest Gateway::BuildAction(const ToolCall& call, const std::string& op,
                                             const Json& real) const {
  protocol::ActionRequest a;
  a.SchemaVersion = std::string(protocol::SchemaVersion);
  a.ID = std::string(call.ActionID);
  a.OrganizationID = call.Caller.OrgID;
  a.SessionID = std::string(call.SessionID);
  a.TaskID = std::string(call.TaskID);
  a.Tool = "mcp";
  a.Operation = op;
  a.Arguments = protocol::FreeForm(RedactArgs(real));
  a.Target.Kind = "mcp_tool";
  a.Target.Identifier = op;
  a.Target.Environment = "mcp";
  a.IdempotencyKey = identity::NewCorrelationID();
  a.CreatedAt = NowStr();
  return a;
}

base::ErrorOr<Authorization> Gateway::AuthorizeMCP(const ToolCall& call) {
  Authorization out;
  const std::string server(call.Server);
  // Register forbids "/" in server names, so ExecuteApproved can split op back at its first slash.
  const std::string op = server + "/" + std::string(call.Tool);
  auto found = Lookup(call.Caller.OrgID, server);
  if (!found) {
    out.Decision = LocalDeny(call, "Unknown MCP server " + server + ".");
    return out;
  }
  auto t = found->tools->find(std::string(call.Tool));
  if (t == found->tools->end()) {
    out.Decision = LocalDeny(call, "Unknown MCP tool " + op + ".");
    return out;
  }
  const Json& real = ObjectOrEmpty(call.Args);
  // Deny globs are tested on the real, unredacted arguments before the policy gateway sees the
  // call, and the reason names where the match stands.
  if (auto hit = ArgHitsDeny(call.Bundle, real)) {
    out.Decision = LocalDeny(call, "MCP argument " + *hit + " matches a policy deny glob.");
    return out;
  }

  out.Action = BuildAction(call, op, real);
  auto decision = gw_->Authorize(gateway::Action{.Caller = call.Caller,
                                                 .AgentID = call.AgentID,
                                                 .Bundle = call.Bundle,
                                                 .Request = out.Action});
  if (!decision) return std::unexpected(std::move(decision.error()));
  // A destructive tool that the gateway allows outright is turned into a deny; deny and
  // require_approval from the gateway stand as given.
  if (t->second.RiskClass == "destructive" && decision->Decision == protocol::DecisionAllow) {
    out.Decision = LocalDeny(call, "Destructive tool " + op + " has no policy rule.");
    return out;
  }
  out.Decision = std::move(*decision);
  return out;
}

// The server is looked up again by the org and the operation's first segment, so a call approved
// before a re-registration runs against the current record and its session.
gateway::Execution Gateway::ExecuteApproved(
    const gateway::Action& a, const protocol::PolicyDecision& decision,
    const std::optional<protocol::ApprovalDecision>& approval,
    const std::optional<Json>& real_args) {
  const std::string& op = a.Request.Operation;
  const size_t slash = op.find('/');
  const std::string server_name = op.substr(0, slash);
  auto found = Lookup(a.Caller.OrgID, server_name);
  if (!found) {
    return std::unexpected(gateway::ExecutionFailure{
        base::Forbidden("DENIED", "Unknown MCP server."), protocol::ExecutionResult{}, false});
  }
  const Json& args = ObjectOrEmpty(real_args);
  // Without a slash the whole operation is the tool name; with one, the tool name keeps any
  // further slashes.
  const std::string tool_name = slash == std::string::npos ? op : op.substr(slash + 1);

  // The re-check tests the session of approved calls only; an allowed call must run on a live
  // session too, or revoking a session would not stop its agent. The test sits in the executor
  // so that it follows the re-check's own tests, as it does for approved calls.
  const bool needs_live = decision.Decision != protocol::DecisionRequireApproval;
  // Set by the executor so that the failure can be rewritten after Execute returns.
  bool session_refused = false;
  const Server& server = found->record->server;
  Session& session = *found->record->session;
  // The ActionRequest passed in is ignored: the upstream receives the real arguments, never the
  // redacted copy.
  auto exec = [&](const protocol::ActionRequest&) {
    gateway::ExecutorOutput o;
    if (needs_live && !a.SessionLive) {
      session_refused = true;
      o.Error = "session not live";
      return o;
    }
    Json params = Json::object();
    params["arguments"] = protocol::FreeForm(args);
    params["name"] = tool_name;
    auto raw = CallServer(server, session, "tools/call", params);
    if (!raw) {
      // Nothing reads a failure's detail beyond the outcome it comes with; it is built as a
      // success's is, cut and with the secret values redacted, so it costs no more.
      o.Detail = RedactDetail(raw.error(), DetailForm::kText, args, kResultCut);
      o.Error = raw.error();
      return o;
    }
    o.Detail = "upstream ok: " + RedactDetail(*raw, DetailForm::kJSON, args, kResultCut);
    o.Outcome = "executed";
    return o;
  };
  gateway::Execution out = gw_->Execute(a, decision, approval, exec);
  // This relies on Execute returning a failure once the executor reports an Error; the failure is
  // rewritten as a REVOKED denial.
  if (session_refused) {
    gateway::ExecutionFailure& f = out.error();
    f.Result.Outcome = "denied";
    f.Result.Detail = "Session is not live.";
    f.Error = base::Forbidden("REVOKED", "Session is not live.");
  }
  return out;
}

CallOutcome Gateway::Finish(const identity::Identity& caller, std::string_view agent_id,
                            Authorization az, gateway::Execution ran) {
  // A failed execution keeps its own Ran flag, since the upstream may or may not have been called.
  if (!ran) return std::unexpected(CallFailure{std::move(ran.error().Error), ran.error().Ran});
  auto receipt = gw_->IssueReceipt(caller, agent_id, az.Action, az.Decision, std::nullopt, *ran);
  // The upstream call has run by now, whatever the receipt's fate.
  if (!receipt) return std::unexpected(CallFailure{std::move(receipt.error()), true});
  return Called{std::move(az.Action), std::move(az.Decision), std::move(*receipt)};
}

// Deny and require_approval end here with no receipt; only allowed calls execute. A failed
// authorization reports Ran as false.
CallOutcome Gateway::CallTool(const ToolCall& call) {
  auto az = AuthorizeMCP(call);
  if (!az) return std::unexpected(CallFailure{std::move(az.error()), false});
  const std::string& word = az->Decision.Decision;
  if (word == protocol::DecisionDeny || word == protocol::DecisionRequireApproval) {
    return Called{std::move(az->Action), std::move(az->Decision), std::nullopt};
  }
  // SessionLive comes from the call, so an allowed call on a revoked session is refused inside the
  // executor.
  const gateway::Action a{.Caller = call.Caller,
                          .AgentID = call.AgentID,
                          .Bundle = call.Bundle,
                          .Request = az->Action,
                          .SessionLive = call.SessionLive};
  gateway::Execution ran = ExecuteApproved(a, az->Decision, std::nullopt, call.Args);
  return Finish(call.Caller, call.AgentID, std::move(*az), std::move(ran));
}

// Runs a call that waited for approval with its stored action, decision and real Args; its
// require_approval decision sets needs_live false, so the executor skips the live-session test.
CallOutcome Gateway::ExecuteParked(const identity::Identity& caller, const policy::Bundle& b,
                                   ParkedCall call, const protocol::ApprovalDecision& approval,
                                   bool session_live) {
  const gateway::Action a{.Caller = caller,
                          .AgentID = call.AgentID,
                          .Bundle = b,
                          .Request = call.Action,
                          .SessionLive = session_live};
  gateway::Execution ran = ExecuteApproved(a, call.Decision, approval, call.Args);
  return Finish(caller, call.AgentID,
                Authorization{std::move(call.Action), std::move(call.Decision)}, std::move(ran));
}

}  // namespace vellicor::mcp
