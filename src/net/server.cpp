#include "net/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/status.h"

namespace vellicor::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// HttpDate writes the instant in the IMF-fixdate form HTTP uses ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(std::time_t t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm{};
  gmtime_r(&t, &tm);
  return base::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A header value may not end the header line early; line breaks become blanks.
std::string SafeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::string RemoteText(const tcp::socket& sock) {
  boost::system::error_code ec;
  tcp::endpoint ep = sock.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

// SplitTarget takes the path and query out of a request target. An absolute-form target
// ("http://host/p?q") yields the path of that URL; the authority form and "*" yield no path.
void SplitTarget(std::string_view target, std::string* path, std::string* query) {
  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos) {
      path->clear();
      query->clear();
      return;
    }
    rest.remove_prefix(scheme_end + 3);
    size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    path->assign(rest);
    query->clear();
  } else {
    path->assign(rest.substr(0, q));
    query->assign(rest.substr(q + 1));
  }
}

// WriteRaw sends a minimal answer for a request that could not be parsed.
void WriteRaw(tcp::socket& sock, std::string_view status_line) {
  std::string msg = "HTTP/1.1 " + std::string(status_line) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::string(status_line);
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(msg), ec);
}

bool IsTransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE;
}

using Parser = http::request_parser<http::buffer_body>;
using SteadyClock = std::chrono::steady_clock;

enum class BodyRead { kOk, kClosed, kMalformed };

// ParseError reports whether ec is the parser refusing the bytes (rather than the connection
// ending or failing).
bool ParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_buffer;
}

// ReadBodyInto reads body bytes through the parser into out (or throws them away when out is
// null) until the parser is done or `limit` bytes have been read. Bytes land directly in out.
BodyRead ReadBodyInto(tcp::socket& sock, beast::flat_buffer& buf, Parser& p, std::string* out,
                      size_t limit) {
  char scratch[16384];
  size_t got = 0;
  while (!p.is_done() && got < limit) {
    size_t want = std::min(out != nullptr ? size_t{65536} : sizeof scratch, limit - got);
    if (auto left = p.content_length_remaining(); left && *left > 0) {
      want = static_cast<size_t>(std::min<std::uint64_t>(want, *left));
    }
    size_t old = 0;
    char* dest = scratch;
    if (out != nullptr) {
      old = out->size();
      out->resize(old + want);
      dest = out->data() + old;
    }
    p.get().body().data = dest;
    p.get().body().size = want;
    boost::system::error_code ec;
    http::read(sock, buf, p, ec);
    const size_t n = want - p.get().body().size;
    if (out != nullptr) out->resize(old + n);
    got += n;
    if (ec && ec != http::error::need_buffer) {
      return ParseError(ec) ? BodyRead::kMalformed : BodyRead::kClosed;
    }
  }
  return BodyRead::kOk;
}

// OnlyChunked reports whether a Transfer-Encoding field list names exactly one coding,
// "chunked" (letter case and surrounding blanks aside).
bool OnlyChunked(const http::request_parser<http::buffer_body>::value_type& msg) {
  auto range = msg.equal_range(http::field::transfer_encoding);
  if (range.first == range.second || std::next(range.first) != range.second) return false;
  return EqualFold(TrimOWS(range.first->value()), "chunked");
}

// RequestOf is the request of a parsed head, its body still to be read.
Request RequestOf(const Parser::value_type& msg, const std::string& remote, int fd) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  SplitTarget(req.target, &req.path, &req.query);
  for (const auto& f : msg) {
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  req.remote = remote;
  req.conn_fd = fd;
  return req;
}

// EveryMinute counts events that a client can cause at will and logs their number at most
// once a minute, so repeating them cannot flood the log.
class EveryMinute {
 public:
  explicit EveryMinute(const char* what) : what_(what) {}
  void Note() {
    const auto now = SteadyClock::now();
    unsigned long long n = 0;
    {
      base::MutexLock lock(&mu_);
      ++count_;
      if (logged_ != SteadyClock::time_point{} && now - logged_ < std::chrono::minutes(1)) return;
      n = count_;
      count_ = 0;
      logged_ = now;
    }
    base::Logf("http: %llu %s", n, what_);
  }

 private:
  const char* const what_;
  base::Mutex mu_;
  // State below is protected by mu_.
  unsigned long long count_ GUARDED_BY(mu_) = 0;
  SteadyClock::time_point logged_ GUARDED_BY(mu_);
};

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

constexpr int64_t kNoDeadline = INT64_MAX;
// Values of Conn::head_since besides an instant: no head awaited (a request is under way), and
// closed to make room at the cap.
constexpr int64_t kHeadDone = INT64_MAX;
constexpr int64_t kEvicted = INT64_MIN;

}  // namespace

namespace {

uint64_t OpenFileLimit() {
  struct rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace

uint64_t RaiseOpenFileLimit() {
  struct rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

size_t DefaultMaxConnections(uint64_t open_files) {
  uint64_t cap =
      open_files > 2 * kReservedDescriptors ? open_files - kReservedDescriptors : open_files / 2;
  cap = std::min<uint64_t>(cap, kMaxConnectionsCeiling);
  return static_cast<size_t>(std::max<uint64_t>(cap, 1));
}

// Conn is the part of one connection that the watchdog sees.
struct Conn {
  int fd = -1;
  // Steady-clock nanoseconds by which the current head, body or answer must be complete.
  std::atomic<int64_t> deadline{kNoDeadline};

  void Within(std::chrono::milliseconds limit) {
    deadline.store(
        SteadyNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count(),
        std::memory_order_relaxed);
  }
  void NoLimit() { deadline.store(kNoDeadline, std::memory_order_relaxed); }

  // Steady-clock nanoseconds since which the connection has waited for a request head;
  // kHeadDone while a request is under way, kEvicted once it was closed to make room (after
  // which it never changes).
  std::atomic<int64_t> head_since{kHeadDone};

  // AwaitHead starts the wait for a request head; false when the connection was closed to
  // make room.
  bool AwaitHead() { return SetHeadSince(SteadyNanos()); }
  // HeadArrived ends the wait; false when the connection was closed to make room first.
  bool HeadArrived() { return SetHeadSince(kHeadDone); }

 private:
  // SetHeadSince stores since unless the connection was closed to make room (false then).
  bool SetHeadSince(int64_t since) {
    int64_t cur = head_since.load();
    while (cur != kEvicted) {
      if (head_since.compare_exchange_weak(cur, since)) return true;
    }
    return false;
  }
};

struct Server::Impl {
  Handler handler;
  Options opt;
  size_t max_connections = 0;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  EveryMinute over_cap{"connections closed over the connection cap in the last minute"};
  EveryMinute evicted{
      "connections waiting for a request head closed at the connection cap to make room in the "
      "last minute"};
  EveryMinute timed_out{"connections closed at a time limit in the last minute"};
  EveryMinute accept_failed{"accepts failed for want of descriptors or memory in the last minute"};

  base::Mutex mu;
  std::condition_variable_any idle;
  std::condition_variable_any watch;
  // State below is protected by mu.
  bool listening GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  int port GUARDED_BY(mu) = 0;
  // The open connections, so the watchdog can close late ones and Stop all of them.
  std::map<int, std::shared_ptr<Conn>> conns GUARDED_BY(mu);
  // Connections closed to make room whose threads have not ended yet; they no longer count
  // against the cap.
  size_t evicting GUARDED_BY(mu) = 0;
  // Open connections. Changed under mu (Stop waits on idle for it to reach 0); read without mu
  // by the head time limit.
  std::atomic<size_t> active{0};
  std::thread watchdog GUARDED_BY(mu);

  // Bytes of request bodies held now; waiting requests sleep on body_freed under body_mu.
  std::atomic<size_t> body_bytes{0};
  std::atomic<int> body_waiters{0};
  std::atomic<bool> halted{false};  // set by Stop
  base::Mutex body_mu;
  std::condition_variable_any body_freed;

  // BodyReservation gives back the body budget a request holds when it goes out of scope.
  struct BodyReservation {
    Impl* impl;
    size_t n = 0;
    ~BodyReservation() { impl->ReleaseBody(n); }
  };

  // ServeConn serves the requests of one connection until it closes. Each request passes
  // ReadHead, AdmitBody, ReadBody and Answer in turn; each returns false when the connection
  // is to close (having answered what it refused).
  void ServeConn(tcp::socket& sock, Conn& conn);
  // ReadHead reads a request head within the head time limit; refused: a head over the cap
  // (431), one the parser refuses (400), a transfer coding other than chunked (501).
  bool ReadHead(tcp::socket& sock, beast::flat_buffer& buf, Parser& p, Conn& conn);
  // AdmitBody starts the body time limit, reserves the body's memory and answers
  // "100 Continue" when the client waits for it.
  bool AdmitBody(tcp::socket& sock, Parser& p, Conn& conn, BodyReservation& reservation);
  // ReadBody reads the body into req, cut at max_body (req.body_cut); a malformed chunked
  // body is answered 400.
  bool ReadBody(tcp::socket& sock, beast::flat_buffer& buf, Parser& p, Conn& conn, size_t reserved,
                Request& req);
  // Answer calls the handler, discards what remains of a cut body and writes the answer;
  // false when the connection is not to be kept.
  bool Answer(tcp::socket& sock, beast::flat_buffer& buf, Parser& p, Conn& conn,
              const Request& req);
  // UnderPressure reports whether the open connections fill three quarters of the cap.
  bool UnderPressure() const;
  // HeadTimeLimit is the time a request head may take now.
  std::chrono::milliseconds HeadTimeLimit() const;
  // EvictLocked closes the connection that has waited longest for a request head; false when
  // every open connection has a complete head.
  bool EvictLocked() REQUIRES(mu);
  // Ended accounts for a connection whose thread has finished.
  void EndedLocked(const Conn& conn) REQUIRES(mu);
  Response Call(const Request& req);
  // Write sends the answer; false when the connection failed. Clears *keep when the answer
  // closes the connection.
  bool Write(tcp::socket& sock, const Request& req, Response res, unsigned version, bool* keep);
  // Admit makes room for an accepted connection at the cap (see the class comment); a
  // connection refused at the cap is closed here.
  enum class Admission { kAdmitted, kRefused, kStopped };
  Admission Admit(tcp::socket& sock);
  // Start registers the connection and serves it on a thread of its own; false when the
  // server stopped first.
  bool Start(tcp::socket sock);
  // Run is a connection thread: it serves the connection, then closes and unregisters it.
  void Run(tcp::socket& sock, const std::shared_ptr<Conn>& conn);
  bool Stopped();
  // Watch closes connections whose deadline has passed, until Stop.
  void Watch();
  // ReserveBody takes n bytes of the body budget, waiting until deadline for them; false when
  // they did not become free in time or the server stopped. ReleaseBody gives them back.
  bool ReserveBody(size_t n, int64_t deadline);
  void ReleaseBody(size_t n);
  bool TryReserveBody(size_t n);
};

bool Server::Impl::UnderPressure() const {
  return active.load(std::memory_order_relaxed) * kPressureDenominator >=
         max_connections * kPressureNumerator;
}

std::chrono::milliseconds Server::Impl::HeadTimeLimit() const {
  return UnderPressure() ? std::min(opt.head_time_limit, opt.head_time_limit_under_pressure)
                         : opt.head_time_limit;
}

void Server::Impl::Watch() {
  const auto tick = std::clamp(std::min({opt.head_time_limit, opt.head_time_limit_under_pressure,
                                         opt.body_time_limit, opt.write_time_limit}) /
                                   4,
                               std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  const int64_t pressure_limit =
      std::chrono::duration_cast<std::chrono::nanoseconds>(opt.head_time_limit_under_pressure)
          .count();
  base::MutexLock lock(&mu);
  while (!stopped) {
    watch.wait_for(mu, tick);
    const int64_t now = SteadyNanos();
    const bool pressured = UnderPressure();
    for (auto& [fd, conn] : conns) {
      if (conn->deadline.load(std::memory_order_relaxed) > now) {
        // Under pressure, connections that began waiting for a head before it came are held
        // to the shorter limit too.
        int64_t since = conn->head_since.load();
        if (!pressured || since == kHeadDone || since == kEvicted || now - since < pressure_limit ||
            !conn->head_since.compare_exchange_strong(since, kHeadDone)) {
          continue;
        }
      }
      conn->NoLimit();
      // Wakes the connection's thread from its blocked read or write; it then closes.
      ::shutdown(fd, SHUT_RDWR);
      timed_out.Note();
    }
  }
}

bool Server::Impl::EvictLocked() {
  // A connection may finish its head between the scan and the claim; then look again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Conn* victim = nullptr;
    int64_t oldest = kHeadDone;
    for (const auto& [fd, conn] : conns) {
      const int64_t since = conn->head_since.load();
      if (since != kEvicted && since < oldest) {
        oldest = since;
        victim = conn.get();
      }
    }
    if (victim == nullptr) return false;
    if (victim->head_since.compare_exchange_strong(oldest, kEvicted)) {
      victim->NoLimit();
      ::shutdown(victim->fd, SHUT_RDWR);
      ++evicting;
      evicted.Note();
      return true;
    }
  }
  return false;
}

void Server::Impl::EndedLocked(const Conn& conn) {
  --active;
  if (conn.head_since.load() == kEvicted) --evicting;
  idle.notify_all();
}

bool Server::Impl::TryReserveBody(size_t n) {
  size_t cur = body_bytes.load();
  while (cur + n <= opt.max_buffered_body || cur == 0) {
    // A body larger than the whole budget is still admitted when nothing else is held.
    if (body_bytes.compare_exchange_weak(cur, cur + n)) return true;
  }
  return false;
}

bool Server::Impl::ReserveBody(size_t n, int64_t deadline) {
  if (TryReserveBody(n)) return true;
  const auto until = SteadyClock::time_point(std::chrono::nanoseconds(deadline));
  base::MutexLock lock(&body_mu);
  body_waiters.fetch_add(1);
  bool ok = false;
  while (!(ok = TryReserveBody(n)) && !halted.load()) {
    if (body_freed.wait_until(body_mu, until) == std::cv_status::timeout) {
      ok = TryReserveBody(n);
      break;
    }
  }
  body_waiters.fetch_sub(1);
  return ok;
}

void Server::Impl::ReleaseBody(size_t n) {
  if (n == 0) return;
  body_bytes.fetch_sub(n);
  if (body_waiters.load() > 0) {
    base::MutexLock lock(&body_mu);
    body_freed.notify_all();
  }
}

Response Server::Impl::Call(const Request& req) {
  try {
    return handler(req);
  } catch (const std::exception& e) {
    base::Logf("http: handler for %s %s failed: %s", req.method.c_str(), req.target.c_str(),
               e.what());
  } catch (...) {
    base::Logf("http: handler for %s %s failed", req.method.c_str(), req.target.c_str());
  }
  return PlainText(500, "Internal Server Error");
}

bool Server::Impl::Write(tcp::socket& sock, const Request& req, Response res, unsigned version,
                         bool* keep) {
  if (res.status < 100 || res.status > 999) {
    base::Logf("http: handler for %s answered invalid status %d", req.target.c_str(), res.status);
    res = PlainText(500, "Internal Server Error");
  }
  http::response<http::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  std::string_view reason = StatusText(res.status);
  out.reason(reason.empty() ? "status code " + std::to_string(res.status) : std::string(reason));
  bool has_date = false;
  std::string content_length;
  for (const auto& [name, value] : res.headers) {
    if (!IsToken(name)) continue;
    if (EqualFold(name, "Date")) has_date = true;
    if (EqualFold(name, "Content-Length")) {
      content_length = value;
      continue;
    }
    if (EqualFold(name, "Connection")) {
      if (EqualFold(value, "close")) *keep = false;
      continue;
    }
    out.insert(name, SafeHeaderValue(value));
  }
  if (!has_date) {
    // The date text changes once a second; each connection's thread keeps the last one.
    thread_local std::time_t cached_at = -1;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cached_at) {
      cached = HttpDate(now);
      cached_at = now;
    }
    out.set(http::field::date, cached);
  }
  const bool head = req.method == "HEAD";
  if (BodyAllowed(res.status)) {
    if (head && !content_length.empty()) {
      out.set(http::field::content_length, SafeHeaderValue(content_length));
    } else {
      out.set(http::field::content_length, std::to_string(res.body.size()));
    }
    if (!head) out.body() = std::move(res.body);
  }
  out.keep_alive(*keep);
  boost::system::error_code ec;
  http::response_serializer<http::string_body> sr{out};
  if (head || !BodyAllowed(res.status)) {
    http::write_header(sock, sr, ec);
  } else {
    http::write(sock, sr, ec);
  }
  return !ec;
}

bool Server::Impl::ReadHead(tcp::socket& sock, beast::flat_buffer& buf, Parser& p, Conn& conn) {
  conn.Within(HeadTimeLimit());
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt.max_header_bytes, UINT32_MAX)));
  // The body cap is enforced by reading, not by the parser, so a long body is cut rather
  // than refused.
  p.body_limit(boost::none);
  boost::system::error_code ec;
  http::read_header(sock, buf, p, ec);
  if (ec) {
    conn.Within(opt.write_time_limit);
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      WriteRaw(sock, "431 Request Header Fields Too Large");
    } else if (ParseError(ec)) {
      WriteRaw(sock, "400 Bad Request");
    }
    return false;
  }
  if (!conn.HeadArrived()) return false;
  if (p.get().count(http::field::transfer_encoding) > 0 && !OnlyChunked(p.get())) {
    // The body's length cannot be known without decoding it: never guess, never read on.
    conn.Within(opt.write_time_limit);
    WriteRaw(sock, "501 Not Implemented");
    return false;
  }
  return true;
}

bool Server::Impl::AdmitBody(tcp::socket& sock, Parser& p, Conn& conn,
                             BodyReservation& reservation) {
  conn.Within(opt.body_time_limit);
  // Memory for the body is reserved before it is read: all of a declared length (within the
  // cap) at once, so requests never hold part of the budget while waiting for the rest.
  if (!p.is_done()) {
    const auto length = p.content_length();
    size_t want = opt.max_body + 1;
    if (length) want = static_cast<size_t>(std::min<std::uint64_t>(*length, want));
    if (!ReserveBody(want, conn.deadline.load())) {
      timed_out.Note();
      return false;
    }
    reservation.n = want;
  }
  const auto& msg = p.get();
  if (!p.is_done() && msg.version() >= 11 && EqualFold(msg[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec) return false;
  }
  return true;
}

bool Server::Impl::ReadBody(tcp::socket& sock, beast::flat_buffer& buf, Parser& p, Conn& conn,
                            size_t reserved, Request& req) {
  if (reserved > 0) req.body.reserve(std::min(reserved, opt.max_body));
  BodyRead got = ReadBodyInto(sock, buf, p, &req.body, opt.max_body);
  if (got == BodyRead::kOk && !p.is_done()) {
    // Exactly max_body bytes so far: only more data (not the end of a chunked body) means
    // the body is longer than the cap.
    std::string probe;
    got = ReadBodyInto(sock, buf, p, &probe, 1);
    req.body_cut = !probe.empty();
  }
  if (got != BodyRead::kOk) {
    if (got == BodyRead::kMalformed) {
      conn.Within(opt.write_time_limit);
      WriteRaw(sock, "400 Bad Request");
    }
    return false;
  }
  return true;
}

bool Server::Impl::Answer(tcp::socket& sock, beast::flat_buffer& buf, Parser& p, Conn& conn,
                          const Request& req) {
  const unsigned version = p.get().version();
  bool keep = p.get().keep_alive();

  conn.NoLimit();
  Response res = Call(req);
  if (!p.is_done()) {
    // The rest of a cut body is thrown away; when it ends within the bound the connection
    // stays usable, otherwise the answer says it closes.
    conn.Within(opt.body_time_limit);
    if (ReadBodyInto(sock, buf, p, nullptr, opt.max_discard) != BodyRead::kOk) return false;
    if (!p.is_done()) keep = false;
  }
  conn.Within(opt.write_time_limit);
  if (!Write(sock, req, std::move(res), version, &keep)) return false;
  if (!p.is_done()) {
    // Closing with unread data would reset the connection, and the client could lose the
    // answer; read on (bounded) to give it time to arrive.
    conn.Within(opt.body_time_limit);
    ReadBodyInto(sock, buf, p, nullptr, opt.max_discard);
    return false;
  }
  return keep;
}

void Server::Impl::ServeConn(tcp::socket& sock, Conn& conn) {
  const std::string remote = RemoteText(sock);
  // The buffer never holds much more than a full head, however slowly or fast bytes come.
  beast::flat_buffer buf(opt.max_header_bytes + 4096);
  // The first head has been awaited since the connection was accepted.
  for (bool first = true;; first = false) {
    if (!first && !conn.AwaitHead()) return;
    Parser p;
    if (!ReadHead(sock, buf, p, conn)) return;
    // Released once the request has been answered.
    BodyReservation reservation{this};
    if (!AdmitBody(sock, p, conn, reservation)) return;
    Request req = RequestOf(p.get(), remote, sock.native_handle());
    if (!ReadBody(sock, buf, p, conn, reservation.n, req)) return;
    if (!Answer(sock, buf, p, conn, req)) return;
  }
}

Server::Server(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt = options;
  impl_->max_connections = options.max_connections > 0 ? options.max_connections
                                                       : DefaultMaxConnections(OpenFileLimit());
}

Server::~Server() {
  Stop();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

namespace {

// ListenAddress is a parsed "host:port" listening address.
struct ListenAddress {
  std::string host;       // without the brackets of an IPv6 literal; empty for every address
  std::string port_text;  // as written
  unsigned short port = 0;
};

// ParseListenAddress splits "host:port"; the error is the bare reason.
base::Result<ListenAddress> ParseListenAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  ListenAddress a;
  a.host = std::string(address.substr(0, colon));
  a.port_text = std::string(address.substr(colon + 1));
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  int port = -1;
  const std::string& text = a.port_text;
  auto [ptr, perr] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (perr != std::errc() || ptr != text.data() + text.size() || port < 0 || port > 65535) {
    return std::unexpected("invalid port " + text);
  }
  a.port = static_cast<unsigned short>(port);
  return a;
}

// ResolveListen picks the endpoint to bind: every IPv6 (and mapped IPv4) address for an empty
// host, else the host's first IPv4 address, else its first address.
base::Result<tcp::endpoint> ResolveListen(asio::io_context& ioc, const ListenAddress& a) {
  if (a.host.empty()) return tcp::endpoint(tcp::v6(), a.port);
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(a.host, a.port_text, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return std::unexpected(ec ? ec.message() : "no address");
  tcp::endpoint ep = results.begin()->endpoint();
  // Prefer an IPv4 address, as "localhost" usually means 127.0.0.1.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return ep;
}

}  // namespace

base::Status Server::Listen(std::string_view address) {
  const std::string prefix = "listen " + std::string(address) + ": ";
  auto parsed = ParseListenAddress(address);
  if (!parsed) return std::unexpected(prefix + parsed.error());
  const ListenAddress& a = *parsed;
  {
    base::MutexLock lock(&impl_->mu);
    if (impl_->listening) return std::unexpected(prefix + "already listening");
  }
  auto resolved = ResolveListen(impl_->ioc, a);
  if (!resolved) return std::unexpected(prefix + resolved.error());
  tcp::endpoint ep = *resolved;

  boost::system::error_code ec;
  auto& acc = impl_->acceptor;
  auto fail = [&](const char* step) {
    std::string msg = prefix + step + ": " + ec.message();
    boost::system::error_code ignore;
    acc.close(ignore);
    return std::unexpected(msg);
  };
  acc.open(ep.protocol(), ec);
  if (ec && a.host.empty()) {
    // No IPv6 on this host: listen on every IPv4 address instead.
    ep = tcp::endpoint(tcp::v4(), a.port);
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail("open");
  if (ep.protocol() == tcp::v6() && a.host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind");
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  tcp::endpoint local = acc.local_endpoint(ec);
  base::MutexLock lock(&impl_->mu);
  impl_->listening = true;
  impl_->port = ec ? 0 : local.port();
  return {};
}

int Server::Port() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->port;
}

Server::Impl::Admission Server::Impl::Admit(tcp::socket& sock) {
  base::MutexLock lock(&mu);
  if (stopped) return Admission::kStopped;
  // Connections closed to make room hold their descriptors until their threads end;
  // a burst of newcomers waits for those rather than closing ever more.
  while (evicting >= kMaxEvictionsInFlight && !stopped) {
    idle.wait_for(mu, std::chrono::milliseconds(10));
  }
  if (stopped) return Admission::kStopped;
  if (active - evicting >= max_connections && !EvictLocked()) {
    // Every connection is under way with a complete head: the newcomer is closed at once,
    // so those keep their threads and descriptors and the listener stays free to accept.
    boost::system::error_code ec;
    sock.close(ec);
    over_cap.Note();
    return Admission::kRefused;
  }
  return Admission::kAdmitted;
}

bool Server::Impl::Start(tcp::socket sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Conn>();
  const int fd = sock.native_handle();
  conn->fd = fd;
  conn->head_since.store(SteadyNanos());
  conn->Within(HeadTimeLimit());
  {
    base::MutexLock lock(&mu);
    if (stopped) return false;
    conns.emplace(fd, conn);
    ++active;
  }
  try {
    std::thread([this, s = std::move(sock), c = conn]() mutable { Run(s, c); }).detach();
  } catch (const std::system_error& e) {
    base::Logf("http: cannot start connection thread: %s", e.what());
    base::MutexLock lock(&mu);
    conns.erase(fd);
    EndedLocked(*conn);
  }
  return true;
}

void Server::Impl::Run(tcp::socket& sock, const std::shared_ptr<Conn>& conn) {
  try {
    ServeConn(sock, *conn);
  } catch (const std::exception& e) {
    base::Logf("http: connection failed: %s", e.what());
  } catch (...) {
    base::Log("http: connection failed");
  }
  {
    base::MutexLock lock(&mu);
    conns.erase(conn->fd);
  }
  boost::system::error_code ignore;
  sock.shutdown(tcp::socket::shutdown_send, ignore);
  sock.close(ignore);
  base::MutexLock lock(&mu);
  EndedLocked(*conn);
}

bool Server::Impl::Stopped() {
  base::MutexLock lock(&mu);
  return stopped;
}

base::Status Server::Serve() {
  Impl* impl = impl_.get();
  {
    base::MutexLock lock(&impl->mu);
    if (impl->stopped) return {};
    if (!impl->listening) return std::unexpected("serve: not listening");
    if (!impl->watchdog.joinable()) impl->watchdog = std::thread([impl] { impl->Watch(); });
  }
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket sock(impl->ioc);
    boost::system::error_code ec;
    impl->acceptor.accept(sock, ec);
    if (impl->Stopped()) return {};
    if (ec) {
      if (IsTransientAcceptError(ec)) {
        // Out of descriptors or memory: wait a little for connections to close rather than
        // giving up on the listener.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        impl->accept_failed.Note();
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return std::unexpected("accept: " + ec.message());
    }
    backoff = std::chrono::milliseconds(0);
    switch (impl->Admit(sock)) {
      case Impl::Admission::kStopped:
        return {};
      case Impl::Admission::kRefused:
        continue;
      case Impl::Admission::kAdmitted:
        break;
    }
    if (!impl->Start(std::move(sock))) return {};
  }
}

void Server::Stop() {
  Impl* impl = impl_.get();
  std::thread watchdog;
  {
    base::MutexLock lock(&impl->mu);
    if (!impl->stopped) {
      impl->stopped = true;
      if (impl->listening) {
        // Wakes a blocked accept; the descriptor itself is closed by the destructor.
        ::shutdown(impl->acceptor.native_handle(), SHUT_RDWR);
      }
    }
    impl->halted.store(true);
    {
      base::MutexLock body_lock(&impl->body_mu);
      impl->body_freed.notify_all();
    }
    for (const auto& [fd, conn] : impl->conns) ::shutdown(fd, SHUT_RDWR);
    while (impl->active > 0) impl->idle.wait(impl->mu);
    impl->watch.notify_all();
    watchdog = std::move(impl->watchdog);
  }
  if (watchdog.joinable()) watchdog.join();
}

}  // namespace vellicor::net
