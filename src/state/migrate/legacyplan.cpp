#include "state/migrate/legacyplan.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"
#include "state/migrate/legacyarchive.h"
#include "state/migrate/legacybound.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/legacywalk.h"
#include "state/migrate/paths.h"

namespace zv::migrate {
namespace {

constexpr int64_t kArchiveNodeLimit = 20000;
constexpr int64_t kArchiveByteLimit = 268435456;

void SetIf(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}
void SetListIf(json::Object& o, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  o.Set(key, json::Value(std::move(a)));
}

std::string Quoted(std::string_view s) { return json::Quote(s, false); }

}  // namespace

json::Value LegacyZolvaneClaimToJSON(const LegacyZolvaneClaim& c) {
  json::Object o;
  o.Set("path", c.Path);
  o.Set("sha256", c.SHA256);
  o.Set("sizeBytes", static_cast<long long>(c.SizeBytes));
  o.Set("filesystemIdentity", c.FilesystemIdentity
                                  ? LegacyFilesystemIdentityToJSON(*c.FilesystemIdentity)
                                  : json::Value());
  return json::Value(std::move(o));
}

json::Value LegacyOperationToJSON(const LegacyOperation& op) {
  json::Object o;
  o.Set("op", op.Op);
  o.Set("findingId", op.FindingID);
  o.Set("runtime", op.Runtime);
  o.Set("scope", op.Scope);
  SetIf(o, "root", op.Root);
  o.Set("family", op.Family);
  SetIf(o, "artifactKind", op.ArtifactKind);
  SetIf(o, "artifactPath", op.ArtifactPath);
  SetIf(o, "artifactRoot", op.ArtifactRoot);
  SetIf(o, "trustedRoot", op.TrustedRoot);
  SetIf(o, "archivePath", op.ArchivePath);
  SetIf(o, "mutationState", op.MutationState);
  SetIf(o, "preimageSha256", op.PreimageSHA256);
  if (op.FilesystemIdentity)
    o.Set("filesystemIdentity", LegacyFilesystemIdentityToJSON(*op.FilesystemIdentity));
  SetIf(o, "targetKit", op.TargetKit);
  SetIf(o, "reason", op.Reason);
  SetIf(o, "parsedName", op.ParsedName);
  SetIf(o, "identityEvidence", op.IdentityEvidence);
  SetIf(o, "ownershipEvidence", op.OwnershipEvidence);
  SetIf(o, "mutationAuthorization", op.MutationAuthorization);
  SetIf(o, "transitionAction", op.TransitionAction);
  SetListIf(o, "requiredParsedNames", op.RequiredParsedNames);
  if (!op.ReplacementClaims.empty()) {
    json::Array a;
    for (const auto& c : op.ReplacementClaims) a.push_back(LegacyZolvaneClaimToJSON(c));
    o.Set("replacementClaims", json::Value(std::move(a)));
  }
  SetIf(o, "quarantinePath", op.QuarantinePath);
  SetListIf(o, "preparedOutputRoots", op.PreparedOutputRoots);
  return json::Value(std::move(o));
}

json::Value LegacyPlanSummaryToJSON(const LegacyPlanSummary& s) {
  json::Object m;
  m.Set("pristine", s.MutationStates.Pristine);
  m.Set("modified", s.MutationStates.Modified);
  m.Set("untracked", s.MutationStates.Untracked);
  m.Set("sharedZv", s.MutationStates.SharedZolvane);
  m.Set("indeterminate", s.MutationStates.Indeterminate);
  json::Object o;
  o.Set("archive", s.Archive);
  o.Set("neutralize", s.Neutralize);
  o.Set("quarantine", s.Quarantine);
  o.Set("installZolvane", s.InstallZolvane);
  o.Set("preserve", s.Preserve);
  o.Set("conflict", s.Conflict);
  o.Set("skip", s.Skip);
  o.Set("mutationStateCounts", json::Value(std::move(m)));
  return json::Value(std::move(o));
}

namespace {
json::Value OperationsToJSON(const std::vector<LegacyOperation>& ops) {
  json::Array a;
  for (const auto& op : ops) a.push_back(LegacyOperationToJSON(op));
  return json::Value(std::move(a));
}
}  // namespace

json::Value LegacyPlanToJSON(const LegacyPlan& p) {
  json::Object o;
  o.Set("schemaVersion", p.SchemaVersion);
  o.Set("planId", p.PlanID);
  o.Set("archiveRoot", p.ArchiveRoot);
  o.Set("operations", OperationsToJSON(p.Operations));
  o.Set("summary", LegacyPlanSummaryToJSON(p.Summary));
  SetListIf(o, "warnings", p.Warnings);
  return json::Value(std::move(o));
}

bool IsLegacyOwnerClassifiedCodexSkill(const LegacyArtifact& a) {
  return a.Kind == kArtifactNativeSkill && a.MutationAuthorization == kAuthorizationOwnerPolicy &&
         a.IdentityEvidence == kIdentityParsedFrontmatterName &&
         a.OwnershipEvidence == kOwnershipQMPrefixPolicy;
}

std::string LegacyEffectiveZolvaneStatus(const LegacyFinding& f) {
  if (f.ZolvaneStatus == kZolvaneAbsent && !f.ZolvaneActive) return std::string(kZolvaneAbsent);
  if (f.ZolvaneStatus == kZolvaneActive && f.ZolvaneActive) return std::string(kZolvaneActive);
  return std::string(kZolvaneAmbiguous);
}

bool LegacyFindingCanAutoTransition(const LegacyFinding& f) {
  if (f.Confidence != kConfidenceHigh) return false;
  if (f.Family == kLegacyTorvik || f.Family == kLegacyVelcana) return true;
  for (const auto& a : f.Artifacts)
    if (IsLegacyOwnerClassifiedCodexSkill(a)) return true;
  if (f.Family == kLegacyUnknown && f.Runtime == kLegacyCodex)
    for (const auto& a : f.Artifacts)
      if (a.Kind == kArtifactHook && a.Mutable) return true;
  return false;
}

LegacyPlanSummary SummarizeLegacyOperations(const std::vector<LegacyOperation>& ops) {
  LegacyPlanSummary s;
  for (const auto& op : ops) {
    if (op.Op == kLegacyOpArchive) {
      ++s.Archive;
      if (op.MutationState == kMutationPristine) ++s.MutationStates.Pristine;
    } else if (op.Op == kLegacyOpNeutralize) {
      ++s.Neutralize;
    } else if (op.Op == kLegacyOpQuarantine) {
      ++s.Quarantine;
    } else if (op.Op == kLegacyOpInstall) {
      ++s.InstallZolvane;
    } else if (op.Op == kLegacyOpPreserve) {
      ++s.Preserve;
      const std::string& m = op.MutationState;
      if (m == kMutationModified) ++s.MutationStates.Modified;
      if (m == kMutationUntracked) ++s.MutationStates.Untracked;
      if (m == kMutationSharedZV) ++s.MutationStates.SharedZolvane;
      if (m == kMutationIndeterminate) ++s.MutationStates.Indeterminate;
    } else if (op.Op == kLegacyOpConflict) {
      ++s.Conflict;
    } else if (op.Op == kLegacyOpSkip) {
      ++s.Skip;
    }
  }
  return s;
}

Result<std::string> ComputeLegacyPlanID(const std::vector<LegacyOperation>& ops) {
  // Compact with <, > and & escaped: the id other tools derive from the same
  // operations must come out byte for byte the same.
  json::EncodeOptions opts;
  opts.escape_html = true;
  return digest::Sha256Hex(json::Encode(OperationsToJSON(ops), opts));
}

Result<LegacyResolvedPath> ResolveLegacyPath(const std::string& path) {
  auto abs = pathx::Abs(path);
  if (!abs.ok()) return Errorf("absolute path {}: {}", path, abs.error());
  const std::string clean = pathx::Clean(*abs);
  std::string prefix = clean;
  std::vector<std::string> missing;
  while (true) {
    auto info = fsutil::LstatIfPresent(prefix);
    if (!info.ok()) return Errorf("lstat {}: {}", prefix, info.error());
    if (info->has_value()) break;
    const std::string parent = pathx::Dir(prefix);
    if (parent == prefix)
      return Errorf("resolve {}: no existing ancestor: {}", clean,
                    Error::New("no such file or directory"));
    missing.push_back(pathx::Base(prefix));
    prefix = parent;
  }
  auto real = fsutil::Realpath(prefix);
  if (!real.ok()) return Errorf("resolve symlinks {}: {}", prefix, real.error());
  std::string out = pathx::Clean(*real);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = pathx::Join({out, *it});
  out = pathx::Clean(out);
  return LegacyResolvedPath{out, strutil::ToLower(out)};
}

Result<LegacyArtifactDigest> HashLegacyArtifactPreimage(const ctx::Context& ctx,
                                                        const std::string& path) {
  auto top = fsutil::Lstat(path);
  if (!top.ok()) return top.error();
  if (!top->IsDir()) {
    auto h = HashLegacyPreimage(ctx, path);
    if (!h.ok()) return h.error();
    return LegacyArtifactDigest{h->sha256, h->size};
  }
  if (Error err = ctx.Err()) return err;
  // The archive's folder digest, so that a planned digest, the live one and
  // the archived copy's compare directly.
  return HashLegacyArchiveWithLinks(path, {});
}

std::string LegacyZolvaneSkillLeaf(std::string_view name) {
  std::string_view t = strutil::TrimSpace(name);
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return "";
  const std::string rest = strutil::ToLower(strutil::TrimSpace(t.substr(colon + 1)));
  std::string slug;
  for (char c : rest) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
    } else if (c == ' ' || c == '-' || c == '_') {
      if (!slug.empty() && slug.back() != '-') slug.push_back('-');
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  size_t lead = 0;
  while (lead < slug.size() && slug[lead] == '-') ++lead;
  slug.erase(0, lead);
  if (slug.empty()) return "";
  return "zv-" + slug;
}

Result<std::vector<std::string>> LegacyOperationRequiredReplacementRoots(const LegacyOperation& op) {
  if (op.Runtime != kLegacyCodex) return std::vector<std::string>{};
  if (op.TransitionAction.empty() || op.TransitionAction == kActionCleanupOnly)
    return std::vector<std::string>{};
  if (op.TransitionAction != kActionTransitionTorvik &&
      op.TransitionAction != kActionTransitionVelcana)
    return Errorf("legacy transition: unsupported replacement action {}",
                  Quoted(op.TransitionAction));
  std::vector<std::string> names = op.RequiredParsedNames;
  if (names.empty()) names = {op.ParsedName};
  std::map<std::string, std::string> by_key;
  for (const auto& name : names) {
    const std::string leaf = LegacyZolvaneSkillLeaf(name);
    if (leaf.empty())
      return Errorf("{}: legacy operation {} has no exact Zolvane replacement mapping",
                    ErrUnresolvedConflict(), Quoted(name));
    const std::string joined = pathx::Join({pathx::Clean(op.Root), leaf});
    auto r = ResolveLegacyPath(joined);
    if (!r.ok())
      return Errorf("legacy transition: resolve exact replacement root {}: {}", joined, r.error());
    by_key.emplace(r->Key, r->Path);
  }
  std::vector<std::string> out;
  for (auto& [key, path] : by_key) out.push_back(path);
  return out;
}

Error BindLegacyPreparedOutputRoots(LegacyPlan& plan, const std::vector<std::string>& prepared) {
  std::vector<LegacyResolvedPath> roots;
  std::set<std::string> seen;
  for (const auto& p : prepared) {
    auto r = ResolveLegacyPath(p);
    if (!r.ok())
      return Errorf("legacy transition: resolve prepared output root {}: {}", p, r.error());
    if (seen.insert(r->Key).second) roots.push_back(*r);
  }
  // Work on a copy so that a refusal leaves the plan as it came.
  std::vector<LegacyOperation> ops = plan.Operations;
  for (auto& op : ops) {
    if (op.Op != kLegacyOpArchive && op.Op != kLegacyOpQuarantine) continue;
    op.PreparedOutputRoots.clear();
    auto target = ResolveLegacyPath(op.ArtifactPath);
    if (!target.ok())
      return Errorf("legacy transition: resolve mutation root {}: {}", op.ArtifactPath,
                    target.error());
    // Seen from a Codex skill, an install's output is the top-level folder
    // of the skills root it writes in (a skill's files name their folder).
    std::vector<LegacyResolvedPath> outputs;
    std::set<std::string> output_keys;
    std::optional<LegacyResolvedPath> skills;
    if (op.Runtime == kLegacyCodex && op.ArtifactKind == "native-skill" &&
        !strutil::TrimSpace(op.Root).empty()) {
      auto r = ResolveLegacyPath(op.Root);
      if (!r.ok())
        return Errorf("legacy transition: resolve Codex skills root {}: {}", op.Root, r.error());
      skills = *r;
    }
    for (const auto& r : roots) {
      LegacyResolvedPath out = r;
      if (skills && r.Key != skills->Key && IsUnderBase(skills->Key, r.Key)) {
        auto rel = LegacyRelativePath(skills->Key, r.Key);
        if (rel.ok()) {
          const std::string first = rel->substr(0, rel->find('/'));
          out.Path = pathx::Join({skills->Path, first});
          out.Key = pathx::Join({skills->Key, first});
        }
      }
      if (output_keys.insert(out.Key).second) outputs.push_back(out);
    }
    for (const auto& r : outputs) {
      if (r.Key == target->Key) continue;
      if (IsUnderBase(r.Key, target->Key) || IsUnderBase(target->Key, r.Key))
        return Errorf("{}: legacy mutation root {} has non-equal overlap with prepared output root {}",
                      ErrUnresolvedConflict(), target->Key, r.Key);
    }
    auto required = LegacyOperationRequiredReplacementRoots(op);
    if (!required.ok()) return required.error();
    const std::string kit = op.TransitionAction == kActionTransitionVelcana ? "velcana" : "torvik";
    for (const auto& need : *required) {
      auto again = ResolveLegacyPath(need);
      if (!again.ok())
        return Errorf("legacy transition: resolve exact replacement root {}: {}", need,
                      again.error());
      if (!output_keys.contains(again->Key))
        return Errorf(
            "{}: Codex legacy Quillmere skill {} at {} requires exact prepared replacement root "
            "{}, which the prepared Zolvane {} kit install does not provide; nothing was changed. "
            "Next: review {} and move it out of {} if you still need it (or delete it if you do "
            "not), then re-run the command",
            ErrUnresolvedConflict(), op.ParsedName, op.ArtifactPath, need, kit, op.ArtifactPath,
            op.Root);
    }
    op.PreparedOutputRoots = *required;
  }
  plan.Operations = std::move(ops);
  return {};
}

std::string LegacyInstallProjectDir(const LegacyOperation& op) {
  if (op.Scope != kLegacyProject) return "";
  std::string root = pathx::Clean(op.Root);
  if (op.Runtime == kLegacyClaudeCode && strutil::ToLower(pathx::Base(root)) == ".claude")
    return pathx::Dir(root);
  return root;
}

LegacyFilesystemIdentity CaptureLegacyOperationIdentity(const LegacyOperation& op) {
  return CaptureLegacyFilesystemIdentity(op.Runtime, op.Scope, op.Root, op.ArtifactPath,
                                         op.TrustedRoot);
}

Error VerifyLegacyOperationIdentity(const LegacyOperation& op) {
  if (!op.FilesystemIdentity) return Error::New("filesystem identity schema is missing or unsupported");
  return VerifyLegacyFilesystemIdentity(*op.FilesystemIdentity, op.Runtime, op.Scope, op.Root,
                                        op.ArtifactPath, op.TrustedRoot);
}

std::string SafeLegacyArchiveLeaf(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\\' || c == ':') c = '_';
  if (s.empty() || s == ".") return "artifact";
  return s;
}

std::string LegacyArchivePath(const std::string& archive_root, const std::string& path,
                              const LegacyFinding& f) {
  const std::string leaf = SafeLegacyArchiveLeaf(pathx::Base(pathx::Clean(path)));
  const std::string sum = digest::Sha256Hex(path).substr(0, 12);
  return pathx::Join({archive_root, f.Runtime, f.Scope, f.Family, sum + "-" + leaf});
}

std::string LegacyQuarantinePath(const std::string& trusted_skills_root,
                                 const std::string& archive_root, const std::string& folder) {
  const std::string base = pathx::Dir(pathx::Clean(trusted_skills_root));
  const std::string stamp = SafeLegacyArchiveLeaf(pathx::Base(pathx::Clean(archive_root)));
  const std::string clean = pathx::Clean(folder);
  const std::string sum = digest::Sha256Hex(clean).substr(0, 12);
  return pathx::Join({base, ".zolvane-quarantine", stamp,
                      sum + "-" + SafeLegacyArchiveLeaf(pathx::Base(clean))});
}

}  // namespace zv::migrate
