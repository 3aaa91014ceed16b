/*
 * Decides whether a draft may become a candidate and gathers what a person should see before it is
 * applied. Gate walks the overlay's ops, takes each changed file's added lines from its diff and
 * tries the refusal rules on the path and then on the lines; a match ends the run with an error,
 * and the findings gathered so far are dropped. Otherwise the lines go on to the instruction check
 * and, for a SKILL.md, to the permission and reference checks, which look at the base and
 * candidate trees.
 */
#include "core/skillevolve/gate.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/proposalpolicy/localpath.h"
#include "core/proposalpolicy/secrets.h"
#include "core/skilloverlay/surface.h"
#include "core/skillevolve/errors.h"
#include "core/skillevolve/internal.h"

namespace zv::skillevolve {

namespace {

const RE2& LinkRE() {
  // "](", blanks, an optional "<", the target, an optional ">", an
  // optional double-quoted title, blanks, ")".
  static const RE2 re(R"re(\]\(\s*<?([^)>\s]+)>?(?:\s+"[^"]*")?\s*\))re");
  return re;
}

// The backticks must hold a path without blanks that ends in an extension of one to eight letters
// or digits: "docs/guide.md" matches, while "docs/guide" and "/etc/app.conf" do not.
const RE2& CodeRefRE() {
  static const RE2 re(R"re(`((?:\./)?[A-Za-z0-9_.-]+(?:/[A-Za-z0-9_.-]+)*\.[A-Za-z0-9]{1,8})`)re");
  return re;
}

std::string LastSegment(std::string_view path) {
  size_t p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

// "secret-" and a redactor label, underscores as hyphens.
std::string RedactorRule(const RuleCounts& counts) {
  // With several labels counted, the first in byte order names the rule, so the same draft gets
  // the same refusal: "api_key" gives "secret-api-key". If no count is above zero, the name falls
  // back to "secret-catalog".
  std::string best;
  bool found = false;
  for (const auto& [label, n] : counts)  // std::map: byte order
    if (n > 0) {
      best = label;
      found = true;
      break;
    }
  if (!found) return "secret-catalog";
  std::replace(best.begin(), best.end(), '_', '-');
  return "secret-" + best;
}

}  // namespace

// Tries the rules in a fixed order, and the first hit names the refusal even when later rules
// would match too. The secret rules see the lines joined into one text, the local path rule sees
// them one by one. No lines, or a single empty one, refuse nothing.
std::string RefusingRule(const std::vector<std::string>& lines, const TextRedactFn& redactor) {
  const std::string text = strutil::Join(lines, "\n");
  if (text.empty()) return "";
  if (auto names = proposalpolicy::GenericSecrets(text); !names.empty()) return names.front();
  for (const std::string& line : lines)
    if (proposalpolicy::HasLocalPath(line)) return "local-path";
  // An empty redactor skips this step, so a caller that wants it must stop when its redactor
  // cannot be built, as Propose does. Only the counts matter here; the redacted text is dropped.
  if (redactor) {
    auto [_, counts] = redactor(text);
    if (!counts.empty()) return RedactorRule(counts);
  }
  if (std::string label = FirstSecretShape(text); !label.empty()) return "secret-" + label;
  return "";
}

// A text diff yields its "+" lines without the sign. A binary change is read from the candidate
// tree instead and counts as added in full; a file that tree lacks yields nothing.
std::vector<std::string> AddedLines(std::string_view path, const FileDiff& diff, const skilloverlay::Tree& candidate) {
  std::vector<std::string> out;
  if (diff.Binary) {
    const std::string* d = candidate.DataRef(path);
    if (!d) return out;
    return strutil::Split(*d, "\n");
  }
  for (const std::string& line : strutil::Split(diff.Diff, "\n"))
    if (!line.empty() && line[0] == '+') out.push_back(line.substr(1));
  return out;
}

std::map<std::string, std::string> FrontmatterBlocks(std::string_view content) {
  std::string text(content);
  // A byte order mark or CRLF line ends would hide the opening "---" line, so both are normalized
  // before the search.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  text = strutil::ReplaceAll(text, "\r\n", "\n");
  std::map<std::string, std::string> out;
  if (text.rfind("---\n", 0) != 0) return out;
  // The search starts at the newline that ends the opening line, so an empty block, "---" straight
  // followed by "---", is found with end at 3. The length below tests for that, since 3 - 4 would
  // wrap to a huge size and take in the rest of the file. For "---\nname: x\n---", end is 11 and
  // the block is the 7 characters from 4.
  size_t end = text.find("\n---", 3);
  if (end == std::string::npos) return out;
  const std::string fm = text.substr(4, end >= 4 ? end - 4 : 0);
  std::string current;
  bool have = false;
  for (const std::string& line : strutil::Split(fm, "\n")) {
    size_t colon = line.find(':');
    // A key starts in the first column and has a colon after at least one character. Indented,
    // blank and "#" lines belong to the key above them, so a change in any of these changes that
    // key's value; before the first key they are dropped.
    bool starts = !line.empty() && line[0] != '\t' && line[0] != ' ' && line[0] != '#' && colon != std::string::npos &&
                  colon >= 1;
    if (starts) {
      current = std::string(strutil::TrimSpace(std::string_view(line).substr(0, colon)));
      out[current] = std::string(strutil::TrimSpace(std::string_view(line).substr(colon + 1)));
      have = true;
    } else if (have) {
      out[current] += "\n" + line;
    }
  }
  return out;
}

std::vector<std::string> FileRefs(std::string_view line) {
  std::vector<std::string> out;
  for (const Match& m : FindAll(LinkRE(), line)) {
    std::string target(m.Groups[1]);
    // Drops the fragment and query first: "guide.md#setup" is checked as "guide.md", and a bare
    // "#setup" becomes empty and is skipped with the URLs, mail links and absolute paths below.
    size_t cut = target.find_first_of("#?");
    if (cut != std::string::npos) target.resize(cut);
    if (target.empty() || target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0 ||
        target[0] == '/')
      continue;
    out.push_back(std::move(target));
  }
  for (const Match& m : FindAll(CodeRefRE(), line)) {
    std::string_view ref = m.Groups[1];
    // Two or more segments: "run.sh" alone names no place.
    std::string_view rest = ref.substr(0, 2) == "./" ? ref.substr(2) : ref;
    if (rest.find('/') == std::string_view::npos) continue;
    out.emplace_back(ref);
  }
  return out;
}

bool DirIn(std::string_view path, const skilloverlay::Tree& tree) {
  std::string prefix(path);
  // The prefix ends in exactly one slash, so "doc" does not match "docs/a.md".
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += "/";
  for (const std::string& p : tree.Paths())
    if (p.rfind(prefix, 0) == 0) return true;
  return false;
}

std::vector<Finding> SkillMDFindings(std::string_view path, const std::vector<std::string>& added,
                                     const skilloverlay::Tree& base, const skilloverlay::Tree& candidate) {
  std::vector<Finding> out;
  const std::string p(path);
  auto before = base.DataRef(path) ? FrontmatterBlocks(*base.DataRef(path)) : std::map<std::string, std::string>{};
  auto after = candidate.DataRef(path) ? FrontmatterBlocks(*candidate.DataRef(path))
                                       : std::map<std::string, std::string>{};
  // Values are compared as text. A key the base lacks counts as empty there, and a key the
  // candidate dropped gives no finding.
  for (std::string_view key : kPermissionKeys) {
    auto a = after.find(std::string(key));
    if (a == after.end()) continue;
    auto b = before.find(std::string(key));
    std::string old = b == before.end() ? std::string() : b->second;
    if (old != a->second)
      out.push_back({std::string(kRulePermissionAdded), p,
                     "frontmatter key " + std::string(key) + " was added or changed; it needs separate review"});
  }
  const std::string dir = pathx::Dir(path);
  for (const std::string& line : added)
    for (const std::string& ref : FileRefs(line)) {
      // References are relative to the SKILL.md's own directory: "../a.md" in "docs/SKILL.md"
      // resolves to "a.md", but in a top-level SKILL.md it keeps its "../" and is reported as
      // leaving the skill.
      std::string resolved = pathx::Clean(dir == "." ? ref : dir + "/" + ref);
      if (resolved == ".." || resolved.rfind("../", 0) == 0) {
        out.push_back({std::string(kRulePathUnresolved), p, "a reference leaves the skill directory"});
        continue;
      }
      if (!candidate.FindEntry(resolved) && !DirIn(resolved, candidate))
        out.push_back({std::string(kRulePathUnresolved), p, "reference " + resolved + " is not in the candidate tree"});
    }
  return out;
}

Result<std::vector<Finding>> Gate(const skilloverlay::Overlay& overlay, const TextRedactFn& redactor,
                                  const Base& base, const skilloverlay::Tree& candidate,
                                  const std::vector<FileDiff>& diffs) {
  std::vector<Finding> out;
  for (const skilloverlay::Finding& f : skilloverlay::ReviewSurface(base.Tree, candidate))
    out.push_back({f.Category, f.Path, f.Detail});
  std::map<std::string, const FileDiff*> byPath;
  for (const FileDiff& d : diffs) byPath.emplace(d.Path, &d);
  for (const skilloverlay::Op& op : overlay.Ops) {
    if (op.Kind == skilloverlay::kOpDelete) continue;
    // The path is tested before the content, and this message leaves the path out because the path
    // itself holds the match. The content refusal below can name the path, which has passed by
    // then.
    if (std::string rule = RefusingRule({op.Path}, redactor); !rule.empty())
      return MakeError(kCodeCandidateRefused, "rule " + rule +
                                                  " matched a file path of the draft; the draft must not carry "
                                                  "secrets or absolute local paths");
    std::vector<std::string> added;
    // An op without a diff leaves the list empty, and an empty list matches no refusal rule.
    if (auto it = byPath.find(op.Path); it != byPath.end()) added = AddedLines(op.Path, *it->second, candidate);
    if (std::string rule = RefusingRule(added, redactor); !rule.empty())
      return MakeError(kCodeCandidateRefused, "rule " + rule + " matched added content in " + op.Path +
                                                  "; the draft must not carry secrets or absolute local paths");
    for (const std::string& line : added)
      if (LooksLikeInstructions(line)) {
        out.push_back({std::string(kRuleInstruction), op.Path,
                       "added text reads as an instruction to an agent or to Zolvane; it changes nothing here and "
                       "needs review (best-effort check)"});
        // One finding per file is enough, however many lines match.
        break;
      }
    if (LastSegment(op.Path) == "SKILL.md")
      for (Finding& f : SkillMDFindings(op.Path, added, base.Tree, candidate)) out.push_back(std::move(f));
  }
  if (base.Shared) {
    std::string detail = "a shared skill is never overlaid";
    if (base.Fork) detail += "; apply forks it as " + base.Fork->Identity + " with alias " + base.Fork->Alias;
    out.push_back({std::string(kRuleSharedAlias), "", detail});
  }
  std::sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    return std::tie(a.Rule, a.Path, a.Detail) < std::tie(b.Rule, b.Path, b.Detail);
  });
  // Only neighbours are compared, so the sort above must come first. Repeats arise when, say, two
  // added lines name the same missing file.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace zv::skillevolve
