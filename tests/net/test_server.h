#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "net/server.h"

namespace vellicor::net {

// LoopbackServer runs a Server on 127.0.0.1 with a free port on its own thread for one test.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler, Server::Options options = {})
      : server_(std::make_unique<Server>(std::move(handler), options)) {
    auto ok = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~LoopbackServer() {
    server_->Stop();
    thread_.join();
  }
  int port() const { return server_->Port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace vellicor::net
