#include "support/mcp_upstream.h"

#include <utility>

#include "protocol/json.h"

namespace vellicor::testsupport {

// Starting from DefaultReply means a reply exists before Start opens the port.
McpUpstream::McpUpstream() : reply_(&McpUpstream::DefaultReply) {}

std::unique_ptr<McpUpstream> McpUpstream::Start(std::string* why) {
  std::unique_ptr<McpUpstream> up(new McpUpstream());
  McpUpstream* self = up.get();
  up->server_ =
      std::make_unique<net::Server>([self](const net::Request& req) { return self->Handle(req); });
  if (auto ok = up->server_->Listen("127.0.0.1:0"); !ok) {
    if (why) *why = ok.error();
    return nullptr;
  }
  up->thread_ = std::thread([self] { (void)self->server_->Serve(); });
  return up;
}

McpUpstream::~McpUpstream() {
  // Stop comes before join so that Serve returns. Both steps are guarded because a failed Listen
  // destroys the object with no server thread.
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
}

std::string McpUpstream::URL() const {
  return "http://127.0.0.1:" + std::to_string(Port()) + "/mcp";
}

net::Response McpUpstream::RpcResult(std::string_view rawResult) {
  net::Response resp;
  resp.status = 200;
  resp.Set("Content-Type", "application/json");
  // The id is always 1, whatever the request carried.
  resp.body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + std::string(rawResult) + "}";
  return resp;
}

namespace {

// RequestID is the text of a JSON-RPC request's id, for the answer to carry back; "1" when the
// request has none that can be read.
std::string RequestID(std::string_view body) {
  auto j = protocol::ParseJSON(body);
  if (!j || !j->is_object()) return "1";
  auto id = j->find("id");
  // Only integer ids are echoed. {"id":7} gives "7", while a string id, a missing id or a body
  // that is not a JSON object gives "1".
  if (id == j->end() || !id->is_number_integer()) return "1";
  return std::to_string(id->get<int64_t>());
}

net::Response RpcAnswer(std::string_view id, std::string_view member, std::string_view raw) {
  net::Response resp;
  resp.status = 200;
  resp.Set("Content-Type", "application/json");
  resp.body = "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"" + std::string(member) +
              "\":" + std::string(raw) + "}";
  return resp;
}

}  // namespace

net::Response McpUpstream::DefaultReply(const net::Request& req) {
  const std::string id = RequestID(req.body);
  // Matching is a plain substring search on the compact text. A body written with a blank after
  // the colon is not taken as initialize and gets the final text answer.
  if (req.body.find("\"method\":\"initialize\"") != std::string::npos) {
    return RpcAnswer(id, "error", R"({"code":-32601,"message":"Method not found"})");
  }
  if (req.body.find("\"method\":\"tools/list\"") != std::string::npos) {
    return RpcAnswer(id, "result", "{\"tools\":[]}");
  }
  return RpcAnswer(id, "result", "{\"content\":[{\"text\":\"ok\",\"type\":\"text\"}]}");
}

void McpUpstream::SetReply(Reply reply) {
  base::MutexLock lock(&mu_);
  reply_ = std::move(reply);
}

void McpUpstream::SetAnswer(int status, std::string body) {
  SetReply([status, body = std::move(body)](const net::Request&) {
    net::Response resp;
    resp.status = status;
    resp.Set("Content-Type", "application/json");
    resp.body = body;
    return resp;
  });
}

void McpUpstream::SetResult(std::string rawResult) {
  SetReply([raw = std::move(rawResult)](const net::Request& req) {
    // RequestID runs on each request, so every answer carries its own request's id around the same
    // raw result.
    return RpcAnswer(RequestID(req.body), "result", raw);
  });
}

void McpUpstream::SetRecording(bool on) {
  base::MutexLock lock(&mu_);
  recording_ = on;
}

std::vector<McpUpstream::Received> McpUpstream::Requests() const {
  base::MutexLock lock(&mu_);
  return received_;
}

size_t McpUpstream::Count() const {
  base::MutexLock lock(&mu_);
  return count_;
}

void McpUpstream::ClearRequests() {
  base::MutexLock lock(&mu_);
  received_.clear();
  // Clearing also resets the count, so Count afterwards reports only requests that arrive later.
  count_ = 0;
}

net::Response McpUpstream::Handle(const net::Request& req) {
  Reply reply;
  {
    base::MutexLock lock(&mu_);
    // count_ grows even when recording is off, so load runs can still check how many requests
    // arrived.
    ++count_;
    if (recording_) received_.push_back({req.method, req.path, req.headers, req.body});
    reply = reply_;
  }
  // The reply is called outside the lock, so SetReply during a request affects only later
  // requests.
  return reply(req);
}

}  // namespace vellicor::testsupport
