#include "api/server.h"

#include <chrono>
#include <limits>
#include <utility>

#include "api/internal.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/org_map.h"
#include "identity/limiter.h"
#include "identity/secrets.h"
#include "identity/service.h"
#include "net/url.h"
#include "policy/bundle.h"

namespace vellicor::api {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr size_t kLimiterKeyBytes = 32;

// HoldsNul reports whether JSON text would decode to text holding a NUL character: a "\u0000"
// escape (not one whose backslash is itself escaped) or a raw NUL byte, which no JSON text may
// hold anyway. Backslash pairs are skipped together, so the test needs no full parse.
bool HoldsNul(std::string_view body) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\0') return true;
    if (body[i] != '\\' || i + 1 >= body.size()) continue;
    if (body.substr(i + 1, 5) == "u0000") return true;
    ++i;
  }
  return false;
}

}  // namespace

net::Response WriteJSON(int status, const protocol::Json& v) {
  net::Response resp;
  auto bytes = protocol::TryMarshal(v);
  if (!bytes) {
    resp.status = 500;
    return resp;
  }
  resp.status = status;
  resp.Set("Content-Type", "application/json");
  resp.body = std::move(*bytes);
  return resp;
}

net::Response WriteIderr(const base::Error& e) {
  protocol::Json body = protocol::Json::object();
  body["code"] = e.Code;
  body["message"] = e.Message;
  body["why"] = e.Why;
  body["correlation_id"] = e.CorrelationID;
  body["details"] = protocol::Json::object();
  return WriteJSON(e.HTTPStatus, body);
}

net::Response WriteIderr(base::Error e, std::string_view corr) {
  e.CorrelationID = std::string(corr);
  return WriteIderr(e);
}

net::Response Refuse(std::string_view corr, int status, std::string code, std::string message,
                     std::string why) {
  return WriteIderr(base::NewError(status, std::move(code), std::move(message), std::move(why),
                                   std::string(corr)));
}

net::Response MethodNotAllowed(std::string_view corr) {
  return Refuse(corr, 405, "INVALID", "Invalid request", "Method not allowed.");
}

net::Response InvalidJSON(std::string_view corr) {
  return Refuse(corr, 400, "INVALID", "Invalid request", "Invalid JSON.");
}

net::Response NotFoundRefusal(std::string_view corr, std::string why) {
  return Refuse(corr, 404, "NOT_FOUND", "Not found", std::move(why));
}

net::Response Internal(std::string_view corr, std::string why) {
  return Refuse(corr, 500, "INVALID", "Internal error", std::move(why));
}

base::Error AsIderr(const base::Failure& f, std::string_view corr) {
  if (const base::Error* rec = f.Record()) {
    base::Error e = *rec;
    e.CorrelationID = std::string(corr);
    return e;
  }
  return base::NewError(500, "INVALID", "Internal error", f.Text(), std::string(corr));
}

base::Expected<std::string, net::Response> ReadBody(const net::Request& req,
                                                    std::string_view corr) {
  // The HTTP server reads at most kMaxBody bytes and drops the rest; a cut body is handed on
  // as it is so that its JSON fails to decode in the endpoint.
  //
  // Text holding a NUL character is refused here, before any endpoint decodes it, because not
  // every store can keep it: PostgreSQL refuses it in JSON documents, and a write that one
  // storage mode takes and another loses would be a silent loss.
  if (HoldsNul(req.body)) {
    return std::unexpected(
        Refuse(corr, 400, "INVALID", "Invalid request", "Text must not contain NUL characters."));
  }
  return req.body;
}

base::Result<protocol::Json> DecodeObject(std::string_view body) {
  auto v = protocol::ParseJSON(body);
  VELLICOR_TRY(v);
  if (v->is_null()) return protocol::Json::object();
  if (!v->is_object()) return std::unexpected(std::string("not an object"));
  return std::move(*v);
}

std::string PathRest(const net::Request& req, std::string_view prefix) {
  std::string_view raw = req.path;
  raw.remove_prefix(std::min(prefix.size(), raw.size()));
  return net::PercentDecodeLenient(raw, net::Component::kPath);
}

SubPath SplitRest(const net::Request& req, std::string_view prefix) {
  SubPath p;
  p.id = PathRest(req, prefix);
  if (const size_t slash = p.id.find('/'); slash != std::string::npos) {
    p.sub = p.id.substr(slash + 1);
    p.id.resize(slash);
    p.has_sub = true;
  }
  return p;
}

base::Duration Lifetime(int64_t seconds) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kLimit) return base::Duration::max();
  if (seconds < -kLimit) return base::Duration::min();
  return std::chrono::seconds(seconds);
}

Core::Core(identity::Service* service, identity::Store* identity_store,
           identity::Limiter* request_limiter)
    : svc(service), store(identity_store), limiter(request_limiter) {
  if (limiter == nullptr) {
    own_limiter = std::make_unique<identity::Limiter>(120, std::chrono::seconds(60));
    limiter = own_limiter.get();
  }
}

Core::~Core() = default;

void Core::Handle(std::string pattern, Endpoint ep) {
  HandleRaw(std::move(pattern), [this, ep = std::move(ep)](const net::Request& req) {
    auto caller = Auth(req);
    if (!caller) return std::move(caller.error());
    net::Response resp = ep(req, *caller);
    resp.Set("X-Correlation-Id", caller->corr);
    return resp;
  });
}

void Core::HandleRaw(std::string pattern, net::Handler h) {
  auto ok = mux.Handle(pattern, std::move(h));
  if (!ok) base::Fatal("api: route " + pattern + ": " + ok.error());
}

base::Expected<Caller, net::Response> Core::Auth(const net::Request& req) const {
  Caller c;
  c.corr = req.Header("X-Correlation-Id");
  if (c.corr.empty()) c.corr = identity::NewCorrelationID();
  auto refuse = [&c](int status, const char* code, const char* message, const char* why) {
    net::Response r = Refuse(c.corr, status, code, message, why);
    r.Set("X-Correlation-Id", c.corr);
    return std::unexpected(std::move(r));
  };

  const std::string authz = req.Header("Authorization");
  if (authz.empty() || !authz.starts_with(kBearer)) {
    return refuse(401, "missing_credentials", "Unauthorized",
                  "Pass Authorization: Bearer <agent or operator secret>.");
  }
  const std::string_view secret = std::string_view(authz).substr(kBearer.size());
  // The limiter runs before authentication so that refused and failed attempts count too and
  // a flood never reaches the bcrypt comparison.
  if (!limiter->Allow(secret.substr(0, kLimiterKeyBytes))) {
    return refuse(429, "rate_limited", "Too many requests",
                  "Too many requests; slow down and retry.");
  }
  // Secrets that need a bcrypt comparison share a few turns across the process; when none
  // comes free in time the caller is asked to slow down, as by the limiter. A secret already
  // verified here needs no turn and is never held back by others' attempts.
  auto id = identity::AuthenticateBounded(*store, secret, req.Header("X-Org-ID"));
  if (!id && id.error().busy) {
    return refuse(429, "rate_limited", "Too many requests",
                  "Too many requests; slow down and retry.");
  }
  if (!id) {
    // A store that cannot be read says nothing about the secret: answering 401 would tell
    // the caller its secret is wrong.
    net::Response r = WriteIderr(base::StoreFailure("authenticate", id.error().text), c.corr);
    r.Set("X-Correlation-Id", c.corr);
    return std::unexpected(std::move(r));
  }
  if (!*id) {
    return refuse(401, "invalid_credentials", "Unauthorized",
                  "Unknown, revoked, or mismatched credential.");
  }
  c.id = std::move(**id);
  return c;
}

net::Response Core::Idempotent(const net::Request& req, const Caller& c, std::string_view route,
                               const std::function<base::ErrorOr<protocol::Json>()>& create) {
  const std::string key = req.Header("Idempotency-Key");
  if (key.empty()) {
    return Refuse(c.corr, 400, "INVALID", "Invalid request", "Idempotency-Key header is required.");
  }
  // One record per route and caller as well as per key: a key never replays a session into
  // the tasks route, and one caller's key never hands another caller the first one's record.
  // Route and caller hold no blank, so the key (last) keeps the composite unambiguous.
  const std::string caller = c.id.Operator ? "operator:" + c.id.KeyID : "agent:" + c.id.AgentID;
  const std::string skey = std::string(route) + " " + caller + " " + key;
  const std::string slot = base::OrgKey(c.id.OrgID, skey);

  // Serialise concurrent first uses: whoever holds the slot runs the look-up and creation;
  // the others wait and then find the stored record. The lock is not held across store calls.
  {
    base::MutexLock lock(&idem_mu_);
    while (idem_running_.contains(slot)) idem_cv_.wait(idem_mu_);
    idem_running_.insert(slot);
  }
  struct Release {
    Core* core;
    const std::string& slot;
    ~Release() {
      {
        base::MutexLock lock(&core->idem_mu_);
        core->idem_running_.erase(slot);
      }
      core->idem_cv_.notify_all();
    }
  } release{this, slot};

  auto stored = store->GetIdempotent(c.id.OrgID, skey);
  if (!stored) {
    return WriteIderr(base::StoreFailure("get idempotent record", stored.error()), c.corr);
  }
  if (*stored) {
    net::Response resp;
    resp.status = 200;
    resp.Set("Content-Type", "application/json");
    resp.Set("X-Idempotent-Replay", "true");
    resp.body = std::move(**stored);
    return resp;
  }
  auto value = create();
  if (!value) return WriteIderr(value.error(), c.corr);
  auto bytes = protocol::TryMarshal(*value);
  if (!bytes) {
    net::Response resp;
    resp.status = 500;
    return resp;
  }
  // The creation is stored; only its replay record is not. Answering an error would report a
  // stored record as not created, so the failure is logged and a retry may create again.
  if (auto st = store->PutIdempotent(c.id.OrgID, skey, *bytes); !st) {
    base::Log("api: storing the idempotency record failed: " + st.error());
  }
  net::Response resp;
  resp.status = 201;
  resp.Set("Content-Type", "application/json");
  resp.body = std::move(*bytes);
  return resp;
}

namespace {

base::Expected<void, net::Response> Guard(bool attached, std::string_view corr, const char* why) {
  if (attached) return {};
  return std::unexpected(Refuse(corr, 501, "INVALID", "Not implemented", why));
}

}  // namespace

base::Expected<void, net::Response> Core::NeedGateway(std::string_view corr) const {
  return Guard(gw != nullptr, corr, "Gateway not attached.");
}
base::Expected<void, net::Response> Core::NeedBroker(std::string_view corr) const {
  return Guard(broker != nullptr, corr, "Broker not attached.");
}
base::Expected<void, net::Response> Core::NeedMCP(std::string_view corr) const {
  return Guard(mcp != nullptr, corr, "MCP gateway not attached.");
}
base::Expected<void, net::Response> Core::NeedDelegations(std::string_view corr) const {
  return Guard(dlg != nullptr, corr, "Delegations not attached.");
}
base::Expected<void, net::Response> Core::NeedSigner(std::string_view corr) const {
  return Guard(keys != nullptr, corr, "Signer not attached.");
}
base::Expected<void, net::Response> Core::RequireBundle(std::string_view corr) const {
  return Guard(bundle != nullptr, corr, "Policy bundle not attached.");
}

void RegisterCoreRoutes(Core& c) {
  c.HandleRaw("/health",
              [](const net::Request&) { return WriteJSON(200, protocol::Json{{"status", "ok"}}); });
}

Server::Server(identity::Service* svc, identity::Store* store, identity::Limiter* limiter)
    : core_(std::make_unique<Core>(svc, store, limiter)) {
  RegisterCoreRoutes(*core_);
  RegisterIdentityRoutes(*core_);
  RegisterApprovalRoutes(*core_);
  RegisterCredentialRoutes(*core_);
  RegisterDelegationRoutes(*core_);
  RegisterReceiptRoutes(*core_);
  RegisterPolicyRoutes(*core_);
  RegisterMCPRoutes(*core_);
}

Server::~Server() = default;

void Server::AttachGateway(gateway::Gateway* gw) { core_->gw = gw; }
void Server::AttachBroker(broker::Broker* b) { core_->broker = b; }
void Server::AttachMCP(mcp::Gateway* m) { core_->mcp = m; }
void Server::AttachDelegations(delegation::Service* d) { core_->dlg = d; }
void Server::AttachSigner(provenance::Store* keys) { core_->keys = keys; }
void Server::AttachClock(base::Clock clock) { core_->clock = std::move(clock); }
void Server::AttachPolicy(const policy::Bundle& bundle) {
  core_->bundle = std::make_unique<const policy::Bundle>(bundle);
}

net::Response Server::Serve(const net::Request& req) const { return core_->mux.Serve(req); }

const net::Router& Server::Router() const { return core_->mux; }

std::unique_ptr<Server> New(identity::Service* svc, identity::Store* store,
                            identity::Limiter* limiter) {
  return std::make_unique<Server>(svc, store, limiter);
}

}  // namespace vellicor::api
