#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "net/http.h"

namespace vellicor::net {

// Bounds on what one client can make the server hold. Well-behaved clients never meet them;
// they keep a client that opens many connections, sends slowly or sends huge heads from
// exhausting descriptors, threads, memory or time.

// Largest request head (request line plus every header field, one oversized field included);
// a longer head is answered 431 and the connection closed.
inline constexpr size_t kMaxHeadBytes = 64 << 10;
// A request head must have arrived in full this long after the connection opened or the
// previous answer was written, so an idle keep-alive connection is closed after it too.
inline constexpr std::chrono::seconds kHeadTimeLimit{60};
// From kPressureNumerator/kPressureDenominator of the connection cap on, the server is under
// pressure: a request head must then arrive within this shorter limit, connections already
// waiting for one included.
inline constexpr std::chrono::seconds kHeadTimeLimitUnderPressure{10};
inline constexpr size_t kPressureNumerator = 3;
inline constexpr size_t kPressureDenominator = 4;
// Connections closed to make room at the cap whose threads have not yet ended; while this many
// are ending, a new connection waits for them before another is closed.
inline constexpr size_t kMaxEvictionsInFlight = 64;
// A request body must have arrived in full this long after its head. The limit is on the
// whole body, not on each read, so a large body that keeps arriving is never cut short.
inline constexpr std::chrono::seconds kBodyTimeLimit{60};
// An answer must have been written in full this long after writing began.
inline constexpr std::chrono::seconds kWriteTimeLimit{60};
// Bytes of request bodies held in memory across all connections while they are read and
// handled; a request whose body does not fit waits (within its body time limit) until others
// have been answered.
inline constexpr size_t kMaxBufferedBodyBytes = 64 << 20;
// Descriptors left free for the database, outbound calls and files when the connection cap
// is derived from the open-file limit.
inline constexpr uint64_t kReservedDescriptors = 256;
// Ceiling of the derived connection cap: each connection is served by a thread of its own.
inline constexpr size_t kMaxConnectionsCeiling = 8192;

// RaiseOpenFileLimit raises the process's soft limit on open descriptors to its hard limit
// and returns the soft limit now in force (unchanged when it could not be raised).
uint64_t RaiseOpenFileLimit();

// DefaultMaxConnections is the connection cap for an open-file limit: the limit less
// kReservedDescriptors (half the limit when it is small), at most kMaxConnectionsCeiling and
// at least 1.
size_t DefaultMaxConnections(uint64_t open_files);

// Server is a plain HTTP/1.1 server on one listening address. Each connection is served on its
// own thread with blocking reads and writes, so requests on different connections run
// concurrently; a connection serves any number of requests (keep-alive, no cap).
//
// Resources are bounded: at most Options::max_connections connections are served at once. When
// a connection arrives at the cap, the open connection that has waited longest for a request
// head (an idle keep-alive connection, or one whose head is unfinished) is closed to make room
// for it; a connection whose head is complete (its body arriving, its request being handled or
// answered) is never closed for this. Only when every open connection has a complete head is the
// newcomer closed at once. A connection whose request head, request body or answer does not
// complete within its time limit (Options::head_time_limit and so on) is closed; from three
// quarters of the cap on, the head time limit is Options::head_time_limit_under_pressure (when
// shorter) for every connection waiting for a head. Heads are capped at
// Options::max_header_bytes (431), and request bodies held in memory at
// Options::max_buffered_body bytes across all connections. Connections closed to make room,
// refused at the cap and closed at a time limit are counted and logged at most once a minute.
//
// Per request: every method token reaches the handler; the body is read up to
// Options::max_body bytes and no further. A longer body is cut there and the handler sees the
// cut body with Request::body_cut set. What remains of the body is then read and thrown away,
// up to Options::max_discard bytes: when it ends within that bound the connection stays open;
// otherwise the answer carries "Connection: close" and up to another max_discard bytes are
// drained after it before closing, so the client receives the answer rather than a reset. An
// exception escaping the handler is logged and answered 500. "Date" and "Content-Length" are
// added unless the handler set them; a HEAD request gets the headers only. A request the
// parser refuses, or whose chunked body is malformed, is answered 400 (431 for an oversized
// head) and a transfer coding other than chunked 501; the connection is then closed.
//
// Thread safety: Listen, then Serve on one thread; Port and Stop may be called from any
// thread. The handler is called concurrently from connection threads.
class Server {
 public:
  struct Options {
    // Request bodies are read up to this many bytes.
    size_t max_body = 1048576;
    // Bound on the bytes of a cut body read and discarded (see the class comment).
    size_t max_discard = 4 << 20;
    // Largest accepted request line plus headers.
    size_t max_header_bytes = kMaxHeadBytes;
    // Connections served at once; 0 derives it from the open-file limit in force.
    size_t max_connections = 0;
    std::chrono::milliseconds head_time_limit = kHeadTimeLimit;
    std::chrono::milliseconds head_time_limit_under_pressure = kHeadTimeLimitUnderPressure;
    std::chrono::milliseconds body_time_limit = kBodyTimeLimit;
    std::chrono::milliseconds write_time_limit = kWriteTimeLimit;
    // Bytes of request bodies held at once across all connections.
    size_t max_buffered_body = kMaxBufferedBodyBytes;
  };

  Server(Handler handler, Options options);
  explicit Server(Handler handler) : Server(std::move(handler), Options{}) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds "host:port" ("127.0.0.1:8080", "[::1]:0", ":8080" for every address; port 0
  // picks a free port) with the SOMAXCONN backlog. Refused: a malformed address, a host that
  // does not resolve, a failed bind or listen, a second Listen.
  base::Status Listen(std::string_view address);

  // Port returns the bound port after a successful Listen, else 0.
  int Port() const;

  // Serve accepts connections until Stop is called or the listener fails. Returns an error
  // text when the listener failed (or Listen was not called), nothing after Stop.
  base::Status Serve();

  // Stop closes the listener, shuts down every open connection and waits until their threads
  // have finished. Safe to call more than once and before Serve.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellicor::net
