/*
 * Tests the router and its helpers by building requests in memory and calling Serve directly, with
 * no socket. Handlers made by Named answer with their own name, so each case's body shows which
 * registered pattern won. Table-driven cases cover forwarded-protocol detection, path cleaning,
 * pattern matching, redirects and refused registrations; each Handle result is asserted present
 * before Serve is used.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellicor::net {
namespace {

// The lambda holds its own copy of the name, so the handler stays valid after Named returns.
Handler Named(std::string name) {
  return [name](const Request&) {
    Response r;
    r.body = name;
    return r;
  };
}

Request Req(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  // Splits at the first '?': "/x?k=v&w=1" gives path "/x" and query "k=v&w=1"; without '?' find
  // returns npos, so path is the whole target and query keeps its default.
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  return r;
}

TEST(ForwardedHTTPSTest, FirstElementOfTheProxysList) {
  struct Case {
    std::vector<std::string> values;  // X-Forwarded-Proto fields, in order
    bool https;
  };
  // Only the first X-Forwarded-Proto field counts, and only its first comma-separated element,
  // trimmed of spaces and tabs and compared without case; "https2" fails because the whole element
  // must match.
  const Case cases[] = {
      {{}, false},
      {{"https"}, true},
      {{"HTTPS"}, true},
      {{" https\t, http"}, true},
      {{"http, https"}, false},
      {{"http"}, false},
      {{""}, false},
      {{"https2"}, false},
      {{"http", "https"}, false},  // the first field counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    Request r = Req("GET", "/");
    for (const auto& v : c.values) r.headers.emplace_back("X-Forwarded-Proto", v);
    EXPECT_EQ(IsForwardedHTTPS(r), c.https);
  }
  // Outer whitespace is trimmed but inner whitespace is kept.
  EXPECT_EQ(FirstListValue("  a b ,c"), "a b");
}

// A trailing slash survives only where the input ends in "/": "/a/./" gives "/a/" but "/a/." gives
// "/a"; ".." at the root is dropped, so "/../../a" gives "/a".
TEST(CleanPathTest, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},        {"a/b", "/a/b"},     {"//a//b/", "/a/b/"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../../a", "/a"},  {"/a/..", "/"},
      {"/a/.", "/a"},     {"/a/./", "/a/"},  {"/a/b/../", "/a/"}, {"/a/b", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(RouterTest, RoutesRedirectsAndNotFound) {
  Router r;
  ASSERT_TRUE(r.Handle("/a", Named("a")).has_value());
  ASSERT_TRUE(r.Handle("/t", Named("t-exact")).has_value());
  ASSERT_TRUE(r.Handle("/t/", Named("t")).has_value());
  ASSERT_TRUE(r.Handle("/t/deep/", Named("deep")).has_value());
  ASSERT_TRUE(r.Handle("/x/", Named("x")).has_value());

  // The longest matching pattern wins: "/t/deep/z" reaches "/t/deep/", but "/t/deeper" falls to
  // "/t/". A subtree pattern with no exact twin redirects its bare form, and unclean paths
  // redirect to the cleaned one with the query kept; the method plays no part.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;      // checked for 200
    const char* location;  // checked for 301
  } cases[] = {
      {"GET", "/a", 200, "a", ""},
      {"GET", "/a/", 404, "", ""},
      {"GET", "/a/b", 404, "", ""},
      {"GET", "/t", 200, "t-exact", ""},
      {"GET", "/t/", 200, "t", ""},
      {"GET", "/t/one/two", 200, "t", ""},
      {"GET", "/t/deep/z", 200, "deep", ""},
      {"GET", "/t/deeper", 200, "t", ""},
      {"GET", "/t/deep", 301, "", "/t/deep/"},
      {"GET", "/x", 301, "", "/x/"},
      {"POST", "/x?k=v&w=1", 301, "", "/x/?k=v&w=1"},
      {"GET", "//a", 301, "", "/a"},
      {"GET", "/t/./one?q=1", 301, "", "/t/one?q=1"},
      {"GET", "/t/../a", 301, "", "/a"},
      {"GET", "/x//y", 301, "", "/x/y"},
      {"GET", "/nothing", 404, "", ""},
      {"BREW", "/a", 200, "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response res = r.Serve(Req(c.method, c.target));
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) EXPECT_EQ(res.body, c.body);
    if (c.status == 301) EXPECT_EQ(res.Header("Location"), c.location);
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n");
      EXPECT_EQ(res.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Location keeps the raw query while the HTML body escapes it; a POST redirect has no body and no
// Content-Type.
TEST(RouterTest, RedirectBodyEscapesAndOnlyForGet) {
  Router r;
  ASSERT_TRUE(r.Handle("/x/", Named("x")).has_value());
  Response get = r.Serve(Req("GET", "/x?a=\"<b>\""));
  EXPECT_EQ(get.Header("Location"), "/x/?a=\"<b>\"");
  EXPECT_EQ(get.body, "<a href=\"/x/?a=&#34;&lt;b&gt;&#34;\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.Header("Content-Type"), "text/html; charset=utf-8");
  Response post = r.Serve(Req("POST", "/x"));
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.Header("Content-Type"), "");
}

// A backslash or tab left after cleaning is percent-encoded in Location, so it never follows the
// leading slash raw.
TEST(RouterTest, RedirectNeverNamesAnotherHost) {
  Router r;
  ASSERT_TRUE(r.Handle("/", Named("root")).has_value());
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/./\\evil.example/", "/%5Cevil.example/"},
      {"/.//evil.example/", "/evil.example/"},
      {"/./\\/evil.example", "/%5C/evil.example"},
      {"/a/../\\\\evil.example", "/%5C%5Cevil.example"},
      {"/./\t/evil.example", "/%09/evil.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = r.Serve(Req("GET", c.target));
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.Header("Location"), c.location);
  }
  // Whatever location it is given, a redirect keeps a single leading slash.
  EXPECT_EQ(Redirect(Req("GET", "/"), "//evil.example/x", 301).Header("Location"),
            "/evil.example/x");
  EXPECT_EQ(Redirect(Req("GET", "/"), "///", 301).Header("Location"), "/");
}

// "/v1/x" is exact only, so "/v1/x/y" falls back to the root subtree; the target "*" is not a path
// and gets 400.
TEST(RouterTest, RootSubtreeCatchesAllAndBadPatternsRefused) {
  Router r;
  ASSERT_TRUE(r.Handle("/", Named("root")).has_value());
  ASSERT_TRUE(r.Handle("/v1/x", Named("x")).has_value());
  EXPECT_EQ(r.Serve(Req("GET", "/anything/at/all")).body, "root");
  EXPECT_EQ(r.Serve(Req("GET", "/v1/x")).body, "x");
  EXPECT_EQ(r.Serve(Req("GET", "/v1/x/y")).body, "root");
  EXPECT_EQ(r.Serve(Req("OPTIONS", "*")).status, 400);

  // Handle refuses a repeated pattern, an empty or relative one, and a null handler.
  EXPECT_FALSE(r.Handle("/", Named("again")).has_value());
  EXPECT_FALSE(r.Handle("", Named("empty")).has_value());
  EXPECT_FALSE(r.Handle("v1", Named("relative")).has_value());
  EXPECT_FALSE(r.Handle("/nil", nullptr).has_value());
}

}  // namespace
}  // namespace vellicor::net
