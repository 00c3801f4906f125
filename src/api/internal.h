#pragma once

// Pieces shared by the API's route groups. Not part of the public interface.
//
// A route group is one source file with a function Register<Group>Routes(Core&) that adds its
// paths through Core::Handle (pipeline run by the core) or Core::HandleRaw (the handler runs
// the pipeline itself); server.cpp calls each registration function once, in route-table order.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/time.h"
#include "identity/identity.h"
#include "identity/limiter.h"
#include "net/http.h"
#include "net/router.h"
#include "protocol/fields.h"
#include "protocol/json.h"

namespace vellicor::api {

// Caller is what the pipeline yields: the authenticated identity and the request's
// correlation id.
struct Caller {
  identity::Identity id;
  std::string corr;
};

// Endpoint answers one authenticated request.
using Endpoint = std::function<net::Response(const net::Request&, const Caller&)>;

// The body cap: a body is read up to this many bytes and no further.
inline constexpr size_t kMaxBody = 1048576;

// WriteJSON answers status with v in the canonical JSON form and "Content-Type:
// application/json". A value that cannot be encoded is answered 500 with no body and no
// content type.
net::Response WriteJSON(int status, const protocol::Json& v);

// WriteIderr answers the error envelope of e at e.HTTPStatus.
net::Response WriteIderr(const base::Error& e);

// Refuse answers the envelope of a new record built from the given values.
net::Response Refuse(std::string_view corr, int status, std::string code, std::string message,
                     std::string why);

// The shared refusals of the endpoints.
net::Response MethodNotAllowed(std::string_view corr);                  // 405 "Method not allowed."
net::Response InvalidJSON(std::string_view corr);                       // 400 "Invalid JSON."
net::Response NotFoundRefusal(std::string_view corr, std::string why);  // 404 NOT_FOUND why
net::Response Internal(std::string_view corr, std::string why);         // 500 "Internal error" why

// WriteIderr with a correlation id: sets the record's correlation id to corr, then writes it.
net::Response WriteIderr(base::Error e, std::string_view corr);

// AsIderr maps any failure onto the shared record: a record keeps its values and takes the
// correlation id; a plain-text error becomes 500 "INVALID" "Internal error" with its text.
base::Error AsIderr(const base::Failure& f, std::string_view corr);

// ReadBody returns the request's body as read (at most kMaxBody bytes; a longer body is cut
// there and so fails to decode). Refused with 400 "INVALID" "Text must not contain NUL
// characters." when the body holds a NUL character, raw or as a JSON escape, in any key or
// value at any depth: every endpoint reads its body here, so such text reaches no service
// and no store, whatever the storage mode.
base::Expected<std::string, net::Response> ReadBody(const net::Request& req, std::string_view corr);

// DecodeObject reads a request body as one JSON value for a request record: an object is
// returned as is, the literal null as an empty object (every field left empty). Anything
// else (empty text, malformed JSON, trailing text, another JSON type) is an error.
base::Result<protocol::Json> DecodeObject(std::string_view body);

// DecodeBody reads a request body into the request record Body through Body's field table
// (protocol/fields.h): DecodeObject, then each field in table order, failing on the first value
// of the wrong type with the field table's text.
template <class Body>
base::Result<Body> DecodeBody(std::string_view body) {
  auto j = DecodeObject(body);
  VELLICOR_TRY(j);
  return protocol::ReadFields<Body>(*j);
}

// PathRest returns the request path after prefix, percent-decoded (an escape that is not two
// hex digits stays as written). The path must begin with prefix, as the router ensures.
std::string PathRest(const net::Request& req, std::string_view prefix);

// SubPath is a path below a subtree route, split at its first "/": the record id and, when
// there was a "/", everything after it.
struct SubPath {
  std::string id;
  std::string sub;
  bool has_sub = false;
};
// SplitRest splits PathRest(req, prefix).
SubPath SplitRest(const net::Request& req, std::string_view prefix);

// Lifetime turns a request's ttl_seconds into a duration without overflow: a count beyond the
// nanosecond range saturates to the longest (or most negative) duration rather than wrapping
// into a short or negative lifetime.
base::Duration Lifetime(int64_t seconds);

// ListOrNull writes a list answer: null when empty, otherwise the records' JSON forms in order.
template <class T>
protocol::Json ListOrNull(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  protocol::Json out = protocol::Json::array();
  for (const auto& r : list) out.push_back(r.ToJSON());
  return out;
}

// Core is the server's state and the request machinery shared by every route group.
//
// Thread safety: the component references are written before serving starts and only read
// afterwards. idem_mu_ guards only the table of idempotency keys whose creation is running
// and is never held while the store or a service is called.
struct Core {
  Core(identity::Service* service, identity::Store* identity_store,
       identity::Limiter* request_limiter);
  ~Core();

  // Now reads the clock (AttachClock), or the system clock when none is attached.
  base::Time Now() const { return clock ? clock() : base::Now(); }

  identity::Service* svc;
  identity::Store* store;
  gateway::Gateway* gw = nullptr;
  broker::Broker* broker = nullptr;
  mcp::Gateway* mcp = nullptr;
  delegation::Service* dlg = nullptr;
  provenance::Store* keys = nullptr;
  base::Clock clock;
  std::unique_ptr<const policy::Bundle> bundle;
  identity::Limiter* limiter;
  std::unique_ptr<identity::Limiter> own_limiter;
  net::Router mux;

  // Handle registers an endpoint behind the request pipeline: the pipeline's refusal is
  // answered as is; otherwise the endpoint runs, and its answer carries "X-Correlation-Id".
  void Handle(std::string pattern, Endpoint ep);
  // HandleRaw registers a handler that runs without the pipeline.
  void HandleRaw(std::string pattern, net::Handler h);

  // Auth is the request pipeline. On refusal it returns the answer to send (the envelope with
  // "X-Correlation-Id" set); a store that cannot be read answers 500 "store: authenticate
  // failed", never 401.
  base::Expected<Caller, net::Response> Auth(const net::Request& req) const;

  // Idempotent runs a creation at most once per organisation, route, caller and
  // "Idempotency-Key": the first success is stored and answered 201; later requests with the
  // same key answer 200 with the stored bytes and "X-Idempotent-Replay: true". Concurrent
  // first uses of one key are serialised: exactly one creation runs, the others replay it. A
  // refused creation stores nothing. Refused: a missing or empty key, 400; 500 "store: get
  // idempotent record failed" when the stored records cannot be read (nothing is created). A
  // creation that was stored but whose record could not be is answered 201 and logged.
  net::Response Idempotent(const net::Request& req, const Caller& c, std::string_view route,
                           const std::function<base::ErrorOr<protocol::Json>()>& create);

  // Guards: the refusal to answer (501 "Not implemented") when the component is absent.
  base::Expected<void, net::Response> NeedGateway(std::string_view corr) const;
  base::Expected<void, net::Response> NeedBroker(std::string_view corr) const;
  base::Expected<void, net::Response> NeedMCP(std::string_view corr) const;
  base::Expected<void, net::Response> NeedDelegations(std::string_view corr) const;
  base::Expected<void, net::Response> NeedSigner(std::string_view corr) const;
  base::Expected<void, net::Response> RequireBundle(std::string_view corr) const;

 private:
  base::Mutex idem_mu_;
  std::condition_variable_any idem_cv_;
  // State below is protected by idem_mu_: the store keys whose creation is running.
  std::set<std::string, std::less<>> idem_running_ GUARDED_BY(idem_mu_);
};

// Route groups, in route-table order.
void RegisterCoreRoutes(Core& c);        // "/health"
void RegisterIdentityRoutes(Core& c);    // agents, tokens, usage, sessions, tasks
void RegisterApprovalRoutes(Core& c);    // approvals
void RegisterCredentialRoutes(Core& c);  // credential grants
void RegisterDelegationRoutes(Core& c);  // delegations
void RegisterReceiptRoutes(Core& c);     // receipts, attestations
void RegisterPolicyRoutes(Core& c);      // the policy document
void RegisterMCPRoutes(Core& c);         // MCP servers, tool calls, parked calls

}  // namespace vellicor::api
