/*
 * Replaces a file by two renames that refuse to overwrite, and settles what a kill leaves behind.
 * The new bytes are staged and synced, the old file moves to a preserved leaf, and the staged leaf
 * takes its name; the preimage is checked before and after the renames through its open
 * descriptor. Leaf names are derived from the plan ID and path, so a later run can find them
 * again. Reverting and releasing both run the interrupted-swap recovery first, so that they start
 * from a settled state.
 */
#include "state/migrate/legacyswap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "state/migrate/legacybound.h"
#include "state/migrate/paths.h"

namespace zv::migrate {
namespace {

// Keeps 64 bits of the digest, 16 hex characters, so leaf names stay short whatever the length of
// the path.
std::string Digest16(std::string_view input) { return digest::Sha256Hex(input).substr(0, 16); }

// a\b and a/b have to give the same digest, or a later run would look for a different leaf name.
std::string SlashPath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

// The zero bytes keep the parts apart: plan ab with path c and plan a with path bc would otherwise
// hash alike. The domain gives each kind of leaf its own digest for the same plan and path.
std::string DomainInput(std::string_view domain, std::string_view plan_id, std::string_view path) {
  std::string in(domain);
  in.push_back('\0');
  in += plan_id;
  in.push_back('\0');
  in += SlashPath(path);
  return in;
}

// The whole content of a name below parent, without following a link and
// without the preimage bound (staging leaves and read-backs).
Result<std::string> ReadLeaf(const fsutil::Root& parent, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO under this name, and O_NOFOLLOW makes a
  // symbolic link fail. The type is then tested on the descriptor, so a change of the name in
  // between does not matter.
  auto f = parent.OpenFile(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (!f.ok()) return f.error();
  auto info = f->Stat();
  if (!info.ok()) return info.error();
  if (!info->IsRegular()) return Errorf("{} is not a regular file", name);
  return f->ReadAll();
}

// Creates the staging leaf exclusively; a leftover with exactly the new
// bytes is the same staging from an earlier try and is made again.
Result<fsutil::File> CreateStaging(const fsutil::Root& parent, const std::string& name,
                                   std::string_view content, std::string_view occupied) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  auto f = parent.OpenFile(name, flags, 0600);
  // A kill here leaves an empty staging leaf behind.
  if (f.ok())
    if (Error err = fault::Hit("migrate.leafswap.created")) {
      (void)parent.Remove(name);
      return err;
    }
  if (f.ok() || !fsutil::IsExist(f.error())) return f;
  auto old = ReadLeaf(parent, name);
  // A prefix is enough, since a kill may have cut the write short: for new bytes abcdef, a
  // leftover abc or an empty one is removed, while abx is taken as somebody else's file and stays.
  if (!old.ok() || !content.starts_with(*old)) return Error::New(std::string(occupied));
  if (Error err = parent.Remove(name)) return err;
  return parent.OpenFile(name, flags, 0600);
}

// Makes a single write call and treats a short count as failure, leaving the caller's guard to
// remove the leaf. The sync comes before the rename, so that the canonical name is not given to
// bytes still unflushed.
Error WriteStaging(fsutil::File& f, std::string_view content) {
  const ssize_t n = ::write(f.fd(), content.data(), content.size());
  if (n < 0) return fsutil::NewPathError("write", f.name(), fsutil::Errno(errno));
  if (static_cast<size_t>(n) != content.size()) return Error::New("short tombstone write");
  return f.Sync();
}

// Removes the staging leaf by name unless disarmed (it was renamed in).
class StagingGuard {
 public:
  // Holds parent by reference, so the root has to outlive the guard.
  StagingGuard(const fsutil::Root& parent, std::string name)
      : parent_(parent), name_(std::move(name)) {}
  ~StagingGuard() {
    if (armed_) (void)parent_.Remove(name_);
  }
  void Disarm() { armed_ = false; }

 private:
  const fsutil::Root& parent_;
  std::string name_;
  bool armed_ = true;
};

// The renamed preserved leaf is the open preimage, still with one link.
Error CheckPreservedIsPreimage(const fsutil::Root& parent, const std::string& preserved,
                               const fsutil::File& preimage) {
  // The rename went by name, so another file may have taken the canonical name since the preimage
  // was opened; comparing with the open descriptor shows whether the right file was moved.
  auto look = parent.Lstat(preserved);
  if (!look.ok()) return look.error();
  if (!look->IsRegular()) return Error::New("preserved leaf is not a regular file");
  auto opened = preimage.Stat();
  if (!opened.ok() || !fsutil::SameFile(*look, *opened))
    return Error::New("renamed leaf identity changed");
  return RequireSingleLegacyLink(preimage);
}

// Marks an error as a stale plan. An empty detail gives the bare stale error, not success, which
// the configuration swap relies on when only the installed content differs.
Error Stale(const Error& detail) {
  if (!detail) return ErrPlanStale();
  return Errorf("{}: {}", ErrPlanStale(), detail);
}

}  // namespace

// Hashes the plan ID, a zero byte and the path with no domain in front, unlike the names built
// through DomainInput. Changing this would hide the preserved leaves of an interrupted run.
std::string LegacyLeafDigest16(std::string_view plan_id, std::string_view path) {
  std::string in(plan_id);
  in.push_back('\0');
  in += SlashPath(path);
  return Digest16(in);
}
std::string LegacyPreservedPreimageLeaf(std::string_view plan_id, std::string_view path) {
  return ".zolvane-preserved-" + LegacyLeafDigest16(plan_id, path);
}
std::string LegacyTombstoneTempLeaf(std::string_view plan_id, std::string_view path) {
  return ".zolvane-tombstone-" + Digest16(DomainInput("temp", plan_id, path));
}
std::string LegacyConfigPreservedLeaf(std::string_view plan_id, std::string_view path) {
  return ".zolvane-config-preserved-" + Digest16(DomainInput("config-preserved", plan_id, path));
}
std::string LegacyConfigTempLeaf(std::string_view plan_id, std::string_view path) {
  return ".zolvane-config-temp-" + Digest16(DomainInput("config-temp", plan_id, path));
}
std::string LegacyInterruptedRecoveryLeaf(std::string_view plan_id, std::string_view path) {
  return ".zolvane-recovery-" + Digest16(DomainInput("recovery", plan_id, path));
}

// Reads with pread from offset zero, so the same open file can be checked again and again whatever
// its position.
Result<std::string> ReadOpenedLegacyFile(const fsutil::File& f, int64_t expected_size) {
  if (expected_size > kLegacyLeafReadLimit) return Error::New("file exceeds the size limit");
  const size_t cap = static_cast<size_t>(kLegacyLeafReadLimit) + 1;
  std::string out;
  // The extra byte exposes growth. With expected_size 10 the buffer holds 11: an unchanged file
  // fills 10 and the next read returns 0, while a grown one fills all 11, the buffer goes to 23
  // and the final size test fails.
  out.resize(static_cast<size_t>(expected_size) + 1);
  size_t got = 0;
  while (got < cap) {
    // got is below cap here, so the buffer really grows and pread is not asked for zero bytes,
    // which would look like the end of the file.
    if (got == out.size()) out.resize(std::min(cap, out.size() * 2 + 1));
    const ssize_t n = ::pread(f.fd(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", f.name(), fsutil::Errno(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  if (static_cast<int64_t>(got) > kLegacyLeafReadLimit ||
      static_cast<int64_t>(got) != expected_size)
    return Error::New("file size changed while reading");
  return out;
}

// Works on the descriptor, so a rename of the file does not affect the result. The swaps repeat it
// after each rename to catch an edit that slipped in since the last check.
Error VerifyLegacyOpenedPreimage(const fsutil::File& f, std::string_view sha256) {
  auto info = f.Stat();
  if (!info.ok() || !info->IsRegular())
    return Error::New("content preimage is no longer a regular file");
  auto bytes = ReadOpenedLegacyFile(f, info->size);
  if (!bytes.ok()) return Errorf("read final content preimage: {}", bytes.error());
  if (digest::Sha256Hex(*bytes) != strutil::ToLower(sha256))
    return Error::New("content preimage changed before namespace mutation");
  // A second hard link is another name through which the content could change, so a file that has
  // gained one is refused.
  if (Error err = RequireSingleLegacyLink(f))
    return Errorf("content preimage gained unsafe aliases: {}", err);
  return {};
}

// Returns cause when the rename back works, so an empty cause then means success. If another file
// has taken the canonical name meanwhile, the rename fails and that file is not overwritten.
Error RollbackLegacyPreservedRename(const fsutil::Root& parent, const std::string& canonical,
                                    const std::string& preserved, const Error& cause) {
  Error back = RenameLegacyNoReplace(parent, preserved, canonical);
  if (cause && back) return Errorf("{}; restore preserved leaf: {}", cause, back);
  if (back) return back;
  return cause;
}

// Removes the canonical leaf only if it is the very file that was installed, which frees the name
// for the no-replace rename. A kill between the two steps leaves no canonical leaf and the
// preimage preserved, a state RecoverLegacyInterruptedSwap settles.
Error RollbackLegacyTombstoneSwap(const fsutil::Root& parent, const std::string& canonical,
                                  const std::string& preserved,
                                  const fsutil::FileInfo& installed) {
  auto look = parent.Lstat(canonical);
  if (!look.ok() || !fsutil::SameFile(*look, installed))
    return Error::New("canonical tombstone identity changed");
  if (Error err = parent.Remove(canonical)) return err;
  return RollbackLegacyPreservedRename(parent, canonical, preserved, Error());
}

Result<LegacySwapResult> ReplaceLegacyLeafWithTombstone(const fsutil::Root& parent,
                                                        const fsutil::File& preimage,
                                                        const std::string& canonical,
                                                        std::string_view plan_id,
                                                        std::string_view rel,
                                                        std::string_view sha256,
                                                        std::string_view tombstone) {
  const std::string preserved = LegacyPreservedPreimageLeaf(plan_id, rel);
  // An existing preserved leaf may be the only copy of an earlier swap's preimage, so the swap
  // stops before anything is staged.
  if (auto look = parent.Lstat(preserved); look.ok())
    return Error::New("preserved preimage path already exists");
  else if (!fsutil::IsNotExist(look.error()))
    return look.error();
  const std::string staging = LegacyTombstoneTempLeaf(plan_id, rel);
  auto temp = CreateStaging(parent, staging, tombstone, "tombstone staging path is occupied");
  if (!temp.ok()) return temp.error();
  StagingGuard guard(parent, staging);
  if (Error err = WriteStaging(*temp, tombstone)) return err;
  if (Error err = fault::Hit("migrate.leafswap.staged")) return err;
  // Taken from the staging descriptor: a rename keeps the file's identity, so this also identifies
  // the leaf once it has the canonical name.
  auto installed = temp->Stat();
  if (!installed.ok()) return installed.error();
  // The last content test before the names change; up to here a failure returns with the canonical
  // name untouched, and the guard removes the staging leaf.
  if (Error err = VerifyLegacyOpenedPreimage(preimage, sha256)) return err;
  if (Error err = RenameLegacyNoReplace(parent, canonical, preserved)) return err;
  auto undo = [&](const Error& cause) {
    return RollbackLegacyPreservedRename(parent, canonical, preserved, cause);
  };
  if (Error err = fault::Hit("migrate.leafswap.preserved")) return undo(err);
  // From the first rename until the install nothing stands under the canonical name, so each
  // failure in between has to go through undo.
  if (Error err = CheckPreservedIsPreimage(parent, preserved, preimage)) return undo(err);
  if (Error err = VerifyLegacyOpenedPreimage(preimage, sha256)) return undo(err);
  if (Error err = RenameLegacyNoReplace(parent, staging, canonical)) return undo(err);
  guard.Disarm();
  Error check = fault::Hit("migrate.leafswap.installed");
  if (!check) check = VerifyLegacyOpenedPreimage(preimage, sha256);
  if (check) {
    // This rollback differs from undo: the tombstone now occupies the canonical name and has to be
    // removed before the preimage can return.
    if (Error back = RollbackLegacyTombstoneSwap(parent, canonical, preserved, *installed))
      return Errorf("{}; preserved-preimage rollback failed: {}", check.Message(), back);
    return check;
  }
  return LegacySwapResult{*installed, preserved};
}

namespace {

// The parent folder of the identity's target, below the reopened root.
Result<fsutil::Root> ParentOf(const fsutil::Root& root, const std::string& rel) {
  // A target directly in root has the folder "."; root is duplicated then, so the caller owns the
  // returned handle in both cases.
  const std::string dir = pathx::Dir(rel);
  if (dir == ".") return root.Dup();
  return OpenLegacyDescendantRootNoFollow(root, dir);
}

// Tests the chain from the top down: the root by path and by handle, the parent, then the leaf
// against expected. The caller passes the planned file before the swap and the staged one after
// it. op.FilesystemIdentity must be set, as it is dereferenced at once.
Error VerifyConfigChain(const fsutil::Root& root, const fsutil::FileInfo& root_info,
                        const fsutil::Root& parent, const fsutil::FileInfo& parent_info,
                        const std::string& canonical, const LegacyOperation& op,
                        const fsutil::FileInfo& expected) {
  const LegacyFilesystemIdentity& id = *op.FilesystemIdentity;
  if (Error err = VerifyLegacyLogicalRootPath(id.Root, op.TrustedRoot)) return err;
  auto r = root.Lstat(".");
  if (!r.ok() || !fsutil::SameFile(*r, root_info))
    return Error::New("configuration root identity changed");
  if (Error err = VerifyLegacyOpenedRootIdentity(&id, root, root_info)) return err;
  auto p = parent.Lstat(".");
  if (!p.ok() || !fsutil::SameFile(*p, parent_info))
    return Error::New("configuration parent identity changed");
  auto leaf = parent.Lstat(canonical);
  if (!leaf.ok() || !leaf->IsRegular() || !fsutil::SameFile(*leaf, expected))
    return Error::New("configuration leaf identity changed");
  return {};
}


// The folder of an operation's file, reopened and checked against the
// identity the plan recorded, and the file's name in it.
struct SwapParent {
  fsutil::Root Root;
  fsutil::Root Parent;
  std::string Canonical;
};
Result<SwapParent> OpenSwapParent(const LegacyOperation& op) {
  const LegacyFilesystemIdentity* id = op.FilesystemIdentity ? &*op.FilesystemIdentity : nullptr;
  if (ValidateLegacyFilesystemIdentityBinding(id) || id->Status != "verified")
    return Errorf("{}: interrupted mutation identity is unavailable for {}", ErrPlanStale(),
                  op.ArtifactPath);
  if (Error err = VerifyLegacyLogicalRootPath(id->Root, op.TrustedRoot))
    return Errorf("{}: interrupted mutation root changed for {}: {}", ErrPlanStale(),
                  op.ArtifactPath, err.Message());
  auto root = OpenLegacyAbsoluteRootNoFollow(op.TrustedRoot);
  if (!root.ok())
    return Errorf("{}: reopen interrupted mutation root: {}", ErrPlanStale(),
                  root.error().Message());
  auto root_info = root->Lstat(".");
  // The path could have changed between the test above and the open, so the opened root itself is
  // compared with the recorded identity.
  if (!root_info.ok() || VerifyLegacyOpenedRootIdentity(id, *root, *root_info))
    return Errorf("{}: interrupted mutation root identity changed", ErrPlanStale());
  auto parent = ParentOf(*root, id->RelativePath);
  if (!parent.ok())
    return Errorf("{}: reopen interrupted mutation parent: {}", ErrPlanStale(),
                  parent.error().Message());
  return SwapParent{std::move(root).value(), std::move(parent).value(),
                    pathx::Base(id->RelativePath)};
}

// A leaf's bytes when it is a regular file; none when it is absent.
Result<std::optional<std::string>> LeafIfPresent(const fsutil::Root& parent,
                                                 const std::string& name) {
  auto look = parent.Lstat(name);
  if (!look.ok() && fsutil::IsNotExist(look.error())) return std::optional<std::string>{};
  if (!look.ok()) return look.error();
  if (!look->IsRegular()) return Errorf("{} is not a regular file", name);
  auto bytes = ReadLeaf(parent, name);
  if (!bytes.ok()) return bytes.error();
  return std::optional<std::string>{std::move(bytes).value()};
}

// Removes a private leaf that holds exactly want (a recovery leaf).
Error RemoveLeafHolding(const fsutil::Root& parent, const std::string& name,
                        std::string_view want) {
  auto bytes = LeafIfPresent(parent, name);
  if (!bytes.ok()) return bytes.error();
  // An absent leaf or one with other bytes is left alone and counts as success, since only this
  // swap's own content may be deleted.
  if (!*bytes || **bytes != want) return {};
  return parent.Remove(name);
}

}  // namespace

Error ReplaceLegacyConfigWithPostimage(std::string_view postimage, const LegacyPlan& plan,
                                       const LegacyOperation& op) {
  const std::string& at = op.ArtifactPath;
  if (!op.FilesystemIdentity)
    return Errorf("{}: reopen configuration identity for {}: {}", ErrPlanStale(), at,
                  "filesystem identity is missing");
  const LegacyFilesystemIdentity& id = *op.FilesystemIdentity;
  auto reopened = ReopenLegacyFilesystemIdentity(id, op.TrustedRoot);
  if (!reopened.ok())
    return Errorf("{}: reopen configuration identity for {}: {}", ErrPlanStale(), at,
                  reopened.error().Message());
  // The file must be the very one planned, not another with its bytes: a
  // replaced file may carry other names or owners the plan never saw.
  if (Error err = VerifyLegacyOpenedTargetIdentity(&id, reopened->TargetInfo))
    return Errorf("{}: reopen configuration identity for {}: {}", ErrPlanStale(), at,
                  err.Message());
  auto parent = ParentOf(reopened->Root, id.RelativePath);
  if (!parent.ok())
    return Errorf("{}: reopen configuration parent for {}: {}", ErrPlanStale(), at,
                  parent.error().Message());
  auto parent_info = parent->Lstat(".");
  if (!parent_info.ok())
    return Errorf("{}: inspect configuration parent for {}: {}", ErrPlanStale(), at,
                  parent_info.error().Message());
  const std::string canonical = pathx::Base(id.RelativePath);
  const std::string preserved = LegacyConfigPreservedLeaf(plan.PlanID, id.RelativePath);
  if (auto look = parent->Lstat(preserved); look.ok())
    return Errorf("{}: configuration preserved-preimage path already exists", ErrPlanStale());
  else if (!fsutil::IsNotExist(look.error()))
    return look.error();
  const std::string staging = LegacyConfigTempLeaf(plan.PlanID, id.RelativePath);
  auto temp = CreateStaging(*parent, staging, postimage, "configuration staging path is occupied");
  if (!temp.ok())
    return Errorf("{}: stage configuration postimage: {}", ErrPlanStale(),
                  temp.error().Message());
  StagingGuard guard(*parent, staging);
  if (Error err = WriteStaging(*temp, postimage)) return err;
  auto staged = temp->Stat();
  if (!staged.ok()) return staged.error();
  if (Error err = fault::Hit("migrate.configswap.staged")) return Stale(err);
  const fsutil::File& pre = reopened->Target;
  if (Error err = VerifyLegacyOpenedPreimage(pre, op.PreimageSHA256)) return Stale(err);
  // The content test follows the open file, not its path, so the names are checked too: the
  // canonical leaf must still be the file about to be moved.
  if (Error err = VerifyConfigChain(reopened->Root, reopened->RootInfo, *parent, *parent_info,
                                    canonical, op, reopened->TargetInfo))
    return Errorf("{}: configuration path changed before commit: {}", ErrPlanStale(),
                  err.Message());
  if (Error err = RenameLegacyNoReplace(*parent, canonical, preserved))
    return Errorf("{}: preserve configuration preimage: {}", ErrPlanStale(), err.Message());
  // An injected fault and a changed preimage take the same way out: the preimage goes back to its
  // name, and the error is reported as a stale plan.
  Error mid = fault::Hit("migrate.configswap.preserved");
  if (!mid) mid = VerifyLegacyOpenedPreimage(pre, op.PreimageSHA256);
  if (mid) return Stale(RollbackLegacyPreservedRename(*parent, canonical, preserved, mid));
  if (Error err = RenameLegacyNoReplace(*parent, staging, canonical))
    return Errorf("{}: install configuration postimage: {}", ErrPlanStale(),
                  RollbackLegacyPreservedRename(*parent, canonical, preserved, err).Message());
  guard.Disarm();
  Error check = fault::Hit("migrate.configswap.installed");
  if (!check) check = VerifyLegacyOpenedPreimage(pre, op.PreimageSHA256);
  if (!check)
    check = VerifyConfigChain(reopened->Root, reopened->RootInfo, *parent, *parent_info,
                              canonical, op, *staged);
  bool differs = false;
  if (!check) {
    // Reads the installed bytes back by name, since the identity checks say nothing of the
    // content.
    auto back = ReadLeaf(*parent, canonical);
    if (!back.ok())
      check = back.error();
    else
      differs = *back != postimage;
  }
  if (check || differs) {
    // If the rollback fails, its error replaces the first one. When just the bytes differ, check
    // is empty and a successful rollback gives the bare stale error.
    Error undo = RollbackLegacyTombstoneSwap(*parent, canonical, preserved, *staged);
    return Stale(undo ? undo : check);
  }
  return {};
}

Error RemoveLegacyInterruptedTemp(const fsutil::Root& parent, const std::string& staging,
                                  std::string_view postimage) {
  if (staging.empty()) return {};
  auto bytes = ReadLeaf(parent, staging);
  if (!bytes.ok() && fsutil::IsNotExist(bytes.error())) return {};
  // A kill while the staging leaf was written leaves a prefix of the
  // postimage: still only this swap's own bytes.
  if (!bytes.ok() || !postimage.starts_with(*bytes))
    return Errorf("{}: interrupted staging evidence changed", ErrPlanStale());
  if (Error err = parent.Remove(staging))
    return Errorf("{}: remove interrupted staging file: {}", ErrPlanStale(), err.Message());
  return {};
}

Error RecoverLegacyInterruptedSwap(const std::string& preserved, const std::string& staging,
                                   std::string_view postimage, const LegacyPlan& plan,
                                   const LegacyOperation& op) {
  auto opened = OpenSwapParent(op);
  if (!opened.ok()) return opened.error();
  const fsutil::Root* parent = &opened->Parent;
  const std::string& canonical = opened->Canonical;
  const LegacyFilesystemIdentity* id = &*op.FilesystemIdentity;

  // A missing preserved leaf also covers a swap that did not begin or whose leaves were already
  // cleared; these end as success too.
  auto kept = parent->Lstat(preserved);
  if (!kept.ok() && fsutil::IsNotExist(kept.error())) {
    // Killed before the first rename: only this swap's staging may be left.
    (void)RemoveLegacyInterruptedTemp(*parent, staging, postimage);
    return {};
  }
  if (!kept.ok() || !kept->IsRegular())
    return Errorf("{}: interrupted mutation preserved leaf is invalid", ErrPlanStale());
  auto kept_file = parent->OpenFile(preserved, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (!kept_file.ok())
    return Errorf("{}: open interrupted preserved leaf: {}", ErrPlanStale(),
                  kept_file.error().Message());
  // The leaf was looked up by name and then opened; a mismatch means the name passed to another
  // file between the two.
  auto kept_open = kept_file->Stat();
  if (!kept_open.ok() || !fsutil::SameFile(*kept_open, *kept))
    return Errorf("{}: interrupted preserved leaf identity changed", ErrPlanStale());
  auto kept_bytes = ReadOpenedLegacyFile(*kept_file, kept_open->size);
  if (!kept_bytes.ok())
    return Errorf("{}: read interrupted preserved leaf: {}", ErrPlanStale(),
                  kept_bytes.error().Message());
  // Decided once, before any rename. False means the preserved bytes are not the planned ones, for
  // example because a program that still had the file open wrote to it after the first rename.
  const bool intact = digest::Sha256Hex(*kept_bytes) == strutil::ToLower(op.PreimageSHA256);

  auto canon = parent->Lstat(canonical);
  if (!canon.ok() && !fsutil::IsNotExist(canon.error()))
    return Errorf("{}: inspect interrupted canonical leaf: {}", ErrPlanStale(),
                  canon.error().Message());
  if (!canon.ok()) {
    // Crashed between the two renames: the preimage goes back to its name.
    if (Error err = RenameLegacyNoReplace(*parent, preserved, canonical))
      return Errorf("{}: restore interrupted canonical leaf: {}", ErrPlanStale(), err.Message());
    // Staging is cleared after the preimage is back, so an error here still leaves the user's file
    // in place.
    if (Error err = RemoveLegacyInterruptedTemp(*parent, staging, postimage)) return err;
    // The edited file has its name again, but the plan was made for other bytes, so the caller
    // still gets an error.
    if (!intact)
      return Errorf("{}: concurrent edit restored after interrupted mutation", ErrPlanStale());
    return {};
  }
  if (!canon->IsRegular())
    return Errorf("{}: interrupted canonical leaf is not regular", ErrPlanStale());
  auto canon_bytes = ReadLeaf(*parent, canonical);
  if (!canon_bytes.ok())
    return Errorf("{}: read interrupted canonical leaf: {}", ErrPlanStale(),
                  canon_bytes.error().Message());
  if (intact) return {};  // the swap had finished
  // Both sides changed: neither can be dropped without losing an edit, so both leaves stay where
  // they are.
  if (*canon_bytes != postimage)
    return Errorf("{}: concurrent canonical and preserved edits require manual recovery",
                  ErrPlanStale());

  // The preimage was edited through its own identity after the swap: the
  // edit is in the preserved leaf, and it wins over the postimage.
  const std::string recovery = LegacyInterruptedRecoveryLeaf(plan.PlanID, id->RelativePath);
  // Set aside and not deleted, so that it can go back if a later step fails.
  if (Error err = RenameLegacyNoReplace(*parent, canonical, recovery))
    return Errorf("{}: quarantine verified transition postimage: {}", ErrPlanStale(),
                  err.Message());
  // Read again under the new name, because the leaf could have changed between the comparison and
  // the rename.
  auto set_aside = ReadLeaf(*parent, recovery);
  if (!set_aside.ok() || *set_aside != postimage) {
    (void)RenameLegacyNoReplace(*parent, recovery, canonical);
    return Errorf("{}: transition postimage changed during recovery", ErrPlanStale());
  }
  if (Error err = RenameLegacyNoReplace(*parent, preserved, canonical)) {
    (void)RenameLegacyNoReplace(*parent, recovery, canonical);
    return Errorf("{}: restore concurrent same-inode edit: {}", ErrPlanStale(), err.Message());
  }
  if (Error err = parent->Remove(recovery))
    return Errorf("{}: remove recovered transition postimage: {}", ErrPlanStale(), err.Message());
  if (Error err = RemoveLegacyInterruptedTemp(*parent, staging, postimage)) return err;
  // The restore worked, yet an error is returned: the canonical file now holds an edit the plan
  // did not see.
  return Errorf("{}: concurrent same-inode edit restored after interruption", ErrPlanStale());
}

Result<LegacySwapRevert> RevertLegacySwap(const LegacySwapLeaves& leaves, std::string_view preimage,
                                          const LegacyPlan& plan, const LegacyOperation& op) {
  // Once this succeeds, either no preserved leaf is left or an intact one stands beside a
  // canonical leaf, so the branches below need not handle a half-done swap.
  if (Error err = RecoverLegacyInterruptedSwap(leaves.Preserved, leaves.Staging, leaves.Postimage,
                                               plan, op))
    return err;
  auto opened = OpenSwapParent(op);
  if (!opened.ok()) return opened.error();
  const fsutil::Root& parent = opened->Parent;
  const std::string& canonical = opened->Canonical;
  const std::string recovery =
      LegacyInterruptedRecoveryLeaf(plan.PlanID, op.FilesystemIdentity->RelativePath);
  auto kept = LeafIfPresent(parent, leaves.Preserved);
  if (!kept.ok()) return Stale(kept.error());
  const bool intact =
      *kept && digest::Sha256Hex(**kept) == strutil::ToLower(op.PreimageSHA256);
  auto canon = LeafIfPresent(parent, canonical);
  if (!canon.ok()) return Stale(canon.error());

  LegacySwapRevert out = LegacySwapRevert::kNothing;
  const bool installed = *canon && **canon == leaves.Postimage;
  if (intact && installed) {
    // The postimage steps aside under the recovery leaf first, so a kill
    // between the renames leaves the state the interrupted-swap recovery
    // settles: no canonical leaf, the intact preimage preserved.
    if (Error err = RenameLegacyNoReplace(parent, canonical, recovery))
      return Errorf("{}: set aside transition postimage: {}", ErrPlanStale(), err.Message());
    // After a kill here the next run's recovery puts the preimage back. The canonical leaf then no
    // longer equals the postimage, the result is kNothing, and the recovery leaf is cleared near
    // the end.
    if (Error err = fault::Hit("migrate.swaprevert.aside")) return err;
    if (Error err = RenameLegacyNoReplace(parent, leaves.Preserved, canonical))
      return Errorf("{}: restore preimage of {}: {}", ErrPlanStale(), op.ArtifactPath,
                    RollbackLegacyPreservedRename(parent, canonical, recovery, err).Message());
    if (Error err = fault::Hit("migrate.swaprevert.restored")) return err;
    out = LegacySwapRevert::kReverted;
  } else if (installed) {
    // Its preserved leaf already gone: the archive's verified copy serves.
    auto info = parent.Lstat(canonical);
    // The rewritten file keeps the permission bits of the installed one; if the lookup fails, 0600
    // limits it to the owner.
    const uint32_t mode = info.ok() ? (info->mode & 0777) : 0600;
    if (Error err = fsutil::WriteFileAtomicDurable(op.ArtifactPath, preimage, mode))
      return Errorf("restore preimage of {}: {}", op.ArtifactPath, err);
    out = LegacySwapRevert::kReverted;
  } else if (intact && *canon && **canon != preimage) {
    // Changed after the swap (without it, the change is nobody's but the
    // user's, and the transition never touched the file).
    out = LegacySwapRevert::kKept;
  }
  // After a revert the preserved leaf was renamed away or was not intact to begin with. In the
  // other outcomes an intact copy is surplus: the canonical file keeps its later change or already
  // equals the preimage.
  if (out != LegacySwapRevert::kReverted && intact)
    if (Error err = parent.Remove(leaves.Preserved)) return err;
  // Clears the postimage set aside above or by an interrupted run; it waits until the canonical
  // name is settled.
  if (Error err = RemoveLeafHolding(parent, recovery, leaves.Postimage)) return err;
  (void)RemoveLegacyInterruptedTemp(parent, leaves.Staging, leaves.Postimage);
  return out;
}

// Ends a swap in favour of the new content by removing its leaves. The recovery it runs first can
// still put the preimage back when the swap was cut off between its renames.
Error ReleaseLegacySwapLeaves(const LegacySwapLeaves& leaves, std::string_view preimage,
                              const LegacyPlan& plan, const LegacyOperation& op) {
  if (Error err = RecoverLegacyInterruptedSwap(leaves.Preserved, leaves.Staging, leaves.Postimage,
                                               plan, op))
    return err;
  auto opened = OpenSwapParent(op);
  if (!opened.ok()) return opened.error();
  const fsutil::Root& parent = opened->Parent;
  auto kept = LeafIfPresent(parent, leaves.Preserved);
  if (!kept.ok()) return Stale(kept.error());
  // The preserved leaf goes only when it equals the caller's copy and that copy has the planned
  // hash, so the original is not deleted on a mismatch; it then stays, and this is not reported as
  // an error.
  if (*kept && **kept == preimage &&
      digest::Sha256Hex(preimage) == strutil::ToLower(op.PreimageSHA256))
    if (Error err = parent.Remove(leaves.Preserved)) return err;
  const std::string recovery =
      LegacyInterruptedRecoveryLeaf(plan.PlanID, op.FilesystemIdentity->RelativePath);
  if (Error err = RemoveLeafHolding(parent, recovery, leaves.Postimage)) return err;
  (void)RemoveLegacyInterruptedTemp(parent, leaves.Staging, leaves.Postimage);
  return {};
}

}  // namespace zv::migrate
