// The planner's decisions: the fixed visiting order, owner-classified Codex
// skills and their replacement check, per-file and whole-artifact
// operations and the coalescing of one configuration file reported by
// several findings.
#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/env/env.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/legacyplan.h"
#include "state/migrate/legacyscan.h"
#include "state/migrate/paths.h"

namespace zv::migrate {
namespace {

// The finding fields every operation carries.
LegacyOperation FindingOp(std::string_view kind, const LegacyFinding& f) {
  LegacyOperation op;
  op.Op = std::string(kind);
  op.FindingID = f.ID;
  op.Runtime = f.Runtime;
  op.Scope = f.Scope;
  op.Root = f.Root;
  op.Family = f.Family;
  return op;
}

// Records why an artifact stays in place. No identity, digest or mutation state is set here, so
// PlanWhole adds those it has to the returned operation.
LegacyOperation ArtifactPreserve(const LegacyFinding& f, const LegacyArtifact& a,
                                 std::string reason) {
  LegacyOperation op = FindingOp(kLegacyOpPreserve, f);
  op.ArtifactKind = a.Kind;
  op.ArtifactPath = a.Path;
  op.Reason = std::move(reason);
  return op;
}

LegacyOperation CodexConflict(const LegacyFinding& f, const LegacyArtifact& a,
                              std::string reason) {
  LegacyOperation op = FindingOp(kLegacyOpConflict, f);
  // FindingOp copied the finding's own root. A Codex conflict is tied to the native skills root
  // instead, the same root that ActiveCodexReplacementConflict gives its probe.
  op.Root = f.CodexSkillsRoot;
  op.ArtifactKind = a.Kind;
  op.ArtifactPath = a.Path;
  op.ParsedName = a.ParsedName;
  op.IdentityEvidence = a.IdentityEvidence;
  op.OwnershipEvidence = a.OwnershipEvidence;
  op.MutationAuthorization = a.MutationAuthorization;
  op.TransitionAction = a.TransitionAction;
  op.RequiredParsedNames = a.RequiredParsedNames;
  op.Reason = std::move(reason);
  return op;
}

LegacyOperation ArchiveLegacyOp(const std::string& archive_path, const LegacyFinding& f,
                                const LegacyArtifact& a) {
  LegacyOperation op = FindingOp(kLegacyOpArchive, f);
  op.ArtifactKind = a.Kind;
  op.ArtifactPath = a.Path;
  // The trusted root is derived from the finding's root. PlanLegacyOwnerAuthorizedDirectory
  // replaces both with the Codex skills root before it captures an identity.
  op.TrustedRoot = TrustedLegacyFindingRoot(f.Root);
  op.ArchivePath = archive_path;
  op.Reason = "snapshot legacy artifact before any transition write";
  return op;
}

LegacyOperation ArchiveLegacyEntryOp(const LegacyArtifactEntry& e, const LegacyFinding& f,
                                     const LegacyArtifact& a, const std::string& archive_path) {
  // Starts from the whole-artifact operation and narrows it to one file: ArtifactPath becomes the
  // entry, while the folder moves to ArtifactRoot so the file's container is still known.
  LegacyOperation op = ArchiveLegacyOp(archive_path, f, a);
  op.ArtifactPath = e.Path;
  op.ArtifactRoot = a.Path;
  op.MutationState = e.MutationState;
  op.PreimageSHA256 = e.PreimageSHA256;
  op.Reason = "snapshot pristine Quillmere file before neutralization";
  return op;
}

// A 32-byte digest is exactly 64 hex digits, in either case. An empty string, 63 digits or a
// single letter g among the 64 all fail.
bool DecodesTo32Bytes(std::string_view hex) {
  if (hex.size() != 64) return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// These kinds are single configuration files that several findings can report. PlanWhole hashes
// them and merges repeated reports; other kinds skip both steps.
bool IsConfigKind(std::string_view k) {
  return k == kArtifactHook || k == kArtifactSettings || k == kArtifactCodexConfig;
}

// Missing evidence counts as a mismatch, not as a wildcard: both identities must be present,
// verified and from the same platform, and the root and the path must agree on both of their
// numbers.
bool IdentityEquivalent(const std::optional<LegacyFilesystemIdentity>& a,
                        const std::optional<LegacyFilesystemIdentity>& b) {
  if (!a || !b) return false;
  if (a->Platform != b->Platform || a->Status != "verified" || b->Status != "verified")
    return false;
  // Both sides must hold the same variant. A Unix identity against a Windows one matches neither
  // branch and ends in false.
  if (a->Unix && b->Unix) {
    return a->Unix->RootDevice == b->Unix->RootDevice &&
           a->Unix->RootInode == b->Unix->RootInode &&
           a->Unix->PathDevice == b->Unix->PathDevice && a->Unix->PathInode == b->Unix->PathInode;
  }
  if (a->Windows && b->Windows) {
    return a->Windows->RootVolumeSerial == b->Windows->RootVolumeSerial &&
           a->Windows->RootFileID == b->Windows->RootFileID &&
           a->Windows->PathVolumeSerial == b->Windows->PathVolumeSerial &&
           a->Windows->PathFileID == b->Windows->PathFileID;
  }
  return false;
}

// Groups operations by phase while findings are visited one after another. PlanLegacyKitTransition
// joins the groups in this order, so the archives of every finding come before the first write.
struct Buckets {
  std::vector<LegacyOperation> Archives, Writes, FindingLevel, Preserves;
};

// Per-file planning of a plugin or native skill folder.
void PlanPerFile(const std::string& archive_root, const LegacyFinding& f, const LegacyArtifact& a,
                 Buckets& b) {
  // The path may be the folder itself or one file in it, but ArtifactRoot is the folder in both
  // cases, so a reader of the plan can tell which artifact the record belongs to.
  auto preserve = [&](const std::string& path, std::string state, std::string digest,
                      std::string reason) {
    LegacyOperation op = FindingOp(kLegacyOpPreserve, f);
    op.ArtifactKind = a.Kind;
    op.ArtifactPath = path;
    op.ArtifactRoot = a.Path;
    op.MutationState = std::move(state);
    op.PreimageSHA256 = std::move(digest);
    op.Reason = std::move(reason);
    return op;
  };
  // With no entries there is nothing to show which files are ours, so the folder is kept as a
  // whole under one indeterminate record.
  if (a.Entries.empty()) {
    b.Preserves.push_back(preserve(a.Path, std::string(kMutationIndeterminate), "",
                                   "directory artifact has no per-file ownership evidence"));
    return;
  }
  for (const auto& e : a.Entries) {
    // A rejected entry is reported under the folder's path, because its own path may be what
    // failed the check. The loop goes on, so one bad entry does not hold back its siblings.
    if (!LegacyEntryIsSafeForArtifact(e, a)) {
      b.Preserves.push_back(preserve(a.Path, std::string(kMutationIndeterminate), "",
                                     "per-file ownership evidence is unsafe or incomplete"));
      continue;
    }
    // Entries that are modified, untracked, shared or indeterminate stay on disk and keep the
    // state, digest and reason found by the scan. What follows deals with pristine files alone.
    if (e.MutationState != kMutationPristine) {
      b.Preserves.push_back(preserve(e.Path, e.MutationState, e.PreimageSHA256, e.Reason));
      continue;
    }
    // Outside this one runtime even a pristine entry is downgraded to indeterminate and preserved.
    // Its digest is still recorded.
    if (f.Runtime != kLegacyClaudeCode) {
      b.Preserves.push_back(
          preserve(e.Path, std::string(kMutationIndeterminate), e.PreimageSHA256,
                   "trustworthy Quillmere checksum provenance is unavailable for this runtime"));
      continue;
    }
    // The identity capture takes the whole operation, so the archive operation is built first and
    // is dropped again if the capture is not verified.
    LegacyOperation archive =
        ArchiveLegacyEntryOp(e, f, a, LegacyArchivePath(archive_root, e.Path, f));
    LegacyFilesystemIdentity id = CaptureLegacyOperationIdentity(archive);
    if (id.Status != "verified") {
      LegacyOperation op = preserve(e.Path, std::string(kMutationIndeterminate), e.PreimageSHA256,
                                    "filesystem identity is indeterminate: " + id.Reason);
      // The preserve record keeps the trusted root and the failed identity, so the plan shows what
      // the capture was tried against and what it returned.
      op.TrustedRoot = archive.TrustedRoot;
      op.FilesystemIdentity = id;
      b.Preserves.push_back(std::move(op));
      continue;
    }
    // Set before the copy below, so that archive and neutralize carry the same identity, digest
    // and archive path and act on the same file.
    archive.FilesystemIdentity = id;
    LegacyOperation neutralize = archive;
    neutralize.Op = std::string(kLegacyOpNeutralize);
    neutralize.Reason =
        "preserve the verified pristine inode and place a non-loadable tombstone after archival";
    b.Archives.push_back(std::move(archive));
    b.Writes.push_back(std::move(neutralize));
  }
}

// Whole-artifact planning; an error ends planning.
Error PlanWhole(const ctx::Context& ctx, const std::string& archive_root, const LegacyFinding& f,
                const LegacyArtifact& a, std::map<std::string, LegacyOperation>& coalesce,
                Buckets& b) {
  LegacyOperation archive = ArchiveLegacyOp(LegacyArchivePath(archive_root, a.Path, f), f, a);
  // The digest pins the content the plan was made for. A file that cannot be hashed becomes a
  // preserve record and planning continues; it is not an error.
  if (IsConfigKind(a.Kind)) {
    auto h = HashLegacyPreimage(ctx, a.Path);
    if (!h.ok()) {
      LegacyOperation op =
          ArtifactPreserve(f, a, "content preimage is indeterminate: " + h.error().Message());
      op.MutationState = std::string(kMutationIndeterminate);
      b.Preserves.push_back(std::move(op));
      return {};
    }
    archive.PreimageSHA256 = h->sha256;
  }
  // Reached with a digest for configuration files and without one for other kinds. An unverified
  // identity again ends in a preserve record, before anything has been added to the coalescing
  // map.
  LegacyFilesystemIdentity id = CaptureLegacyOperationIdentity(archive);
  if (id.Status != "verified") {
    LegacyOperation op = ArtifactPreserve(f, a, "filesystem identity is indeterminate: " + id.Reason);
    op.TrustedRoot = archive.TrustedRoot;
    op.MutationState = std::string(kMutationIndeterminate);
    op.FilesystemIdentity = id;
    b.Preserves.push_back(std::move(op));
    return {};
  }
  archive.FilesystemIdentity = id;
  LegacyOperation neutralize = archive;
  neutralize.Op = std::string(kLegacyOpNeutralize);
  neutralize.Reason = "disable high-confidence legacy Quillmere artifact after archive";
  if (IsConfigKind(a.Kind)) {
    // The key is built from the captured identity, so this must follow the verification above.
    // Unlike a failed hash, a failed key is returned as an error and ends the whole planning run.
    ZV_ASSIGN_OR_RETURN(std::string key, LegacyConfigMutationKey(archive));
    auto it = coalesce.find(key);
    // The first report of a file keeps its operations and its finding ID. A second one with equal
    // evidence is dropped, so the file is archived and neutralized once. If its kind or digest
    // differs, for instance because the file was edited between the two hashes, the plan is stale
    // and planning stops.
    if (it != coalesce.end()) {
      if (LegacyConfigMutationEquivalent(it->second, archive)) return {};
      return Errorf("{}: conflicting configuration mutation evidence for {}", ErrPlanStale(),
                    a.Path);
    }
    // Stores a copy, which has to happen before the archive is moved into its bucket below.
    coalesce.emplace(key, archive);
  }
  b.Archives.push_back(std::move(archive));
  b.Writes.push_back(std::move(neutralize));
  return {};
}

// Selects the finding's claims that lie below a replacement root the operation requires. If those
// roots cannot be worked out the result is empty, and single roots or claims that do not resolve
// are skipped.
std::vector<LegacyZolvaneClaim> ReplacementClaimsForOperation(const LegacyFinding& f,
                                                              const LegacyOperation& op) {
  auto roots = LegacyOperationRequiredReplacementRoots(op);
  if (!roots.ok()) return {};
  std::vector<std::string> keys;
  for (const auto& r : *roots)
    if (auto res = ResolveLegacyPath(r); res.ok()) keys.push_back(res->Key);
  std::vector<LegacyZolvaneClaim> kept;
  for (const auto& c : f.ZolvaneClaims) {
    auto res = ResolveLegacyPath(c.Path);
    if (!res.ok()) continue;
    for (const auto& k : keys) {
      if (res->Key != k && IsUnderBase(k, res->Key)) {
        kept.push_back(c);
        break;
      }
    }
  }
  return CloneLegacyZolvaneClaims(kept);
}

// A given home is made absolute. An empty one falls back to .zolvane in the user's home directory,
// and it is an error if that directory is unknown too.
Result<std::string> ResolvePlanHome(const std::string& home) {
  if (!home.empty()) return pathx::Abs(home);
  const std::string user = env::UserHome();
  if (user.empty())
    return Errorf("migrate: resolve zolvane home: {}", Error::New("$HOME is not defined"));
  return pathx::Join({user, ".zolvane"});
}

std::vector<std::string> PlanWarnings(const LegacyDiscovery& d) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Keeps the first occurrence of a text and the order in which texts arrive. Finding warnings
  // carry their finding's ID, so the same text from two findings stays as two lines.
  auto add = [&](std::string w) {
    if (seen.insert(w).second) out.push_back(std::move(w));
  };
  for (const auto& w : d.Warnings)
    if (!w.empty()) add(w);
  for (const auto& f : d.Findings)
    for (const auto& w : f.Warnings) add(f.ID + ": " + w);
  return out;
}

}  // namespace

// Decides from the strings alone, without touching the disk: the entry must lie strictly below the
// folder and have a known state. PlanPerFile relies on this before it turns an entry path into a
// write.
bool LegacyEntryIsSafeForArtifact(const LegacyArtifactEntry& e, const LegacyArtifact& a) {
  const std::string folder = pathx::Clean(a.Path);
  if (!pathx::IsAbs(folder) || !pathx::IsAbs(e.Path)) return false;
  // Demands a path that is already clean instead of cleaning it, so /k/a/../b is refused even
  // though it would clean to a path inside /k.
  if (e.Path != pathx::Clean(e.Path)) return false;
  if (e.Path == folder) return false;
  if (!IsUnderBase(folder, e.Path)) return false;
  // These states lead to preservation in PlanPerFile, so they pass without a digest. Any state not
  // listed here or below is refused.
  const std::string& s = e.MutationState;
  if (s == kMutationModified || s == kMutationUntracked || s == kMutationSharedZV ||
      s == kMutationIndeterminate)
    return true;
  // A pristine entry can be neutralized, so it also needs a well-formed digest to hold the file
  // to.
  return s == kMutationPristine && DecodesTo32Bytes(e.PreimageSHA256);
}

// Works on a copy and sorts from the inside out: entries, then artifacts, then findings. The scan
// order therefore does not decide the order of operations, or which finding comes first when a
// configuration file is coalesced.
std::vector<LegacyFinding> SortedLegacyPlanFindings(const std::vector<LegacyFinding>& findings) {
  std::vector<LegacyFinding> out = findings;
  for (auto& f : out) {
    for (auto& a : f.Artifacts) {
      std::sort(a.Entries.begin(), a.Entries.end(),
                [](const LegacyArtifactEntry& x, const LegacyArtifactEntry& y) {
                  // Clean returns a new string, which the tuple has to own, while std::cref lets
                  // the plain fields be compared without copying them.
                  return std::make_tuple(pathx::Clean(x.Path), std::cref(x.PreimageSHA256),
                                         std::cref(x.MutationState), x.SizeBytes,
                                         std::cref(x.Reason)) <
                         std::make_tuple(pathx::Clean(y.Path), std::cref(y.PreimageSHA256),
                                         std::cref(y.MutationState), y.SizeBytes,
                                         std::cref(y.Reason));
                });
    }
    std::sort(f.Artifacts.begin(), f.Artifacts.end(),
              [](const LegacyArtifact& x, const LegacyArtifact& y) {
                return std::make_tuple(pathx::Clean(x.Path), std::cref(x.Kind)) <
                       std::make_tuple(pathx::Clean(y.Path), std::cref(y.Kind));
              });
  }
  std::sort(out.begin(), out.end(), [](const LegacyFinding& x, const LegacyFinding& y) {
    return std::make_tuple(std::cref(x.ID), std::cref(x.Runtime), std::cref(x.Scope),
                           pathx::Clean(x.Root), std::cref(x.Family)) <
           std::make_tuple(std::cref(y.ID), std::cref(y.Runtime), std::cref(y.Scope),
                           pathx::Clean(y.Root), std::cref(y.Family));
  });
  return out;
}

// Names a configuration file by what it is on disk, not by its path, so two findings that reach
// one file by different spellings get the same key. Runtime and scope are part of the key, so the
// same file under another scope is a separate entry.
Result<std::string> LegacyConfigMutationKey(const LegacyOperation& archive) {
  const auto& id = archive.FilesystemIdentity;
  if (!id || id->Status != "verified" || id->RelativePath.empty() || archive.TrustedRoot.empty())
    return Errorf("{}: configuration mutation identity is incomplete for {}", ErrPlanStale(),
                  archive.ArtifactPath);
  // Equal flags mean that both variants are set or neither is. Exactly one is needed for the
  // branch below to read the right numbers.
  if (id->Unix.has_value() == id->Windows.has_value())
    return Errorf("{}: configuration mutation platform identity is incomplete for {}",
                  ErrPlanStale(), archive.ArtifactPath);
  std::string root_a, root_b, path;
  if (id->Unix) {
    root_a = id->Unix->RootDevice;
    root_b = id->Unix->RootInode;
    path = id->Unix->PathDevice + ":" + id->Unix->PathInode;
  } else {
    root_a = id->Windows->RootVolumeSerial;
    root_b = id->Windows->RootFileID;
    path = id->Windows->PathVolumeSerial + ":" + id->Windows->PathFileID;
  }
  std::string key = archive.Runtime;
  // A zero byte between the parts keeps their borders apart: without it, the parts "1" and "23"
  // would give the same key as "12" and "3".
  for (const std::string* part : std::initializer_list<const std::string*>{
           &archive.Scope, &id->Platform, &root_a, &root_b, &path}) {
    key.push_back('\0');
    key += *part;
  }
  return key;
}

// PlanWhole calls this for operations that already share a key. Kind and digest are what it adds;
// the path is left out on purpose of the comparison, since one file may be reported under two
// spellings.
bool LegacyConfigMutationEquivalent(const LegacyOperation& earlier, const LegacyOperation& later) {
  return earlier.Runtime == later.Runtime && earlier.Scope == later.Scope &&
         earlier.ArtifactKind == later.ArtifactKind &&
         earlier.PreimageSHA256 == later.PreimageSHA256 &&
         IdentityEquivalent(earlier.FilesystemIdentity, later.FilesystemIdentity);
}

// An empty error means the claimed file is still the one recorded. The claim is dressed up as an
// operation to reuse the identity check, and then digest and size are compared with the bytes now
// on disk.
Error VerifyLegacyZolvaneClaim(const LegacyZolvaneClaim& c, const LegacyFinding& f) {
  LegacyOperation probe;
  probe.Runtime = f.Runtime;
  probe.Scope = f.Scope;
  probe.Root = LegacyZolvaneNativeSkillsRoot(f);
  // Derived from the probe's root, so the root has to be set first.
  probe.TrustedRoot = TrustedLegacyFindingRoot(probe.Root);
  probe.ArtifactPath = c.Path;
  if (c.FilesystemIdentity) probe.FilesystemIdentity = *c.FilesystemIdentity;
  if (Error err = VerifyLegacyOperationIdentity(probe)) return err;
  auto h = HashLegacyPreimage(ctx::Context::Background(), c.Path);
  if (!h.ok() || h->sha256 != c.SHA256 || h->size != c.SizeBytes)
    return Errorf("Zolvane ownership claim changed for {}", c.Path);
  return {};
}

// Asks whether an active Zolvane install really holds the skills that are to replace the legacy
// ones. The first problem is returned and the caller then skips the whole finding; an empty result
// means that planning may go on.
std::optional<LegacyOperation> ActiveCodexReplacementConflict(const LegacyFinding& f) {
  if (f.Runtime != kLegacyCodex) return std::nullopt;
  for (const auto& a : f.Artifacts) {
    if (!IsLegacyOwnerClassifiedCodexSkill(a)) continue;
    // The root calculation takes an operation, so a probe is filled with the fields that describe
    // the replacement.
    LegacyOperation probe;
    probe.Runtime = f.Runtime;
    probe.Scope = f.Scope;
    probe.Root = f.CodexSkillsRoot;
    probe.ParsedName = a.ParsedName;
    probe.TransitionAction = a.TransitionAction;
    probe.RequiredParsedNames = a.RequiredParsedNames;
    auto roots = LegacyOperationRequiredReplacementRoots(probe);
    if (!roots.ok()) return CodexConflict(f, a, roots.error().Message());
    // A skill that requires no replacement has nothing to prove, so uncertain claims, tested next,
    // do not block it.
    if (roots->empty()) continue;
    if (f.ZolvaneClaimsIndeterminate)
      return CodexConflict(f, a, "active Zolvane ownership evidence cannot verify exact replacements");
    auto art = ResolveLegacyPath(a.Path);
    if (!art.ok())
      return CodexConflict(f, a, "active Zolvane replacement root cannot be resolved " + a.Path +
                                     ": " + art.error().Message());
    for (const auto& root : *roots) {
      auto r = ResolveLegacyPath(root);
      if (!r.ok())
        return CodexConflict(f, a, "active Zolvane replacement root cannot be resolved " + root +
                                       ": " + r.error().Message());
      // If the replacement resolved to the legacy folder itself, quarantining the folder would
      // take the replacement away with it.
      if (r->Key == art->Key)
        return CodexConflict(f, a, "active Zolvane replacement root overlaps the legacy artifact " +
                                       root);
      // The hash serves as a test that the replacement exists and can be read in full; the digest
      // itself is not used.
      if (!HashLegacyArtifactPreimage(ctx::Context::Background(), r->Path).ok())
        return CodexConflict(f, a, "active Zolvane lifecycle is missing exact replacement " + root);
      // Ownership of a replacement is judged by its SKILL.md: some claim must resolve to that file
      // and still verify.
      auto manifest = ResolveLegacyPath(pathx::Join({r->Path, "SKILL.md"}));
      if (!manifest.ok())
        return CodexConflict(f, a, "active Zolvane replacement cannot be ownership-verified " + root);
      bool owned = false;
      for (const auto& c : f.ZolvaneClaims) {
        auto cp = ResolveLegacyPath(c.Path);
        if (!cp.ok() || cp->Key != manifest->Key) continue;
        // The check returns an error value, so the negation means success. A stale claim does not
        // settle the matter, as a later claim for the same file may still verify.
        if (!VerifyLegacyZolvaneClaim(c, f)) {
          owned = true;
          break;
        }
      }
      if (!owned)
        return CodexConflict(f, a,
                             "active Zolvane lifecycle does not own unchanged exact replacement " +
                                 root);
    }
  }
  return std::nullopt;
}

// Collects the replacement roots implied by the planned quarantines, which PlanLegacyKitTransition
// then binds to the plan. Operations whose roots cannot be computed are skipped, and repeated
// roots are kept.
std::vector<std::string> InferredLegacyCodexReplacementRoots(
    const std::vector<LegacyOperation>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    if (op.Op != kLegacyOpQuarantine || op.Runtime != kLegacyCodex) continue;
    auto roots = LegacyOperationRequiredReplacementRoots(op);
    if (!roots.ok()) continue;
    out.insert(out.end(), roots->begin(), roots->end());
  }
  return out;
}

// Yields either a conflict or a matching archive and quarantine pair. The refusals run from cheap
// checks on the finding to reads of the disk, and the operations are built last.
LegacyOwnerDirectoryPlan PlanLegacyOwnerAuthorizedDirectory(const ctx::Context& ctx,
                                                            const std::string& archive_root,
                                                            const LegacyFinding& f,
                                                            const LegacyArtifact& a) {
  LegacyOwnerDirectoryPlan out;
  // Clears both operations along with setting the conflict, so a refusal cannot carry half a
  // transition, whatever stage it comes from.
  auto refuse = [&](std::string reason) {
    out.Conflict = CodexConflict(f, a, std::move(reason));
    out.Archive = {};
    out.Quarantine = {};
    return out;
  };
  if (f.Runtime != kLegacyCodex || f.CodexSkillsRoot.empty())
    return refuse("owner-authorized Codex skill is not bound to an exact native skills root");
  if (!a.Mutable) return refuse(a.Reason);
  if (!pathx::IsAbs(a.Path) || !IsUnderBase(f.CodexSkillsRoot, a.Path))
    return refuse("owner-authorized Codex skill escapes the selected native skills root");
  // The directory is moved as a whole, so a single shared file inside it is enough to refuse.
  for (const auto& e : a.Entries)
    if (e.MutationState == kMutationSharedZV)
      return refuse("legacy directory overlaps active Zolvane-owned content");
  const std::string folder = pathx::Clean(a.Path);
  // Paths that Zolvane recorded but that no longer verify count as possibly its own, and block the
  // move in the same way.
  for (const auto& u : f.ZolvaneUncertainPaths)
    if (IsUnderBase(folder, pathx::Clean(u)))
      return refuse("legacy directory overlaps Zolvane-recorded content that no longer verifies");
  // The folder is hashed before and after the ownership check. Equal digests tie the evidence to
  // the content that goes into the plan; if a file changes in between, the two differ and the
  // skill is refused.
  auto before = HashLegacyArtifactPreimage(ctx, a.Path);
  if (!before.ok())
    return refuse("owner-authorized Codex skill cannot be inventoried safely: " +
                  before.error().Message());
  if (Error err = RevalidateLegacyCodexOwnerPolicyArtifact(ctx, f.Family, a))
    return refuse("owner-authorized Codex skill ownership evidence changed after discovery: " +
                  err.Message());
  auto after = HashLegacyArtifactPreimage(ctx, a.Path);
  if (!after.ok())
    return refuse("owner-authorized Codex skill cannot be inventoried safely after ownership "
                  "validation: " +
                  after.error().Message());
  if (before->SHA256 != after->SHA256)
    return refuse("owner-authorized Codex skill changed while ownership evidence was revalidated");

  LegacyOperation archive = ArchiveLegacyOp(LegacyArchivePath(archive_root, a.Path, f), f, a);
  // Replaces the roots set by ArchiveLegacyOp. The order matters, since the trusted root is
  // derived from the new root and the identity is captured with both in place.
  archive.Root = pathx::Clean(f.CodexSkillsRoot);
  archive.TrustedRoot = TrustedLegacyFindingRoot(archive.Root);
  archive.PreimageSHA256 = after->SHA256;
  archive.MutationAuthorization = a.MutationAuthorization;
  archive.ParsedName = a.ParsedName;
  archive.IdentityEvidence = a.IdentityEvidence;
  archive.OwnershipEvidence = a.OwnershipEvidence;
  archive.TransitionAction = a.TransitionAction;
  archive.RequiredParsedNames = a.RequiredParsedNames;
  // Must come after the parsed names and the transition action are copied, because the required
  // roots are computed from the operation. Without an active install the claim list stays empty.
  if (LegacyEffectiveZolvaneStatus(f) == kZolvaneActive)
    archive.ReplacementClaims = ReplacementClaimsForOperation(f, archive);
  archive.Reason = "archive complete owner-classified Codex skill directory before quarantine";
  LegacyFilesystemIdentity id = CaptureLegacyOperationIdentity(archive);
  if (id.Status != "verified")
    return refuse("owner-authorized Codex skill filesystem identity is indeterminate: " +
                  id.Reason);
  archive.FilesystemIdentity = id;
  // Copied once the identity and claims are in place, so the quarantine is bound to the same
  // directory and digest as its archive.
  LegacyOperation quarantine = archive;
  quarantine.Op = std::string(kLegacyOpQuarantine);
  quarantine.QuarantinePath = LegacyQuarantinePath(archive.TrustedRoot, archive_root, a.Path);
  quarantine.Reason =
      "atomically quarantine complete owner-classified Codex skill directory before replacement "
      "emission";
  out.Archive = std::move(archive);
  out.Quarantine = std::move(quarantine);
  return out;
}

// Visits sorted findings, sorts their operations into buckets and then seals the plan with
// warnings, summary and ID. The steps here decide and record; archiving and moving files is left
// to whoever carries out the plan.
Result<LegacyPlan> PlanLegacyKitTransition(const ctx::Context& ctx, const LegacyDiscovery& d,
                                           const std::string& home, const std::string& stamp) {
  if (Error err = ctx.Err()) return err;
  ZV_ASSIGN_OR_RETURN(std::string abs_home, ResolvePlanHome(home));
  std::string st = stamp;
  // Without a stamp the current UTC time names the archive folder. tm_year counts from 1900 and
  // tm_mon from 0, so 124, 2, 5 and 07:08:09 become 20240305T070809Z.
  if (st.empty()) {
    const std::tm t = timefmt::CalendarUTC(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    st = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
  }
  const std::string archive_root =
      pathx::Clean(pathx::Join({abs_home, "archives", "legacy-kit-migration", st}));

  Buckets b;
  // Lives across the whole loop, because the reports to be merged come from different findings.
  std::map<std::string, LegacyOperation> coalesce;
  for (const LegacyFinding& f : SortedLegacyPlanFindings(d.Findings)) {
    if (Error err = ctx.Err()) return err;
    // A finding that may not move on its own keeps all its artifacts and gets no kit operation
    // either, since the rest of the loop body is skipped.
    if (!LegacyFindingCanAutoTransition(f)) {
      for (const auto& a : f.Artifacts)
        b.Preserves.push_back(
            ArtifactPreserve(f, a, "low-confidence or unknown legacy artifact requires manual review"));
      continue;
    }
    const std::string status = LegacyEffectiveZolvaneStatus(f);
    if (status == kZolvaneActive) {
      // Runs before the artifacts are looked at, so a conflict leaves the finding with this one
      // operation and nothing half planned.
      if (auto conflict = ActiveCodexReplacementConflict(f)) {
        b.FindingLevel.push_back(std::move(*conflict));
        continue;
      }
    }
    for (const auto& a : f.Artifacts) {
      const bool owner = IsLegacyOwnerClassifiedCodexSkill(a);
      // In a finding of unknown family, a mutable artifact must bring its own evidence.
      // Owner-classified skills do, and Codex hooks are let through to the ordinary planning
      // below.
      if (f.Family == kLegacyUnknown && a.Mutable && !owner &&
          !(f.Runtime == kLegacyCodex && a.Kind == kArtifactHook)) {
        b.Preserves.push_back(ArtifactPreserve(
            f, a, "artifact without its own Quillmere ownership evidence requires manual review"));
      } else if (owner) {
        LegacyOwnerDirectoryPlan p = PlanLegacyOwnerAuthorizedDirectory(ctx, archive_root, f, a);
        if (p.Conflict) {
          b.FindingLevel.push_back(std::move(*p.Conflict));
        } else {
          b.Archives.push_back(std::move(p.Archive));
          b.Writes.push_back(std::move(p.Quarantine));
        }
      } else if (!a.Mutable) {
        b.Preserves.push_back(
            ArtifactPreserve(f, a, a.Reason.empty() ? "read-only artifact is preserved" : a.Reason));
      } else if (a.Kind == kArtifactPlugin || a.Kind == kArtifactNativeSkill) {
        PlanPerFile(archive_root, f, a, b);
      } else if (Error err = PlanWhole(ctx, archive_root, f, a, coalesce, b)) {
        // The call in the condition does the planning and fills the buckets; this branch is
        // entered when it fails, and the partial plan is then dropped.
        return err;
      }
    }
    // A finding of a known family also gets one operation for its matching kit: skip when active,
    // install when absent and conflict for any other status.
    if (f.Family == kLegacyTorvik || f.Family == kLegacyVelcana) {
      LegacyOperation op = FindingOp("", f);
      op.TargetKit = f.Family;
      if (status == kZolvaneActive) {
        op.Op = std::string(kLegacyOpSkip);
        op.Reason = "matching Zolvane kit is already active";
      } else if (status == kZolvaneAbsent) {
        op.Op = std::string(kLegacyOpInstall);
        op.Reason = "install matching Zolvane kit after legacy archive";
      } else {
        op.Op = std::string(kLegacyOpConflict);
        op.Reason = "matching Zolvane lifecycle evidence is ambiguous; manual review required";
      }
      b.FindingLevel.push_back(std::move(op));
    }
  }

  LegacyPlan plan;
  plan.ArchiveRoot = archive_root;
  // This order is what puts archives ahead of writes. Whoever runs the list front to back has a
  // snapshot before the first change.
  for (auto* bucket : {&b.Archives, &b.Writes, &b.FindingLevel, &b.Preserves})
    for (auto& op : *bucket) plan.Operations.push_back(std::move(op));
  plan.Warnings = PlanWarnings(d);
  // The roots are inferred from the finished operation list, so this follows the join above and
  // precedes the ID, which is computed over the operations as they then stand.
  if (Error err =
          BindLegacyPreparedOutputRoots(plan, InferredLegacyCodexReplacementRoots(plan.Operations)))
    return err;
  plan.Summary = SummarizeLegacyOperations(plan.Operations);
  ZV_ASSIGN_OR_RETURN(plan.PlanID, ComputeLegacyPlanID(plan.Operations));
  return plan;
}

// Blanks around the name and its letter case do not matter, and the cleaned form is returned. The
// error quotes the input as it was given.
Result<std::string> LegacyFamilyForSelectedKit(std::string_view selected_kit) {
  const std::string k = strutil::ToLower(strutil::TrimSpace(selected_kit));
  if (k == kLegacyTorvik || k == kLegacyVelcana) return k;
  return Errorf("legacy transition: unsupported selected kit {}",
                json::Quote(selected_kit, false));
}

// Narrows the discovery to what an install of one kit may touch and hands it to the full planner.
// Residue of the other kit that could be moved automatically stops the install instead of being
// skipped.
Result<LegacyPlan> PlanSelectedLegacyKitTransition(const ctx::Context& ctx,
                                                   const LegacyDiscovery& d,
                                                   const std::string& selected_kit,
                                                   const std::string& home,
                                                   const std::string& stamp) {
  ZV_ASSIGN_OR_RETURN(std::string family, LegacyFamilyForSelectedKit(selected_kit));
  const std::string other =
      std::string(family == kLegacyTorvik ? kLegacyVelcana : kLegacyTorvik);
  LegacyDiscovery narrowed;
  // The discovery's own warnings are not carried over, so the warnings in this plan come from the
  // findings kept below.
  narrowed.SchemaVersion = d.SchemaVersion;
  for (const auto& f : d.Findings) {
    if (f.Family == family) {
      narrowed.Findings.push_back(f);
    } else if (f.Family == kLegacyUnknown) {
      // An unknown finding is reduced to owner-classified skills that merely need cleaning up.
      // Skills that call for a replacement are left out, because nothing here links them to the
      // selected kit.
      LegacyFinding copy = f;
      copy.Artifacts.clear();
      for (const auto& a : f.Artifacts)
        if (IsLegacyOwnerClassifiedCodexSkill(a) && a.TransitionAction == kActionCleanupOnly)
          copy.Artifacts.push_back(a);
      if (!copy.Artifacts.empty()) narrowed.Findings.push_back(std::move(copy));
    } else if (f.Family == other && LegacyFindingCanAutoTransition(f)) {
      return Errorf("{}: selected {} install found actionable {} residue; run zv migrate --from qm",
                    ErrUnresolvedConflict(), family, f.Family);
    }
  }
  return PlanLegacyKitTransition(ctx, narrowed, home, stamp);
}

}  // namespace zv::migrate
