/*
 * Decides for each script of a kit whether to write it, claim what is there or leave it alone, and
 * records the outcome in the ownership index. ApplyCodexScriptTreeOwnership loads the index and
 * the sibling claims, lets PlanSupersede find and snapshot leftovers of earlier releases, collects
 * one Decide verdict per file, saves the pending claims, and only then writes. The scope object
 * carries the plan's findings into Decide and into the warnings. The other functions tell a fresh
 * reset whom a live script belongs to, and check the hooks folder for links before it is used.
 */
#include "adapters/codex/scriptladder.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "adapters/codex/outputs.h"
#include "adapters/codex/retarget.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/lineendings.h"
#include "adapters/framework/observer.h"
#include "adapters/framework/sha.h"
#include "adapters/framework/shipped.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::codex {
namespace {

using strutil::Quote;

// The address of this constant is the context key; its value plays no part in the lookup.
const char kSnapshotKey = 'h';

// Wraps the function so that it can sit in the context behind a shared pointer, where a null
// pointer means that none was stored.
struct SnapshotHolder {
  framework::HookRuntimeSnapshotFunc fn;
};

// Gives the key below the placement root: backslashes become slashes and one leading subdir is
// dropped, so with subdir hooks both hooks\lib\a.cjs and hooks/lib/a.cjs give lib/a.cjs. A path
// without the prefix keeps all its folders, so two kit paths can end in the same key.
std::string RelativeKey(const std::string& path, const std::string& subdir) {
  std::string rel = strutil::ReplaceAll(path, "\\", "/");
  const std::string prefix = subdir + "/";
  if (strutil::HasPrefix(rel, prefix)) rel = rel.substr(prefix.size());
  return rel;
}

// Reads errno, so it has to run right after the failed lstat, before another call can change it.
Error InspectError(const std::string& path) {
  return fsutil::NewPathError("lstat", path, fsutil::Errno(errno));
}

// Known-hash test of the ladder's recognition step.
bool KnownHash(const std::string& h, const std::string& fresh, const CodexOwnershipIndex& index,
               const CodexSiblingClaims& claims, const ScriptLadderScope* scope,
               const std::string& dest) {
  // Without this test an empty hash would equal the empty hash of a path that has no record, and
  // unknown content would pass as known.
  if (h.empty()) return false;
  return h == fresh || h == index.PathHash(dest) || h == index.PendingHash(dest) ||
         claims.PathClaimsContent(dest, h) || (scope && scope->Supersedes(dest, h));
}

std::string PreserveReason(const std::string& path, const std::string& hash,
                           const CodexSiblingClaims& claims) {
  // The hash is that of the live file, so a match means a sibling kit recorded this very content.
  if (claims.PathClaimsContent(path, hash))
    return "it is owned by another installed kit with different content";
  return "it already exists with different content and this kit has no ownership claim for it";
}

// Plans the supersede of a placement's hook scripts; see ScriptLadderScope.
Status PlanSupersede(const ctx::Context& ctx, ScriptLadderScope* scope,
                     const std::vector<hookrefs::File>& files, const CodexOwnershipIndex& index,
                     const ScriptPlacement& pl, const CodexSiblingClaims& claims,
                     std::set<std::string>* missing, std::map<std::string, std::string>* read) {
  // Without a scope, or for another subdir, missing and read stay empty and Decide looks at the
  // disk itself.
  if (!scope || pl.SubDir != "hooks") return {};
  // The first condition that fails becomes the blocker. It does not end the scan: leftovers are
  // still entered in EarlierRelease, so that UnownedRemedy can say why they were kept.
  if (!scope->Global) {
    scope->Blocker = "a project install never replaces files an earlier Zolvane install left";
  } else if (!scope->MarkerVerified) {
    scope->Blocker = "no verified Zolvane runtime marker owns this Codex home";
  } else if (!scope->Snapshot) {
    scope->Blocker = "no recovery snapshot could be taken";
  }
  for (const hookrefs::File& f : files) {
    if (!framework::IsShippedHookRuntimePath(f.Path)) continue;
    const std::string rel = RelativeKey(f.Path, "hooks");
    const std::string dest = pathx::Clean(pathx::Join({pl.Root, rel}));
    // A path the caller has just found missing needs no lstat here, and its entry in missing
    // spares Decide the read as well.
    if (pl.SeenMissing && pl.SeenMissing->count(dest)) {
      missing->insert(dest);
      continue;
    }
    auto info = fsutil::Lstat(dest);
    if (!info.ok()) {
      if (fsutil::IsNotExist(info.error())) {
        missing->insert(dest);
        continue;
      }
      return Errorf("codex emitter: inspect {} {}: {}", pl.Label, Quote(dest), info.error());
    }
    // Lstat does not follow links, so a symlink, like a directory, is not treated as a leftover.
    if (!info->IsRegular()) continue;
    auto read_now = fsutil::ReadFile(dest);
    if (!read_now.ok())
      return Errorf("codex emitter: read existing {} {}: {}", pl.Label, Quote(dest),
                    read_now.error());
    // The verdict that follows takes these bytes instead of reading again.
    const std::string* data = &read->insert_or_assign(dest, std::move(*read_now)).first->second;
    const std::string hash = CodexScriptContentHash(*data);
    // These need no supersede: the content is the kit's own apart from line endings, or this kit's
    // record or a sibling already accounts for the path. Decide settles them from the claims.
    if (framework::EqualIgnoringLineEndings(*data, f.Data) || index.HasPathClaim(dest) ||
        index.PendingHash(dest) == hash || claims.PathClaimsAny(dest))
      continue;
    const std::string kit_rel = "hooks/" + rel;
    bool shipped = framework::IsShippedHookRuntimeVersion(
        kit_rel, framework::ShippedHookRuntimeHash(kit_rel, *data));
    if (!shipped) {
      // A leftover whose line endings were converted, say from LF to CRLF, does not match on its
      // raw bytes, so the LF form gets a second try. When nothing changed, the answer would be the
      // same.
      auto [lf, changed] = framework::LFNormalized(*data);
      if (changed)
        shipped = framework::IsShippedHookRuntimeVersion(
            kit_rel, framework::ShippedHookRuntimeHash(kit_rel, lf));
    }
    if (!shipped) continue;
    // The stored hash is that of the bytes on disk, not of the LF form, because Supersedes is
    // later asked about the live content.
    scope->EarlierRelease[dest] = hash;
    if (scope->Blocker.empty()) scope->Supersede[dest] = hash;
  }
  // A blocker keeps this map from being filled, so a scope without a Snapshot function does not
  // get as far as the call below.
  if (scope->Supersede.empty()) return {};
  std::vector<std::string> paths;
  for (const auto& [p, h] : scope->Supersede) paths.push_back(p);
  std::sort(paths.begin(), paths.end());
  auto snap = scope->Snapshot(ctx, paths);
  if (!snap.ok()) {
    // Clearing the map withdraws the leave to replace, and the error ends the placement before the
    // first write.
    scope->Supersede.clear();
    return Errorf(
        "codex emitter: snapshot hook scripts an earlier Zolvane install left before replacing "
        "them; nothing was replaced: {}",
        snap.error());
  }
  scope->SnapshotResult = *snap;
  return {};
}

// Write puts the kit's bytes down and records them, Claim records a file that is already right
// without touching it, and Keep leaves the file alone and reports it as preserved.
enum class Step { Write, Claim, Keep };

struct Decision {
  // Keep is the default, so a verdict that was not set cannot overwrite a file.
  Step step = Step::Keep;
  bool supersede = false;  // the write replaces an earlier release's leftover
};

// The ladder's verdict on one file; reads only.
Result<Decision> Decide(const ScriptPlacement& pl, const std::string& dest,
                        const std::string& data, const std::string& fresh,
                        CodexOwnershipIndex* index, const CodexSiblingClaims& claims,
                        std::vector<std::string>* warnings, bool known_missing,
                        const std::string* known_bytes) {
  const ScriptLadderScope* scope = pl.Scope;
  // A script the supersede plan just found missing is not looked for again,
  // nor read again when it has just read it.
  if (known_missing) {
    // A pending claim from an interrupted run has to be settled on this shortcut too, just as
    // below when the read finds no file. The empty hash stands for no content.
    index->ResolvePending(dest, "");
    return Decision{Step::Write, false};
  }
  Result<std::string> existing =
      known_bytes ? Result<std::string>(*known_bytes) : fsutil::ReadFile(dest);
  if (!existing.ok()) {
    // Only a missing file counts as free to write. Any other failure, such as a denied read, ends
    // the placement, because content that cannot be read cannot be judged.
    if (!fsutil::IsNotExist(existing.error()))
      return Errorf("codex emitter: read existing {} {}: {}", pl.Label, Quote(dest),
                    existing.error());
    index->ResolvePending(dest, "");
    return Decision{Step::Write, false};
  }
  const std::string abs = AbsoluteCodexPath(dest);
  // The callback says which hashes are known for this path, so content that differs only in its
  // line endings can be judged under its known hash. The result may therefore differ from the
  // plain digest of the bytes on disk.
  framework::RecordedHash rec = framework::OwnershipHashRecorded(
      *existing, [](std::string_view b) { return CodexScriptContentHash(b); },
      [&](const std::string& h) { return KnownHash(h, fresh, *index, claims, scope, dest); },
      index->LineEndings, {std::string_view(data)});
  const std::string old = rec.Hash;
  // Has to come before PathHash is read: settling the pending claim may change what the index
  // records, so that a write finished by an interrupted run counts as this kit's own.
  index->ResolvePending(dest, old);
  const std::string recorded = index->PathHash(dest);
  if (old == fresh) {
    // Identical bytes alone are no proof of ownership. The claim also needs a record of this kit,
    // a sibling's claim to the same content, or the caller's AdoptIdentical.
    if (recorded == fresh || index->HasPathClaim(dest) || claims.PathClaimsContent(dest, fresh) ||
        pl.AdoptIdentical) {
      // The match held only because line endings were tolerated, so the file is rewritten and the
      // disk then holds the exact bytes that the claimed hash describes.
      if (rec.Tolerated && *existing != data) return Decision{Step::Write, false};
      return Decision{Step::Claim, false};
    }
    warnings->push_back(fmt::format(
        "codex emitter: preserving unowned {} {} (identical content is not claimed without prior "
        "ownership)",
        pl.Label, Quote(abs)));
    index->DeferredHashes[pathx::Clean(dest)] = fresh;
    return Decision{Step::Keep, false};
  }
  if (!recorded.empty()) {
    // Live content equal to the record is this kit's earlier version, untouched. With A recorded
    // and B as the new hash, a live A is overwritten, while a live C counts as modified and is
    // kept unless a discard covers it.
    if (old == recorded) return Decision{Step::Write, false};
    // A discard gives up the user's changes only for a listed path, and CodexFreshResetRestores
    // still refuses when a sibling's claim stands in the way.
    if (pl.Discards && pl.Discards->count(pathx::Clean(dest)) &&
        CodexFreshResetRestores(*index, claims, dest, old))
      return Decision{Step::Write, false};
    warnings->push_back(fmt::format("codex emitter: preserving modified {} {}", pl.Label, Quote(abs)));
    return Decision{Step::Keep, false};
  }
  // Reached only when the index holds no hash for the path. The live hash must equal the planned
  // one, since the recovery snapshot was asked for on the strength of that plan.
  if (scope && scope->Supersedes(dest, old)) return Decision{Step::Write, true};
  warnings->push_back(fmt::format("codex emitter: preserving {} {}: {}{}", pl.Label, Quote(abs),
                                  PreserveReason(dest, old, claims),
                                  scope ? scope->UnownedRemedy(dest, old, claims) : ""));
  index->DeferredHashes[pathx::Clean(dest)] = fresh;
  return Decision{Step::Keep, false};
}

// Walks upwards from start, counting start itself, and refuses the first symlink. With start
// /u/.codex/hooks and levels 3 it looks at /u/.codex/hooks, /u/.codex and /u. A component that
// does not exist is passed over, since it may still be created.
Status CheckAncestry(const std::string& root, const std::string& start, int levels) {
  std::string p = start;
  for (int i = 0; i < levels; ++i) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR)
        return Errorf("codex emitter: inspect hooks root ancestor {}: {}", p, InspectError(p));
    } else if (S_ISLNK(st.st_mode)) {
      return Error::New(fmt::format(
          "codex emitter: refusing hooks root {}: ancestor {} is a symlink or reparse point", root,
          p));
    }
    const std::string parent = pathx::Dir(p);
    // The parent of the filesystem root is the root itself, so a short path ends the walk before
    // levels is used up.
    if (parent == p) break;
    p = parent;
  }
  return {};
}

}  // namespace

std::string CodexScriptContentHash(std::string_view data) {
  // The record hash every other claim uses: the same digest, looked up
  // once rather than for each script.
  return framework::SHA256Hex(data);
}

ctx::Context WithCodexHookRuntimeSnapshot(const ctx::Context& ctx,
                                          framework::HookRuntimeSnapshotFunc fn) {
  return ctx.WithValue(&kSnapshotKey, std::make_shared<const SnapshotHolder>(SnapshotHolder{std::move(fn)}));
}

// Callers must test the result before calling it: a context without a holder yields an empty
// function.
framework::HookRuntimeSnapshotFunc CodexHookRuntimeSnapshotFrom(const ctx::Context& ctx) {
  auto h = ctx.Value<SnapshotHolder>(&kSnapshotKey);
  return h ? h->fn : framework::HookRuntimeSnapshotFunc();
}

std::string SnapshotRecoveryText(const std::string& id, const std::string& recovery) {
  if (!id.empty()) return fmt::format("backup {} holds the old copies; {}", id, recovery);
  if (!recovery.empty()) return recovery;
  return "no recovery snapshot of the old copies was taken";
}

// The path is cleaned because PlanSupersede stores cleaned keys. The hash has to match as well, so
// other content at a planned path gets no leave to be replaced.
bool ScriptLadderScope::Supersedes(const std::string& path, const std::string& hash) const {
  auto it = Supersede.find(pathx::Clean(path));
  return it != Supersede.end() && it->second == hash;
}

std::string ScriptLadderScope::RefreshCommand() const {
  if (KitName.empty()) return "";
  return fmt::format("zv kit refresh {} --target codex{} --yes", KitName, Global ? " --global" : "");
}

std::string ScriptLadderScope::UnownedRemedy(const std::string& path, const std::string& hash,
                                             const CodexSiblingClaims& claims) const {
  const std::string cmd = RefreshCommand();
  if (cmd.empty() || claims.PathClaimsAny(path)) return "";
  std::string reason;
  auto it = EarlierRelease.find(pathx::Clean(path));
  // The path alone is not enough: if the content is no longer what the plan recognised, the text
  // says that it matches no release.
  if (it != EarlierRelease.end() && it->second == hash) {
    reason = "its content matches an earlier Zolvane release but is kept because " +
             (Blocker.empty() ? std::string("it changed after the recovery snapshot was planned")
                              : Blocker);
  } else {
    reason = "its content matches no Zolvane release, so it is kept";
  }
  return fmt::format("; {}. To install this kit's version, move the file aside and run `{}`{}",
                     reason, cmd, Global ? "" : " from the project directory");
}

std::string ScriptLadderScope::SupersededNotice() const {
  if (Replaced.empty()) return "";
  std::vector<std::string> paths = Replaced;
  // unique only drops neighbours, so the sort must come first; a path recorded twice is then
  // counted and listed once.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::string> quoted;
  for (const std::string& p : paths) quoted.push_back(Quote(AbsoluteCodexPath(p)));
  return fmt::format(
      "codex emitter: replaced {} untracked hook script(s) left by an earlier Zolvane install "
      "with this kit's version: {}; {}",
      paths.size(), strutil::Join(quoted, ", "),
      SnapshotRecoveryText(SnapshotResult.ID, SnapshotResult.Recovery));
}

// The two modes exclude each other: force without destructive leave can only pass the flag on as
// AdoptIdentical, and destructive force can only fill Discards. Without Force, or with an empty
// discard list, Discards stays unset.
LadderModes CodexScriptLadderModes(bool flag, const framework::EmitRequest& req) {
  LadderModes m;
  if (req.Force && !req.DestructiveForceAuthorized) m.AdoptIdentical = flag;
  if (req.Force && req.DestructiveForceAuthorized && !req.FreshResetDiscards.empty()) {
    std::set<std::string> d;
    for (const std::string& p : req.FreshResetDiscards) d.insert(pathx::Clean(p));
    m.Discards = std::move(d);
  }
  return m;
}

bool CodexFreshResetRestores(const CodexOwnershipIndex& index, const CodexSiblingClaims& claims,
                             const std::string& path, const std::string& live) {
  const std::string recorded = index.PathHash(path);
  // Without a recorded hash this kit has no version of its own to put back.
  if (recorded.empty()) return false;
  if (live == recorded) return true;
  const std::string key = pathx::Clean(path);
  // A bare claim of a sibling refuses the reset whatever the live content is.
  if (claims.Paths.IsBare(key)) return false;
  auto it = claims.Paths.Hashed.find(key);
  // Content that a sibling recorded must stay. With sibling hashes A and B, a live A is refused
  // and a live C may be replaced. An empty live hash skips this comparison.
  if (!live.empty() && it != claims.Paths.Hashed.end() && !it->second.empty())
    return it->second.count(live) == 0;
  return true;
}

std::pair<HookScriptOutcome, Error> FreshResetHookScriptOutcome(const std::string& lifecycle_dir,
                                                                const std::string& path,
                                                                const std::string& live) {
  auto index = LoadCodexOwnershipIndex(pathx::Join({lifecycle_dir, std::string(kOwnershipIndexFile)}));
  // On a failed load Unclaimed only fills the pair, so the caller has to check the error before
  // the outcome.
  if (!index.ok()) return {HookScriptOutcome::Unclaimed, index.error()};
  auto claims = LoadSiblingCodexOwnershipClaims(lifecycle_dir);
  if (!claims.ok()) return {HookScriptOutcome::Unclaimed, claims.error()};
  // A file whose line ends were converted still maps to the claimed hash.
  std::string h = live;
  // The file is used only if its digest still equals live. If it has changed or cannot be read,
  // the caller's hash is judged as it stands.
  if (auto data = fsutil::ReadFile(pathx::Clean(path));
      data.ok() && CodexScriptContentHash(*data) == live) {
    h = framework::OwnershipHashRecorded(
            *data, [](std::string_view b) { return CodexScriptContentHash(b); },
            [&](const std::string& c) {
              return !c.empty() && (c == index->PathHash(path) || c == index->PendingHash(path) ||
                                    claims->PathClaimsContent(path, c));
            },
            index->LineEndings, {})
            .Hash;
  }
  // Ownership is tested before the reset rule, because a live hash equal to the record would
  // satisfy CodexFreshResetRestores too and come out as Restorable.
  if (h == index->PathHash(path) && !h.empty()) return {HookScriptOutcome::Owned, {}};
  if (h == index->PendingHash(path) && !h.empty()) return {HookScriptOutcome::Owned, {}};
  if (CodexFreshResetRestores(*index, *claims, path, h)) return {HookScriptOutcome::Restorable, {}};
  if (claims->PathClaimsContent(path, h)) return {HookScriptOutcome::SiblingOwned, {}};
  return {HookScriptOutcome::Unclaimed, {}};
}

Status ApplyCodexScriptTreeOwnership(const ctx::Context& ctx, const ScriptPlacement& pl,
                                     const std::vector<hookrefs::File>& files,
                                     ScriptPlacementResult* out) {
  // With no files the index is not even loaded, so earlier deferred and pending entries under this
  // root stay as they are.
  if (files.empty()) return {};
  const std::string index_path =
      pathx::Join({pl.LifecycleDir, std::string(kOwnershipIndexFile)});
  ZV_ASSIGN_OR_RETURN(CodexOwnershipIndex index, LoadCodexOwnershipIndex(index_path));
  ZV_ASSIGN_OR_RETURN(CodexSiblingClaims claims, LoadSiblingCodexOwnershipClaims(pl.LifecycleDir));
  // The verdicts below enter the deferred hashes of this root afresh, so the old ones go first.
  // Entries outside the root belong to other placements and stay.
  for (auto it = index.DeferredHashes.begin(); it != index.DeferredHashes.end();) {
    it = CodexPathWithin(it->first, pl.Root) ? index.DeferredHashes.erase(it) : std::next(it);
  }
  std::set<std::string> missing;  // cleaned paths the plan found absent
  std::map<std::string, std::string> read;  // cleaned path -> the bytes the plan read
  ZV_TRY_STATUS(PlanSupersede(ctx, pl.Scope, files, index, pl, claims, &missing, &read));

  // Every verdict first, reading only; then the pending claims of all the
  // writes saved once, so a crash mid-way leaves claims the next run
  // settles; then the writes.
  struct Planned {
    std::string dest;
    // Points into the caller's files, which must stay unchanged until the writes are done.
    const hookrefs::File* file;
    std::string hash;
    Decision decision;
  };
  std::vector<Planned> plan;
  std::map<std::string, std::string> seen;  // key -> plan path
  for (const hookrefs::File& f : files) {
    const std::string key = RelativeKey(f.Path, pl.SubDir);
    auto [it, fresh] = seen.emplace(key, f.Path);
    // Two different kit paths may meet in one destination: with subdir hooks, hooks/a.cjs and
    // a.cjs both give a.cjs. The same path listed twice is no collision.
    if (!fresh && it->second != f.Path)
      return Errorf("codex emitter: {} destination collision: {} and {} both produce {} under "
                    ".codex/{}/",
                    pl.Label, Quote(it->second), Quote(f.Path), Quote(key), pl.SubDir);
    const std::string dest = pathx::Clean(pathx::Join({pl.Root, key}));
    const std::string hash = CodexScriptContentHash(f.Data);
    framework::Note(&index.LineEndingNotes, f.Data,
                    [](std::string_view b) { return CodexScriptContentHash(b); });
    auto known = read.find(dest);
    ZV_ASSIGN_OR_RETURN(Decision d, Decide(pl, dest, f.Data, hash, &index, claims, &out->Warnings,
                                           missing.count(dest) > 0,
                                           known == read.end() ? nullptr : &known->second));
    plan.push_back({dest, &f, hash, d});
  }
  // Pending claims go into a copy, so index gains a path only after its write succeeded. If a
  // write fails, index is not saved and the record on disk keeps the pending claims.
  CodexOwnershipIndex pending = index;
  bool writes = false;
  for (const Planned& p : plan) {
    if (p.decision.step != Step::Write) continue;
    pending.PendingHashes[p.dest] = p.hash;
    writes = true;
  }
  if (writes) ZV_TRY_STATUS(SaveCodexOwnershipIndex(ctx, index_path, &pending));
  // The scripts share a few folders: each is checked against the root once.
  const ctx::Context walk_ctx = WithValidatedDirCache(ctx);
  for (const Planned& p : plan) {
    switch (p.decision.step) {
      case Step::Write: {
        if (Error e = MakeCodexManagedParentTracked(walk_ctx, pl.Root, p.dest, 0750))
          return Errorf("codex emitter: mkdir {} {}: {}", pl.Label, Quote(p.dest), e);
        const uint32_t mode = pl.Mode ? pl.Mode(p.file->Path, p.file->Data, p.file->Owner) : 0750;
        // The digest of these very bytes goes down with them: the install
        // transaction compares the file with the bytes and need not hash
        // them a second time.
        fsutil::FileInfo written;
        if (Error e = WriteCodexManagedFileTracked(walk_ctx, pl.Root, p.dest, p.file->Data, mode,
                                                   {&p.hash, false, &written}))
          return Errorf("codex emitter: write {} {}: {}", pl.Label, Quote(p.dest), e);
        index.AddPath(p.dest, p.hash);
        // A file made new is described by its own descriptor; one written
        // over an old one is looked at by name.
        std::optional<fsutil::FileInfo> look;
        if (written.ino != 0) {
          look = std::move(written);
        } else if (auto named = fsutil::Lstat(p.dest); named.ok()) {
          look = std::move(named).value();
        }
        // Without a usable look the file still counts as written and managed; only its entry in
        // Copies is left out.
        if (look && look->IsRegular()) {
          NativeSkillCopy& c = out->Copies[p.dest];
          c.Path = p.dest;
          c.Hash = p.hash;  // the digest of these very bytes
          c.Note = LineEndingNote(p.file->Data, c.Hash);
          c.Look = std::move(*look);
        }
        // Noted after the write succeeded, so that SupersededNotice names only files that were
        // really replaced.
        if (p.decision.supersede && pl.Scope) pl.Scope->Replaced.push_back(p.dest);
        out->Written++;
        out->Managed.push_back(p.dest);
        break;
      }
      case Step::Claim:
        index.AddPath(p.dest, p.hash);
        out->Managed.push_back(p.dest);
        break;
      case Step::Keep:
        out->Preserved.push_back(p.dest);
        // This is the hash in this kit's record, not the digest of the live file, so it is empty
        // for a file the kit has no hash for.
        out->PreservedHashes[p.dest] = index.PathHash(p.dest);
        break;
    }
  }
  // All writes have succeeded by now, so the pending claims under this root are settled and must
  // not reach the final save.
  for (auto it = index.PendingHashes.begin(); it != index.PendingHashes.end();) {
    it = CodexPathWithin(it->first, pl.Root) ? index.PendingHashes.erase(it) : std::next(it);
  }
  // With DeferSave this leaves out->Index unset, which the caller has to allow for.
  if (index.Empty()) return {};
  if (pl.DeferSave) {
    out->Index = std::move(index);
    return {};
  }
  return SaveCodexOwnershipIndex(ctx, index_path, &index);
}

Result<std::string> ResolveValidatedCodexHooksRoot(const std::string& path) {
  auto abs = framework::AbsPath(path);
  if (!abs.ok()) return Errorf("codex emitter: resolve hooks root {}: {}", path, abs.error());
  const std::string r = pathx::Clean(*abs);
  struct stat st;
  if (::lstat(r.c_str(), &st) != 0) {
    // A root that does not exist yet is accepted, but the ancestors that do exist are still
    // checked for links.
    if (errno != ENOENT && errno != ENOTDIR)
      return Errorf("codex emitter: inspect hooks root ancestor {}: {}", r, InspectError(r));
    ZV_TRY_STATUS(CheckAncestry(r, r, 3));
    return r;
  }
  if (!S_ISLNK(st.st_mode)) {
    ZV_TRY_STATUS(CheckAncestry(r, r, 3));
    return r;
  }
  // The root itself is the link here, so the check starts at its parent and covers two levels
  // instead of three.
  ZV_TRY_STATUS(CheckAncestry(r, pathx::Dir(r), 2));
  auto home = ResolveCanonicalUserCodexHome();
  if (!home.ok())
    return Errorf("codex emitter: resolve user home for linked hooks root {}: {}", r,
                  home.error());
  const std::string h = pathx::Join({*home, "hooks"});
  auto target = ResolveCodexDirLinkTarget(r);
  if (!target.ok())
    return Errorf("codex emitter: read linked hooks root {}: {}", r, target.error());
  if (!IsCodexCanonicalDirTarget(r, *target, h))
    return Error::New(fmt::format(
        "codex emitter: refusing linked hooks root {}: target {} is not the canonical user hooks "
        "directory {}",
        r, *target, h));
  // The link leads into the user's home tree, so the Codex home and its parent have to pass the
  // same check.
  ZV_TRY_STATUS(CheckAncestry(r, *home, 2));
  // A target that does not exist yet is accepted. Because lstat does not follow links, a second
  // link in the target's place fails the directory test below.
  if (::lstat(h.c_str(), &st) != 0) {
    if (errno == ENOENT) return h;
    return Errorf("codex emitter: inspect linked hooks root target {}: {}", h, InspectError(h));
  }
  if (!S_ISDIR(st.st_mode))
    return Error::New(
        fmt::format("codex emitter: linked hooks root {} does not target a real directory", r));
  // Returns the real directory and not the link, so that callers build their paths on the target.
  return h;
}

Result<std::string> ResolveLiveHooksRoot(const std::string& codex_root) {
  return ResolveValidatedCodexHooksRoot(pathx::Join({codex_root, "hooks"}));
}

}  // namespace zv::codex
