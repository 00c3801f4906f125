/*
 * Reads request input for the console: values from a query string or a URL-encoded body, parts of
 * a multipart/form-data body, cookies, and path text in and out. Query strings and URL-encoded
 * bodies both go through ForEachPair, which decodes each name before it is compared but leaves
 * values raw until one is returned. FormValue picks the body parser from the Content-Type media
 * type, and only for POST.
 */
#include "console/form.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "net/url.h"

namespace vellicor::console {

namespace {

std::string Decode(std::string_view s) {
  return net::PercentDecodeLenient(s, net::Component::kQuery);
}

// ForEachPair calls fn(raw_pair, decoded_name, raw_value) for each non-empty "&"-separated pair
// of query; fn returns false to stop.
template <class Fn>
void ForEachPair(std::string_view query, Fn fn) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // With no further "&" the rest is used up, so this pair is the last. For example, "a=1&&b"
    // gives "a=1", then an empty pair that is skipped, then "b".
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // A pair without "=" has an empty value, so "flag" gives the name "flag" with the value "".
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!fn(pair, Decode(name), value)) return;
  }
}

// MediaType returns the content type's media type in lower case and its parameters' text.
std::pair<std::string, std::string_view> MediaType(std::string_view ct) {
  size_t semi = ct.find(';');
  std::string_view type = ct.substr(0, semi);
  type = net::TrimOWS(type);
  // For example, "Multipart/Form-Data; boundary=x" gives "multipart/form-data" and " boundary=x",
  // with the parameters untrimmed for Param.
  return {base::LowerASCII(type),
          semi == std::string_view::npos ? std::string_view() : ct.substr(semi + 1)};
}

// Param returns the value of a parameter ("boundary", "name") in "; a=b; c="d"" text.
std::optional<std::string> Param(std::string_view params, std::string_view key) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = params.substr(0, semi);
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    size_t eq = p.find('=');
    // Parameters without "=" are skipped. The first one whose name matches, ignoring case, wins.
    if (eq == std::string_view::npos) continue;
    std::string_view name = p.substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!base::EqualFoldASCII(name, key)) continue;
    std::string_view v = p.substr(eq + 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // Only the surrounding quotes are removed; escapes inside the quoted string stay as they are.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> MultipartValue(std::string_view body, std::string_view boundary,
                                          std::string_view key) {
  // An empty boundary would make the delimiter a bare "--", so the body is not searched.
  if (boundary.empty()) return std::nullopt;
  const std::string delim = "--" + std::string(boundary);
  size_t at = body.find(delim);
  while (at != std::string_view::npos) {
    size_t start = at + delim.size();
    if (body.substr(start, 2) == "--") return std::nullopt;  // closing delimiter
    size_t head_end = body.find("\r\n\r\n", start);
    if (head_end == std::string_view::npos) return std::nullopt;
    // The part's content ends at the CRLF before the next delimiter, so that CRLF is not part of
    // the value.
    size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view head = body.substr(start, head_end - start);
    std::string_view content = body.substr(head_end + 4, next - head_end - 4);
    // Headers of the part, one per line; only Content-Disposition matters.
    while (!head.empty()) {
      size_t nl = head.find("\r\n");
      std::string_view line = head.substr(0, nl);
      head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos ||
          !base::EqualFoldASCII(line.substr(0, colon), "Content-Disposition")) {
        continue;
      }
      auto [type, params] = MediaType(line.substr(colon + 1));
      // Only the first Content-Disposition line counts. A part that carries a filename or is not
      // form-data is skipped.
      if (type != "form-data" || Param(params, "filename")) break;
      // The part name is compared exactly, without decoding, and the first matching part wins.
      if (Param(params, "name") == std::optional<std::string>(std::string(key))) {
        return std::string(content);
      }
      break;
    }
    // This moves past the CRLF to the next delimiter, which is then checked as a closing "--" or
    // as a new part.
    at = next + 2;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  ForEachPair(query, [&](std::string_view, const std::string& name, std::string_view value) {
    // The first pair with this name wins: "token=a&token=b" gives "a".
    if (name != key) return true;
    found = Decode(value);
    return false;
  });
  return found;
}

std::string WithoutKey(std::string_view query, std::string_view key) {
  std::string out;
  ForEachPair(query, [&](std::string_view pair, const std::string& name, std::string_view) {
    // Every pair with this decoded name is dropped, and the rest stay raw and in order:
    // "x=1&token=s&y=2" gives "x=1&y=2". Empty pairs are dropped as well.
    if (name == key) return true;
    if (!out.empty()) out.push_back('&');
    out.append(pair);
    return true;
  });
  return out;
}

std::optional<std::string> FormValue(const net::Request& req, std::string_view key) {
  // Only a POST is read as having form fields.
  if (req.method != "POST") return std::nullopt;
  const std::string content_type = req.Header("Content-Type");
  auto [type, params] = MediaType(content_type);
  if (type == "application/x-www-form-urlencoded") return QueryValue(req.body, key);
  if (type == "multipart/form-data") {
    auto boundary = Param(params, "boundary");
    // A multipart type without a boundary parameter yields no value.
    if (boundary) return MultipartValue(req.body, *boundary, key);
  }
  return std::nullopt;
}

std::optional<std::string> CookieValue(const net::Request& req, std::string_view name) {
  const std::vector<std::string> values = net::CookieValues(req, name);
  if (values.empty()) return std::nullopt;
  std::string_view v = values.front();
  // The first cookie with this name is used, with its surrounding double quotes removed.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::string PathUnescape(std::string_view s) {
  return net::PercentDecodeLenient(s, net::Component::kPath);
}

std::string PathSegment(std::string_view s) { return net::PercentEncode(s, net::Component::kPath); }

}  // namespace vellicor::console
