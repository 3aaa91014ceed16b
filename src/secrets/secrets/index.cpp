/*
 * Reads, checks, changes and writes the JSON index of secret entries, together with a small
 * sequence file (the sidecar) beside it. A write starts with LoadIndexForWrite, which joins both
 * files into one IndexWriteState; NextSeq then settles the generation and the next number in it,
 * and CommitIndex stores the sidecar first and the index second. NextSeq must run before
 * CommitIndex, which writes whatever generation and number the state holds. An unreadable index
 * stops the work with an error, while a damaged sidecar only leads to a new generation. Plain
 * readers use LoadIndex or LoadVisibleIndex and do not look at the sidecar.
 */
#include "secrets/secrets/index.h"

#include <openssl/rand.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/fault/fault.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"

namespace zv::secrets {
namespace {

std::string FormatTime(Time t) { return timefmt::FormatRFC3339Nano(t); }

// An absent or null member, and the year-one text, all read as Time{}, the value EntryJSON tests
// for when it leaves out an optional time. Any other type or a malformed time is an error, so a
// damaged date is not quietly taken for "not set".
Result<Time> TimeMember(const json::Value& o, std::string_view key) {
  const json::Value* v = o.Get(key);
  if (!v || v->is_null()) return Time{};
  if (!v->is_string()) return Errorf("{} is not a time", key);
  if (v->as_string() == "0001-01-01T00:00:00Z") return Time{};
  return timefmt::ParseRFC3339(v->as_string());
}

// Absent and null read as 0, which matches the writers that leave a zero out. A value that does
// not fit 64 bits is an error and is not clipped.
Result<int64_t> IntMember(const json::Value& o, std::string_view key) {
  const json::Value* v = o.Get(key);
  int64_t n = 0;
  if (!v || v->is_null()) return n;
  if (!v->GetInt64(&n)) return Errorf("json: cannot read {} as a 64-bit integer", key);
  return n;
}

json::Value FingerprintJSON(const StoredValueFingerprint& f) {
  json::Object o;
  o.Set("hmac", f.hmac);
  o.Set("keyId", f.key_id);
  o.Set("len", static_cast<long long>(f.len));
  if (!f.prefix_tag.empty()) o.Set("prefixTag", f.prefix_tag);
  return o;
}

// FingerprintJSON and this function must name the same members.
Result<StoredValueFingerprint> FingerprintFrom(const json::Value& v) {
  if (!v.is_object()) return Error::New("json: a value fingerprint is not an object");
  StoredValueFingerprint f;
  f.hmac = v.GetString("hmac");
  f.key_id = v.GetString("keyId");
  ZV_ASSIGN_OR_RETURN(f.len, IntMember(v, "len"));
  f.prefix_tag = v.GetString("prefixTag");
  return f;
}

// Optional members are written only when set, and EntryFrom turns their absence back into the same
// default. A new field must be added to both functions: a rewrite builds each entry from the
// struct alone, so a member that EntryFrom does not read is gone after the next save.
json::Value EntryJSON(const IndexEntry& e) {
  json::Object o;
  o.Set("ref", e.ref);
  o.Set("createdAt", FormatTime(e.created_at));
  if (e.rotated_at != Time{}) o.Set("rotatedAt", FormatTime(e.rotated_at));
  if (!e.creator.empty()) o.Set("creator", e.creator);
  if (e.rotate_ttl_days != 0) o.Set("rotateTtlDays", static_cast<long long>(e.rotate_ttl_days));
  if (e.exposed_at != Time{}) o.Set("exposedAt", FormatTime(e.exposed_at));
  if (!e.profile.IsZero()) o.Set("profile", ProfileToJSON(e.profile));
  if (!e.source.IsZero()) {
    json::Object s;
    if (!e.source.type.empty()) s.Set("type", e.source.type);
    if (!e.source.path.empty()) s.Set("path", e.source.path);
    o.Set("source", json::Value(std::move(s)));
  }
  if (e.value_fingerprint) o.Set("valueFingerprint", FingerprintJSON(*e.value_fingerprint));
  // A guard without forms is still written, with an empty list, so that it stays distinct from
  // having no guard when read back.
  if (e.guard) {
    json::Array forms;
    for (const auto& f : e.guard->forms) forms.push_back(FingerprintJSON(f));
    json::Object g;
    g.Set("forms", json::Value(std::move(forms)));
    o.Set("guard", json::Value(std::move(g)));
  }
  if (!e.hint.empty()) o.Set("hint", e.hint);
  if (!e.hint_reason.empty()) o.Set("hintReason", e.hint_reason);
  if (e.no_hint) o.Set("noHint", true);
  if (!e.pending.empty()) o.Set("pending", e.pending);
  if (!e.pending_backend.empty()) o.Set("pendingBackend", e.pending_backend);
  if (e.seq != 0) o.Set("seq", static_cast<long long>(e.seq));
  return o;
}

// The first member that cannot be converted fails the entire entry, and through DecodeIndex the
// entire file. Dropping just the bad member would lose it for good at the next rewrite.
Result<IndexEntry> EntryFrom(const json::Value& v) {
  if (!v.is_object()) return Error::New("json: an index entry is not an object");
  IndexEntry e;
  e.ref = v.GetString("ref");
  ZV_ASSIGN_OR_RETURN(e.created_at, TimeMember(v, "createdAt"));
  ZV_ASSIGN_OR_RETURN(e.rotated_at, TimeMember(v, "rotatedAt"));
  e.creator = v.GetString("creator");
  ZV_ASSIGN_OR_RETURN(e.rotate_ttl_days, IntMember(v, "rotateTtlDays"));
  ZV_ASSIGN_OR_RETURN(e.exposed_at, TimeMember(v, "exposedAt"));
  if (const json::Value* p = v.Get("profile")) {
    ZV_ASSIGN_OR_RETURN(e.profile, ProfileFromJSON(*p));
  }
  if (const json::Value* s = v.Get("source"); s && s->is_object())
    e.source = Source{s->GetString("type"), s->GetString("path")};
  if (const json::Value* f = v.Get("valueFingerprint"); f && !f->is_null()) {
    ZV_ASSIGN_OR_RETURN(e.value_fingerprint, FingerprintFrom(*f));
  }
  if (const json::Value* g = v.Get("guard"); g && !g->is_null()) {
    StoredValueGuard guard;
    if (const json::Value* forms = g->Get("forms"); forms && forms->is_array())
      for (const auto& f : forms->as_array()) {
        ZV_ASSIGN_OR_RETURN(auto fp, FingerprintFrom(f));
        guard.forms.push_back(fp);
      }
    e.guard = guard;
  }
  e.hint = v.GetString("hint");
  e.hint_reason = v.GetString("hintReason");
  if (const json::Value* b = v.Get("noHint"); b && b->is_bool()) e.no_hint = b->as_bool();
  e.pending = v.GetString("pending");
  e.pending_backend = v.GetString("pendingBackend");
  ZV_ASSIGN_OR_RETURN(e.seq, IntMember(v, "seq"));
  return e;
}

// The reason an index cannot be read, in the words the refusal shows.
Error Unreadable(std::string_view why) { return Error::New(std::string(why)); }

Result<IndexDocument> DecodeIndex(std::string_view text) {
  // An existing but blank file is an error, unlike a missing one, which DecodeIndexAt reads as an
  // empty index.
  if (strutil::TrimSpace(text).empty()) return Unreadable("the file is empty");
  auto decoded = json::Decode(text);
  if (!decoded.ok()) return Unreadable("not valid JSON: " + decoded.error().Message());
  json::Value v = std::move(decoded).value();
  if (!v.is_object()) return Unreadable("not a JSON object");
  // Every build has written schemaVersion; a document of a later one may
  // keep its secrets where this build would not look, and a rewrite by this
  // build would drop them.
  if (const json::Value* sv = v.Get("schemaVersion"); sv && !sv->is_null()) {
    // A missing or null version is let through; a version that is present must lie between 1 and
    // kIndexSchemaVersion.
    int64_t version = 0;
    if (!sv->GetInt64(&version) || version < 1) return Unreadable("schemaVersion is not a positive whole number");
    if (version > kIndexSchemaVersion)
      return Unreadable(fmt::format("schemaVersion {} is newer than this build's {}; upgrade zv to read it", version,
                                    kIndexSchemaVersion));
  }
  const json::Value* refs = v.Get("refs");
  // The list is required even when there are no secrets. EncodeIndex writes it in every case, so
  // its absence does not mean "empty".
  if (!refs) return Unreadable("it has no refs list");
  if (!refs->is_array()) return Unreadable("refs is not a list");
  IndexDocument doc;
  doc.generation = v.GetString("generation");
  ZV_ASSIGN_OR_RETURN(doc.seq, IntMember(v, "seq"));
  if (const json::Value* b = v.Get("valueGuards"); b && b->is_bool()) doc.value_guards = b->as_bool();
  // A nameless entry would be listed as a blank row and written back as a
  // "" ref for good; a ref listed twice would be shown and deleted twice.
  // Either is a file zv did not write, so it is refused whole.
  std::set<std::string> seen;
  for (const auto& e : refs->as_array()) {
    ZV_ASSIGN_OR_RETURN(IndexEntry entry, EntryFrom(e));
    // The raw member is looked at again because the decoded string alone does not show whether ref
    // was missing or of another type. Earlier entries have all been added by now, so the list size
    // plus one is this entry's position counted from 1.
    const json::Value* ref = e.Get("ref");
    if (!ref || !ref->is_string() || strutil::TrimSpace(entry.ref).empty())
      return Unreadable(fmt::format("entry {} of refs has no ref", doc.refs.size() + 1));
    // A ref no command accepts could be neither read nor deleted, and every
    // write would carry it on.
    if (auto valid = ValidateRef(entry.ref); !valid.ok() || *valid != entry.ref)
      return Unreadable(fmt::format("entry {} of refs names {}, which is not a valid ref", doc.refs.size() + 1,
                                    json::Quote(entry.ref, false)));
    // The comparison is by bytes. Two spellings of one name that differ only in Unicode
    // composition both pass here, and StoredRefOf and EquivalentRefs deal with them.
    if (!seen.insert(entry.ref).second)
      return Unreadable(fmt::format("the ref {} is listed twice", json::Quote(entry.ref, false)));
    doc.refs.push_back(std::move(entry));
  }
  if (const json::Value* del = v.Get("deleted"); del && del->is_array())
    for (const auto& d : del->as_array()) {
      // Tombstones keep their order in the file, because RecordTombstone drops from the front when
      // there are too many.
      DeletedEntry de;
      de.ref = d.GetString("ref");
      ZV_ASSIGN_OR_RETURN(de.seq, IntMember(d, "seq"));
      doc.deleted.push_back(de);
    }
  return doc;
}

}  // namespace

// The version written is this build's own, whatever the file said before. DecodeIndex has refused
// newer ones, so a rewrite does not lower the version of an index loaded through it.
std::string EncodeIndex(const IndexDocument& doc) {
  json::Object o;
  o.Set("schemaVersion", static_cast<long long>(kIndexSchemaVersion));
  if (!doc.generation.empty()) o.Set("generation", doc.generation);
  if (doc.seq != 0) o.Set("seq", static_cast<long long>(doc.seq));
  if (doc.value_guards) o.Set("valueGuards", true);
  json::Array refs;
  for (const auto& e : doc.refs) refs.push_back(EntryJSON(e));
  o.Set("refs", json::Value(std::move(refs)));
  if (!doc.deleted.empty()) {
    json::Array del;
    for (const auto& d : doc.deleted) {
      json::Object t;
      t.Set("ref", d.ref);
      t.Set("seq", static_cast<long long>(d.seq));
      del.push_back(json::Value(std::move(t)));
    }
    o.Set("deleted", json::Value(std::move(del)));
  }
  json::EncodeOptions eo;
  eo.indent = "  ";
  return json::Encode(o, eo);
}

namespace {

// A file's bytes, nullopt when it does not exist; any other failure is the
// caller's error, worded by `what`.
Result<std::optional<std::string>> ReadIfPresent(const std::string& path, const char* what) {
  auto data = ReadFileDirect(path);
  // Missing and empty stay apart here: a missing file is nullopt, an empty one is a string of
  // length 0, and both decoders treat the two differently.
  if (data.ok()) return std::optional<std::string>(std::move(data).value());
  if (fsutil::IsNotExist(data.error())) return std::optional<std::string>();
  return Errorf("secrets: read {} {}: {}", what, path, data.error());
}

Result<IndexDocument> DecodeIndexAt(const std::string& path, const std::optional<std::string>& data) {
  // No file means no secrets yet, so a first write starts from an empty document.
  if (!data) return IndexDocument{};
  // An index that cannot be read is never taken for an empty one: the next
  // write would replace it with only its own ref, and every other secret
  // would be lost to zv while its value stays in the backend.
  auto doc = DecodeIndex(*data);
  if (!doc.ok())
    return Error::Wrapping(fmt::format("secrets: cannot read index {} ({}); the file is left as it is", path,
                                       doc.error().Message()),
                           {ErrIndexCorrupt(), doc.error()});
  return doc;
}

// Declared early because ReadSequenceSidecar uses it above its definition.
Sidecar DecodeSidecar(const std::optional<std::string>& data);

}  // namespace

Result<IndexDocument> LoadIndex(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadIfPresent(path, "index"));
  return DecodeIndexAt(path, data);
}

// Leaves out entries whose creation is still pending; entries with another pending state stay. The
// result is for display only: saving it would erase the pending entries, which is why writers
// start from LoadIndexForWrite.
Result<IndexDocument> LoadVisibleIndex(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(IndexDocument doc, LoadIndex(path));
  std::erase_if(doc.refs, [](const IndexEntry& e) { return e.pending == "create"; });
  return doc;
}

Error SaveIndex(const std::string& path, const IndexDocument& doc) {
  std::string text = EncodeIndex(doc);
  // The folder must exist before the atomic write. The modes keep both folder and file to their
  // owner.
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0700)) return Errorf("secrets: mkdir index dir: {}", e);
  if (Error e = fsutil::WriteFileAtomicDurable(path, text, 0600))
    return Errorf("secrets: write index {}: {}", path, e);
  return {};
}

// "index.json" becomes "index.seq"; a path without the ".json" ending just gets ".seq" appended.
std::string SidecarPath(const std::string& index_path) {
  std::string base = index_path;
  if (base.size() > 4 && strutil::HasSuffix(base, ".json")) base.resize(base.size() - 5);
  return base + ".seq";
}

Result<Sidecar> ReadSequenceSidecar(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadIfPresent(path, "index sequence"));
  return DecodeSidecar(data);
}

namespace {

// Never fails; the outcome is in the state and in garbage, which holds the reason a file was not
// usable. A missing file leaves garbage empty, so NoticeReplacedSidecar has nothing to warn about
// on a first write.
Sidecar DecodeSidecar(const std::optional<std::string>& data) {
  Sidecar s;
  if (!data) return s;
  auto damaged = [&](std::string why) {
    s.state = SidecarState::kDamaged;
    s.garbage = std::move(why);
    return s;
  };
  // zv writes the sidecar whole in one rename, so a blank one is not zv's
  // either; it counts as missing but is named when it is replaced.
  if (strutil::TrimSpace(*data).empty()) {
    s.garbage = "it is empty";
    return s;
  }
  auto v = json::Decode(*data);
  int64_t seq = 0;
  if (!v.ok() || !v->is_object()) return damaged("it is not a JSON object");
  // A null seq or generation is treated like an absent one; only a value of another type counts as
  // damage.
  const json::Value* sv = v->Get("seq");
  if ((sv && !sv->is_null() && !sv->GetInt64(&seq)) || (v->Get("generation") && !v->Get("generation")->is_string() &&
                                                       !v->Get("generation")->is_null()))
    return damaged("its seq or generation is not of the right type");
  // A sidecar at the maximum is refused here, so an accepted one cannot by itself make NextSeq run
  // out of numbers.
  if (seq < 0 || seq >= kMaxIndexSeq) return damaged(fmt::format("its seq {} is out of range", seq));
  std::string gen = v->GetString("generation");
  // A number without a generation cannot be matched to an index, so it is not used. The state
  // stays missing, but the reason is kept for the warning.
  if (gen.empty()) {
    s.garbage = "it names no generation";
    return s;
  }
  s.generation = gen;
  s.seq = seq;
  s.state = SidecarState::kPresent;
  return s;
}

}  // namespace

// The file is replaced whole, with the generation and number together, so a reader does not meet
// the number of one generation beside the name of another.
Error WriteSequenceSidecar(const std::string& path, const std::string& generation, int64_t seq) {
  json::Object o;
  o.Set("generation", generation);
  o.Set("seq", static_cast<long long>(seq));
  std::string text = json::Encode(o) + "\n";
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0700)) return Errorf("secrets: mkdir index dir: {}", e);
  if (Error e = fsutil::WriteFileAtomicDurable(path, text, 0600))
    return Errorf("secrets: write index sequence {}: {}", path, e);
  return {};
}

Result<std::string> NewIndexGeneration() {
  unsigned char b[16];
  // Without good random bytes no generation is made, since a repeated one would make a foreign
  // sidecar look like a match.
  if (RAND_bytes(b, sizeof b) != 1)
    return Errorf("secrets: generate index generation: {}", Error::New("random source failed"));
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Takes six bits at a time from the top of the unread ones. Sixteen bytes are 128 bits: 21
  // characters use 126 of them, and the last two are padded with four zero bits, which makes 22
  // characters. Bits pushed out of acc on the left have already been used.
  for (unsigned char c : b) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out.push_back(a[(acc >> (bits - 6)) & 63]);
      bits -= 6;
    }
  }
  if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

Error ValidateSequences(const IndexDocument& doc, const std::string& path) {
  // Zero is allowed, as it marks something without a number yet; NextSeq later numbers such
  // entries. A negative number or a tombstone with a blank ref makes the whole index corrupt.
  bool bad = doc.seq < 0;
  for (const auto& e : doc.refs) bad = bad || e.seq < 0;
  for (const auto& d : doc.deleted) bad = bad || d.seq < 0 || strutil::TrimSpace(d.ref).empty();
  if (bad) return Errorf("secrets: index {} carries an invalid sequence: {}", path, ErrIndexCorrupt());
  return {};
}

// Entries and tombstones are included because one of them may carry a higher number than the
// document. With 5 in the document, 8 on an entry and 6 on a tombstone the result is 8.
int64_t HighestSeq(const IndexDocument& doc) {
  int64_t m = doc.seq;
  for (const auto& e : doc.refs) m = std::max(m, e.seq);
  for (const auto& d : doc.deleted) m = std::max(m, d.seq);
  return m;
}

// Only fetches the bytes, so that DecodeIndexFiles can judge both files without touching the disk.
// A missing file is no error here.
Result<IndexFiles> ReadIndexFiles(const std::string& path) {
  IndexFiles files;
  ZV_ASSIGN_OR_RETURN(files.IndexBytes, ReadIfPresent(path, "index"));
  ZV_ASSIGN_OR_RETURN(files.SidecarBytes, ReadIfPresent(SidecarPath(path), "index sequence"));
  return files;
}

Result<IndexWriteState> DecodeIndexFiles(const std::string& path, const IndexFiles& files) {
  IndexWriteState st;
  st.path = path;
  ZV_ASSIGN_OR_RETURN(st.doc, DecodeIndexAt(path, files.IndexBytes));
  ZV_TRY_STATUS(ValidateSequences(st.doc, path));
  Sidecar side = DecodeSidecar(files.SidecarBytes);
  constexpr int64_t kImplausible = int64_t{1} << 62;
  // A huge sidecar number would be adopted by NextSeq and use up the range for good, so one above
  // 2^62 is doubted unless it is at most one ahead of the index. That single step must pass,
  // because CommitIndex leaves it when it stops between its two writes.
  if (side.state == SidecarState::kPresent && side.seq > kImplausible && side.seq - 1 > HighestSeq(st.doc))
    side = Sidecar{"", 0, SidecarState::kDamaged,
                   fmt::format("its seq {} is far ahead of the index's {}", side.seq, HighestSeq(st.doc))};
  st.side_garbage = side.garbage;
  bool has_gen = !st.doc.generation.empty();
  // A new generation is due when the sidecar is damaged, when the index names a generation but has
  // no sidecar, or when the two names differ. An index without a generation beside a good sidecar
  // is not such a case: NextSeq then takes over the sidecar's name.
  st.regenerate = side.state == SidecarState::kDamaged ||
                  (side.state == SidecarState::kMissing && has_gen) ||
                  (side.state == SidecarState::kPresent && has_gen && side.generation != st.doc.generation);
  // The sidecar's number is kept even when the generations differ, so the new generation still
  // starts above it.
  if (side.state == SidecarState::kPresent) {
    st.side_generation = side.generation;
    st.side_seq = side.seq;
  }
  return st;
}

Result<IndexWriteState> LoadIndexForWrite(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(IndexFiles files, ReadIndexFiles(path));
  return DecodeIndexFiles(path, files);
}

// Changes only the state in memory; CommitIndex makes it lasting. On an error the generation may
// already have been changed, so the state should not be committed after a failure.
Result<int64_t> NextSeq(IndexWriteState& st) {
  if (st.regenerate) {
    st.doc.generation.clear();
    // Cleared so that a second call on the same state stays in the generation just started.
    st.regenerate = false;
  } else if (st.doc.generation.empty()) {
    st.doc.generation = st.side_generation;
  }
  if (st.doc.generation.empty()) {
    ZV_ASSIGN_OR_RETURN(st.doc.generation, NewIndexGeneration());
  }
  // With 7 as the highest number in the index and 9 in the sidecar, the next is 10. Using the
  // index alone would give out 8 again, a number an interrupted commit may already have taken.
  int64_t m = std::max(HighestSeq(st.doc), st.side_seq);
  if (m >= kMaxIndexSeq)
    return Errorf("secrets: index {} holds a sequence at its maximum and cannot advance: {}", st.path,
                  ErrIndexCorrupt());
  st.doc.seq = m + 1;
  // Entries without a number get the new one, so after this loop no entry has 0.
  for (auto& e : st.doc.refs)
    if (e.seq == 0) e.seq = st.doc.seq;
  return st.doc.seq;
}

Error CommitIndex(IndexWriteState& st) {
  // The sidecar goes first, so a number is on disk before an index uses it. If the index write
  // then fails, say with the sidecar at 8 and the index at 7, the next write takes 9 and 8 is
  // skipped, not used twice. In the reverse order the sidecar could fall behind the index.
  ZV_TRY_STATUS(WriteSequenceSidecar(SidecarPath(st.path), st.doc.generation, st.doc.seq));
  st.side_generation = st.doc.generation;
  st.side_seq = st.doc.seq;
  // A fault set here ends the commit between the two writes, the very state the one-step allowance
  // in DecodeIndexFiles accepts.
  ZV_TRY_STATUS(fault::Hit(kCommitFaultAfterSidecar));
  return SaveIndex(st.path, st.doc);
}

// Taking the reason out of the state makes the warning appear once. The text speaks of a
// replacement already done, so it is true only after CommitIndex has written the sidecar.
std::string NoticeReplacedSidecar(IndexWriteState& st) {
  if (st.side_garbage.empty()) return "";
  std::string why = std::exchange(st.side_garbage, std::string());
  return fmt::format(
      "warning: secrets: the index sequence file {} could not be used ({}), so it was replaced and the index "
      "started a new generation\n",
      SidecarPath(st.path), why);
}

std::string NFC(const std::string& s) {
  utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()));
  // utf8proc returns null for text that is not valid UTF-8; such a name then compares by its own
  // bytes.
  if (!out) return s;
  std::string r(reinterpret_cast<char*>(out));
  // utf8proc allocates the result with malloc, so it must be released with free, after the copy is
  // made.
  std::free(out);
  return r;
}

std::string StoredRefOf(const IndexDocument& doc, const std::string& ref) {
  // An exact match wins, so each of two equivalent spellings can still be reached by its own
  // bytes.
  if (Find(doc, ref)) return ref;
  std::string n = NFC(ref);
  const IndexEntry* match = nullptr;
  int count = 0;
  for (const auto& e : doc.refs)
    if (NFC(e.ref) == n) {
      match = &e;
      ++count;
    }
  // A single equivalent entry gives its stored spelling: asking for a composed "é" finds a ref
  // stored as "e" plus an accent. With none or several the normalized name is returned, which need
  // not be in the index, so callers still have to look it up.
  return count == 1 ? match->ref : n;
}

// Counts every spelling, the exact one included; a result above 1 means that the name is
// ambiguous.
int EquivalentRefs(const IndexDocument& doc, const std::string& ref) {
  std::string n = NFC(ref);
  return static_cast<int>(std::count_if(doc.refs.begin(), doc.refs.end(),
                                        [&](const IndexEntry& e) { return NFC(e.ref) == n; }));
}

std::vector<std::string> SortedRefs(const IndexDocument& doc) {
  std::vector<std::string> out;
  for (const auto& e : doc.refs) out.push_back(e.ref);
  std::sort(out.begin(), out.end());
  return out;
}

// The pointer leads into doc.refs and is invalid once an entry is added or removed. Names compare
// by bytes, so callers with user input go through StoredRefOf first.
IndexEntry* Find(IndexDocument& doc, const std::string& ref) {
  for (auto& e : doc.refs)
    if (e.ref == ref) return &e;
  return nullptr;
}
const IndexEntry* Find(const IndexDocument& doc, const std::string& ref) {
  for (const auto& e : doc.refs)
    if (e.ref == ref) return &e;
  return nullptr;
}

void RemoveTombstone(IndexDocument& doc, const std::string& ref) {
  std::erase_if(doc.deleted, [&](const DeletedEntry& d) { return d.ref == ref; });
}

void RecordTombstone(IndexDocument& doc, const std::string& ref, int64_t seq) {
  // Removing the old record first keeps one tombstone per ref and moves it to the end as the
  // newest.
  RemoveTombstone(doc, ref);
  doc.deleted.push_back({ref, seq});
  if (doc.deleted.size() > kMaxTombstones)
    doc.deleted.erase(doc.deleted.begin(), doc.deleted.end() - kMaxTombstones);
}

void PutEntry(IndexDocument& doc, IndexEntry entry) {
  // Replaces the whole entry in its place, merging nothing. To keep fields such as the creation
  // time, the caller must copy them into the new entry.
  if (IndexEntry* e = Find(doc, entry.ref))
    *e = std::move(entry);
  else
    doc.refs.push_back(std::move(entry));
}

// Records no tombstone, which is a separate call to RecordTombstone; an unknown ref changes
// nothing.
void RemoveEntry(IndexDocument& doc, const std::string& ref) {
  std::erase_if(doc.refs, [&](const IndexEntry& e) { return e.ref == ref; });
}

}  // namespace zv::secrets
