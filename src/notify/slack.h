#pragma once

// The approval notice: a message to a Slack incoming webhook for each new approval request, so
// an operator learns of it and can open it in the console.

#include <memory>
#include <string>

#include "base/status.h"
#include "net/http_client.h"

namespace vellicor::notify {

// ApprovalNotice is one notice about a new approval request.
struct ApprovalNotice {
  std::string ApprovalID;  // appr_ id of the new approval
  std::string ActionID;    // act_ id of the escalated action
  std::string Reason;      // why the policy escalated
  std::string PolicyID;    // the bundle's policy id
  std::string ConsoleURL;  // not read by Slack::Notify
};

// Slack posts approval notices to one incoming webhook.
//
// Thread safety: Notify may be called from many threads at once; nothing changes after
// construction and the client is shared.
class Slack {
 public:
  std::string WebhookURL;   // empty: Notify sends nothing
  std::string ConsoleBase;  // console address for the notice's link; empty: no link
  std::shared_ptr<const net::HttpClient> Client;  // absent: a shared 10-second client

  // Notify posts {"text": ...} with Content-Type application/json and reads only the final
  // status (redirects followed; the answer's body is never read). The text is, line by line,
  // ":bell: Vellicor approval needed", "*<approval id>*", the reason, and "Policy <policy id> ·
  // action `<action id>`", then, with a console base, "<BASE/approvals/ID|Open in console>".
  // Values go in unchanged. Errors: "slack post: <cause>" when the post cannot be made (bad
  // address, no connection, time-out), "slack status <N>" for a final status of 300 or more.
  // An error never holds the webhook's path or query: a transport failure names its origin at
  // most.
  base::Status Notify(const ApprovalNotice& n) const;
};

// NewSlack builds a notifier with its own client: 10-second overall time-out, redirects
// followed, response bodies never read.
std::shared_ptr<Slack> NewSlack(std::string webhook_url, std::string console_base);

}  // namespace vellicor::notify
