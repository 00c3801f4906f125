/*
 * Analyze wraps each receipt in a Parsed entry that borrows pointers and string views from the
 * caller's vector, so the receipts must outlive the call. It then stable-sorts the entries by
 * parsed time and sizes the result from counts taken in one pass. Four detectors then run in a
 * fixed order over the same sorted entries, each appending to one output vector. Velocity and
 * DenyStreak group entries per agent in order of first appearance, and their runs hold pointers
 * into the entries vector, which is never resized after sorting.
 */
#include "anomaly/anomaly.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vellicor::anomaly {

namespace {

// Caps how many receipt ids one finding lists, however many receipts it counts.
constexpr size_t kMaxIDs = 5;

// Parsed is the working form of one receipt.
struct Parsed {
  // Points into the receipts passed to Analyze; entries are only valid during that call.
  const protocol::Receipt* r = nullptr;
  base::Time at;
  // False when created_at did not parse; at is then left default and must not be read.
  bool ok = false;
  // The receipt's action id: receipts carry no tool name.
  std::string_view tool;
};

// Runs before anything divides by DenyStreak, so the reserve in Analyze never divides by zero. The
// end hour is defaulted after the start, so a start of 9 with an end of 0 gives 9 to 18.
Config WithDefaults(Config c) {
  if (c.VelocityWindow <= base::Duration::zero()) c.VelocityWindow = std::chrono::minutes(5);
  if (c.VelocityMax < 1) c.VelocityMax = 10;
  if (c.DayStartHour == 0 && c.DayEndHour == 0) c.DayStartHour = 8;
  if (c.DayEndHour <= 0) c.DayEndHour = 18;
  if (c.DenyStreak < 1) c.DenyStreak = 3;
  return c;
}

// Stamp fills the receipt ids (at most kMaxIDs) and the first and last non-empty created_at of
// the entries [first, last).
template <class It>
void Stamp(It first, It last, Finding* f) {
  // Callers in Velocity and DenyStreak overwrite FirstSeen and LastSeen afterwards with the first
  // and last entries' created_at, so here only the ids matter to them.
  for (It it = first; it != last; ++it) {
    const protocol::Receipt& r = *(*it)->r;
    if (!r.CreatedAt.empty()) {
      if (f->FirstSeen.empty()) f->FirstSeen = r.CreatedAt;
      f->LastSeen = r.CreatedAt;
    }
    if (f->Receipts.size() < kMaxIDs) f->Receipts.push_back(r.ID);
  }
}

// Every single-receipt finding is "low" with Count 1, whatever its kind.
Finding Single(const Parsed& p, const char* kind, std::string detail) {
  Finding f{kind, "low",     p.r->AgentID,   std::move(detail),
            1,    {p.r->ID}, p.r->CreatedAt, p.r->CreatedAt};
  return f;
}

// Mixes the second hash into the first in the manner of boost::hash_combine, so (a, b) and (b, a)
// usually hash apart.
struct PairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const size_t a = std::hash<std::string_view>()(p.first);
    return a ^
           (std::hash<std::string_view>()(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// NovelEntries marks each entry whose tool is new for its agent after the agent's first entry.
std::vector<bool> NovelEntries(const std::vector<Parsed>& entries, size_t* count) {
  std::vector<bool> novel(entries.size(), false);
  std::unordered_set<std::string_view> agents;
  std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash> known;
  known.reserve(entries.size());
  *count = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Parsed& p = entries[i];
    // The emplace below still runs on an agent's first entry, so its first tool is recorded as
    // known without being flagged. Example: tools x, x, y for one agent flag only the third entry.
    const bool first = agents.insert(p.r->AgentID).second;
    const bool fresh = known.emplace(p.r->AgentID, p.tool).second;
    if (!first && fresh) {
      novel[i] = true;
      ++*count;
    }
  }
  return novel;
}

void NovelTool(const std::vector<Parsed>& entries, const std::vector<bool>& novel,
               std::vector<Finding>* out) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (novel[i]) {
      out->push_back(
          Single(entries[i], "novel-tool", "first use of " + std::string(entries[i].tool)));
    }
  }
}

// Agents lists the agents of entries in order of first appearance, with each one's entries.
std::vector<std::pair<std::string_view, std::vector<const Parsed*>>> ByAgent(
    const std::vector<Parsed>& entries, bool (*keep)(const Parsed&, const base::Time&),
    const base::Time& now) {
  std::vector<std::pair<std::string_view, std::vector<const Parsed*>>> groups;
  std::unordered_map<std::string_view, size_t> index;
  for (const Parsed& p : entries) {
    if (!keep(p, now)) continue;
    // Entries arrive time-sorted, so each agent's list is in time order.
    auto [it, added] = index.try_emplace(p.r->AgentID, groups.size());
    if (added) groups.emplace_back(p.r->AgentID, std::vector<const Parsed*>{});
    groups[it->second].second.push_back(&p);
  }
  return groups;
}

void Velocity(const std::vector<Parsed>& entries, const base::Time& now, const Config& cfg,
              std::vector<Finding>* out) {
  // Unparsed receipts and receipts after now take no part in the velocity window.
  auto groups = ByAgent(
      entries, [](const Parsed& p, const base::Time& t) { return p.ok && !p.at.After(t); }, now);
  for (const auto& [agent, list] : groups) {
    size_t start = 0;
    for (size_t end = 0; end < list.size(); ++end) {
      while (list[end]->at.Sub(list[start]->at) > cfg.VelocityWindow) ++start;
      const size_t n = end - start + 1;
      if (static_cast<int64_t>(n) < cfg.VelocityMax) continue;
      Finding f{"velocity",
                "medium",
                std::string(agent),
                "burst of actions in window",
                static_cast<int64_t>(n),
                {},
                {},
                {}};
      Stamp(list.begin() + static_cast<ptrdiff_t>(start),
            list.begin() + static_cast<ptrdiff_t>(end) + 1, &f);
      f.FirstSeen = list[start]->r->CreatedAt;
      f.LastSeen = list[end]->r->CreatedAt;
      out->push_back(std::move(f));
      // Only the first window that reaches the limit is reported, so each agent yields at most one
      // velocity finding.
      break;
    }
  }
}

int UTCHour(const base::Time& t) {
  // Works on sec modulo 86400; the correction maps negative times into range, e.g. sec -3600 gives
  // 82800, hour 23.
  int64_t day = t.sec % 86400;
  if (day < 0) day += 86400;
  return static_cast<int>(day / 3600);
}

bool OffHour(const Parsed& p, const Config& cfg) {
  if (!p.ok) return false;
  const int hour = UTCHour(p.at);
  // The start hour is inside business hours and the end hour is not: with 8 and 18, 08:00 is in
  // and 18:00 is off.
  return hour < cfg.DayStartHour || hour >= cfg.DayEndHour;
}

void OffHours(const std::vector<Parsed>& entries, const Config& cfg, std::vector<Finding>* out) {
  for (const Parsed& p : entries) {
    if (OffHour(p, cfg)) out->push_back(Single(p, "off-hours", "activity outside business hours"));
  }
}

bool IsDenial(const protocol::Receipt& r) {
  return r.Decision == "DENY" || (r.Result && r.Result->Outcome == "denied");
}

// Each agent has one open run of denials. A non-denial of that agent closes the run, and another
// agent's receipts never break it. Unparsed receipts take part, at the front of the order.
void DenyStreak(const std::vector<Parsed>& entries, const Config& cfg, std::vector<Finding>* out) {
  std::vector<std::pair<std::string_view, std::vector<const Parsed*>>> runs;
  std::unordered_map<std::string_view, size_t> index;
  auto close = [&](std::string_view agent, std::vector<const Parsed*>* run) {
    if (static_cast<int64_t>(run->size()) >= cfg.DenyStreak) {
      Finding f{"denial-streak",
                "high",
                std::string(agent),
                "consecutive denials",
                static_cast<int64_t>(run->size()),
                {},
                {},
                {}};
      Stamp(run->begin(), run->end(), &f);
      f.FirstSeen = run->front()->r->CreatedAt;
      f.LastSeen = run->back()->r->CreatedAt;
      out->push_back(std::move(f));
    }
    // The run is cleared whether or not it made a finding, so a short run never carries into a
    // later one.
    run->clear();
  };
  for (const Parsed& p : entries) {
    auto [it, added] = index.try_emplace(p.r->AgentID, runs.size());
    if (added) runs.emplace_back(p.r->AgentID, std::vector<const Parsed*>{});
    auto& run = runs[it->second].second;
    if (IsDenial(*p.r)) {
      run.push_back(&p);
    } else {
      close(p.r->AgentID, &run);
    }
  }
  // Runs still open at the end of input are closed here, in order of each agent's first
  // appearance.
  for (auto& [agent, run] : runs) close(agent, &run);
}

}  // namespace

std::vector<Finding> Analyze(const std::vector<protocol::Receipt>& receipts, const base::Time& now,
                             const Config& config) {
  const Config cfg = WithDefaults(config);
  std::vector<Parsed> entries;
  entries.reserve(receipts.size());
  for (const protocol::Receipt& r : receipts) {
    Parsed p;
    p.r = &r;
    p.tool = r.ActionID;
    if (auto at = base::ParseRFC3339(r.CreatedAt)) {
      p.at = *at;
      p.ok = true;
    }
    entries.push_back(p);
  }
  // Entries with ok false compare below every parsed one, and stable_sort keeps input order among
  // them and among equal times.
  std::stable_sort(entries.begin(), entries.end(), [](const Parsed& a, const Parsed& b) {
    if (a.ok != b.ok) return !a.ok;
    return a.ok && a.at < b.at;
  });

  // The findings are counted before they are built, so the result is allocated once.
  size_t novel_count = 0, off_count = 0, denials = 0;
  const std::vector<bool> novel = NovelEntries(entries, &novel_count);
  std::unordered_set<std::string_view> agents;
  for (const Parsed& p : entries) {
    if (OffHour(p, cfg)) ++off_count;
    if (IsDenial(*p.r)) ++denials;
    agents.insert(p.r->AgentID);
  }
  std::vector<Finding> out;
  // Velocity gives at most one finding per agent, and each streak uses at least DenyStreak
  // denials, so this bounds the result.
  out.reserve(novel_count + off_count + 2 * agents.size() +
              denials / static_cast<size_t>(cfg.DenyStreak));
  NovelTool(entries, novel, &out);
  Velocity(entries, now, cfg, &out);
  OffHours(entries, cfg, &out);
  DenyStreak(entries, cfg, &out);
  return out;
}

}  // namespace vellicor::anomaly
