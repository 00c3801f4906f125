#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace vellicor::net {

// URL is an absolute URL as libcurl parses it. The HTTP client connects to exactly the URL
// this parser produced (it hands the parsed handle itself to libcurl), so a check made on
// these fields is a check on what will be connected.
//
// Values are immutable and cheap to copy; thread-safe to share.
class URL {
 public:
  // The scheme in lower case ("http"); any scheme parses, callers test which they accept.
  const std::string& scheme() const { return scheme_; }
  // The host without the square brackets of an IPv6 literal; empty when the URL has no
  // authority ("http://"). IPv4 literals are in their normal dotted form (127.1 reads
  // 127.0.0.1), as libcurl connects to them.
  const std::string& host() const { return host_; }
  // The IPv6 zone id ("eth0" of "[fe80::1%25eth0]"), or "".
  const std::string& zone_id() const { return zone_id_; }
  // The port as written, or "" when none was given.
  const std::string& port() const { return port_; }
  // Port() with the scheme's default (80 for http, 443 for https, 0 for others) when none
  // was given.
  int EffectivePort() const;
  // The path ("/" when empty), not percent-decoded.
  const std::string& path() const { return path_; }
  // The query without "?", or "".
  const std::string& query() const { return query_; }
  // The whole URL in libcurl's normal form.
  const std::string& text() const { return text_; }

  // Resolve parses ref relative to this URL, as a browser follows a link (an absolute ref
  // replaces it). Refused: a ref that does not parse.
  base::Result<URL> Resolve(std::string_view ref) const;

  // Handle returns the parsed libcurl handle (a CURLU*) for the connection to use; it stays
  // valid while this URL (or a copy) lives and must not be modified.
  void* Handle() const { return handle_.get(); }

 private:
  friend base::Result<URL> ParseURL(std::string_view text);
  // Parse sets text on the handle u (a CURLU*, owned from here on; null: out of memory), which
  // is empty or holds the base a relative text resolves against.
  static base::Result<URL> Parse(void* u, std::string_view text);
  static base::Result<URL> FromHandle(std::shared_ptr<void> handle);

  std::shared_ptr<void> handle_;
  std::string scheme_, host_, zone_id_, port_, path_, query_, text_;
};

// ParseURL parses an absolute URL ("scheme://authority/path?query#fragment"). Refused, with
// libcurl's description of the fault: a missing scheme, a malformed host or port, white space
// or control characters.
base::Result<URL> ParseURL(std::string_view text);

// The percent codecs of URL components. A path component keeps "+" as it is; a query or form
// component ("application/x-www-form-urlencoded") writes a blank as "+" and reads "+" as a blank.
enum class Component { kPath, kQuery };

// PercentDecode decodes the %XX escapes of s (hex digits in either case). Refused, with
// "invalid URL escape": a "%" not followed by two hex digits.
base::Result<std::string> PercentDecode(std::string_view s, Component c);

// PercentDecodeLenient decodes like PercentDecode but keeps a malformed escape as written.
std::string PercentDecodeLenient(std::string_view s, Component c);

// PercentEncode writes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX with
// upper-case hex digits (a blank as "+" in a query component), so the result stands for
// exactly one path segment or query component.
std::string PercentEncode(std::string_view s, Component c);

// ParseQuery reads a query or form body into its pairs in order: "&"-separated, "+" as blank,
// %XX escapes decoded; a pair with a malformed escape or a ";" is skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// QueryValue returns the value of the first pair of ParseQuery(query) named name, or "".
std::string QueryValue(std::string_view query, std::string_view name);

}  // namespace vellicor::net
