/*
 * Turns namespaced skill names into portable ones, rewrites the name line of a SKILL.md to match,
 * and lists planned files per skill. The rewrite locates the front matter, parses its one
 * top-level name line, converts the value and only then tests it for portability, since the colon
 * of the namespaced form would fail; a name that cannot be read or converted gives an error.
 * Separately, planned files are grouped by alias with their hash and size, and nothing is written
 * to disk.
 */
#include "adapters/framework/skills.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "adapters/framework/sha.h"
#include "base/strutil/strutil.h"

namespace zv::framework {

namespace {

constexpr std::string_view kNamespacedPrefix = "zv:";
constexpr std::string_view kPortablePrefix = "zv-";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The white space of the name-line grammar: space, tab, line feed, form
// feed and carriage return.
bool IsGrammarSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether line[i:] is <ws>* ( #.* )? up to the end.
bool RestIsTrailer(std::string_view line, size_t i) {
  while (i < line.size() && IsGrammarSpace(line[i])) ++i;
  return i == line.size() || line[i] == '#';
}

// The value of a top-level name line, or false when the line does not have
// the form
//   name: <ws>* ( "<not dquote>+" | '<not squote>+' | <not ws, not #>+ ) <ws>* ( #.* )?
// The alternatives are tried in that order, so an unbalanced quote falls
// through to the bare word.
bool ParseNameValue(std::string_view line, std::string* value) {
  size_t i = std::string_view("name:").size();
  while (i < line.size() && IsGrammarSpace(line[i])) ++i;
  if (i >= line.size()) return false;
  if (line[i] == '"' || line[i] == '\'') {
    char q = line[i];
    // The first matching quote closes the value; escapes are not understood. An empty pair ""
    // falls through to the bare word, yields the two quote characters and is later refused as not
    // portable.
    size_t close = line.find(q, i + 1);
    if (close != std::string_view::npos && close > i + 1 && RestIsTrailer(line, close + 1)) {
      *value = std::string(line.substr(i + 1, close - i - 1));
      return true;
    }
  }
  size_t start = i;
  while (i < line.size() && !IsGrammarSpace(line[i]) && line[i] != '#') ++i;
  // The line "name: my plan" fails here, because what follows "my" is neither white space nor a
  // comment.
  if (i == start || !RestIsTrailer(line, i)) return false;
  *value = std::string(line.substr(start, i - start));
  return true;
}

}  // namespace

bool IsPortableSkillName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  char prev = 0;
  for (char c : name) {
    if (c == '-') {
      if (prev == '-') return false;
    } else if (!IsLowerAlnum(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

std::string CanonicalSkillName(std::string_view name) {
  if (strutil::HasPrefix(name, kNamespacedPrefix)) {
    std::string_view rest = name.substr(kNamespacedPrefix.size());
    // "zv:plan" becomes "zv-plan", while "zv:My Plan" stays as it is and then fails the
    // portability test.
    if (IsPortableSkillName(rest)) return std::string(kPortablePrefix) + std::string(rest);
  }
  return std::string(name);
}

Result<std::string> ProjectCanonicalSkillFrontmatter(std::string_view content) {
  std::string_view bom;
  std::string_view rest = content;
  if (strutil::HasPrefix(rest, kBOM)) {
    bom = rest.substr(0, kBOM.size());
    rest.remove_prefix(kBOM.size());
  }
  std::string_view eol;
  // The opening line fixes the line ending used to find the close, split and join, so the
  // rewritten text keeps the ending it came with.
  if (strutil::HasPrefix(rest, "---\r\n")) {
    eol = "\r\n";
  } else if (strutil::HasPrefix(rest, "---\n")) {
    eol = "\n";
  } else {
    return std::string(content);
  }
  std::string_view opening = rest.substr(0, 3 + eol.size());
  std::string_view body = rest.substr(opening.size());
  // The match starts at the line ending before the closing ---, so that ending goes to tail and
  // joining the lines again needs none added.
  size_t close = body.find(std::string(eol) + "---");
  if (close == std::string_view::npos) return std::string(content);
  std::string_view front = body.substr(0, close);
  std::string_view tail = body.substr(close);  // from the closing line ending on

  std::vector<std::string> lines = strutil::Split(front, eol);
  int found = -1;
  std::string canonical;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    // An indented name belongs to another key, such as one nested under metadata, and is not the
    // skill's own.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    if (!strutil::HasPrefix(line, "name:")) continue;
    // Tested before parsing, so a second name line is refused even if it repeats the first.
    if (found >= 0) {
      return Error::New("skill frontmatter contains duplicate top-level name fields");
    }
    std::string value;
    if (!ParseNameValue(line, &value)) {
      return Error::New(
          fmt::format("skill frontmatter has unsupported name syntax {}", strutil::Quote(line)));
    }
    canonical = CanonicalSkillName(value);
    if (!IsPortableSkillName(canonical)) {
      return Error::New(
          fmt::format("skill frontmatter name {} is not portable", strutil::Quote(value)));
    }
    found = static_cast<int>(n);
  }
  if (found < 0) return Error::New("skill frontmatter is missing a top-level name field");

  std::string replacement = "name: " + canonical;
  // A line already in canonical form returns the content as it came. Otherwise the whole line is
  // replaced: name: "plan" # main becomes name: plan, without quotes or comment.
  if (lines[static_cast<size_t>(found)] == replacement) return std::string(content);
  lines[static_cast<size_t>(found)] = std::move(replacement);

  std::string out;
  // The text grows by at most one byte, the blank added when "name:plan" becomes "name: plan",
  // because "zv:" and "zv-" are equally long.
  out.reserve(content.size() + 8);
  out.append(bom);
  out.append(opening);
  out.append(strutil::Join(lines, eol));
  out.append(tail);
  return out;
}

SkillProjectionFile NewSkillProjectionFile(std::string path, std::string_view content) {
  SkillProjectionFile f;
  f.Path = std::move(path);
  f.SHA256 = SHA256Hex(content);
  f.Size = static_cast<int64_t>(content.size());
  return f;
}

std::vector<SkillProjection> BuildSkillProjections(const std::string& skills_root,
                                                   const std::string& lifecycle_dir,
                                                   const std::vector<PlannedSkillFile>& files) {
  std::map<std::string, SkillProjection> by_alias;  // byte order of alias
  for (const PlannedSkillFile& file : files) {
    // The first file of an alias creates the projection and fills its common fields; later ones
    // only add to Files.
    auto [it, created] = by_alias.try_emplace(file.Alias);
    SkillProjection& p = it->second;
    if (created) {
      p.Root = skills_root;
      p.Alias = file.Alias;
      p.LifecycleDir = lifecycle_dir;
      p.ModeClass = "100644";
      p.File = false;
    }
    std::string path = file.Path;
    std::replace(path.begin(), path.end(), '\\', '/');
    p.Files.push_back(NewSkillProjectionFile(std::move(path), file.Data));
  }
  std::vector<SkillProjection> out;
  out.reserve(by_alias.size());
  // The map iterates in alias order, which sorts the result; the entries are moved out, so
  // by_alias must not be read afterwards.
  for (auto& [alias, p] : by_alias) out.push_back(std::move(p));
  return out;
}

}  // namespace zv::framework
