/*
 * Turns stored events into review suggestions and keeps the state that stops the same one from
 * coming up again. Candidates flow from Screen into Review::Due, which drops those Suppressed
 * gives a reason for; MarkNudged then stores the key that a later Due compares. UpdateReview holds
 * the store lock across load, change, prune and write. The current time is always passed in, never
 * read from a clock here.
 */
#include "core/selfimprove/review.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::selfimprove {

namespace {

constexpr auto kWindow = std::chrono::hours(24 * 7);
// Events stamped slightly ahead of now, as after a clock was set back, still count; Screen drops
// those more than an hour ahead.
constexpr auto kFuture = std::chrono::hours(1);
constexpr auto kKeep = std::chrono::hours(24 * 30);
// Applies to nudges and decisions separately, so review.json can hold up to 500 of each.
constexpr size_t kMaxEntries = 500;
constexpr size_t kMaxReviewBytes = 16777216;

// The evidence for one fingerprint within one skill. Sessions is a set, so repeats in a session
// count once, while IDs keeps an entry for every event.
struct Group {
  Reason R;
  std::set<std::string> Sessions;
  std::vector<std::string> IDs;
};

// On failure *out is left untouched, so callers must test the result before using the time.
bool Parse(const std::string& t, Clock::time_point* out) {
  auto p = timefmt::ParseRFC3339(t);
  if (!p.ok()) return false;
  *out = *p;
  return true;
}

bool IsDecisionValue(const std::string& v) {
  return v == "approved" || v == "deferred" || v == "proposed" || v == "rejected";
}

// time_of returns the stamp as text, so "oldest" means smallest string; that matches time order
// only while the stamps share one format. Each pass rescans the map and removes one entry: 502
// entries take two passes.
template <typename M, typename F>
void DropOldest(M& map, F time_of) {
  while (map.size() > kMaxEntries) {
    auto oldest = map.begin();
    for (auto it = map.begin(); it != map.end(); ++it)
      if (time_of(it->second) < time_of(oldest->second)) oldest = it;  // std::map: ties keep the smallest key
    map.erase(oldest);
  }
}

}  // namespace

json::Value Candidate::ToJSON() const {
  json::Array reasons;
  for (const Reason& r : Reasons)
    reasons.push_back(json::Value(json::Object{{"fingerprint", r.Fingerprint},
                                               {"signal_type", r.SignalType},
                                               {"error_class", r.ErrorClass},
                                               {"strength", r.Strength},
                                               {"sessions", r.Sessions}}));
  json::Array ids;
  for (const std::string& id : EventIDs) ids.emplace_back(id);
  return json::Value(json::Object{{"skill", Skill},
                                  {"digest", Digest},
                                  {"strength", Strength},
                                  {"reasons", json::Value(std::move(reasons))},
                                  {"event_ids", json::Value(std::move(ids))},
                                  {"suggested_command", SuggestedCommand}});
}

std::vector<Candidate> Screen(const std::vector<Event>& events, Clock::time_point now) {
  std::vector<Event> window;
  for (const Event& e : events) {
    Clock::time_point t;
    // Both bounds are inclusive: an event exactly seven days old stays. One whose time cannot be
    // parsed is dropped.
    if (!Parse(e.RecordedAt, &t) || t < now - kWindow || t > now + kFuture) continue;
    window.push_back(e);
  }
  SortOldestFirst(window);
  std::map<std::string, std::string> latest;
  // The window is sorted oldest first, so the last write per skill leaves its newest digest.
  // Observations take part here although the grouping below skips them, so even an observation at
  // a new digest retires the older version's problems.
  for (const Event& e : window) latest[e.Skill.ID] = e.Skill.Digest;
  std::map<std::string, std::vector<Group>> groups;  // by skill, groups in first-seen order
  for (const Event& e : window) {
    if (e.Skill.Digest != latest[e.Skill.ID] || e.Signal.Strength == "observation") continue;
    auto& gs = groups[e.Skill.ID];
    auto it = std::find_if(gs.begin(), gs.end(), [&](const Group& g) { return g.R.Fingerprint == e.Fingerprint; });
    if (it == gs.end()) {
      // Type, class and strength come from the first event with this fingerprint; later ones add
      // only their session and ID. The session count stays 0 until the groups are complete.
      gs.push_back({{e.Fingerprint, e.Signal.Type, e.Signal.ErrorClass, e.Signal.Strength, 0}, {}, {}});
      // push_back may reallocate the vector and invalidate the old iterator.
      it = gs.end() - 1;
    }
    it->Sessions.insert(e.SessionRef);
    it->IDs.push_back(e.EventID);
  }
  std::vector<Candidate> out;
  for (auto& [skill, gs] : groups) {
    Candidate c{skill, latest[skill], "weak", {}, {}, ""};
    for (Group& g : gs) {
      g.R.Sessions = static_cast<int>(g.Sessions.size());
      // A weak problem seen three times in one session has Sessions 1 and is dropped; seen once in
      // each of two sessions it qualifies. A strong one needs no second session.
      if (g.R.Strength == "weak" && g.R.Sessions < 2) continue;
      c.Reasons.push_back(g.R);
      c.EventIDs.insert(c.EventIDs.end(), g.IDs.begin(), g.IDs.end());
      if (g.R.Strength == "strong") c.Strength = "strong";
    }
    if (c.Reasons.empty()) continue;
    // Groups arrive in event order; sorting reasons and IDs makes the output independent of it.
    std::sort(c.Reasons.begin(), c.Reasons.end(),
              [](const Reason& a, const Reason& b) { return a.Fingerprint < b.Fingerprint; });
    std::sort(c.EventIDs.begin(), c.EventIDs.end());
    c.SuggestedCommand = "/zv-dogfood --skill " + skill + " --evidence " + strutil::Join(c.EventIDs, ",");
    out.push_back(std::move(c));
  }
  return out;  // std::map: by skill id
}

// Event IDs, strengths and session counts stay out of the key, so more events for a known
// fingerprint do not change it, while a new digest or another qualifying fingerprint does. Sorting
// a copy here makes the key independent of the order of Reasons.
std::string NudgeKey(const Candidate& c) {
  std::vector<std::string> fps;
  for (const Reason& r : c.Reasons) fps.push_back(r.Fingerprint);
  std::sort(fps.begin(), fps.end());
  return "nk_" + Hash16({c.Skill, c.Digest, strutil::Join(fps, ",")});
}

// more is the number of candidates the caller left out of shown. With nothing shown the line is
// empty, even when more is above zero.
std::string NudgeLine(const std::vector<Candidate>& shown, int more) {
  if (shown.empty()) return "";
  std::vector<std::string> items;
  for (const Candidate& c : shown) items.push_back(c.Skill + " (" + c.SuggestedCommand + ")");
  std::string line =
      "[zolvane self-improve] Skills with repeated problems you may offer the user to review: " + strutil::Join(items, "; ");
  if (more > 0) line += "; " + std::to_string(more) + " more in `zv skills self-improve status`";
  return line + ". Nothing changes unless the user runs it.";
}

std::string Review::Suppressed(const Candidate& c, Clock::time_point now) const {
  if (auto it = Decisions.find(c.Skill); it != Decisions.end()) {
    const Decision& d = it->second;
    // These three decisions hold only for the digest they were made at, so a changed skill can be
    // suggested again.
    if ((d.Value == "approved" || d.Value == "proposed" || d.Value == "rejected") && d.Digest == c.Digest) return d.Value;
    Clock::time_point until;
    // A deferral ignores the digest and ends at the very moment of Until. An Until that cannot be
    // parsed defers nothing.
    if (d.Value == "deferred" && Parse(d.Until, &until) && until > now) return "deferred";
  }
  if (auto it = Nudges.find(c.Skill); it != Nudges.end() && it->second.Key == NudgeKey(c)) return "nudged";
  return "";
}

std::vector<Candidate> Review::Due(const std::vector<Candidate>& cands, Clock::time_point now) const {
  std::vector<Candidate> out;
  for (const Candidate& c : cands)
    if (Suppressed(c, now).empty()) out.push_back(c);
  return out;
}

// Replaces the skill's earlier nudge in memory only; UpdateReview does the writing.
void Review::MarkNudged(const std::vector<Candidate>& cands, const std::string& runtime, Clock::time_point now) {
  for (const Candidate& c : cands) Nudges[c.Skill] = {NudgeKey(c), c.Digest, FormatTime(now), runtime};
}

json::Value Review::ToJSON() const {
  json::Object nudges, decisions;
  for (const auto& [k, n] : Nudges)
    nudges.Append(k, json::Value(json::Object{{"key", n.Key}, {"digest", n.Digest}, {"nudged_at", n.NudgedAt}, {"runtime", n.Runtime}}));
  for (const auto& [k, d] : Decisions) {
    json::Object o{{"decision", d.Value}, {"digest", d.Digest}, {"decided_at", d.DecidedAt}};
    if (!d.Until.empty()) o.Append("until", d.Until);
    if (!d.CandidateID.empty()) o.Append("candidate_id", d.CandidateID);
    decisions.Append(k, json::Value(std::move(o)));
  }
  return json::Value(json::Object{{"schema_version", SchemaVersion},
                                  {"nudges", json::Value(std::move(nudges))},
                                  {"decisions", json::Value(std::move(decisions))}});
}

std::string ReviewPath(const std::string& home) { return pathx::Join({StoreDir(home), "review.json"}); }

// A missing, oversized or undecodable file, or one with another schema version, loads as an empty
// state, which the next UpdateReview writes over. Other read failures are returned as errors, so
// UpdateReview stops before replacing a file it could not read.
Result<Review> LoadReview(const std::string& home) {
  auto data = fsutil::ReadFile(ReviewPath(home));
  if (!data.ok()) {
    if (fsutil::ErrnoOf(data.error()) == ENOENT) return Review{};
    return errors::Errorf("self-improve: read review state: {}", data.error());
  }
  if (data->size() > kMaxReviewBytes) return Review{};
  auto v = json::Decode(*data);
  if (!v.ok() || !v->is_object()) return Review{};
  int64_t sv = 0;
  const json::Value* svv = v->Get("schema_version");
  if (!svv || !svv->GetInt64(&sv) || sv != 1) return Review{};
  Review r;
  if (const json::Value* n = v->Get("nudges"))
    for (const auto& [k, e] : n->as_object())
      if (IsSkillID(k)) r.Nudges[k] = {e.GetString("key"), e.GetString("digest"), e.GetString("nudged_at"), e.GetString("runtime")};
  if (const json::Value* d = v->Get("decisions"))
    for (const auto& [k, e] : d->as_object()) {
      Decision dec{e.GetString("decision"), e.GetString("digest"), e.GetString("decided_at"), e.GetString("until"),
                   e.GetString("candidate_id")};
      // Entries with an unknown decision or an invalid skill id are skipped one by one; the rest
      // still load.
      if (IsSkillID(k) && IsDecisionValue(dec.Value)) r.Decisions[k] = dec;
    }
  return r;
}

// Expiry runs before the size cap, so entries with unparsable times are gone before DropOldest
// compares stamps.
void PruneReview(Review& r, Clock::time_point now) {
  auto cutoff = now - kKeep;
  std::erase_if(r.Nudges, [&](const auto& kv) {
    Clock::time_point t;
    return !Parse(kv.second.NudgedAt, &t) || t < cutoff;
  });
  std::erase_if(r.Decisions, [&](const auto& kv) {
    Clock::time_point t;
    if (!Parse(kv.second.DecidedAt, &t)) return true;
    // A rejection does not expire with age, though the cap of 500 can still remove it.
    return t < cutoff && kv.second.Value != "rejected";
  });
  DropOldest(r.Nudges, [](const Nudge& n) { return n.NudgedAt; });
  DropOldest(r.Decisions, [](const Decision& d) { return d.DecidedAt; });
}

zv::Error UpdateReview(const ctx::Context& ctx, const std::string& home, Clock::time_point now,
                       const std::function<zv::Error(Review&)>& change) {
  ZV_ASSIGN_OR_RETURN(auto release, LockStore(ctx, home));
  // Releases the lock on every return below, including a failed load and an error from change.
  struct Guard {
    std::function<void()> Release;
    ~Guard() { Release(); }
  } guard{release};
  ZV_ASSIGN_OR_RETURN(Review r, LoadReview(home));
  if (zv::Error err = change(r)) return err;
  // Pruning after the change makes the entries it added count towards the caps.
  PruneReview(r, now);
  std::string text = json::Encode(r.ToJSON(), {.indent = "  ", .escape_html = false, .trailing_newline = true});
  // LoadReview takes no lock itself, so the file has to be replaced as a whole, or a reader could
  // see half of it.
  if (zv::Error err = fsutil::WriteFileAtomic(ReviewPath(home), text, 0600))
    return errors::Errorf("self-improve: write review state: {}", err);
  return {};
}

}  // namespace zv::selfimprove
