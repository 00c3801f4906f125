#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"
#include "net/http.h"

namespace vellicor::net {

// Router dispatches requests by path. A pattern that ends in "/" is a subtree route: it takes
// every path that begins with it unless a longer registered pattern matches; any other pattern
// matches only its exact path. Methods are not restricted: each handler tests the method.
//
// Outside the table, Serve answers:
//  - a path not in clean form (empty, not starting with "/", doubled "/", "." or ".." segments):
//    301 to its clean form, the query kept;
//  - a path "/x" when only the subtree "/x/" is registered: 301 to "/x/", the query kept;
//  - a path no route matches: 404 "404 page not found\n" as plain text with
//    "X-Content-Type-Options: nosniff";
//  - the target "*" (an OPTIONS request for the server itself): 400.
// Routing works on the raw (not percent-decoded) path.
//
// Thread safety: Handle and Serve may be called from any thread; Serve runs concurrently with
// itself. Handlers are called without any lock held.
class Router {
 public:
  // Handle registers handler for pattern. Refused: a pattern that is empty or does not begin
  // with "/", a pattern already registered, an empty handler.
  base::Status Handle(std::string pattern, Handler handler);

  // Serve answers one request through the table (see the class comment).
  Response Serve(const Request& req) const;

  // AsHandler returns a Handler that calls Serve on this router, which must outlive it.
  Handler AsHandler() const {
    return [this](const Request& req) { return Serve(req); };
  }

 private:
  using HandlerPtr = std::shared_ptr<const Handler>;

  // Match returns the handler for a clean path, or nullptr. Caller holds mu_ (shared).
  HandlerPtr Match(std::string_view path) const REQUIRES_SHARED(mu_);

  mutable base::RWMutex mu_;
  // State below is protected by mu_.
  std::map<std::string, HandlerPtr, std::less<>> routes_ GUARDED_BY(mu_);
};

// CleanPath returns the canonical form of a URL path: it begins with "/", has no doubled "/",
// no "." or ".." segments (".." above the root stays at the root), and keeps a final "/" when
// the path had one.
std::string CleanPath(std::string_view path);

// NotFound is the plain-text 404 answer of the router.
Response NotFound();

// Redirect builds a redirect answer to location with the given 3xx status. GET and HEAD
// requests get a short HTML body naming the target, as browsers expect.
Response Redirect(const Request& req, std::string_view location, int status);

}  // namespace vellicor::net
