#pragma once

// Reading the parts of a browser's request that the console needs: query and form fields,
// multipart form fields and cookies; and escaping a value for one URL path segment.

#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace vellicor::console {

// QueryValue returns the first value of key in URL-encoded text ("a=1&b=2"; "+" is a blank,
// %XX a byte, a malformed escape stays as written), or nothing when key is absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

// WithoutKey returns query with every pair whose decoded name is key removed; the other pairs
// stay as written, in order.
std::string WithoutKey(std::string_view query, std::string_view key);

// FormValue returns the first value of a form field in a POST body: URL-encoded when the
// content type is application/x-www-form-urlencoded, or the field of a multipart/form-data body
// (a part without a file name). Any other body has no fields.
std::optional<std::string> FormValue(const net::Request& req, std::string_view key);

// CookieValue returns the value of the first cookie named name in the request's Cookie
// headers, or nothing.
std::optional<std::string> CookieValue(const net::Request& req, std::string_view name);

// PathUnescape decodes the %XX escapes of a URL path segment ("+" stays); a malformed escape
// stays as written.
std::string PathUnescape(std::string_view s);

// PathSegment percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~), so the
// result stands for exactly one path segment.
std::string PathSegment(std::string_view s);

}  // namespace vellicor::console
