/*
 * Turns a kit's skills export into planned files and writes them below the skills root as managed
 * files. Entries pass through name and folder resolution into PrepareProjectSkillFiles, which
 * reads the bytes from the kit or the kit it extends, sets the front matter name and rewrites the
 * text; EmitProjectSkills takes that plan and records what became of the files. Validation,
 * planning and the rename notice skip disabled skills by the same two keys, so they agree on which
 * skills count. The plan must not change while it is written, because a second thread may be
 * hashing its bytes.
 */
#include "adapters/pi/skills.h"

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "adapters/framework/skills.h"
#include "adapters/pi/paths.h"
#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/errors.h"

namespace zv::pi {
namespace {

using strutil::Quote;

// A missing member and one that is not text both give "", so callers cannot tell them apart: an
// empty name later falls back to the path, and an empty path drops the entry.
std::string TextMember(const kitloader::Value& item, std::string_view key) {
  const kitloader::Value* v = item.Get(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(strutil::TrimSpace(v->as_string()));
}

struct SkillFile {
  std::string rel;  // inside the skill
  std::string data;
  bool executable = false;
};

// A path ending in "/" is walked as a folder and gives its files sorted by relative path; any
// other path is read as one file and gives a single element.
Result<std::vector<SkillFile>> PlanSkillFiles(const ctx::Context& ctx, const std::string& path,
                                              const framework::EmitRequest& req) {
  std::vector<SkillFile> out;
  if (!path.empty() && path.back() == '/') {
    const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
    if (walker == nullptr)
      return Errorf("pi emitter: source cannot walk skill directory {}", Quote(path));
    const std::string exportPath = path.substr(0, path.size() - 1);
    // The owner is settled once for the whole folder, so its files come from the kit or from the
    // kit it extends, never a mixture of both.
    const std::string owner = SkillSourceOwner(ctx, exportPath, req);
    Error err = walker->WalkDir(
        ctx, kitsource::KitID(owner), exportPath, [&](const std::string& walked) -> Error {
          // The cleaned form with "/" is used only for comparing and naming; the reads below pass
          // the walker's own spelling back to the source.
          std::string c = strutil::ReplaceAll(pathx::Clean(walked), "\\", "/");
          if (kitsource::ShouldSkipGeneratedRelPath(c)) return {};
          // The "/" is part of the comparison, so with the export "skills/review" a path such as
          // "skills/review-old/a.md" does not count as inside it.
          if (c.rfind(exportPath + "/", 0) != 0)
            return Errorf("pi emitter: walked path {} escapes skill export {}", Quote(walked),
                          Quote(path));
          // For the export "skills/review", the walked path "skills/review/docs/a.md" becomes
          // "docs/a.md".
          std::string rest = c.substr(exportPath.size() + 1);
          if (rest.empty() || rest == ".") return {};
          auto data = req.Source->Read(ctx, kitsource::KitID(owner), walked);
          if (!data.ok()) return Errorf("pi emitter: read skill {}: {}", Quote(walked), data.error());
          out.push_back({rest, std::move(data).value(),
                         framework::KitFileExecutable(ctx, req, owner, walked)});
          return {};
        });
    if (err) return err;
    // Sorting makes the result independent of the order in which the source walks the folder.
    std::sort(out.begin(), out.end(),
              [](const SkillFile& a, const SkillFile& b) { return a.rel < b.rel; });
    return out;
  }
  auto data = ReadSkillFromChain(ctx, path, req);
  if (!data.ok()) return Errorf("pi emitter: read skill {}: {}", Quote(path), data.error());
  std::string base = pathx::Base(path);
  // A single file called "skill.md" in whatever case takes the exact spelling that
  // PrepareProjectSkillFiles tests for before it sets the front matter name.
  if (strutil::ToLower(base) == "skill.md") base = "SKILL.md";
  const std::string owner = req.Kit ? req.Kit->Name : std::string();
  out.push_back(
      {base, std::move(data).value(), framework::KitFileExecutable(ctx, req, owner, path)});
  return out;
}

// The hashes of the planned files, worked out in order on a thread of their
// own while the files are written: hashing the bytes costs about as much as
// writing them. Without a thread each hash is worked out when asked for.
class PlannedHashes {
 public:
  // Keeps a reference to files, not a copy, so the vector must outlive this object and stay
  // unchanged. With fewer than two files no thread starts, and At hashes on demand.
  explicit PlannedHashes(const std::vector<PlannedSkillFile>& files)
      : files_(files), hashes_(files.size()) {
    if (files.size() < 2) return;
    try {
      worker_ = std::thread([this] { HashAll(); });
    } catch (...) {
      // No thread to be had: every hash on demand.
    }
  }
  // Runs on early error returns as well. The worker sees stop_ before its next file, so the join
  // waits for at most the hash in progress; destroying a thread that is still joinable would end
  // the program.
  ~PlannedHashes() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
  }
  PlannedHashes(const PlannedHashes&) = delete;
  PlannedHashes& operator=(const PlannedHashes&) = delete;

  // The index must be below files.size(), otherwise the wait never ends. The returned reference
  // stays valid for the object's life, since the vector is never resized and a finished hash is
  // not written again.
  const std::string& At(size_t i) {
    // The worker is joined only in the destructor, so a thread that was started still counts as
    // joinable here after it has finished its loop; then done_ is already high enough and the wait
    // returns at once.
    if (!worker_.joinable()) {
      if (hashes_[i].empty()) hashes_[i] = HashSkillData(files_[i].data);
      return hashes_[i];
    }
    std::unique_lock<std::mutex> lock(mu_);
    // done_ counts finished hashes from the front: At(2) waits until done_ is at least 3, that is
    // until files 0, 1 and 2 are hashed.
    ready_.wait(lock, [&] { return done_ > i; });
    return hashes_[i];
  }

 private:
  // Formerly `run`.
  void HashAll() {
    for (size_t i = 0; i < files_.size() && !stop_; ++i) {
      // Hashed outside the lock, so At can fetch an earlier result in the meantime; the lock
      // covers only the store and the new count.
      std::string h = HashSkillData(files_[i].data);
      {
        std::lock_guard<std::mutex> lock(mu_);
        hashes_[i] = std::move(h);
        done_ = i + 1;
      }
      ready_.notify_one();
    }
  }

  const std::vector<PlannedSkillFile>& files_;
  std::vector<std::string> hashes_;  // each written once, before done_ passes it
  std::mutex mu_;
  std::condition_variable ready_;
  size_t done_ = 0;
  // Atomic because the destructor sets it without holding mu_ while the worker reads it.
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// The name a SKILL.md must carry is that of the folder directly holding it. With dir "zv-review",
// "SKILL.md" gives "zv-review" and "zv-extra/SKILL.md" gives "zv-extra"; a nested holder without
// an owned name, such as "docs", is an error.
Result<std::string> ExpectedSkillName(const std::string& dir, const std::string& rel) {
  if (rel.find('/') == std::string::npos) return dir;
  std::string holder = pathx::Base(pathx::Dir(rel));
  if (!IsOwnedSkillDirName(holder))
    return Errorf("pi emitter: nested skill directory {} must use zv-<slug> format", Quote(holder));
  return holder;
}

}  // namespace

std::pair<std::vector<SkillEntry>, bool> SkillEntryList(const kitloader::Value& v) {
  std::vector<SkillEntry> out;
  if (!v.is_list()) return {out, false};
  for (const kitloader::Value& item : v.as_list()) {
    if (!item.is_map()) continue;
    // Backslashes are turned here so that "skills\review\" ends in "/" and is later treated as a
    // folder.
    SkillEntry e{TextMember(item, "name"), strutil::ReplaceAll(TextMember(item, "path"), "\\", "/")};
    if (e.path.empty()) continue;
    out.push_back(std::move(e));
  }
  return {out, true};
}

// The pointer leads into the kit's own Exports map, so it is good only while the kit lives and
// that map keeps the entry.
const kitloader::Value* KitExport(const framework::EmitRequest& req, const std::string& key) {
  if (!req.Kit) return nullptr;
  auto it = req.Kit->Exports.find(key);
  return it == req.Kit->Exports.end() ? nullptr : &it->second;
}

// Callers that handle skills ask twice, once with the skill's name and once with its resolved
// folder name, so a user may disable a skill under either. An unnamed kit or an empty name is
// never disabled.
bool IsDisabled(const framework::EmitRequest& req, const std::string& category,
                const std::string& name) {
  if (!req.DisabledKeys || req.DisabledKeys->empty() || !req.Kit || req.Kit->Name.empty() ||
      name.empty())
    return false;
  return req.DisabledKeys->count(req.Kit->Name + "/" + category + "/" + name) != 0;
}

// The order is the precedence: the kit itself comes first, so its files win over those of the kit
// it extends. Only one level of Extends is followed, and a parent whose name does not validate is
// left out.
std::vector<std::string> SkillSourceOwners(const framework::EmitRequest& req) {
  std::vector<std::string> out;
  if (!req.Kit) return out;
  out.push_back(req.Kit->Name);
  if (!req.Kit->Extends.empty() && !kitsource::KitID(req.Kit->Extends).Validate())
    out.push_back(req.Kit->Extends);
  return out;
}

// An Exists call that fails counts as "not here". When no owner has the folder the kit's own name
// is returned, so the walk that follows runs against the kit itself.
std::string SkillSourceOwner(const ctx::Context& ctx, const std::string& dir,
                             const framework::EmitRequest& req) {
  for (const std::string& owner : SkillSourceOwners(req)) {
    auto ok = req.Source->Exists(ctx, kitsource::KitID(owner), dir);
    if (ok.ok() && *ok) return owner;
  }
  return req.Kit ? req.Kit->Name : std::string();
}

Result<std::string> ReadSkillFromChain(const ctx::Context& ctx, const std::string& path,
                                       const framework::EmitRequest& req) {
  Error first;
  for (const std::string& owner : SkillSourceOwners(req)) {
    auto data = req.Source->Read(ctx, kitsource::KitID(owner), path);
    if (data.ok()) return data;
    // Only the first error is kept, so when both reads fail the message is about the kit's own
    // copy and not about its parent's.
    if (!first) first = data.error();
  }
  if (first) return first;
  // Reached only without a kit, when there was no owner to ask; the caller still gets an ordinary
  // "no such file" error.
  return fsutil::NewPathError("open", path, fsutil::Errno(ENOENT));
}

// Counts the raw list items, including ones SkillEntryList would drop, so true does not promise
// that any file will be planned.
bool HasSkillsExport(const framework::EmitRequest& req) {
  const kitloader::Value* v = KitExport(req, "skills");
  return v != nullptr && v->is_list() && !v->as_list().empty();
}

// A given name is used as it stands. Otherwise the first path part below "skills/" serves, cut at
// its last dot: "skills/review/" and "skills/review.md" both give "review".
std::string SkillNameFromEntry(const std::string& name, const std::string& path) {
  if (!name.empty()) return name;
  std::string p = path;
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.rfind("skills/", 0) == 0) p = p.substr(7);
  p = p.substr(0, p.find('/'));
  if (size_t dot = p.rfind('.'); dot != std::string::npos) p = p.substr(0, dot);
  return p;
}

Result<std::string> CanonicalSkillDirName(const std::string& name, const std::string& path) {
  const std::string skill = SkillNameFromEntry(name, path);
  const std::string c = framework::CanonicalSkillName(skill);
  if (!framework::IsPortableSkillName(c))
    return Errorf("pi emitter: skill name {} is not portable", Quote(skill));
  // A name already in owned form is not prefixed twice: "review" becomes "zv-review", and
  // "zv-review" stays.
  return IsOwnedSkillDirName(c) ? c : "zv-" + c;
}

// No export is fine, but one that is not a list is an error here, while PrepareProjectSkillFiles
// just plans nothing for it.
Error ValidateSkillEntries(const framework::EmitRequest& req) {
  const kitloader::Value* v = KitExport(req, "skills");
  if (v == nullptr) return {};
  auto [entries, isList] = SkillEntryList(*v);
  if (!isList) return Error::New("pi emitter: skills export must be a list");
  std::map<std::string, std::string> taken;  // dir -> skill name
  for (const SkillEntry& e : entries) {
    const std::string skill = SkillNameFromEntry(e.name, e.path);
    // Tested before the folder name is worked out, so a disabled skill with a name that is not
    // portable does not fail the kit.
    if (IsDisabled(req, "skills", skill)) continue;
    auto dir = CanonicalSkillDirName(e.name, e.path);
    if (!dir.ok()) return dir.error();
    if (IsDisabled(req, "skills", *dir)) continue;
    // Two different names can meet in one folder, as "review" and "zv-review" do; without this
    // their files would be planned onto the same paths.
    auto [it, inserted] = taken.emplace(*dir, skill);
    if (!inserted)
      return Errorf("pi emitter: skill names {} and {} both resolve to {}", Quote(it->second),
                    Quote(skill), Quote(*dir));
  }
  return {};
}

Result<std::string> ProjectSkillFrontmatter(const std::string& data, const std::string& accepted,
                                            const std::string& expected) {
  auto canon = framework::ProjectCanonicalSkillFrontmatter(data);
  if (!canon.ok()) return canon.error();
  const std::string& d = *canon;
  std::string bom;
  std::string_view text = d;
  // The mark is set aside so the opening line can be recognised, and put back in front when the
  // text is rebuilt.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    bom = "\xEF\xBB\xBF";
    text.remove_prefix(3);
  }
  // The opening line decides the line ending for the whole block, both for finding its end and for
  // splitting and joining its lines.
  std::string eol;
  if (text.substr(0, 5) == "---\r\n") {
    eol = "\r\n";
  } else if (text.substr(0, 4) == "---\n") {
    eol = "\n";
  } else {
    return Error::New("skill frontmatter is required");
  }
  const std::string opening = "---" + eol;
  std::string_view rest = text.substr(opening.size());
  size_t end = rest.find(eol + "---");
  if (end == std::string_view::npos) return Error::New("skill frontmatter is not closed");
  std::vector<std::string> lines = strutil::Split(rest.substr(0, end), eol);
  // Only a line that starts with "name:" counts, so an indented name inside another field is
  // passed over.
  auto nameLine = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("name:", 0) == 0;
  });
  if (nameLine == lines.end())
    return Error::New("skill frontmatter is missing a top-level name field");
  // Nothing to replace, yet the canonically projected text is returned and not the caller's data,
  // since the two may differ.
  if (*nameLine == "name: " + expected) return d;
  if (*nameLine != "name: " + accepted)
    return Errorf("skill frontmatter name must match emitted directory {}", Quote(expected));
  *nameLine = "name: " + expected;
  // The tail begins with the line ending before the closing marker, so the join adds none. For
  // "---\nname: review\ndescription: x\n---\nBody" the block ends at offset 27 of rest, and the
  // tail is "\n---\nBody".
  return bom + opening + strutil::Join(lines, eol) + std::string(rest.substr(end));
}

// Works in two passes: the first resolves every enabled skill and fills place.folders, the second
// reads and rewrites the files. In a single pass, the text of an early skill could not be
// rewritten for a skill listed after it.
Result<std::vector<PlannedSkillFile>> PrepareProjectSkillFiles(const ctx::Context& ctx,
                                                               const framework::EmitRequest& req,
                                                               framework::SkillTextPlace place) {
  std::vector<PlannedSkillFile> out;
  const kitloader::Value* v = KitExport(req, "skills");
  if (v == nullptr || !v->is_list()) return out;
  struct Skill {
    const SkillEntry* entry;
    std::string name;
    std::string dir;
  };
  std::vector<Skill> skills;
  // Kept in a local of its own because each Skill holds a pointer into it during the second pass.
  const std::vector<SkillEntry> entries = SkillEntryList(*v).first;
  for (const SkillEntry& e : entries) {
    const std::string skill = SkillNameFromEntry(e.name, e.path);
    if (IsDisabled(req, "skills", skill)) continue;
    auto dir = CanonicalSkillDirName(e.name, e.path);
    if (!dir.ok()) return dir.error();
    if (IsDisabled(req, "skills", *dir)) continue;
    skills.push_back({&e, skill, *dir});
    // The kit's text may name the skill by its name, canonically, by its
    // folder here or by its folder in the kit.
    std::string folder = e.path;
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    for (const std::string& n :
         {skill, framework::CanonicalSkillName(skill), *dir, pathx::Base(folder)})
      place.folders.emplace(n, *dir);
  }
  for (const Skill& s : skills) {
    const SkillEntry& e = *s.entry;
    const std::string& skill = s.name;
    const std::string* dir = &s.dir;
    auto files = PlanSkillFiles(ctx, e.path, req);
    if (!files.ok()) return files.error();
    for (SkillFile& f : *files) {
      std::string rel = f.rel.empty() ? "SKILL.md" : f.rel;
      std::string data = std::move(f.data);
      if (pathx::Base(rel) == "SKILL.md") {
        auto expected = ExpectedSkillName(*dir, rel);
        if (!expected.ok()) return expected.error();
        const bool top = rel.find('/') == std::string::npos;
        // A top-level SKILL.md may carry the kit's canonical name, which is then replaced by the
        // folder name; a nested one must already carry the name of its folder.
        const std::string accepted = top ? framework::CanonicalSkillName(skill) : *expected;
        auto projected = ProjectSkillFrontmatter(data, accepted, *expected);
        if (!projected.ok())
          return Errorf("pi emitter: project {}: {}", Quote(e.path), projected.error());
        data = std::move(projected).value();
      }
      data = framework::RewriteSkillText(place, *dir, rel, data);
      out.push_back({pathx::Clean(*dir + "/" + rel), std::move(data), f.executable});
    }
  }
  std::sort(out.begin(), out.end(), [](const PlannedSkillFile& a, const PlannedSkillFile& b) {
    return a.relPath < b.relPath;
  });
  return out;
}

std::string SkillRenameNotice(const framework::EmitRequest& req) {
  const kitloader::Value* v = KitExport(req, "skills");
  if (v == nullptr || !v->is_list()) return "";
  std::vector<std::string> renamed;
  for (const SkillEntry& e : SkillEntryList(*v).first) {
    const std::string skill = SkillNameFromEntry(e.name, e.path);
    if (IsDisabled(req, "skills", skill)) continue;
    auto dir = CanonicalSkillDirName(e.name, e.path);
    // A name that cannot be resolved is skipped silently, as this only builds a notice;
    // ValidateSkillEntries and the planning report it as an error.
    if (!dir.ok() || IsDisabled(req, "skills", *dir) || *dir == skill) continue;
    renamed.push_back(fmt::format("{} as /skill:{}", skill, *dir));
  }
  if (renamed.empty()) return "";
  return fmt::format(
      "pi emitter: Pi lists the kit's skills under Zolvane's zv- names, which are the names to "
      "type: {}",
      strutil::Join(renamed, ", "));
}

std::vector<std::string> ByteOrderMarkWarnings(const std::string& skills_root,
                                               const std::vector<PlannedSkillFile>& files) {
  std::vector<std::string> out;
  for (const PlannedSkillFile& f : files)
    if (pathx::Base(f.relPath) == "SKILL.md" && f.data.rfind("\xEF\xBB\xBF", 0) == 0)
      out.push_back(fmt::format(
          "pi emitter: {} begins with a byte-order mark, so Pi finds no front matter in it and "
          "does not load the skill; remove the mark from the kit's file",
          pathx::Join({skills_root, f.relPath})));
  return out;
}

// Checks both roots, reads the existing claims, then checks and writes the files one by one in
// plan order. The result holds claimed and preserved paths, while outcomes, shared with the
// caller, also learns of yielded ones.
Result<CategoryResult> EmitProjectSkills(const ctx::Context& ctx, const std::string& extension_root,
                                         const std::string& anchor, const std::string& skills_root,
                                         const framework::EmitRequest& req,
                                         const std::vector<PlannedSkillFile>& files,
                                         ManagedWriteOutcomes& outcomes) {
  if (Error e = ctx.Err()) return e;
  CategoryResult out;
  if (files.empty()) return out;
  for (const std::string& p : {extension_root, skills_root})
    if (Error e = RejectForeignCodingAgentPath(p, AuthorizedProfile(req.Global, anchor)))
      return Errorf("pi emitter: {}", e);
  if (Error e = ValidateSkillsPath(anchor, skills_root, skills_root)) return e;
  // An index that gives no set counts as empty, so no file is then taken for this extension's own
  // on that ground.
  const std::set<std::string> own =
      ReadNativeSkillPathSet(extension_root).value_or(std::set<std::string>());
  const ProfileGuard guard(AuthorizedProfile(req.Global, anchor));
  auto siblings = ReadSiblingNativeIndexClaims(extension_root, [&](const std::string& p) {
    return ValidateOwnedProjectSkillPath(p, skills_root, anchor, guard);
  });
  if (!siblings.ok()) return siblings.error();
  const std::map<std::string, std::string> owned = ReadOwnedNativeHashes(extension_root);
  PlannedHashes hashes(files);
  for (size_t i = 0; i < files.size(); ++i) {
    const PlannedSkillFile& f = files[i];
    const std::string dest = pathx::Join({skills_root, f.relPath});
    if (Error e = ValidateSkillsPath(anchor, skills_root, dest)) return e;
    if (Error e = ValidateOwnedProjectSkillName(dest, skills_root, anchor, guard))
      return Errorf("pi emitter: {}", e);
    ManagedWriteOptions opts;
    opts.force = req.Force;
    // The destructive authorization is passed on only together with force; by itself it has no
    // effect.
    opts.destructiveForceAuthorized = req.Force && req.DestructiveForceAuthorized;
    // The hash recorded for this path, if there is one, goes along with the write; without a
    // record opts.ownedHash keeps its default.
    if (auto it = owned.find(dest); it != owned.end()) opts.ownedHash = it->second;
    opts.siblingClaims = *siblings;
    opts.mode = framework::InstalledKitFileMode(f.executable);
    auto r = WriteManagedProjectFile(ctx, anchor, skills_root, dest, f.data, opts);
    if (!r.ok()) return r.error();
    switch (*r) {
      case ManagedWriteResult::Yielded:
        outcomes.Yield(dest);
        break;
      case ManagedWriteResult::Preserved:
        outcomes.Preserve(dest, opts.ownedHash);
        out.preservedPaths.push_back(dest);
        break;
      case ManagedWriteResult::Written:
        out.ClaimHashed(dest, hashes.At(i));
        ++out.filesWritten;
        break;
      case ManagedWriteResult::Unchanged: {
        auto claim = siblings->find(dest);
        // A sibling's claim counts only if it names this very content: a claim on the path with
        // another hash does not make the file shared.
        bool siblingSame = claim != siblings->end() && claim->second.count(hashes.At(i)) != 0;
        // Equal bytes alone do not make a file ours. Without an earlier claim by this extension or
        // a matching one by a sibling, it is reported as preserved and gets no claim.
        if (own.count(dest) != 0 || siblingSame) {
          out.ClaimHashed(dest, hashes.At(i));
        } else {
          out.preservedPaths.push_back(dest);
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace zv::pi
