#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "net/http.h"
#include "net/url.h"

namespace vellicor::net {

// CheckURL vets an address before anything connects to it; an error text refuses it.
using CheckURL = std::function<base::Status(const URL&)>;

// CheckAddress vets the IP address (text form: "127.0.0.1", "::1") that a connection is about to
// be made to, or a reused connection is attached to, once a host name has been resolved; an
// error text refuses it and nothing is sent there.
using CheckAddress = std::function<base::Status(std::string_view ip)>;

// StopWhen is asked each time more of a response body has arrived, with that answer's headers
// and its body so far; true means the caller has what it waited for: the exchange's answer is
// the body up to there, and a stream that the server keeps open is left shortly after (a body
// the server ends at once is still read to its end, so the connection is reused).
using StopWhen = std::function<bool(const HeaderList& headers, std::string_view body)>;

// ClientResponse is the final answer of an exchange (after any redirects).
struct ClientResponse {
  int status = 0;
  HeaderList headers;
  // At most max_response_bytes of the body.
  std::string body;
  // True when the body was longer than max_response_bytes: `body` holds its first bytes and
  // the rest was never read.
  bool truncated = false;
  // The URL that gave this answer.
  std::string url;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// HttpClient sends HTTP(S) requests through libcurl.
//
// - One time-out bounds the whole exchange: connecting, every redirect, reading the body.
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed up to max_redirects
//   times; 301/302/303 turn any method but GET and HEAD into GET without a body, 307/308
//   repeat the method and body. Authorization, cookie and Mcp-Session-Id headers are dropped once a
//   redirect leaves the first request's host and port (or its subdomains). A 3xx without Location
//   is returned as the answer.
// - Every URL (the first and each redirect target) is parsed once by ParseURL, must be http or
//   https with a host, and passes the check before it is connected; the connection uses that
//   very parse.
// - On a direct connection (no proxy), every address a name resolves to passes the address
//   check before a socket is opened to it, and the address of a reused connection passes it
//   before each request, on the first request and after every redirect; when every address is
//   refused, the refusal is the exchange's error. Through a proxy the proxy resolves names and
//   no address is checked.
// - Proxies come from the environment as read when the client is built: HTTP_PROXY/http_proxy
//   for http, HTTPS_PROXY/https_proxy for https, NO_PROXY/no_proxy exempts hosts (names,
//   domain suffixes, IPs, CIDR ranges, "*"); "localhost" and loopback addresses never use one.
//   HTTP_PROXY is ignored when REQUEST_METHOD is set (a CGI environment).
// - Certificates are checked against the system's roots. No signals are used.
//
// Errors are texts of the form `Post "URL": reason` (the method capitalised as a word), where
// reason is libcurl's description of a transport failure (including the time-out), the check's
// refusal, "stopped after N redirects", or a fault in the URL or a Location. A non-2xx status
// is not an error.
//
// Thread safety: Do may be called concurrently; connections are reused between calls.
class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{10000};
    // Response bodies are read up to this many bytes.
    size_t max_response_bytes = 4 << 20;
    int max_redirects = 10;
    // Applied to every URL the client connects to; empty accepts every http(s) URL.
    CheckURL check_url;
    // Applied to every address connected to directly; empty accepts every address.
    CheckAddress check_address;
    // For addresses that are secrets themselves (a chat webhook authorises posting by its path,
    // a collector may take a token in its query): error texts then name a URL by its origin
    // alone ("Post \"https://host:port\": reason", or "Post: reason" when the address does not
    // parse) and leave the text of a bad Location header out.
    bool hide_url_paths = false;
  };

  explicit HttpClient(Options options);
  HttpClient() : HttpClient(Options{}) {}
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Do sends one request and follows its redirects. `check`, when set, replaces the client's
  // check_url for this call, and `check_address` its check_address; `stop`, when set, may end
  // the reading of a body early. Header names and values may not hold line breaks or NUL.
  base::Result<ClientResponse> Do(std::string_view method, std::string_view url,
                                  const HeaderList& headers, std::string_view body,
                                  const CheckURL& check = nullptr, const StopWhen& stop = nullptr,
                                  const CheckAddress& check_address = nullptr) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellicor::net
