#pragma once

// Behavioural signals derived from an organisation's receipt history: an agent using a tool for
// the first time, a burst of actions in a short window, activity outside business hours, and
// runs of consecutive denials. Analysis is a pure function of the receipts, the current time and
// the thresholds: it keeps no state, takes no lock and reads no clock.

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "protocol/records.h"

namespace vellicor::anomaly {

// Config holds the thresholds; a zero (or out-of-range) field selects its default.
struct Config {
  // Width of the burst window; 5 minutes when zero or negative.
  base::Duration VelocityWindow{0};
  // Receipts within one window that make a burst; 10 when below 1.
  int64_t VelocityMax = 0;
  // First hour (UTC) of business hours; 8 only when both hour fields are zero, so a start of 0
  // with a non-zero end means business hours from midnight.
  int64_t DayStartHour = 0;
  // Hour (UTC) at which business hours end; 18 when zero or negative.
  int64_t DayEndHour = 0;
  // Denials in a row that make a streak; 3 when below 1.
  int64_t DenyStreak = 0;
};

// Finding is one signal.
struct Finding {
  std::string Kind;      // "novel-tool", "velocity", "off-hours" or "denial-streak"
  std::string Severity;  // "low", "medium" or "high", fixed per kind
  std::string AgentID;
  std::string Detail;
  int64_t Count = 0;                  // receipts behind the signal
  std::vector<std::string> Receipts;  // ids of up to 5 of them
  std::string FirstSeen;              // created_at of the first receipt concerned, as stored
  std::string LastSeen;               // created_at of the last one

  friend bool operator==(const Finding&, const Finding&) = default;
};

// Analyze returns the findings over receipts: first every novel-tool finding, then velocity,
// off-hours and denial-streak findings, each detector in time order of the receipts.
//
// Receipts are ordered by created_at (RFC 3339, any offset); a receipt whose created_at does not
// parse sorts before every other and takes part only in the novel-tool and denial-streak
// detectors. Receipts created after now are left out of velocity only. A receipt counts as a
// denial when its decision is "DENY" or its result's outcome is "denied". The tool of a receipt
// is its action id, so every receipt of an agent after its first normally yields a novel-tool
// finding.
std::vector<Finding> Analyze(const std::vector<protocol::Receipt>& receipts, const base::Time& now,
                             const Config& cfg);

}  // namespace vellicor::anomaly
