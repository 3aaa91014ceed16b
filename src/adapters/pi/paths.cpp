/*
 * Works out where a Pi install may write, in a project's .pi folder or in a user-wide Pi profile,
 * and refuses any path that is not owned there. The root functions derive a category's folder from
 * the extension root or profile and check the way to it for links; the ValidateOwned functions
 * then judge single paths against such a root. These go through a few shared checks, which test
 * that the path is absolute, lies outside foreign profiles, has an owned place and name, and has
 * no link between boundary and leaf. Protected profiles come from the environment and the disk: a
 * ProfileGuard reads them once and is meant to be passed along for many paths, while a null guard
 * means project scope and a fresh read for each path. NativeOwnershipRoots picks the check that
 * fits a recorded path from the root it lies under.
 */
#include "adapters/pi/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "adapters/framework/abspath.h"
#include "adapters/framework/sha.h"
#include "adapters/framework/skills.h"
#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "core/kitsource/local_fs.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/resolve.h"

namespace zv::pi {
namespace {

using strutil::Quote;

// Formerly `userHome`.
Result<std::string> ReadUserHome() {
  // HOME wins over USERPROFILE, and a variable set to an empty string counts as not set, so the
  // next one is tried.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    std::string v = env::Get(name);
    if (!v.empty()) return pathx::Clean(v);
  }
  return Error::New("$HOME is not defined");
}

// A relative path is an error here and is not completed from the working directory, so a check
// cannot change its answer with the place the program was started from.
Result<std::string> AbsoluteCleanPath(const std::string& path) {
  std::string c = pathx::Clean(path);
  if (!pathx::IsAbs(c)) return Errorf("path is not absolute: {}", Quote(path));
  return c;
}

// The lenient resolution: the cleaned input whenever resolving fails.
std::string ResolveOrClean(const std::string& path) {
  // Callers compare paths with the result, so a failed resolution must still give something
  // comparable. The strict form is ResolveThroughExistingAncestor, which reports the error.
  auto r = ResolveThroughExistingAncestor(path);
  return r.ok() ? *r : pathx::Clean(path);
}

// Two spellings count as one profile when they are equal after cleaning or when their links lead
// to the same folder. The textual test comes first and spares the disk lookups when it already
// answers.
bool SameCodingAgentDir(const std::string& a, const std::string& b) {
  if (pathx::Clean(a) == pathx::Clean(b)) return true;
  return ResolveOrClean(a) == ResolveOrClean(b);
}

// Expects path to be clean and resolved to be ResolveOrClean of it, which lets a caller resolve
// once and test several profiles. Either hit is enough: the written form catches a path spelled
// inside the profile, the resolved form one that gets there through a link.
bool UnderProfile(const std::string& path, const std::string& resolved,
                  const std::string& profile) {
  if (fsutil::IsUnderBase(pathx::Clean(profile), path)) return true;
  return fsutil::IsUnderBase(ResolveOrClean(profile), resolved);
}

// True when one profile lies inside the other, as with /h/.pi and /h/.pi/agent, either as written
// or after following links. Equal profiles do not nest and are dealt with first. Nesting matters
// because permission for one of the two would overlap the protected area of the other.
bool ProfilesNest(const std::string& a, const std::string& b) {
  if (SameCodingAgentDir(a, b)) return false;
  std::string ca = pathx::Clean(a), cb = pathx::Clean(b);
  if (fsutil::IsUnderBase(ca, cb) || fsutil::IsUnderBase(cb, ca)) return true;
  std::string ra = ResolveOrClean(a), rb = ResolveOrClean(b);
  if (ra == rb) return false;
  return fsutil::IsUnderBase(ra, rb) || fsutil::IsUnderBase(rb, ra);
}

struct GuardText {
  const char* what;  // "escapes <what> root", "unsafe <what> path"
};

// Formerly `guardText`.
GuardText GuardTextFor(Category c) {
  // The switch has no default, so a compiler that warns about unhandled enum values can point to a
  // new Category that lacks its word here. The final return covers a value outside the enum.
  switch (c) {
    case Category::Extension:
      return {"extension"};
    case Category::Skills:
      return {"skills"};
    case Category::Rules:
      return {"rules"};
    case Category::Agents:
      return {"agents"};
    case Category::Prompts:
      return {"prompts"};
    case Category::AgentRunner:
      return {"agent runner"};
    case Category::MCP:
      return {"MCP sidecar"};
    case Category::Sidecar:
      return {"sidecar"};
    case Category::RunnableScripts:
      return {"runnable scripts"};
  }
  return {"unknown"};
}

// Strictly below root with a local relative path: the relative path, or
// empty when path is root itself or outside it.
std::string StrictlyBelow(const std::string& root, const std::string& path) {
  // With root /p/.pi/skills, the path /p/.pi/skills/zv-a/x.md gives "zv-a/x.md", the root itself
  // gives "." and so an empty string, and /p/.pi/rules/x.md is not local and gives an empty string
  // too.
  auto rel = pathx::Rel(root, path);
  if (!rel.ok() || *rel == "." || !pathx::IsLocal(*rel)) return "";
  return *rel;
}

std::string WithoutExt(const std::string& name) {
  std::string ext = pathx::Ext(name);
  return name.substr(0, name.size() - ext.size());
}

// Formerly `trimSpace`.
std::string TrimmedCopy(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// Plain ASCII ranges keep the answer independent of the locale and avoid passing a negative char
// to the standard classification functions, which is undefined.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z][A-Za-z0-9]*(?:-[A-Za-z0-9]+)*$
bool IsPortableAgentName(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  // Remembers whether the last character was a hyphen, which is all the pattern needs: "a-b"
  // passes, "a--b" fails at the second hyphen, and "a-" runs through the loop but fails at the
  // final return. A leading hyphen or digit has already failed the first test.
  bool prevHyphen = false;
  for (char c : s) {
    if (c == '-') {
      if (prevHyphen) return false;
      prevHyphen = true;
    } else if (IsAlpha(c) || IsDigit(c)) {
      prevHyphen = false;
    } else {
      return false;
    }
  }
  return !prevHyphen;
}

Error ValidateKit(const std::string& kit) {
  // An Error tests true when it holds a failure, so this branch is the invalid case. The kit
  // becomes part of file names, which is why it is checked before a name is put together from it.
  if (Error e = kitsource::KitID(kit).Validate())
    return Errorf("pi emitter: invalid kit name {}: {}", Quote(kit), e);
  return {};
}

// A null guard stands for project scope, so callers without a guard get the project wording and
// rules.
bool IsGlobal(const ProfileGuard* guard) { return guard != nullptr && guard->Global(); }

// The leaf check of an owned path: no link from the boundary (the project,
// or the profile of a global install) down to it.
Error OwnedLeaf(const std::string& path, const std::string& boundary, bool global) {
  // The boundary is where the link check starts, so a blank or relative one is refused with its
  // own message before the disk is looked at.
  const char* kind = global ? "profile" : "project";
  if (TrimmedCopy(boundary).empty())
    return Errorf("pi native path {} is missing a {} boundary", Quote(path), kind);
  if (!pathx::IsAbs(pathx::Clean(boundary)))
    return Errorf("{} boundary is not absolute: {}", kind, Quote(boundary));
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(boundary), path, false))
    return Errorf("unsafe Pi native path {}: {}", Quote(path), e);
  return {};
}

// Project form of OwnedLeaf, which affects the wording of its errors but not the checks.
Error ProjectLeaf(const std::string& path, const std::string& boundary) {
  return OwnedLeaf(path, boundary, false);
}

// With a guard, the profiles it worked out when it was built are used. Without one, the
// environment is read again on each call and no profile is authorized, so a path in any known
// profile is refused.
Error RejectForeign(const std::string& path, const ProfileGuard* guard) {
  return guard != nullptr ? guard->Reject(path) : RejectForeignCodingAgentPath(path, "");
}

// The four kinds whose ownership shows in a file or folder name directly below their root; the
// other categories have their own checks further down.
enum class NativeKind { Skill, Rule, Agent, Prompt };

// linksChecked: the caller has just run the boundary's link check on path.
Error ValidateOwnedNative(NativeKind kind, const std::string& path, const std::string& root,
                          const std::string& boundary, const std::string& kit,
                          const ProfileGuard* guard, bool linksChecked) {
  // The order decides which error the caller sees: absolute path, foreign profile, root, place and
  // name, then links. A path in a protected profile is therefore refused as such even when its
  // name would pass as owned.
  auto p = AbsoluteCleanPath(path);
  if (!p.ok()) return Errorf("pi native path is not absolute: {}", Quote(path));
  if (Error e = RejectForeign(*p, guard)) return e;
  const std::string rootKind = std::string(IsGlobal(guard) ? "profile " : "project ") +
                               (kind == NativeKind::Skill    ? "skills"
                                : kind == NativeKind::Rule   ? "rules"
                                : kind == NativeKind::Prompt ? "prompts"
                                                             : "agents");
  std::string r = pathx::Clean(root);
  if (!pathx::IsAbs(r)) return Errorf("{} root is not absolute: {}", rootKind, Quote(root));
  std::string rel = StrictlyBelow(r, *p);
  if (rel.empty())
    return Errorf("pi native path {} is outside {} root {}", Quote(*p), rootKind, Quote(r));
  switch (kind) {
    // A skill is a whole folder, so the first component alone is judged and files at any depth
    // below it are accepted. The folder itself passes as well: without a slash, find returns npos
    // and substr yields the full name.
    case NativeKind::Skill: {
      std::string first = rel.substr(0, rel.find('/'));
      if (!IsOwnedSkillDirName(first))
        return Errorf("pi native path {} is not an owned zv-* skill path", Quote(*p));
      break;
    }
    // Rules, agents and prompts are single files directly in their root, so a slash in the
    // relative path refuses the path whatever the file is called.
    case NativeKind::Rule:
      if (rel.find('/') != std::string::npos || !IsOwnedRuleFileName(kit, rel))
        return Errorf("pi native path {} is not an owned zv-<kit>-*.md rule file", Quote(*p));
      break;
    case NativeKind::Agent:
      if (rel.find('/') != std::string::npos || !IsOwnedAgentFileName(kit, rel))
        return Errorf(
            "pi native path {} is not an owned Explore.md, Plan.md, or zv-<kit>-*.md agent file",
            Quote(*p));
      break;
    case NativeKind::Prompt:
      if (rel.find('/') != std::string::npos || !IsOwnedPromptFileName(rel))
        return Errorf("pi native path {} is not an owned zv-*.md prompt file", Quote(*p));
      break;
  }
  // This skips the boundary tests of OwnedLeaf along with its link check, so a caller passing true
  // must have done both for this path.
  if (linksChecked) return {};
  return OwnedLeaf(*p, boundary, IsGlobal(guard));
}

// Goes by folder names without touching the disk: /p/.pi/extensions/x gives /p/.pi. A root in the
// default user-wide profile, /h/.pi/agent/extensions/x, fails the second test because its
// grandparent is called agent; the Global functions therefore take the profile as an argument.
Result<std::string> PiDirOf(const std::string& extension_root) {
  std::string e = pathx::Clean(extension_root);
  std::string parent = pathx::Dir(e);
  if (pathx::Base(parent) != "extensions")
    return Errorf("pi emitter: extension root {} is not under .pi/extensions", Quote(e));
  std::string pi = pathx::Dir(parent);
  if (pathx::Base(pi) != ".pi")
    return Errorf("pi emitter: extension root {} is not under a .pi directory", Quote(e));
  return pi;
}

// The root is passed as its own destination, so the escape test passes trivially and the useful
// part is the link check from the anchor down to the root. The root is returned once that
// succeeds.
Result<std::string> GuardedRoot(Category c, const std::string& anchor, std::string root) {
  if (Error e = ValidateCategoryPath(c, anchor, root, root)) return e;
  return root;
}

}  // namespace

// The digest covers the bytes exactly as given, so even a changed line ending gives another hash.
std::string HashSkillData(std::string_view data) { return framework::SHA256Hex(data); }

// The length test refuses the bare prefix "zv-"; what follows it must be a portable skill name by
// itself.
bool IsOwnedSkillDirName(std::string_view name) {
  return name.size() > 3 && name.substr(0, 3) == "zv-" &&
         framework::IsPortableSkillName(name.substr(3));
}

// Lists the profiles to protect, the active one first. The default profile stays in the list when
// an override is set, since it may still hold the user's own setup. Home is needed in both cases,
// so a missing home is an error even with an absolute override. On success the list holds one or
// two entries and is never empty.
Result<std::vector<std::string>> CodingAgentDirs() {
  auto home = ReadUserHome();
  if (!home.ok()) return Errorf("pi: resolve home for default Pi profile: {}", home.error());
  std::string def = pathx::Join({*home, ".pi", "agent"});
  std::string ov = TrimmedCopy(env::Get(kProfileOverrideEnv));
  if (ov.empty()) return std::vector<std::string>{def};
  // With home /h, "~" becomes "/h" and "~/x" becomes "/h/x", because substr(1) drops just the
  // tilde. A form such as "~name/x" is not expanded and is treated as a relative path.
  if (ov == "~" || ov.rfind("~/", 0) == 0) ov = *home + ov.substr(1);
  auto abs = framework::AbsPath(ov);
  if (!abs.ok()) return Errorf("pi: resolve {}: {}", kProfileOverrideEnv, abs.error());
  std::string o = pathx::Clean(*abs);
  // An override that names the default profile, directly or through links, gives a single entry,
  // so the same folder is not listed twice.
  if (SameCodingAgentDir(o, def)) return std::vector<std::string>{def};
  return std::vector<std::string>{o, def};
}

// Follows links in the part of the path that exists and keeps the missing rest, so a file not yet
// written can be judged by where it would land.
Result<std::string> ResolveThroughExistingAncestor(const std::string& path) {
  auto r = fsutil::ResolveMissingTail(pathx::Clean(path), kitsource::EvalSymlinks);
  if (r.ok()) return pathx::Clean(r->path);
  // When not even an ancestor exists there is nothing to resolve, and the cleaned path is the
  // answer. Other failures are passed on, so that a strict caller can tell them apart.
  if (errors::Is(r.error(), fsutil::ErrNoExistingAncestor())) return pathx::Clean(path);
  return r.error();
}

// Success means that the path lies in no profile other than the authorized one. It does not mean
// that the path lies inside the authorized one; the boundary and root checks of the callers decide
// that.
Error RejectForeignCodingAgentPath(const std::string& path, const std::string& authorized) {
  auto dirs = CodingAgentDirs();
  if (!dirs.ok()) return dirs.error();
  auto p = AbsoluteCleanPath(path);
  if (!p.ok()) return p.error();
  std::string resolved = ResolveOrClean(*p);
  std::string auth;
  if (!TrimmedCopy(authorized).empty()) {
    auto a = AbsoluteCleanPath(authorized);
    if (!a.ok()) return a.error();
    auth = *a;
    // The authorized profile is compared with every protected one before any path test. If it were
    // /h/.pi/agent/sub while /h/.pi/agent is protected, a path below it would be authorized and
    // foreign at once, so the pair is refused whatever the path is.
    for (const std::string& profile : *dirs)
      if (ProfilesNest(auth, profile))
        return Errorf("refusing authorized Pi profile {} that nests with protected profile {}",
                      Quote(auth), Quote(pathx::Clean(profile)));
  }
  for (const std::string& profile : *dirs) {
    // Without an authorized profile auth is empty and nothing is skipped, so every listed profile
    // is refused.
    if (!auth.empty() && SameCodingAgentDir(profile, auth)) continue;
    if (UnderProfile(*p, resolved, profile))
      return Errorf("refusing to mutate global Pi profile path {}", Quote(*p));
  }
  return {};
}

// Uses the same profile test as the refusal above, with no authorization. A relative path or an
// unknown home comes back as an error and not as false, so a caller cannot mistake a failure for a
// path outside the profiles.
Result<bool> IsGlobalCodingAgentPath(const std::string& path) {
  auto p = AbsoluteCleanPath(path);
  if (!p.ok()) return p.error();
  auto dirs = CodingAgentDirs();
  if (!dirs.ok()) return dirs.error();
  const std::string resolved = ResolveOrClean(*p);
  for (const std::string& profile : *dirs)
    if (UnderProfile(*p, resolved, profile)) return true;
  return false;
}

Result<std::string> ActiveCodingAgentDir() {
  auto dirs = CodingAgentDirs();
  if (!dirs.ok()) return dirs.error();
  // Relies on CodingAgentDirs putting the override before the default and returning at least one
  // entry on success.
  return dirs->front();
}

Result<std::string> ResolveCanonicalCodingAgentDir() {
  auto active = ActiveCodingAgentDir();
  if (!active.ok()) return active.error();
  // The strict resolution is used, so a profile whose links cannot be followed is reported and not
  // returned in its unresolved spelling.
  return ResolveThroughExistingAncestor(*active);
}

// Does once the work that RejectForeignCodingAgentPath repeats for each path. A constructor
// returns no result, so a failure is kept in dirsError_ and both reject methods return it before
// looking at their path; a guard that failed to build therefore refuses everything. Later changes
// to the environment, or to links leading to the profiles, are not noticed by an existing guard.
ProfileGuard::ProfileGuard(const std::string& authorized) {
  auto dirs = CodingAgentDirs();
  if (!dirs.ok()) {
    dirsError_ = dirs.error();
    return;
  }
  if (!TrimmedCopy(authorized).empty()) {
    auto a = AbsoluteCleanPath(authorized);
    if (!a.ok()) {
      dirsError_ = a.error();
      return;
    }
    authorized_ = *a;
    for (const std::string& d : *dirs) {
      if (ProfilesNest(authorized_, d)) {
        dirsError_ =
            Errorf("refusing authorized Pi profile {} that nests with protected profile {}",
                   Quote(authorized_), Quote(pathx::Clean(d)));
        return;
      }
    }
  }
  for (const std::string& d : *dirs) {
    // The authorized profile is left out of profiles_, which is how paths inside it pass the later
    // checks. Both forms of the others are stored, so no later check has to resolve a profile
    // again.
    if (!authorized_.empty() && SameCodingAgentDir(d, authorized_)) continue;
    profiles_.push_back({pathx::Clean(d), ResolveOrClean(d)});
  }
}

// resolveOrClean(p) for an absolute clean p, through the folder memo: a path
// that exists and is no link, or is missing, resolves as its folder does with
// its name appended.
std::string ProfileGuard::ResolveThroughMemo(const std::string& p) const {
  const std::string dir = pathx::Dir(p);
  // The file system root is its own parent, which ends the recursion.
  if (dir == p) return ResolveOrClean(p);
  struct stat st {};
  // When lstat succeeds, the condition asks whether the entry is a link; when it fails, whether
  // the reason is anything but a missing entry. In both of those cases the name cannot simply be
  // appended to its folder, so the path is resolved in full.
  if (::lstat(p.c_str(), &st) == 0 ? S_ISLNK(st.st_mode) : errno != ENOENT)
    return ResolveOrClean(p);
  auto it = folders_.find(dir);
  // Two files in one folder share a single resolution of that folder, and missing folders are
  // climbed until one exists. The entry lasts as long as the guard, so a folder later replaced by
  // a link keeps its old answer; RejectResolvingAnew goes around that. This const method writes to
  // the memo without taking a lock, so threads sharing a guard need their own locking.
  if (it == folders_.end()) it = folders_.emplace(dir, ResolveThroughMemo(dir)).first;
  return pathx::Join({it->second, pathx::Base(p)});
}

// The one check both callers make once the path is absolute and clean and
// resolved by the caller's rule: under a protected profile as written, or
// where its links lead.
Error ProfileGuard::RejectResolved(const std::string& clean, const std::string& resolved) const {
  // Like is compared with like, written with written and resolved with resolved. A profile that is
  // itself reached through a link is then caught under either spelling.
  for (const Profile& profile : profiles_)
    if (fsutil::IsUnderBase(profile.clean, clean) ||
        fsutil::IsUnderBase(profile.resolved, resolved))
      return Errorf("refusing to mutate global Pi profile path {}", Quote(clean));
  return {};
}

// The quick form for many paths in a row, resolved through the folder memo.
Error ProfileGuard::Reject(const std::string& path) const {
  if (dirsError_) return dirsError_;
  auto p = AbsoluteCleanPath(path);
  if (!p.ok()) return p.error();
  return RejectResolved(*p, ResolveThroughMemo(*p));
}

// Follows the links of the path on disk at the time of the call, for use when folders may have
// changed since the guard first saw them. The profiles are still compared in the form stored by
// the constructor.
Error ProfileGuard::RejectResolvingAnew(const std::string& path) const {
  if (dirsError_) return dirsError_;
  auto p = AbsoluteCleanPath(path);
  if (!p.ok()) return p.error();
  return RejectResolved(*p, ResolveOrClean(*p));
}

// The destination may be the root itself, which GuardedRoot relies on. This checks place and links
// but neither the owned names nor the protected profiles.
Error ValidateCategoryPath(Category c, const std::string& boundary, const std::string& root,
                           const std::string& dest) {
  const GuardText t = GuardTextFor(c);
  std::string b = pathx::Clean(boundary), r = pathx::Clean(root), d = pathx::Clean(dest);
  auto rel = pathx::Rel(r, d);
  // From /p/.pi/skills to /p/.pi/rules/a.md the relative path is "../rules/a.md", an escape.
  // Testing for "../" with the slash keeps an entry inside the root whose name merely begins with
  // two dots.
  if (!rel.ok() || *rel == ".." || rel->rfind("../", 0) == 0)
    return Errorf("pi emitter: destination {} escapes {} root {}", Quote(d), t.what, Quote(r));
  // The walk starts at the boundary and not at the category root, so a link higher up, such as .pi
  // itself, is found as well.
  if (Error e = fsutil::ValidateNoLinkPath(b, d, false))
    return Errorf("pi emitter: unsafe {} path {}: {}", t.what, Quote(d), e);
  return {};
}

Result<std::string> ProjectPiDir(const std::string& extension_root) {
  return PiDirOf(extension_root);
}

// The project root functions share one pattern: find .pi from the extension root, append the
// category folder, and check the way from the anchor down. The folder need not be one the kit has
// to itself, which is why single paths go through the ownership checks too.
Result<std::string> ProjectSkillsRoot(const std::string& extension_root,
                                      const std::string& anchor) {
  auto pi = PiDirOf(extension_root);
  if (!pi.ok()) return pi.error();
  return GuardedRoot(Category::Skills, anchor, pathx::Join({*pi, "skills"}));
}

Result<std::string> ProjectRulesRoot(const std::string& extension_root, const std::string& anchor) {
  auto pi = PiDirOf(extension_root);
  if (!pi.ok()) return pi.error();
  return GuardedRoot(Category::Rules, anchor, pathx::Join({*pi, "rules"}));
}

Result<std::string> ProjectAgentsRoot(const std::string& extension_root,
                                      const std::string& anchor) {
  auto pi = PiDirOf(extension_root);
  if (!pi.ok()) return pi.error();
  return GuardedRoot(Category::Agents, anchor, pathx::Join({*pi, "agents"}));
}

Result<std::string> ProjectPromptsRoot(const std::string& extension_root,
                                       const std::string& anchor) {
  auto pi = PiDirOf(extension_root);
  if (!pi.ok()) return pi.error();
  return GuardedRoot(Category::Prompts, anchor, pathx::Join({*pi, "prompts"}));
}

// This folder sits beside the kits' own extension folders and its name holds no kit, so all kits
// in a project get the same one.
Result<std::string> ProjectAgentRunnerRoot(const std::string& extension_root,
                                           const std::string& anchor) {
  auto pi = PiDirOf(extension_root);
  if (!pi.ok()) return pi.error();
  return GuardedRoot(Category::AgentRunner, anchor,
                     pathx::Join({*pi, "extensions", "zolvane-agent"}));
}

Result<std::string> ProjectMCPPath(const std::string& extension_root, const std::string& anchor) {
  auto pi = PiDirOf(extension_root);
  if (!pi.ok()) return pi.error();
  std::string path = pathx::Join({*pi, "mcp.json"});
  // The destination is a file directly in .pi, so .pi serves as the root and the link check
  // reaches down to the file itself.
  if (Error e = ValidateCategoryPath(Category::MCP, anchor, *pi, path)) return e;
  return path;
}

// Sidecars live inside the kit's own extension folder, so .pi is not derived and the shape of
// extension_root is not tested here.
Result<std::string> ProjectSidecarRoot(const std::string& extension_root,
                                       const std::string& anchor) {
  return GuardedRoot(Category::Sidecar, anchor,
                     pathx::Join({pathx::Clean(extension_root), "sidecars"}));
}

// The place is fixed by profile and kit. A given lifecycle_dir can merely confirm it: for profile
// /h/.pi/agent anything but the kit's folder directly below /h/.pi/agent/extensions is an error. A
// blank one means the expected place.
Result<std::string> GlobalExtensionRoot(const std::string& profile, const std::string& kit,
                                        const std::string& lifecycle_dir) {
  const std::string name = std::string(kExtensionPrefix) + kit;
  const std::string anchor = pathx::Clean(profile);
  const std::string expected = pathx::Join({anchor, "extensions", name});
  std::string root = expected;
  if (!TrimmedCopy(lifecycle_dir).empty()) {
    auto abs = framework::AbsPath(lifecycle_dir);
    if (!abs.ok()) return Errorf("pi emitter: resolve global extension root: {}", abs.error());
    root = pathx::Clean(*abs);
    // The name is tested before the full path, so a folder for another kit gets a more telling
    // error than a general mismatch.
    if (pathx::Base(root) != name)
      return Errorf("pi emitter: extension root must end in {}", Quote(name));
    // The comparison is textual, so another spelling that reaches the same folder through a link
    // is refused as well.
    if (root != expected)
      return Errorf(
          "pi emitter: extension root {} is outside the active Pi profile extension directory",
          Quote(root));
  }
  if (Error e = ValidateCategoryPath(Category::Extension, anchor, root, root)) return e;
  return root;
}

// For a user-wide install the profile is both the parent of the category folder and the boundary
// of the link check. Foreign profiles are not considered here; the ownership checks do that for
// each path.
Result<std::string> GlobalSkillsRoot(const std::string& profile) {
  const std::string p = pathx::Clean(profile);
  return GuardedRoot(Category::Skills, p, pathx::Join({p, "skills"}));
}

Result<std::string> GlobalRulesRoot(const std::string& profile) {
  const std::string p = pathx::Clean(profile);
  return GuardedRoot(Category::Rules, p, pathx::Join({p, "rules"}));
}

Result<std::string> GlobalAgentsRoot(const std::string& profile) {
  const std::string p = pathx::Clean(profile);
  return GuardedRoot(Category::Agents, p, pathx::Join({p, "agents"}));
}

Result<std::string> GlobalPromptsRoot(const std::string& profile) {
  const std::string p = pathx::Clean(profile);
  return GuardedRoot(Category::Prompts, p, pathx::Join({p, "prompts"}));
}

Result<std::string> GlobalAgentRunnerRoot(const std::string& profile) {
  const std::string p = pathx::Clean(profile);
  return GuardedRoot(Category::AgentRunner, p, pathx::Join({p, "extensions", "zolvane-agent"}));
}

Result<std::string> GlobalMCPPath(const std::string& profile) {
  const std::string path = pathx::Join({pathx::Clean(profile), "mcp.json"});
  // Unlike the folder roots, this is the final file, so the full ownership check runs at once,
  // including the refusal of a profile that nests with a protected one.
  if (Error e = ValidateOwnedGlobalMCPPath(path, profile)) return e;
  return path;
}

Result<std::string> GlobalSidecarRoot(const std::string& extension_root,
                                      const std::string& profile) {
  return GuardedRoot(Category::Sidecar, pathx::Clean(profile),
                     pathx::Join({pathx::Clean(extension_root), "sidecars"}));
}

Result<std::string> OwnedRuleFileNameFor(const std::string& kit, const std::string& name) {
  if (Error e = ValidateKit(kit)) return e;
  std::string rest = WithoutExt(TrimmedCopy(name));
  std::string prefix = "zv-" + kit + "-";
  // Dropping a prefix that is already there makes the function give the same answer for its own
  // output: for kit demo, "style", "style.md" and "zv-demo-style.md" all give "zv-demo-style.md".
  if (rest.rfind(prefix, 0) == 0) rest = rest.substr(prefix.size());
  if (!framework::IsPortableSkillName(rest))
    return Errorf("pi emitter: rule name {} is not portable", Quote(name));
  return "zv-" + kit + "-" + rest + ".md";
}

bool IsOwnedRuleFileName(const std::string& kit, const std::string& file_name) {
  // Builds the name anew and compares, so the naming rule is written down in one place. For kit
  // demo, "style.md" is rebuilt as "zv-demo-style.md" and "zv-demo-style.txt" as
  // "zv-demo-style.md"; both differ from what came in and are refused.
  auto want = OwnedRuleFileNameFor(kit, WithoutExt(file_name));
  return want.ok() && *want == file_name;
}

Result<std::string> OwnedAgentFileNameFor(const std::string& kit, const std::string& name) {
  if (Error e = ValidateKit(kit)) return e;
  std::string rest = WithoutExt(TrimmedCopy(name));
  if (!IsPortableAgentName(rest))
    return Errorf("pi emitter: agent name {} is not portable", Quote(name));
  // Plan, planner and explore in any letter case map to two fixed names without a kit part, so
  // different kits can arrive at the same file. Any other name keeps its letter case.
  std::string lower = strutil::ToLower(rest);
  if (lower == "plan" || lower == "planner") return std::string("Plan.md");
  if (lower == "explore") return std::string("Explore.md");
  return "zv-" + kit + "-" + rest + ".md";
}

// The two fixed names count as owned for every kit, even an empty one, so they are tested before
// the kit is. The rest is taken apart here and not rebuilt, because OwnedAgentFileNameFor does not
// strip a prefix and would add it twice.
bool IsOwnedAgentFileName(const std::string& kit, const std::string& file_name) {
  if (file_name == "Explore.md" || file_name == "Plan.md") return true;
  if (kit.empty() || kitsource::KitID(kit).Validate()) return false;
  std::string prefix = "zv-" + kit + "-";
  // The length test keeps both substr calls in range. A name with nothing between prefix and ".md"
  // passes it but fails the agent name check, which refuses an empty string.
  if (file_name.size() < prefix.size() + 3 || file_name.rfind(prefix, 0) != 0 ||
      file_name.substr(file_name.size() - 3) != ".md")
    return false;
  // Agent names may hold hyphens, so "zv-a-b-c.md" fits kit a with the name b-c as well as kit a-b
  // with the name c. A match thus means that the kit may own the file, not that no other kit
  // could.
  return IsPortableAgentName(
      file_name.substr(prefix.size(), file_name.size() - prefix.size() - 3));
}

// A prompt follows the naming of skill folders with ".md" appended, so "zv-x.md" is judged as
// "zv-x". The name holds no kit, which is why the prompt checks take none.
bool IsOwnedPromptFileName(std::string_view file_name) {
  if (file_name.size() <= 3 || file_name.substr(file_name.size() - 3) != ".md") return false;
  return IsOwnedSkillDirName(file_name.substr(0, file_name.size() - 3));
}

// The null guard selects project scope and makes each call read the profiles again; for a long
// list of paths the overloads that take a guard avoid this.
Error ValidateOwnedProjectPromptPath(const std::string& path, const std::string& root,
                                     const std::string& boundary) {
  return ValidateOwnedNative(NativeKind::Prompt, path, root, boundary, "", nullptr, false);
}

Error ValidateOwnedGlobalPromptPath(const std::string& path, const std::string& root,
                                    const std::string& profile) {
  // Building the guard from the profile authorizes that profile alone and sets the scope. It is
  // rebuilt on every call, so a caller with many paths should keep one guard and use the variant
  // that takes it.
  const ProfileGuard guard(profile);
  return ValidateOwnedNative(NativeKind::Prompt, path, root, profile, "", &guard, false);
}

// The scope follows from the guard, so boundary must match it: the profile for a guard that
// authorizes one, otherwise the project.
Error ValidateOwnedPromptPath(const std::string& path, const std::string& root,
                              const std::string& boundary, const ProfileGuard& guard) {
  return ValidateOwnedNative(NativeKind::Prompt, path, root, boundary, "", &guard, false);
}

Error ValidateOwnedProjectSkillPath(const std::string& path, const std::string& root,
                                    const std::string& boundary) {
  return ValidateOwnedNative(NativeKind::Skill, path, root, boundary, "", nullptr, false);
}

Error ValidateOwnedProjectSkillPath(const std::string& path, const std::string& root,
                                    const std::string& boundary, const ProfileGuard& guard) {
  return ValidateOwnedNative(NativeKind::Skill, path, root, boundary, "", &guard, false);
}

// The Name variants pass linksChecked, so boundary is not looked at. Call them right after a link
// check of the same path from that boundary; used alone they would let a link through.
Error ValidateOwnedProjectSkillName(const std::string& path, const std::string& root,
                                    const std::string& boundary, const ProfileGuard& guard) {
  return ValidateOwnedNative(NativeKind::Skill, path, root, boundary, "", &guard, true);
}

Error ValidateOwnedProjectRuleName(const std::string& path, const std::string& root,
                                   const std::string& boundary, const std::string& kit,
                                   const ProfileGuard& guard) {
  return ValidateOwnedNative(NativeKind::Rule, path, root, boundary, kit, &guard, true);
}

Error ValidateOwnedProjectAgentName(const std::string& path, const std::string& root,
                                    const std::string& boundary, const std::string& kit,
                                    const ProfileGuard& guard) {
  return ValidateOwnedNative(NativeKind::Agent, path, root, boundary, kit, &guard, true);
}

Error ValidateOwnedProjectRulePath(const std::string& path, const std::string& root,
                                   const std::string& boundary, const std::string& kit) {
  return ValidateOwnedNative(NativeKind::Rule, path, root, boundary, kit, nullptr, false);
}

Error ValidateOwnedProjectAgentPath(const std::string& path, const std::string& root,
                                    const std::string& boundary, const std::string& kit) {
  return ValidateOwnedNative(NativeKind::Agent, path, root, boundary, kit, nullptr, false);
}

namespace {

Error OwnedMcpPath(const std::string& path, const std::string& boundary,
                   const ProfileGuard* guard) {
  std::string p = pathx::Clean(path);
  if (!pathx::IsAbs(p)) return Errorf("pi MCP sidecar path is not absolute: {}", Quote(path));
  // A profile can be any folder, so its mcp.json is recognized by comparing the parent with the
  // boundary. In a project the parent is recognized by the name .pi instead.
  if (IsGlobal(guard)) {
    // Directly in the profile, and nowhere else.
    if (pathx::Base(p) == "mcp.json") {
      if (!pathx::IsAbs(pathx::Clean(boundary)))
        return Errorf("profile boundary is not absolute: {}", Quote(boundary));
      if (pathx::Dir(p) == pathx::Clean(boundary)) {
        // In profile scope the place is tested first, so a path elsewhere gets the "not the owned"
        // error before the foreign profile check could speak.
        if (Error e = RejectForeign(p, guard)) return e;
        return OwnedLeaf(p, boundary, true);
      }
    }
    return Errorf("pi path {} is not the owned profile {} sidecar", Quote(p), "mcp.json");
  }
  if (Error e = RejectForeign(p, guard)) return e;
  if (pathx::Base(p) == "mcp.json" && pathx::Base(pathx::Dir(p)) == ".pi")
    return ProjectLeaf(p, boundary);
  return Errorf("pi path {} is not the owned .pi/{} sidecar", Quote(p), "mcp.json");
}

Error OwnedAgentRunnerPath(const std::string& path, const std::string& root,
                           const std::string& boundary, const ProfileGuard* guard) {
  std::string p = pathx::Clean(path);
  if (!pathx::IsAbs(p)) return Errorf("pi agent runner path is not absolute: {}", Quote(path));
  if (Error e = RejectForeign(p, guard)) return e;
  std::string r = pathx::Clean(root);
  if (!pathx::IsAbs(r)) return Errorf("pi agent runner root is not absolute: {}", Quote(root));
  // The root handed in is itself tested by name and parent, so a wrong root cannot turn an
  // arbitrary folder into an owned one.
  if (pathx::Base(r) != "zolvane-agent")
    return Errorf("pi agent runner root {} is not {}", Quote(r), "zolvane-agent");
  if (pathx::Base(pathx::Dir(r)) != "extensions")
    return Errorf("pi agent runner root {} is not under {}", Quote(r),
                  IsGlobal(guard) ? "profile/extensions" : ".pi/extensions");
  // Exactly two paths are owned: the folder itself and index.ts directly in it. Any other file
  // there, or anything deeper, is refused.
  if (p == r || (pathx::Dir(p) == r && pathx::Base(p) == "index.ts"))
    return OwnedLeaf(p, boundary, IsGlobal(guard));
  return Errorf("pi path {} is not the owned {}/{} file", Quote(p), "zolvane-agent", "index.ts");
}

Error OwnedSidecarPath(const std::string& path, const std::string& root,
                       const std::string& boundary, const ProfileGuard* guard) {
  std::string p = pathx::Clean(path);
  if (!pathx::IsAbs(p)) return Errorf("pi sidecar path is not absolute: {}", Quote(path));
  if (Error e = RejectForeign(p, guard)) return e;
  std::string r = pathx::Clean(root);
  if (!pathx::IsAbs(r)) return Errorf("pi sidecar root is not absolute: {}", Quote(root));
  if (pathx::Base(r) != "sidecars")
    return Errorf("pi sidecar root {} is not {}", Quote(r), "sidecars");
  std::string rel = StrictlyBelow(r, p);
  if (rel.empty())
    return Errorf("pi path {} is outside lifecycle sidecar root {}", Quote(p), Quote(r));
  std::string first = rel.substr(0, rel.find('/'));
  // The first component must be one of the three known folders, so a file placed directly in the
  // sidecar root is refused.
  if (first != "commands" && first != "scripts" && first != "schemas")
    return Errorf("pi path {} is not an owned commands, scripts, or schemas sidecar", Quote(p));
  // Without a slash the relative path equals its first component, which means one of the three
  // folders itself. "commands/a.md" is a leaf and passes, "commands" does not.
  if (rel == first) return Errorf("pi path {} is not an owned sidecar leaf", Quote(p));
  return OwnedLeaf(p, boundary, IsGlobal(guard));
}

Error OwnedExtensionScriptsPath(const std::string& path, const std::string& scripts_root,
                                const std::string& extension_root, const std::string& boundary,
                                const ProfileGuard* guard) {
  std::string p = pathx::Clean(path);
  if (!pathx::IsAbs(p)) return Errorf("pi runnable scripts path is not absolute: {}", Quote(path));
  if (Error e = RejectForeign(p, guard)) return e;
  std::string s = pathx::Clean(scripts_root);
  if (!pathx::IsAbs(s))
    return Errorf("pi runnable scripts root is not absolute: {}", Quote(scripts_root));
  std::string e = pathx::Clean(extension_root);
  if (!pathx::IsAbs(e))
    return Errorf("pi extension root is not absolute: {}", Quote(extension_root));
  if (pathx::Base(s) != "scripts")
    return Errorf("pi runnable scripts root {} is not {}", Quote(s), "scripts");
  // The scripts folder must be a direct child of the extension root, and the next test requires
  // that root to carry the kit prefix. A folder called scripts anywhere else does not qualify.
  if (pathx::Dir(s) != e)
    return Errorf("pi runnable scripts root {} is not under extension {}", Quote(s), Quote(e));
  if (pathx::Base(e).rfind(kExtensionPrefix, 0) != 0)
    return Errorf("pi runnable scripts root {} is not under an zolvane-hooks extension", Quote(s));
  // The scripts root itself is refused, as only what lies below it can be owned; the agent runner
  // check differs in accepting its folder.
  if (StrictlyBelow(s, p).empty())
    return Errorf("pi path {} is outside runnable scripts root {}", Quote(p), Quote(s));
  return OwnedLeaf(p, boundary, IsGlobal(guard));
}

}  // namespace

Error ValidateOwnedProjectMCPPath(const std::string& path, const std::string& boundary) {
  return OwnedMcpPath(path, boundary, nullptr);
}

Error ValidateOwnedProjectAgentRunnerPath(const std::string& path, const std::string& root,
                                          const std::string& boundary) {
  return OwnedAgentRunnerPath(path, root, boundary, nullptr);
}

Error ValidateOwnedProjectSidecarPath(const std::string& path, const std::string& root,
                                      const std::string& boundary) {
  return OwnedSidecarPath(path, root, boundary, nullptr);
}

Error ValidateOwnedProjectExtensionScriptsPath(const std::string& path,
                                               const std::string& scripts_root,
                                               const std::string& extension_root,
                                               const std::string& boundary) {
  return OwnedExtensionScriptsPath(path, scripts_root, extension_root, boundary, nullptr);
}

Error ValidateOwnedGlobalSkillPath(const std::string& path, const std::string& root,
                                   const std::string& profile) {
  const ProfileGuard guard(profile);
  return ValidateOwnedNative(NativeKind::Skill, path, root, profile, "", &guard, false);
}

Error ValidateOwnedGlobalRulePath(const std::string& path, const std::string& root,
                                  const std::string& profile, const std::string& kit) {
  const ProfileGuard guard(profile);
  return ValidateOwnedNative(NativeKind::Rule, path, root, profile, kit, &guard, false);
}

Error ValidateOwnedGlobalAgentPath(const std::string& path, const std::string& root,
                                   const std::string& profile, const std::string& kit) {
  const ProfileGuard guard(profile);
  return ValidateOwnedNative(NativeKind::Agent, path, root, profile, kit, &guard, false);
}

Error ValidateOwnedGlobalMCPPath(const std::string& path, const std::string& profile) {
  const ProfileGuard guard(profile);
  return OwnedMcpPath(path, profile, &guard);
}

Error ValidateOwnedGlobalAgentRunnerPath(const std::string& path, const std::string& root,
                                         const std::string& profile) {
  const ProfileGuard guard(profile);
  return OwnedAgentRunnerPath(path, root, profile, &guard);
}

Error ValidateOwnedGlobalSidecarPath(const std::string& path, const std::string& root,
                                     const std::string& profile) {
  const ProfileGuard guard(profile);
  return OwnedSidecarPath(path, root, profile, &guard);
}

Error ValidateOwnedGlobalExtensionScriptsPath(const std::string& path,
                                              const std::string& scripts_root,
                                              const std::string& extension_root,
                                              const std::string& profile) {
  const ProfileGuard guard(profile);
  return OwnedExtensionScriptsPath(path, scripts_root, extension_root, profile, &guard);
}

// From here on the variants take a guard made by the caller, which sets the scope and spares the
// repeated reading of the profiles.
Error ValidateOwnedRulePath(const std::string& path, const std::string& root,
                            const std::string& boundary, const std::string& kit,
                            const ProfileGuard& guard) {
  return ValidateOwnedNative(NativeKind::Rule, path, root, boundary, kit, &guard, false);
}

Error ValidateOwnedAgentPath(const std::string& path, const std::string& root,
                             const std::string& boundary, const std::string& kit,
                             const ProfileGuard& guard) {
  return ValidateOwnedNative(NativeKind::Agent, path, root, boundary, kit, &guard, false);
}

Error ValidateOwnedMCPPath(const std::string& path, const std::string& boundary,
                           const ProfileGuard& guard) {
  return OwnedMcpPath(path, boundary, &guard);
}

Error ValidateOwnedAgentRunnerPath(const std::string& path, const std::string& root,
                                   const std::string& boundary, const ProfileGuard& guard) {
  return OwnedAgentRunnerPath(path, root, boundary, &guard);
}

Error ValidateOwnedSidecarPath(const std::string& path, const std::string& root,
                               const std::string& boundary, const ProfileGuard& guard) {
  return OwnedSidecarPath(path, root, boundary, &guard);
}

Error ValidateOwnedExtensionScriptsPath(const std::string& path, const std::string& scripts_root,
                                        const std::string& extension_root,
                                        const std::string& boundary, const ProfileGuard& guard) {
  return OwnedExtensionScriptsPath(path, scripts_root, extension_root, boundary, &guard);
}

// For the extension's own files, where lying under the extension root is enough and no name rule
// applies. It knows project scope alone: no profile is authorized, so an extension folder in a
// user-wide profile is refused.
Error ValidateOwnedProjectExtensionPath(const std::string& path,
                                        const std::string& extension_root,
                                        const std::string& boundary) {
  std::string p = pathx::Clean(path);
  if (!pathx::IsAbs(p)) return Errorf("pi extension path is not absolute: {}", Quote(path));
  if (Error e = RejectForeignCodingAgentPath(p, "")) return e;
  std::string e = pathx::Clean(extension_root);
  if (!pathx::IsAbs(e))
    return Errorf("pi extension root is not absolute: {}", Quote(extension_root));
  if (!fsutil::IsUnderBase(e, p))
    return Errorf("pi path {} is outside extension root {}", Quote(p), Quote(e));
  if (TrimmedCopy(boundary).empty())
    return Errorf("pi extension path {} is missing a project boundary", Quote(p));
  if (!pathx::IsAbs(pathx::Clean(boundary)))
    return Errorf("project boundary is not absolute: {}", Quote(boundary));
  // The walk covers the extension root as well as the part below it, so a linked extension folder
  // is refused together with everything in it.
  if (Error err = fsutil::ValidateNoLinkPath(pathx::Clean(boundary), p, false))
    return Errorf("unsafe Pi extension path {}: {}", Quote(p), err);
  return {};
}

// Finds the category of a recorded path by the root it lies under and hands it to that category's
// check. The first root that fits decides: if its check fails, the error is returned and no later
// root is tried.
Error NativeOwnershipRoots::ValidatePath(const std::string& path, const ProfileGuard* given) const {
  auto p = AbsoluteCleanPath(path);
  if (!p.ok()) return Errorf("pi native path is not absolute: {}", Quote(path));
  // A global record is checked against its own profile: a guard for another
  // scope is not used for it.
  std::optional<ProfileGuard> own;
  const ProfileGuard* guard = given;
  // The given guard is reused if it authorizes exactly this profile; if it is null or made for
  // another one, a guard is built in own, which outlives every use of the pointer below.
  if (global && (guard == nullptr || guard->Authorized() != pathx::Clean(profileBoundary)))
    guard = &own.emplace(profileBoundary);
  // A project record must not profit from a profile authorized for something else, so such a guard
  // is dropped and the check falls back to refusing every known profile.
  if (!global && guard != nullptr && guard->Global()) guard = nullptr;
  const std::string& boundary = global ? profileBoundary : projectBoundary;
  // Every owned-path check below starts with the profile check of this same
  // path, so it runs here only when none applies.
  auto applies = [&](const std::string& root) {
    // An empty or relative root counts as not set, so a record can leave categories out and paths
    // there fall through to the final error.
    return !root.empty() && pathx::IsAbs(root) && fsutil::IsUnderBase(pathx::Clean(root), *p);
  };
  if (applies(skillsRoot))
    return ValidateOwnedNative(NativeKind::Skill, *p, skillsRoot, boundary, "", guard, false);
  if (applies(rulesRoot))
    return ValidateOwnedNative(NativeKind::Rule, *p, rulesRoot, boundary, kit, guard, false);
  if (applies(agentsRoot))
    return ValidateOwnedNative(NativeKind::Agent, *p, agentsRoot, boundary, kit, guard, false);
  if (applies(promptsRoot))
    return ValidateOwnedNative(NativeKind::Prompt, *p, promptsRoot, boundary, "", guard, false);
  if (applies(runnerRoot)) return OwnedAgentRunnerPath(*p, runnerRoot, boundary, guard);
  if (!mcpPath.empty() && pathx::IsAbs(mcpPath) && pathx::Clean(mcpPath) == *p)
    return OwnedMcpPath(*p, boundary, guard);
  if (applies(sidecarRoot)) return OwnedSidecarPath(*p, sidecarRoot, boundary, guard);
  // The extension root is taken as the parent of scriptsRoot, so the kit prefix check falls on
  // that folder's name.
  if (applies(scriptsRoot))
    return OwnedExtensionScriptsPath(*p, scriptsRoot, pathx::Dir(scriptsRoot), boundary, guard);
  // A path in a foreign profile gets that refusal, which says more than the general message that
  // it lies outside all roots.
  if (Error e = RejectForeign(*p, guard)) return e;
  return Errorf(
      "pi native path {} is outside {} skills, rules, agents, prompts, agent-runner, MCP, lifecycle "
      "sidecar, and extension scripts roots",
      Quote(*p), global ? "profile" : "project");
}

// Tells where a path lies and nothing more: names, links and profiles are left to ValidatePath. An
// unset or relative root gives false.
bool NativeOwnershipRoots::IsSidecarPath(const std::string& path) const {
  return !sidecarRoot.empty() && pathx::IsAbs(sidecarRoot) &&
         fsutil::IsUnderBase(pathx::Clean(sidecarRoot), pathx::Clean(path));
}

// The same test of place for the scripts root; a true answer does not mean that the path would
// pass as owned.
bool NativeOwnershipRoots::IsRunnableScriptsPath(const std::string& path) const {
  return !scriptsRoot.empty() && pathx::IsAbs(scriptsRoot) &&
         fsutil::IsUnderBase(pathx::Clean(scriptsRoot), pathx::Clean(path));
}

}  // namespace zv::pi
