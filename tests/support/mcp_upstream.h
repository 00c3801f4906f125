#pragma once

// A loopback MCP upstream for tests, demos and benchmarks: a JSON-RPC server on 127.0.0.1 that
// records every request it receives and answers from a replaceable reply function.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "net/http.h"
#include "net/server.h"

namespace vellicor::testsupport {

class McpUpstream {
 public:
  // Received is one request as the upstream saw it.
  struct Received {
    std::string method;  // HTTP method
    std::string path;
    net::HeaderList headers;
    std::string body;

    std::string Header(std::string_view name) const { return net::HeaderValue(headers, name); }
  };

  using Reply = std::function<net::Response(const net::Request&)>;

  // Start listens on a free loopback port and serves on a thread of its own; nullptr with the
  // reason in *why when it cannot listen.
  static std::unique_ptr<McpUpstream> Start(std::string* why);
  ~McpUpstream();
  McpUpstream(const McpUpstream&) = delete;
  McpUpstream& operator=(const McpUpstream&) = delete;

  int Port() const { return server_->Port(); }
  // URL is the endpoint to register: "http://127.0.0.1:<port>/mcp".
  std::string URL() const;

  // SetReply replaces the reply function. The default is a plain JSON-RPC server without the
  // MCP lifecycle: it refuses initialize with the error -32601 "Method not found", answers a
  // tools/list request with {"tools":[]} and every other request with the result
  // {"content":[{"text":"ok","type":"text"}]}, as a 200 JSON-RPC answer carrying the request's
  // id.
  void SetReply(Reply reply);
  // SetAnswer makes every request get this status and body (content type application/json).
  void SetAnswer(int status, std::string body);
  // SetResult makes every request get a 200 JSON-RPC answer whose result is rawResult, with
  // the request's id.
  void SetResult(std::string rawResult);
  // SetRecording turns keeping requests on (the default) or off, for load runs.
  void SetRecording(bool on);

  std::vector<Received> Requests() const;
  size_t Count() const;
  void ClearRequests();

  // DefaultReply is the reply SetReply starts from.
  static net::Response DefaultReply(const net::Request& req);
  // RpcResult builds a 200 JSON-RPC answer with id 1 around the raw result text.
  static net::Response RpcResult(std::string_view rawResult);

 private:
  McpUpstream();
  net::Response Handle(const net::Request& req);

  std::unique_ptr<net::Server> server_;
  std::thread thread_;

  mutable base::Mutex mu_;
  // State below is protected by mu_.
  Reply reply_ GUARDED_BY(mu_);
  std::vector<Received> received_ GUARDED_BY(mu_);
  size_t count_ GUARDED_BY(mu_) = 0;
  bool recording_ GUARDED_BY(mu_) = true;
};

}  // namespace vellicor::testsupport
