/*
 * Table tests for the console's request helpers: reading and removing query values, picking form
 * fields by method and content type, reading cookies, and escaping path segments. Each case pairs
 * an input with its exact result, so the tables also pin down how malformed escapes, repeated keys
 * and odd headers are handled.
 */
#include "console/form.h"

#include <gtest/gtest.h>

namespace vellicor::console {
namespace {

TEST(Form, QueryValueAndWithoutKey) {
  struct Case {
    std::string query;
    std::optional<std::string> token;
    std::string without;
  };
  // The first matching key wins and every match is removed. Keys are compared after unescaping,
  // '+' becomes a blank, a bad escape stays literal and empty pieces are dropped.
  const std::vector<Case> cases = {
      {"", std::nullopt, ""},
      {"token=a%2Bb+c", "a+b c", ""},
      {"x=1&token=t&y=2&token=u", "t", "x=1&y=2"},
      {"tok%65n=t&x=%zz", "t", "x=%zz"},
      {"token&x", "", "x"},
      {"&&x=1&", std::nullopt, "x=1"},
      {"token=%", "%", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(QueryValue(c.query, "token"), c.token);
    EXPECT_EQ(WithoutKey(c.query, "token"), c.without);
  }
}

TEST(Form, FormValueByContentType) {
  struct Case {
    std::string method, type, body;
    std::optional<std::string> want;
  };
  const std::string part =
      "--b\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n"
      "--b\r\ncontent-disposition: form-data; name=\"token\"\r\n\r\nsto_1\r\n--b--\r\n";
  // Only POST bodies are read. The media type matches in any letter case with its parameters
  // ignored, and multipart needs a boundary, quoted or not, and a terminated part without a
  // filename.
  const std::vector<Case> cases = {
      {"POST", "application/x-www-form-urlencoded", "token=sto_1", "sto_1"},
      {"POST", "Application/X-WWW-Form-Urlencoded; charset=utf-8", "token=sto_1", "sto_1"},
      {"GET", "application/x-www-form-urlencoded", "token=sto_1", std::nullopt},
      {"POST", "text/plain", "token=sto_1", std::nullopt},
      {"POST", "multipart/form-data; boundary=b", part, "sto_1"},
      {"POST", "multipart/form-data; boundary=\"b\"", part, "sto_1"},
      {"POST", "multipart/form-data", part, std::nullopt},
      {"POST", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"token\"; "
       "filename=\"f\"\r\n\r\nsto_1\r\n--b--",
       std::nullopt},
      {"POST", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nunterminated", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body);
    net::Request req;
    req.method = c.method;
    req.headers = {{"Content-Type", c.type}};
    req.body = c.body;
    EXPECT_EQ(FormValue(req, "token"), c.want);
  }
}

// Cookie headers of either letter case are all read. A name must match whole, and blanks and
// quotes around a value are trimmed.
TEST(Form, CookieValueAndPathSegments) {
  net::Request req;
  req.headers = {{"Cookie", "a=1; xvellicor_console=no"},
                 {"cookie", " vellicor_console=\"sto_2\" ;b=3"}};
  EXPECT_EQ(CookieValue(req, "vellicor_console"), "sto_2");
  EXPECT_EQ(CookieValue(req, "b"), "3");
  EXPECT_EQ(CookieValue(req, "c"), std::nullopt);

  // Unreserved bytes stay as they are; every other byte, including each byte of a multi-byte
  // character, becomes an upper-case %XX. Unescaping leaves '+' and bad escapes untouched.
  EXPECT_EQ(PathSegment("appr_A-z.9~ /?#%\xc3\xa9"), "appr_A-z.9~%20%2F%3F%23%25%C3%A9");
  EXPECT_EQ(PathUnescape("a%20b+c%2F%zz"), "a b+c/%zz");
}

}  // namespace
}  // namespace vellicor::console
