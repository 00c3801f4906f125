#include "siem/siem.h"

#include <chrono>
#include <utility>

#include "base/time.h"
#include "net/url.h"
#include "protocol/fields.h"

namespace vellicor::siem {

template <protocol::RecordOf<Event> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("time", r.Time);
  visit("org", r.Org);
  visit("kind", r.Kind);
  visit("receipt_id", r.ReceiptID);
  visit("action_id", r.ActionID);
  visit("agent_id", r.AgentID);
  visit("decision", r.Decision);
  visit("outcome", r.Outcome, protocol::kOmitEmpty);
}

protocol::Json Event::ToJSON() const { return protocol::WriteFields(*this); }

namespace {

// SplunkEvent is the HTTP Event Collector's envelope of one event: {"event": <event>}.
struct SplunkEvent {
  Event Wrapped;
  protocol::Json ToJSON() const;
};

template <protocol::RecordOf<SplunkEvent> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("event", r.Wrapped);
}

protocol::Json SplunkEvent::ToJSON() const { return protocol::WriteFields(*this); }

}  // namespace

Event FromReceipt(const protocol::Receipt& r) {
  Event e;
  e.Time = r.CreatedAt.empty() ? base::FormatRFC3339(base::NowUTC()) : r.CreatedAt;
  e.Org = r.OrganizationID;
  e.Kind = "receipt.issued";
  e.ReceiptID = r.ID;
  e.ActionID = r.ActionID;
  e.AgentID = r.AgentID;
  e.Decision = r.Decision;
  if (r.Result) e.Outcome = r.Result->Outcome;
  return e;
}

base::Status Splunk::Send(const Event& e) const {
  if (URL.empty()) return {};
  const std::map<std::string, std::string> auth = {{"Authorization", "Splunk " + Token}};
  return postJSON(*clientOrDefault(Client), URL, auth, SplunkEvent{e}.ToJSON());
}

base::Status Generic::Send(const Event& e) const {
  if (URL.empty()) return {};
  return postJSON(*clientOrDefault(Client), URL, std::nullopt, e.ToJSON());
}

base::Status postJSON(const net::HttpClient& client, const std::string& address,
                      const std::optional<std::map<std::string, std::string>>& headers,
                      const protocol::Json& value) {
  auto body = protocol::TryMarshal(value);
  if (!body) return std::unexpected(body.error());
  // A malformed address is reported as the parser reports it; the parser's texts describe the
  // fault without repeating the address.
  VELLICOR_TRY(net::ParseURL(address));

  net::HeaderList list = {{"Content-Type", "application/json"}};
  if (headers) {
    for (const auto& [name, v] : *headers) {
      std::erase_if(list, [&](const auto& h) { return net::EqualFold(h.first, name); });
      list.emplace_back(name, v);
    }
  }
  auto res = client.Do("POST", address, list, *body);
  if (!res) return std::unexpected("siem post: " + res.error());
  if (res->status >= 300) return std::unexpected("siem status " + std::to_string(res->status));
  return {};
}

std::shared_ptr<const net::HttpClient> clientOrDefault(
    std::shared_ptr<const net::HttpClient> client) {
  if (client) return client;
  // One client for every sink without its own, so connections to the collector are reused. It
  // is never destroyed: request threads may still be posting while the process exits.
  static const std::shared_ptr<const net::HttpClient>* shared = [] {
    net::HttpClient::Options o;
    o.timeout = std::chrono::seconds(10);
    o.max_response_bytes = 0;
    o.hide_url_paths = true;
    return new std::shared_ptr<const net::HttpClient>(
        std::make_shared<const net::HttpClient>(std::move(o)));
  }();
  return *shared;
}

}  // namespace vellicor::siem
