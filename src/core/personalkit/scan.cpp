/*
 * Looks for text that resembles a credential or names a place on a machine, in a kit document or a
 * skill's file tree. ScanText is the core: it returns rule names for one text, from the pattern
 * table, the proposalpolicy checks and the caller's machine strings. ScanVendraPayload and
 * ScanLocalSkill feed it member by member and gather lines of the form danger:rule:where:what in a
 * Findings, which sorts them and drops duplicates. Patches are first cut down to the text they
 * bring in. Several labels give way to an index when the label itself matches, so a finding does
 * not repeat the text it reports.
 */
#include "core/personalkit/scan.h"

#include <re2/re2.h>

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>

#include "base/strutil/strutil.h"
#include "core/personalkit/revision.h"
#include "core/proposalpolicy/localpath.h"
#include "core/proposalpolicy/secrets.h"

namespace zv::personalkit {

namespace {

struct Rule {
  std::string_view name;
  // RE2 objects can be neither copied nor moved, so each sits on the heap and the vector can still
  // grow.
  std::unique_ptr<RE2> re;
  bool path_rule;  // names a place on a machine, not a secret
};

// Compiled once, on the first scan rather than at every start of zv (the
// compile costs more than all the rest of a `zv version`); the scan tests
// compile every rule, so a broken pattern fails there. Every pattern is
// regular (no back-references or look-around), so matching is linear in
// the untrusted text.
std::vector<Rule> Compile() {
  struct Row {
    std::string_view name, pattern;
    bool path_rule;
  };
  // Row order matters to callers: ScanText reports names in this order, ahead of the policy and
  // machine names.
  static constexpr Row kRows[] = {
      {"private_key", R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----)", false},
      {"aws_access_key", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", false},
      {"github_token", R"(\b(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{22,})\b)", false},
      {"slack_token", R"(\bxox[abprs]-[A-Za-z0-9-]{10,})", false},
      {"api_key", R"(\b(?:sk|rk)[-_](?:(?:live|test|proj|ant)[-_]?)?[A-Za-z0-9_-]{20,})", false},
      {"jwt", R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", false},
      {"bearer_token", R"((?i)\bbearer\s+[A-Za-z0-9._~+/-]{20,}=*)", false},
      {"password_assignment",
       R"((?i)\b(?:password|passwd|pwd|secret|api[_-]?key|access[_-]?token)\s*[:=]\s*['"]?[^\s'"<>{}$]{6,})",
       false},
      {"url_credentials", R"((?i)\b[a-z][a-z0-9+.-]*://[^/\s:@]+:[^/\s@]+@)", false},
      {"windows_path", R"((?i)(?:^|[^a-z0-9])[a-z]:(?:\\\\|\\|/)\S)", true},
      {"unc_path", R"((?:^|[\s'"(=])(?:\\\\|//)[A-Za-z0-9._-]+[\\/][A-Za-z0-9$._-]+)", true},
      {"file_url", R"((?i)\b(?:file|smb):/)", true},
      {"home_path",
       R"((?:^|[\s'"(=:])(?:/home/|/Users/|/root/|/var/folders/|/private/var/|/tmp/|/mnt/|/media/|/Volumes/|/run/user/)\S)",
       true},
  };
  std::vector<Rule> rules;
  for (const Row& row : kRows) {
    auto re = std::make_unique<RE2>(row.pattern);
    // Stopping the process is deliberate: a rule left out here would let matching text pass with
    // no sign of it.
    if (!re->ok()) {
      std::fprintf(stderr, "personalkit: scan rule %s does not compile: %s\n",
                   std::string(row.name).c_str(), re->error().c_str());
      std::abort();
    }
    rules.push_back({row.name, std::move(re), row.path_rule});
  }
  return rules;
}

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = Compile();
  return rules;
}

// A name found nowhere in the table, such as another policy rule, counts as no path rule, so
// ScanLocalSkill treats it as a secret and hides the path.
bool IsPathRule(std::string_view name) {
  if (name == kRuleMachinePath || name == proposalpolicy::kRuleLocalPath) return true;
  for (const Rule& r : Rules())
    if (r.name == name) return r.path_rule;
  return false;
}

void AddOnce(std::vector<std::string>& names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

std::string Fold(std::string_view s, bool fold) {
  return fold ? strutil::ToLower(s) : std::string(s);
}

std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The views point into text, which must outlive them. A final newline yields one more empty line
// ("a\n" gives "a" and ""), and empty text yields a single empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The two count groups of a hunk header, or nothing for another line.
std::optional<std::pair<int64_t, int64_t>> Header(std::string_view line) {
  // Each group keeps its leading comma, which is cut off before HunkCount. "@@ -3,2 +3 @@" gives 2
  // and 1, since a side without a group counts as one line.
  static const RE2 kHeader(R"(^@@ -[0-9]+(,[^ ]*)? \+[0-9]+(,[^ ]*)? @@)");
  re2::StringPiece old_piece, new_piece;
  if (!RE2::PartialMatch(line, kHeader, &old_piece, &new_piece)) return std::nullopt;
  std::string_view old_group(old_piece.data(), old_piece.size());
  std::string_view new_group(new_piece.data(), new_piece.size());
  auto count = [](std::string_view g) {
    return HunkCount(g.empty() ? std::nullopt : std::optional<std::string_view>(g.substr(1)));
  };
  return std::make_pair(count(old_group), count(new_group));
}

// Holds machine by reference, so the caller's vector must live as long as this object. The ordered
// set makes the result independent of scan order.
struct Findings {
  std::set<std::string> out;
  const std::vector<std::string>& machine;
  bool fold;

  void Scan(std::string_view text, std::string_view where, std::string_view what) {
    for (const std::string& name : ScanText(text, machine, fold))
      out.insert(fmt::format("danger:{}:{}:{}", name, where, what));
  }
  void Add(std::string_view rule, std::string_view where, std::string_view what) {
    out.insert(fmt::format("danger:{}:{}:{}", rule, where, what));
  }
  bool Fires(std::string_view text) const { return !ScanText(text, machine, fold).empty(); }
  std::vector<std::string> Sorted() const { return {out.begin(), out.end()}; }
};

}  // namespace

std::vector<std::string> ScanPolicy(std::string_view text) {
  std::vector<std::string> names = proposalpolicy::GenericSecrets(text);
  if (proposalpolicy::HasLocalPath(text)) names.emplace_back(proposalpolicy::kRuleLocalPath);
  return names;
}

// Returns each matching rule name once, whatever the number of matches; an empty result means
// nothing fired. fold ignores case for the machine strings alone, as the patterns set their own
// case handling.
std::vector<std::string> ScanText(std::string_view text, const std::vector<std::string>& machine,
                                  bool fold) {
  std::vector<std::string> names;
  for (const Rule& r : Rules())
    if (RE2::PartialMatch(text, *r.re)) AddOnce(names, r.name);
  for (const std::string& n : ScanPolicy(text)) AddOnce(names, n);
  std::string folded = Fold(text, fold);
  for (const std::string& m : machine) {
    // An empty string is found in every text and would flag everything.
    if (m.empty()) continue;
    std::string needle = Fold(m, fold);
    // The second comparison treats both slash styles as equal: the machine string C:\work also
    // matches C:/work in the text.
    if (folded.find(needle) != std::string::npos ||
        Slashed(folded).find(Slashed(needle)) != std::string::npos) {
      AddOnce(names, kRuleMachinePath);
      break;
    }
  }
  return names;
}

// A missing or empty count means one line. Trailing characters, a negative number or overflow give
// 0, so "5" is 5 and "5x" is 0.
int64_t HunkCount(std::optional<std::string_view> group) {
  if (!group) return 1;
  if (group->empty()) return 1;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(group->data(), group->data() + group->size(), n);
  if (ec != std::errc() || end != group->data() + group->size() || n < 0) return 0;
  return n;
}

// Yields added lines without their plus sign, and nonempty lines outside hunk bodies whole, such
// as file headers. Removed and context lines are left out. With "@@ -1,2 +1,2 @@", " a", "-b",
// "+c" the counts go 2/2, 1/1, 0/1, 0/0 and the result is the header line and "c".
std::vector<std::string> PatchTexts(std::string_view patch) {
  std::vector<std::string> out;
  int64_t old_left = 0, new_left = 0;
  for (std::string_view line : Lines(patch)) {
    if (old_left > 0 || new_left > 0) {
      // A wholly empty line inside a hunk stands for an empty context line, so it uses up one line
      // on both sides.
      char c = line.empty() ? ' ' : line[0];
      if (c == '+') {
        out.emplace_back(line.substr(1));
        --new_left;
      } else if (c == '-') {
        --old_left;
      } else if (c == ' ') {
        --old_left;
        // A backslash line, such as the missing-newline marker, belongs to neither side and leaves
        // the counts alone. Another unknown first character ends the hunk, and the line is kept
        // whole.
        --new_left;
      } else if (c != '\\') {
        out.emplace_back(line);
        old_left = new_left = 0;
      }
      continue;
    }
    if (auto h = Header(line)) std::tie(old_left, new_left) = *h;
    // The header line itself is kept too, because free text may follow its second @@.
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// Gives one pair per hunk, the old text and the new text, with context lines in both. Whole sides
// are needed by MultilinePassword, which compares before with after.
std::vector<std::pair<std::string, std::string>> HunkSides(std::string_view patch) {
  std::vector<std::pair<std::string, std::string>> out;
  std::optional<std::pair<std::vector<std::string_view>, std::vector<std::string_view>>> open;
  int64_t old_left = 0, new_left = 0;
  auto close = [&] {
    if (!open) return;
    out.emplace_back(strutil::Join({open->first.begin(), open->first.end()}, "\n"),
                     strutil::Join({open->second.begin(), open->second.end()}, "\n"));
    open.reset();
  };
  for (std::string_view line : Lines(patch)) {
    if (open && (old_left > 0 || new_left > 0)) {
      char c = line.empty() ? ' ' : line[0];
      std::string_view rest = line.empty() ? line : line.substr(1);
      if (c == '+') {
        open->second.push_back(rest);
        --new_left;
        continue;
      }
      if (c == '-') {
        open->first.push_back(rest);
        --old_left;
        continue;
      }
      if (c == ' ') {
        open->first.push_back(rest);
        open->second.push_back(rest);
        --old_left;
        --new_left;
        continue;
      }
      if (c == '\\') continue;
      // No continue here: the line that breaks off this hunk goes on to close it and may itself
      // open the next.
      old_left = new_left = 0;
    }
    close();
    if (auto h = Header(line)) {
      open.emplace();
      std::tie(old_left, new_left) = *h;
    }
  }
  // A hunk that runs to the end of the patch has no later line to close it.
  close();
  return out;
}

std::vector<std::string> Introduced(const skilloverlay::Op& op) {
  if (op.Kind == skilloverlay::kOpAdd || op.Kind == skilloverlay::kOpReplace) {
    Result<std::string> data = skilloverlay::DecodeContent(op.Path, op.ContentBase64);
    // Content that fails to decode is scanned in its encoded form rather than skipped.
    return {data ? *data : op.ContentBase64};
  }
  if (op.Kind == skilloverlay::kOpPatch) return PatchTexts(op.Patch);
  return {};
}

// Patches are judged hunk by hunk against their old side; added or replaced files have no earlier
// text, hence nullopt. Other kinds of op give false.
bool MultilinePassword(const skilloverlay::Op& op) {
  if (op.Kind == skilloverlay::kOpPatch) {
    for (const auto& [before, after] : HunkSides(op.Patch))
      if (!proposalpolicy::MultilinePasswordRule(before, after).empty()) return true;
    return false;
  }
  if (op.Kind == skilloverlay::kOpAdd || op.Kind == skilloverlay::kOpReplace)
    for (const std::string& text : Introduced(op))
      if (!proposalpolicy::MultilinePasswordRule(std::nullopt, text).empty()) return true;
  return false;
}

std::vector<std::string> ScanVendraPayload(const std::vector<std::string>& machine, bool fold,
                                           const VendraDocument& doc) {
  Findings f{{}, machine, fold};
  // A kit name that matches a rule is replaced by the word "kit" in the labels below.
  const std::string kit_label = f.Fires(doc.Kit) ? std::string("kit") : doc.Kit;
  f.Scan(doc.Kit, "kit", "kit");
  f.Scan(doc.LocalID, kit_label, "document");
  f.Scan(doc.Profile, kit_label, "document");
  if (doc.Parent) f.Scan(doc.Parent->Kit, kit_label, "parent");
  for (const std::string& e : doc.Exclude) f.Scan(e, kit_label, "exclude");
  for (const auto& [name, constraint] : doc.Runtimes) f.Scan(name + " " + constraint, kit_label, "runtimes");
  for (size_t i = 0; i < doc.Skills.size(); ++i) {
    const VendraEntry& e = doc.Skills[i];
    std::string index = fmt::format("skills[{}]", i);
    std::string skill = f.Fires(e.Identity) ? index : e.Identity;
    // The identity is scanned under its index, while findings in its members use the identity as
    // long as it matches no rule.
    f.Scan(e.Identity, index, index);
    for (const std::string* text : {&e.Alias, &e.Exposure, &e.Mode, &e.Base.Package, &e.Base.Version})
      f.Scan(*text, skill, "entry");
    for (size_t j = 0; j < e.Overlay.Ops.size(); ++j) {
      const skilloverlay::Op& op = e.Overlay.Ops[j];
      std::string op_index = fmt::format("ops[{}]", j);
      std::string op_label = f.Fires(op.Path) ? op_index : op.Path;
      f.Scan(op.Path, op_index, op_index);
      for (const std::string& text : Introduced(op)) f.Scan(text, skill, op_label);
      // Patch text was scanned one line at a time above, so a password spread over several lines
      // needs this separate check.
      if (MultilinePassword(op)) f.Add(proposalpolicy::kRulePassword, skill, op_label);
    }
  }
  // Machine paths in members not scanned one by one (schema, visibility,
  // digests, op kinds and modes) still show in the encoded document.
  if (Result<std::string> encoded = VendraCanonical(doc)) {
    std::string text = Fold(*encoded, fold);
    for (const std::string& m : machine) {
      if (m.empty()) continue;
      std::string needle;
      // JSON writes a backslash as two, so the machine string is doubled to match: C:\work is
      // looked up as C:\\work.
      for (char c : m) needle += c == '\\' ? std::string("\\\\") : std::string(1, c);
      if (text.find(Fold(needle, fold)) != std::string::npos)
        f.Add(kRuleMachinePath, kit_label, "document");
    }
  }
  return f.Sorted();
}

std::vector<std::string> ScanLocalSkill(std::string_view identity,
                                        const std::vector<std::string>& machine, bool fold,
                                        const skilloverlay::Tree& tree) {
  Findings f{{}, machine, fold};
  std::vector<std::string> paths = tree.Paths();
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    std::vector<std::string> names = ScanText(path, machine, fold);
    // A path that merely names a machine place stays readable in the label, but one holding a
    // secret becomes its position, so the third path turns into files[2].
    bool secret_path = std::any_of(names.begin(), names.end(),
                                   [](const std::string& n) { return !IsPathRule(n); });
    std::string part = secret_path ? fmt::format("files[{}]", i) : path;
    for (const std::string& n : names) f.Add(n, identity, part);
    // The path's own findings are already recorded, so they stand even when the tree returns no
    // data for it.
    if (const std::string* data = tree.DataRef(path)) f.Scan(*data, identity, part);
  }
  return f.Sorted();
}

}  // namespace zv::personalkit
