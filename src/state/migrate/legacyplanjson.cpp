// Readers of the plan's JSON forms: the transition journal carries the whole
// plan and must read it back exactly as the planner wrote it.
#include <memory>

#include "state/migrate/legacyplan.h"

namespace zv::migrate {
namespace {

Error WrongType(std::string_view what, std::string_view key, std::string_view want) {
  return Errorf("{}: {} must be {}", what, key, want);
}

Error ReadText(const json::Value& v, std::string_view what, std::string_view key,
               std::string* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return WrongType(what, key, "a string");
  *out = m->as_string();
  return {};
}

Error ReadInt(const json::Value& v, std::string_view what, std::string_view key, int64_t* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->GetInt64(out)) return WrongType(what, key, "an integer");
  return {};
}

Error ReadTexts(const json::Value& v, std::string_view what, std::string_view key,
                std::vector<std::string>* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_array()) return WrongType(what, key, "a list of strings");
  for (const auto& e : m->as_array()) {
    if (!e.is_string()) return WrongType(what, key, "a list of strings");
    out->push_back(e.as_string());
  }
  return {};
}

struct TextField {
  std::string_view Key;
  std::string* Out;
};
Error ReadTextFields(const json::Value& v, std::string_view what,
                     std::initializer_list<TextField> fields) {
  for (const auto& f : fields)
    if (Error err = ReadText(v, what, f.Key, f.Out)) return err;
  return {};
}

Result<LegacyZolvaneClaim> ClaimFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("legacy claim: not an object");
  LegacyZolvaneClaim c;
  if (Error err = ReadTextFields(v, "legacy claim", {{"path", &c.Path}, {"sha256", &c.SHA256}}))
    return err;
  if (Error err = ReadInt(v, "legacy claim", "sizeBytes", &c.SizeBytes)) return err;
  if (const json::Value* id = v.Get("filesystemIdentity"); id != nullptr && !id->is_null()) {
    auto r = LegacyFilesystemIdentityFromJSON(*id);
    if (!r.ok()) return r.error();
    c.FilesystemIdentity = std::make_shared<LegacyFilesystemIdentity>(std::move(r).value());
  }
  return c;
}

Result<LegacyPlanSummary> SummaryFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("legacy plan summary: not an object");
  LegacyPlanSummary s;
  struct IntField {
    std::string_view Key;
    int* Out;
  };
  auto read = [&](const json::Value& from, std::initializer_list<IntField> fields) -> Error {
    for (const auto& f : fields) {
      int64_t n = 0;
      if (Error err = ReadInt(from, "legacy plan summary", f.Key, &n)) return err;
      *f.Out = static_cast<int>(n);
    }
    return {};
  };
  if (Error err = read(v, {{"archive", &s.Archive},
                           {"neutralize", &s.Neutralize},
                           {"quarantine", &s.Quarantine},
                           {"installZolvane", &s.InstallZolvane},
                           {"preserve", &s.Preserve},
                           {"conflict", &s.Conflict},
                           {"skip", &s.Skip}}))
    return err;
  if (const json::Value* m = v.Get("mutationStateCounts"); m != nullptr && m->is_object()) {
    auto& c = s.MutationStates;
    if (Error err = read(*m, {{"pristine", &c.Pristine},
                              {"modified", &c.Modified},
                              {"untracked", &c.Untracked},
                              {"sharedZv", &c.SharedZolvane},
                              {"indeterminate", &c.Indeterminate}}))
      return err;
  }
  return s;
}

}  // namespace

Result<LegacyFilesystemIdentity> LegacyFilesystemIdentityFromJSON(const json::Value& v) {
  constexpr std::string_view kWhat = "filesystem identity";
  if (!v.is_object()) return Error::New("filesystem identity: not an object");
  LegacyFilesystemIdentity id;
  int64_t schema = 0;
  if (Error err = ReadInt(v, kWhat, "schemaVersion", &schema)) return err;
  id.SchemaVersion = static_cast<int>(schema);
  if (Error err = ReadTextFields(v, kWhat,
                                 {{"runtime", &id.Runtime},
                                  {"scope", &id.Scope},
                                  {"root", &id.Root},
                                  {"relativePath", &id.RelativePath},
                                  {"platform", &id.Platform},
                                  {"status", &id.Status},
                                  {"pathType", &id.PathType},
                                  {"reason", &id.Reason}}))
    return err;
  if (const json::Value* u = v.Get("unix"); u != nullptr && !u->is_null()) {
    if (!u->is_object()) return WrongType(kWhat, "unix", "an object");
    LegacyUnixIdentity x;
    if (Error err = ReadTextFields(*u, kWhat,
                                   {{"rootDevice", &x.RootDevice},
                                    {"rootInode", &x.RootInode},
                                    {"pathDevice", &x.PathDevice},
                                    {"pathInode", &x.PathInode}}))
      return err;
    id.Unix = x;
  }
  if (const json::Value* w = v.Get("windows"); w != nullptr && !w->is_null()) {
    if (!w->is_object()) return WrongType(kWhat, "windows", "an object");
    LegacyWindowsIdentity x;
    if (Error err = ReadTextFields(*w, kWhat,
                                   {{"rootVolumeSerial", &x.RootVolumeSerial},
                                    {"rootFileId", &x.RootFileID},
                                    {"pathVolumeSerial", &x.PathVolumeSerial},
                                    {"pathFileId", &x.PathFileID}}))
      return err;
    id.Windows = x;
  }
  return id;
}

Result<LegacyOperation> LegacyOperationFromJSON(const json::Value& v) {
  constexpr std::string_view kWhat = "legacy operation";
  if (!v.is_object()) return Error::New("legacy operation: not an object");
  LegacyOperation op;
  if (Error err = ReadTextFields(v, kWhat,
                                 {{"op", &op.Op},
                                  {"findingId", &op.FindingID},
                                  {"runtime", &op.Runtime},
                                  {"scope", &op.Scope},
                                  {"root", &op.Root},
                                  {"family", &op.Family},
                                  {"artifactKind", &op.ArtifactKind},
                                  {"artifactPath", &op.ArtifactPath},
                                  {"artifactRoot", &op.ArtifactRoot},
                                  {"trustedRoot", &op.TrustedRoot},
                                  {"archivePath", &op.ArchivePath},
                                  {"mutationState", &op.MutationState},
                                  {"preimageSha256", &op.PreimageSHA256},
                                  {"targetKit", &op.TargetKit},
                                  {"reason", &op.Reason},
                                  {"parsedName", &op.ParsedName},
                                  {"identityEvidence", &op.IdentityEvidence},
                                  {"ownershipEvidence", &op.OwnershipEvidence},
                                  {"mutationAuthorization", &op.MutationAuthorization},
                                  {"transitionAction", &op.TransitionAction},
                                  {"quarantinePath", &op.QuarantinePath}}))
    return err;
  if (const json::Value* id = v.Get("filesystemIdentity"); id != nullptr && !id->is_null()) {
    auto r = LegacyFilesystemIdentityFromJSON(*id);
    if (!r.ok()) return r.error();
    op.FilesystemIdentity = std::move(r).value();
  }
  if (Error err = ReadTexts(v, kWhat, "requiredParsedNames", &op.RequiredParsedNames)) return err;
  if (const json::Value* cs = v.Get("replacementClaims"); cs != nullptr && !cs->is_null()) {
    if (!cs->is_array()) return WrongType(kWhat, "replacementClaims", "a list");
    for (const auto& c : cs->as_array()) {
      auto r = ClaimFromJSON(c);
      if (!r.ok()) return r.error();
      op.ReplacementClaims.push_back(std::move(r).value());
    }
  }
  if (Error err = ReadTexts(v, kWhat, "preparedOutputRoots", &op.PreparedOutputRoots)) return err;
  return op;
}

Result<LegacyPlan> LegacyPlanFromJSON(const json::Value& v) {
  constexpr std::string_view kWhat = "legacy plan";
  if (!v.is_object()) return Error::New("legacy plan: not an object");
  LegacyPlan p;
  int64_t schema = 0;
  if (Error err = ReadInt(v, kWhat, "schemaVersion", &schema)) return err;
  p.SchemaVersion = static_cast<int>(schema);
  if (Error err =
          ReadTextFields(v, kWhat, {{"planId", &p.PlanID}, {"archiveRoot", &p.ArchiveRoot}}))
    return err;
  if (const json::Value* ops = v.Get("operations"); ops != nullptr && !ops->is_null()) {
    if (!ops->is_array()) return WrongType(kWhat, "operations", "a list");
    for (const auto& o : ops->as_array()) {
      auto r = LegacyOperationFromJSON(o);
      if (!r.ok()) return r.error();
      p.Operations.push_back(std::move(r).value());
    }
  }
  if (const json::Value* s = v.Get("summary"); s != nullptr && !s->is_null()) {
    auto r = SummaryFromJSON(*s);
    if (!r.ok()) return r.error();
    p.Summary = *r;
  }
  if (Error err = ReadTexts(v, kWhat, "warnings", &p.Warnings)) return err;
  return p;
}

}  // namespace zv::migrate
