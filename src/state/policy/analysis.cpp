/*
 * Judges a policy document's rules against each other and against the project's files. Analyze
 * loads the document, then hands its rules to DetectConflicts, which puts each unordered pair
 * through PairConflict, and to DetectStaleness, which looks at the files on disk. The two passes
 * share no state and neither changes the rules. A load failure ends Analyze before either runs,
 * with the error stored in the result. What the passes find is returned as data, and the JSON
 * helpers render single findings.
 */
#include "state/policy/analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/regular.h"
#include "state/policy/pattern.h"

namespace zv::policy {
namespace {

// An empty list on either side yields false, so a rule without patterns of the compared sort
// overlaps with nothing.
bool AnyIntersect(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& x : a)
    for (const std::string& y : b)
      if (PatternsIntersect(x, y)) return true;
  return false;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The command-pair rules, the first hit deciding.
std::optional<std::string> CommandConflict(const Rule& a, const Rule& b) {
  // Executables are compared as exact strings, not as patterns. The sort below keeps the message
  // independent of the order in a's list.
  std::vector<std::string> shared;
  for (const std::string& e : a.Executables)
    if (Contains(b.Executables, e)) shared.push_back(e);
  std::sort(shared.begin(), shared.end());
  std::string aa = a.EffectiveAction();
  std::string ba = b.EffectiveAction();
  if (!shared.empty() && aa != ba) {
    return fmt::format("both answer for {}: {} says {}, {} says {}", strutil::Join(shared, ", "),
                       a.ID, aa, b.ID, ba);
  }
  if (!shared.empty() && aa == "rewrite" && ba == "rewrite" && a.RewriteTo != b.RewriteTo) {
    return fmt::format("both rewrite {}, to {} and to {}", strutil::Join(shared, ", "),
                       a.RewriteTo, b.RewriteTo);
  }
  // Chains need no shared executable: if a rewrites npm to pnpm and b lists pnpm, the replacement
  // is itself a command b answers for. The second turn swaps the roles to catch b rewriting into
  // a's list.
  for (int turn = 0; turn < 2; ++turn) {
    const Rule& x = turn == 0 ? a : b;
    const Rule& y = turn == 0 ? b : a;
    if (x.EffectiveAction() == "rewrite" && !x.RewriteTo.empty() &&
        Contains(y.Executables, x.RewriteTo)) {
      return fmt::format("{} rewrites to {}, which {} answers for with {}", x.ID, x.RewriteTo,
                         y.ID, y.EffectiveAction());
    }
  }
  return std::nullopt;
}

// The arguments are not interchangeable: check is the rule that demands checks, cls the diff class
// that waives them. PairConflict swaps its own arguments where needed to keep this.
std::optional<std::string> CheckSkipConflict(const Rule& check, const Rule& cls) {
  if (!AnyIntersect(check.WhenChanged, cls.WhenAllChanged)) return std::nullopt;
  std::vector<std::string> shared;
  // Checks of {lint, test, lint} against SkipChecks of {lint, vet} leave just lint; the second
  // test drops the repeat so the message names it once.
  for (const std::string& c : check.Checks)
    if (Contains(cls.SkipChecks, c) && !Contains(shared, c)) shared.push_back(c);
  if (shared.empty()) return std::nullopt;
  std::sort(shared.begin(), shared.end());
  return fmt::format("{} requires {} for a diff {} says may skip it", check.ID,
                     strutil::Join(shared, ", "), cls.ID);
}

// Gives at most one reason per pair. Combinations not listed here, such as a command beside a
// protected path or two diff classes, count as free of conflict.
std::optional<std::string> PairConflict(const Rule& a, const Rule& b) {
  const std::string& ak = a.Kind;
  const std::string& bk = b.Kind;
  if (ak == kKindProtectedPath && bk == kKindProtectedPath) {
    if (a.EffectiveAction() != b.EffectiveAction() && AnyIntersect(a.Paths, b.Paths)) {
      return fmt::format("both describe a path they disagree about: {} says {}, {} says {}", a.ID,
                         a.EffectiveAction(), b.ID, b.EffectiveAction());
    }
    return std::nullopt;
  }
  if (ak == kKindRequiredCheck && bk == kKindRequiredCheck) {
    if (a.EffectiveAction() != b.EffectiveAction() && AnyIntersect(a.WhenChanged, b.WhenChanged)) {
      return fmt::format("both fire on a diff they disagree about: {} says {}, {} says {}", a.ID,
                         a.EffectiveAction(), b.ID, b.EffectiveAction());
    }
    return std::nullopt;
  }
  if (ak == kKindRequiredCheck && bk == kKindDiffClass) return CheckSkipConflict(a, b);
  if (ak == kKindDiffClass && bk == kKindRequiredCheck) return CheckSkipConflict(b, a);
  if (ak == kKindCommand && bk == kKindCommand) return CommandConflict(a, b);
  return std::nullopt;
}

// The leading segments before the first one holding a wildcard.
std::string FixedPart(const std::string& pattern) {
  std::string norm = NormalizePath(pattern);
  std::string out;
  for (std::string_view seg : SplitSegments(norm)) {
    if (seg.find_first_of("*?") != std::string_view::npos) break;
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

}  // namespace

std::string DocumentPath(const std::string& dir) { return dir + "/.zolvane/policy.yaml"; }

std::vector<Conflict> DetectConflicts(const std::vector<Rule>& rules) {
  std::vector<Conflict> out;
  // j starts past i, so a pair is judged once and no rule meets itself; three rules make the pairs
  // 0-1, 0-2 and 1-2.
  for (size_t i = 0; i < rules.size(); ++i) {
    for (size_t j = i + 1; j < rules.size(); ++j) {
      auto detail = PairConflict(rules[i], rules[j]);
      if (!detail) continue;
      Conflict c;
      const Rule* first = &rules[i];
      const Rule* second = &rules[j];
      // Only the pointers swap. Kinds is filled through the same pointers, so it follows the ids,
      // while detail was already worded in document order.
      if (second->ID < first->ID) std::swap(first, second);
      c.Rules = {first->ID, second->ID};
      c.Kinds = {first->Kind, second->Kind};
      c.Detail = std::move(*detail);
      out.push_back(std::move(c));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Conflict& a, const Conflict& b) {
    if (a.Rules[0] != b.Rules[0]) return a.Rules[0] < b.Rules[0];
    return a.Rules[1] < b.Rules[1];
  });
  return out;
}

// Findings come out in rule order, and one rule can yield two: a protected path with nothing
// behind it and, if the rule was compiled, a source that has drifted.
std::vector<Staleness> DetectStaleness(const std::string& dir, const std::vector<Rule>& rules) {
  std::vector<Staleness> out;
  struct FileLook {
    bool Failed = false;
    std::vector<std::string> Lines;
  };
  // Remembers each source file for the length of this call, failures included, so many rules
  // compiled from one file cost a single read.
  std::map<std::string, FileLook> files;
  for (const Rule& r : rules) {
    if (r.Kind == kKindProtectedPath) {
      std::vector<std::string> absent;
      for (const std::string& p : r.Paths) {
        std::string fixed = FixedPart(p);
        // A pattern that opens with a wildcard names no fixed place, so there is nothing to look
        // for.
        if (fixed.empty()) continue;
        ProjectPathResult at = ProjectPath(dir, fixed);
        if (!at.Inside || !fsutil::Stat(at.Path).ok()) absent.push_back(p);
      }
      if (!absent.empty()) {
        out.push_back({r.ID, std::string(kStaleTargetAbsent),
                       fmt::format("nothing exists at the fixed part of {}",
                                   strutil::Join(absent, ", "))});
      }
    }
    if (r.Source.Origin != kOriginCompiled) continue;
    const std::string& file = r.Source.File;
    auto it = files.find(file);
    if (it != files.end()) {
      if (it->second.Failed) {
        out.push_back({r.ID, std::string(kStaleSourceMissing),
                       fmt::format("{} is no longer readable", file)});
        continue;
      }
    } else {
      FileLook look;
      ProjectPathResult at = ProjectPath(dir, file);
      if (!at.Inside) {
        look.Failed = true;
        files.emplace(file, look);
        out.push_back({r.ID, std::string(kStaleSourceMissing),
                       fmt::format("{} names a path outside the project", file)});
        continue;
      }
      auto text = fsutil::ReadRegularNoFollow(at.Path, kMaxInstructionFile);
      if (!text.ok()) {
        look.Failed = true;
        files.emplace(file, look);
        out.push_back({r.ID, std::string(kStaleSourceMissing),
                       fmt::format("{} is no longer readable", file)});
        continue;
      }
      // Has to cut the text just as Compile does, at newlines, because the stored digests were
      // taken line by line.
      look.Lines = strutil::Split(text.value(), "\n");
      it = files.emplace(file, std::move(look)).first;
    }
    const std::vector<std::string>& lines = it->second.Lines;
    bool current = false;
    // Line counts from 1, so the range is checked before 1 is subtracted; a recorded line past the
    // end of a shortened file falls through to the scan.
    if (r.Source.Line >= 1 && static_cast<size_t>(r.Source.Line) <= lines.size()) {
      current = DigestSpan(lines[r.Source.Line - 1]) == r.Source.Digest;
    }
    for (size_t i = 0; !current && i < lines.size(); ++i) {
      current = DigestSpan(lines[i]) == r.Source.Digest;
    }
    if (!current) {
      out.push_back({r.ID, std::string(kStaleSourceChanged),
                     fmt::format("{}:{} no longer states the instruction this rule was compiled from",
                                 file, r.Source.Line)});
    }
  }
  return out;
}

Analysis Analyze(const std::string& dir) {
  Analysis a;
  a.Set.Path = DocumentPath(dir);
  auto doc = LoadDocument(a.Set.Path);
  if (!doc.ok()) {
    a.Err = doc.error();
    return a;
  }
  a.Set.Document = std::move(doc).value();
  a.Set.Conflicts = DetectConflicts(a.Set.Document.Rules);
  a.Set.Staleness = DetectStaleness(dir, a.Set.Document.Rules);
  // Set last, so true means the document, conflicts and staleness are all filled in.
  a.Set.Loaded = true;
  return a;
}

json::Value ConflictToJSON(const Conflict& c) {
  json::Object o;
  json::Array rules;
  for (const std::string& r : c.Rules) rules.push_back(json::Value(r));
  json::Array kinds;
  for (const std::string& k : c.Kinds) kinds.push_back(json::Value(k));
  o.Set("rules", json::Value(std::move(rules)));
  o.Set("kinds", json::Value(std::move(kinds)));
  o.Set("detail", json::Value(c.Detail));
  return json::Value(std::move(o));
}

// Informational is not written out; a reader has to derive it from state.
json::Value StalenessToJSON(const Staleness& s) {
  json::Object o;
  o.Set("rule", json::Value(s.Rule));
  o.Set("state", json::Value(s.State));
  o.Set("detail", json::Value(s.Detail));
  return json::Value(std::move(o));
}

}  // namespace zv::policy
