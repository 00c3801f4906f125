#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/server.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "broker/broker.h"
#include "cli/flags.h"
#include "cli/main.h"
#include "cli/sso_handler.h"
#include "console/console.h"
#include "delegation/service.h"
#include "gateway/gateway.h"
#include "gateway/keystore_signer.h"
#include "identity/service.h"
#include "mcp/gateway.h"
#include "net/outbox.h"
#include "net/router.h"
#include "net/server.h"
#include "notify/slack.h"
#include "provenance/store.h"
#include "siem/siem.h"

namespace vellicor::cli {

namespace {

// Served holds every long-lived object of serve. It is reached through a global pointer and
// never destroyed: connection threads use these objects until the process ends, and a fatal
// exit must not run their destructors under them.
struct Served {
  std::shared_ptr<identity::Store> store;
  std::shared_ptr<store::PGStore> pg;  // every other store role too, when PostgreSQL was chosen
  std::shared_ptr<store::Pool> db;
  std::unique_ptr<identity::Service> svc;
  std::unique_ptr<gateway::Gateway> gw;
  std::shared_ptr<provenance::Store> keys;
  std::unique_ptr<broker::Broker> broker;
  std::unique_ptr<mcp::Gateway> mcp;
  std::unique_ptr<delegation::Service> delegations;
  std::unique_ptr<api::Server> api;
  std::unique_ptr<console::Console> console;
  net::Handler console_handler;
  net::Router outer;
  std::unique_ptr<net::Server> server;
  // The background queues of the chat notice and SIEM forwarding, when configured.
  std::shared_ptr<net::Outbox> notices;
  std::shared_ptr<net::Outbox> events;
};
// The pointer is only ever written; `used` keeps the compiler from dropping it, so the objects
// stay reachable at a fatal exit rather than counting as leaked.
[[gnu::used]] Served* served_objects = nullptr;

// Jobs waiting in a background queue at most; beyond, the newest are dropped and counted.
constexpr size_t kOutboxCapacity = 4096;
// At shutdown the background queues get this long to deliver what they hold.
constexpr std::chrono::seconds kDrainTime{5};

// BlockShutdownSignals keeps SIGINT and SIGTERM from every thread started after it, so that the
// thread of WatchShutdown alone takes them.
sigset_t BlockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Draining lists the background queues that get time to drain at shutdown. It is never
// destroyed: the shutdown thread may read it while the process ends.
struct Draining {
  base::Mutex mu;
  std::vector<std::shared_ptr<net::Outbox>> queues GUARDED_BY(mu);
};
Draining* const draining = new Draining();

void DrainAtShutdown(std::shared_ptr<net::Outbox> queue) {
  base::MutexLock lock(&draining->mu);
  draining->queues.push_back(std::move(queue));
}

// WatchShutdown waits for SIGINT or SIGTERM, gives the background queues kDrainTime to deliver
// what they hold, and then lets the signal end the process as it would have without the wait.
void WatchShutdown(sigset_t set) {
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    std::vector<std::shared_ptr<net::Outbox>> queues;
    {
      base::MutexLock lock(&draining->mu);
      queues = draining->queues;
    }
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    for (const auto& q : queues) (void)q->Drain(deadline);  // each reports what it left
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
  }).detach();
}

// ServerOptions reads the server's options from the flags; a bad value is fatal.
net::Server::Options ServerOptions(const FlagSet& fs) {
  net::Server::Options server_options;
  const std::string text = fs.Get("max-connections");
  auto [end, err] =
      std::from_chars(text.data(), text.data() + text.size(), server_options.max_connections);
  if (err != std::errc() || end != text.data() + text.size()) {
    base::Fatal("invalid value \"" + text + "\" for -max-connections");
  }
  return server_options;
}

// OpenServed opens the store and the identity service over it.
Served& OpenServed(const FlagSet& fs, const base::Clock& clock) {
  auto st = OpenStore(fs.Get("dsn"), fs.Get("data-dir"));
  if (!st) base::Fatal("store: " + st.error());
  served_objects = new Served();
  Served& w = *served_objects;
  w.store = std::move(st->store);
  w.pg = std::move(st->pg);
  w.db = std::move(st->db);
  base::Log(StorageLine(*st));
  w.svc = std::make_unique<identity::Service>(*w.store, clock);
  return w;
}

// Bootstrap mints the first operator of -bootstrap-org when it has none and prints its secret.
void Bootstrap(Served& w, const FlagSet& fs, const base::Clock& clock) {
  const std::string org = fs.Get("bootstrap-org");
  if (org.empty()) return;
  auto ensured = identity::EnsureOperator(*w.store, org, fs.Get("bootstrap-principal"), clock);
  if (!ensured) base::Fatal("bootstrap: " + ensured.error().Text());
  if (ensured->Created) {
    Out("first operator for " + org + " \u2014 secret shown once, never stored:\n" +
        ensured->Secret + "\n");
  }
}

// AddressServed is addr with the port the listener holds in place of a port 0, so that the
// start line names an address that answers; a named port is kept as written.
std::string AddressServed(const std::string& addr, int port) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return addr;
  const std::string_view named = std::string_view(addr).substr(colon + 1);
  int value = -1;
  auto [end, err] = std::from_chars(named.data(), named.data() + named.size(), value);
  if (err != std::errc() || end != named.data() + named.size() || value != 0) return addr;
  return addr.substr(0, colon + 1) + std::to_string(port);
}

// AttachKeystore signs receipts with the keystore at path, when one is given.
void AttachKeystore(Served& w, const std::string& path) {
  if (path.empty()) {
    base::Log("receipts: unsigned (set -keys for signed provenance)");
    return;
  }
  auto opened = provenance::Store::Open(path);
  if (!opened) base::Fatal("keystore: " + opened.error());
  // Without a live primary key every allowed action would run and then fail to leave its
  // signed receipt, so such a keystore is refused here rather than at the first action.
  if (!(*opened)->SigningPair()) base::Fatal("keystore: no live primary key");
  // Key material is only read when it signs: prove it with a test signature, or every
  // allowed action would run upstream and then fail for want of its receipt.
  if (auto ok = provenance::CheckSigning(**opened); !ok) base::Fatal("keystore: " + ok.error());
  w.keys = std::move(*opened);
  w.gw->Signer = std::make_shared<gateway::KeystoreSigner>(w.keys);
  base::Log("receipts: signed (ADR-005)");
}

// Both hooks hand their post to a background queue of its own and return: neither an
// escalation nor a call waits for the webhook or the collector, and a dead one delays
// neither the other nor any request. Each queue posts in order; a failure is logged and the
// approval or receipt stands. Neither log line can carry the webhook's or the collector's
// path, query or token: the components' error texts name an origin at most.

// AttachNotices posts a chat notice of each escalation when a webhook is configured.
void AttachNotices(Served& w) {
  const std::string webhook = Env("SLACK_WEBHOOK_URL");
  if (webhook.empty()) return;
  std::shared_ptr<const notify::Slack> slack =
      notify::NewSlack(webhook, Env("VELLICOR_CONSOLE_BASE"));
  w.notices = std::make_shared<net::Outbox>(
      net::Outbox::Options{.name = "slack", .what = "notices", .capacity = kOutboxCapacity});
  DrainAtShutdown(w.notices);
  w.gw->OnEscalate = [slack, queue = w.notices](const std::string&, const std::string& approval_id,
                                                const std::string& action_id,
                                                const std::string& reason,
                                                const std::string& policy_id) {
    notify::ApprovalNotice notice{
        .ApprovalID = approval_id, .ActionID = action_id, .Reason = reason, .PolicyID = policy_id};
    (void)queue->Post([slack, notice = std::move(notice)] {  // a drop is counted and logged
      auto sent = slack->Notify(notice);
      if (!sent) base::Log("slack notify failed (approval stands): " + sent.error());
    });
  };
  base::Log("notify: slack webhook configured");
}

// AttachEvents forwards each issued receipt to the SIEM collector when one is configured.
void AttachEvents(Served& w) {
  const std::string url = Env("VELLICOR_SIEM_URL");
  if (url.empty()) return;
  std::shared_ptr<const siem::Sink> sink;
  if (Env("VELLICOR_SIEM_KIND") == "splunk") {
    auto splunk = std::make_shared<siem::Splunk>();
    splunk->URL = url;
    splunk->Token = Env("VELLICOR_SIEM_TOKEN");
    sink = std::move(splunk);
  } else {
    auto generic = std::make_shared<siem::Generic>();
    generic->URL = url;
    sink = std::move(generic);
  }
  w.events = std::make_shared<net::Outbox>(
      net::Outbox::Options{.name = "siem", .what = "events", .capacity = kOutboxCapacity});
  DrainAtShutdown(w.events);
  w.gw->OnReceipt = [sink, queue = w.events](const protocol::Receipt& r) {
    // The event is built now, so its fallback time is the receipt's own moment.
    (void)queue->Post([sink, event = siem::FromReceipt(r)] {  // a drop is counted and logged
      auto sent = sink->Send(event);
      if (!sent) base::Log("siem ship failed (receipt stands): " + sent.error());
    });
  };
  base::Log("siem: forwarding receipt stream");
}

// WireServices builds the broker, the tool-call gateway and delegations and attaches them and
// the policy bundle to the API.
void WireServices(Served& w, const policy::Bundle& bundle, const base::Clock& clock) {
  auto key = BrokerKey(Env("VELLICOR_BROKER_KEY"));
  if (!key) base::Fatal("broker key: " + key.error());
  w.broker = broker::New(*key, w.pg, clock, broker::MaxTTL);

  w.api = api::New(w.svc.get(), w.store.get(), nullptr);
  w.api->AttachClock(clock);
  w.api->AttachGateway(w.gw.get());
  w.api->AttachBroker(w.broker.get());
  w.api->AttachPolicy(bundle);
  w.mcp = mcp::New(w.gw.get());
  w.api->AttachMCP(w.mcp.get());
  w.delegations = delegation::New(w.pg, "vellicor", clock);
  w.api->AttachDelegations(w.delegations.get());
  if (w.keys) w.api->AttachSigner(w.keys.get());
}

// Route mounts the console, sign-on and the API on the outer router.
void Route(Served& w, const policy::Bundle& bundle, const base::Clock& clock) {
  identity::Store* store = w.store.get();
  // The console lives under "/console/" and sees its paths without "/console". "/console" is
  // answered 301 to "/console/" with its query kept (it may hold a sign-in secret, which the
  // console then moves into its cookie), never stored by the browser's cache.
  auto built = console::Console::New(store, w.gw.get(), bundle, "/console", clock);
  if (!built) base::Fatal("console: " + built.error());
  w.console = std::move(*built);
  w.console_handler = w.console->Handler();
  auto mounted = [h = &w.console_handler](const net::Request& req) {
    net::Request inner = req;
    inner.path = req.path.substr(std::string_view("/console").size());
    inner.target = inner.path + (req.query.empty() ? "" : "?" + req.query);
    return (*h)(inner);
  };
  if (auto ok = w.outer.Handle("/console/", mounted); !ok) base::Fatal(ok.error());
  auto bare = [](const net::Request& req) {
    net::Response r =
        net::Redirect(req, "/console/" + (req.query.empty() ? "" : "?" + req.query), 301);
    r.Set("Cache-Control", "no-store");
    r.Set("Referrer-Policy", "no-referrer");
    return r;
  };
  if (auto ok = w.outer.Handle("/console", bare); !ok) base::Fatal(ok.error());

  // Sign-on: "/v1/sso/login" and "/v1/sso/callback" join the outer router only when an issuer
  // is configured; otherwise those paths reach the API's own routing.
  if (auto sso = SsoHandler(store)) {
    if (auto ok = sso->Routes(w.outer); !ok) base::Fatal(ok.error());
    base::Log("sso: oidc enabled");
    if (auto warning = sso::ConsoleBaseWarning(sso->ConsoleBase)) base::Log(*warning);
  }

  // The API takes every request that no other route claims.
  if (auto ok = w.outer.Handle("/", w.api->AsHandler()); !ok) base::Fatal(ok.error());
}

}  // namespace

int RunServe(const std::vector<std::string>& args) {
  FlagSet fs("serve");
  fs.String("addr", "127.0.0.1:8080", "listen address");
  fs.String("bundle", "policies/demo/vellicor.policy.toml", "policy bundle");
  DSNOption(fs);
  fs.String("data-dir", Env("VELLICOR_DATA_DIR"),
            "file-store directory (empty = memory; desktop sets per-user)");
  fs.String("keys", Env("VELLICOR_KEYS"), "signing keystore path (empty = unsigned receipts)");
  fs.String("bootstrap-org", Env("VELLICOR_BOOTSTRAP_ORG"),
            "mint first operator if org empty (printed once)");
  fs.String("bootstrap-principal", "prin_root00001", "principal for bootstrapped operator");
  fs.String("max-connections", "0",
            "connections served at once (0 = derived from the open-file limit)");
  if (auto status = ParseOrStatus(fs, args)) return *status;
  // Before any thread starts: they all inherit the mask.
  WatchShutdown(BlockShutdownSignals());

  const net::Server::Options server_options = ServerOptions(fs);
  // Every connection holds a descriptor: take all the system allows.
  net::RaiseOpenFileLimit();

  // Every object below lives until the process ends: serve has no orderly shutdown, and at
  // SIGINT or SIGTERM only the background queues get time to deliver what they hold.
  auto bundle = LoadBundle(fs.Get("bundle"));
  if (!bundle) base::Fatal("bundle: " + bundle.error());

  const base::Clock clock = base::SystemClock();
  Served& w = OpenServed(fs, clock);
  // The listener opens before anything is minted or printed: a server that cannot listen
  // leaves no key behind and prints no address that another program may be holding. Until
  // Serve accepts them, connections wait in the listener's backlog; the outer router is
  // filled in below, before any request reaches it.
  const std::string addr = fs.Get("addr");
  w.server = std::make_unique<net::Server>(w.outer.AsHandler(), server_options);
  if (auto ok = w.server->Listen(addr); !ok) base::Fatal(ok.error());

  Bootstrap(w, fs, clock);
  w.gw = gateway::NewWithStores(clock, gateway::ApprovalTTL, w.pg, w.pg);
  AttachKeystore(w, fs.Get("keys"));
  AttachNotices(w);
  AttachEvents(w);
  WireServices(w, *bundle, clock);
  Route(w, *bundle, clock);

  const std::string served = AddressServed(addr, w.server->Port());
  Out("vellicor: policy " + bundle->PolicyID + " " + bundle->Version + " \u2014 api on " + served +
      ", console on " + served + "/console/\n");
  auto stopped = w.server->Serve();
  base::Fatal(stopped ? std::string("server stopped") : stopped.error());
}

}  // namespace vellicor::cli
