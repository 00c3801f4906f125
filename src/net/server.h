#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace vellicor::net {

// Server is a plain HTTP/1.1 server on one listening address. Each connection is served on its
// own thread with blocking reads and writes, so requests on different connections run
// concurrently; a connection serves any number of requests (keep-alive, no cap) and there are
// no read, write or idle time-outs.
//
// Per request: every method token reaches the handler; the body is read up to
// Options::max_body bytes and no further. A longer body is cut there and the handler sees the
// cut body with Request::body_cut set. What remains of the body is then read and thrown away,
// up to Options::max_discard bytes: when it ends within that bound the connection stays open;
// otherwise the answer carries "Connection: close" and up to another max_discard bytes are
// drained after it before closing, so the client receives the answer rather than a reset. An exception escaping the handler is logged and answered 500. "Date" and
// "Content-Length" are added unless the handler set them; a HEAD request gets the headers only.
// A request the parser refuses is answered 400 (431 for oversized headers) and the connection
// closed.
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
    size_t max_header_bytes = 1 << 20;
  };

  Server(Handler handler, Options options);
  explicit Server(Handler handler) : Server(std::move(handler), Options{}) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds "host:port" ("127.0.0.1:8080", "[::1]:0", ":8080" for every address; port 0
  // picks a free port) with the SOMAXCONN backlog. Refused: a malformed address, a host that
  // does not resolve, a failed bind or listen, a second Listen.
  std::expected<void, std::string> Listen(std::string_view address);

  // Port returns the bound port after a successful Listen, else 0.
  int Port() const;

  // Serve accepts connections until Stop is called or the listener fails. Returns an error
  // text when the listener failed (or Listen was not called), nothing after Stop.
  std::expected<void, std::string> Serve();

  // Stop closes the listener, shuts down every open connection and waits until their threads
  // have finished. Safe to call more than once and before Serve.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellicor::net
