/*
 * Writes one skill file below a project's skills root without losing content that others put
 * there. WriteManagedProjectFile checks the paths, reads the file now in place and decides by
 * content hash whether it may be replaced. Install then stages the new bytes, moves the old file
 * aside, renames the stage into place, verifies and reports it, and undoes these steps on failure.
 * SettleSingleWrite turns the outcome into claims, notices or preserved paths.
 */
#include "adapters/pi/managed.h"

#include <fcntl.h>

#include <memory>

#include <fmt/format.h>

#include "adapters/framework/observer.h"
#include "base/errors/error.h"
#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::pi {
namespace {

using strutil::Quote;

// Both errors' messages, one per line, with both kept as causes; a missing
// second error leaves the first unchanged.
Error JoinErrors(const Error& a, const Error& b) {
  if (!b) return a;
  if (!a) return b;
  return Error::Wrapping(a.Message() + "\n" + b.Message(), {a, b});
}

// What was found under a name at one moment. A false present without an error means that nothing
// was there; info identifies the opened file, so it can be recognized after a rename.
struct Image {
  bool present = false;
  fsutil::FileInfo info;
  std::string data;
};

Result<Image> ReadRootedSkillImage(const fsutil::Root& dir, const std::string& name) {
  Image img;
  auto look = dir.Lstat(name);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) return img;
    return look.error();
  }
  // The look does not follow links, so a symbolic link is refused here like a folder or a device.
  if (!look->IsRegular()) return Error::New("path is not a real regular file");
  // Non-blocking, so that a pipe put in place after the look cannot hang the open.
  auto f = dir.OpenFile(name, O_RDONLY | O_NONBLOCK, 0);
  if (!f.ok()) return f.error();
  auto opened = f->Stat();
  auto again = dir.Lstat(name);
  // The name is looked at before and after the open, and both must be the file that was opened; a
  // swap in between is an error, not a read of some other file.
  if (!opened.ok() || !again.ok() || !fsutil::SameFile(*look, *opened) ||
      !fsutil::SameFile(*opened, *again)) {
    (void)f->Close();
    return Error::New("file changed while opening");
  }
  auto data = f->ReadAll();
  Error closeErr = f->Close();
  if (!data.ok()) return JoinErrors(data.error(), closeErr);
  if (closeErr) return closeErr;
  img.present = true;
  img.info = *opened;
  img.data = std::move(data).value();
  return img;
}

// Borrows the context, directory, earlier image and data, so it must not outlive the call that
// builds it. The before image is the state the caller approved for replacement.
struct Install {
  const ctx::Context& ctx;
  const fsutil::Root& dir;
  std::string name;
  std::string dest;  // full path, for messages
  const Image& before;
  std::string_view data;
  uint32_t mode = 0600;

  // Fixed names, such as ".zv-tmp.SKILL.md.pi-stage" for SKILL.md, let a later run find what an
  // interrupted one left behind.
  std::string Stage() const { return ".zv-tmp." + name + ".pi-stage"; }
  std::string Preimage() const { return ".zv-tmp." + name + ".pi-preimage"; }
  std::string Full(const std::string& n) const { return pathx::Join({pathx::Dir(dest), n}); }

  // Moves the old file back without replacing anything. If the name has been taken meanwhile, both
  // files stay and the message says where the old one is. The cause is always returned, so a
  // successful restore still reports the failure.
  Error Restore(Error cause) const {
    if (Error e = fsutil::RenameRootNoReplace(dir, Preimage(), name))
      return JoinErrors(cause, Errorf("pi emitter: accepted input preserved at {} after restore "
                                      "conflict: {}",
                                      Quote(Full(Preimage())), e));
    return cause;
  }

  // Removes the output only while it holds exactly the bytes written here. Other content belongs
  // to someone else and stays, with the old file left under its aside name. An output that is
  // missing or could not be read goes straight to the restore, which replaces nothing.
  Error Rollback(Error cause, const Image& installed) const {
    if (installed.present && installed.data == data) {
      if (Error e = dir.Remove(name); e && !fsutil::IsNotExist(e))
        return JoinErrors(cause,
                          Errorf("pi emitter: remove uncommitted output {}: {}", Quote(dest), e));
    } else if (installed.present) {
      return JoinErrors(cause,
                        Errorf("pi emitter: concurrent replacement preserved at {}", Quote(dest)));
    }
    if (before.present) return Restore(cause);
    return cause;
  }

  // Formerly `run`.
  Error Perform() const {
    // Leftovers are refused, not cleared away: the file moved aside may be the only copy of the
    // earlier content.
    for (const std::string& residue : {Stage(), Preimage()}) {
      auto look = dir.Lstat(residue);
      if (look.ok())
        return Errorf("pi emitter: interrupted skill mutation residue at {}",
                      Quote(Full(residue)));
      if (!fsutil::IsNotExist(look.error()))
        return Errorf("pi emitter: inspect mutation residue for {}: {}", Quote(dest),
                      look.error());
    }
    // Exclusive creation fails if the name has appeared since the check. The file stays private
    // until the final mode is set on the handle, before it gets its real name.
    auto f = dir.OpenFile(Stage(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!f.ok()) return Errorf("pi emitter: stage {}: {}", Quote(dest), f.error());
    auto dropStage = [&] { (void)dir.Remove(Stage()); };
    if (Error e = f->Write(data)) {
      (void)f->Close();
      dropStage();
      return Errorf("pi emitter: stage {}: {}", Quote(dest), e);
    }
    if (Error e = f->Chmod(mode)) {
      (void)f->Close();
      dropStage();
      return Errorf("pi emitter: set mode for {}: {}", Quote(dest), e);
    }
    if (Error e = f->Close()) {
      dropStage();
      return Errorf("pi emitter: close staged {}: {}", Quote(dest), e);
    }
    // The three fault points follow the states a failure can leave: stage written, old file moved
    // aside, new file in place. An error injected there takes the undo steps for that state.
    if (Error e = fault::Hit(kManagedWriteFaultPoints[0])) {
      dropStage();
      return Errorf("pi emitter: stage {}: {}", Quote(dest), e);
    }
    if (before.present) {
      if (Error e = fsutil::RenameRootNoReplace(dir, name, Preimage())) {
        dropStage();
        return Errorf("pi emitter: quarantine accepted input {}: {}", Quote(dest), e);
      }
      auto moved = ReadRootedSkillImage(dir, Preimage());
      // Checked after the move, when the file no longer sits under its public name. Identity
      // reveals a replaced file and the bytes reveal an edit in place; either way, what was moved
      // goes back.
      if (!moved.ok() || !moved->present || !fsutil::SameFile(moved->info, before.info) ||
          moved->data != before.data) {
        dropStage();
        Error cause = Errorf("pi emitter: file changed before replacement: {}", dest);
        if (!moved.ok()) cause = JoinErrors(cause, moved.error());
        return Restore(cause);
      }
      if (Error e = fault::Hit(kManagedWriteFaultPoints[1])) {
        dropStage();
        return Restore(Errorf("pi emitter: install staged file {}: {}", Quote(dest), e));
      }
    }
    // The name should be free by now; a file that someone has created there since is not
    // overwritten.
    if (Error e = fsutil::RenameRootNoReplace(dir, Stage(), name)) {
      dropStage();
      Error cause = Errorf("pi emitter: install staged file {}: {}", Quote(dest), e);
      if (before.present) return Restore(cause);
      return cause;
    }
    Error injected = fault::Hit(kManagedWriteFaultPoints[2]);
    // Read even when a fault was injected, because Rollback needs to know what is in place before
    // it may remove anything.
    auto back = ReadRootedSkillImage(dir, name);
    if (injected || !back.ok() || !back->present || back->data != data) {
      Error cause = Errorf("pi emitter: installed file verification failed: {}", dest);
      cause = JoinErrors(cause, injected);
      Image installed;
      if (back.ok()) installed = *back;
      else cause = JoinErrors(cause, back.error());
      return Rollback(cause, installed);
    }
    // Reported while the old file still exists aside, so a failure to record the write can be
    // undone.
    if (Error e = NotifyAfterMutation(ctx, dest, data, mode)) {
      Image installed;
      installed.present = true;
      installed.data = std::string(data);
      return Rollback(Errorf("pi emitter: record exact skill mutation {}: {}", Quote(dest), e),
                      installed);
    }
    // The new file is in place and reported, so an error here undoes nothing; the copy left aside
    // stops the next write of this file as residue.
    if (before.present)
      if (Error e = dir.Remove(Preimage()))
        return Errorf("pi emitter: remove accepted-input quarantine for {}: {}", Quote(dest), e);
    return {};
  }
};

}  // namespace

// Registers both callbacks for Pi's runtime id, the same id that the two notify functions below
// pass on.
ctx::Context WithMutationObserver(const ctx::Context& ctx, BeforeMutation before,
                                  AfterMutation after) {
  return framework::WithWriteObservers(ctx, runtimeinfo::kPi, std::move(before), std::move(after));
}

Error NotifyBeforeMutation(const ctx::Context& ctx, const std::string& path) {
  return framework::ObserveBeforeWrite(ctx, runtimeinfo::kPi, path);
}

Error NotifyAfterMutation(const ctx::Context& ctx, const std::string& path,
                          std::string_view data, uint32_t mode) {
  return framework::ObserveAfterWrite(ctx, runtimeinfo::kPi, path, data, mode);
}

void ManagedWriteOutcomes::Yield(const std::string& path) {
  yieldedPaths.push_back(pathx::Clean(path));
  yieldNotices.push_back(fmt::format(
      "pi: deferring to sibling-owned file {}; it updates when the owning kit refreshes",
      Quote(path)));
}

void ManagedWriteOutcomes::Preserve(const std::string& path, const std::string& owned_hash) {
  // Keeps the hash of the kit's recorded version, not that of the modified file on disk; with no
  // record there is nothing to carry over.
  if (!owned_hash.empty()) preservedHashes[pathx::Clean(path)] = owned_hash;
  preserveWarnings.push_back(fmt::format(
      "pi: preserving modified file {}; snapshot-authorized --force is required", Quote(path)));
}

void CategoryResult::Claim(const std::string& path, std::string_view data) {
  ClaimHashed(path, HashSkillData(data));
}

// The hash is filed under the cleaned path, while the two lists keep the caller's spelling.
void CategoryResult::ClaimHashed(const std::string& path, const std::string& hash) {
  writtenPaths.push_back(path);
  nativePaths.push_back(path);
  hashes[pathx::Clean(path)] = hash;
}

Result<ManagedWriteResult> WriteManagedProjectFile(const ctx::Context& ctx,
                                                   const std::string& project_root,
                                                   const std::string& category_root,
                                                   const std::string& dest, std::string_view data,
                                                   const ManagedWriteOptions& opts) {
  // Comes before the path checks and the decision, so the observer also hears of writes that end
  // as unchanged, yielded, preserved or refused.
  if (Error e = NotifyBeforeMutation(ctx, dest))
    return Errorf("pi emitter: prepare exact skill mutation {}: {}", Quote(dest), e);
  const std::string project = pathx::Clean(project_root);
  const std::string root = pathx::Clean(category_root);
  const std::string d = pathx::Clean(dest);
  auto rootRel = pathx::Rel(project, root);
  // The skills root may be the project itself; the destination below may not be the root. For
  // project /p, root /p/s and file /p/s/a/SKILL.md the relative parts are "s" and "a/SKILL.md".
  if (!rootRel.ok() || (*rootRel != "." && !pathx::IsLocal(*rootRel)))
    return Errorf("pi emitter: skills root {} escapes project boundary {}", Quote(root),
                  Quote(project));
  auto destRel = pathx::Rel(root, d);
  if (!destRel.ok() || *destRel == "." || !pathx::IsLocal(*destRel))
    return Errorf("pi emitter: destination {} escapes skills root {}", Quote(d), Quote(root));
  // The checks above compare path texts and cannot see links, so the folders are opened without
  // following any.
  auto rootDir = fsutil::OpenRootNoFollow(project, *rootRel, true, 0750);
  if (!rootDir.ok()) return Errorf("pi emitter: open project skills root: {}", rootDir.error());
  auto dir = fsutil::OpenDescendantRootNoFollow(*rootDir, pathx::Dir(*destRel), true, 0750);
  if (!dir.ok()) return Errorf("pi emitter: open directory for {}: {}", Quote(d), dir.error());
  const std::string name = pathx::Base(*destRel);
  auto img = ReadRootedSkillImage(*dir, name);
  if (!img.ok()) return Errorf("pi emitter: inspect {}: {}", Quote(d), img.error());
  if (img->present && img->data == data) {
    // Only the kit's own copy gets its mode put right; another one that
    // holds the same bytes stays as it is.
    const bool ownCopy = !opts.ownedHash.empty() && opts.ownedHash == HashSkillData(img->data);
    // The kit's own copy with other permission bits goes on to a full install of the same bytes,
    // as that is where the mode is set.
    if ((img->info.mode & 0777) == (opts.mode & 0777) || !ownCopy)
      return ManagedWriteResult::Unchanged;
  } else if (img->present) {
    const std::string current = HashSkillData(img->data);
    const bool owned = !opts.ownedHash.empty() && opts.ownedHash == current;
    const bool authorized = opts.force && opts.destructiveForceAuthorized;
    auto claim = opts.siblingClaims.find(d);
    // A sibling's claim counts only if it covers the content now on disk. If this kit owns that
    // content too, the write goes ahead; otherwise it yields, and an authorized force gets an
    // error instead of overwriting.
    if (claim != opts.siblingClaims.end() && claim->second.count(current) != 0) {
      if (!owned) {
        if (authorized)
          return Errorf(
              "pi emitter: preserve shared file {}; another installed kit owns its current content",
              Quote(d));
        return ManagedWriteResult::Yielded;
      }
    } else if (!owned) {
      // Content that is not owned gives way only to a proven hash or an authorized force. Force
      // without authorization is a quiet Preserved; no force at all is an error.
      const bool proven = !opts.provenHash.empty() && opts.provenHash == current;
      if (!proven && !authorized) {
        if (opts.force) return ManagedWriteResult::Preserved;
        return Errorf("pi emitter: preserve modified file {}; use --force after preview and backup",
                      Quote(d));
      }
    }
  }
  Install in{ctx, *dir, name, d, *img, data, opts.mode};
  if (Error e = in.Perform()) return e;
  return ManagedWriteResult::Written;
}

CategoryResult SettleSingleWrite(ManagedWriteResult result, const std::string& extension_root,
                                 const std::string& path, std::string_view data,
                                 const ManagedWriteOptions& opts, ManagedWriteOutcomes& outcomes) {
  CategoryResult out;
  switch (result) {
    case ManagedWriteResult::Yielded:
      outcomes.Yield(path);
      break;
    case ManagedWriteResult::Preserved:
      outcomes.Preserve(path, opts.ownedHash);
      out.preservedPaths.push_back(path);
      break;
    // Equal bytes do not show whose file it is. It is claimed only if the native claim matches or
    // a sibling lists this hash; otherwise it is returned as preserved, without a notice.
    case ManagedWriteResult::Unchanged: {
      const std::string hash = HashSkillData(data);
      auto claim = opts.siblingClaims.find(path);
      if (!CurrentNativeClaimMatches(extension_root, path, hash) &&
          (claim == opts.siblingClaims.end() || claim->second.count(hash) == 0)) {
        out.preservedPaths.push_back(path);
        break;
      }
      out.ClaimHashed(path, hash);
      break;
    }
    case ManagedWriteResult::Written:
      out.Claim(path, data);
      out.filesWritten = 1;
      break;
  }
  return out;
}

}  // namespace zv::pi
