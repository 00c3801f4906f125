#pragma once

// A plain HTTP/1.1 client for end-to-end tests: one keep-alive connection to 127.0.0.1, any
// method token, exact bodies both ways.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellicor::testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;
  Headers headers;
  std::string body;

  // Header returns the first value of the named header (any letter case), or "".
  std::string Header(std::string_view name) const;
  // Count returns how many headers carry that name.
  size_t Count(std::string_view name) const;
};

// HttpConn is one connection; requests on it are sent one after another. Not thread-safe.
class HttpConn {
 public:
  static std::expected<std::unique_ptr<HttpConn>, std::string> Connect(int port);
  ~HttpConn();

  // Do sends one request (with "Host" and, for a non-empty body or a method that carries one,
  // "Content-Length") and reads the answer. A HEAD answer has no body.
  std::expected<HttpAnswer, std::string> Do(std::string_view method, std::string_view target,
                                            const Headers& headers = {},
                                            std::string_view body = "");

  // SendRaw writes bytes as they are; ReadAnswer reads one answer.
  std::expected<void, std::string> SendRaw(std::string_view bytes);
  std::expected<HttpAnswer, std::string> ReadAnswer(bool head = false);

 private:
  struct Impl;
  explicit HttpConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// HttpDo sends one request on a new connection.
std::expected<HttpAnswer, std::string> HttpDo(int port, std::string_view method,
                                              std::string_view target, const Headers& headers = {},
                                              std::string_view body = "");

}  // namespace vellicor::testsupport
