/*
 * Provides two loopback servers for tests. HookEndpoint wraps a net::Server on its own thread; its
 * handler records each request under mu_ and answers with a reply function that can be replaced.
 * SilentEndpoint only binds and listens on a raw socket, so clients can connect but never get an
 * answer. Start is the only way to build either one, and the object it returns owns its socket
 * until it is destroyed.
 */
#include "support/hook_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vellicor::testsupport {

std::unique_ptr<HookEndpoint> HookEndpoint::Start(std::string* why) {
  std::unique_ptr<HookEndpoint> ep(new HookEndpoint());
  // The first reply is SetStatus(200), so an untouched endpoint answers 200 with the body "answer
  // 200\n".
  ep->SetStatus(200);
  // The handler and the serving thread hold this raw pointer. It stays valid because the
  // destructor stops the server and joins the thread before the members are destroyed.
  HookEndpoint* self = ep.get();
  ep->server_ =
      std::make_unique<net::Server>([self](const net::Request& req) { return self->Handle(req); });
  if (auto ok = ep->server_->Listen("127.0.0.1:0"); !ok) {
    if (why) *why = ok.error();
    return nullptr;
  }
  ep->thread_ = std::thread([self] { (void)self->server_->Serve(); });
  return ep;
}

HookEndpoint::~HookEndpoint() {
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
}

std::string HookEndpoint::Base() const { return "http://127.0.0.1:" + std::to_string(Port()); }

void HookEndpoint::SetReply(Reply reply) {
  base::MutexLock lock(&mu_);
  reply_ = std::move(reply);
}

void HookEndpoint::SetStatus(int status) {
  SetReply([status](const net::Request&) {
    net::Response resp;
    resp.status = status;
    resp.Set("Content-Type", "text/plain");
    resp.body = "answer " + std::to_string(status) + "\n";
    return resp;
  });
}

std::vector<HookEndpoint::Received> HookEndpoint::Requests() const {
  base::MutexLock lock(&mu_);
  return received_;
}

// The reply is copied under the lock and called outside it. A slow reply therefore does not block
// SetReply or Requests, and a reply swapped in during a request only affects later requests.
net::Response HookEndpoint::Handle(const net::Request& req) {
  Reply reply;
  {
    base::MutexLock lock(&mu_);
    received_.push_back({req.method, req.target, req.headers, req.body});
    reply = reply_;
  }
  return reply(req);
}

std::unique_ptr<SilentEndpoint> SilentEndpoint::Start(std::string* why) {
  std::unique_ptr<SilentEndpoint> ep(new SilentEndpoint());
  ep->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the kernel pick a free port, and getsockname reads it back. Failure at any
  // step returns nullptr, and destroying ep closes any socket already opened.
  if (ep->fd_ < 0 || bind(ep->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(ep->fd_, 64) != 0 ||
      getsockname(ep->fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (why) *why = std::strerror(errno);
    return nullptr;
  }
  ep->port_ = ntohs(addr.sin_port);
  return ep;
}

SilentEndpoint::~SilentEndpoint() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace vellicor::testsupport
