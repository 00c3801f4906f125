/*
 * Tests for the URL parser and the percent codec. ParseURL splits an address into parts and
 * refuses malformed ones; a bad escape is refused with one fixed message. Resolve joins a
 * reference onto a parsed base. PercentDecode is strict and PercentDecodeLenient forgiving, and
 * the `Component` argument decides how "+" and spaces are treated.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vellicor::net {
namespace {

// port() stays empty unless the address writes one, while EffectivePort falls back to the scheme:
// 80 for http, 0 for ftp here. The scheme is lowercased but the host keeps its case, brackets come
// off IPv6 hosts, "#f" is dropped, and "/x/../y/./z" cleans to "/y/z".
TEST(ParseURLTest, Parts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* port;
    int effective_port;
    const char* path;
    const char* query;
  } cases[] = {
      {"http://example.com", "http", "example.com", "", 80, "/", ""},
      {"HTTPS://Example.com:8443/a/b?x=1#f", "https", "Example.com", "8443", 8443, "/a/b", "x=1"},
      {"http://[::1]:9/p", "http", "::1", "9", 9, "/p", ""},
      {"http://[fd00::1]", "http", "fd00::1", "", 80, "/", ""},
      // Numeric forms are normalised as the connection reads them.
      {"http://127.1/", "http", "127.0.0.1", "", 80, "/", ""},
      {"http://0x7f.0.0.1/", "http", "127.0.0.1", "", 80, "/", ""},
      {"ftp://files.example", "ftp", "files.example", "", 0, "/", ""},
      {"http://", "http", "", "", 80, "/", ""},
      {"http://h/x/../y/./z", "http", "h", "", 80, "/y/z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    // ASSERT ends this row before u is dereferenced, and prints the parser's reason.
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->scheme(), c.scheme);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->EffectivePort(), c.effective_port);
    EXPECT_EQ(u->path(), c.path);
    EXPECT_EQ(u->query(), c.query);
  }
}

// Refused: empty text, no scheme, a relative path, a space in the host, port 99999, a CR LF in the
// path, and an unclosed IPv6 bracket.
TEST(ParseURLTest, Refusals) {
  for (const char* in : {"", "example.com/x", "/relative", "http://a b/", "http://h:99999/",
                         "http://h/\r\nX: y", "http://[::1/"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseURL(in).has_value());
  }
  EXPECT_FALSE(ParseURL(std::string_view("http://h\0.evil/", 15)).has_value());
}

// The error is always the same text, so no part of the address, such as a secret path segment, can
// leak through it. The inputs cover the path, truncated escapes, user, password and fragment.
TEST(ParseURLTest, InvalidEscapesRefusedWithoutTheAddress) {
  for (const char* in : {"http://h/hooks/%zz/secret", "http://h/a%4", "http://h/a%",
                         "http://u%zz@h/", "http://u:p%g0@h/", "http://h/#frag%zz"}) {
    SCOPED_TRACE(in);
    auto u = ParseURL(in);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error(), "invalid URL escape");
  }
  auto base = ParseURL("http://h/a");
  ASSERT_TRUE(base.has_value());
  // Resolve applies the same escape check to the reference.
  EXPECT_FALSE(base->Resolve("/b%zz").has_value());
  // Valid escapes pass, and a query is taken as it stands.
  for (const char* in : {"http://h/a%2Fb%c3%A9", "http://h/p?q=%zz&r=%"}) {
    SCOPED_TRACE(in);
    EXPECT_TRUE(ParseURL(in).has_value());
  }
}

// Against base "/b/c?x" on port 81, "../d?y" climbs from directory "/b/" to "/d" and replaces the
// query. "//other/z" keeps only the scheme, so the port is dropped.
TEST(ParseURLTest, ResolveReference) {
  auto base = ParseURL("http://a.example:81/b/c?x");
  ASSERT_TRUE(base.has_value());
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"../d?y", "http://a.example:81/d?y"},
      {"/root", "http://a.example:81/root"},
      {"//other/z", "http://other/z"},
      {"https://third/", "https://third/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = base->Resolve(c.ref);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->text(), c.want);
  }
}

// Only kQuery turns "+" into a space. Lenient decoding keeps bad escapes as written and still
// decodes the valid ones: "%%41" keeps the first "%" and turns "%41" into "A".
TEST(PercentCodecTest, DecodeStrictAndLenient) {
  struct Case {
    std::string in;
    Component c;
    std::optional<std::string> strict;  // nothing: refused
    std::string lenient;
  };
  const Case cases[] = {
      {"a%20b+c", Component::kQuery, "a b c", "a b c"},
      {"a%20b+c", Component::kPath, "a b+c", "a b+c"},
      {"%2f%2F%e2%82%ac", Component::kPath, "//\xe2\x82\xac", "//\xe2\x82\xac"},
      {"", Component::kQuery, "", ""},
      {"100%", Component::kQuery, std::nullopt, "100%"},
      {"%4", Component::kPath, std::nullopt, "%4"},
      {"%zz+%41", Component::kQuery, std::nullopt, "%zz A"},
      {"%%41", Component::kPath, std::nullopt, "%A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto strict = PercentDecode(c.in, c.c);
    if (c.strict) {
      ASSERT_TRUE(strict);
      EXPECT_EQ(*strict, *c.strict);
    } else {
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error(), "invalid URL escape");
    }
    EXPECT_EQ(PercentDecodeLenient(c.in, c.c), c.lenient);
  }
}

// A path encodes a space as "%20", a query as "+", and both escape "/", "&", "=" and high bytes in
// uppercase hex. The round trip over all 256 bytes shows that a literal "+" in the query form must
// come out escaped, or decoding would turn it into a space.
TEST(PercentCodecTest, EncodeKeepsOnlyUnreservedAndRoundTrips) {
  const std::string all = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
  }();
  EXPECT_EQ(PercentEncode("a b/c~_.-Z9", Component::kPath), "a%20b%2Fc~_.-Z9");
  EXPECT_EQ(PercentEncode("a b/c&=\xff", Component::kQuery), "a+b%2Fc%26%3D%FF");
  for (Component c : {Component::kPath, Component::kQuery}) {
    auto back = PercentDecode(PercentEncode(all, c), c);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all);
  }
}

}  // namespace
}  // namespace vellicor::net
