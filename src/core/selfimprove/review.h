// Self-improve screening and the review state.
//
// Screen decides from the stored events which skills are worth a review:
// within the last 7 days, at each skill's latest digest (events of an
// older version of the skill are ignored), one strong problem or a weak
// one seen in at least two sessions. The review state (review.json)
// remembers which skills were suggested, under a nudge key that changes
// with the digest or the set of qualifying problems, and what the user
// decided; a suggestion is repeated only when something changed, a
// deferral ran out or thirty days passed. NudgeLine is the one line the
// session-start hook prints. Nothing here changes a skill.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/selfimprove/event.h"

namespace zv::selfimprove {

struct Reason {
  std::string Fingerprint;
  std::string SignalType;
  std::string ErrorClass;
  std::string Strength;
  int Sessions = 0;
};

struct Candidate {
  std::string Skill;
  std::string Digest;
  std::string Strength;
  std::vector<Reason> Reasons;
  std::vector<std::string> EventIDs;
  std::string SuggestedCommand;

  json::Value ToJSON() const;
};

struct Nudge {
  std::string Key;
  std::string Digest;
  std::string NudgedAt;
  std::string Runtime;
};

struct Decision {
  std::string Value;  // approved, deferred, proposed or rejected
  std::string Digest;
  std::string DecidedAt;
  std::string Until;
  std::string CandidateID;
};

struct Review {
  int SchemaVersion = 1;
  std::map<std::string, Nudge> Nudges;
  std::map<std::string, Decision> Decisions;

  // Why the candidate must not be suggested now, or "".
  std::string Suppressed(const Candidate& c, Clock::time_point now) const;
  std::vector<Candidate> Due(const std::vector<Candidate>& cands, Clock::time_point now) const;
  void MarkNudged(const std::vector<Candidate>& cands, const std::string& runtime, Clock::time_point now);
  json::Value ToJSON() const;
};

std::vector<Candidate> Screen(const std::vector<Event>& events, Clock::time_point now);
std::string NudgeKey(const Candidate& c);
std::string NudgeLine(const std::vector<Candidate>& shown, int more);

std::string ReviewPath(const std::string& home);
Result<Review> LoadReview(const std::string& home);
// Read, change and write review.json under the store lock; a change
// function's error writes nothing.
zv::Error UpdateReview(const ctx::Context& ctx, const std::string& home, Clock::time_point now,
                       const std::function<zv::Error(Review&)>& change);
void PruneReview(Review& r, Clock::time_point now);

}  // namespace zv::selfimprove
