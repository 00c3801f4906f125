#pragma once

// The JSON HTTP API: one handler with a fixed route table. Every route but "/health" runs the
// request pipeline first (correlation id, bearer secret, rate limit, authentication) and every
// refusal leaves as the JSON error envelope {"code","message","why","correlation_id","details"}.
//
// Optional components are attached after construction and before serving starts; a route
// whose component is absent answers 501. The server owns its router, its limiter when it made
// one, and the state of parked MCP calls; every other component is borrowed and must outlive it.
//
// Thread safety: construct and attach on one thread before serving; Serve (and the handler
// from AsHandler) may then be called concurrently from any number of threads.

#include <memory>

#include "base/time.h"
#include "net/http.h"
#include "net/router.h"

namespace vellicor::identity {
class Service;
class Store;
class Limiter;
}  // namespace vellicor::identity
namespace vellicor::gateway {
class Gateway;
}
namespace vellicor::broker {
class Broker;
}
namespace vellicor::mcp {
class Gateway;
}
namespace vellicor::delegation {
class Service;
}
namespace vellicor::provenance {
class Store;
}
namespace vellicor::policy {
struct Bundle;
}

namespace vellicor::api {

struct Core;

class Server {
 public:
  // svc and store must be non-null. A null limiter is replaced by one of the server's own that
  // admits 120 requests per 60 seconds per key.
  Server(identity::Service* svc, identity::Store* store, identity::Limiter* limiter);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Setters of the optional components; each is called at most once, before serving starts,
  // and takes no lock. AttachPolicy keeps a private copy of the bundle.
  void AttachGateway(gateway::Gateway* gw);
  void AttachBroker(broker::Broker* b);
  void AttachMCP(mcp::Gateway* m);
  void AttachDelegations(delegation::Service* d);
  void AttachSigner(provenance::Store* keys);
  void AttachPolicy(const policy::Bundle& bundle);
  // AttachClock sets the clock the API reads (operator keys' creation, session liveness); a
  // server without one reads the system clock.
  void AttachClock(base::Clock clock);

  // Serve answers one request through the route table (the router's 301 and plain-text 404
  // included).
  net::Response Serve(const net::Request& req) const;

  // AsHandler returns a handler that calls Serve; the server must outlive it.
  net::Handler AsHandler() const {
    return [this](const net::Request& req) { return Serve(req); };
  }

  // Router is the route table itself, for mounting under an outer router.
  const net::Router& Router() const;

 private:
  std::unique_ptr<Core> core_;
};

// New builds a server (see the constructor).
std::unique_ptr<Server> New(identity::Service* svc, identity::Store* store,
                            identity::Limiter* limiter);

}  // namespace vellicor::api
