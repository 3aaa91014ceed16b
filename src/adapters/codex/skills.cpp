/*
 * Puts a kit's skills into the Codex skills root, decides what may happen to files already there,
 * records hashes as proof of ownership for later runs, and retires skills Codex cannot run.
 * SkillWritePolicy::New loads the earlier records first; WriteNativeSkillEntries then walks the
 * entries, adapts their text and passes the bytes to the policy's Write. The copies it returns let
 * LinkCopy reuse written files and let WriteNativeSkillIndex store digests without reading the
 * files again. New must run before the index is rewritten, because the index replaces hashes that
 * New judges by.
 */
#include "adapters/codex/skills.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "adapters/codex/outputs.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/lineendings.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/nativeownership.h"
#include "adapters/framework/sha.h"
#include "adapters/framework/skills.h"
#include "adapters/framework/skilltext.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "platform/fsutil/walk.h"
#include "state/backups/util.h"

namespace zv::codex {
namespace {

using strutil::Quote;

std::string HashBytes(std::string_view data) { return framework::SHA256Hex(data); }

// The SHA-256 of the content with every CRLF pair turned into LF (a lone
// CR stays), in lower-case hexadecimal.
std::string LFNormalizedHash(std::string_view s) {
  // The text is hashed in runs, with no normalized copy built. For "a\r\nb" the pair is found at
  // 1, so "a" is hashed and run becomes 2; the last update then adds "\nb", which gives the hash
  // of "a\nb".
  backups::Sha256 h;
  size_t run = 0;
  for (size_t at = s.find("\r\n"); at != std::string_view::npos; at = s.find("\r\n", at + 2)) {
    h.Update(s.data() + run, at - run);
    run = at + 1;  // the LF stays
  }
  h.Update(s.data() + run, s.size() - run);
  return h.HexDigest();
}

// True when the kit names a parent and that name passes validation. A null kit gives false here,
// but FolderOwner and ReadFromChain use req.Kit before they ask, so they need a kit.
bool ValidParent(const framework::EmitRequest& req) {
  return req.Kit && !req.Kit->Extends.empty() &&
         !kitsource::KitID(req.Kit->Extends).Validate();
}

// Takes off one slash at most: "skills/foo/" becomes "skills/foo", and "/" becomes the empty
// string.
std::string TrimSlash(const std::string& p) {
  return !p.empty() && p.back() == '/' ? p.substr(0, p.size() - 1) : p;
}

// The kit whose folder a folder entry is read from.
Result<kitsource::KitID> FolderOwner(const ctx::Context& ctx, const framework::EmitRequest& req,
                                     const std::string& dir) {
  // A folder comes whole from one kit: the kit itself if it has the folder, else the parent. Files
  // of the two are not mixed, unlike ReadFromChain, which falls back for a single path. With no
  // valid parent the kit is returned without asking whether the folder exists.
  kitsource::KitID kit(req.Kit->Name);
  if (!ValidParent(req)) return kit;
  auto exists = req.Source->Exists(ctx, kit, dir);
  if (!exists.ok()) return exists.error();
  return *exists ? kit : kitsource::KitID(req.Kit->Extends);
}

// Removes one child of the skills root through the tracked removal. A child that is already gone
// counts as success, so a repeated run does not fail.
Status RemoveNativeSkillChild(const ctx::Context& ctx, const std::string& root,
                              const std::string& child) {
  ZV_ASSIGN_OR_RETURN(auto resolved, NativeSkillChildPath(root, child));
  // This first test works on the path's text alone; the one further down repeats it with links
  // resolved.
  if (!resolved.second) return Error::New("resolved outside native skills root");
  auto info = fsutil::Lstat(resolved.first);
  if (!info.ok()) return fsutil::IsNotExist(info.error()) ? Error() : info.error();
  // Containment after resolving links, right before the removal.
  std::error_code ec;
  // A child that is a link, or lies behind one, can pass the text test and still point elsewhere.
  // Comparing the resolved paths refuses a target outside the root, and also one that is the root
  // itself, which would take all skills with it.
  auto rr = std::filesystem::weakly_canonical(root, ec);
  if (ec) return Errorf("resolve native skills root symlinks: {}", Error::New(ec.message()));
  auto rp = std::filesystem::weakly_canonical(resolved.first, ec);
  if (ec) return Errorf("resolve native skill symlinks: {}", Error::New(ec.message()));
  if (!pathx::IsWithin(rr.string(), rp.string()) || rr == rp)
    return Error::New(fmt::format("{} resolves outside native skills root {}", resolved.first, root));
  return RemoveAllTracked(ctx, resolved.first);
}

// The names under which a skill may lie in the root, without duplicates. A folder entry named
// "foo" with path "skills/bar/" gives "foo" and "bar"; an unnamed file entry "skills/bar.md" gives
// "bar" and "bar.md". Both disabling and retiring look under all of these names.
std::vector<std::string> DisabledNativeSkillChildren(const EntryItem& e) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    s = std::string(strutil::TrimSpace(s));
    if (s.empty() || s == "." || std::find(out.begin(), out.end(), s) != out.end()) return;
    out.push_back(s);
  };
  add(SkillNameFromEntry(e.Name, e.Path));
  if (e.IsDir()) {
    std::string p = TrimSlash(e.Path);
    if (strutil::HasPrefix(p, "skills/")) p = p.substr(7);
    add(p);
  } else {
    add(pathx::Base(e.Path));
  }
  return out;
}

// Removes a folder in the skills root that carries the kit's own name, if it is not itself a
// skill. A missing path, a plain file or a link is left as it is and is no error.
Status RemoveLegacyKitNamespace(const ctx::Context& ctx, const std::string& root,
                                const std::string& kit) {
  auto resolved = NativeSkillChildPath(root, kit);
  if (!resolved.ok())
    return Errorf("codex native skills: resolve legacy namespace {}: {}", Quote(kit),
                  resolved.error());
  if (!resolved->second)
    return Error::New("codex native skills: invalid legacy namespace " + Quote(kit));
  const std::string path = resolved->first;
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return {};
    return Errorf("codex native skills: inspect legacy namespace {}: {}", path, info.error());
  }
  if (!info->IsDir()) return {};
  // A SKILL.md of any kind, even a link, marks the folder as a skill and keeps it. A look that
  // fails for another reason than a missing file stops the removal, since the folder could still
  // be a skill.
  auto marker = fsutil::Lstat(pathx::Join({path, "SKILL.md"}));
  if (marker.ok()) return {};
  if (!fsutil::IsNotExist(marker.error()))
    return Errorf("codex native skills: inspect legacy namespace marker {}: {}", path,
                  marker.error());
  if (Error e = RemoveNativeSkillChild(ctx, root, kit))
    return Errorf("codex native skills: remove legacy namespace {}: {}", path, e);
  return {};
}

// An empty root list sets no limit, so an index merge without roots keeps all earlier records.
// Otherwise the path must be one of the roots or lie below one.
bool PathAuthorizedByRoots(const std::string& path, const std::vector<std::string>& roots) {
  if (roots.empty()) return true;
  const std::string p = pathx::Clean(path);
  for (const std::string& r : roots) {
    const std::string c = pathx::Clean(r);
    if (p == c || (pathx::IsWithin(c, p) && p != c)) return true;
  }
  return false;
}

std::string IndentedJSON(const json::Value& v) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(v, opts);
}

}  // namespace

// Reads one export list of the kit and keeps its order. An item that is no map, or has no
// non-empty string as its path, is dropped without a message; a name that is missing or no string
// becomes empty, and SkillNameFromEntry then derives one from the path.
std::vector<EntryItem> ExportEntries(const framework::EmitRequest& req, const std::string& kind) {
  std::vector<EntryItem> out;
  if (!req.Kit) return out;
  auto it = req.Kit->Exports.find(kind);
  if (it == req.Kit->Exports.end() || !it->second.is_list()) return out;
  for (const kitloader::Value& e : it->second.as_list()) {
    if (!e.is_map()) continue;
    const kitloader::Value* p = e.Get("path");
    if (!p || !p->is_string() || p->as_string().empty()) continue;
    const kitloader::Value* n = e.Get("name");
    out.push_back({n && n->is_string() ? n->as_string() : "", p->as_string()});
  }
  return out;
}

// An explicit name wins. Otherwise the name comes from the path: "skills/foo/" and
// "skills/foo/notes.md" both give "foo", by the first segment, and "skills/foo.md" gives "foo" by
// dropping the extension.
std::string SkillNameFromEntry(const std::string& name, const std::string& path) {
  if (!name.empty()) return name;
  std::string p = TrimSlash(path);
  if (strutil::HasPrefix(p, "skills/")) p = p.substr(7);
  if (size_t slash = p.find('/'); slash != std::string::npos) return p.substr(0, slash);
  size_t sep = p.find_last_of("/\\");
  // No forward slash is left at this point, so the separator can only be a backslash. The dot must
  // come after it, or a dot in a folder name would be taken for the start of an extension.
  size_t dot = p.rfind('.');
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) p = p.substr(0, dot);
  return p;
}

const std::map<std::string, std::string>& ExcludedCodexSkills() {
  // Maps a skill's name to the reason shown to the user. A name added here has two effects:
  // ProjectCodexSkillEntries stops passing the skill on, and RetireExcludedNativeSkills starts
  // removing copies installed earlier.
  static const std::map<std::string, std::string> table = {
      {"zv-team",
       "requires the complete Agent Teams lifecycle, which Codex does not provide; ordinary "
       "subagents are not a safe fallback"},
  };
  return table;
}

// Disabled skills are looked up by the key "<kit>/skills/<skill>", for instance "demo/skills/foo".
// When the key set, the kit, its name or the skill name is missing, the skill counts as enabled.
bool SkillDisabled(const framework::EmitRequest& req, const std::string& skill) {
  if (!req.DisabledKeys || req.DisabledKeys->empty() || !req.Kit || req.Kit->Name.empty() ||
      skill.empty())
    return false;
  return req.DisabledKeys->count(req.Kit->Name + "/skills/" + skill) != 0;
}

// Splits the entries into those to pass on and one warning for each excluded skill.
std::pair<std::vector<EntryItem>, std::vector<std::string>> ProjectCodexSkillEntries(
    const std::vector<EntryItem>& entries, const framework::EmitRequest& req) {
  std::vector<EntryItem> passing;
  std::vector<std::string> excluded;
  for (const EntryItem& e : entries) {
    const std::string skill = SkillNameFromEntry(e.Name, e.Path);
    // The disabled test comes before the exclusion table. A skill that is both must still reach
    // WriteNativeSkillEntries, which is where copies of disabled skills are removed;
    // CodexExcludedSkillEntries leaves it out for the same reason.
    if (SkillDisabled(req, skill)) {
      passing.push_back(e);
      continue;
    }
    auto it = ExcludedCodexSkills().find(skill);
    if (it != ExcludedCodexSkills().end()) {
      excluded.push_back(fmt::format("codex: excluded skill {}: {}", Quote(skill), it->second));
      continue;
    }
    passing.push_back(e);
  }
  return {std::move(passing), std::move(excluded)};
}

// Only a file named SKILL.md has its frontmatter adapted; other files pass byte for byte, so
// binary helpers are not altered.
Result<std::string> ProjectNativeSkillContent(const std::string& path, std::string_view data) {
  if (pathx::Base(path) != "SKILL.md") return std::string(data);
  return framework::ProjectCanonicalSkillFrontmatter(data);
}

// Maps the hash of the bytes as they are to the hash they would have with LF endings. Content
// without a CRLF pair gives an empty map, as both hashes would be equal.
framework::LineEndingHashes LineEndingNote(std::string_view data, const std::string& hash) {
  framework::LineEndingHashes out;
  if (data.find("\r\n") != std::string_view::npos) out[hash] = LFNormalizedHash(data);
  return out;
}

// The same rule for a caller that gives up its string: a file other than SKILL.md is moved
// through, so large helpers are not copied.
Result<std::string> ProjectNativeSkillContent(const std::string& path, std::string&& data) {
  if (pathx::Base(path) != "SKILL.md") return std::move(data);
  return framework::ProjectCanonicalSkillFrontmatter(data);
}

// Any failure to read from the kit itself, not just a missing file, leads to a try at the parent.
// If both fail, the kit's own error is returned, since that names the place the file was expected
// first.
Result<std::string> ReadFromChain(const ctx::Context& ctx, const framework::EmitRequest& req,
                                  const std::string& path) {
  auto own = req.Source->Read(ctx, kitsource::KitID(req.Kit->Name), path);
  if (own.ok() || !ValidParent(req)) return own;
  auto parent = req.Source->Read(ctx, kitsource::KitID(req.Kit->Extends), path);
  if (parent.ok()) return parent;
  return own.error();
}

// Resolves a child of the root and says whether it lies inside. A false flag is not an error, so
// callers have to test it before they use the path; for an empty, "." or absolute child the path
// is empty too.
Result<std::pair<std::string, bool>> NativeSkillChildPath(const std::string& root,
                                                          const std::string& child) {
  if (child.empty() || child == "." || pathx::IsAbs(child))
    return std::pair<std::string, bool>{"", false};
  auto abs_root = framework::AbsPath(root);
  if (!abs_root.ok()) return abs_root.error();
  // One plain name below an absolute root (every skill's folder) is the
  // root's child, inside it, without making it absolute and relative again.
  if (pathx::IsAbs(root) && child != ".." && child.find('/') == std::string::npos)
    return std::pair<std::string, bool>{pathx::Join({*abs_root, child}), true};
  auto abs_child = framework::AbsPath(pathx::Join({root, child}));
  if (!abs_child.ok()) return abs_child.error();
  // Going through the relative path catches a child that climbs out: for root "/r", child "../x"
  // gives "../x" and fails, and "a/.." gives "." and fails because it is the root itself. Links
  // are not resolved here.
  auto rel = pathx::Rel(*abs_root, *abs_child);
  bool inside = rel.ok() && *rel != "." && *rel != ".." && !strutil::HasPrefix(*rel, "../") &&
                !pathx::IsAbs(*rel);
  return std::pair<std::string, bool>{*abs_child, inside};
}

// Loads what Write needs to judge existing files: the hashes this kit recorded, those of sibling
// kits, and the line-ending notes. An error in the first three reads fails the whole policy, since
// with a record missing, owned files would look untracked.
Result<SkillWritePolicy> SkillWritePolicy::New(const std::string& lifecycle_root,
                                               const framework::EmitRequest& req) {
  SkillWritePolicy p;
  p.req_ = req;
  const std::string root = pathx::Clean(lifecycle_root);
  bool parse_error = false;
  auto hashes = framework::ReadNativeHashesFile(root, &parse_error);
  if (!hashes.ok()) {
    if (parse_error) return Errorf("codex emitter: parse native skill hashes: {}", hashes.error());
    return Errorf("codex emitter: read native skill hashes: {}", hashes.error());
  }
  // Records with an empty hash are skipped because they prove nothing about a file's content.
  for (const auto& [path, hash] : *hashes)
    if (!hash.empty()) p.prior_[pathx::Clean(path)] = hash;
  auto manifest = framework::ReadInstallManifest(root);
  if (!manifest.ok()) return Errorf("codex emitter: read install manifest: {}", manifest.error());
  if (*manifest) {
    // The manifest is read after the native index, so its hash wins when both know a path. Its
    // paths are relative and are joined to the root to match the keys that Write looks up.
    for (const framework::InstallManifestEntry& e : (*manifest)->Files)
      if (!e.RelPath.empty() && !e.SHA256.empty())
        p.prior_[pathx::Clean(pathx::Join({root, e.RelPath}))] = e.SHA256;
  }
  // Starts from the folder above this kit's root. Without these hashes Write could not tell a
  // sibling's file from one that nobody recorded.
  auto siblings = framework::LoadLifecycleNativeSkillHashes(pathx::Dir(root), root, false);
  if (!siblings.ok()) return Errorf("codex emitter: sibling skill owners: {}", siblings.error());
  p.shared_ = std::move(siblings).value();
  p.lineEndings_ = framework::ReadLifecycleLineEndingHashes(root);
  return p;
}

// Decides what to do with one destination. The result is written and owned, owned without a write
// when the file already has the right content, or neither when the file is left to a sibling or to
// the user. The order of the tests matters: identical content, then a sibling's claim, then force,
// then this kit's own untouched file, and preservation for what is left.
Result<SkillWritePolicy::Outcome> SkillWritePolicy::Write(const ctx::Context& ctx,
                                                          const std::string& output_root,
                                                          const std::string& dest, uint32_t mode,
                                                          std::string_view content,
                                                          const std::string* sha256,
                                                          bool folder_made_now) {
  const std::string P = pathx::Clean(dest);
  auto write = [&](bool missing) -> Result<Outcome> {
    ZV_TRY_STATUS(
        WriteCodexManagedFileTracked(ctx, output_root, P, content, mode, {sha256, missing}));
    return Outcome{true, true};
  };
  // A folder made empty a moment ago holds nothing at dest: what a look
  // would find there is known. Something planted since is replaced by the
  // atomic write, never followed, as after a look that found nothing.
  if (folder_made_now) return write(true);
  // The look does not follow links, so a link at the destination is seen as a link and refused
  // below.
  auto info = fsutil::Lstat(P);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return write(true);
    return info.error();
  }
  // This stops with an error instead of preserving the path, and it comes before the force test,
  // so force does not get past it either.
  if (info->IsSymlink() || !info->IsRegular())
    return Error::New("codex emitter: refusing skill write over non-regular or linked path " +
                      Quote(P));
  ZV_ASSIGN_OR_RETURN(std::string current, fsutil::ReadFile(P));
  const std::string hc = HashBytes(current);
  // A digest passed by the caller is used without checking it against the content, so it has to be
  // the digest of exactly these bytes.
  const std::string hn = sha256 != nullptr ? *sha256 : HashBytes(content);
  auto prior_it = prior_.find(P);
  const bool has_prior = prior_it != prior_.end();
  const std::string hp = has_prior ? prior_it->second : std::string();
  static const std::set<std::string> kNone;
  auto shared_it = shared_.find(P);
  const std::set<std::string>& siblings = shared_it == shared_.end() ? kNone : shared_it->second;
  // The hashes that would give someone a claim to the file: the new content, this kit's record, or
  // a sibling's record. An empty hash is refused so that it cannot match by accident.
  auto accept = [&](const std::string& h) {
    return !h.empty() && (h == hn || (has_prior && h == hp) || siblings.count(h) != 0);
  };
  // The hash returned here stands for the file in the ownership tests below. It can differ from
  // the hash of the raw bytes when line endings are tolerated, which is why hc is kept for the
  // exact comparison later.
  framework::RecordedHash rec =
      framework::OwnershipHashRecorded(current, HashBytes, accept, lineEndings_, {content});
  const std::string& E = rec.Hash;
  // Untouched means the file still has the content this kit recorded.
  const bool untouched = has_prior && hp == E;
  const bool sibling_owned = siblings.count(E) != 0;
  // Force alone is not enough; the separate authorization must be set as well.
  const bool destructive = req_.Force && req_.DestructiveForceAuthorized;

  // The right content is already in place, so the file is claimed without a write. Say a sibling
  // recorded h1, this kit has no record, and the new content hashes to h1: the result is owned but
  // not written. Without a sibling or permission to adopt, equal content gives no claim.
  if ((sibling_owned && !untouched && E == hn) ||
      (!has_prior && framework::OwnershipRebuildAdopts(req_, P) && E == hn)) {
    // A tolerated match is not an exact one, so the file is still written to bring it to the kit's
    // bytes.
    if (rec.Tolerated) return write(false);
    return Outcome{false, true};
  }
  // The sibling's version differs from this kit's: the sibling recorded h1, the file still has it,
  // and the new content is h2. Overwriting would break the sibling's record, so the file is
  // neither written nor claimed, and this is a notice rather than a warning.
  if (sibling_owned && !untouched && !destructive) {
    notices_.push_back(fmt::format(
        "codex emitter: deferring to sibling-owned skill file {}; it updates when the owning kit "
        "refreshes",
        Quote(P)));
    return Outcome{};
  }
  if (destructive) return write(false);
  if (untouched) {
    // The file is read again just before it is replaced, to catch an edit made since the first
    // read. If it has vanished, it is written as a missing file.
    auto again = fsutil::ReadFile(P);
    if (!again.ok()) {
      if (fsutil::IsNotExist(again.error())) return write(true);
      return again.error();
    }
    // The raw hashes are compared, so even a change of line endings alone between the two reads
    // counts as an edit and keeps the file.
    if (HashBytes(*again) != hc) {
      preserved_.push_back(P);
      warnings_.push_back(
          fmt::format("codex emitter: preserving modified owned skill file {}", Quote(P)));
      return Outcome{};
    }
    return write(false);
  }
  // What is left is a file whose content matches no claim: recorded as h1 but now h2, or never
  // recorded. It stays, and the warning tells the two cases apart.
  preserved_.push_back(P);
  warnings_.push_back(fmt::format("codex emitter: preserving {} skill file {}",
                                  has_prior ? "modified owned" : "untracked", Quote(P)));
  return Outcome{};
}

namespace {

// A folder entry's files as WalkNativeSkillDir gives them, each with the
// kit and path it was read from. A file found in known is not read again,
// and a folder known walked to its end is not walked again: its files are
// the ones that walk found. found, when given, gets the files of a walk
// that reached its end.
using SourcedSkillVisitor = std::function<Status(
    const std::string& dest, const std::string& rel, std::shared_ptr<const std::string> data,
    const std::string& kit, const std::string& path)>;

Status WalkSourcedNativeSkillDir(const ctx::Context& ctx, const std::string& root,
                                 const EntryItem& entry, const framework::EmitRequest& req,
                                 const SourcedSkillVisitor& visit,
                                 const ProjectedSkillFiles* known = nullptr,
                                 ProjectedSkillFiles::Folder* found = nullptr,
                                 const kitsource::HeldDir* held = nullptr) {
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
  // A source that cannot walk folders gives success with no visits. The found record then keeps an
  // empty kit, which the callers test before they store it.
  if (!walker) return {};
  const std::string dir = TrimSlash(entry.Path);
  const ProjectedSkillFiles::Folder* walked = nullptr;
  if (known) {
    if (auto it = known->Folders.find(dir); it != known->Folders.end()) walked = &it->second;
  }
  kitsource::KitID kit;
  if (walked) {
    // The kit of the earlier walk is used again without a query, so the keys into the known bytes
    // match.
    kit = kitsource::KitID(walked->Kit);
  } else {
    ZV_ASSIGN_OR_RETURN(kit, FolderOwner(ctx, req, dir));
  }
  const std::string skill = SkillNameFromEntry(entry.Name, entry.Path);
  auto out = NativeSkillChildPath(root, skill);
  if (!out.ok()) return Errorf("codex native skills: resolve skill output root: {}", out.error());
  if (!out->second) return Error::New("codex native skills: invalid skill output root " + Quote(skill));
  const std::string prefix = pathx::Clean(dir);
  // The skill's Markdown names its helpers from the repository root in a
  // project (Codex's model runs them from the session's folder, and the
  // project may move), by absolute path in the user's skills root. root is
  // <project>/.agents/skills.
  framework::SkillTextPlace place = framework::SkillTextPlaceFor(
      "codex", req.Global ? std::string() : pathx::Dir(pathx::Dir(pathx::Clean(root))), root,
      root);
  // Both the installed name and the source folder's name lead to the installed folder. For the
  // name "foo" with path "skills/bar/", text that mentions either one is mapped to "foo". When the
  // two are equal the second call changes nothing.
  place.folders.emplace(skill, skill);
  place.folders.emplace(pathx::Base(dir), skill);
  // read_now: what the walk itself read at path, when it reads.
  auto each = [&](const std::string& path, Result<std::string>* read_now) -> Error {
    // Turns a source path into one below the skill: with the folder "skills/foo",
    // "skills/foo/scripts/a.js" becomes "scripts/a.js". The folder itself becomes empty and is
    // skipped.
    std::string rel = pathx::Clean(path);
    if (strutil::HasPrefix(rel, prefix)) rel = rel.substr(prefix.size());
    if (strutil::HasPrefix(rel, "/")) rel = rel.substr(1);
    if (rel.empty() || rel == ".") return {};
    const std::string dest = pathx::Join({out->first, rel});
    // Known bytes are already adapted and rewritten, so they go straight to the visitor. Helper
    // paths in that text depend on the skills root and on project or global scope, so bytes from a
    // walk with another root or scope must not be passed in.
    if (known) {
      if (auto it = known->Bytes.find({kit.str(), path}); it != known->Bytes.end())
        return visit(dest, rel, it->second, kit.str(), path);
    }
    Result<std::string> data =
        read_now ? std::move(*read_now) : req.Source->Read(ctx, kit, path);
    if (!data.ok()) return Errorf("codex native skills: read {}: {}", Quote(path), data.error());
    // The frontmatter is adapted first and the helper paths are rewritten in its result, so the
    // visitor gets the final bytes and a hash of them matches the file that is written.
    auto projected = ProjectNativeSkillContent(path, std::move(data).value());
    if (!projected.ok())
      return Errorf("codex native skills: project {}: {}", Quote(path), projected.error());
    return visit(dest, rel,
                 std::make_shared<const std::string>(
                     framework::RewriteSkillText(place, skill, rel, *projected)),
                 kit.str(), path);
  };
  if (walked) {
    // The replay goes through no walker, so it checks for cancellation itself before each file.
    for (const std::string& path : walked->Paths) {
      if (Error e = ctx.Err()) return e;
      if (Error e = each(path, nullptr)) return e;
    }
    if (found) *found = *walked;
    return {};
  }
  std::vector<std::string> paths;
  // With nothing read before, the files are read as the walk finds them.
  if (const kitsource::DirReader* reader = known ? nullptr : kitsource::AsDirReader(*req.Source)) {
    const kitsource::ReadWalkFunc fn = [&](const std::string& path,
                                           Result<std::string> data) -> Error {
      paths.push_back(path);
      return each(path, &data);
    };
    // A held folder, when there is one, takes the place of a fresh walk through the reader.
    ZV_TRY_STATUS(held ? held->WalkDirRead(ctx, kit, dir, fn)
                       : reader->WalkDirRead(ctx, kit, dir, fn));
  } else {
    // This walk yields paths only, so a path found in the known bytes costs no read and the others
    // are read one by one.
    ZV_TRY_STATUS(walker->WalkDir(ctx, kit, dir, [&](const std::string& path) -> Error {
      paths.push_back(path);
      return each(path, nullptr);
    }));
  }
  if (found) *found = ProjectedSkillFiles::Folder{kit.str(), std::move(paths)};
  return {};
}

// The source and look of bytes just written to dest; the digest comes
// later.
NativeSkillCopy WrittenCopy(const std::string& dest, const std::string& kit,
                            const std::string& path) {
  NativeSkillCopy c;
  c.Path = dest;
  c.SourceKit = kit;
  c.SourcePath = path;
  // The look is taken straight after the write. The index later compares it with the file on disk
  // to see whether the digest still applies. If this look fails, the field keeps its default
  // value.
  if (auto look = fsutil::Lstat(dest); look.ok() && look->IsRegular()) c.Look = *look;
  return c;
}

// Hashes the bytes of written files on a thread of its own, so the walk
// goes on reading and writing meanwhile. Each job's digest and line-ending
// note land in its slot. Bytes wait in memory only until their turn: Add
// blocks while more than kMaxWaitingBytes wait. When no thread can be
// started, Add hashes on the caller's thread.
class DigestWorker {
 public:
  // The note is empty for content without CRLF pairs.
  struct Digest {
    std::string Hash;
    framework::LineEndingHashes Note;
  };

  DigestWorker() {
    try {
      // A failure to start the thread is swallowed on purpose: thread_ stays not joinable, and Add
      // tests for that.
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
    }
  }
  // A joinable std::thread must be joined before it is destroyed, or the program terminates. This
  // covers an early return from the write loop, where Finish is not reached.
  ~DigestWorker() { Stop(); }
  DigestWorker(const DigestWorker&) = delete;
  DigestWorker& operator=(const DigestWorker&) = delete;

  // Returns the slot that holds this file's digest in the result of Finish. Slots are given in the
  // order of the calls, starting at 0.
  size_t Add(std::shared_ptr<const std::string> data) {
    std::unique_lock<std::mutex> lock(mu_);
    const size_t slot = results_.size();
    results_.emplace_back();
    if (!thread_.joinable()) {
      results_[slot] = Compute(*data);
      return slot;
    }
    // One file is let through when nothing waits, or a file above the limit would block for good.
    // With 30 MiB waiting, a 4 MiB file has to wait; with nothing waiting, a 40 MiB file goes in
    // at once.
    room_.wait(lock, [&] { return waiting_ == 0 || waiting_ + data->size() <= kMaxWaitingBytes; });
    waiting_ += data->size();
    jobs_.push_back({slot, std::move(data)});
    ready_.notify_one();
    return slot;
  }

  // Waits for every job; the digests by slot.
  std::deque<Digest> Finish() {
    // After Stop the worker has ended, so the results can be moved without the lock. Call this
    // once, after the last Add, since it hands the results away.
    Stop();
    return std::move(results_);
  }

 private:
  // 32 shifted left by 20 is 33,554,432 bytes, or 32 MiB.
  static constexpr size_t kMaxWaitingBytes = size_t{32} << 20;
  struct Job {
    size_t slot;
    std::shared_ptr<const std::string> data;
  };

  static Digest Compute(const std::string& data) {
    Digest d;
    d.Hash = HashBytes(data);
    // The note needs the finished hash as its key, so the hash is computed first.
    d.Note = LineEndingNote(data, d.Hash);
    return d;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      // The worker leaves only when it is told to stop and the queue is empty, so jobs queued
      // before Stop still get their digests.
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      // The lock is released while hashing so that Add can queue more work meanwhile.
      lock.unlock();
      Digest d = Compute(*job.data);
      lock.lock();
      // The slot is looked up by index with the lock held, because Add may have enlarged the
      // results during the hashing.
      results_[job.slot] = std::move(d);
      // The size is taken off after the hashing, so the bytes being hashed still count towards the
      // limit.
      waiting_ -= job.data->size();
      room_.notify_all();
    }
  }

  void Stop() {
    {
      // The flag is set under the lock, or the worker could test it just before, go to sleep and
      // miss the wake-up. Stop may run twice, from Finish and then from the destructor; the second
      // call finds nothing to join.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Guards the queue, the results, the byte count and the stop flag while the worker runs.
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Job> jobs_;
  std::deque<Digest> results_;
  // Bytes that are queued or being hashed right now.
  size_t waiting_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// Tries to place a file by linking to a copy already written elsewhere. An empty result means it
// was not done and the caller should use Write; it is not a failure.
Result<std::optional<SkillWritePolicy::Outcome>> SkillWritePolicy::LinkCopy(
    const ctx::Context& ctx, const std::string& output_root, const std::string& dest,
    const NativeSkillCopy& copy) {
  // An observed write has to come with its digest, and a link made here carries none, so such a
  // context goes through Write.
  if (CodexWritesObserved(ctx)) return std::optional<Outcome>();
  const std::string P = pathx::Clean(dest);
  auto info = fsutil::Lstat(P);
  // An occupied destination, or one that cannot be looked at, is left to Write, which weighs who
  // owns the file before replacing it.
  if (info.ok() || !fsutil::IsNotExist(info.error())) return std::optional<Outcome>();
  ZV_ASSIGN_OR_RETURN(bool linked,
                      LinkCodexManagedFileTracked(ctx, output_root, P, copy.Path, copy.Look));
  if (!linked) return std::optional<Outcome>();
  return std::optional<Outcome>(Outcome{true, true});
}

// Holds the folder above the first folder entry, so "skills/foo/" holds "skills". Null means there
// is nothing to hold, and the walks then work without it.
std::unique_ptr<kitsource::HeldDir> HoldSkillFolders(const ctx::Context& ctx,
                                                     const std::vector<EntryItem>& entries,
                                                     const framework::EmitRequest& req) {
  const kitsource::DirHolder* holder =
      req.Source && req.Kit ? kitsource::AsDirHolder(*req.Source) : nullptr;
  if (!holder) return nullptr;
  for (const EntryItem& e : entries) {
    if (!e.IsDir()) continue;
    const std::string parent = pathx::Dir(TrimSlash(e.Path));
    // An entry at the top of the kit has no folder above it other than the kit's own root, which
    // is not held.
    if (parent == ".") return nullptr;
    return holder->HoldDir(ctx, kitsource::KitID(req.Kit->Name), parent);
  }
  return nullptr;
}

Status WalkNativeSkillDir(const ctx::Context& ctx, const std::string& root, const EntryItem& entry,
                          const framework::EmitRequest& req, const NativeSkillVisitor& visit,
                          ProjectedSkillFiles* keep, const kitsource::HeldDir* held) {
  ProjectedSkillFiles::Folder found;
  ZV_TRY_STATUS(WalkSourcedNativeSkillDir(
      ctx, root, entry, req,
      [&](const std::string& dest, const std::string& rel, std::shared_ptr<const std::string> data,
          const std::string& kit, const std::string& path) -> Status {
        // The stored pointer shares the bytes with the visitor, so nothing is copied. Bytes are
        // kept file by file, but the folder's list only after a full walk, so a walk that broke
        // off is not replayed as complete.
        if (keep) keep->Bytes[{kit, path}] = data;
        return visit(dest, rel, *data);
      },
      nullptr, keep ? &found : nullptr, held));
  if (keep && !found.Kit.empty()) keep->Folders[TrimSlash(entry.Path)] = std::move(found);
  return {};
}

// Finds the written copy of a source file, or null. The source map can be out of date when a later
// entry handled the same destination, so the copy's recorded source is compared again before it is
// returned.
const NativeSkillCopy* SkillWriteResult::CopyOf(const std::string& kit,
                                                const std::string& path) const {
  auto dest = BySource.find({kit, path});
  if (dest == BySource.end()) return nullptr;
  auto copy = Copies.find(dest->second);
  if (copy == Copies.end() || copy->second.SourceKit != kit || copy->second.SourcePath != path)
    return nullptr;
  return &copy->second;
}

// Returns bytes that were read in the pass, also for files the policy then left alone. The pointer
// belongs to this result and lives no longer than it does.
const std::string* SkillWriteResult::ProjectedOf(const std::string& kit,
                                                 const std::string& path) const {
  auto it = Projected.Bytes.find({kit, path});
  return it == Projected.Bytes.end() ? nullptr : it->second.get();
}

// Writes the entries in order. Paths lists the files this kit may claim, including identical ones
// that needed no write, while FilesWritten counts real writes. The policy and the kit must not be
// null.
Result<SkillWriteResult> WriteNativeSkillEntries(const ctx::Context& ctx,
                                                 const std::vector<EntryItem>& entries,
                                                 const std::string& root, SkillWritePolicy* policy,
                                                 const framework::EmitRequest& req,
                                                 const ProjectedSkillFiles* read) {
  SkillWriteResult out;
  // Started with the first write it is given: an install's writes hash
  // their bytes themselves (below).
  std::optional<DigestWorker> digests;
  std::map<std::string, size_t> digest_slots;  // by destination
  // An install's transaction needs the digest of every write it is told
  // of: each is computed once, here, and serves it and the native index.
  const bool observed = CodexWritesObserved(ctx);
  // The skills share the root and its folders: each folder is checked
  // against the root once for the whole batch. A removal below the root
  // starts the batch's checks again.
  ctx::Context walk_ctx = WithValidatedDirCache(ctx);
  auto make_root = [&]() -> Status {
    if (Error e = MakeCodexManagedDirTracked(walk_ctx, root, root, 0750))
      return Errorf("codex native skills: mkdir {}: {}", root, e);
    return {};
  };
  ZV_TRY_STATUS(make_root());
  if (req.SkipActivation) ZV_TRY_STATUS(RemoveLegacyKitNamespace(ctx, root, req.Kit->Name));
  for (const EntryItem& e : entries) {
    const std::string skill = SkillNameFromEntry(e.Name, e.Path);
    if (SkillDisabled(req, skill)) {
      // Outside this mode a disabled skill is merely not written, and what is on disk stays.
      if (req.SkipActivation) {
        for (const std::string& child : DisabledNativeSkillChildren(e))
          if (Error err = RemoveNativeSkillChild(ctx, root, child))
            return Errorf("codex native skills: remove disabled skill {}: {}", Quote(child), err);
        // The old cache may remember folders that were just removed. A new one makes the next
        // write check and create them again, starting with the root.
        walk_ctx = WithValidatedDirCache(ctx);
        ZV_TRY_STATUS(make_root());
      }
      continue;
    }
    if (e.IsDir()) {
      ProjectedSkillFiles::Folder found;
      ZV_TRY_STATUS(WalkSourcedNativeSkillDir(
          walk_ctx, root, e, req,
          [&](const std::string& dest, const std::string&,
              std::shared_ptr<const std::string> bytes, const std::string& kit,
              const std::string& path) -> Status {
            // The bytes are kept before the policy decides, so they are there even for a file that
            // is preserved.
            out.Projected.Bytes[{kit, path}] = bytes;
            // When the parent folder was made by this very call, Write can skip its look at the
            // destination.
            bool made_now = false;
            if (Error err = MakeCodexManagedParentTracked(walk_ctx, root, dest, 0750, &made_now))
              return Errorf("codex native skills: mkdir for {}: {}", Quote(dest), err);
            std::string sum;
            if (observed) sum = HashBytes(*bytes);
            // The mode depends on whether the source file is executable, so helper scripts can
            // still be run after the install.
            const uint32_t mode = framework::InstalledKitFileMode(
                framework::KitFileExecutable(walk_ctx, req, kit, path));
            auto w = policy->Write(walk_ctx, root, dest, mode, *bytes, observed ? &sum : nullptr,
                                   made_now);
            if (!w.ok()) return Errorf("codex native skills: write {}: {}", Quote(dest), w.error());
            const std::string key = pathx::Clean(dest);
            if (w->Written) {
              out.FilesWritten++;
              NativeSkillCopy& copy = out.Copies[key] = WrittenCopy(key, kit, path);
              copy.Bytes = bytes;
              out.BySource[{kit, path}] = key;
              if (observed) {
                // The note is made before the hash is moved away on the next line, as it needs the
                // hash for its key.
                copy.Note = LineEndingNote(*bytes, sum);
                copy.Hash = std::move(sum);
                digest_slots.erase(key);
              } else {
                if (!digests) digests.emplace();
                // If two entries write the same destination, the later slot replaces the earlier
                // one, so the digest belongs to the bytes written last.
                digest_slots[key] = digests->Add(std::move(bytes));
              }
            } else {
              // Nothing was written this time, so an earlier copy recorded for this destination no
              // longer describes it. The entry in the source map stays, and CopyOf copes with
              // that.
              out.Copies.erase(key);
              digest_slots.erase(key);
            }
            if (w->Owned) out.Paths.push_back(dest);
            return {};
          },
          read, &found));
      if (!found.Kit.empty()) out.Projected.Folders[TrimSlash(e.Path)] = std::move(found);
      continue;
    }
    auto data = ReadFromChain(ctx, req, e.Path);
    if (!data.ok()) return Errorf("codex native skills: read {}: {}", Quote(e.Path), data.error());
    auto projected = ProjectNativeSkillContent(e.Path, *data);
    if (!projected.ok())
      return Errorf("codex native skills: project {}: {}", Quote(e.Path), projected.error());
    // A single file lands directly in the root under its base name: "skills/foo.md" becomes
    // "foo.md" there.
    auto dest = NativeSkillChildPath(root, pathx::Base(e.Path));
    if (!dest.ok() || !dest->second)
      return Error::New("codex native skills: prepared output " + Quote(pathx::Base(e.Path)) +
                        " escapes root");
    auto w = policy->Write(ctx, root, dest->first, 0600, *projected);
    if (!w.ok()) return Errorf("codex native skills: write {}: {}", Quote(dest->first), w.error());
    // A single file is read through the kit chain, so it is not recorded
    // as a copy of one kit's file.
    out.Copies.erase(pathx::Clean(dest->first));
    digest_slots.erase(pathx::Clean(dest->first));
    if (w->Written) out.FilesWritten++;
    if (w->Owned) out.Paths.push_back(dest->first);
  }
  std::deque<DigestWorker::Digest> done;
  // Waits for the worker. Until this point the copies of an unobserved run have no hash, so they
  // must not be handed to the index earlier.
  if (digests) done = digests->Finish();
  for (const auto& [key, slot] : digest_slots) {
    // The slot map and the copies are erased together in the loop above, so this finds an existing
    // copy and does not create an empty one.
    NativeSkillCopy& c = out.Copies[key];
    c.Hash = std::move(done[slot].Hash);
    c.Note = std::move(done[slot].Note);
  }
  return out;
}

// Writes two records for later runs: the list of claimed paths and a map from path to hash. With
// merge, earlier records below the given roots are kept; the hashes of this run replace those, and
// claims are applied last.
Status WriteNativeSkillIndex(const ctx::Context& ctx, const std::string& output_dir,
                             const std::vector<std::string>& paths, bool merge, const std::map<std::string, std::string>& claims,
                             const std::vector<std::string>& roots,
                             const std::map<std::string, NativeSkillCopy>& copies) {
  std::vector<std::string> all = paths;
  if (merge)
    for (const std::string& p : framework::ReadNativePathsFile(output_dir))
      if (PathAuthorizedByRoots(p, roots)) all.push_back(p);
  std::vector<std::string> list = framework::CleanReportPaths(all);
  const std::string dir = pathx::Join({output_dir, ".zolvane"});
  if (Error e = MakeCodexManagedDir(output_dir, dir, 0750))
    return Errorf("native skill index: mkdir: {}", e);
  std::map<std::string, std::string> hashes;
  if (merge) {
    auto old = framework::ReadNativeHashesFile(output_dir, nullptr);
    if (old.ok())
      for (const auto& [p, h] : *old)
        if (PathAuthorizedByRoots(p, roots)) hashes[pathx::Clean(p)] = h;
  }
  framework::LineEndingHashes notes;
  for (const std::string& p : framework::CleanReportPaths(paths)) {
    if (auto copy = copies.find(p); copy != copies.end()) {
      auto now = fsutil::Lstat(p);
      // The file still looks as it did right after the write, so its digest is reused. Otherwise
      // it is read again, and the index records what is on disk now rather than what was written.
      if (now.ok() && StillWrittenFile(*now, copy->second.Look)) {
        hashes[p] = copy->second.Hash;
        for (const auto& [raw, lf] : copy->second.Note) notes[raw] = lf;
        continue;
      }
    }
    auto data = fsutil::ReadFile(p);
    // A file that cannot be read gets no new hash; one carried over by the merge stays in place.
    if (!data.ok()) continue;
    hashes[p] = HashBytes(*data);
    framework::Note(&notes, *data, HashBytes);
  }
  std::set<std::string> removed;
  // A claim changes a path that is already recorded and is ignored for others. With a hash it
  // replaces the recorded one; with an empty hash it drops the path from both records.
  for (const auto& [path, hash] : claims) {
    std::string key = pathx::Clean(path);
    if (hashes.count(key) == 0) {
      key.clear();
      for (const auto& [recorded, h] : hashes) {
        // The claim may spell the path differently from the record, for instance in letter case.
        // Comparing base names first is cheap and spares most records the question to the file
        // system.
        if (strutil::ToLower(pathx::Base(recorded)) == strutil::ToLower(pathx::Base(path)) &&
            fsutil::SamePath(recorded, path)) {
          key = recorded;
          break;
        }
      }
    }
    if (key.empty()) continue;
    if (hash.empty()) {
      hashes.erase(key);
      removed.insert(key);
    } else {
      hashes[key] = hash;
    }
  }
  json::Array arr;
  for (const std::string& p : list)
    if (!removed.count(p)) arr.emplace_back(p);
  json::Object obj;
  // The map is ordered, so the record comes out sorted by path and the same state gives the same
  // bytes.
  for (const auto& [p, h] : hashes) obj.Append(p, json::Value(h));
  // Each record is told to the caller's transaction like any other write,
  // so a rolled-back install leaves none claiming files it put back.
  if (!notes.empty()) {
    const std::string record =
        pathx::Join({output_dir, std::string(framework::kLineEndingHashesFile)});
    // The observer must hear of the change before it happens, while the old content is still there
    // to be saved.
    if (Error e = NotifyBeforeMutation(ctx, record))
      return Errorf("line-ending record: {}", e);
    // The record only helps later ownership checks: a failure to write it
    // is not the install's.
    if (!framework::WriteLineEndingHashes(output_dir, notes)) {
      // The record is read back because the call that writes it reports only success or failure,
      // and the observer needs the bytes and mode that ended up on disk.
      auto data = fsutil::ReadFile(record);
      auto look = fsutil::Lstat(record);
      if (data.ok() && look.ok()) {
        // The mask keeps the permission bits and drops the file type.
        if (Error e = NotifyAfterMutation(ctx, record, *data, look->mode & 0777))
          return Errorf("line-ending record: {}", e);
      }
    }
  }
  if (Error e = WriteCodexManagedFileTracked(
          ctx, output_dir, pathx::Join({output_dir, std::string(framework::kNativeHashesRelPath)}),
          IndentedJSON(json::Value(std::move(obj))), 0600))
    return Errorf("native skill hash index: write: {}", e);
  if (Error e = WriteCodexManagedFileTracked(
          ctx, output_dir, pathx::Join({output_dir, std::string(framework::kNativePathsRelPath)}),
          IndentedJSON(json::Value(std::move(arr))), 0600))
    return Errorf("native skill index: write: {}", e);
  return {};
}


// --- Retiring excluded skills and the old hooks manifest copy. ---

namespace {

// The regular files below a path (the path itself for a missing path or a
// file); links and special files are left out.
Result<std::vector<std::string>> ExcludedSkillFileLeaves(const std::string& path) {
  std::vector<std::string> out;
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return std::vector<std::string>{pathx::Clean(path)};
    return info.error();
  }
  if (info->IsRegular()) return std::vector<std::string>{pathx::Clean(path)};
  if (!info->IsDir()) return out;
  auto walked = fsutil::Walk(path);
  if (!walked.ok())
    return fsutil::NewPathError("walk", path, fsutil::Errno(fsutil::ErrnoOf(walked.error())));
  for (const fsutil::WalkEntry& e : *walked)
    if (e.IsRegular()) out.push_back(pathx::Clean(e.path));
  // Sorted so that the result does not depend on the order of the walk.
  std::sort(out.begin(), out.end());
  return out;
}

// Picks the same skills that ProjectCodexSkillEntries filters out. It therefore needs the entry
// list from before that filter; given the filtered list it finds nothing to retire.
std::vector<EntryItem> CodexExcludedSkillEntries(const std::vector<EntryItem>& entries,
                                                 const framework::EmitRequest& req) {
  std::vector<EntryItem> out;
  for (const EntryItem& e : entries) {
    const std::string skill = SkillNameFromEntry(e.Name, e.Path);
    if (ExcludedCodexSkills().count(skill) && !SkillDisabled(req, skill)) out.push_back(e);
  }
  return out;
}

// A name that does not resolve to a place inside the root is dropped without a message, so
// retiring never looks at it.
std::vector<std::string> CandidatePaths(const std::string& root, const EntryItem& e) {
  std::vector<std::string> out;
  for (const std::string& child : DisabledNativeSkillChildren(e)) {
    auto resolved = NativeSkillChildPath(root, child);
    if (resolved.ok() && resolved->second) out.push_back(pathx::Clean(resolved->first));
  }
  return out;
}

// The first file below path that is not this kit's own copy; "" when all are.
Result<std::string> UnprovenExcludedSkillFiles(const std::string& path,
                                               const std::map<std::string, std::string>& expected,
                                               const SkillWritePolicy* policy) {
  // Works down the tree and stops at the first file without proof, since one such file is enough
  // to keep the whole folder. A missing path is an error here, so the caller looks first. An empty
  // folder has nothing unproven and counts as proven.
  auto info = fsutil::Lstat(path);
  if (!info.ok()) return info.error();
  // A link or special file has no content of its own to compare, so it counts as unproven.
  if (info->IsSymlink() || (!info->IsDir() && !info->IsRegular())) return path;
  if (info->IsRegular()) {
    ZV_ASSIGN_OR_RETURN(std::string data, fsutil::ReadFile(path));
    const std::string hash = HashBytes(data);
    const std::string key = pathx::Clean(path);
    auto want = expected.find(key);
    // Two proofs count: the content the kit would install now, or the content recorded at an
    // earlier install. If the kit moved from h1 to h2 and the disk still has h1, the first test
    // fails and the recorded hash proves the file. Without a policy only the first applies.
    if (want != expected.end() && want->second == hash) return std::string();
    if (policy) {
      if (auto prior = policy->PriorHash(key); prior && *prior == hash) return std::string();
    }
    return path;
  }
  auto entries = framework::ReadDirSorted(path);
  if (!entries.ok()) return entries.error();
  for (const framework::DirEntry& e : *entries) {
    ZV_ASSIGN_OR_RETURN(std::string found,
                        UnprovenExcludedSkillFiles(pathx::Join({path, e.name}), expected, policy));
    if (!found.empty()) return found;
  }
  return std::string();
}

}  // namespace

// Empty when nothing was recorded. A value that is returned is not an empty hash, as New skips
// those.
std::optional<std::string> SkillWritePolicy::PriorHash(const std::string& path) const {
  auto it = prior_.find(pathx::Clean(path));
  if (it == prior_.end()) return std::nullopt;
  return it->second;
}

// Lists the files that retiring may touch, without changing any. A candidate that does not exist
// contributes its own path.
Result<std::vector<std::string>> ExcludedSkillOutputRoots(const std::vector<EntryItem>& entries,
                                                          const std::string& root,
                                                          const framework::EmitRequest& req) {
  std::vector<std::string> out;
  for (const EntryItem& e : CodexExcludedSkillEntries(entries, req)) {
    for (const std::string& candidate : CandidatePaths(root, e)) {
      ZV_ASSIGN_OR_RETURN(std::vector<std::string> leaves, ExcludedSkillFileLeaves(candidate));
      out.insert(out.end(), leaves.begin(), leaves.end());
    }
  }
  return out;
}

// Removes installed copies of skills Codex cannot run, but only when every file in them is proven
// to be the kit's. A removal gives a notice, and a copy that is kept gives a warning.
Result<RetireResult> RetireExcludedNativeSkills(const ctx::Context& ctx,
                                                const std::vector<EntryItem>& entries,
                                                const std::string& root,
                                                const SkillWritePolicy* policy,
                                                const framework::EmitRequest& req) {
  RetireResult out;
  for (const EntryItem& e : CodexExcludedSkillEntries(entries, req)) {
    const std::string skill = SkillNameFromEntry(e.Name, e.Path);
    std::map<std::string, std::string> expected;
    if (e.IsDir()) {
      // The walk writes nothing; it works out the hash that each file would have if the skill were
      // installed today.
      ZV_TRY_STATUS(WalkNativeSkillDir(
          ctx, root, e, req,
          [&](const std::string& dest, const std::string&, const std::string& data) -> Status {
            expected[pathx::Clean(dest)] = HashBytes(data);
            return {};
          }));
    } else if (auto data = ReadFromChain(ctx, req, e.Path); data.ok()) {
      // If a single file cannot be read or adapted, nothing is expected for it, and then only a
      // recorded hash can prove the copy. For a folder such a failure is returned instead.
      if (auto projected = ProjectNativeSkillContent(e.Path, *data); projected.ok())
        expected[pathx::Clean(pathx::Join({root, pathx::Base(e.Path)}))] = HashBytes(*projected);
    }
    for (const std::string& candidate : CandidatePaths(root, e)) {
      auto info = fsutil::Lstat(candidate);
      if (!info.ok()) {
        if (fsutil::IsNotExist(info.error())) continue;
        return info.error();
      }
      ZV_ASSIGN_OR_RETURN(std::string unproven,
                          UnprovenExcludedSkillFiles(candidate, expected, policy));
      if (!unproven.empty()) {
        out.Warnings.push_back(fmt::format(
            "codex emitter: kept {}: Codex cannot run skill {}, but {} is not a copy Zolvane can "
            "prove it installed; Codex still loads it, so remove it yourself if you do not use it",
            Quote(candidate), Quote(skill), unproven));
        // One unproven copy does not stop the others from being retired.
        continue;
      }
      if (Error err = RemoveNativeSkillChild(ctx, root, pathx::Base(candidate)))
        return Errorf("codex native skills: retire excluded skill {}: {}",
                      Quote(pathx::Base(candidate)), err);
      out.Notices.push_back(fmt::format(
          "codex emitter: removed {}: Codex cannot run skill {}, and the files were Zolvane's own "
          "copy",
          Quote(candidate), Quote(skill)));
    }
  }
  return out;
}

std::string HelpersByPathWarning(const std::string& skills_root) {
  // Two steps up from "/p/.agents/skills" give the project "/p". An empty result means there is
  // nothing to warn about.
  const std::string project = pathx::Dir(pathx::Dir(pathx::Clean(skills_root)));
  if (!framework::ProjectRootNamedByPath(
          framework::SkillTextPlaceFor("codex", project, skills_root, skills_root)))
    return "";
  return fmt::format(
      "codex emitter: the skills name their helper scripts by the absolute path {}, since it is "
      "not the top folder of a git repository (the form that finds a project from any of its "
      "folders asks git for that top); they run from any folder of the project, but not after "
      "it moves: install from the repository's top folder to have them follow a move",
      Quote(project));
}

// Removes the hooks.json in the hooks folder if it matches the kit's manifest apart from line
// endings. A missing file gives an empty result.
Result<RetireResult> RetireHooksManifestCopy(const ctx::Context& ctx, const std::string& hooks_root,
                                             const framework::EmitRequest& req) {
  RetireResult out;
  const std::string path = pathx::Join({hooks_root, "hooks.json"});
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return out;
    return info.error();
  }
  if (info->IsRegular()) {
    ZV_ASSIGN_OR_RETURN(std::string copy, fsutil::ReadFile(path));
    auto kit = ReadFromChain(ctx, req, "hooks/hooks.json");
    // If the kit's manifest cannot be read there is nothing to compare with, so the file stays and
    // the warning below is given. The same goes for a link or another path that is no regular
    // file.
    if (kit.ok() && framework::EqualIgnoringLineEndings(copy, *kit)) {
      if (Error e = RemoveAllTracked(ctx, path)) return Errorf("codex emitter: retire {}: {}", Quote(path), e);
      out.Notices.push_back(fmt::format(
          "codex emitter: removed {}: an old copy of the kit's hooks manifest that Codex never read",
          Quote(path)));
      return out;
    }
  }
  out.Warnings.push_back(fmt::format(
      "codex emitter: kept {}: Codex does not read this file and it is not the hooks manifest "
      "this kit ships, so it may hold your own edits; delete it if you do not need it",
      Quote(path)));
  return out;
}

}  // namespace zv::codex
