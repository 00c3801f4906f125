/*
 * Checks the command-line flag set and the DSN password masker against fixed tables of inputs.
 * Each case builds its own FlagSet from ServeLike, so values parsed in one case cannot carry into
 * the next. Parse returns a Status and writes any refusal line plus the usage listing into the
 * caller's string, and Get reads back the value left after parsing. MaskDSNPassword is a free
 * function, checked on URL-style and key=value connection strings.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace vellicor::cli {
namespace {

// Builds the three-option set that the FlagSet tests parse. The bundle default holds quotes, so
// the listing's escaping is exercised. The keys default is empty, so the listing's handling of an
// empty default is exercised.
FlagSet ServeLike() {
  FlagSet fs("serve");
  fs.String("addr", "127.0.0.1:8080", "listen address");
  fs.String("keys", "", "signing keystore path (empty = unsigned receipts)");
  fs.String("bundle", "p \"q\".toml", "policy bundle");
  return fs;
}

// Options are registered as addr, keys, bundle but listed as addr, bundle, keys, so the listing is
// sorted by name. An empty default gets no (default ...) suffix, and quotes inside a default are
// backslash-escaped within the quoted text.
TEST(FlagSetTest, UsageListsOptionsInByteOrderWithQuotedDefaults) {
  EXPECT_EQ(ServeLike().Usage(),
            "Usage of serve:\n"
            "  -addr string\n"
            "    \tlisten address (default \"127.0.0.1:8080\")\n"
            "  -bundle string\n"
            "    \tpolicy bundle (default \"p \\\"q\\\".toml\")\n"
            "  -keys string\n"
            "    \tsigning keystore path (empty = unsigned receipts)\n");
}

// Parsing stops without error at the first plain word, at a lone dash, or after a double dash, and
// later flags stay unread. The -addr -keys case shows that a flag taking a value consumes the next
// argument even when it starts with a dash.
TEST(FlagSetTest, ValuesFromEitherFormAndLastOneWins) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, keys;
  } cases[] = {
      {{}, "127.0.0.1:8080", ""},
      {{"-addr", "a:1"}, "a:1", ""},
      {{"--addr=a:2"}, "a:2", ""},
      {{"-addr", "-keys"}, "-keys", ""},  // a value may begin with a dash
      {{"-addr=a:1", "-addr", "a:3"}, "a:3", ""},
      {{"-addr="}, "", ""},  // an empty value overrides the default
      {{"-keys", "k=v"}, "127.0.0.1:8080", "k=v"},
      {{"word", "-addr", "a:1"}, "127.0.0.1:8080", ""},  // stops at a word
      {{"-", "-addr", "a:1"}, "127.0.0.1:8080", ""},
      {{"--", "-addr", "a:1"}, "127.0.0.1:8080", ""},
      {{"-keys", "k", "--", "-nonsense"}, "127.0.0.1:8080", "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet fs = ServeLike();
    std::string out;
    // A successful parse must write nothing to out; on failure, out is streamed so the refusal
    // text shows.
    ASSERT_EQ(fs.Parse(c.args, &out), FlagSet::Status::kOk) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(fs.Get("addr"), c.addr);
    EXPECT_EQ(fs.Get("keys"), c.keys);
  }
}

// A refusal writes exactly one line naming the cause, then the full usage, while help writes the
// usage alone. --nope=1 is reported with a single dash. Three dashes, or an empty name before =,
// is bad syntax. In the last case -help is reached before -nope, so help is returned and the
// undefined flag after it is never reported.
TEST(FlagSetTest, RefusalsWriteOneLineThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Status status;
    std::string first_line;  // empty: the output is the usage listing alone
  } cases[] = {
      {{"-nope"}, FlagSet::Status::kError, "flag provided but not defined: -nope"},
      {{"--nope=1"}, FlagSet::Status::kError, "flag provided but not defined: -nope"},
      {{"-addr"}, FlagSet::Status::kError, "flag needs an argument: -addr"},
      {{"-keys", "k", "--addr"}, FlagSet::Status::kError, "flag needs an argument: -addr"},
      {{"---addr", "x"}, FlagSet::Status::kError, "bad flag syntax: ---addr"},
      {{"-=x"}, FlagSet::Status::kError, "bad flag syntax: -=x"},
      {{"--=x"}, FlagSet::Status::kError, "bad flag syntax: --=x"},
      {{"-h"}, FlagSet::Status::kHelp, ""},
      {{"--help"}, FlagSet::Status::kHelp, ""},
      {{"-addr", "x", "-help", "-nope"}, FlagSet::Status::kHelp, ""},
  };
  // Built once from a separate FlagSet, because the listing depends only on the registered
  // options, not on any parse.
  const std::string usage = ServeLike().Usage();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet fs = ServeLike();
    std::string out;
    EXPECT_EQ(fs.Parse(c.args, &out), c.status);
    EXPECT_EQ(out, c.first_line.empty() ? usage : c.first_line + "\n" + usage);
  }
}

// A fourth argument to String sets the text shown as the default in Usage, while Get still returns
// the real default. This keeps the DSN's password out of the help output.
TEST(FlagSetTest, ShownDefaultReplacesTheDefaultInTheListingOnly) {
  FlagSet fs("bootstrap");
  fs.String("dsn", "postgres://u:pw@h/db", "postgres DSN (empty = memory)",
            "postgres://u:xxxxx@h/db");
  EXPECT_EQ(fs.Usage(),
            "Usage of bootstrap:\n  -dsn string\n    \tpostgres DSN (empty = memory) (default "
            "\"postgres://u:xxxxx@h/db\")\n");
  EXPECT_EQ(fs.Get("dsn"), "postgres://u:pw@h/db");
}

// The password is masked in URL user info, up to the last @ before the host as the p@ss case
// shows, and in a password query parameter. It is also masked in a key=value password, including
// quoted values with escaped quotes, spaces around =, and backslash-escaped spaces. The scheme is
// matched without regard to case. Strings with no password, and keys that merely begin with
// password, come back unchanged.
TEST(MaskDSNPasswordTest, HidesEveryFormOfPassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"postgres://u:secret@h:5432/db?sslmode=disable",
       "postgres://u:xxxxx@h:5432/db?sslmode=disable"},
      {"postgresql://u:p@ss@h/db", "postgresql://u:xxxxx@h/db"},
      {"POSTGRES://u:p@h", "POSTGRES://u:xxxxx@h"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgres://h:5432/db", "postgres://h:5432/db"},
      {"postgres://u@h/db?password=secret&sslmode=require",
       "postgres://u@h/db?password=xxxxx&sslmode=require"},
      {"postgres://h/db?a=1&password=s", "postgres://h/db?a=1&password=xxxxx"},
      {"host=h password=secret dbname=d", "host=h password=xxxxx dbname=d"},
      {"host=h password = 'se cr\\'et' user=u", "host=h password = xxxxx user=u"},
      {"password=a\\ b", "password=xxxxx"},
      {"host=/tmp/x user=postgres dbname=postgres", "host=/tmp/x user=postgres dbname=postgres"},
      {"passwordx=1 host=h", "passwordx=1 host=h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskDSNPassword(c.in), c.want);
  }
}

}  // namespace
}  // namespace vellicor::cli
