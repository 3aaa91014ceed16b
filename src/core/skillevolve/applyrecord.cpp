/*
 * Keeps the stored account of applying a candidate: an apply slot with its state, and a rollback
 * record of what each changed path held before. LoadRecorded rebuilds a candidate from the store
 * and refuses it when its base has moved or its overlay no longer composes the pinned tree, and
 * EvaluateRecorded evaluates the result. WriteRollback works under the store lock and turns down a
 * new apply while an earlier one still stands. ReleaseUnwritten marks a record as rolled back when
 * none of its changes was written.
 */
#include "core/skillevolve/applyrecord.h"

#include "core/skilloverlay/apply.h"
#include "core/skillevolve/errors.h"
#include "install/skillstate/document.h"

namespace zv::skillevolve {

namespace {


// Gives the store lock back on every way out of the function that holds it, early error returns
// included.
struct Releaser {
  ReleaseFn Fn;
  ~Releaser() {
    if (Fn) Fn();
  }
};

// Checks only the shape. Whether the schema and the candidate are the expected ones is tested by
// LoadRollback.
Result<RollbackRecord> ParseRollback(const json::Value& v) {
  if (!v.is_object()) return Error::New("not an object");
  RollbackRecord r;
  r.Schema = v.GetString("schema");
  r.CandidateID = v.GetString("candidateId");
  r.PersonalKit = v.GetString("personalKit");
  r.Identity = v.GetString("identity");
  r.Kind = v.GetString("kind");
  r.OverlayDir = v.GetString("overlayDir");
  auto flag = [](const json::Value& o, std::string_view k) {
    const json::Value* b = o.Get(k);
    // A missing flag reads as false, which matches ToJSON: it writes only the flags that are true.
    return b && b->is_bool() && b->as_bool();
  };
  r.RolledBack = flag(v, "rolledBack");
  r.RollbackBackup = v.GetString("rollbackBackup");
  if (const json::Value* cs = v.Get("changes")) {
    if (!cs->is_array() && !cs->is_null()) return Error::New("changes is not a list");
    for (const json::Value& c : cs->as_array()) {
      if (!c.is_object()) return Error::New("a change is not an object");
      RollbackChange ch;
      ch.Path = c.GetString("path");
      ch.BeforeAbsent = flag(c, "beforeAbsent");
      // Without this key the bytes stay empty. BeforeAbsent then tells a path that did not exist
      // from a file that existed and was empty.
      if (const json::Value* b = c.Get("before"); b && !b->is_null()) {
        if (!b->is_string()) return Error::New("before is not text");
        auto bytes = skilloverlay::DecodeContent(ch.Path, b->as_string());
        if (!bytes.ok()) return bytes.error();
        ch.Before = std::move(*bytes);
      }
      ch.BeforeExecutable = flag(c, "beforeExecutable");
      ch.AfterAbsent = flag(c, "afterAbsent");
      ch.AfterSha256 = c.GetString("afterSha256");
      ch.AfterExecutable = flag(c, "afterExecutable");
      r.Changes.push_back(std::move(ch));
    }
  }
  return r;
}

}  // namespace

// The two backup keys appear only once they are set; ParseApplySlot takes the same keys back.
json::Value ApplySlot::ToJSON() const {
  json::Object o;
  o.Append("schema", Schema);
  o.Append("state", State);
  o.Append("personalKit", PersonalKit);
  o.Append("identity", Identity);
  o.Append("kind", Kind);
  o.Append("overlayDir", OverlayDir);
  o.Append("evaluationDigest", EvaluationDigest);
  o.Append("verdict", Verdict);
  o.Append("changes", Changes);
  if (!Backup.empty()) o.Append("backup", Backup);
  if (!RollbackBackup.empty()) o.Append("rollbackBackup", RollbackBackup);
  return json::Value(std::move(o));
}

// Leaves out false flags and empty texts but always writes the list of changes. ReleaseUnwritten
// compares records by this text, so a field missing here would also escape that comparison.
json::Value RollbackRecord::ToJSON() const {
  json::Object o;
  o.Append("schema", Schema);
  o.Append("candidateId", CandidateID);
  o.Append("personalKit", PersonalKit);
  o.Append("identity", Identity);
  o.Append("kind", Kind);
  o.Append("overlayDir", OverlayDir);
  if (RolledBack) o.Append("rolledBack", true);
  if (!RollbackBackup.empty()) o.Append("rollbackBackup", RollbackBackup);
  json::Array cs;
  for (const RollbackChange& c : Changes) {
    json::Object co;
    co.Append("path", c.Path);
    if (c.BeforeAbsent) co.Append("beforeAbsent", true);
    if (!c.Before.empty()) co.Append("before", skilloverlay::EncodeBase64(c.Before));
    if (c.BeforeExecutable) co.Append("beforeExecutable", true);
    if (c.AfterAbsent) co.Append("afterAbsent", true);
    if (!c.AfterSha256.empty()) co.Append("afterSha256", c.AfterSha256);
    if (c.AfterExecutable) co.Append("afterExecutable", true);
    cs.push_back(json::Value(std::move(co)));
  }
  o.Append("changes", json::Value(std::move(cs)));
  return json::Value(std::move(o));
}

Result<Recorded> LoadRecorded(const ctx::Context& ctx, const std::string& home, std::string_view id,
                              const BaseResolver& resolver) {
  Recorded rec;
  ZV_ASSIGN_OR_RETURN(rec.Candidate, LoadCandidate(home, id));
  ZV_ASSIGN_OR_RETURN(rec.Overlay, LoadOverlay(home, rec.Candidate));
  ZV_ASSIGN_OR_RETURN(rec.Evidence, LoadEvidence(home, rec.Candidate));
  const Candidate& c = rec.Candidate;
  ZV_ASSIGN_OR_RETURN(rec.Base, ResolveBase(ctx, resolver, c.Skill.Identity));
  // The candidate was recorded against one exact base, so the identity, the tree and the overlay
  // already in place must all still match. Any difference calls for a new candidate rather than a
  // merge.
  if (rec.Base.Identity != c.Skill.Identity || rec.Base.Tree.Digest() != c.Base.TreeDigest ||
      rec.Base.PriorOverlayDigest != c.Base.PriorOverlayDigest)
    return MakeError(kCodeBaseChanged, "the base of " + c.Skill.Identity + " moved since candidate " + c.CandidateID +
                                           " was recorded; draft and record a new candidate");
  // Composes the tree again instead of relying on a stored one. The base has just been shown to be
  // unchanged, so a failure or another digest points at the stored overlay, hence the store error.
  auto tree = skilloverlay::Apply(rec.Overlay, rec.Base.Tree);
  if (!tree.ok() || tree->Digest() != c.Overlay.CompositionDigest)
    return MakeError(kCodeStoreCorrupt, "the overlay of " + c.CandidateID + " does not compose what its record pins");
  rec.Tree = std::move(*tree);
  return rec;
}

Result<Evaluation> EvaluateRecorded(const ctx::Context& ctx, const std::string& home,
                                    const std::vector<skillroute::Entry>& catalog, const Recorded& rec) {
  EvaluationInput in{rec.Candidate.CandidateID, rec.Base, rec.Tree, rec.Overlay, rec.Evidence, catalog, home};
  return Evaluate(ctx, in);
}

// Replaces the slot whatever it held: the callback ignores the old text and returns bytes encoded
// beforehand, of which it keeps its own copy.
Status UpdateApplySlot(const ctx::Context& ctx, const std::string& home, std::string_view id, const ApplySlot& slot) {
  const std::string bytes = json::Encode(slot.ToJSON());
  return UpdateSlot(ctx, home, id, kSlotApply, [bytes](std::string) -> Result<std::string> { return bytes; });
}

// False in the second place means the bytes are not an apply slot: not JSON, not an object, or of
// another schema. The slot beside it is then just a default one.
std::pair<ApplySlot, bool> ParseApplySlot(std::string_view bytes) {
  auto v = json::Decode(bytes);
  if (!v.ok() || !v->is_object() || v->GetString("schema") != kApplySchema) return {ApplySlot{}, false};
  ApplySlot s;
  s.State = v->GetString("state");
  s.PersonalKit = v->GetString("personalKit");
  s.Identity = v->GetString("identity");
  s.Kind = v->GetString("kind");
  s.OverlayDir = v->GetString("overlayDir");
  s.EvaluationDigest = v->GetString("evaluationDigest");
  s.Verdict = v->GetString("verdict");
  if (const json::Value* n = v->Get("changes")) n->GetInt64(&s.Changes);
  s.Backup = v->GetString("backup");
  s.RollbackBackup = v->GetString("rollbackBackup");
  return {std::move(s), true};
}

Result<RollbackRecord> LoadRollback(const std::string& home, std::string_view id) {
  ZV_ASSIGN_OR_RETURN(std::string rel, CandidateRel(id, "rollback.json"));
  const std::string sid(id);
  auto data = skillstate::ReadFile(home, rel, kRecordReadCap);
  if (!data.ok())
    return MakeError(kCodeStoreCorrupt, "the rollback record of " + sid + " cannot be read: " + ErrKind(data.error()));
  // This code stands for "no record yet" as opposed to a damaged one, and WriteRollback relies on
  // the difference; changing it here would block every first apply.
  if (!*data) return MakeError(kCodeApplyConflict, sid + " has no rollback record; it was never applied");
  auto v = json::Decode(**data);
  if (!v.ok()) return MakeError(kCodeStoreCorrupt, "the rollback record of " + sid + " is invalid");
  auto r = ParseRollback(*v);
  // The record must also name the candidate it was looked up by, so a file that ended up under
  // another candidate is refused.
  if (!r.ok() || r->Schema != kRollbackSchema || r->CandidateID != id)
    return MakeError(kCodeStoreCorrupt, "the rollback record of " + sid + " is invalid");
  return std::move(*r);
}

// With newApply set, a record may be replaced only if there is none yet or the earlier one is
// rolled back. Without it that test is skipped, for updates to a record that already stands.
Status WriteRollback(const ctx::Context& ctx, const std::string& home, bool newApply, RollbackRecord rec) {
  ZV_TRY_STATUS(LoadCandidate(home, rec.CandidateID).error());
  rec.Schema = std::string(kRollbackSchema);
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  const std::string encoded = json::Encode(rec.ToJSON(), opts);
  ZV_TRY_STATUS(CandidateRel(rec.CandidateID, "rollback.json").error());
  // Taken before the earlier record is read and held through the write, so two applies cannot both
  // find the way free.
  ZV_ASSIGN_OR_RETURN(ReleaseFn release, LockStore(ctx, home));
  Releaser releaser{std::move(release)};
  if (newApply) {
    auto prior = LoadRollback(home, rec.CandidateID);
    if (prior.ok()) {
      if (!prior->RolledBack)
        return MakeError(kCodeApplyConflict, "an earlier apply of " + rec.CandidateID + " into " + prior->PersonalKit +
                                                 " is not rolled back; run zv skills evolution rollback first");
    } else if (CodeOf(prior.error()) != kCodeApplyConflict) {
      // A record that exists but cannot be read is reported, not overwritten, since it may hold
      // the only copy of the earlier contents.
      return prior.error();
    }
  }
  if (Error e = ReplaceRecordFile(home, rec.CandidateID, "rollback.json", encoded))
    return MakeError(kCodeReadFailed, "write the rollback record of " + rec.CandidateID + ": " + ErrKind(e));
  return {};
}

// Returns false, and changes nothing, when the stored record is no longer the one the caller wrote
// or when at least one change was written. Without a changeWritten function no change counts as
// written.
Result<bool> ReleaseUnwritten(const ctx::Context& ctx, const std::string& home, const RollbackRecord& written,
                              const std::function<bool(const RollbackChange&)>& changeWritten) {
  ZV_ASSIGN_OR_RETURN(RollbackRecord now, LoadRollback(home, written.CandidateID));
  RollbackRecord expect = written;
  // WriteRollback sets the schema on its own copy, so the caller's record may lack it and would
  // otherwise never compare equal.
  expect.Schema = std::string(kRollbackSchema);
  if (now.RolledBack || json::Encode(now.ToJSON()) != json::Encode(expect.ToJSON())) return false;
  for (const RollbackChange& c : now.Changes)
    if (changeWritten && changeWritten(c)) return false;
  now.RolledBack = true;
  // Passes false for newApply: the stored record is not yet rolled back, and the check for a new
  // apply would refuse this very update.
  ZV_TRY_STATUS(WriteRollback(ctx, home, false, std::move(now)));
  return true;
}

}  // namespace zv::skillevolve
