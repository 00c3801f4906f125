#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/strings.h"

namespace vellicor::net {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Getenv(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// MethodWord writes the method as one capitalised word ("Post"), as error texts show it.
std::string MethodWord(std::string_view method) {
  std::string out = base::LowerASCII(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// IPBytes reads an IPv4 or IPv6 literal into its bytes (4 or 16 of them); 0 when text is none.
int IPBytes(std::string_view text, unsigned char out[16]) {
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), out) == 1) return 4;
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) return 16;
  return 0;
}

bool IsLoopback(const std::string& host) {
  if (EqualFold(host, "localhost")) return true;
  unsigned char buf[16];
  switch (IPBytes(host, buf)) {
    case 4:
      return buf[0] == 127;
    case 16: {
      static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(buf, kLoop, 16) == 0) return true;
      return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
    }
    default:
      return false;
  }
}

// InDomain reports whether host (lower case) is domain or one of its subdomains.
bool InDomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// InRange reports whether ip lies in the CIDR range "addr/bits" (both of one family).
bool InRange(const unsigned char* ip, int len, std::string_view range) {
  const size_t slash = range.find('/');
  unsigned char net[16];
  if (IPBytes(range.substr(0, slash), net) != len) return false;
  int bits = 0;
  std::string_view b = range.substr(slash + 1);
  if (b.empty() || b.size() > 3) return false;
  for (char c : b) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (bits > len * 8) return false;
  for (int i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((ip[i / 8] & mask) != (net[i / 8] & mask)) return false;
  }
  return true;
}

// NoProxy reports whether host is exempted from the proxy by a NO_PROXY list: entries
// separated by commas or blanks; "*" exempts every host; a name exempts itself and its
// subdomains (a leading "." is the same); an IP literal exempts that address, a CIDR range the
// addresses in it. The client decides this itself, so that it knows which connections are
// direct.
bool NoProxy(const std::string& host_in, std::string_view list) {
  std::string host = base::LowerASCII(host_in);
  if (!host.empty() && host.back() == '.') host.pop_back();
  unsigned char ip[16];
  const int iplen = IPBytes(host, ip);
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) ++i;
    size_t end = i;
    while (end < list.size() && list[end] != ',' && list[end] != ' ' && list[end] != '\t') ++end;
    std::string token = base::LowerASCII(list.substr(i, end - i));
    i = end;
    if (token.empty()) continue;
    if (token == "*") return true;
    if (token.size() >= 2 && token.front() == '[' && token.back() == ']') {
      token = token.substr(1, token.size() - 2);
    }
    if (iplen != 0) {
      unsigned char other[16];
      if (token.find('/') != std::string::npos) {
        if (InRange(ip, iplen, token)) return true;
      } else if (IPBytes(token, other) == iplen && std::memcmp(ip, other, iplen) == 0) {
        return true;
      }
      continue;
    }
    if (token.front() == '.') token.erase(0, 1);
    if (!token.empty() && token.back() == '.') token.pop_back();
    if (!token.empty() && InDomain(host, token)) return true;
  }
  return false;
}

// SameSite reports whether dest is the host:port of initial or one of its subdomains, the
// places a credential sent to initial may follow a redirect.
bool SameSite(const URL& initial, const URL& dest) {
  if (initial.EffectivePort() != dest.EffectivePort()) return false;
  return InDomain(base::LowerASCII(dest.host()), base::LowerASCII(initial.host()));
}

// An MCP session id admits whoever holds it to the session, so it is a credential too.
bool IsSensitiveHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Www-Authenticate") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Cookie2") ||
         EqualFold(name, "Mcp-Session-Id");
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct Transfer {
  const CheckAddress* check_address = nullptr;
  // The last refusal of the address check; the exchange's error when nothing was connected.
  std::string refused;
  size_t cap = 0;
  std::string body;
  bool truncated = false;
  HeaderList headers;
  const StopWhen* stop = nullptr;
  bool stopped = false;
  std::chrono::steady_clock::time_point stopped_at;
};

// After the caller has what it waited for, a body that the server is about to end anyway is
// read to its end for this long, so that the connection can serve the next request; a stream
// the server keeps open is left after it.
constexpr std::chrono::milliseconds kStopGrace{100};

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  if (t->stopped) return len;  // past what the caller waited for: dropped
  size_t room = t->cap - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // stops the transfer: the rest is never read
  }
  t->body.append(data, len);
  if (t->stop != nullptr && *t->stop && (*t->stop)(t->headers, t->body)) {
    t->stopped = true;
    t->stopped_at = std::chrono::steady_clock::now();
  }
  return len;
}

// OnProgress ends a transfer whose caller has what it waited for once the grace has passed.
// libcurl calls it often while data flows and about once a second while the line is idle.
int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  return t->stopped && std::chrono::steady_clock::now() - t->stopped_at >= kStopGrace ? 1 : 0;
}

// Refuse runs the address check on ip; a refusal is kept for the exchange's error.
bool Refuse(Transfer* t, const char* ip) {
  auto ok = (*t->check_address)(ip);
  if (ok) return false;
  t->refused = ok.error();
  return true;
}

// OnOpenSocket vets each address a host name resolved to before anything is connected to it.
curl_socket_t OnOpenSocket(void* arg, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(arg);
  char ip[INET6_ADDRSTRLEN] = {0};
  const void* bytes = nullptr;
  if (addr->family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr;
  } else if (addr->family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr;
  }
  if (bytes == nullptr || inet_ntop(addr->family, bytes, ip, sizeof ip) == nullptr) {
    t->refused = "unsupported address family";
    return CURL_SOCKET_BAD;
  }
  if (Refuse(t, ip)) return CURL_SOCKET_BAD;
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// OnPrereq vets the address of the connection a request is about to go out on, reused ones
// included (they were opened under another call's check).
int OnPrereq(void* arg, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(arg);
  return Refuse(t, primary_ip) ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue, say): only the last block counts.
    t->headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.emplace_back(std::string(line.substr(0, colon)),
                          std::string(TrimOWS(line.substr(colon + 1))));
  return len;
}

// Origin writes scheme://host[:port] of u: no user information, path, query or fragment.
std::string Origin(const URL& u) {
  std::string host = u.host().find(':') != std::string::npos ? "[" + u.host() + "]" : u.host();
  return u.scheme() + "://" + host + (u.port().empty() ? "" : ":" + u.port());
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// HeaderLines is the caller's header list as libcurl takes it, with libcurl's own additions
// ("Expect", a form "Content-Type" for a body) switched off.
std::unique_ptr<curl_slist, SlistDeleter> HeaderLines(const HeaderList& headers, bool has_body) {
  curl_slist* raw = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    if (EqualFold(name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw = curl_slist_append(raw, line.c_str());
  }
  // libcurl would otherwise add headers of its own that the caller did not ask for.
  raw = curl_slist_append(raw, "Expect:");
  if (has_body && !has_content_type) raw = curl_slist_append(raw, "Content-Type:");
  return std::unique_ptr<curl_slist, SlistDeleter>(raw);
}

// SetMethod sets the request's method and body (null: none) on handle h.
void SetMethod(CURL* h, const std::string& method, const std::string* body) {
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// Perform runs the transfer set up on h and reads its answer; errors are bare reasons.
base::Result<ClientResponse> Perform(CURL* h, Transfer& t, const char* errbuf, const URL& url) {
  CURLcode rc = curl_easy_perform(h);
  const bool done = (rc == CURLE_WRITE_ERROR && t.truncated) || (rc != CURLE_OK && t.stopped);
  if (rc != CURLE_OK && !done) {
    // Every address refused (or the connection's): nothing was sent, and the check says why.
    if (!t.refused.empty() && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_ABORTED_BY_CALLBACK)) {
      return std::unexpected(t.refused);
    }
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return std::unexpected(reason);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ClientResponse res;
  res.status = static_cast<int>(status);
  res.headers = std::move(t.headers);
  res.body = std::move(t.body);
  res.truncated = t.truncated;
  res.url = url.text();
  return res;
}

// CheckRequest refuses a method that is no token and a header field that would break the
// request's head; the error is the bare reason.
base::Status CheckRequest(const std::string& method, const HeaderList& headers) {
  if (!IsToken(method)) return std::unexpected("invalid method " + method);
  for (const auto& [name, value] : headers) {
    if (name.empty() || HasLineBreak(name) || name.find(':') != std::string::npos ||
        HasLineBreak(value)) {
      return std::unexpected("invalid header field " + name);
    }
  }
  return {};
}

// Vet refuses a URL the client does not connect to: a scheme but http(s), no host, or one the
// caller's check refuses.
base::Status Vet(const URL& u, const CheckURL& check) {
  if (u.scheme() != "http" && u.scheme() != "https") {
    return std::unexpected("unsupported protocol scheme \"" + u.scheme() + "\"");
  }
  if (u.host().empty()) return std::unexpected("no Host in request URL");
  if (check) return check(u);
  return {};
}

}  // namespace

struct HttpClient::Impl {
  Options opt;
  std::string http_proxy, https_proxy, no_proxy;

  // Idle easy handles keep their connection caches, so calls reuse connections.
  mutable base::Mutex mu;
  mutable std::vector<CURL*> idle GUARDED_BY(mu);
  static constexpr size_t kMaxIdle = 16;

  CURL* Acquire() const {
    {
      base::MutexLock lock(&mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Release(CURL* h) const {
    {
      base::MutexLock lock(&mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  // ProxyFor returns the proxy for u, or "" for a direct connection.
  std::string ProxyFor(const URL& u) const {
    if (IsLoopback(u.host())) return "";
    const std::string& proxy = u.scheme() == "https" ? https_proxy : http_proxy;
    if (proxy.empty() || NoProxy(u.host(), no_proxy)) return "";
    return proxy;
  }

  // Exchange runs one request on handle h; errors are bare reasons.
  base::Result<ClientResponse> Exchange(CURL* h, const URL& url, const std::string& method,
                                        const HeaderList& headers, const std::string* body,
                                        std::chrono::milliseconds left, const StopWhen* stop,
                                        const CheckAddress* check_address) const;
};

base::Result<ClientResponse> HttpClient::Impl::Exchange(
    CURL* h, const URL& url, const std::string& method, const HeaderList& headers,
    const std::string* body, std::chrono::milliseconds left, const StopWhen* stop,
    const CheckAddress* check_address) const {
  curl_easy_reset(h);
  Transfer t;
  t.cap = opt.max_response_bytes;
  t.stop = stop;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> list = HeaderLines(headers, body != nullptr);

  const std::string proxy = ProxyFor(url);
  curl_easy_setopt(h, CURLOPT_CURLU, static_cast<CURLU*>(url.Handle()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // ProxyFor has applied NO_PROXY; libcurl must not apply it again from the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (proxy.empty() && check_address != nullptr && *check_address) {
    t.check_address = check_address;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  }
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  if (stop != nullptr && *stop) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
  SetMethod(h, method, body);

  // The handle goes back to the pool; it must not keep pointers into this call's state.
  struct ResetAfter {
    CURL* h;
    ~ResetAfter() { curl_easy_reset(h); }
  } reset_after{h};
  return Perform(h, t, errbuf, url);
}

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->opt = std::move(options);
  // A CGI server puts the client's "Proxy:" header into HTTP_PROXY; it is not ours to use.
  const bool cgi = std::getenv("REQUEST_METHOD") != nullptr;
  impl_->http_proxy = cgi ? Getenv("http_proxy", nullptr) : Getenv("HTTP_PROXY", "http_proxy");
  impl_->https_proxy = Getenv("HTTPS_PROXY", "https_proxy");
  impl_->no_proxy = Getenv("NO_PROXY", "no_proxy");
}

HttpClient::~HttpClient() {
  base::MutexLock lock(&impl_->mu);
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
  impl_->idle.clear();
}

base::Result<ClientResponse> HttpClient::Do(std::string_view method_in, std::string_view url_text,
                                            const HeaderList& headers_in, std::string_view body_in,
                                            const CheckURL& check_in, const StopWhen& stop,
                                            const CheckAddress& check_address_in) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + impl_->opt.timeout;
  std::string method = method_in.empty() ? "GET" : std::string(method_in);
  const bool hide = impl_->opt.hide_url_paths;
  std::string shown_url(hide ? "" : url_text);
  auto show = [hide](const URL& u) { return hide ? Origin(u) : u.text(); };
  auto fail = [&](std::string_view reason) {
    if (hide && shown_url.empty()) {
      return std::unexpected(MethodWord(method) + ": " + std::string(reason));
    }
    return std::unexpected(MethodWord(method) + " \"" + shown_url + "\": " + std::string(reason));
  };
  const CheckURL& check = check_in ? check_in : impl_->opt.check_url;
  const CheckAddress& check_address =
      check_address_in ? check_address_in : impl_->opt.check_address;

  if (auto ok = CheckRequest(method, headers_in); !ok) return fail(ok.error());
  auto vet = [&check](const URL& u) { return Vet(u, check); };

  auto parsed = ParseURL(url_text);
  if (!parsed) return fail(parsed.error());
  URL url = std::move(*parsed);
  const URL initial = url;
  if (hide) shown_url = Origin(url);
  if (auto ok = vet(url); !ok) return fail(ok.error());

  HeaderList headers = headers_in;
  std::string body_store(body_in);
  // Methods that normally carry a body send one even when it is empty.
  bool has_body = !body_in.empty() || method == "POST" || method == "PUT" || method == "PATCH";

  CURL* h = impl_->Acquire();
  if (h == nullptr) return fail("cannot create transfer");
  struct Releaser {
    const Impl* impl;
    CURL* h;
    ~Releaser() { impl->Release(h); }
  } releaser{impl_.get(), h};

  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("Client.Timeout exceeded");
    auto res = impl_->Exchange(h, url, method, headers, has_body ? &body_store : nullptr, left,
                               &stop, &check_address);
    if (!res) return fail(res.error());
    const int s = res->status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return res;
    std::string loc = res->Header("Location");
    if (loc.empty()) return res;
    if (redirects >= impl_->opt.max_redirects) {
      shown_url = show(url);
      return fail("stopped after " + std::to_string(impl_->opt.max_redirects) + " redirects");
    }
    auto next = url.Resolve(loc);
    if (!next) {
      if (hide) return fail("failed to parse Location header: " + next.error());
      return fail("failed to parse Location header \"" + loc + "\": " + next.error());
    }
    shown_url = show(*next);
    if (auto ok = vet(*next); !ok) return fail(ok.error());
    if (s == 301 || s == 302 || s == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      has_body = false;
      body_store.clear();
    }
    if (!SameSite(initial, *next))
      std::erase_if(headers, [](const auto& hd) { return IsSensitiveHeader(hd.first); });
    url = std::move(*next);
  }
}

}  // namespace vellicor::net
