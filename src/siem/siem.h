#pragma once

// SIEM forwarding: each issued receipt becomes one flat event posted to a collector, either in
// the Splunk HTTP Event Collector form or as the plain event object.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "net/http_client.h"
#include "protocol/json.h"
#include "protocol/records.h"

namespace vellicor::siem {

// Event is one SIEM event. Its JSON object carries "time", "org", "kind", "receipt_id",
// "action_id", "agent_id", "decision" always, in this order, and "outcome" last when not empty.
struct Event {
  std::string Time;
  std::string Org;
  std::string Kind;
  std::string ReceiptID;
  std::string ActionID;
  std::string AgentID;
  std::string Decision;
  std::string Outcome;

  protocol::Json ToJSON() const;
};

// FromReceipt builds the event of an issued receipt: kind "receipt.issued", the outcome of its
// result (empty without one), and its created_at as time, or, only when that is empty, the
// current time in UTC with whole seconds ("2025-03-01T09:30:00Z").
Event FromReceipt(const protocol::Receipt& r);

// Sink is anything events can be sent to.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Status Send(const Event& e) const = 0;
};

// Splunk posts {"event": <event>} with "Authorization: Splunk <Token>" (the scheme word alone
// for an empty token). An empty URL sends nothing.
struct Splunk final : Sink {
  std::string URL;
  std::string Token;
  std::shared_ptr<const net::HttpClient> Client;  // absent: clientOrDefault

  base::Status Send(const Event& e) const override;
};

// Generic posts the event object itself. An empty URL sends nothing.
struct Generic final : Sink {
  std::string URL;
  std::shared_ptr<const net::HttpClient> Client;  // absent: clientOrDefault

  base::Status Send(const Event& e) const override;
};

// postJSON posts value's JSON form to address with Content-Type application/json, then each
// extra header (replacing any earlier value of that name), and reads only the final status.
// Errors: the JSON encoder's own text; the address parser's own text, unprefixed, for an
// address that does not parse; "siem post: <cause>" when the post cannot be made (unsupported
// scheme, no connection, time-out); "siem status <N>" for a final status of 300 or more.
// With the default client no error holds the address's path or query.
base::Status postJSON(const net::HttpClient& client, const std::string& address,
                      const std::optional<std::map<std::string, std::string>>& headers,
                      const protocol::Json& value);

// clientOrDefault returns client, or, when absent, the shared default client: 10-second
// overall time-out, redirects followed, response bodies never read, error texts naming a URL by
// its origin alone.
std::shared_ptr<const net::HttpClient> clientOrDefault(
    std::shared_ptr<const net::HttpClient> client);

}  // namespace vellicor::siem
