#pragma once

// The MCP gateway: the registry of upstream MCP servers and their tools, the address check,
// the JSON-RPC 2.0 client every upstream call goes through, and the authorization and execution
// of one tool call through the action gateway.
//
// An MCP tool call becomes an action request with tool "mcp" and operation "<server>/<tool>"
// whose arguments are redacted (see args.h); the upstream receives the real arguments. The
// gateway denies on its own, without asking the action gateway, calls that name an unknown
// server or tool and calls whose text arguments match a deny glob of the bundle, and turns an
// ALLOW of a tool registered as "destructive" into a DENY, so such a tool runs only through an
// approval.
//
// The registry lives in memory only: it is empty at start, filled by operators, and upstream
// bearer tokens are never written anywhere.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/time.h"
#include "gateway/gateway.h"
#include "identity/identity.h"
#include "mcp/parked.h"
#include "net/http_client.h"
#include "net/url.h"
#include "policy/bundle.h"
#include "protocol/json.h"
#include "protocol/records.h"

namespace vellicor::mcp {

// Tool is a tool of a registered server. RiskClass is "read", "write" or "destructive".
struct Tool {
  std::string Name;
  std::string Description;
  std::string RiskClass;

  friend bool operator==(const Tool&, const Tool&) = default;
};

using ToolMap = std::map<std::string, Tool>;

// Server is a registered upstream. Name is unique within OrgID and may not contain "/"; URL
// receives every JSON-RPC request exactly as registered; an empty Token sends no
// Authorization header. AllowLoopback lifts the private-address rule of the address check.
struct Server {
  std::string OrgID;
  std::string Name;
  std::string URL;
  std::string Token;
  ToolMap Tools;
  bool AllowLoopback = false;
};

// ToolView and ServerView are what a listing shows; a token is never part of it.
struct ToolView {
  std::string Name;         // name
  std::string Description;  // description
  std::string RiskClass;    // risk_class

  protocol::Json ToJSON() const;
};

struct ServerView {
  std::string Name;                            // name
  std::string URL;                             // url
  std::optional<std::vector<ToolView>> Tools;  // tools, null when the server has none

  protocol::Json ToJSON() const;
};

// ValidateURL checks an upstream address; the first failure wins:
//   "upstream must be an http(s) URL": the text does not parse, or its scheme is not http or
//     https (any letter case);
//   "upstream URL needs a host": no host;
//   "upstream resolves to a private address (set AllowLoopback for tests)", unless
//     allow_loopback: the host is "localhost" or a name under ".localhost", or an IP literal
//     that is private (10/8, 172.16/12, 192.168/16, fc00::/7), loopback (127/8, ::1),
//     link-local (169.254/16, fe80::/10) or unspecified (0.0.0.0, ::); an IPv4-mapped IPv6
//     literal is judged as its IPv4 address.
// Other host names are accepted and never resolved. The same check, on the same parse, vets
// every address the upstream client connects to, redirect targets included.
base::Status ValidateURL(std::string_view raw, bool allow_loopback);
base::Status ValidateParsedURL(const net::URL& u, bool allow_loopback);

// ToolCall is one tool call as the API hands it over: who calls, the agent it is made for (an
// operator names it; empty: the caller's agent), the bundle that decides it, the ids of its
// session, task and action, the server and tool it names, the real arguments (absent or
// non-object ones count as {}), and whether its session is live. The referenced values must
// outlive the call.
struct ToolCall {
  const identity::Identity& Caller;
  std::string_view AgentID;
  const policy::Bundle& Bundle;
  std::string_view SessionID;
  std::string_view TaskID;
  std::string_view ActionID;
  std::string_view Server;
  std::string_view Tool;
  const std::optional<protocol::Json>& Args;
  bool SessionLive = false;
};

// Authorization is AuthorizeMCP's answer: the action request built from the call (empty for a
// local DENY) and the decision.
struct Authorization {
  protocol::ActionRequest Action;
  protocol::PolicyDecision Decision;
};

// Called is how a tool call ended when nothing failed: the action request and decision as
// authorized and, for a call that ran, its receipt (which holds the execution result). A DENY
// or REQUIRE_APPROVAL decision comes without a receipt.
struct Called {
  protocol::ActionRequest Action;
  protocol::PolicyDecision Decision;
  std::optional<protocol::Receipt> Receipt;
};

// CallFailure is a tool call refused or failed: the error (a refusal record, or an upstream's
// or executor's text), and whether the upstream may have been called.
struct CallFailure {
  base::Failure Error;
  bool Ran = false;
};

using CallOutcome = base::Expected<Called, CallFailure>;

// Refreshed counts the tools a refresh added and removed.
struct Refreshed {
  int64_t Added = 0;
  int64_t Removed = 0;
};

// Gateway is the MCP gateway; one serves the whole process.
//
// Thread safety: every operation may be called concurrently. mu_ guards the registry map and
// each record's tool map; it is held for look-ups, registration and listing only, never during
// an upstream call or a call into the action gateway. Records are replaced whole on
// re-registration, so a call that already holds a record finishes against its URL and token.
class Gateway {
 public:
  struct Options {
    // Bounds the whole of each upstream exchange: connecting, redirects, reading the body.
    std::chrono::milliseconds timeout{15000};
    // Upstream response bodies are read up to this many bytes.
    size_t max_response_bytes = 4 << 20;
  };

  // gw must outlive the gateway. clock stamps actions and local decisions; absent, the system
  // clock.
  Gateway(gateway::Gateway* gw, base::Clock clock, Options options);
  explicit Gateway(gateway::Gateway* gw) : Gateway(gw, nullptr, Options{}) {}
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Register stores s under its organisation and name, replacing any earlier record whole.
  // Refusals (nothing stored): "server needs an org, name, and URL"; "server name may not
  // contain \"/\""; ValidateURL's text; "tool <key>: invalid risk class <quoted>" for a risk
  // class other than exactly "read", "write" or "destructive". A registration does not contact
  // the upstream.
  base::Status Register(Server s);

  // List returns the caller's organisation's servers, absent when it has none. No order of
  // servers or tools is fixed.
  std::optional<std::vector<ServerView>> List(const identity::Identity& caller) const;

  // Refresh replaces a server's tool map with the upstream's tools/list answer, keeping the risk
  // class of tools it already knew and giving new ones "read". Refusals: 403 DENIED "Unknown MCP
  // server." for a server outside the caller's organisation; the upstream call's error text;
  // "tools/list malformed: ..." for a result of the wrong shape. A failure changes nothing.
  base::Outcome<Refreshed> Refresh(const identity::Identity& caller, std::string_view server);

  // CallTool is the road of one tool call: AuthorizeMCP; for an ALLOW (any decision other than
  // DENY and REQUIRE_APPROVAL), ExecuteApproved at once with no approval, then the action
  // gateway's IssueReceipt for the call's agent, with no evidence. The first failure is the
  // answer: the authorization's refusal, the execution's (Ran tells whether the upstream may
  // have been called), or the receipt's (the upstream call has run). A DENY or REQUIRE_APPROVAL
  // is answered with its decision and the action request, and nothing runs.
  CallOutcome CallTool(const ToolCall& call);

  // ExecuteParked is the road of a call parked for approval once its approval was granted:
  // ExecuteApproved with the parked action request, decision, real arguments and agent, the
  // approval decision and session_live, then IssueReceipt as for CallTool. The answer carries
  // the parked decision.
  CallOutcome ExecuteParked(const identity::Identity& caller, const policy::Bundle& b,
                            ParkedCall call, const protocol::ApprovalDecision& approval,
                            bool session_live);

  // AuthorizeMCP decides one tool call (absent or non-object args count as {}). Local DENYs
  // ("POLICY_DENIED", the bundle's policy id and version), in order: "Unknown MCP server <s>.",
  // "Unknown MCP tool <s>/<t>.", "MCP argument <path> matches a policy deny glob.". Then the
  // action gateway decides the action request built from the call; its refusal is the answer.
  // An ALLOW of a destructive tool becomes the local DENY "Destructive tool <s>/<t> has no
  // policy rule.". The call's SessionLive is not read.
  base::ErrorOr<Authorization> AuthorizeMCP(const ToolCall& call);

  // ExecuteApproved runs an allowed or approved call (a.Request, as AuthorizeMCP built it, for
  // a.AgentID under a.Bundle) under the action gateway's re-check and sends it upstream as a
  // tools/call with the real arguments. Refusals: 403 DENIED "Unknown MCP server." when the
  // operation's server (up to its first "/") is not registered in the caller's organisation;
  // every refusal of the re-check (outcome "denied"); and, for an allowed call, 403 REVOKED
  // "Session is not live." when a.SessionLive is false, tested after the re-check's other tests.
  // An upstream failure gives outcome "failed", the detail RedactDetail(error text) and the
  // upstream error text unchanged as a plain-text failure. Success, an "isError" result
  // included, gives outcome "executed" and the detail "upstream ok: " + RedactDetail(result
  // text as JSON): the result as the upstream wrote it, cut at 500 bytes, with every secret
  // argument value it repeats redacted before the cut.
  gateway::Execution ExecuteApproved(const gateway::Action& a,
                                     const protocol::PolicyDecision& decision,
                                     const std::optional<protocol::ApprovalDecision>& approval,
                                     const std::optional<protocol::Json>& real_args);

  // CallUpstream sends one JSON-RPC 2.0 request {"jsonrpc":"2.0","id":1,"method":...,
  // "params":...} (params omitted when absent) by POST to s.URL, with "Content-Type:
  // application/json", "Accept: application/json, text/event-stream" and "Authorization: Bearer
  // <token>" when the token is not empty. It never retries and runs no MCP lifecycle: calls to
  // registered servers go through CallServer. An answer of type text/event-stream is read up to
  // the first event whose data is the JSON-RPC response to the request, and that response is
  // then read as a JSON answer is. Returns the raw "result" member (invalid UTF-8 replaced by
  // U+FFFD) or, first failure wins: "upstream unreachable (uncertain, never blind-retry): ..."
  // (transport, address check, time-out), "upstream status N" (N >= 300), "upstream malformed
  // (never success): ..." (not JSON, empty, cut at the body cap, a result whose id is not the
  // request's, or an event stream without the response), "upstream error C: M" (an error member,
  // even beside a result), "upstream empty result" (result absent or null).
  base::Result<std::string> CallUpstream(const Server& s, std::string_view method,
                                         const std::optional<protocol::Json>& params) const;

 private:
  struct Record;

  // Session is what the gateway knows of one registered server's MCP lifecycle. Before the
  // server's first call it is unknown; the first caller initializes it (initialize, then
  // notifications/initialized) while later callers wait for that outcome, so concurrent first
  // calls initialize once. A server that refuses initialize (a JSON-RPC error, HTTP 4xx, or a
  // result that is no MCP initialize result) is plain: it is called with bare JSON-RPC requests
  // of id 1 from then on. An initialized server is sent the version it chose and the session id
  // it gave (if any) on every later request, with request ids counted per server, since one
  // session may not have two requests in flight under one id. A failed initialization leaves
  // the session unknown, so the next call tries again. The session id goes upstream only: it is
  // never listed, logged or written into an error text.
  //
  // Thread safety: mu is the session's own lock, never held during network I/O and never
  // together with the registry lock.
  struct Session {
    enum class Phase { kUnknown, kInitializing, kPlain, kReady };
    base::Mutex mu;
    std::condition_variable_any changed;
    // State below is protected by mu.
    Phase phase GUARDED_BY(mu) = Phase::kUnknown;
    std::string id GUARDED_BY(mu);
    std::string version GUARDED_BY(mu);
    // Counts initialization attempts; a caller that saw an attempt end in failure reports it.
    uint64_t attempts GUARDED_BY(mu) = 0;
    std::string failure GUARDED_BY(mu);
    std::atomic<int64_t> next_request_id{1};
  };
  // Peer is one caller's view of a session, taken once it is plain or initialized.
  struct Peer {
    bool plain = true;
    std::string session_id;
    std::string version;
    uint64_t attempt = 0;
  };
  // CallServer is CallUpstream for a registered server: it brings the server's session up
  // first when needed and, when an answer 404 says a held session has ended, initializes again
  // and sends the request once more.
  base::Result<std::string> CallServer(const Server& s, Session& session, std::string_view method,
                                       const std::optional<protocol::Json>& params) const;
  base::Result<Peer> Connect(const Server& s, Session& session) const;
  base::Result<Peer> Initialize(const Server& s, Session& session) const;
  // Send posts one JSON-RPC message (a request when id is set, else a notification) and returns
  // the final answer; failures are the client's text, wrapped as "upstream unreachable ...".
  base::Result<net::ClientResponse> Send(const Server& s, const Peer& peer,
                                         std::optional<int64_t> id, std::string_view method,
                                         const std::optional<protocol::Json>& params) const;

  struct Found {
    std::shared_ptr<const Record> record;
    std::shared_ptr<const ToolMap> tools;
  };
  std::optional<Found> Lookup(const std::string& org, std::string_view name) const;
  std::string NowStr() const;
  protocol::PolicyDecision LocalDeny(const ToolCall& call, std::string why) const;
  // BuildAction is the MCP action request of a call whose operation is op.
  protocol::ActionRequest BuildAction(const ToolCall& call, const std::string& op,
                                      const protocol::Json& real) const;
  // Finish issues the receipt of a call that ran and answers it.
  CallOutcome Finish(const identity::Identity& caller, std::string_view agent_id, Authorization az,
                     gateway::Execution ran);

  gateway::Gateway* const gw_;
  const base::Clock clock_;
  net::HttpClient client_;

  mutable base::RWMutex mu_;
  // State below is protected by mu_: records by organisation id, NUL, server name, and the
  // tool map of each record (replaced whole, never changed in place).
  std::map<std::string, std::shared_ptr<Record>, std::less<>> servers_ GUARDED_BY(mu_);
};

// New builds a gateway over gw with the 15-second upstream client.
std::unique_ptr<Gateway> New(gateway::Gateway* gw);

}  // namespace vellicor::mcp
