#pragma once

// Loopback stand-ins for the outside services that outbound hooks post to (a chat webhook, a
// SIEM collector): one that records every request and answers from a replaceable reply, and
// one that accepts connections but never answers.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "net/http.h"
#include "net/server.h"

namespace vellicor::testsupport {

class HookEndpoint {
 public:
  // Received is one request as the endpoint saw it.
  struct Received {
    std::string method;
    std::string target;  // path and query as sent
    net::HeaderList headers;
    std::string body;

    std::string Header(std::string_view name) const { return net::HeaderValue(headers, name); }
  };

  using Reply = std::function<net::Response(const net::Request&)>;

  // Start listens on a free loopback port and serves on a thread of its own; nullptr with the
  // reason in *why when it cannot listen. Every request is answered 200 with an empty body
  // until SetReply or SetStatus says otherwise.
  static std::unique_ptr<HookEndpoint> Start(std::string* why);
  ~HookEndpoint();
  HookEndpoint(const HookEndpoint&) = delete;
  HookEndpoint& operator=(const HookEndpoint&) = delete;

  int Port() const { return server_->Port(); }
  // Base is "http://127.0.0.1:<port>".
  std::string Base() const;

  void SetReply(Reply reply);
  // SetStatus answers every request with this status and a short text body.
  void SetStatus(int status);

  std::vector<Received> Requests() const;

 private:
  HookEndpoint() = default;
  net::Response Handle(const net::Request& req);

  std::unique_ptr<net::Server> server_;
  std::thread thread_;

  mutable base::Mutex mu_;
  // State below is protected by mu_.
  Reply reply_ GUARDED_BY(mu_);
  std::vector<Received> received_ GUARDED_BY(mu_);
};

// SilentEndpoint listens on a free loopback port and never accepts: connections complete in the
// kernel's backlog and requests are sent, but no answer ever comes.
class SilentEndpoint {
 public:
  static std::unique_ptr<SilentEndpoint> Start(std::string* why);
  ~SilentEndpoint();
  SilentEndpoint(const SilentEndpoint&) = delete;
  SilentEndpoint& operator=(const SilentEndpoint&) = delete;

  int Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  SilentEndpoint() = default;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vellicor::testsupport
