/*
 * Carries a kit's skills into the export by two routes. WriteSkills reads and writes file by file,
 * while PrepareSkillSnapshots loads the selected skills into memory, refusing collisions and
 * excess size, and writes nothing itself; its result is the form that WriteSkillSnapshots takes.
 * Both routes name a skill by EntryDisplayName, pass over those that SkillDisabled reports and run
 * SKILL.md files through Neutralized. On the snapshot route the names of all enabled skills are
 * checked before a file is read, then each skill against its own limits, then the running totals
 * of the request.
 */
#include "adapters/portable/skills.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "adapters/framework/marker.h"
#include "adapters/portable/archives.h"
#include "adapters/portable/neutralize.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "core/remote_registry/entrypath.h"

namespace zv::portable {

using strutil::Quote;

namespace {

// A path without a slash is its own last element; one that ends in a slash gives an empty string.
std::string LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The banner is added last, so its own wording never passes through the token rewriting.
std::string Neutralized(std::string_view text) {
  return WithAdaptationBanner(NeutralizeContent(text));
}

std::string TrimOneSlash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

// The target is joined and checked before anything is written, and *written is set only after the
// write succeeded, so a caller must not use it after an error.
Status WriteSkillFile(const std::string& out_dir, const std::string& folder, const std::string& rel,
                      std::string_view bytes, std::string* written) {
  Result<std::string> target = portablelayout::SafeJoin(folder, rel);
  if (!target.ok()) return Errorf("portable emitter: skill file {}", target.error());
  const std::string& path = target.value();
  // Decided by the last element, so a SKILL.md in a subfolder is rewritten too; other files keep
  // their bytes.
  std::string data = LastElement(rel) == "SKILL.md" ? Neutralized(bytes) : std::string(bytes);
  ZV_TRY_STATUS(WriteExportFile(
      out_dir, path, data,
      [&](const Error& e) {
        return Errorf("portable emitter: mkdir {}: {}", Quote(pathx::Dir(path)), e);
      },
      [&](const Error& e) { return Errorf("portable emitter: write {}: {}", Quote(path), e); }));
  *written = target.value();
  return {};
}

// A path ending in "/" is a folder entry and is walked; any other path is one file. Both land in a
// folder named after the skill below skills_dir.
Result<WriteResult> WriteSkillEntry(const ctx::Context& ctx, const std::string& out_dir,
                                    const std::string& skills_dir, const portablelayout::EntryItem& entry,
                                    const framework::EmitRequest& req) {
  WriteResult res;
  Result<std::string> dest = portablelayout::SafeJoin(skills_dir, portablelayout::EntryDisplayName(entry.name, entry.path));
  if (!dest.ok()) return Errorf("portable emitter: skill entry {}", dest.error());
  if (strutil::HasSuffix(entry.path, "/")) {
    const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
    // A source that cannot walk folders gives an empty result here and no error, whereas
    // PrepareSkillSnapshot refuses such a source.
    if (!walker) return res;
    const std::string dir = TrimOneSlash(entry.path);
    // Resolved once for the folder, so the walk and the reads below use the same kit.
    const std::string kit = portablelayout::SourceKitForEntry(ctx, dir, req);
    Error walked = walker->WalkDir(
        ctx, kitsource::KitID(kit), entry.path, [&](const std::string& file) -> Error {
          // The source is read by the path the walk reports, but the output is placed by the path
          // relative to the skill folder.
          std::string rel = portablelayout::EntryRelativePath(file, dir);
          if (rel.empty()) return {};
          Result<std::string> bytes = req.Source->Read(ctx, kitsource::KitID(kit), file);
          if (!bytes.ok())
            return Errorf("portable emitter: read skill file {}: {}", Quote(file), bytes.error());
          std::string written;
          ZV_TRY_STATUS(WriteSkillFile(out_dir, dest.value(), rel, bytes.value(), &written));
          res.paths.push_back(std::move(written));
          ++res.count;
          return {};
        });
    if (walked) return walked;
    return res;
  }
  // A single file keeps its own name inside the skill's folder: "notes/a.md" shown as "lint" is
  // written to lint/a.md.
  Result<std::string> bytes = portablelayout::ReadFromChain(ctx, req.Kit->Name, entry.path, req);
  if (!bytes.ok())
    return Errorf("portable emitter: read skill {}: {}", Quote(entry.path), bytes.error());
  std::string written;
  ZV_TRY_STATUS(
      WriteSkillFile(out_dir, dest.value(), LastElement(entry.path), bytes.value(), &written));
  res.paths.push_back(std::move(written));
  res.count = 1;
  return res;
}

Error SnapshotLimit(const std::string& name) {
  return Error::New(
      fmt::format("portable emitter: skill {} snapshot exceeds safety limits", Quote(name)));
}

}  // namespace

// Names are relative to the skill's root and compared with case: "README.md" and
// "scripts/x/run.sh" go into the archive, "docs/README.md" does not.
bool IncludeInZIP(std::string_view name) {
  return name == "SKILL.md" || name == "README.md" || strutil::HasPrefix(name, "references/") ||
         strutil::HasPrefix(name, "scripts/");
}

// Names and paths reach the key only after the archive-path check, so they
// are already clean and the shared collision key (clean, NFC, folded) is
// exactly NFC plus folding here.
std::string PortablePathKey(std::string_view text) { return framework::CollisionKey(text); }

// Keys have the form kit/skills/name, such as "demo/skills/lint". With an empty kit or display
// name no such key can be formed, and the skill counts as enabled.
bool SkillDisabled(const framework::EmitRequest& req, const std::string& display_name) {
  if (!req.DisabledKeys || req.DisabledKeys->empty()) return false;
  if (req.Kit->Name.empty() || display_name.empty()) return false;
  return req.DisabledKeys->count(req.Kit->Name + "/skills/" + display_name) > 0;
}

// Measures each segment in bytes, not the whole path; a segment of exactly kLeafLimit bytes is
// already refused.
Status ValidatePortableOutputPath(std::string_view path) {
  for (const std::string& seg : strutil::Split(path, "/"))
    if (seg.size() >= kLeafLimit) return Error::New("path segment exceeds filesystem leaf limit");
  return {};
}

// Disabled skills are passed over before the checks, so they can neither fail nor take a name from
// an enabled one.
Status ValidateSkillDestinationNames(const std::vector<portablelayout::EntryItem>& entries,
                                     const framework::EmitRequest& req) {
  std::map<std::string, std::string> seen;  // path key to the name that took it
  for (const portablelayout::EntryItem& entry : entries) {
    const std::string d = portablelayout::EntryDisplayName(entry.name, entry.path);
    if (SkillDisabled(req, d)) continue;
    Result<std::string> checked = remote_registry::ValidateArchiveEntryPath(d);
    // Comparing with the checked value refuses a name that the check would have to alter, and the
    // slash test keeps each skill directly below the skills folder.
    if (!checked.ok() || checked.value() != d || d.find('/') != std::string::npos)
      return Error::New(fmt::format("portable emitter: unsafe skill destination {}", Quote(d)));
    // Folder and archive are siblings, so both names are claimed. A skill "a" takes "a" and
    // "a.zip", and a second skill called "a.zip" then collides with the first one's archive; names
    // differing only in case collide as well.
    for (const std::string& name : {d, d + ".zip"}) {
      if (name.size() >= kLeafLimit)
        return Error::New(fmt::format(
            "portable emitter: skill destination {} exceeds filesystem leaf limit", Quote(name)));
      std::string key = PortablePathKey(name);
      if (auto it = seen.find(key); it != seen.end())
        return Error::New(fmt::format("portable emitter: colliding skill destinations {} and {}",
                                      Quote(it->second), Quote(name)));
      seen.emplace(std::move(key), name);
    }
  }
  return {};
}

Result<WriteResult> WriteSkills(const ctx::Context& ctx, const std::string& export_root,
                                const std::vector<portablelayout::EntryItem>& entries,
                                const framework::EmitRequest& req) {
  // Taking the parent as the output folder puts the export folder itself among the components that
  // OpenExportDir opens without following links.
  const std::string out_dir = pathx::Dir(export_root);
  const std::string skills_dir = pathx::Join({export_root, "skills"});
  // Opened ahead of the loop so that the skills folder exists even when no entry is written. The
  // handle is closed at once, because WriteSkillFile goes through WriteExportFile, which opens its
  // folder anew.
  Result<fsutil::Root> made = OpenExportDir(out_dir, skills_dir);
  if (!made.ok()) return Errorf("portable emitter: mkdir skills root: {}", made.error());
  (void)made->Close();
  WriteResult res;
  for (const portablelayout::EntryItem& entry : entries) {
    if (SkillDisabled(req, portablelayout::EntryDisplayName(entry.name, entry.path))) continue;
    ZV_ASSIGN_OR_RETURN(WriteResult one, WriteSkillEntry(ctx, out_dir, skills_dir, entry, req));
    res.count += one.count;
    res.paths.insert(res.paths.end(), one.paths.begin(), one.paths.end());
  }
  return res;
}

// Reads one skill folder completely into memory. An error at any file discards the whole snapshot,
// so a caller never receives part of a skill.
Result<SkillSnapshot> PrepareSkillSnapshot(const ctx::Context& ctx, const std::string& name,
                                           const std::string& path,
                                           const framework::EmitRequest& req) {
  if (!strutil::HasSuffix(path, "/"))
    return Error::New(fmt::format(
        "portable emitter: skill {} must be a directory containing root SKILL.md for --zip",
        Quote(name)));
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
  if (!walker)
    return Error::New(
        fmt::format("portable emitter: source cannot walk skill {} for --zip", Quote(name)));
  const kitsource::BoundedReader* bounded = kitsource::AsBoundedReader(*req.Source);
  if (!bounded)
    return Error::New(fmt::format(
        "portable emitter: source cannot provide bounded reads for skill {}", Quote(name)));
  const std::string dir = TrimOneSlash(path);
  const std::string kit = portablelayout::SourceKitForEntry(ctx, dir, req);

  SkillSnapshot snap;
  snap.name = name;
  std::map<std::string, std::string> keys;  // path key to the file's path
  int64_t bytes = 0, path_bytes = 0;
  int root_skill_md = 0;
  Error walked =
      walker->WalkDir(ctx, kitsource::KitID(kit), path, [&](const std::string& file) -> Error {
        // Asked once per file, so a cancelled context stops a long walk between two reads.
        if (Error err = ctx.Err()) return err;
        const std::string r = portablelayout::EntryRelativePath(file, dir);
        Result<std::string> checked = remote_registry::ValidateArchiveEntryPath(r);
        if (!checked.ok())
          return Errorf("portable emitter: unsafe skill file {}: {}", Quote(r), checked.error());
        // A path that the check would normalize is refused, not silently renamed, so the name
        // recorded is the name the source gave.
        if (checked.value() != r || r.size() > kMaxFilePathBytes)
          return Error::New(fmt::format("portable emitter: unsafe skill file {}", Quote(r)));
        if (Error err = ValidatePortableOutputPath(r))
          return Errorf("portable emitter: unsafe skill file {}: {}", Quote(r), err);

        // Collisions are judged by key, while the recorded value keeps the path as written for the
        // error message.
        const std::string k = PortablePathKey(r);
        if (auto it = keys.find(k); it != keys.end())
          return Error::New(fmt::format("portable emitter: colliding skill files {} and {}",
                                        Quote(it->second), Quote(r)));
        auto file_dir_collision = [&](const std::string& recorded) {
          return Error::New(fmt::format("portable emitter: file/directory collision {} and {}",
                                        Quote(recorded), Quote(r)));
        };
        // Looks for a recorded file where the new path needs a folder: for "a/b/c" it tests "a/b"
        // and then "a".
        for (std::string anc = k; anc.rfind('/') != std::string::npos;) {
          anc.resize(anc.rfind('/'));
          if (auto it = keys.find(anc); it != keys.end()) return file_dir_collision(it->second);
        }
        // Keys below k sort right after k + "/".
        const std::string below = k + "/";
        // The reverse case, where the new file "a" meets a recorded "a/b". The search starts at
        // "a/" and not at "a", since a key such as "a-x" sorts between them and would hide the
        // clash.
        if (auto it = keys.lower_bound(below);
            it != keys.end() && strutil::HasPrefix(it->first, below))
          return file_dir_collision(it->second);
        keys.emplace(k, r);

        // The allowance is what remains of the skill's budget. It cannot be negative, because the
        // check at the end of the previous file returned an error once bytes passed the limit.
        Result<std::string> data =
            bounded->ReadBounded(ctx, kitsource::KitID(kit), file, kMaxSkillBytes - bytes);
        if (!data.ok())
          return Errorf("portable emitter: read skill file {}: {}", Quote(file), data.error());

        SkillSnapshotFile f;
        f.name = r;
        f.includeZIP = IncludeInZIP(r);
        if (LastElement(r) == "SKILL.md") {
          f.data = Neutralized(data.value());
          // A nested SKILL.md that goes into the archive, such as references/x/SKILL.md, is kept
          // twice: rewritten for the folder and original for the archive. The root SKILL.md is
          // rewritten in both. The move must follow the call to Neutralized, which still needs the
          // text.
          if (r != "SKILL.md" && f.includeZIP) f.zipData = std::move(data).value();
        } else {
          f.data = std::move(data).value();
        }
        if (r == "SKILL.md") ++root_skill_md;
        // Counts what is held in memory, not what was read: rewriting adds the banner, and a
        // second copy counts as well. The limits are therefore tested again below, where a value
        // exactly at a limit still passes.
        bytes += static_cast<int64_t>(f.data.size() + (f.zipData ? f.zipData->size() : 0));
        path_bytes += static_cast<int64_t>(r.size());
        snap.files.push_back(std::move(f));
        if (static_cast<int64_t>(snap.files.size()) > kMaxSkillFiles || bytes > kMaxSkillBytes ||
            path_bytes > kMaxSkillPathBytes)
          return SnapshotLimit(name);
        return {};
      });
  if (walked) return walked;
  // A second root SKILL.md would already have failed as a collision, so this catches a missing
  // one, including a file spelled "skill.md".
  if (root_skill_md != 1)
    return Error::New(fmt::format(
        "portable emitter: skill {} requires exactly one root SKILL.md for --zip", Quote(name)));
  return snap;
}

// A kit without a skills export gives an empty list, not an error. Snapshots come back in the
// order of the entries.
Result<std::vector<SkillSnapshot>> PrepareSkillSnapshots(const ctx::Context& ctx,
                                                         const framework::EmitRequest& req) {
  std::vector<SkillSnapshot> out;
  auto it = req.Kit->Exports.find("skills");
  if (it == req.Kit->Exports.end()) return out;
  if (!it->second.is_list()) return Error::New("portable emitter: skills export must be a list");
  const std::vector<portablelayout::EntryItem> entries = portablelayout::EntryItems(it->second);
  // Runs over all entries first, so a bad or colliding name is reported before any skill file is
  // loaded.
  ZV_TRY_STATUS(ValidateSkillDestinationNames(entries, req));
  int64_t files = 0, bytes = 0, path_bytes = 0;
  for (const portablelayout::EntryItem& entry : entries) {
    const std::string d = portablelayout::EntryDisplayName(entry.name, entry.path);
    if (SkillDisabled(req, d)) continue;
    ZV_ASSIGN_OR_RETURN(SkillSnapshot snap, PrepareSkillSnapshot(ctx, d, entry.path, req));
    // Adds up the same quantities as PrepareSkillSnapshot, second copies included, so that the
    // limits for a skill and for the request measure alike.
    for (const SkillSnapshotFile& f : snap.files) {
      ++files;
      bytes += static_cast<int64_t>(f.data.size() + (f.zipData ? f.zipData->size() : 0));
      path_bytes += static_cast<int64_t>(f.name.size());
    }
    // Tested after each skill and not once at the end, so memory use can pass the request limits
    // by no more than one skill's own allowance.
    if (files > kMaxRequestFiles || bytes > kMaxRequestBytes || path_bytes > kMaxRequestPathBytes)
      return Error::New("portable emitter: selected skill snapshots exceed request safety limits");
    out.push_back(std::move(snap));
  }
  return out;
}

}  // namespace zv::portable
