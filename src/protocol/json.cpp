#include "protocol/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace vellicor::protocol {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

using base::DecodeRune;

// kPlain marks the ASCII bytes a text value carries unchanged.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain[static_cast<unsigned char>('"')] = false;
    plain[static_cast<unsigned char>('\\')] = false;
    plain[static_cast<unsigned char>('<')] = false;
    plain[static_cast<unsigned char>('>')] = false;
    plain[static_cast<unsigned char>('&')] = false;
  }
};
constexpr PlainTable kPlain;

// Out is the writer's output buffer: bytes go straight into spare capacity, without the
// per-call checks of std::string, which dominate when writing many small tokens.
class Out {
 public:
  void push_back(char c) {
    if (n_ == buf_.size()) Grow(1);
    buf_[n_++] = c;
  }
  void append(const char* p, size_t k) {
    if (buf_.size() - n_ < k) Grow(k);
    std::memcpy(buf_.data() + n_, p, k);
    n_ += k;
  }
  template <size_t N>
  void append(const char (&lit)[N]) {
    append(lit, N - 1);
  }
  void append(std::string_view v) { append(v.data(), v.size()); }
  void append(size_t count, char c) {
    if (buf_.size() - n_ < count) Grow(count);
    std::memset(buf_.data() + n_, c, count);
    n_ += count;
  }
  std::string Take() {
    buf_.resize(n_);
    return std::move(buf_);
  }

 private:
  void Grow(size_t k) { buf_.resize(std::max(buf_.size() * 2, n_ + k + 256)); }

  std::string buf_;
  size_t n_ = 0;
};

void WriteText(std::string_view s, Out* out) {
  out->push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t run = i;
    while (run < n && kPlain.plain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out->append(s.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default: {
          // Other control bytes and the HTML-significant < > &.
          const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
          out->append(esc, 6);
        }
      }
      ++i;
      continue;
    }
    const base::Rune rune = DecodeRune(s.substr(i));
    const size_t len = rune.width;
    if (rune.Invalid()) {
      out->append("\\ufffd");
      ++i;
    } else if (rune.value == 0x2028) {
      out->append("\\u2028");
      i += len;
    } else if (rune.value == 0x2029) {
      out->append("\\u2029");
      i += len;
    } else {
      out->append(s.data() + i, len);
      i += len;
    }
  }
  out->push_back('"');
}

// WriteDouble writes the shortest text that reads back to d: plain notation for zero and
// magnitudes in [1e-6, 1e21), otherwise exponent notation with a sign and no leading zeros.
void WriteDouble(double d, Out* out) {
  char buf[64];
  const double a = std::fabs(d);
  // Whole numbers below 2^53 are their own shortest text; skip the general conversion.
  if (a < 9007199254740992.0 && d == std::trunc(d) && !(d == 0 && std::signbit(d))) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out->append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    // Take the shortest digits from the exponent form and lay them out in plain notation
    // ourselves, so large values keep their shortest digits followed by zeros.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, r.ptr - buf);
    bool neg = false;
    if (!sci.empty() && sci[0] == '-') {
      neg = true;
      sci.remove_prefix(1);
    }
    const size_t epos = sci.find('e');
    char digits[32];
    size_t ndig = 0;
    for (char ch : sci.substr(0, epos))
      if (ch != '.') digits[ndig++] = ch;
    int exp = 0;
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exp);
    if (neg) out->push_back('-');
    if (exp < 0) {
      out->append("0.");
      out->append(static_cast<size_t>(-exp - 1), '0');
      out->append(digits, ndig);
    } else if (static_cast<size_t>(exp) + 1 >= ndig) {
      out->append(digits, ndig);
      out->append(static_cast<size_t>(exp) + 1 - ndig, '0');
    } else {
      out->append(digits, static_cast<size_t>(exp) + 1);
      out->push_back('.');
      out->append(digits + exp + 1, ndig - static_cast<size_t>(exp) - 1);
    }
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  const size_t epos = sci.find('e');
  out->append(sci.substr(0, epos + 2));  // mantissa, "e" and the sign
  std::string_view expdigits = sci.substr(epos + 2);
  while (expdigits.size() > 1 && expdigits[0] == '0') expdigits.remove_prefix(1);
  out->append(expdigits);
}

template <typename T>
void WriteInteger(T v, Out* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr - buf);
}

// Writer holds the layout and the first failure; a failed write still produces valid JSON
// (null in place of the value) so Marshal never hands out broken text.
struct Writer {
  explicit Writer(Out* o, std::string_view ind = {}) : out(o), indent(ind) {}

  Out* out;
  std::string_view indent;  // empty: compact
  std::string error;

  void Newline(int depth) {
    out->push_back('\n');
    for (int i = 0; i < depth; ++i) out->append(indent);
  }

  void Write(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out->append("null");
        return;
      case Json::value_t::boolean:
        if (v.get<bool>()) {
          out->append("true");
        } else {
          out->append("false");
        }
        return;
      case Json::value_t::number_integer:
        WriteInteger(v.get<Json::number_integer_t>(), out);
        return;
      case Json::value_t::number_unsigned:
        WriteInteger(v.get<Json::number_unsigned_t>(), out);
        return;
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) {
          if (error.empty())
            error = std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                                : d > 0       ? "+Inf"
                                                                              : "-Inf");
          out->append("null");
          return;
        }
        WriteDouble(d, out);
        return;
      }
      case Json::value_t::string:
        WriteText(v.get_ref<const std::string&>(), out);
        return;
      case Json::value_t::binary: {
        const auto& bin = v.get_binary();
        WriteText(base::Base64Encode(
                      std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())),
                  out);
        return;
      }
      case Json::value_t::array: {
        out->push_back('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) out->push_back(',');
          first = false;
          if (!indent.empty()) Newline(depth + 1);
          Write(e, depth + 1);
        }
        if (!indent.empty() && !first) Newline(depth);
        out->push_back(']');
        return;
      }
      case Json::value_t::object: {
        out->push_back('{');
        bool first = true;
        for (const auto& [key, val] : v.get_ref<const Json::object_t&>()) {
          if (!first) out->push_back(',');
          first = false;
          if (!indent.empty()) Newline(depth + 1);
          WriteText(key, out);
          if (indent.empty()) {
            out->push_back(':');
          } else {
            out->append(": ");
          }
          Write(val, depth + 1);
        }
        if (!indent.empty() && !first) Newline(depth);
        out->push_back('}');
        return;
      }
    }
  }
};

// Sanitize prepares text for the strict parser: inside strings every byte that does not begin a
// valid UTF-8 sequence becomes U+FFFD, and an escaped surrogate that is not part of a valid
// pair becomes the escape of U+FFFD. Outside strings nothing changes, so malformed text stays
// malformed.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool in_string = false;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      // A \uXXXX escape is kept as written, but one that reads as U+FFFD (a surrogate outside a
      // pair among them) is written as the escape of U+FFFD.
      if (const base::Rune e = base::DecodeUnicodeEscape(s.substr(i)); e.width > 0) {
        if (e.value == base::kRuneError) {
          out.append("\\ufffd");
        } else {
          out.append(s.data() + i, e.width);
        }
        i += e.width;
        continue;
      }
      // Any other escape: copy the backslash and the byte after it (if valid UTF-8 start it is
      // ASCII in every well-formed escape; the parser judges the rest).
      out.push_back(c);
      ++i;
      if (i < n && static_cast<unsigned char>(s[i]) < 0x80) {
        out.push_back(s[i]);
        ++i;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    const base::Rune rune = DecodeRune(s.substr(i));
    const size_t len = rune.width;
    if (rune.Invalid()) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

// ParseErrorText turns the parser's message into ours. The message never quotes the input: a
// document may hold secrets (a keystore's private keys, stored hashes), and reading errors end up
// in logs and fatal lines. Only the position is kept.
std::string ParseErrorText(std::size_t position, std::string_view what) {
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (const size_t tag = what.find("] "); !what.empty() && what[0] == '[' && tag != what.npos)
    what.remove_prefix(tag + 2);
  if (what.starts_with("parse error")) {
    // "parse error at line L, column C: syntax error while parsing X - reason; last read: '...'"
    // The token after "last read" is input text, and whatever follows it cannot be told apart
    // from more of that token.
    if (const size_t read = what.find("; last read:"); read != what.npos)
      what = what.substr(0, read);
    return "json: " + std::string(what);
  }
  // Other failures (a number out of range) quote the token: keep the reason's first words only.
  std::string_view reason = what.substr(0, what.find(" '"));
  if (reason.empty()) reason = "malformed text";
  return "json: " + std::string(reason) + " at byte offset " + std::to_string(position);
}

using Members = std::vector<std::pair<const std::string, Json>>;

// KeyOrder answers the positions of an object's members in ascending byte order of their keys,
// members with equal keys by position. Each entry carries its key's first eight bytes, so that
// most comparisons read no member at all: members lie far apart in a wide object, and a sort
// that visits them for every comparison waits on memory more than it compares.
std::vector<size_t> KeyOrder(const Members& members) {
  struct Entry {
    uint64_t head;  // the key's first eight bytes, big-endian, zero-padded
    size_t at;
  };
  std::vector<Entry> entries(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string& key = members[i].first;
    uint64_t head = 0;
    for (size_t b = 0; b < 8; ++b) {
      head = head << 8 | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0u);
    }
    entries[i] = Entry{head, i};
  }
  std::sort(entries.begin(), entries.end(), [&members](const Entry& a, const Entry& b) {
    if (a.head != b.head) return a.head < b.head;
    // std::string orders its bytes as unsigned char, as the heads do.
    const int c = members[a.at].first.compare(members[b.at].first);
    return c < 0 || (c == 0 && a.at < b.at);
  });
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].at;
  return order;
}

// Builder assembles the parsed value from parser events. It keeps the nesting depth bounded
// and gives a repeated key's later value the later position, so the last of duplicate keys
// wins both for exact and for case-insensitive look-ups. Members are appended as they come and
// the stale entries of repeated keys dropped once when their object closes, so wide objects
// and objects full of repeated keys both parse in time n log n in their member count.
class Builder {
 public:
  using string_t = Json::string_t;

  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool b) { return Put(Json(b)); }
  bool number_integer(Json::number_integer_t v) {
    // Non-negative integers arrive as unsigned; a signed zero can only be the text "-0",
    // which keeps its sign as a double (ReadInt64 still accepts it as zero).
    if (v == 0) return Put(Json(-0.0));
    return Put(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(Json::number_float_t v, const string_t&) { return Put(Json(v)); }
  bool string(string_t& s) { return Put(Json(std::move(s))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    if (error_.empty()) error_ = ParseErrorText(position, ex.what());
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  Json* Insert(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // Append without ordered_map's linear search; a repeated key leaves its earlier entry in
    // place until the object closes (see DropRepeated).
    auto& members = static_cast<Members&>(top->get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  // DropRepeated drops the entries of an object whose key occurs again later. The keys are
  // compared in sorted order rather than hashed: an agent chooses them, and keys built to
  // collide under a fixed hash would make a hash index cost time quadratic in their number.
  static void DropRepeated(Json& object) {
    auto& members = static_cast<Members&>(object.get_ref<Json::object_t&>());
    if (members.size() < 2) return;
    // Keys already in ascending order (the canonical form of a free-form value) cannot repeat.
    bool ascending = true;
    for (size_t i = 1; ascending && i < members.size(); ++i) {
      ascending = members[i - 1].first < members[i].first;
    }
    if (ascending) return;
    const std::vector<size_t> order = KeyOrder(members);
    // Within a run of equal keys every entry but the last (the highest position) is stale.
    std::vector<bool> stale;
    for (size_t k = 0; k + 1 < order.size(); ++k) {
      if (members[order[k]].first != members[order[k + 1]].first) continue;
      if (stale.empty()) stale.assign(members.size(), false);
      stale[order[k]] = true;
    }
    if (stale.empty()) return;
    Members kept;
    kept.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      if (!stale[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
    }
    members.swap(kept);
  }

  bool Put(Json&& v) {
    Insert(std::move(v));
    return true;
  }

  bool Open(Json&& v) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      error_ = "json: exceeded max depth";
      return false;
    }
    stack_.push_back(Insert(std::move(v)));
    return true;
  }

  bool Close() {
    if (stack_.back()->is_object()) DropRepeated(*stack_.back());
    stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  std::string error_;
};

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

std::string TypeError(const Json& v, std::string_view name, const char* type) {
  std::string num;
  if (v.is_number()) num = " " + Marshal(v);
  return std::string("json: cannot unmarshal ") + KindName(v) + num + " into field \"" +
         std::string(name) + "\" of type " + type;
}

Json SortedCopy(const Json& v, bool deep) {
  const auto& members = static_cast<const Members&>(v.get_ref<const Json::object_t&>());
  Json out = Json::object();
  auto& vec = static_cast<Members&>(out.get_ref<Json::object_t&>());
  vec.reserve(members.size());
  for (const size_t at : KeyOrder(members)) {
    const auto& [key, value] = members[at];
    // Kept apart from a conditional expression, whose const result would copy the converted
    // subtree again at every level: a copy per depth of nesting.
    if (deep) {
      vec.emplace_back(key, FreeForm(value));
    } else {
      vec.emplace_back(key, value);
    }
  }
  return out;
}

}  // namespace

std::string Marshal(const Json& v) {
  Out out;
  Writer w(&out);
  w.Write(v, 0);
  return out.Take();
}

base::Result<std::string> TryMarshal(const Json& v) {
  Out out;
  Writer w(&out);
  w.Write(v, 0);
  if (!w.error.empty()) return std::unexpected(w.error);
  return out.Take();
}

std::string MarshalIndent(const Json& v) {
  Out out;
  Writer w(&out, "  ");
  w.Write(v, 0);
  return out.Take();
}

namespace {

base::Result<Json> Parse(std::string_view text, bool strict) {
  try {
    const std::string clean = Sanitize(text);
    Builder b;
    const bool ok =
        Json::sax_parse(clean.begin(), clean.end(), &b, Json::input_format_t::json, strict);
    if (!ok) {
      return std::unexpected(b.error().empty() ? std::string("json: malformed text") : b.error());
    }
    return std::move(b.root());
  } catch (...) {
    // A library exception's text may quote the input; the position is not known here.
    return std::unexpected(std::string("json: malformed text"));
  }
}

}  // namespace

base::Result<Json> ParseJSON(std::string_view text) { return Parse(text, true); }

base::Result<Json> ParseFirstJSON(std::string_view text) { return Parse(text, false); }

Json FreeForm(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return SortedCopy(v, /*deep=*/true);
    case Json::value_t::array: {
      Json out = Json::array();
      auto& arr = out.get_ref<Json::array_t&>();
      arr.reserve(v.size());
      for (const auto& e : v) arr.push_back(FreeForm(e));
      return out;
    }
    case Json::value_t::number_integer:
      return Json(static_cast<double>(v.get<Json::number_integer_t>()));
    case Json::value_t::number_unsigned:
      return Json(static_cast<double>(v.get<Json::number_unsigned_t>()));
    default:
      return v;
  }
}

bool IsFreeForm(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      const std::string* prev = nullptr;
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        if (prev != nullptr && !(*prev < key)) return false;
        if (!IsFreeForm(it.value())) return false;
        prev = &key;
      }
      return true;
    }
    case Json::value_t::array:
      for (const auto& e : v) {
        if (!IsFreeForm(e)) return false;
      }
      return true;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return false;
    default:
      return true;
  }
}

Json SortedObject(const Json& v) {
  if (!v.is_object()) return v;
  return SortedCopy(v, /*deep=*/false);
}

const Json* Field(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [key, val] : obj.items()) {
    if (key == name || base::EqualFoldASCII(key, name)) found = &val;
  }
  return found;
}

base::Status ReadString(const Json& obj, std::string_view name, std::string* out) {
  const Json* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return std::unexpected(TypeError(*v, name, "string"));
  *out = v->get<std::string>();
  return {};
}

base::Status ReadBool(const Json& obj, std::string_view name, bool* out) {
  const Json* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return std::unexpected(TypeError(*v, name, "bool"));
  *out = v->get<bool>();
  return {};
}

base::Status ReadInt64(const Json& obj, std::string_view name, int64_t* out) {
  const Json* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<Json::number_integer_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<Json::number_unsigned_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(u);
      return {};
    }
  }
  if (v->is_number_float()) {
    // The reader keeps the text "-0" as a negative zero double; it is still the integer 0.
    const double d = v->get<double>();
    if (d == 0 && std::signbit(d)) {
      *out = 0;
      return {};
    }
  }
  return std::unexpected(TypeError(*v, name, "int64"));
}

base::Status ReadStringList(const Json& obj, std::string_view name,
                            std::optional<std::vector<std::string>>* out) {
  const Json* v = Field(obj, name);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out->reset();
    return {};
  }
  if (!v->is_array()) return std::unexpected(TypeError(*v, name, "[]string"));
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return std::unexpected(TypeError(e, name, "string"));
    }
  }
  *out = std::move(list);
  return {};
}

base::Status ReadTime(const Json& obj, std::string_view name, base::Time* out) {
  const Json* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return std::unexpected(TypeError(*v, name, "time"));
  auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) {
    // The parser quotes the text it refused; a reading error names the field instead.
    std::string_view why = t.error();
    if (const size_t cut = why.rfind("\": "); cut != why.npos) why.remove_prefix(cut + 3);
    return std::unexpected("json: cannot parse field \"" + std::string(name) +
                           "\" as time: " + std::string(why));
  }
  *out = *t;
  return {};
}

base::Status ReadBytes(const Json& obj, std::string_view name, std::string* out) {
  const Json* v = Field(obj, name);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out->clear();
    return {};
  }
  if (!v->is_string()) return std::unexpected(TypeError(*v, name, "[]byte"));
  auto bytes = base::Base64Decode(v->get_ref<const std::string&>());
  if (!bytes) return std::unexpected(bytes.error());
  *out = std::move(*bytes);
  return {};
}

Json TimeJSON(const base::Time& t) { return Json(base::FormatRFC3339Nano(t)); }

}  // namespace vellicor::protocol
