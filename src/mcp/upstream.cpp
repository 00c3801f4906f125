// The JSON-RPC 2.0 client through which every upstream call passes.

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "base/strings.h"
#include "base/utf8.h"
#include "base/version.h"
#include "mcp/gateway.h"

namespace vellicor::mcp {

namespace {

using protocol::Json;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipSpace(std::string_view s, size_t* i) {
  while (*i < s.size() && IsSpace(s[*i])) ++*i;
}

// SkipString moves *i (at an opening quote) past the closing quote.
void SkipString(std::string_view s, size_t* i) {
  for (++*i; *i < s.size(); ++*i) {
    if (s[*i] == '\\') {
      ++*i;
    } else if (s[*i] == '"') {
      ++*i;
      return;
    }
  }
}

// SkipValue moves *i past one JSON value. The text has already been read as valid JSON, so
// only strings and brackets need care.
void SkipValue(std::string_view s, size_t* i) {
  if (*i >= s.size()) return;
  const char c = s[*i];
  if (c == '"') {
    SkipString(s, i);
    return;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    while (*i < s.size()) {
      const char d = s[*i];
      if (d == '"') {
        SkipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        --depth;
        if (depth == 0) {
          ++*i;
          return;
        }
      }
      ++*i;
    }
    return;
  }
  while (*i < s.size() && s[*i] != ',' && s[*i] != '}' && s[*i] != ']' && !IsSpace(s[*i])) ++*i;
}

// RawMember returns the text of the member of a top-level object that protocol::Field would
// pick for name (the last key equal to it, or equal without regard to ASCII case), byte for
// byte as it stands in body. body must be valid JSON.
//
// This scanner stands beside the shared JSON reader because the reader yields values, not their
// bytes: an upstream's result is answered and recorded (the receipt's detail) exactly as the
// upstream wrote it, blanks, key order, duplicate keys and number spellings included, and a value
// written again would differ. The reader still decides that the body is JSON and which member is
// the result; this only finds where that member's bytes lie.
std::optional<std::string_view> RawMember(std::string_view body, std::string_view name) {
  size_t i = 0;
  SkipSpace(body, &i);
  if (i >= body.size() || body[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  while (true) {
    SkipSpace(body, &i);
    if (i >= body.size() || body[i] != '"') return found;
    const size_t key_start = i;
    SkipString(body, &i);
    const std::string_view raw_key = body.substr(key_start, i - key_start);
    SkipSpace(body, &i);
    ++i;  // ':'
    SkipSpace(body, &i);
    const size_t val_start = i;
    SkipValue(body, &i);
    const std::string_view value = body.substr(val_start, i - val_start);
    // Keys with escapes are decoded before they are compared.
    std::string key;
    if (raw_key.find('\\') == std::string_view::npos) {
      key = raw_key.substr(1, raw_key.size() - 2);
    } else if (auto k = protocol::ParseJSON(raw_key); k && k->is_string()) {
      key = k->get<std::string>();
    }
    if (base::EqualFoldASCII(key, name)) found = value;
    SkipSpace(body, &i);
    if (i < body.size() && body[i] == ',') {
      ++i;
      continue;
    }
    return found;
  }
}

// ValidText replaces each byte that is not part of valid UTF-8 with U+FFFD, so that a detail
// built from upstream bytes reads back as the same text.
std::string ValidText(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (r.Invalid()) {
      out += "\uFFFD";
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

const char* TypeName(const Json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "value";
}

// The MCP protocol version the client asks for in initialize.
constexpr std::string_view kProtocolVersion = "2025-06-18";
constexpr std::string_view kAccept = "application/json, text/event-stream";
constexpr std::string_view kMalformed = "upstream malformed (never success): ";

bool IsEventStream(const net::HeaderList& headers) {
  const std::string value = net::HeaderValue(headers, "Content-Type");
  std::string_view type = std::string_view(value).substr(0, value.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return base::EqualFoldASCII(type, "text/event-stream");
}

// AnswersRequest reports whether a JSON-RPC response object answers request id: its id is that
// id, or null or absent beside an error (the answer to a request the server could not read). A
// result with another id, or none, belongs to some other request and is never taken as this
// one's.
bool AnswersRequest(const Json& response, int64_t id) {
  const Json* got = protocol::Field(response, "id");
  if (got == nullptr || got->is_null()) {
    const Json* error = protocol::Field(response, "error");
    return error != nullptr && !error->is_null();
  }
  return got->is_number_integer() && got->get<int64_t>() == id;
}

// IsResponseTo reports whether an event's data is the JSON-RPC response to request id: an
// object with a result or error member that answers the request.
bool IsResponseTo(std::string_view data, int64_t id) {
  auto j = protocol::ParseJSON(data);
  if (!j || !j->is_object()) return false;
  if (protocol::Field(*j, "result") == nullptr && protocol::Field(*j, "error") == nullptr) {
    return false;
  }
  return AnswersRequest(*j, id);
}

// EventStream reads a text/event-stream as it arrives, up to the first "message" event whose
// data is the JSON-RPC response to the request. Lines end with CRLF, LF or CR; data lines are
// joined with LF; an event is complete at a blank line, and an event the stream ends in the
// middle of is dropped.
class EventStream {
 public:
  explicit EventStream(int64_t id) : id_(id) {}

  // Feed reads more of the stream; true once the response has come.
  bool Feed(std::string_view more) {
    for (char c : more) {
      if (response_) return true;
      if (after_cr_) {
        after_cr_ = false;
        if (c == '\n') continue;
      }
      if (c == '\r' || c == '\n') {
        after_cr_ = c == '\r';
        Line();
        line_.clear();
      } else {
        line_ += c;
      }
    }
    return response_.has_value();
  }

  const std::optional<std::string>& Response() const { return response_; }

 private:
  void Line() {
    if (line_.empty()) {
      if (has_data_ && (event_.empty() || event_ == "message")) {
        if (!data_.empty() && data_.back() == '\n') data_.pop_back();
        if (IsResponseTo(data_, id_)) response_ = data_;
      }
      data_.clear();
      event_.clear();
      has_data_ = false;
      return;
    }
    if (line_[0] == ':') return;  // a comment, as keep-alives are
    const size_t colon = line_.find(':');
    const std::string_view field = std::string_view(line_).substr(0, colon);
    std::string_view value;
    if (colon != std::string::npos) {
      value = std::string_view(line_).substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      data_.append(value);
      data_ += '\n';
      has_data_ = true;
    } else if (field == "event") {
      event_ = value;
    }
  }

  const int64_t id_;
  std::string line_;
  bool after_cr_ = false;
  std::string data_;
  bool has_data_ = false;
  std::string event_;
  std::optional<std::string> response_;
};

// Reply is a decoded JSON-RPC answer: the raw result, the server's error, or a failure.
struct Reply {
  enum class Kind { kResult, kRpcError, kEmpty, kMalformed };
  Kind kind = Kind::kMalformed;
  std::string text;  // the raw result, or the error text to report

  base::Result<std::string> Outcome() const {
    if (kind == Kind::kResult) return text;
    return std::unexpected(text);
  }
};

// DecodeResponse reads one JSON-RPC response to request id as the system reports it.
Reply DecodeResponse(std::string_view text, int64_t id) {
  auto malformed = [](const std::string& why) {
    return Reply{Reply::Kind::kMalformed, std::string(kMalformed) + why};
  };
  const Reply empty{Reply::Kind::kEmpty, "upstream empty result"};
  auto parsed = protocol::ParseJSON(text);
  if (!parsed) return malformed(parsed.error());
  if (parsed->is_null()) return empty;
  if (!parsed->is_object()) {
    return malformed(std::string("cannot read a JSON ") + TypeName(*parsed) +
                     " as a JSON-RPC response");
  }
  if (!AnswersRequest(*parsed, id)) {
    return malformed("the answer's id is not the request's id " + std::to_string(id));
  }
  if (const Json* err = protocol::Field(*parsed, "error"); err && !err->is_null()) {
    if (!err->is_object()) return malformed("error is not an object");
    int64_t code = 0;
    std::string message;
    if (auto r = protocol::ReadInt64(*err, "code", &code); !r) return malformed(r.error());
    if (auto r = protocol::ReadString(*err, "message", &message); !r) return malformed(r.error());
    return {Reply::Kind::kRpcError, "upstream error " + std::to_string(code) + ": " + message};
  }
  const Json* result = protocol::Field(*parsed, "result");
  if (result == nullptr || result->is_null()) return empty;
  auto raw = RawMember(text, "result");
  if (!raw) return empty;
  return {Reply::Kind::kResult, ValidText(*raw)};
}

// Decode reads a 2xx answer to request id: a JSON body, or the response carried by an event
// stream.
Reply Decode(const net::ClientResponse& resp, int64_t id) {
  if (!IsEventStream(resp.headers)) return DecodeResponse(resp.body, id);
  EventStream events(id);
  if (!events.Feed(resp.body)) {
    return {Reply::Kind::kMalformed,
            std::string(kMalformed) + "event stream ended without a JSON-RPC response"};
  }
  return DecodeResponse(*events.Response(), id);
}

// ConnectedAddressAllowed applies the address rule to the address a host name resolved to, as
// it applies to an address written in the URL: a name that resolves to a private, loopback,
// link-local or unspecified address is refused with the same text as the literal.
base::Status ConnectedAddressAllowed(std::string_view ip) {
  const std::string host(ip);
  const bool v6 = host.find(':') != std::string::npos;
  auto u = net::ParseURL("http://" + (v6 ? "[" + host + "]" : host) + "/");
  if (!u) return std::unexpected("upstream resolves to an unreadable address");
  return ValidateParsedURL(*u, false);
}

// VisibleASCII reports whether a header value received upstream may be sent back as one.
bool VisibleASCII(std::string_view s) {
  if (s.empty() || s.size() > 1024) return false;
  for (char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

base::Result<net::ClientResponse> Gateway::Send(const Server& s, const Peer& peer,
                                                std::optional<int64_t> id, std::string_view method,
                                                const std::optional<Json>& params) const {
  Json req = Json::object();
  req["jsonrpc"] = "2.0";
  if (id) req["id"] = *id;
  req["method"] = std::string(method);
  if (params) req["params"] = *params;
  auto body = protocol::TryMarshal(req);
  if (!body) return std::unexpected(body.error());

  net::HeaderList headers = {{"Content-Type", "application/json"},
                             {"Accept", std::string(kAccept)}};
  if (!s.Token.empty()) headers.emplace_back("Authorization", "Bearer " + s.Token);
  if (!peer.plain) {
    if (!peer.session_id.empty()) headers.emplace_back("Mcp-Session-Id", peer.session_id);
    headers.emplace_back("MCP-Protocol-Version", peer.version);
  }
  const bool allow_loopback = s.AllowLoopback;
  // An event stream may stay open after the response (for later server messages): reading
  // ends at the response.
  std::optional<EventStream> events;
  size_t fed = 0;
  auto stop = [&](const net::HeaderList& got, std::string_view sofar) {
    if (!id || !IsEventStream(got)) return false;
    if (!events || sofar.size() < fed) {  // the first stream, or one after a redirect
      events.emplace(*id);
      fed = 0;
    }
    const bool done = events->Feed(sofar.substr(fed));
    fed = sofar.size();
    return done;
  };
  auto resp = client_.Do(
      "POST", s.URL, headers, *body,
      [allow_loopback](const net::URL& u) { return ValidateParsedURL(u, allow_loopback); }, stop,
      allow_loopback ? net::CheckAddress() : net::CheckAddress(&ConnectedAddressAllowed));
  if (!resp) {
    return std::unexpected("upstream unreachable (uncertain, never blind-retry): " + resp.error());
  }
  return resp;
}

base::Result<std::string> Gateway::CallUpstream(const Server& s, std::string_view method,
                                                const std::optional<Json>& params) const {
  auto resp = Send(s, Peer{}, 1, method, params);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status >= 300) {
    return std::unexpected("upstream status " + std::to_string(resp->status));
  }
  return Decode(*resp, 1).Outcome();
}

base::Result<Gateway::Peer> Gateway::Initialize(const Server& s, Session& session) const {
  const Peer plain{};
  Json params = Json::object();  // members in ascending order, as the byte form has them
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", "vellicor"}, {"version", std::string(base::kVersion)}};
  params["protocolVersion"] = std::string(kProtocolVersion);
  const int64_t id = session.next_request_id.fetch_add(1);
  auto resp = Send(s, plain, id, "initialize", params);
  if (!resp) return std::unexpected(resp.error());
  // A server that does not take part in the MCP lifecycle refuses initialize.
  if (resp->status >= 400 && resp->status < 500) return plain;
  if (resp->status >= 300) {
    return std::unexpected("upstream status " + std::to_string(resp->status));
  }
  const Reply reply = Decode(*resp, id);
  if (reply.kind == Reply::Kind::kMalformed) return std::unexpected(reply.text);
  if (reply.kind != Reply::Kind::kResult) return plain;
  auto result = protocol::ParseJSON(reply.text);
  const Json* version =
      result && result->is_object() ? protocol::Field(*result, "protocolVersion") : nullptr;
  if (version == nullptr || !version->is_string()) return plain;

  Peer peer;
  peer.plain = false;
  peer.version = version->get<std::string>();
  peer.session_id = resp->Header("Mcp-Session-Id");
  if (!VisibleASCII(peer.version)) {
    return std::unexpected(std::string(kMalformed) +
                           "initialize result has an invalid protocolVersion");
  }
  if (!peer.session_id.empty() && !VisibleASCII(peer.session_id)) {
    return std::unexpected(std::string(kMalformed) +
                           "initialize answer has an invalid Mcp-Session-Id");
  }
  auto note = Send(s, peer, std::nullopt, "notifications/initialized", std::nullopt);
  if (!note) return std::unexpected(note.error());
  if (note->status >= 300) {
    return std::unexpected("upstream status " + std::to_string(note->status));
  }
  return peer;
}

base::Result<Gateway::Peer> Gateway::Connect(const Server& s, Session& session) const {
  uint64_t attempt = 0;
  {
    base::MutexLock lock(&session.mu);
    while (session.phase == Session::Phase::kInitializing) {
      const uint64_t waiting_for = session.attempts;
      session.changed.wait(session.mu);
      // The attempt this caller waited for failed: report it rather than queue another.
      if (session.phase == Session::Phase::kUnknown && session.attempts == waiting_for) {
        return std::unexpected(session.failure);
      }
    }
    if (session.phase != Session::Phase::kUnknown) {
      return Peer{session.phase == Session::Phase::kPlain, session.id, session.version,
                  session.attempts};
    }
    session.phase = Session::Phase::kInitializing;
    attempt = ++session.attempts;
  }
  auto peer = Initialize(s, session);
  base::MutexLock lock(&session.mu);
  if (peer) {
    peer->attempt = attempt;
    session.phase = peer->plain ? Session::Phase::kPlain : Session::Phase::kReady;
    session.id = peer->session_id;
    session.version = peer->version;
    session.failure.clear();
  } else {
    session.phase = Session::Phase::kUnknown;
    session.failure = peer.error();
  }
  session.changed.notify_all();
  return peer;
}

base::Result<std::string> Gateway::CallServer(const Server& s, Session& session,
                                              std::string_view method,
                                              const std::optional<Json>& params) const {
  for (int round = 0;; ++round) {
    auto peer = Connect(s, session);
    if (!peer) return std::unexpected(peer.error());
    const int64_t id = peer->plain ? 1 : session.next_request_id.fetch_add(1);
    auto resp = Send(s, *peer, id, method, params);
    if (!resp) return std::unexpected(resp.error());
    // 404 to a request that carries a session id: the server has ended the session (it may
    // have restarted) and ran nothing. Initialize again and send the request once more.
    if (resp->status == 404 && !peer->session_id.empty() && round == 0) {
      base::MutexLock lock(&session.mu);
      if (session.phase == Session::Phase::kReady && session.attempts == peer->attempt) {
        session.phase = Session::Phase::kUnknown;
        session.id.clear();
      }
      continue;
    }
    if (resp->status >= 300) {
      return std::unexpected("upstream status " + std::to_string(resp->status));
    }
    return Decode(*resp, id).Outcome();
  }
}

}  // namespace vellicor::mcp
