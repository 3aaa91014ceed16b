/*
 * Converts store transaction journals between JSON text and the Journal struct and checks them
 * against the journal rules. DecodeJournal parses the text twice, first to settle the schema and
 * then strictly, fills the records through Fields, checks which members were present and ends in
 * ValidateJournal. EncodeJournal starts with ValidateJournal and then writes the members for the
 * journal's operation. Both directions share those rules, so a journal that breaks one is neither
 * returned nor written. Members a record does not know travel in its extras from decoding to
 * encoding.
 */
#include "install/skillstore/journal.h"

#include <fmt/format.h>

#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/primitives.h"
#include "install/skilltree/path.h"

namespace zv::skillstore {
namespace {

using strutil::Quote;

// ---- decoding helpers ------------------------------------------------------

// Reads the members of one record: known names go to their fields, the rest
// to the extras. A member of the wrong JSON type fails.
class Fields {
 public:
  // Keeps a reference to v and a view of what, so both must outlive the reader.
  Fields(const json::Value& v, std::string_view what) : v_(v), what_(what) {}

  // A missing or null member succeeds and leaves the field as it was. Whether an empty value is
  // acceptable is decided later, by ValidateJournal.
  zv::Error str(std::string_view key, std::string* out) {
    const json::Value* m = TakeMember(key);
    if (!m || m->is_null()) return {};
    if (!m->is_string()) return TypeError(key, "string", *m);
    *out = m->as_string();
    return {};
  }
  // Sets present for any non-null member, so [] counts as present and null as absent.
  // DecodeJournal relies on that difference to tell an empty list from a missing one.
  zv::Error Strings(std::string_view key, std::vector<std::string>* out, bool* present = nullptr) {
    const json::Value* m = TakeMember(key);
    if (present) *present = m && !m->is_null();
    if (!m || m->is_null()) return {};
    if (!m->is_array()) return TypeError(key, "array", *m);
    for (const json::Value& item : m->as_array()) {
      if (!item.is_string()) return TypeError(key, "string", item);
      out->push_back(item.as_string());
    }
    return {};
  }
  zv::Error U64(std::string_view key, std::optional<uint64_t>* out) {
    const json::Value* m = TakeMember(key);
    if (!m || m->is_null()) return {};
    uint64_t n = 0;
    const std::string& text = m->number_text();
    // Only plain digits pass, so 1.0, 1e3 and -0 are type errors whatever their numeric value.
    // GetUint64 then has to accept the digits as well.
    bool digits = m->is_number() && !text.empty() &&
                  text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || !m->GetUint64(&n)) return TypeError(key, "uint64", *m);
    *out = n;
    return {};
  }
  zv::Error Boolean(std::string_view key, bool* out, bool* present = nullptr) {
    const json::Value* m = TakeMember(key);
    if (present) *present = m && !m->is_null();
    if (!m || m->is_null()) return {};
    if (!m->is_bool()) return TypeError(key, "bool", *m);
    *out = m->as_bool();
    return {};
  }
  // The raw member, marked known.
  // Formerly `raw`.
  const json::Value* TakeMember(std::string_view key) {
    // The key is recorded even when the member is missing, null or of the wrong type; being asked
    // for is what makes a name known.
    seen_.insert(std::string(key));
    return v_.Get(key);
  }
  // Formerly `extras`.
  Extras UnknownMembers() const {
    // Call this after the last known key was taken. A known member not yet asked for would be
    // copied into the extras too.
    Extras out;
    for (const json::Member& m : v_.as_object())
      if (!seen_.count(m.first)) out[m.first] = m.second;
    return out;
  }

 private:
  zv::Error TypeError(std::string_view key, std::string_view want, const json::Value& got) {
    return zv::Error::New(fmt::format("json: cannot unmarshal {} into {} field {} of type {}",
                                      json::TypeName(got), what_, key, want));
  }
  const json::Value& v_;
  std::string_view what_;
  std::set<std::string> seen_;
};

// Runs before a Fields reader is built on v, since UnknownMembers walks v as an object.
zv::Error NeedObject(const json::Value& v, std::string_view what) {
  if (v.is_object()) return {};
  return zv::Error::New(fmt::format("json: cannot unmarshal {} into {}", json::TypeName(v), what));
}

// The record decoders share this shape: insist on an object, take every known member, then collect
// the rest as extras. They judge JSON types only; paths, identities and digests are left to
// ValidateJournal.
Result<Register> DecodeRegister(const json::Value& v) {
  ZV_TRY_STATUS(NeedObject(v, "register"));
  Register r;
  Fields f(v, "register");
  ZV_TRY_STATUS(f.str("root", &r.Root));
  ZV_TRY_STATUS(f.str("resolvedRoot", &r.ResolvedRoot));
  ZV_TRY_STATUS(f.str("rootIdentity", &r.RootIdentity));
  r.extra = f.UnknownMembers();
  return r;
}

Result<LockRef> DecodeLock(const json::Value& v) {
  ZV_TRY_STATUS(NeedObject(v, "lock"));
  LockRef l;
  Fields f(v, "lock");
  ZV_TRY_STATUS(f.str("root", &l.Root));
  ZV_TRY_STATUS(f.str("rootIdentity", &l.RootIdentity));
  ZV_TRY_STATUS(f.str("lockPath", &l.LockPath));
  // A missing member leaves the optional empty, so validation can tell it from a real generation
  // 0.
  ZV_TRY_STATUS(f.U64("generationBefore", &l.GenerationBefore));
  l.extra = f.UnknownMembers();
  return l;
}

Result<CreatedRoot> DecodeCreatedRoot(const json::Value& v) {
  ZV_TRY_STATUS(NeedObject(v, "createdRoot"));
  CreatedRoot c;
  Fields f(v, "createdRoot");
  ZV_TRY_STATUS(f.str("anchor", &c.Anchor));
  ZV_TRY_STATUS(f.str("anchorIdentity", &c.AnchorIdentity));
  ZV_TRY_STATUS(f.Strings("dirs", &c.Dirs));
  ZV_TRY_STATUS(f.str("rootIdentity", &c.RootIdentity));
  c.extra = f.UnknownMembers();
  return c;
}

Result<CreatedDir> DecodeCreatedDir(const json::Value& v) {
  ZV_TRY_STATUS(NeedObject(v, "createdDir"));
  CreatedDir c;
  Fields f(v, "createdDir");
  ZV_TRY_STATUS(f.str("root", &c.Root));
  ZV_TRY_STATUS(f.str("rootIdentity", &c.RootIdentity));
  ZV_TRY_STATUS(f.str("path", &c.Path));
  c.extra = f.UnknownMembers();
  return c;
}

Result<Before> DecodeBefore(const json::Value& v) {
  ZV_TRY_STATUS(NeedObject(v, "before"));
  Before b;
  Fields f(v, "before");
  ZV_TRY_STATUS(f.str("kind", &b.Kind));
  ZV_TRY_STATUS(f.str("sha256", &b.Sha256));
  ZV_TRY_STATUS(f.str("mode", &b.Mode));
  ZV_TRY_STATUS(f.str("perm", &b.Perm));
  ZV_TRY_STATUS(f.str("copy", &b.Copy));
  b.extra = f.UnknownMembers();
  return b;
}

Result<Entry> DecodeEntry(const json::Value& v) {
  ZV_TRY_STATUS(NeedObject(v, "entry"));
  Entry e;
  Fields f(v, "entry");
  ZV_TRY_STATUS(f.str("root", &e.Root));
  ZV_TRY_STATUS(f.str("rootIdentity", &e.RootIdentity));
  ZV_TRY_STATUS(f.str("path", &e.Path));
  ZV_TRY_STATUS(f.str("tempName", &e.TempName));
  // Null and missing both leave before empty, which CheckEntry later refuses. Any other value must
  // decode as an object.
  if (const json::Value* b = f.TakeMember("before"); b && !b->is_null()) {
    ZV_ASSIGN_OR_RETURN(Before before, DecodeBefore(*b));
    e.before = std::move(before);
  }
  ZV_TRY_STATUS(f.str("newSha256", &e.NewSha256));
  e.extra = f.UnknownMembers();
  return e;
}

// Decodes an array member item by item and stops at the first bad one, returning that item's
// error. As in Fields::Strings, present is false for null and true for an empty array. Items
// decoded before a failure stay in out, so the caller must discard the list on error.
template <typename T, typename F>
zv::Error DecodeList(Fields& f, std::string_view key, F decodeItem, std::vector<T>* out,
                     bool* present) {
  const json::Value* m = f.TakeMember(key);
  *present = m && !m->is_null();
  if (!*present) return {};
  if (!m->is_array())
    return zv::Error::New(fmt::format("json: cannot unmarshal {} into field {} of type array",
                                      json::TypeName(*m), key));
  for (const json::Value& item : m->as_array()) {
    auto r = decodeItem(item);
    if (!r.ok()) return r.error();
    out->push_back(std::move(r).value());
  }
  return {};
}

// ---- encoding helpers ------------------------------------------------------

json::Value WithExtras(json::Object known, const Extras& extra) {
  // Without extras the members keep the order they were appended in. With extras the whole object
  // is sorted by key: a register with an unknown "note" comes out as note, resolvedRoot, root,
  // rootIdentity.
  if (extra.empty()) return json::Value(std::move(known));
  // A known member wins over an extra of the same name, so the output never carries that name
  // twice.
  for (const auto& [k, v] : extra)
    if (!known.Has(k)) known.Append(k, v);
  known.SortKeys();
  return json::Value(std::move(known));
}

// Leaves the member out when the value is empty. Decoding a missing string gives an empty one
// again, so nothing is lost on the way back.
void PutOpt(json::Object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o.Append(std::string(key), json::Value(v));
}

// An empty list becomes [], not null; the decoder would count null as a missing list.
json::Value StrList(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

template <typename T, typename F>
json::Value List(const std::vector<T>& items, F enc) {
  json::Array a;
  for (const T& item : items) a.push_back(enc(item));
  return json::Value(std::move(a));
}

json::Value EncRegister(const Register& r) {
  json::Object o;
  o.Append("root", json::Value(r.Root));
  o.Append("resolvedRoot", json::Value(r.ResolvedRoot));
  o.Append("rootIdentity", json::Value(r.RootIdentity));
  return WithExtras(std::move(o), r.extra);
}

json::Value EncLock(const LockRef& l) {
  json::Object o;
  o.Append("root", json::Value(l.Root));
  o.Append("rootIdentity", json::Value(l.RootIdentity));
  o.Append("lockPath", json::Value(l.LockPath));
  // The fallback 0 only satisfies the type: EncodeJournal validates first, and validation refuses
  // a lock without a generation.
  o.Append("generationBefore",
           json::Value(static_cast<unsigned long long>(l.GenerationBefore.value_or(0))));
  return WithExtras(std::move(o), l.extra);
}

json::Value EncCreatedRoot(const CreatedRoot& c) {
  json::Object o;
  o.Append("anchor", json::Value(c.Anchor));
  o.Append("anchorIdentity", json::Value(c.AnchorIdentity));
  o.Append("dirs", StrList(c.Dirs));
  o.Append("rootIdentity", json::Value(c.RootIdentity));
  return WithExtras(std::move(o), c.extra);
}

json::Value EncCreatedDir(const CreatedDir& c) {
  json::Object o;
  o.Append("root", json::Value(c.Root));
  o.Append("rootIdentity", json::Value(c.RootIdentity));
  o.Append("path", json::Value(c.Path));
  return WithExtras(std::move(o), c.extra);
}

// Which optional members appear follows from the kind. A valid "absent" preimage writes kind
// alone, a "directory" adds perm, and a "file" also carries its hash, mode and copy.
json::Value EncBefore(const Before& b) {
  json::Object o;
  o.Append("kind", json::Value(b.Kind));
  PutOpt(o, "sha256", b.Sha256);
  PutOpt(o, "mode", b.Mode);
  PutOpt(o, "perm", b.Perm);
  PutOpt(o, "copy", b.Copy);
  return WithExtras(std::move(o), b.extra);
}

json::Value EncEntry(const Entry& e) {
  json::Object o;
  o.Append("root", json::Value(e.Root));
  o.Append("rootIdentity", json::Value(e.RootIdentity));
  o.Append("path", json::Value(e.Path));
  PutOpt(o, "tempName", e.TempName);
  o.Append("before", e.before ? EncBefore(*e.before) : json::Value());
  PutOpt(o, "newSha256", e.NewSha256);
  return WithExtras(std::move(o), e.extra);
}

// ---- validation ------------------------------------------------------------

zv::Error CheckAbs(std::string_view label, const std::string& path) {
  // The path must equal its own cleaned form, so "/a/../b" is refused in favour of "/b". One
  // spelling per root matters because pending roots are looked up by exact string.
  if (path.empty() || !pathx::IsAbs(path) || pathx::Clean(path) != path)
    return InvalidJournal(fmt::format("{} {} is not an absolute clean path", label, Quote(path)));
  return {};
}

zv::Error CheckIdentity(const std::string& id) {
  if (!IsRootIdentity(id))
    return InvalidJournal(fmt::format("root identity {} has an invalid format", Quote(id)));
  return {};
}

// Splits at each slash and puts every segment through the skill tree's segment rule. The first bad
// segment is reported together with the whole path.
zv::Error CheckRel(const std::string& path) {
  if (path.empty()) return InvalidJournal("empty relative path");
  for (const std::string& seg : strutil::Split(path, "/"))
    if (zv::Error bad = skilltree::ValidateSegment(seg))
      return InvalidJournal(fmt::format("path {}: {}", Quote(path), bad.Message()));
  return {};
}

// Each directory must extend the one before it by exactly one segment, starting from a single
// segment. {"a", "a/b", "a/b/c"} passes; {"a/b"} and {"a", "a/b/c"} do not. The last item is
// therefore the deepest directory, which ValidateJournal joins to the anchor to get the root's
// path.
zv::Error CheckChain(const std::vector<std::string>& dirs) {
  if (dirs.empty()) return InvalidJournal("createdRoots dirs is empty");
  for (const std::string& d : dirs) ZV_TRY_STATUS(CheckRel(d));
  bool chain = dirs[0].find('/') == std::string::npos;
  for (size_t i = 1; chain && i < dirs.size(); i++) {
    const std::string& prev = dirs[i - 1];
    const std::string& cur = dirs[i];
    // The length test comes first and keeps cur[prev.size()] in range. With prev "a", "a/b"
    // passes, "ab/c" fails because index 1 is not a slash, and "a/b/c" fails on the second slash.
    chain = cur.size() > prev.size() + 1 && cur.compare(0, prev.size(), prev) == 0 &&
            cur[prev.size()] == '/' && cur.find('/', prev.size() + 1) == std::string::npos;
  }
  if (!chain) {
    std::vector<std::string> quoted;
    for (const std::string& d : dirs) quoted.push_back(Quote(d));
    return InvalidJournal(fmt::format("createdRoots dirs [{}] is not a one-segment chain",
                                      strutil::Join(quoted, " ")));
  }
  return {};
}

zv::Error CheckCopy(const std::string& copy) {
  std::string_view rest = copy;
  // One leading "quarantine/" is allowed and removed; what remains must be a single segment. So
  // "quarantine/x" is judged as "x", while "quarantine/a/b" is refused.
  if (rest.starts_with("quarantine/")) rest.remove_prefix(std::string_view("quarantine/").size());
  if (rest.find('/') != std::string_view::npos)
    return InvalidJournal(fmt::format("copy {} is not one segment", Quote(copy)));
  if (zv::Error bad = skilltree::ValidateSegment(rest))
    return InvalidJournal(fmt::format("copy {}: {}", Quote(copy), bad.Message()));
  return {};
}

// Stops at the first malformed digest and names the list it came from. An empty list passes.
zv::Error CheckDigests(std::string_view member, const std::vector<std::string>& list) {
  for (const std::string& d : list)
    if (!IsDigest(d))
      return InvalidJournal(
          fmt::format("{} item {} is not sha256:<64 lowercase hex>", member, Quote(d)));
  return {};
}

// A root an open journal is still creating has no identity yet; every other
// root must carry a valid one.
zv::Error CheckRootIdentity(const std::string& root, const std::string& id,
                            const std::set<std::string>& pending) {
  // Only an empty identity is waived. One that is given for a pending root still has to be well
  // formed.
  if (id.empty() && pending.count(root)) return {};
  return CheckIdentity(id);
}

// Checks where the entry lies first, then the new content, then the preimage. The order decides
// which fault is reported when there are several.
zv::Error CheckEntry(const Entry& e, const std::set<std::string>& pending) {
  zv::Error first = CheckAbs("entries.root", e.Root);
  if (!first) first = CheckRootIdentity(e.Root, e.RootIdentity, pending);
  if (!first) first = CheckRel(e.Path);
  if (first) return first;
  std::string p = Quote(e.Path);
  // The two fields come as a pair. An entry with neither is valid, and the format checks below
  // skip empty values for that reason.
  if (e.TempName.empty() != e.NewSha256.empty())
    return InvalidJournal(fmt::format("entry {} must carry tempName and newSha256 together", p));
  if (!e.TempName.empty() && !IsTempName(e.TempName))
    return InvalidJournal(
        fmt::format("entry {} tempName {} is not .zv-tmp.<32 hex>", p, Quote(e.TempName)));
  if (!e.NewSha256.empty() && !IsHex64(e.NewSha256))
    return InvalidJournal(fmt::format("entry {} newSha256 is not 64 lowercase hex", p));
  if (!e.before) return InvalidJournal(fmt::format("entry {} is missing before", p));
  const Before& b = *e.before;
  // The kind fixes which fields may be filled: none for "absent", only perm for "directory", and
  // all four for "file". A stray field is an error rather than ignored.
  if (b.Kind == "absent") {
    if (!b.Sha256.empty() || !b.Mode.empty() || !b.Perm.empty() || !b.Copy.empty())
      return InvalidJournal(fmt::format("entry {} absent preimage carries file fields", p));
  } else if (b.Kind == "directory") {
    if (!b.Sha256.empty() || !b.Mode.empty() || !b.Copy.empty() || !IsPerm(b.Perm))
      return InvalidJournal(fmt::format("entry {} directory preimage needs only perm", p));
  } else if (b.Kind == "file") {
    if (!IsHex64(b.Sha256) || !IsPerm(b.Perm) || (b.Mode != "100644" && b.Mode != "100755"))
      return InvalidJournal(
          fmt::format("entry {} file preimage has an invalid sha256, mode or perm", p));
    ZV_TRY_STATUS(CheckCopy(b.Copy));
  } else {
    return InvalidJournal(fmt::format("entry {} before.kind {} is unknown", p, Quote(b.Kind)));
  }
  return {};
}

// The order must match the indices of present in DecodeJournal, which picks names from here by
// position: index 2 is storeEntries in both.
const char* const kActivateLists[] = {"registers",    "locks",       "storeEntries",
                                      "createdRoots", "createdDirs", "entries"};

}  // namespace

// Name is the transaction id the caller expects. DecodeJournal passes the one it was given, so a
// journal stored under another id fails; EncodeJournal passes the journal's own id, which makes
// that comparison trivially true.
zv::Error ValidateJournal(const Journal& j, std::string_view name) {
  if (j.Schema != kJournalSchema)
    return InvalidJournal(fmt::format("schema {} is not {}", Quote(j.Schema), kJournalSchema));
  if (!IsTxId(j.TxID))
    return InvalidJournal(fmt::format("txid {} is not 32 lowercase hex digits", Quote(j.TxID)));
  if (j.TxID != name)
    return InvalidJournal(
        fmt::format("txid {} does not match the file name {}", Quote(j.TxID), Quote(name)));
  if (j.State != "open" && j.State != "committed")
    return InvalidJournal(
        fmt::format("state {} is not {} or {}", Quote(j.State), "open", "committed"));
  // A gc journal is finished here: with the activate lists empty, only its removal digests are
  // left to check.
  if (j.Operation == "gc") {
    if (!j.Registers.empty() || !j.Locks.empty() || !j.StoreEntries.empty() ||
        !j.CreatedRoots.empty() || !j.CreatedDirs.empty() || !j.Entries.empty())
      return InvalidJournal("gc journal carries activate fields");
    return CheckDigests("storeRemovals", j.StoreRemovals);
  }
  if (j.Operation != "activate")
    return InvalidJournal(
        fmt::format("operation {} is not {} or {}", Quote(j.Operation), "activate", "gc"));
  if (!j.StoreRemovals.empty()) return InvalidJournal("activate journal carries storeRemovals");
  for (const Register& r : j.Registers) {
    zv::Error a = CheckAbs("registers.root", r.Root);
    zv::Error b = CheckAbs("registers.resolvedRoot", r.ResolvedRoot);
    // Registers get no pending exemption; their identity must be valid even while the journal is
    // open.
    zv::Error c = CheckIdentity(r.RootIdentity);
    if (a) return a;
    if (b) return b;
    if (c) return c;
  }
  ZV_TRY_STATUS(CheckDigests("storeEntries", j.StoreEntries));
  // Must be filled before locks, createdDirs and entries are checked, since those look their roots
  // up in it.
  std::set<std::string> pending;
  for (const CreatedRoot& c : j.CreatedRoots) {
    ZV_TRY_STATUS(CheckAbs("createdRoots.anchor", c.Anchor));
    ZV_TRY_STATUS(CheckIdentity(c.AnchorIdentity));
    ZV_TRY_STATUS(CheckChain(c.Dirs));
    // An empty root identity is accepted only while the journal is open; a committed one must name
    // it. For anchor "/srv" and dirs {"a", "a/b"}, the pending root is "/srv/a/b", and other
    // records must use exactly that path to share the exemption.
    if (!c.RootIdentity.empty() || j.State != "open")
      ZV_TRY_STATUS(CheckIdentity(c.RootIdentity));
    else
      pending.insert(pathx::Join({c.Anchor, c.Dirs.back()}));
  }
  for (const LockRef& l : j.Locks) {
    // Only a missing generation is refused; 0 is a valid value.
    if (!l.GenerationBefore)
      return InvalidJournal(
          fmt::format("locks item {} is missing generationBefore", Quote(l.LockPath)));
    ZV_TRY_STATUS(CheckAbs("locks.root", l.Root));
    ZV_TRY_STATUS(CheckRootIdentity(l.Root, l.RootIdentity, pending));
    ZV_TRY_STATUS(CheckRel(l.LockPath));
  }
  for (const CreatedDir& c : j.CreatedDirs) {
    ZV_TRY_STATUS(CheckAbs("createdDirs.root", c.Root));
    ZV_TRY_STATUS(CheckRootIdentity(c.Root, c.RootIdentity, pending));
    ZV_TRY_STATUS(CheckRel(c.Path));
  }
  for (const Entry& e : j.Entries) {
    ZV_TRY_STATUS(CheckEntry(e, pending));
    // An empty identity gets this far only for a root still to be created, and nothing can have
    // existed below it, so the preimage has to be "absent". CheckEntry has already made sure
    // before is set.
    if (e.RootIdentity.empty() && e.before->Kind != "absent")
      return InvalidJournal(fmt::format("entry {} under a root not created yet has a {} preimage",
                                        Quote(e.Path), e.before->Kind));
  }
  return {};
}

// Validation comes first, so a journal that breaks a rule yields an error and no text.
Result<std::string> EncodeJournal(const Journal& j) {
  ZV_TRY_STATUS(ValidateJournal(j, j.TxID));
  json::Object o;
  o.Append("schema", json::Value(j.Schema));
  o.Append("txid", json::Value(j.TxID));
  o.Append("state", json::Value(j.State));
  o.Append("operation", json::Value(j.Operation));
  // The lists of the chosen operation are written even when empty, because DecodeJournal demands
  // each of them. Those of the other operation are not written at all, because it refuses them
  // when present.
  if (j.Operation == "gc") {
    o.Append("storeRemovals", StrList(j.StoreRemovals));
  } else {
    o.Append("registers", List(j.Registers, EncRegister));
    o.Append("locks", List(j.Locks, EncLock));
    o.Append("storeEntries", StrList(j.StoreEntries));
    o.Append("createdRoots", List(j.CreatedRoots, EncCreatedRoot));
    o.Append("createdDirs", List(j.CreatedDirs, EncCreatedDir));
    o.Append("entries", List(j.Entries, EncEntry));
  }
  // Written only when true; a missing member decodes as false.
  if (j.RecoveryRequired) o.Append("recoveryRequired", json::Value(true));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(WithExtras(std::move(o), j.extra), opts);
}

Result<Journal> DecodeJournal(std::string_view data, std::string_view name) {
  // This first pass only settles the schema. It runs without the duplicate-key check, so a journal
  // of another version is reported as unsupported and not as malformed under the rules of this
  // one.
  auto lenient = json::Decode(data);
  if (!lenient.ok()) return InvalidJournal(fmt::format("not a JSON object: {}", lenient.error()));
  if (!lenient->is_null() && !lenient->is_object())
    return InvalidJournal(fmt::format("not a JSON object: json: cannot unmarshal {} into a journal",
                                      json::TypeName(*lenient)));
  std::string schema;
  if (const json::Value* s = lenient->Get("schema"); s && !s->is_null()) {
    if (!s->is_string())
      return InvalidJournal(fmt::format(
          "not a JSON object: json: cannot unmarshal {} into field schema of type string",
          json::TypeName(*s)));
    schema = s->as_string();
  }
  if (schema != kJournalSchema) {
    // Any other version of the same family, such as "zolvane.skill-journal/v2", gets its own coded
    // error, which callers can tell apart with HasCode. An unrelated schema string is simply an
    // invalid journal.
    if (schema.starts_with("zolvane.skill-journal/v"))
      return NewError(kCodeUnsupportedVersion, std::string(name),
                      fmt::format("journal schema {} is not supported", Quote(schema)));
    return InvalidJournal(fmt::format("schema {} is not {}", Quote(schema), kJournalSchema));
  }
  json::DecodeOptions strict;
  strict.reject_duplicate_keys = true;
  auto v = json::Decode(data, strict);
  if (!v.ok()) {
    std::string msg = v.error().Message();
    size_t at = msg.find("duplicate key ");
    if (at != std::string::npos) {
      std::string rest = msg.substr(at + std::string_view("duplicate key ").size());
      size_t end = rest.find(" (line");
      return InvalidJournal(fmt::format("decode: member {} appears twice", rest.substr(0, end)));
    }
    return InvalidJournal(fmt::format("decode: {}", v.error()));
  }
  Journal j;
  Fields f(*v, "journal");
  auto decodeErr = [](const zv::Error& e) {
    return InvalidJournal(fmt::format("decode: {}", e.Message()));
  };
  bool present[6] = {};
  bool removalsPresent = false;
  // Each step runs only if the ones before it succeeded, so err holds the first failure. The
  // extras are collected after the last step, when every known name has been asked for.
  zv::Error err = f.str("schema", &j.Schema);
  if (!err) err = f.str("txid", &j.TxID);
  if (!err) err = f.str("state", &j.State);
  if (!err) err = f.str("operation", &j.Operation);
  if (!err) err = DecodeList(f, "registers", DecodeRegister, &j.Registers, &present[0]);
  if (!err) err = DecodeList(f, "locks", DecodeLock, &j.Locks, &present[1]);
  if (!err) err = f.Strings("storeEntries", &j.StoreEntries, &present[2]);
  if (!err) err = DecodeList(f, "createdRoots", DecodeCreatedRoot, &j.CreatedRoots, &present[3]);
  if (!err) err = DecodeList(f, "createdDirs", DecodeCreatedDir, &j.CreatedDirs, &present[4]);
  if (!err) err = DecodeList(f, "entries", DecodeEntry, &j.Entries, &present[5]);
  if (!err) err = f.Strings("storeRemovals", &j.StoreRemovals, &removalsPresent);
  if (!err) err = f.Boolean("recoveryRequired", &j.RecoveryRequired);
  if (err) return decodeErr(err);
  j.extra = f.UnknownMembers();
  // Fields accepts missing strings, so the raw document is checked again here. The error then
  // names the missing field instead of complaining about an empty value.
  for (const char* key : {"schema", "txid", "state", "operation"}) {
    const json::Value* m = v->Get(key);
    if (!m || m->is_null()) return InvalidJournal(fmt::format("required field {} is missing", key));
  }
  if (j.Operation == "gc") {
    // Presence counts, not content: a gc journal with "locks": [] is refused here, although
    // ValidateJournal would see only an empty list.
    for (int i = 0; i < 6; i++)
      if (present[i]) return InvalidJournal(fmt::format("gc journal has {}", kActivateLists[i]));
    if (!removalsPresent) return InvalidJournal("gc journal is missing storeRemovals");
  } else if (j.Operation == "activate") {
    // The reverse for activate: all six lists must be there, empty or not, and null counts as
    // missing.
    for (int i = 0; i < 6; i++)
      if (!present[i])
        return InvalidJournal(fmt::format("activate journal is missing {}", kActivateLists[i]));
    if (removalsPresent) return InvalidJournal("activate journal has storeRemovals");
  } else {
    return InvalidJournal(
        fmt::format("operation {} is not {} or {}", Quote(j.Operation), "activate", "gc"));
  }
  // Comes last because it judges values, once the types and the presence of members are settled.
  ZV_TRY_STATUS(ValidateJournal(j, name));
  return j;
}

}  // namespace zv::skillstore
