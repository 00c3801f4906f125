// The HTTP server's own request reading, fed through a real loopback connection: any bytes a
// client sends are answered or refused without crashing, hanging or leaking, and every answer
// starts with a status line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "net/server.h"

namespace {

int ServerPort() {
  static int port = [] {
    auto* server = new vellicor::net::Server([](const vellicor::net::Request& req) {
      vellicor::net::Response r = vellicor::net::PlainText(200, req.method + " " + req.target);
      r.body += req.body;
      return r;
    });
    if (!server->Listen("127.0.0.1:0")) std::abort();
    std::thread([server] { (void)server->Serve(); }).detach();
    return server->Port();
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = ServerPort();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return 0;
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on a refused request
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) {
      std::fprintf(stderr, "server neither answered nor closed within 30 s\n");
      std::abort();
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!answer.empty() && !answer.starts_with("HTTP/1.")) {
    std::fprintf(stderr, "answer without a status line: %.60s\n", answer.c_str());
    std::abort();
  }
  return 0;
}
