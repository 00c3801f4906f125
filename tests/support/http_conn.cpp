#include "support/http_conn.h"

#include <strings.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vellicor::testsupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpConn::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  // Kept across ReadAnswer calls, so bytes read past one response stay here and start the next
  // one.
  boost::beast::flat_buffer buf;
  int port = 0;
};

HttpConn::HttpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpConn::~HttpConn() = default;

std::string HttpAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Sizes are compared first so that strncasecmp matches only whole names; "content-type"
    // matches "Content-Type".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

size_t HttpAnswer::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) ++n;
  }
  return n;
}

std::expected<std::unique_ptr<HttpConn>, std::string> HttpConn::Connect(int port) {
  auto impl = std::make_unique<Impl>();
  impl->port = port;
  boost::system::error_code ec;
  impl->sock.connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return std::unexpected("connect: " + ec.message());
  impl->sock.set_option(tcp::no_delay(true), ec);
  return std::unique_ptr<HttpConn>(new HttpConn(std::move(impl)));
}

std::expected<void, std::string> HttpConn::SendRaw(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(impl_->sock, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return std::unexpected("write: " + ec.message());
  return {};
}

std::expected<HttpAnswer, std::string> HttpConn::ReadAnswer(bool head) {
  http::response_parser<http::string_body> parser;
  // Bodies up to 64 MiB are accepted. skip(head) tells the parser that a HEAD response carries no
  // body even when it has a Content-Length.
  parser.body_limit(64 << 20);
  parser.skip(head);
  boost::system::error_code ec;
  http::read(impl_->sock, impl_->buf, parser, ec);
  if (ec) return std::unexpected("read: " + ec.message());
  auto& res = parser.get();
  HttpAnswer a;
  a.status = static_cast<int>(res.result_int());
  // Headers are copied in wire order with duplicates kept, which Count relies on.
  for (const auto& f : res)
    a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  a.body = std::move(res.body());
  return a;
}

std::expected<HttpAnswer, std::string> HttpConn::Do(std::string_view method,
                                                    std::string_view target, const Headers& headers,
                                                    std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  req += "Host: 127.0.0.1:" + std::to_string(impl_->port) + "\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "Content-Length") == 0) hasLength = true;
    req += k + ": " + v + "\r\n";
  }
  // Content-Length is added only when the caller gave none. For example, a POST with an empty body
  // gets "Content-Length: 0", while a GET with an empty body gets no such header.
  if (!hasLength && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req.append(body);
  if (auto ok = SendRaw(req); !ok) return std::unexpected(ok.error());
  return ReadAnswer(method == "HEAD");
}

std::expected<HttpAnswer, std::string> HttpDo(int port, std::string_view method,
                                              std::string_view target, const Headers& headers,
                                              std::string_view body) {
  auto c = HttpConn::Connect(port);
  if (!c) return std::unexpected(c.error());
  // The connection is destroyed when this returns, so each HttpDo call uses a new socket.
  return (*c)->Do(method, target, headers, body);
}

}  // namespace vellicor::testsupport
