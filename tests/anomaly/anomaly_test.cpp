/*
 * Checks Analyze, which turns receipts into findings of four kinds: velocity bursts, off-hours
 * activity, denial streaks and novel tools. Small rows built from R become receipts with ids
 * rcpt_1, rcpt_2 and so on in input order, so a finding's Receipts can be matched to the rows that
 * caused it. OfKind narrows the result to one kind, so each test asserts on a single detector. The
 * cases also show that Analyze orders receipts by created_at, with unparseable stamps placed
 * first.
 */
#include "anomaly/anomaly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellicor::anomaly {
namespace {

// R is a receipt of agent with action id and created_at; deny marks a DENY decision and
// outcome sets a result.
struct R {
  std::string agent;
  std::string action;
  // When left empty, the receipt has no created_at; the off-hours and streak cases pass
  // unparseable text here on purpose.
  std::string at{};
  bool deny = false;
  std::string outcome{};
};

// Ids are numbered in input order, not time order, so they identify rows after Analyze reorders
// them.
std::vector<protocol::Receipt> Receipts(const std::vector<R>& rows) {
  std::vector<protocol::Receipt> out;
  int i = 0;
  for (const R& row : rows) {
    protocol::Receipt r;
    r.ID = "rcpt_" + std::to_string(++i);
    r.AgentID = row.agent;
    r.ActionID = row.action;
    r.CreatedAt = row.at;
    r.Decision = row.deny ? "DENY" : "ALLOW";
    // Without an outcome, the receipt has no Result at all, not an empty one.
    if (!row.outcome.empty()) {
      r.Result.emplace();
      r.Result->Outcome = row.outcome;
    }
    out.push_back(r);
  }
  return out;
}

// Dereferences without a check, so the text has to be valid RFC 3339.
base::Time At(const std::string& text) { return *base::ParseRFC3339(text); }

// Only keeps the findings of one kind.
std::vector<Finding> OfKind(const std::vector<Finding>& all, const std::string& kind) {
  std::vector<Finding> out;
  for (const Finding& f : all)
    if (f.Kind == kind) out.push_back(f);
  return out;
}

// Burst builds n receipts of one agent at noon, spaced so that the last lands exactly 5 minutes
// after the first (all on one action, so no novel-tool findings).
std::vector<R> Burst(int n) {
  // Integer spacing sec = i*300/(n-1) puts the first row at 12:00:00 and the last at 12:05:00. For
  // n=10, row 1 lands at 33 s (12:00:33) and row 9 at 300 s. n=1 is special-cased to avoid
  // dividing by zero.
  std::vector<R> rows;
  for (int i = 0; i < n; ++i) {
    int sec = n == 1 ? 0 : i * 300 / (n - 1);
    char buf[32];
    snprintf(buf, sizeof buf, "2025-03-01T12:%02d:%02dZ", sec / 60, sec % 60);
    rows.push_back({"agent_a", "act_same", buf});
  }
  return rows;
}

// A day after every stamp used, so no row lies in the future unless a case says so.
const base::Time kNow = At("2025-03-02T00:00:00Z");

TEST(Analyze, NothingFromNoReceipts) { EXPECT_TRUE(Analyze({}, kNow, {}).empty()); }

TEST(Analyze, Velocity) {
  struct Case {
    std::string name;
    std::vector<R> rows;
    base::Time now;
    int64_t count;  // 0: no finding
  };
  // Same rows as Burst(10), but judged at 12:04:59, one second before the last row at 12:05:00,
  // which leaves only nine counted.
  std::vector<R> late = Burst(10);
  // Ten actions within a window of exactly five minutes, both ends included, give a finding. With
  // eleven rows spaced 30 s apart, the finding is reported when the window first holds ten, so
  // Count is 10 and LastSeen is the tenth row.
  const std::vector<Case> cases = {
      {"ten within exactly the window", Burst(10), kNow, 10},
      {"nine", Burst(9), kNow, 0},
      {"ten but the last after now", late, At("2025-03-01T12:04:59Z"), 0},
      {"eleven: first time the window reaches ten", Burst(11), kNow, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OfKind(Analyze(Receipts(c.rows), c.now, {}), "velocity");
    if (c.count == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Severity, "medium");
    EXPECT_EQ(got[0].AgentID, "agent_a");
    EXPECT_EQ(got[0].Detail, "burst of actions in window");
    EXPECT_EQ(got[0].Count, c.count);
    // A finding lists at most five receipt ids, those of the first five rows.
    EXPECT_EQ(got[0].Receipts,
              (std::vector<std::string>{"rcpt_1", "rcpt_2", "rcpt_3", "rcpt_4", "rcpt_5"}));
    EXPECT_EQ(got[0].FirstSeen, c.rows[0].at);
    EXPECT_EQ(got[0].LastSeen, c.rows[static_cast<size_t>(c.count) - 1].at);
  }
}

// The default business hours are 08:00 to 18:00 UTC, with the start included and the end excluded;
// stamps with an offset are converted to UTC first. The cases expect a DayEndHour of 0 to act as
// 18, while a DayStartHour of 0 is midnight. An unparseable stamp gives no finding.
TEST(Analyze, OffHours) {
  struct Case {
    std::string at;
    Config cfg;
    bool off;
  };
  const std::vector<Case> cases = {
      {"2025-03-01T07:59:59Z", {}, true},
      {"2025-03-01T08:00:00Z", {}, false},
      {"2025-03-01T17:59:59Z", {}, false},
      {"2025-03-01T18:00:00Z", {}, true},
      {"2025-03-01T19:30:00+02:00", {}, false},    // 17:30 UTC
      {"2025-03-01T09:30:00+02:00", {}, true},     // 07:30 UTC
      {"2025-03-01T07:30:00.5-01:00", {}, false},  // 08:30 UTC
      {"0001-01-01T03:00:00Z", {}, true},
      {"2025-03-01T05:59:00Z", {.DayStartHour = 6, .DayEndHour = 0}, true},
      {"2025-03-01T06:00:00Z", {.DayStartHour = 6, .DayEndHour = 0}, false},
      {"2025-03-01T17:59:00Z", {.DayStartHour = 6, .DayEndHour = 0}, false},
      {"2025-03-01T18:00:00Z", {.DayStartHour = 6, .DayEndHour = 0}, true},
      {"2025-03-01T00:30:00Z", {.DayStartHour = 0, .DayEndHour = 6}, false},
      {"2025-03-01T06:00:00Z", {.DayStartHour = 0, .DayEndHour = 6}, true},
      {"not a time", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    auto got = OfKind(Analyze(Receipts({{"agent_a", "act_1", c.at}}), kNow, c.cfg), "off-hours");
    ASSERT_EQ(got.size(), c.off ? 1u : 0u);
    if (c.off) {
      // FirstSeen and LastSeen repeat the receipt's stamp text exactly as given, offset included,
      // rather than the UTC form.
      EXPECT_EQ(got[0], (Finding{"off-hours",
                                 "low",
                                 "agent_a",
                                 "activity outside business hours",
                                 1,
                                 {"rcpt_1"},
                                 c.at,
                                 c.at}));
    }
  }
}

TEST(Analyze, DenialStreak) {
  // Single-digit seconds are appended to this prefix, so d and ok take s from 0 to 9 only.
  const std::string t = "2025-03-01T10:00:0";
  struct Case {
    std::string name;
    std::vector<R> rows;
    std::vector<int64_t> counts;  // one per finding
  };
  // d builds a DENY on one action for a chosen agent, and ok builds an ALLOW for agent_a.
  auto d = [&](int s, const std::string& agent = "agent_a") {
    return R{agent, "act_x", t + std::to_string(s) + "Z", true};
  };
  auto ok = [&](int s) { return R{"agent_a", "act_x", t + std::to_string(s) + "Z"}; };
  // A streak needs three denials in a row for one agent. An ALLOW whose outcome is "denied" counts
  // as a denial, another agent's receipt in between does not break the run, and a trailing run
  // still counts.
  const std::vector<Case> cases = {
      {"three then allowed", {d(1), d(2), d(3), ok(4)}, {3}},
      {"two, allowed, two", {d(1), d(2), ok(3), d(4), d(5)}, {}},
      {"four trailing", {ok(0), d(1), d(2), d(3), d(4)}, {4}},
      {"allowed with outcome denied",
       {d(1), d(2), {"agent_a", "act_x", t + "3Z", false, "denied"}},
       {3}},
      {"another agent between does not break the run", {d(1), d(2, "agent_b"), d(3), d(4)}, {3}},
      {"unparsed created_at sorts first and counts",
       {d(3), d(4), {"agent_a", "act_x", "junk", true}},
       {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OfKind(Analyze(Receipts(c.rows), kNow, {}), "denial-streak");
    ASSERT_EQ(got.size(), c.counts.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Count, c.counts[i]);
      EXPECT_EQ(got[i].Severity, "high");
      EXPECT_EQ(got[i].Detail, "consecutive denials");
    }
  }
  // Ids: the run's first five in time order; seen stamps from its ends.
  std::vector<R> six;
  for (int s = 1; s <= 6; ++s) six.push_back(d(s));
  // A run of six reports Count 6, lists only five ids, and takes FirstSeen and LastSeen from the
  // run's first and last receipts.
  auto got = OfKind(Analyze(Receipts(six), kNow, {}), "denial-streak");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Count, 6);
  EXPECT_EQ(got[0].Receipts,
            (std::vector<std::string>{"rcpt_1", "rcpt_2", "rcpt_3", "rcpt_4", "rcpt_5"}));
  EXPECT_EQ(got[0].FirstSeen, t + "1Z");
  EXPECT_EQ(got[0].LastSeen, t + "6Z");
}

TEST(Analyze, NovelToolFollowsTimeOrderWithUnparsedFirst) {
  // Given out of order: the unparsed receipt is the agent's first, so it only records its tool.
  auto got = Analyze(Receipts({{"agent_a", "act_2", "2025-03-01T10:00:02Z"},
                               {"agent_a", "act_1", "2025-03-01T10:00:01Z"},
                               {"agent_a", "act_0", "garbage"},
                               {"agent_a", "act_1", "2025-03-01T10:00:03Z"},
                               {"agent_b", "act_9", "2025-03-01T10:00:04Z"}}),
                     kNow, {});
  auto novel = OfKind(got, "novel-tool");
  ASSERT_EQ(novel.size(), 2u);
  // The act_1 finding comes first because it is earlier in time, even though its receipt is
  // rcpt_2.
  EXPECT_EQ(novel[0], (Finding{"novel-tool",
                               "low",
                               "agent_a",
                               "first use of act_1",
                               1,
                               {"rcpt_2"},
                               "2025-03-01T10:00:01Z",
                               "2025-03-01T10:00:01Z"}));
  EXPECT_EQ(novel[1].Detail, "first use of act_2");
  EXPECT_EQ(got.size(), 2u);  // nothing else: business hours, no burst, no denials
}

}  // namespace
}  // namespace vellicor::anomaly
