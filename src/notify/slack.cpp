/*
 * Builds the text of an approval notice, wraps it as the JSON object {"text": ...} through a field
 * visitor, and POSTs it to the webhook. The client is the notifier's own when set, else one
 * process-wide client made on first use; NewClient gives both the same options.
 */
#include "notify/slack.h"

#include <chrono>
#include <utility>

#include "protocol/fields.h"
#include "protocol/json.h"

namespace vellicor::notify {

namespace {

// The webhook's address authorises posting, so the client keeps it out of its error texts;
// the answer's body is never read.
std::shared_ptr<const net::HttpClient> NewClient() {
  net::HttpClient::Options o;
  o.timeout = std::chrono::seconds(10);
  o.max_response_bytes = 0;
  o.hide_url_paths = true;
  return std::make_shared<const net::HttpClient>(std::move(o));
}

std::string NoticeText(const ApprovalNotice& n, const std::string& console_base) {
  std::string link;
  if (!console_base.empty()) {
    // The <url|label> form is Slack's link markup; an empty console base leaves the link line out
    // entirely.
    link = "\n<" + console_base + "/approvals/" + n.ApprovalID + "|Open in console>";
  }
  return ":bell: Vellicor approval needed\n*" + n.ApprovalID + "*\n" + n.Reason + "\nPolicy " +
         n.PolicyID + " \u00b7 action `" + n.ActionID + "`" + link;
}

// Message is the webhook's message: {"text": <text>}.
struct Message {
  std::string Text;
  protocol::Json ToJSON() const;
};

// Fields names each Message member with its JSON key; WriteFields in ToJSON walks it to build the
// object.
template <protocol::RecordOf<Message> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("text", r.Text);
}

protocol::Json Message::ToJSON() const { return protocol::WriteFields(*this); }

}  // namespace

base::Status Slack::Notify(const ApprovalNotice& n) const {
  if (WebhookURL.empty()) return {};
  // The pointer is never deleted, so the fallback client is never destroyed at exit. A
  // function-local static is initialised once even when threads race on the first call.
  static const std::shared_ptr<const net::HttpClient>* fallback =
      new std::shared_ptr<const net::HttpClient>(NewClient());
  const net::HttpClient& client = Client ? *Client : **fallback;
  const Message body{.Text = NoticeText(n, ConsoleBase)};
  auto res = client.Do("POST", WebhookURL, {{"Content-Type", "application/json"}},
                       protocol::Marshal(body.ToJSON()));
  if (!res) return std::unexpected("slack post: " + res.error());
  // Any status below 300 counts as delivered; a 404, for example, yields "slack status 404".
  if (res->status >= 300) return std::unexpected("slack status " + std::to_string(res->status));
  return {};
}

std::shared_ptr<Slack> NewSlack(std::string webhook_url, std::string console_base) {
  auto s = std::make_shared<Slack>();
  s->WebhookURL = std::move(webhook_url);
  s->ConsoleBase = std::move(console_base);
  s->Client = NewClient();
  return s;
}

}  // namespace vellicor::notify
