/*
 * Decides one request against an analyzed rule set and renders the decision as JSON. Evaluate
 * first refuses sets that are not loaded or have conflicts, then folds the request's paths and
 * tests each rule in document order, gathering matches, check requirements and skips. The outcome
 * is settled afterwards in a fixed order: agreement between path and command actions, unmet
 * checks, the bypass, and last the explanation, which describes the final state. Apart from the
 * bypass environment variable, the result depends on the arguments alone.
 */
#include "state/policy/evaluate.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "state/policy/pattern.h"

namespace zv::policy {
namespace {

std::string Ids(const std::vector<Match>& matches, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i) out += sep;
    out += matches[i].Rule;
  }
  return out;
}

bool BypassSet() {
  std::optional<std::string> v = env::Lookup(kBypassEnv);
  return v && (*v == "1" || *v == "true");
}

// The first pattern of the list that the path matches, or nullptr.
const std::string* FirstMatching(const std::vector<std::string>& patterns, const std::string& path) {
  // List order decides which pattern is reported when several match. The pointer refers into the
  // caller's list and is valid as long as that list is.
  for (const std::string& p : patterns)
    if (MatchPath(p, path)) return &p;
  return nullptr;
}

// Reduces the first word to its last path segment, so "/usr/bin/git" is matched as "git". Empty
// arguments give an empty name, which matches no command rule.
std::string ProgramName(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  std::string norm = NormalizePath(argv[0]);
  size_t slash = norm.rfind('/');
  return slash == std::string::npos ? norm : norm.substr(slash + 1);
}

// Whether the rule matches, and what matched.
std::optional<std::string> MatchRule(const Rule& r, const std::string& path,
                                     const std::vector<std::string>& changed,
                                     const std::string& program) {
  // The returned text is what the explanation shows, and it differs by kind: the pattern for a
  // protected path, the program for a command, the first matching changed path for a required
  // check, and a count for a diff class.
  if (r.Kind == kKindProtectedPath) {
    if (path.empty()) return std::nullopt;
    if (const std::string* p = FirstMatching(r.Paths, path)) return *p;
    return std::nullopt;
  }
  if (r.Kind == kKindCommand) {
    if (program.empty()) return std::nullopt;
    if (std::find(r.Executables.begin(), r.Executables.end(), program) != r.Executables.end())
      return program;
    return std::nullopt;
  }
  if (r.Kind == kKindRequiredCheck) {
    // One matching path is enough here, while a diff class below needs all of them to match.
    for (const std::string& c : changed)
      if (FirstMatching(r.WhenChanged, c) != nullptr) return c;
    return std::nullopt;
  }
  if (r.Kind == kKindDiffClass) {
    // Without this test the loop below would pass with nothing to check, and a diff class would
    // match an operation that has no diff.
    if (changed.empty()) return std::nullopt;
    for (const std::string& c : changed)
      if (FirstMatching(r.WhenAllChanged, c) == nullptr) return std::nullopt;
    return fmt::format("all {} changed paths", changed.size());
  }
  // An unknown kind matches nothing.
  return std::nullopt;
}

// Sorts by check and drops repeats of the same check and rule pair, keeping the first. Two rules
// that name the same check both stay, in document order because the sort is stable. Works for
// CheckRequirement and CheckSkip, which both have these two fields.
template <typename T>
void SortUnique(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.Check < b.Check; });
  std::vector<T> out;
  for (T& item : items) {
    bool dup = std::any_of(out.begin(), out.end(), [&](const T& o) {
      return o.Check == item.Check && o.Rule == item.Rule;
    });
    if (!dup) out.push_back(std::move(item));
  }
  items = std::move(out);
}

}  // namespace

std::string FoldPath(std::string_view path) {
  std::string norm = NormalizePath(path);
  bool absolute = !norm.empty() && norm[0] == '/';
  std::vector<std::string> parts;
  for (std::string_view seg : SplitSegments(norm)) {
    if (seg == "..") {
      // A ".." cancels the segment before it, unless that is itself a kept "..". So "a/../../b"
      // gives "../b", while the absolute "/../b" gives "/b", since nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.emplace_back("..");
      }
      continue;
    }
    parts.emplace_back(seg);
  }
  std::string out = absolute ? "/" : "";
  out += strutil::Join(parts, "/");
  return out;
}

// The two gates at the top return before any rule is tested and before the bypass is read, so the
// bypass cannot turn a refused set into "allow".
Decision Evaluate(const Set& set, const Request& req) {
  Decision d;
  if (!set.Loaded) {
    d.Outcome = "error";
    d.Reason = "document_not_loaded";
    d.Explanation =
        "the policy document was not loaded; a set that did not come from a successful Analyze "
        "cannot agree to anything";
    return d;
  }
  if (!set.Conflicts.empty()) {
    d.Outcome = "error";
    d.Reason = "document_conflict";
    d.Conflicts = set.Conflicts;
    std::string parts;
    for (size_t i = 0; i < set.Conflicts.size(); ++i) {
      const Conflict& c = set.Conflicts[i];
      if (i) parts += "; ";
      parts += fmt::format("{} and {}: {}", c.Rules[0], c.Rules[1], c.Detail);
    }
    d.Explanation = "the policy document was not loaded because its rules conflict — " + parts;
    return d;
  }

  // Keeps one staleness entry per rule. The first entry that is not informational wins, even if an
  // informational one came earlier, so a real drift is not hidden. The pointers refer into the
  // set, which outlives this call.
  std::map<std::string, const Staleness*> stale;
  for (const Staleness& s : set.Staleness) {
    auto it = stale.find(s.Rule);
    if (it == stale.end()) {
      stale.emplace(s.Rule, &s);
    } else if (it->second->Informational()) {
      it->second = &s;
    }
  }

  std::string path = req.Path.empty() ? std::string() : FoldPath(req.Path);
  std::vector<std::string> changed;
  changed.reserve(req.Changed.size());
  for (const std::string& c : req.Changed) changed.push_back(FoldPath(c));
  std::string program = ProgramName(req.Argv);

  // Holds the distinct actions of matching path and command rules. Two rules that both say "warn"
  // add one entry and so do not count as a disagreement.
  std::vector<std::string> actions;
  const Match* rewriting = nullptr;
  // The index is kept because later additions to d.Matches may move its elements and leave the
  // pointer dangling; the pointer is taken again from the index after the loop.
  size_t rewriting_index = 0;
  std::string rewrite;
  for (const Rule& r : set.Document.Rules) {
    auto matched = MatchRule(r, path, changed, program);
    if (!matched) continue;
    Match m;
    m.Rule = r.ID;
    m.Kind = r.Kind;
    m.Action = r.EffectiveAction();
    m.Reason = r.Reason;
    m.Matched = *matched;
    m.Origin = r.Source.Origin;
    // Compiled rules point at their sentence, for example "AGENTS.md:12". Declared rules have no
    // such place and leave Source empty.
    if (r.Source.Origin == kOriginCompiled && !r.Source.File.empty()) {
      m.Source = fmt::format("{}:{}", r.Source.File, r.Source.Line);
    }
    if (auto it = stale.find(r.ID); it != stale.end() && !it->second->Informational()) {
      m.Stale = true;
      m.StaleWhy = it->second->Detail;
    }
    d.Matches.push_back(m);
    // Check rules and diff classes stay out of the agreement test; they affect the result through
    // the required and skippable lists instead.
    if (r.Kind == kKindProtectedPath || r.Kind == kKindCommand) {
      if (std::find(actions.begin(), actions.end(), m.Action) == actions.end())
        actions.push_back(m.Action);
      if (m.Action == "rewrite") {
        // Clearing first means the last matching rewrite rule supplies both the command and the
        // rule named in the explanation. The program word is replaced and the other arguments are
        // kept: "npm install x" with RewriteTo "pnpm" becomes "pnpm install x".
        rewrite.clear();
        if (!req.Argv.empty() && !r.RewriteTo.empty()) {
          std::vector<std::string> words = {r.RewriteTo};
          words.insert(words.end(), req.Argv.begin() + 1, req.Argv.end());
          rewrite = strutil::Join(words, " ");
        }
        rewriting_index = d.Matches.size() - 1;
        rewriting = &d.Matches.back();
      }
    }
    if (!changed.empty()) {
      if (r.Kind == kKindRequiredCheck) {
        for (const std::string& c : r.Checks) {
          // A check counts as run when its name equals an entry in Ran exactly.
          bool ran = std::find(req.Ran.begin(), req.Ran.end(), c) != req.Ran.end();
          d.Required.push_back({c, r.ID, r.EffectiveAction(), ran});
        }
      } else if (r.Kind == kKindDiffClass) {
        for (const std::string& c : r.SkipChecks) d.Skippable.push_back({c, r.ID});
      }
    }
  }
  // From here on d.Matches no longer grows, so this pointer stays valid until the explanation uses
  // it.
  if (rewriting != nullptr) rewriting = &d.Matches[rewriting_index];
  SortUnique(d.Required);
  SortUnique(d.Skippable);

  // Returns before unmet checks and the bypass are considered, so neither can hide the
  // disagreement. One rule saying "warn" and another "block" for the same input ends here.
  if (actions.size() >= 2) {
    d.Outcome = "error";
    d.Reason = "ambiguous_match";
    d.Explanation = fmt::format(
        "{} disagree about this input ({}) and the engine applies no precedence between them",
        Ids(d.Matches, " and "), strutil::Join(actions, " vs "));
    return d;
  }
  if (actions.size() == 1) {
    // Any action other than "block" or "rewrite" is treated as "warn".
    d.Outcome = actions[0] == "block" ? "block" : actions[0] == "rewrite" ? "rewrite" : "warn";
    d.Reason = "matched_rule";
    if (d.Outcome == "rewrite") d.Rewrite = rewrite;
  } else {
    d.Outcome = "allow";
    d.Reason = "no_matching_rule";
  }
  // Satisfied checks change nothing. An unmet check with "block" overrides any outcome so far,
  // while any other unmet check lifts "allow" to "warn" and leaves "warn", "rewrite" and "block"
  // as they are.
  for (const CheckRequirement& c : d.Required) {
    if (c.Satisfied) continue;
    if (c.Action == "block") {
      d.Outcome = "block";
      d.Reason = "matched_rule";
    } else if (d.Outcome == "allow") {
      d.Outcome = "warn";
      d.Reason = "matched_rule";
    }
  }
  // Runs after the outcome is final so that it covers unmet checks too. The matches are copied to
  // Suppressed to record what was set aside, and the rewrite is cleared because the original
  // command now stands.
  if (req.AllowBypass && BypassSet() &&
      (d.Outcome == "block" || d.Outcome == "warn" || d.Outcome == "rewrite")) {
    d.Bypassed = true;
    d.Suppressed = d.Matches;
    d.Outcome = "allow";
    d.Reason = "bypassed";
    d.Rewrite.clear();
  }

  // Must be tested before "allow", because a bypassed decision carries that outcome too and would
  // otherwise be explained as having no objection.
  if (d.Bypassed) {
    d.Explanation = fmt::format("{} is set; {} would otherwise have applied", kBypassEnv,
                                Ids(d.Suppressed, ", "));
  } else if (d.Outcome == "allow") {
    // An allowed operation can still have matches, such as a diff class or a required check that
    // was run.
    d.Explanation = d.Matches.empty() ? "no rule describes this operation"
                                      : Ids(d.Matches, ", ") + " matched without objecting";
  } else if (d.Outcome == "rewrite") {
    // The outcome is "rewrite" only when a matching rule had that action, and that rule also set
    // the pointer, so it is not null here.
    d.Explanation = fmt::format("{} asks for {} instead: {}", rewriting->Rule,
                                strutil::Quote(d.Rewrite), rewriting->Reason);
  } else {
    // Covers "warn" and "block". Every match is listed, including ones that did not decide the
    // outcome, followed by each unmet check.
    std::vector<std::string> parts;
    for (const Match& m : d.Matches) {
      std::string part = fmt::format("{} ({}): {}", m.Rule, m.Matched, m.Reason);
      if (!m.Source.empty()) part += fmt::format(" [from {}]", m.Source);
      if (m.Stale) part += fmt::format(" [provenance drifted: {}]", m.StaleWhy);
      parts.push_back(std::move(part));
    }
    for (const CheckRequirement& c : d.Required) {
      if (c.Satisfied) continue;
      parts.push_back(fmt::format("{} requires {}, which the caller did not report running", c.Rule,
                                  strutil::Quote(c.Check)));
    }
    d.Explanation = strutil::Join(parts, "; ");
  }
  return d;
}

// The stale flag is written even when false; source and stale_reason appear only when they have
// text.
json::Value MatchToJSON(const Match& m) {
  json::Object o;
  o.Set("rule", json::Value(m.Rule));
  o.Set("kind", json::Value(m.Kind));
  o.Set("action", json::Value(m.Action));
  o.Set("reason", json::Value(m.Reason));
  o.Set("matched", json::Value(m.Matched));
  o.Set("origin", json::Value(m.Origin));
  if (!m.Source.empty()) o.Set("source", json::Value(m.Source));
  o.Set("stale", json::Value(m.Stale));
  if (!m.StaleWhy.empty()) o.Set("stale_reason", json::Value(m.StaleWhy));
  return json::Value(std::move(o));
}

// Readers can count on outcome, reason, explanation, matches and bypassed being present, with
// matches as an empty array when no rule matched. The other keys are left out when there is
// nothing to report.
json::Value DecisionToJSON(const Decision& d) {
  json::Object o;
  o.Set("outcome", json::Value(d.Outcome));
  o.Set("reason", json::Value(d.Reason));
  o.Set("explanation", json::Value(d.Explanation));
  json::Array matches;
  for (const Match& m : d.Matches) matches.push_back(MatchToJSON(m));
  o.Set("matches", json::Value(std::move(matches)));
  if (!d.Rewrite.empty()) o.Set("rewrite", json::Value(d.Rewrite));
  if (!d.Required.empty()) {
    json::Array a;
    for (const CheckRequirement& c : d.Required) {
      json::Object r;
      r.Set("check", json::Value(c.Check));
      r.Set("rule", json::Value(c.Rule));
      r.Set("action", json::Value(c.Action));
      r.Set("satisfied", json::Value(c.Satisfied));
      a.push_back(json::Value(std::move(r)));
    }
    o.Set("required_checks", json::Value(std::move(a)));
  }
  if (!d.Skippable.empty()) {
    json::Array a;
    for (const CheckSkip& c : d.Skippable) {
      json::Object r;
      r.Set("check", json::Value(c.Check));
      r.Set("rule", json::Value(c.Rule));
      a.push_back(json::Value(std::move(r)));
    }
    o.Set("skippable_checks", json::Value(std::move(a)));
  }
  if (!d.Conflicts.empty()) {
    json::Array a;
    for (const Conflict& c : d.Conflicts) a.push_back(ConflictToJSON(c));
    o.Set("conflicts", json::Value(std::move(a)));
  }
  o.Set("bypassed", json::Value(d.Bypassed));
  if (!d.Suppressed.empty()) {
    json::Array a;
    for (const Match& m : d.Suppressed) a.push_back(MatchToJSON(m));
    o.Set("suppressed", json::Value(std::move(a)));
  }
  return json::Value(std::move(o));
}

}  // namespace zv::policy
