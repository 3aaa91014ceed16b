/*
 * Finds the trust level recorded for a project by turning its folder into candidate paths and
 * matching them against the keys of the config's projects table. The lookups narrow from the
 * resolved Codex home to a config path, where the file is read and decoded afresh on each call.
 * Candidates are asked in order and the first answer wins, so a record for the project folder
 * itself outranks one for its repository. Paths match by normalized text or, failing that, by
 * being the same existing folder.
 */
#include "adapters/codex/trust.h"

#include <fmt/format.h>

#include "adapters/codex/emitscope.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/projectroot/repository.h"

namespace zv::codex {
namespace {

using harnessconfig::TOMLTable;
using harnessconfig::TOMLValue;

// Whether file names on this system ignore letter case. The pinned Codex
// compares project keys byte for byte where they do not, so a key in other
// letter case is another project there.
constexpr bool kFoldsCase =
#if defined(_WIN32) || defined(__APPLE__)
    true;
#else
    false;
#endif

// Both a failed read and a blank file give empty text; only ok tells them apart.
std::string ReadTrimmed(const std::string& path, bool* ok) {
  auto text = fsutil::ReadFile(path);
  *ok = text.ok();
  return text.ok() ? std::string(strutil::TrimSpace(*text)) : std::string();
}

// Compares normalized forms but stores the path as given, so its letter case survives in the list.
void AppendUniquePath(std::vector<std::string>& list, const std::string& path) {
  const std::string n = NormalizeTrustPath(path);
  for (const std::string& p : list)
    if (NormalizeTrustPath(p) == n) return;
  list.push_back(path);
}

// Two existing paths naming the same folder (links, bind mounts).
bool SameExisting(const std::string& a, const std::string& b) {
  auto x = fsutil::Stat(a);
  // A path that cannot be examined matches nothing here, so a key for a deleted folder can match
  // only by its text.
  if (!x.ok()) return false;
  auto y = fsutil::Stat(b);
  return y.ok() && fsutil::SameFile(*x, *y);
}

}  // namespace

std::string NormalizeTrustPath(std::string_view path) {
  std::string_view p = strutil::TrimSpace(path);
  // Removed before cleaning, so that \\?\C:\work and C:\work compare equal.
  if (strutil::HasPrefix(p, "\\\\?\\")) p.remove_prefix(4);
  std::string cleaned = pathx::Clean(p);
  if (kFoldsCase) cleaned = strutil::ToLower(cleaned);
  return cleaned;
}

// Follows the .git file to the worktree's git directory, then its commondir file to the shared
// one. If /w/feat/.git points to /r/app/.git/worktrees/feat and commondir there reads ../.., the
// join cleans to /r/app/.git and the result is /r/app.
std::string MainWorktreeRoot(const std::string& git_file) {
  bool ok = false;
  std::string text = ReadTrimmed(git_file, &ok);
  std::optional<std::string> pointer = ok ? projectroot::GitDirPointer(text) : std::nullopt;
  if (!pointer) return "";
  std::string gitdir = *pointer;
  if (!pathx::IsAbs(gitdir)) gitdir = pathx::Join({pathx::Dir(git_file), gitdir});
  std::string common = ReadTrimmed(pathx::Join({gitdir, "commondir"}), &ok);
  // A submodule's git directory has no commondir file, so it ends here.
  if (!ok || common.empty()) return "";
  if (!pathx::IsAbs(common)) common = pathx::Join({gitdir, common});
  common = pathx::Clean(common);
  // A shared directory with another name, as with a bare repository, gives no worktree folder to
  // derive.
  if (pathx::Base(common) != ".git") return "";
  return pathx::Dir(common);
}

std::vector<std::string> ProjectTrustCandidates(const std::string& project_dir) {
  std::vector<std::string> out{pathx::Clean(project_dir)};
  const std::string root = projectroot::RepositoryRoot(out[0]);
  if (root.empty()) return out;
  const std::string git = pathx::Join({root, ".git"});
  std::string second = root;
  // Only a regular .git file can belong to a linked worktree. If no main worktree comes of it, the
  // folder holding .git stays the second candidate.
  if (auto info = fsutil::Lstat(git); info.ok() && info->IsRegular()) {
    std::string main = MainWorktreeRoot(git);
    if (!main.empty()) second = main;
  }
  AppendUniquePath(out, second);
  return out;
}

std::string TrustRecordedFor(const TOMLTable& projects, const std::string& candidate) {
  const std::string want = NormalizeTrustPath(candidate);
  bool trusted = false;
  for (const auto& [key, entry] : projects) {
    // The text comparison comes first, so the file system is consulted only for keys that differ
    // in spelling.
    if (NormalizeTrustPath(key) != want && !SameExisting(key, candidate)) continue;
    const TOMLTable* t = entry.AsTable();
    if (!t) continue;
    auto level = t->find("trust_level");
    if (level == t->end() || !level->second.IsString()) continue;
    // Codex reads the level as one of its own lower-case words; anything
    // else is no answer to it, so none here either.
    const std::string& v = *level->second.AsString();
    // An untrusted entry settles it at once, while a trusted one is only remembered, since a later
    // key may name the same folder and say otherwise.
    if (v == kTrustUntrusted) return std::string(kTrustUntrusted);
    if (v == kTrustTrusted) trusted = true;
  }
  return trusted ? std::string(kTrustTrusted) : std::string();
}

Result<std::string> LookupProjectTrustAt(const std::string& config_path,
                                         const std::string& project_dir) {
  auto bytes = fsutil::ReadFile(config_path);
  if (!bytes.ok()) {
    if (fsutil::IsNotExist(bytes.error())) return std::string(kTrustNotRecorded);
    return Errorf("codex: read {}: {}", config_path, bytes.error());
  }
  auto doc = harnessconfig::DecodeCodexTOML(*bytes);
  if (!doc.ok()) {
    return Errorf("codex: parse {}: {}", config_path,
                  harnessconfig::CodexTOMLSyntaxError(doc.error()));
  }
  const TOMLValue* projects = harnessconfig::LookupTOML(*doc, {"projects"});
  // A config without a projects table is a normal state, not an error.
  if (!projects || !projects->IsTable()) return std::string(kTrustNotRecorded);
  for (const std::string& c : ProjectTrustCandidates(project_dir)) {
    std::string state = TrustRecordedFor(*projects->AsTable(), c);
    if (!state.empty()) return state;
  }
  return std::string(kTrustNotRecorded);
}

Result<std::string> LookupProjectTrustInHome(const std::string& codex_home,
                                             const std::string& project_dir) {
  return LookupProjectTrustAt(pathx::Join({codex_home, "config.toml"}), project_dir);
}

Result<std::string> LookupProjectTrust(const std::string& project_dir) {
  ZV_ASSIGN_OR_RETURN(std::string home, ResolveCodexHome());
  return LookupProjectTrustInHome(home, project_dir);
}

std::string ProjectTrustGuidance(std::string_view state, const std::string& folder) {
  if (state == kTrustTrusted) return "";
  if (state == kTrustUntrusted) {
    return fmt::format(
        "Codex marks {} untrusted, so it ignores the project .codex runtime; change trust_level "
        "for this project in your Codex config to \"trusted\" to activate it",
        folder);
  }
  // Reached for every state other than the two above, including "not-recorded" and "unknown".
  return fmt::format(
      "Codex loads the project .codex runtime only for a trusted project; start Codex in {} and "
      "accept the trust prompt (Zolvane does not write trust)",
      folder);
}

}  // namespace zv::codex
