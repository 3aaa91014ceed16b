/*
 * Keeps skill candidates as records on disk, one directory per candidate, named by the hex part of
 * its ID and holding candidate.json, overlay.json and evidence.json. RecordCandidate builds a
 * record in a staging directory and renames it into place under the kit lifecycle lock; after
 * that, only the evaluation and apply slots are meant to change, through UpdateSlot. Loading
 * trusts no stored digest: it recomputes the ID, the record digest and the digests of overlay and
 * evidence from the content. Loaders take a RecordReader, so single loads and listings share the
 * same checks while reaching the files differently. ToJSON and ParseCandidate must agree, because
 * digests are taken over the encoded form.
 */
#include "core/skillevolve/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/json/prefix.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/skilloverlay/canonical.h"
#include "core/skillevolve/errors.h"
#include "install/installtxn/lifecycle.h"
#include "install/skillstate/document.h"
#include "install/skillstore/primitives.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/lockhome/lockhome.h"

namespace zv::skillevolve {

namespace {

// The leading dot keeps a half-built record out of listings and prefix lookups, which accept only
// names made of hex digits.
constexpr std::string_view kStagingPrefix = ".staging-";
// Age from which SweepStaging takes a staging directory for abandoned; a younger one is left
// alone.
constexpr auto kStagingMaxAge = std::chrono::minutes(15);
constexpr auto kStoreLockWait = std::chrono::seconds(10);
constexpr uint32_t kDirMode = 0700;
constexpr uint32_t kFileMode = 0600;

// Capitals are refused, so one digest has a single spelling and therefore a single directory name.
bool IsHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Counted in code points: longer than max becomes its first max-1 and "…".
std::string Echo(std::string_view s, size_t max) { return CutRunes(s, max); }

// Keeps an absent list apart from an empty one: nullopt becomes null, an empty vector becomes [].
// The two encode differently and so digest differently.
json::Value OptStrings(const std::optional<std::vector<std::string>>& v) {
  if (!v) return json::Value();
  json::Array a;
  for (const std::string& s : *v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// --- strict decoding: members the document does not define, and members
// of the wrong type, fail the record.

struct Strict {
  // Once false it stays false. The helpers carry on after a mismatch, so the caller has to test it
  // once at the end, before using what was filled in.
  bool Ok = true;

  const json::Object* Obj(const json::Value& v, std::initializer_list<std::string_view> keys) {
    if (!v.is_object()) {
      Ok = false;
      return nullptr;
    }
    // An unknown member fails the record, yet the object is still returned so that decoding can
    // run on to the end.
    for (const auto& [k, _] : v.as_object())
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) Ok = false;
    return &v.as_object();
  }
  void Str(const json::Object& o, std::string_view k, std::string* out) {
    const json::Value* v = o.Find(k);
    // An absent or null member is no error and leaves *out as it was, so the default of the target
    // field stands. The other readers here do the same.
    if (!v || v->is_null()) return;
    if (!v->is_string()) Ok = false;
    else *out = v->as_string();
  }
  void Bool(const json::Object& o, std::string_view k, bool* out) {
    const json::Value* v = o.Find(k);
    if (!v || v->is_null()) return;
    if (!v->is_bool()) Ok = false;
    else *out = v->as_bool();
  }
  void Int(const json::Object& o, std::string_view k, int64_t* out) {
    const json::Value* v = o.Find(k);
    if (!v || v->is_null()) return;
    if (!v->GetInt64(out)) Ok = false;
  }
  // nullopt for an absent or null list.
  const json::Array* List(const json::Object& o, std::string_view k) {
    // A null result means absent, null or of the wrong type; only the last of these clears Ok.
    const json::Value* v = o.Find(k);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) {
      Ok = false;
      return nullptr;
    }
    return &v->as_array();
  }
};

// Fills a Candidate from JSON without judging its values; DecodeCandidate checks schema, ID and
// digests afterwards. A member added to ToJSON must also be added to the key lists here, or
// records that carry it stop loading.
Result<Candidate> ParseCandidate(const json::Value& v) {
  Strict s;
  Candidate c;
  const json::Object* o = s.Obj(v, {"schema", "candidateId", "recordDigest", "skill", "base", "evidenceDigest",
                                    "overlay", "diff", "findings", "blastRadius", "classification", "confidence",
                                    "evaluation", "apply"});
  if (!o) return Error::New("not an object");
  // Emptied first so that a record without a schema ends up with an empty one, not with whatever a
  // new Candidate starts with, and then fails the schema comparison in DecodeCandidate.
  c.Schema.clear();
  s.Str(*o, "schema", &c.Schema);
  s.Str(*o, "candidateId", &c.CandidateID);
  s.Str(*o, "recordDigest", &c.RecordDigest);
  if (const json::Value* sk = o->Find("skill"); sk && !sk->is_null()) {
    if (const json::Object* so = s.Obj(*sk, {"ref", "identity", "alias", "kit", "version", "shared", "fork"})) {
      s.Str(*so, "ref", &c.Skill.Ref);
      s.Str(*so, "identity", &c.Skill.Identity);
      s.Str(*so, "alias", &c.Skill.Alias);
      s.Str(*so, "kit", &c.Skill.Kit);
      s.Str(*so, "version", &c.Skill.Version);
      s.Bool(*so, "shared", &c.Skill.Shared);
      if (const json::Value* f = so->Find("fork"); f && !f->is_null()) {
        if (const json::Object* fo = s.Obj(*f, {"identity", "alias"})) {
          ForkTarget t;
          s.Str(*fo, "identity", &t.Identity);
          s.Str(*fo, "alias", &t.Alias);
          c.Skill.Fork = t;
        }
      }
    }
  }
  if (const json::Value* b = o->Find("base"); b && !b->is_null()) {
    if (const json::Object* bo =
            s.Obj(*b, {"foundationTreeDigest", "treeDigest", "priorOverlayDigest", "priorPersonalKit"})) {
      s.Str(*bo, "foundationTreeDigest", &c.Base.FoundationTreeDigest);
      s.Str(*bo, "treeDigest", &c.Base.TreeDigest);
      s.Str(*bo, "priorOverlayDigest", &c.Base.PriorOverlayDigest);
      s.Str(*bo, "priorPersonalKit", &c.Base.PriorPersonalKit);
    }
  }
  s.Str(*o, "evidenceDigest", &c.EvidenceDigest);
  if (const json::Value* d = o->Find("overlay"); d && !d->is_null()) {
    if (const json::Object* dO = s.Obj(*d, {"schema", "overlayDigest", "compositionDigest", "ops"})) {
      s.Str(*dO, "schema", &c.Overlay.Schema);
      s.Str(*dO, "overlayDigest", &c.Overlay.OverlayDigest);
      s.Str(*dO, "compositionDigest", &c.Overlay.CompositionDigest);
      s.Int(*dO, "ops", &c.Overlay.Ops);
    }
  }
  if (const json::Array* a = s.List(*o, "diff")) {
    // The list is created before its elements are read, so [] stays an empty list and null stays
    // absent. RecordDigestOf encodes the candidate again, and mixing up the two would change the
    // digest.
    c.Diff.emplace();
    for (const json::Value& e : *a) {
      const json::Object* eo = s.Obj(e, {"path", "op", "mode", "diff", "binary", "linesAdded", "linesRemoved"});
      if (!eo) continue;
      FileDiff fd;
      s.Str(*eo, "path", &fd.Path);
      s.Str(*eo, "op", &fd.Op);
      s.Str(*eo, "mode", &fd.Mode);
      s.Str(*eo, "diff", &fd.Diff);
      s.Bool(*eo, "binary", &fd.Binary);
      s.Int(*eo, "linesAdded", &fd.LinesAdded);
      s.Int(*eo, "linesRemoved", &fd.LinesRemoved);
      c.Diff->push_back(std::move(fd));
    }
  }
  if (const json::Array* a = s.List(*o, "findings")) {
    c.Findings.emplace();
    for (const json::Value& e : *a) {
      const json::Object* eo = s.Obj(e, {"rule", "path", "detail"});
      if (!eo) continue;
      Finding f;
      s.Str(*eo, "rule", &f.Rule);
      s.Str(*eo, "path", &f.Path);
      s.Str(*eo, "detail", &f.Detail);
      c.Findings->push_back(std::move(f));
    }
  }
  if (const json::Value* br = o->Find("blastRadius"); br && !br->is_null()) {
    if (const json::Object* bo =
            s.Obj(*br, {"filesChanged", "linesAdded", "linesRemoved", "forkNeeded", "aliasesAffected"})) {
      s.Int(*bo, "filesChanged", &c.BlastRadius.FilesChanged);
      s.Int(*bo, "linesAdded", &c.BlastRadius.LinesAdded);
      s.Int(*bo, "linesRemoved", &c.BlastRadius.LinesRemoved);
      s.Bool(*bo, "forkNeeded", &c.BlastRadius.ForkNeeded);
      if (const json::Array* a = s.List(*bo, "aliasesAffected")) {
        c.BlastRadius.AliasesAffected.emplace();
        for (const json::Value& e : *a) {
          // A wrong element is left out here, but the cleared Ok fails the whole record below, so
          // a shortened list does not get through.
          if (!e.is_string()) s.Ok = false;
          else c.BlastRadius.AliasesAffected->push_back(e.as_string());
        }
      }
    }
  }
  s.Str(*o, "classification", &c.Classification);
  s.Str(*o, "confidence", &c.Confidence);
  // The two slots are copied as raw JSON, with no check of their members; DecodeCandidate only
  // asks for a non-empty state.
  if (const json::Value* e = o->Find("evaluation")) c.Evaluation = *e;
  if (const json::Value* a = o->Find("apply")) c.Apply = *a;
  // The single place where mismatches noted along the way turn into an error.
  if (!s.Ok) return Error::New("a member is unknown or of the wrong type");
  return c;
}

std::string CompactOf(const json::Value& v) { return json::Encode(v); }

zv::Error Corrupt(std::string detail) { return MakeError(kCodeStoreCorrupt, detail); }

// Removes rel below root with everything in it, never following a link:
// a link is removed as the name it is.
void RemoveTreeIn(const fsutil::Root& root, const std::string& rel) {
  auto info = root.Lstat(rel);
  if (!info.ok()) return;
  if (info->IsDir()) {
    // Children go first, since a directory can be removed only when it is empty. Failures are not
    // reported; whatever could not be removed simply stays.
    if (auto entries = root.ReadDir(rel); entries.ok())
      for (const fsutil::DirEntry& e : *entries) RemoveTreeIn(root, rel + "/" + e.name);
  }
  (void)root.Remove(rel);
}

// Clears staging directories that a killed run left behind. It is best effort: an entry that
// cannot be examined or is not a directory is passed over. RecordCandidate calls it with the store
// lock taken and before it creates its own staging directory.
void SweepStaging(const fsutil::Root& store) {
  auto entries = store.ReadDir(".");
  if (!entries.ok()) return;
  auto now = std::chrono::system_clock::now();
  for (const fsutil::DirEntry& e : *entries) {
    if (e.name.rfind(kStagingPrefix, 0) != 0) continue;
    auto info = store.Lstat(e.name);
    if (!info.ok() || !info->IsDir()) continue;
    // Age is measured from the directory's modification time, so one touched 14 minutes ago stays
    // and one touched 15 minutes ago goes.
    if (now - info->mtime >= kStagingMaxAge) RemoveTreeIn(store, e.name);
  }
}

// Creates name in dir (a path below store) new, writes, flushes, closes.
Status WriteNew(const fsutil::Root& store, const std::string& rel, std::string_view data) {
  // O_EXCL makes the call fail when the name already exists, so an existing file is not written
  // over.
  auto f = store.OpenFile(rel, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (!f.ok()) return MakeError(kCodeReadFailed, "create a record file: " + ErrKind(f.error()));
  std::vector<Error> errs;
  // The mode given to open is narrowed by the umask, while Chmod sets it exactly. Each step runs
  // even after an earlier one failed, so the file is closed in either case and the message can
  // list several failures, joined by semicolons.
  if (Error e = f->Chmod(kFileMode)) errs.push_back(e);
  if (Error e = f->Write(data)) errs.push_back(e);
  if (Error e = f->Sync()) errs.push_back(e);
  if (Error e = f->Close()) errs.push_back(e);
  if (!errs.empty()) {
    std::string kinds;
    for (const Error& e : errs) kinds += (kinds.empty() ? "" : "; ") + ErrKind(e);
    return MakeError(kCodeReadFailed, "write a record file: " + kinds);
  }
  return {};
}

// The components that exist must be plain directories; looked at before
// the lock is taken, so a planted link is named for what it is.
Status CheckStoreDir(const std::string& home) {
  std::string rel;
  for (std::string_view part : {"state", "skill-evolve", "candidates"}) {
    rel += (rel.empty() ? "" : "/") + std::string(part);
    auto kind = skillstate::KindAt(home, rel);
    if (!kind.ok()) return Corrupt("ZOLVANE_HOME/" + rel + " is not a plain directory");
    // When one component is absent nothing can exist below it, so the check ends with success and
    // EnsureStoreDir creates the rest later.
    if (*kind == skillstate::Kind::Absent) return {};
    if (*kind == skillstate::Kind::File) return Corrupt("ZOLVANE_HOME/" + rel + " is not a directory");
  }
  return {};
}

Status EnsureStoreDir(const std::string& home) {
  auto root = fsutil::Root::Open(home);
  if (!root.ok()) return MakeError(kCodeReadFailed, "create ZOLVANE_HOME/state: " + ErrKind(root.error()));
  std::string rel;
  for (std::string_view part : {"state", "skill-evolve", "candidates"}) {
    rel += (rel.empty() ? "" : "/") + std::string(part);
    auto kind = skillstate::KindAt(home, rel);
    if (!kind.ok()) return Corrupt("ZOLVANE_HOME/" + rel + " is not a plain directory");
    if (*kind == skillstate::Kind::Directory) continue;
    if (*kind == skillstate::Kind::File) return Corrupt("ZOLVANE_HOME/" + rel + " is not a directory");
    // Parents are created before children, as Mkdir makes one level at a time. A directory that
    // appeared since the KindAt call is accepted through IsExist.
    if (Error e = root->Mkdir(rel, kDirMode); e && !fsutil::IsExist(e))
      return MakeError(kCodeReadFailed, "create ZOLVANE_HOME/" + rel + ": " + ErrKind(e));
  }
  return {};
}

// An installed record of id that loads: true; absent: false.
Result<bool> MatchesRecord(const std::string& home, const std::string& id, const std::string& dir) {
  auto kind = skillstate::KindAt(home, std::string(kStoreRel) + "/" + dir);
  if (!kind.ok()) return Corrupt("the record of " + id + " is not a plain directory");
  if (*kind == skillstate::Kind::Absent) return false;
  if (*kind != skillstate::Kind::Directory) return Corrupt("the record of " + id + " is not a directory");
  auto loaded = LoadCandidate(home, id);
  if (loaded.ok()) return true;
  // The directory exists, so a missing candidate.json means a damaged record, not an unknown ID.
  // Passing on the not-found code would tell the caller that nothing is there.
  if (CodeOf(loaded.error()) == kCodeCandidateNotFound)
    return Corrupt("the record of " + id + " has no candidate.json; the record was left unchanged");
  return loaded.error();
}

// Reads one file of a record: its bytes, nothing when it is absent, or the
// read failure. A link or special file anywhere on the way is refused.
using RecordReader = std::function<Result<std::optional<std::string>>(const std::string& id, std::string_view file)>;

// Reads by walking from the home for each file. The home is captured by value, so the reader may
// outlive the string it was made from.
RecordReader HomeReader(const std::string& home) {
  return [home](const std::string& id, std::string_view file) -> Result<std::optional<std::string>> {
    ZV_ASSIGN_OR_RETURN(std::string rel, CandidateRel(id, file));
    return skillstate::ReadFile(home, rel, kRecordReadCap);
  };
}

// Through the store opened once, for the listing: each record directory is
// opened once without following a link, and its files by name in it with
// O_NOFOLLOW, instead of a walk from the home for every file.
RecordReader StoreReader(const fsutil::Root& store) {
  struct Open {
    std::string ID;
    Result<fsutil::Root> Dir = Error::New("not opened");
  };
  // Shared through a pointer so that copies of the std::function use one open directory, and so
  // that the lambda, whose call operator is const, can change it. The store itself is captured by
  // reference and must outlive the reader.
  auto last = std::make_shared<Open>();
  return [&store, last](const std::string& id, std::string_view file) -> Result<std::optional<std::string>> {
    // Loading one candidate asks for three files in a row under the same ID, so the directory is
    // opened for the first and reused for the other two. A failed open is remembered as well and
    // returned again for that ID. The substr drops the seven characters of "sha256:", which
    // LoadCandidateWith has checked before it reads.
    if (last->ID != id) {
      last->ID = id;
      // A direct child opened with O_NOFOLLOW | O_DIRECTORY: a link or a
      // file in its place is refused.
      last->Dir = store.OpenRoot(id.substr(7));
    }
    if (!last->Dir.ok()) return last->Dir.error();
    // Non-blocking, so a FIFO planted in a record cannot hold the open.
    auto f = last->Dir->OpenFile(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (!f.ok()) {
      // Only absence becomes an empty optional; other failures stay errors, so a caller can tell a
      // missing file from an unreadable one.
      if (fsutil::IsNotExist(f.error())) return std::optional<std::string>();
      return f.error();
    }
    auto info = f->Stat();
    if (!info.ok()) return info.error();
    if (!info->IsRegular()) return Error::New("a record file is not a regular file");
    // The limit is one byte above the cap, so a file that is too large shows itself by its length
    // instead of being cut without notice.
    auto data = f->ReadAllSized(info->size, static_cast<size_t>(kRecordReadCap) + 1);
    if (!data.ok()) return data.error();
    if (data->size() > static_cast<size_t>(kRecordReadCap))
      return Error::New("the record file is larger than " + std::to_string(kRecordReadCap) + " bytes");
    return std::optional<std::string>(std::move(*data));
  };
}

// For the files a record must have: absence, which the reader reports as an empty optional,
// becomes a corrupt-store error here.
Result<std::string> ReadRecordFile(const RecordReader& read, const std::string& id, std::string_view file) {
  auto data = read(id, file);
  if (!data.ok())
    return Corrupt("the record file " + std::string(file) + " of " + id + " cannot be read: " + ErrKind(data.error()));
  if (!*data) return Corrupt("the record of " + id + " has no " + std::string(file));
  return std::move(**data);
}

// The reason of an overlay error for a detail: its code and " (detail)",
// or "unreadable draft" when it carries no code.
std::string OverlayReason(const zv::Error& err) {
  auto cd = skilloverlay::CodeDetail(err);
  if (cd.code.empty()) return "unreadable draft";
  return cd.detail.empty() ? cd.code : cd.code + " (" + cd.detail + ")";
}

}  // namespace

std::string OverlayErrorReason(const zv::Error& err) { return OverlayReason(err); }

// Empty optional members are left out, and decoding gives them back as empty, so the round trip is
// stable. The output enters the record digest, so changing which members are written changes the
// digest of records already stored.
json::Value ToJSON(const FileDiff& d) {
  json::Object o;
  o.Append("path", d.Path);
  o.Append("op", d.Op);
  if (!d.Mode.empty()) o.Append("mode", d.Mode);
  if (!d.Diff.empty()) o.Append("diff", d.Diff);
  if (d.Binary) o.Append("binary", true);
  o.Append("linesAdded", d.LinesAdded);
  o.Append("linesRemoved", d.LinesRemoved);
  return json::Value(std::move(o));
}

json::Value ToJSON(const Finding& f) {
  json::Object o;
  o.Append("rule", f.Rule);
  if (!f.Path.empty()) o.Append("path", f.Path);
  if (!f.Detail.empty()) o.Append("detail", f.Detail);
  return json::Value(std::move(o));
}

// Produces both the stored form and the input of RecordDigestOf, so a change to its members or to
// the rule for leaving one out makes existing records fail their digest check.
json::Value Candidate::ToJSON() const {
  json::Object o;
  o.Append("schema", Schema);
  o.Append("candidateId", CandidateID);
  o.Append("recordDigest", RecordDigest);
  json::Object sk;
  sk.Append("ref", Skill.Ref);
  sk.Append("identity", Skill.Identity);
  sk.Append("alias", Skill.Alias);
  sk.Append("kit", Skill.Kit);
  sk.Append("version", Skill.Version);
  sk.Append("shared", Skill.Shared);
  if (Skill.Fork)
    sk.Append("fork", json::Value(json::Object{{"identity", Skill.Fork->Identity}, {"alias", Skill.Fork->Alias}}));
  o.Append("skill", json::Value(std::move(sk)));
  json::Object b;
  b.Append("foundationTreeDigest", Base.FoundationTreeDigest);
  b.Append("treeDigest", Base.TreeDigest);
  // The two prior values appear only when set, unlike the digests above, which are written even
  // when empty.
  if (!Base.PriorOverlayDigest.empty()) b.Append("priorOverlayDigest", Base.PriorOverlayDigest);
  if (!Base.PriorPersonalKit.empty()) b.Append("priorPersonalKit", Base.PriorPersonalKit);
  o.Append("base", json::Value(std::move(b)));
  o.Append("evidenceDigest", EvidenceDigest);
  o.Append("overlay", json::Value(json::Object{{"schema", Overlay.Schema},
                                               {"overlayDigest", Overlay.OverlayDigest},
                                               {"compositionDigest", Overlay.CompositionDigest},
                                               {"ops", Overlay.Ops}}));
  // An absent list is written as null and not left out, so it stays distinct from an empty list
  // when read back.
  if (Diff) {
    json::Array a;
    for (const FileDiff& d : *Diff) a.push_back(skillevolve::ToJSON(d));
    o.Append("diff", json::Value(std::move(a)));
  } else {
    o.Append("diff", json::Value());
  }
  if (Findings) {
    json::Array a;
    for (const Finding& f : *Findings) a.push_back(skillevolve::ToJSON(f));
    o.Append("findings", json::Value(std::move(a)));
  } else {
    o.Append("findings", json::Value());
  }
  o.Append("blastRadius", json::Value(json::Object{{"filesChanged", BlastRadius.FilesChanged},
                                                   {"linesAdded", BlastRadius.LinesAdded},
                                                   {"linesRemoved", BlastRadius.LinesRemoved},
                                                   {"forkNeeded", BlastRadius.ForkNeeded},
                                                   {"aliasesAffected", OptStrings(BlastRadius.AliasesAffected)}}));
  o.Append("classification", Classification);
  o.Append("confidence", Confidence);
  o.Append("evaluation", Evaluation);
  o.Append("apply", Apply);
  return json::Value(std::move(o));
}

json::Value InitialSlot(std::string_view state) { return json::Value(json::Object{{"state", std::string(state)}}); }

// Derives the ID from content alone: the same evidence, skill identity, base tree, prior overlay
// and new overlay give the same ID. That is how RecordCandidate notices that a candidate is
// already stored.
Result<std::string> CandidateID(std::string_view evidenceDigest, std::string_view identity,
                                std::string_view baseTreeDigest, std::string_view priorOverlayDigest,
                                std::string_view overlayDigest) {
  json::Value v(json::Object{{"evidenceDigest", evidenceDigest},
                             {"identity", identity},
                             {"baseTreeDigest", baseTreeDigest},
                             {"priorOverlayDigest", priorOverlayDigest},
                             {"overlayDigest", overlayDigest}});
  return skilloverlay::CanonicalDigest(v);
}

Result<std::string> RecordDigestOf(const Candidate& c) {
  // Works on a copy with the digest emptied, as a digest cannot cover itself, and with both slots
  // set to null. UpdateSlot can therefore change a slot without making the record digest stale.
  Candidate copy = c;
  copy.RecordDigest.clear();
  copy.Evaluation = json::Value();
  copy.Apply = json::Value();
  return skilloverlay::CanonicalDigest(copy.ToJSON());
}

Result<std::string> EncodeCandidate(const Candidate& c) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(c.ToJSON(), opts);
}

// Returns the state of a slot given as JSON text; an empty state counts as missing.
Result<std::string> SlotState(std::string_view bytes) {
  auto v = json::Decode(bytes);
  if (!v.ok() || !v->is_object()) return Error::New("slot is not an object");
  const json::Value* st = v->Get("state");
  if (!st || !st->is_string() || st->as_string().empty()) return Error::New("slot has no state");
  return st->as_string();
}

// Checks in order: the shape with schema and stated ID, the ID recomputed from the fields, the
// record digest, then the slots. The second step covers only the five inputs of the ID; the third
// covers the remaining members outside the slots, such as diff and findings.
Result<Candidate> DecodeCandidate(std::string_view bytes, std::string_view id) {
  const std::string sid(id);
  const std::string notRecord =
      "the record of " + sid + " is not a " + std::string(kCandidateSchema) + " record of that ID";
  size_t end = 0;
  auto v = json::DecodePrefix(bytes, &end);
  if (!v.ok()) return Corrupt(notRecord);
  auto parsed = ParseCandidate(*v);
  if (!parsed.ok() || parsed->Schema != kCandidateSchema || parsed->CandidateID != id) return Corrupt(notRecord);
  Candidate c = std::move(*parsed);
  auto want = CandidateID(c.EvidenceDigest, c.Skill.Identity, c.Base.TreeDigest, c.Base.PriorOverlayDigest,
                          c.Overlay.OverlayDigest);
  if (!want.ok() || *want != id) return Corrupt("the record of " + sid + " does not digest to its ID");
  auto rd = RecordDigestOf(c);
  if (!rd.ok() || *rd != c.RecordDigest) return Corrupt("the record of " + sid + " does not match its record digest");
  // The slots lie outside both digests, so their form is checked here by itself.
  for (std::string_view slot : {kSlotEvaluation, kSlotApply}) {
    const json::Value& sv = slot == kSlotEvaluation ? c.Evaluation : c.Apply;
    const json::Value* st = sv.is_object() ? sv.Get("state") : nullptr;
    if (!st || !st->is_string() || st->as_string().empty())
      return Corrupt("the " + std::string(slot) + " slot of " + sid + " is invalid");
  }
  return c;
}

// Turns an ID into its directory name by dropping the prefix. Exactly 64 lowercase hex digits may
// follow, so the result holds no slash or dot and stays a single path component. The second substr
// runs only after the prefix matched, so its start is within the string.
Result<std::string> CandidateDirName(std::string_view id) {
  constexpr std::string_view prefix = "sha256:";
  if (id.substr(0, prefix.size()) == prefix && IsHex64(id.substr(prefix.size())))
    return std::string(id.substr(prefix.size()));
  return MakeError(kCodeInvalidRequest, Q(Echo(id, 80)) + " is not a candidate ID (sha256:<64 hex>)");
}

Result<std::string> CandidateRel(std::string_view id, std::string_view file) {
  ZV_ASSIGN_OR_RETURN(std::string dir, CandidateDirName(id));
  return std::string(kStoreRel) + "/" + dir + "/" + std::string(file);
}

namespace {

Result<skilloverlay::Overlay> LoadOverlayWith(const RecordReader& read, const Candidate& c);
Result<Report> LoadEvidenceWith(const RecordReader& read, const Candidate& c);

Result<Candidate> LoadCandidateWith(const RecordReader& read, std::string_view id) {
  // Refuses a malformed ID before the reader uses it to form a path.
  ZV_TRY_STATUS(CandidateDirName(id).error());
  const std::string sid(id);
  auto data = read(sid, "candidate.json");
  if (!data.ok()) return Corrupt("the record of " + sid + " cannot be read: " + ErrKind(data.error()));
  if (!*data) return MakeError(kCodeCandidateNotFound, "no candidate " + sid + " is recorded");
  ZV_ASSIGN_OR_RETURN(Candidate c, DecodeCandidate(**data, id));
  // The overlay and the evidence are loaded only to check them, and the results are dropped. A
  // candidate that loads therefore had all three of its files present and matching at that moment.
  ZV_TRY_STATUS(LoadOverlayWith(read, c).error());
  ZV_TRY_STATUS(LoadEvidenceWith(read, c).error());
  return c;
}

Result<skilloverlay::Overlay> LoadOverlayWith(const RecordReader& read, const Candidate& c) {
  ZV_ASSIGN_OR_RETURN(std::string data, ReadRecordFile(read, c.CandidateID, "overlay.json"));
  skilloverlay::Overlay ov;
  if (Error e = skilloverlay::Decode(data, &ov))
    return Corrupt("the overlay of " + c.CandidateID + " is invalid: " + OverlayReason(e));
  auto d = skilloverlay::Digest(ov);
  // Two ties must hold: the overlay digests to the value in the record, and it was made for the
  // same base tree as the record names.
  if (!d.ok() || *d != c.Overlay.OverlayDigest || ov.BaseTreeDigest != c.Base.TreeDigest)
    return Corrupt("the overlay of " + c.CandidateID + " is not the one its record pins");
  return ov;
}

Result<Report> LoadEvidenceWith(const RecordReader& read, const Candidate& c) {
  ZV_ASSIGN_OR_RETURN(std::string data, ReadRecordFile(read, c.CandidateID, "evidence.json"));
  auto v = json::Decode(data);
  if (!v.ok()) return Corrupt("the evidence of " + c.CandidateID + " is not a report");
  auto r = ReportFromJSON(*v);
  if (!r.ok()) return Corrupt("the evidence of " + c.CandidateID + " is not a report");
  auto d = EvidenceDigest(*r);
  // The digest is computed from the report and compared with the record, and the value the report
  // states about itself must agree too.
  if (!d.ok() || *d != c.EvidenceDigest || r->EvidenceDigest != c.EvidenceDigest)
    return Corrupt("the evidence of " + c.CandidateID + " is not the one its record pins");
  return std::move(*r);
}

}  // namespace

Result<Candidate> LoadCandidate(const std::string& home, std::string_view id) {
  return LoadCandidateWith(HomeReader(home), id);
}

Result<skilloverlay::Overlay> LoadOverlay(const std::string& home, const Candidate& c) {
  return LoadOverlayWith(HomeReader(home), c);
}

Result<Report> LoadEvidence(const std::string& home, const Candidate& c) {
  return LoadEvidenceWith(HomeReader(home), c);
}

// A store that does not exist yet gives an empty listing. A record that fails to load does not
// fail the call; its ID goes to Unverified, while trouble with the store directory itself is an
// error.
Result<Listing> ListCandidates(const std::string& home) {
  const std::string rel(kStoreRel);
  auto kind = skillstate::KindAt(home, rel);
  if (!kind.ok()) return Corrupt("ZOLVANE_HOME/" + rel + " is not a plain directory");
  Listing out;
  if (*kind == skillstate::Kind::Absent) return out;
  if (*kind != skillstate::Kind::Directory) return Corrupt("ZOLVANE_HOME/" + rel + " is not a directory");
  auto store = fsutil::OpenRootNoFollow(home, rel, false, kDirMode);
  if (!store.ok()) return MakeError(kCodeReadFailed, "list the candidate store: " + ErrKind(store.error()));
  auto entries = store->ReadDir(".");
  if (!entries.ok()) return MakeError(kCodeReadFailed, "list the candidate store: " + ErrKind(entries.error()));
  // The reader refers to the store opened above, so it must not be kept beyond this function.
  const RecordReader reader = StoreReader(*store);
  std::vector<std::string> names;
  for (const fsutil::DirEntry& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!IsHex64(name)) continue;
    auto info = store->Lstat(name);
    if (!info.ok() || !info->IsDir()) continue;
    const std::string id = "sha256:" + name;
    auto c = LoadCandidateWith(reader, id);
    if (c.ok()) out.Candidates.push_back(std::move(*c));
    else out.Unverified.push_back(id);
  }
  std::sort(out.Candidates.begin(), out.Candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.CandidateID < b.CandidateID; });
  return out;
}

// Accepts a full ID or a prefix, with or without "sha256:". For example, "sha256:ABCDEF12" becomes
// "abcdef12", whose 8 digits are just enough for a lookup. The prefix is removed before lowering
// the case, so "SHA256:" keeps its colon and is refused as not hex.
Result<std::string> ResolveCandidateID(const std::string& home, std::string_view typed) {
  std::string s(strutil::TrimSpace(typed));
  if (s.rfind("sha256:", 0) == 0) s = s.substr(7);
  s = strutil::ToLower(s);
  const std::string echo = Echo(typed, 80);
  bool hex = std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (s.size() < 8 || !hex)
    return MakeError(kCodeInvalidRequest, Q(echo) + " is not a candidate ID or a prefix of at least 8 hex characters");
  // A full ID is returned without looking at the store, so success here does not mean that the
  // record exists.
  if (s.size() == 64) return "sha256:" + s;
  const std::string notFound = "no candidate " + std::string(typed) + " is recorded";
  const std::string rel(kStoreRel);
  auto kind = skillstate::KindAt(home, rel);
  if (!kind.ok() || *kind != skillstate::Kind::Directory) return MakeError(kCodeCandidateNotFound, notFound);
  auto store = fsutil::OpenRootNoFollow(home, rel, false, kDirMode);
  if (!store.ok()) return MakeError(kCodeReadFailed, "list the candidate store: " + ErrKind(store.error()));
  auto entries = store->ReadDir(".");
  if (!entries.ok()) return MakeError(kCodeReadFailed, "list the candidate store: " + ErrKind(entries.error()));
  std::vector<std::string> matches;
  for (const fsutil::DirEntry& e : *entries) {
    // Input longer than 64 digits gets this far too and matches nothing, so it ends as not found.
    if (e.name.size() != 64 || e.name.rfind(s, 0) != 0) continue;
    auto info = store->Lstat(e.name);
    if (info.ok() && info->IsDir()) matches.push_back(e.name);
  }
  if (matches.size() == 1) return "sha256:" + matches[0];
  // An ambiguous prefix shares the not-found code; only the message tells the two cases apart.
  if (matches.size() > 1)
    return MakeError(kCodeCandidateNotFound,
                     std::string(typed) + " matches " + std::to_string(matches.size()) + " candidates; give more of the ID");
  return MakeError(kCodeCandidateNotFound, notFound);
}

Result<ReleaseFn> LockStore(const ctx::Context& ctx, const std::string& home) {
  // The context says the lock is already held further up. Taking it again is skipped, and the
  // release does nothing, so the outer holder keeps it.
  if (lockhome::KitLifecycleLockHeld(ctx)) return ReleaseFn([] {});
  // A caller that set its own patience keeps it; otherwise the store waits
  // 10 s in all, as the skills commands do.
  ctx::Context patient = lockhome::KitLifecycleLockPatienceFrom(ctx)
                             ? ctx
                             : lockhome::WithKitLifecycleLockPatience(ctx, ctx::Clock::now() + kStoreLockWait, nullptr);
  auto release = installtxn::AcquireKitLifecycleLock(patient, home, [](const std::string&) {});
  if (release.ok()) return ReleaseFn(*release);
  const Error& err = release.error();
  // Where this kind of lock is not supported, the caller goes on without one and gets a release
  // that does nothing.
  if (errors::Is(err, lockhome::ErrUnsupported())) return ReleaseFn([] {});
  if (errors::Is(err, installtxn::ErrKitLifecycleBusy()) || errors::Is(err, lockhome::ErrLocked()))
    return MakeError(kCodeStoreBusy, "another Zolvane operation holds the kit lifecycle lock; retry in a few seconds");
  return MakeError(kCodeReadFailed, "take the kit lifecycle lock: " + ErrKind(err));
}

// Swaps one file of an existing record by writing a temporary beside it and renaming over the
// name, so a reader sees the old content or the new, not a mixture. The caller must hold the store
// lock, because leftover temporaries are deleted without asking whose they are.
Status ReplaceRecordFile(const std::string& home, std::string_view id, std::string_view name,
                         std::string_view data) {
  ZV_ASSIGN_OR_RETURN(std::string dir, CandidateDirName(id));
  auto root = fsutil::OpenRootNoFollow(home, std::string(kStoreRel) + "/" + dir, false, kDirMode);
  if (!root.ok()) return root.error();
  // Every writer of a record holds the kit lifecycle lock, so a temporary of
  // it found now is a killed writer's: removed, not left for an hour.
  fsutil::RemoveAtomicTempsOf(pathx::Join({home, std::string(kStoreRel), dir, std::string(name)}));
  auto tmp = fsutil::CreateAtomicTempInRoot(*root, "", name);
  if (!tmp.ok()) return tmp.error();
  Error err = tmp->file.Chmod(kFileMode);
  if (!err) err = tmp->file.Write(data);
  // Data is flushed before the rename; otherwise a crash could leave the new name pointing at
  // incomplete content.
  if (!err) err = tmp->file.Sync();
  // Close runs even after a failure, and its own error counts only when nothing failed before it,
  // so the first cause is the one reported.
  Error closeErr = tmp->file.Close();
  if (!err) err = closeErr;
  if (!err) err = fsutil::RenameReplacingInRoot(*root, tmp->rel, name);
  if (err) {
    (void)root->Remove(tmp->rel);
    return err;
  }
  (void)::fsync(root->fd());  // the rename itself made durable; a failure here loses nothing
  return {};
}

// Changes one slot without holding the lock while mutate runs. It reads the record, computes the
// new bytes, then takes the lock and writes only if the file still holds exactly the bytes first
// read. If two updates start from the same bytes, the second to get the lock sees a difference and
// returns a conflict. mutate may have run even though nothing was written.
Status UpdateSlot(const ctx::Context& ctx, const std::string& home, std::string_view id, std::string_view slot,
                  const SlotMutation& mutate) {
  if (slot != kSlotEvaluation && slot != kSlotApply)
    return MakeError(kCodeInvalidRequest, "unknown candidate slot " + Q(Echo(slot, 40)));
  ZV_ASSIGN_OR_RETURN(std::string rel, CandidateRel(id, "candidate.json"));
  const std::string sid(id), sslot(slot);
  auto first = skillstate::ReadFile(home, rel, kRecordReadCap);
  if (!first.ok()) return Corrupt("the record of " + sid + " cannot be read: " + ErrKind(first.error()));
  if (!*first) return MakeError(kCodeCandidateNotFound, "no candidate " + sid + " is recorded");
  const std::string expected = std::move(**first);
  ZV_ASSIGN_OR_RETURN(Candidate c, DecodeCandidate(expected, id));
  // A reference into c, so assigning to it below changes the candidate that is encoded afterwards.
  json::Value& target = slot == kSlotEvaluation ? c.Evaluation : c.Apply;
  auto next = mutate(CompactOf(target));
  if (!next.ok()) return next.error();
  // Checked before anything is stored, since DecodeCandidate would refuse a record whose slot
  // lacks a state.
  if (!SlotState(*next).ok())
    return MakeError(kCodeInvalidRequest, "the new " + sslot + " slot must be a JSON object with a state");
  auto compact = json::Decode(*next);
  if (!compact.ok()) return MakeError(kCodeInvalidRequest, "the new " + sslot + " slot is not JSON");
  target = std::move(*compact);
  ZV_ASSIGN_OR_RETURN(std::string encoded, EncodeCandidate(c));

  ZV_ASSIGN_OR_RETURN(ReleaseFn release, LockStore(ctx, home));
  // Gives the lock back on each way out from here, including the early returns of the macros.
  struct Releaser {
    ReleaseFn Fn;
    ~Releaser() { Fn(); }
  } releaser{std::move(release)};
  auto again = skillstate::ReadFile(home, rel, kRecordReadCap);
  // A file that has vanished or can no longer be read counts as a conflict as well.
  if (!again.ok() || !*again || **again != expected)
    return MakeError(kCodeSlotConflict, "the record of " + sid + " changed while its " + sslot +
                                            " slot was updated; nothing was written. Run the command again");
  // Comes after the comparison, so an update that changes nothing still reports a conflict when
  // the record moved on meanwhile.
  if (encoded == expected) return {};
  if (Error e = ReplaceRecordFile(home, id, "candidate.json", encoded))
    return MakeError(kCodeReadFailed, "write the record of " + sid + ": " + ErrKind(e));
  return {};
}

// Stores a new record, or leaves an existing one untouched: the result is 0 when the record was
// already there and 3 when it was installed. The three files are written into a staging directory
// and appear under the final name in one rename, so a run stopped halfway leaves no partial record
// under that name.
Result<int> RecordCandidate(const ctx::Context& ctx, const std::string& home, std::string_view overlayBytes,
                            const Candidate& c, std::string_view evidenceBytes) {
  if (home.empty()) return MakeError(kCodeInvalidRequest, "the Zolvane home is not set");
  auto encoded = EncodeCandidate(c);
  if (!encoded.ok()) return MakeError(kCodeCandidateInvalid, "encode the candidate: " + encoded.error().Message());
  ZV_ASSIGN_OR_RETURN(std::string dir, CandidateDirName(c.CandidateID));
  ZV_TRY_STATUS(CheckStoreDir(home));
  ZV_ASSIGN_OR_RETURN(ReleaseFn release, LockStore(ctx, home));
  struct Releaser {
    ReleaseFn Fn;
    ~Releaser() { Fn(); }
  } releaser{std::move(release)};
  ZV_TRY_STATUS(EnsureStoreDir(home));
  // Asked only once the lock is held, so the answer is not overtaken by another writer that uses
  // the same lock. A damaged record under this ID is an error and is not replaced.
  ZV_ASSIGN_OR_RETURN(bool exists, MatchesRecord(home, c.CandidateID, dir));
  if (exists) return 0;
  auto store = fsutil::OpenRootNoFollow(home, std::string(kStoreRel), false, kDirMode);
  if (!store.ok()) return MakeError(kCodeReadFailed, "open the candidate store: " + ErrKind(store.error()));
  SweepStaging(*store);
  // The random part lets a new run work beside leftovers that the sweep found too young to remove.
  const std::string staging = std::string(kStagingPrefix) + skillstore::RandomHex(8);
  if (Error e = store->Mkdir(staging, kDirMode))
    return MakeError(kCodeReadFailed, "create a staging directory: " + ErrKind(e));
  // Removes the staging directory on failure. After a successful rename the name is gone, so
  // RemoveTreeIn finds nothing. It is declared after the releaser and the store, so it runs first,
  // with the store still open and before the lock is given back.
  struct Cleanup {
    const fsutil::Root& Root;
    std::string Rel;
    ~Cleanup() { RemoveTreeIn(Root, Rel); }
  } cleanup{*store, staging};
  ZV_TRY_STATUS(WriteNew(*store, staging + "/candidate.json", *encoded));
  ZV_TRY_STATUS(WriteNew(*store, staging + "/overlay.json", overlayBytes));
  ZV_TRY_STATUS(WriteNew(*store, staging + "/evidence.json", evidenceBytes));
  // This rename fails when the target exists instead of replacing it. In that case the record
  // there is checked: if it loads, the outcome is the same as finding it at the start.
  if (Error e = fsutil::RenameNoReplaceBetween(*store, staging, *store, dir)) {
    if (fsutil::IsExist(e)) {
      auto again = MatchesRecord(home, c.CandidateID, dir);
      if (!again.ok()) return again.error();
      if (*again) return 0;
    }
    return MakeError(kCodeReadFailed, "install the candidate record: " + ErrKind(e));
  }
  (void)::fsync(store->fd());  // the rename itself made durable; a failure here loses nothing
  return 3;
}

}  // namespace zv::skillevolve
