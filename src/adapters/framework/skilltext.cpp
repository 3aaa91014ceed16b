#include "adapters/framework/skilltext.h"

#include "adapters/hookrefs/manifest.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "platform/projectroot/repository.h"

namespace zv::framework {
namespace {

constexpr std::string_view kRoot = hookrefs::kPluginRootToken;
constexpr std::string_view kSkillsAfterRoot = "/skills/";

std::string Slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// A folder as one word of a shell line, as the model runs the text: quoted
// when a blank or a shell character in it would split or expand it.
std::string ShellWord(const std::string& path) {
  if (path.find_first_of(" \t\r\n\\\"'`$&|;<>()[]{}*?!#~") == std::string::npos) return path;
  return "'" + strutil::ReplaceAll(path, "'", "'\\''") + "'";
}

bool SkillNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

std::string RootBase(const SkillTextPlace& place) {
  if (place.projectDir.empty()) return ShellWord(Slashes(place.runtimeRoot));
  auto rel = pathx::Rel(pathx::Clean(place.projectDir), pathx::Clean(place.runtimeRoot));
  // The runtime sets its project variable for hooks, not for the shell its
  // model runs, which starts in the project folder: the text falls back to
  // that folder, and stays one word whatever blanks either holds.
  std::string base = place.projectDirVariable;
  if (strutil::HasPrefix(base, "${") && strutil::HasSuffix(base, "}"))
    base = base.substr(0, base.size() - 1) + ":-$PWD}";
  if (ShellWord(Slashes(place.projectDir)) != Slashes(place.projectDir))
    base = "\"" + base + "\"";
  if (rel.ok() && *rel != ".") base += "/" + Slashes(*rel);
  return base;
}

// The skill folder's path from the project root word.
std::string FromProjectRoot(const SkillTextPlace& place, std::string_view folder) {
  auto rel = pathx::Rel(pathx::Clean(place.projectDir), pathx::Clean(place.skillsRoot));
  std::string out = place.projectRootWord;
  if (rel.ok() && *rel != ".") out += "/" + Slashes(*rel);
  return out + "/" + std::string(folder);
}

bool RootedInProject(const SkillTextPlace& place) {
  return !place.projectDir.empty() && !place.projectRootWord.empty();
}

// The text with every scripts/ path that stands as a word of its own (at
// the start of a line, after a blank or an opening backquote, with or
// without a leading ./) written from the project root word, or globally
// from the skill folder's absolute path. A path inside a link target or
// another path is left alone.
std::string OwnScriptPaths(const SkillTextPlace& place, std::string_view own_folder,
                           std::string_view text) {
  constexpr std::string_view kScripts = "scripts/";
  const std::string base =
      (place.projectDir.empty()
           ? ShellWord(Slashes(pathx::Join({place.skillsRoot, std::string(own_folder)})))
           : FromProjectRoot(place, own_folder)) +
      "/";
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(kScripts); at != std::string_view::npos;
       at = text.find(kScripts, at + kScripts.size())) {
    size_t start = at;
    if (start >= 2 && text.substr(start - 2, 2) == "./") start -= 2;
    const char before = start == 0 ? '\n' : text[start - 1];
    if (before != '\n' && before != ' ' && before != '\t' && before != '`') continue;
    out.append(text.substr(from, start - from));
    out += base;
    from = at;
  }
  out.append(text.substr(from));
  return out;
}

std::string SkillFolders(const SkillTextPlace& place, std::string_view own_folder,
                         std::string_view text) {
  std::string out;
  size_t from = 0;
  const std::string lead = std::string(kRoot) + std::string(kSkillsAfterRoot);
  for (size_t at = text.find(lead); at != std::string_view::npos; at = text.find(lead, from)) {
    const size_t name_at = at + lead.size();
    size_t end = name_at;
    while (end < text.size() && SkillNameChar(text[end])) ++end;
    // A sentence's full stop after the name is not part of it.
    while (end > name_at && text[end - 1] == '.') --end;
    auto folder = place.folders.find(std::string(text.substr(name_at, end - name_at)));
    if (folder == place.folders.end()) {
      out.append(text.substr(from, name_at - from));
      from = name_at;
      continue;
    }
    out.append(text.substr(from, at - from));
    from = end;
    if (RootedInProject(place)) {
      out += FromProjectRoot(place, folder->second);
      continue;
    }
    if (!place.projectDir.empty() && folder->second == own_folder) {
      // The file's own skill: a path relative to its folder.
      if (from < text.size() && text[from] == '/')
        ++from;
      else
        out += '.';
      continue;
    }
    if (place.projectDir.empty())
      out += ShellWord(Slashes(pathx::Join({place.skillsRoot, folder->second})));
    else
      out += "../" + folder->second;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

SkillTextPlace SkillTextPlaceFor(const runtimeinfo::Descriptor& row, std::string project_dir,
                                 std::string runtime_root, std::string skills_root) {
  SkillTextPlace place;
  place.form = row.skill_text;
  place.projectDirVariable = std::string(row.project_dir_variable);
  place.projectRootWord = std::string(row.skill_project_root_word);
  place.projectDir = std::move(project_dir);
  place.runtimeRoot = std::move(runtime_root);
  place.skillsRoot = std::move(skills_root);
  // The root word finds the repository's top folder; an install into a
  // folder below it, or outside any repository, is named by its own path.
  if (ProjectRootNamedByPath(place))
    place.projectRootWord = ShellWord(Slashes(pathx::Clean(place.projectDir)));
  return place;
}

bool ProjectRootNamedByPath(const SkillTextPlace& place) {
  if (place.projectRootWord.empty() || place.projectDir.empty()) return false;
  const std::string dir = pathx::Clean(place.projectDir);
  return projectroot::RepositoryRoot(dir) != dir;
}

SkillTextPlace SkillTextPlaceFor(std::string_view runtime_id, std::string project_dir,
                                 std::string runtime_root, std::string skills_root) {
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(runtime_id);
  if (row == nullptr) return {};
  return SkillTextPlaceFor(*row, std::move(project_dir), std::move(runtime_root),
                           std::move(skills_root));
}

std::string RewriteSkillText(const SkillTextPlace& place, std::string_view own_folder,
                             std::string_view kit_path, std::string_view text) {
  if (place.form == runtimeinfo::SkillTextPaths::kKept ||
      strutil::ToLower(pathx::Ext(kit_path)) != ".md")
    return std::string(text);
  std::string braced = hookrefs::BracePluginRootToken(text);
  if (place.form == runtimeinfo::SkillTextPaths::kSkillFolder && !place.projectRootWord.empty() &&
      !own_folder.empty())
    braced = OwnScriptPaths(place, own_folder, braced);
  if (braced.find(kRoot) == std::string::npos) return braced;
  if (place.form == runtimeinfo::SkillTextPaths::kProjectVariable)
    return strutil::ReplaceAll(braced, kRoot, RootBase(place));
  return SkillFolders(place, own_folder, braced);
}

bool KitFileExecutable(const ctx::Context& ctx, const EmitRequest& req, const std::string& kit,
                       std::string_view rel) {
  if (!req.Source) return false;
  const kitsource::ModeReader* modes = kitsource::AsModeReader(*req.Source);
  if (modes == nullptr) return false;
  auto x = modes->IsOwnerExecutable(ctx, kitsource::KitID(kit), rel);
  // A file the kit lacks comes from the kit it extends.
  if (!x.ok() && req.Kit && kitsource::IsValidKitID(req.Kit->Extends))
    x = modes->IsOwnerExecutable(ctx, kitsource::KitID(req.Kit->Extends), rel);
  return x.ok() && *x;
}

}  // namespace zv::framework
