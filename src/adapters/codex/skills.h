// Codex native skills: a kit's skills written flat into Codex's shared
// skills root (one folder or file per skill), through the skill write
// policy that never overwrites a user's or a sibling kit's file blindly,
// and recorded in the native skill index of the emission's output folder.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/framework/lineendings.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/file.h"

namespace zv::codex {

// One entry of one export kind: every list element that is a map with a
// non-empty text "path" ("name" when it is text, else empty).
struct EntryItem {
  std::string Name;
  std::string Path;
  bool IsDir() const { return !Path.empty() && Path.back() == '/'; }
};
std::vector<EntryItem> ExportEntries(const framework::EmitRequest& req, const std::string& kind);

// The entry's name; else the path without one trailing "/" and one leading
// "skills/", cut at its first "/", else without its extension.
std::string SkillNameFromEntry(const std::string& name, const std::string& path);

// Skills Codex never installs, with the reason.
const std::map<std::string, std::string>& ExcludedCodexSkills();

// The skills that pass, in order, and the exclusion texts
// ("codex: excluded skill %q: %s"). Disabled skills pass: their writers
// skip them.
std::pair<std::vector<EntryItem>, std::vector<std::string>> ProjectCodexSkillEntries(
    const std::vector<EntryItem>& entries, const framework::EmitRequest& req);

// Whether the request's DisabledKeys hold "<kit>/skills/<skill>".
bool SkillDisabled(const framework::EmitRequest& req, const std::string& skill);

// SKILL.md files get their front matter name projected; others unchanged.
Result<std::string> ProjectNativeSkillContent(const std::string& path, std::string_view data);
// The same, taking the bytes over instead of copying them when they stay.
Result<std::string> ProjectNativeSkillContent(const std::string& path, std::string&& data);

// The file from the request's kit, else (when the kit lacks it and names a
// valid parent) from the kit it extends.
Result<std::string> ReadFromChain(const ctx::Context& ctx, const framework::EmitRequest& req,
                                  const std::string& path);

// The absolute child of root and whether it lies strictly inside it.
Result<std::pair<std::string, bool>> NativeSkillChildPath(const std::string& root,
                                                          const std::string& child);

// What framework::Note records for bytes whose digest is known, without
// building their LF copy: the LF form is hashed run by run between CRLF
// pairs.
framework::LineEndingHashes LineEndingNote(std::string_view data, const std::string& hash);

// A native skill file this run wrote: where its bytes came from, their
// digest and line-ending note, and the file's look right after the write,
// which tells later steps whether it is still that file.
struct NativeSkillCopy {
  std::string Path;  // cleaned
  std::string SourceKit;
  std::string SourcePath;
  std::string Hash;
  framework::LineEndingHashes Note;
  fsutil::FileInfo Look;
  // The bytes written, shared with SkillWriteResult::Projected: another
  // copy of these very bytes may take the digest.
  std::shared_ptr<const std::string> Bytes;
};

// Decides, file by file, whether a skill file is written, kept but claimed,
// deferred to the sibling kit owning it, or preserved as the user's.
class SkillWritePolicy {
 public:
  // lifecycle_root is the emission's output folder. Errors:
  // "codex emitter: read native skill hashes: %w",
  // "codex emitter: parse native skill hashes: %w",
  // "codex emitter: read install manifest: %w",
  // "codex emitter: sibling skill owners: %w".
  static Result<SkillWritePolicy> New(const std::string& lifecycle_root,
                                      const framework::EmitRequest& req);

  struct Outcome {
    bool Written = false;
    bool Owned = false;
  };
  // Writes below output_root through the tracked managed write; sha256,
  // when given, is the digest of content, computed from it. folder_made_now
  // says the caller made dest's folder a moment ago and writes into it for
  // the first time: nothing can be at dest yet, and no look is needed to
  // find that out.
  Result<Outcome> Write(const ctx::Context& ctx, const std::string& output_root,
                        const std::string& dest, uint32_t mode, std::string_view content,
                        const std::string* sha256 = nullptr, bool folder_made_now = false);
  // Where nothing is at dest, Write would write: this makes dest a second
  // name of copy, a file this run wrote with the very bytes Write would
  // get. Nothing when that cannot be; the caller then calls Write.
  Result<std::optional<Outcome>> LinkCopy(const ctx::Context& ctx, const std::string& output_root,
                                          const std::string& dest, const NativeSkillCopy& copy);

  // The hash this kit recorded for the (cleaned) path at its last install.
  std::optional<std::string> PriorHash(const std::string& path) const;

  const std::vector<std::string>& Warnings() const { return warnings_; }
  const std::vector<std::string>& Notices() const { return notices_; }
  const std::vector<std::string>& PreservedPaths() const { return preserved_; }

 private:
  framework::EmitRequest req_;
  std::map<std::string, std::string> prior_;
  std::map<std::string, std::set<std::string>> shared_;
  framework::LineEndingHashes lineEndings_;
  std::vector<std::string> warnings_;
  std::vector<std::string> notices_;
  std::vector<std::string> preserved_;
};

// What walks of a request's skill folders found: the projected bytes of
// kit files, by kit file (kit, path), and the files of each folder entry
// walked to its end, so a later pass over the same folders of the same
// request takes them instead of walking and reading the kit again.
struct ProjectedSkillFiles {
  struct Folder {
    std::string Kit;                 // the kit the folder was read from
    std::vector<std::string> Paths;  // kit-relative, in walk order
  };
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const std::string>> Bytes;
  // By the entry's folder path as the kit names it (no trailing slash).
  std::map<std::string, Folder> Folders;
};

// The install report's warning for a project whose skills name their
// helpers by the project's absolute path (no repository's top folder);
// "" when they name them from the repository's top.
std::string HelpersByPathWarning(const std::string& skills_root);

struct SkillWriteResult {
  int FilesWritten = 0;
  std::vector<std::string> Paths;  // the files now this kit's
  // The files written, by cleaned destination, and the destination each
  // kit file (kit, path) was last written to.
  std::map<std::string, NativeSkillCopy> Copies;
  std::map<std::pair<std::string, std::string>, std::string> BySource;
  // The projected bytes of every file the folder walks read, by kit file
  // (kit, path), whether or not they were written, and the files of each
  // folder: the plugin package's copy of a skill is written from them
  // instead of walking and reading the kit again.
  ProjectedSkillFiles Projected;

  // The copy of the kit file that is still the last write to its
  // destination; null when there is none.
  const NativeSkillCopy* CopyOf(const std::string& kit, const std::string& path) const;
  // The projected bytes read for the kit file; null when it was not read.
  const std::string* ProjectedOf(const std::string& kit, const std::string& path) const;
};

// The skills into root; disabled skills and (when SkipActivation is set)
// the kit's legacy namespace folder are removed. A folder's file found in
// read (an earlier walk of the same request's kit) is not read again, and
// a folder that walk went through is not walked again.
Result<SkillWriteResult> WriteNativeSkillEntries(const ctx::Context& ctx,
                                                 const std::vector<EntryItem>& entries,
                                                 const std::string& root, SkillWritePolicy* policy,
                                                 const framework::EmitRequest& req,
                                                 const ProjectedSkillFiles* read = nullptr);

// Calls visit(destination, path inside the skill folder, projected bytes)
// for every file of a folder entry. A source that cannot walk does nothing.
// With keep, the projected bytes of each file read are kept there, and
// the folder's files once the walk reaches its end. With held (the kit
// folder the entry's folder lies in, held open), the folder is walked
// through it: the same files, bytes and errors.
using NativeSkillVisitor =
    std::function<Status(const std::string& dest, const std::string& rel, const std::string& data)>;
// The kit folder holding the first folder entry, held open for the walks
// of the entries' folders (they usually share it); nullptr when the source
// cannot hold folders or there is none to hold.
std::unique_ptr<kitsource::HeldDir> HoldSkillFolders(const ctx::Context& ctx,
                                                     const std::vector<EntryItem>& entries,
                                                     const framework::EmitRequest& req);
Status WalkNativeSkillDir(const ctx::Context& ctx, const std::string& root, const EntryItem& entry,
                          const framework::EmitRequest& req, const NativeSkillVisitor& visit,
                          ProjectedSkillFiles* keep = nullptr,
                          const kitsource::HeldDir* held = nullptr);

struct RetireResult {
  std::vector<std::string> Notices;
  std::vector<std::string> Warnings;
};

// The files retiring the kit's excluded skills may remove, for snapshots.
Result<std::vector<std::string>> ExcludedSkillOutputRoots(const std::vector<EntryItem>& entries,
                                                          const std::string& root,
                                                          const framework::EmitRequest& req);
// Removes copies an older install left of skills Codex cannot run, when
// every file is provably this kit's; keeps the rest with a warning.
Result<RetireResult> RetireExcludedNativeSkills(const ctx::Context& ctx,
                                                const std::vector<EntryItem>& entries,
                                                const std::string& root,
                                                const SkillWritePolicy* policy,
                                                const framework::EmitRequest& req);
// Removes <hooks_root>/hooks.json when it is a copy of the kit's hooks
// manifest (older releases put one there; Codex never reads it).
Result<RetireResult> RetireHooksManifestCopy(const ctx::Context& ctx, const std::string& hooks_root,
                                             const framework::EmitRequest& req);

// Writes <output_dir>/.zolvane/native-skill-paths.json and
// native-skill-hashes.json (and the line-ending notes beside them). A path
// among copies that is still the file written takes the digest and note of
// the bytes written; every other path is read and hashed.
Status WriteNativeSkillIndex(const ctx::Context& ctx, const std::string& output_dir,
                             const std::vector<std::string>& paths,
                             bool merge, const std::map<std::string, std::string>& claims,
                             const std::vector<std::string>& roots,
                             const std::map<std::string, NativeSkillCopy>& copies = {});

}  // namespace zv::codex
