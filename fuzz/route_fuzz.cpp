// Path cleaning and routing: every redirect stays on this host (a Location that a browser reads
// as another host, "//host" or "/\host", is a fault), cleaning is idempotent, and a clean path
// is never redirected to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/router.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view target, std::string_view detail) {
  std::fprintf(stderr, "%s: target %.*s -> %.*s\n", what, static_cast<int>(target.size()),
               target.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

const vellicor::net::Router& Routes() {
  static vellicor::net::Router* r = [] {
    auto* router = new vellicor::net::Router();
    auto ok = [](const vellicor::net::Request&) { return vellicor::net::PlainText(200, "ok"); };
    (void)router->Handle("/", ok);
    (void)router->Handle("/v1/agents", ok);
    (void)router->Handle("/console/", ok);
    return router;
  }();
  return *r;
}

// LeavesHost reports whether a browser resolving location against this server's address would
// go to another host: a scheme-relative "//" start, where browsers also read "\" as "/", and
// any scheme.
bool LeavesHost(std::string_view location) {
  size_t i = 0;
  // Browsers drop leading blanks and control characters, and tabs and line feeds anywhere.
  while (i < location.size() && static_cast<unsigned char>(location[i]) <= 0x20) ++i;
  location.remove_prefix(i);
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (location.empty()) return false;
  if (!slash(location[0])) return true;  // relative to nothing we control, or a scheme
  size_t j = 1;
  while (j < location.size() && (location[j] == '\t' || location[j] == '\n' || location[j] == '\r'))
    ++j;
  return j < location.size() && slash(location[j]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string target(reinterpret_cast<const char*>(data), size);
  // The HTTP reader refuses a target holding blanks or control characters; only what it can
  // deliver reaches the router.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return 0;
  }
  vellicor::net::Request req;
  req.method = "GET";
  req.target = target;
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);

  const std::string clean = vellicor::net::CleanPath(req.path);
  if (vellicor::net::CleanPath(clean) != clean) Fail("cleaning is not idempotent", req.path, clean);

  vellicor::net::Response resp = Routes().Serve(req);
  if (resp.status >= 300 && resp.status < 400) {
    const std::string location = resp.Header("Location");
    if (LeavesHost(location)) Fail("redirect leaves the host", target, location);
    if (location == target) Fail("redirect to itself", target, location);
  }
  return 0;
}
