/*
 * Loads the skill lock, a projection receipt or the roots register into memory, edits and encodes
 * them, and digests a plan. A load keeps the parsed document in obj_, lifts its record array into
 * a vector of its own and keeps the file's bytes in raw_. From then on the vector is what counts:
 * lookups and edits use it, and the encoders put it back into a clone of obj_, which is how
 * members this code does not know survive a rewrite. Records are sorted while encoding, so the
 * bytes do not depend on the order of edits.
 */
#include "install/skillstate/state.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"

namespace zv::skillstate {
namespace {

zv::Error SchemaInvalid(const std::string& path, std::string detail) {
  return NewError(std::string(kCodeSchemaInvalid), path, std::move(detail));
}

json::Value strings(const std::vector<std::string>& list) {
  json::Array arr;
  for (const std::string& s : list) arr.emplace_back(s);
  return json::Value(std::move(arr));
}

// A generation is a plain non-negative decimal integer within 64 bits.
bool ParseGeneration(const json::Value& v, uint64_t* out) {
  if (!v.is_number()) return false;
  const std::string& text = v.number_text();
  // The text is tested, not just the value, so that 7 passes while 7.0, 1e3 and -1 are refused;
  // what is left for GetUint64 is the range.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return v.GetUint64(out);
}

}  // namespace

// ---- Skill lock ----------------------------------------------------------

std::optional<json::Value> Lock::Member(std::string_view name) const {
  const json::Value* v = obj_.Get(name);
  if (!v) return std::nullopt;
  return *v;
}

const Object* Lock::Find(std::string_view identity, std::string_view digest) const {
  for (const Object& p : packages_)
    if (p.Str("identity") == identity && p.Str("treeDigest") == digest) return &p;
  return nullptr;
}

// The package pointer leads into packages_ and lasts only until SetOwner or RemoveOwner rebuilds
// that vector; the source is a copy.
std::optional<Lock::OwnerHit> Lock::OwnerEntry(std::string_view identity,
                                               std::string_view owner) const {
  for (const Object& p : packages_) {
    if (p.Str("identity") != identity) continue;
    for (const Object& s : Sources(p))
      if (s.Str("owner") == owner) return OwnerHit{&p, s};
  }
  return std::nullopt;
}

// The records are copies: a change to them reaches the package only through SetObjects.
std::vector<Object> Lock::Sources(const Object& package) {
  auto list = package.Objects("sources");
  return list.ok() ? std::move(list).value() : std::vector<Object>{};
}

Result<bool> Lock::SetMember(std::string_view name, std::optional<json::Value> value) {
  // Document writes generation and packages from the fields, so a value set for them here would be
  // lost, and LoadLock refuses a lock whose scope is not the one asked for.
  if (name == "schema" || name == "scope" || name == "generation" || name == "packages")
    return SchemaInvalid("", fmt::format("lock member {} is not additive", strutil::Quote(name)));
  // Both snapshots use the same generation, so they differ only if the member did.
  std::string before = Snapshot();
  if (!value)
    obj_.Erase(name);
  else
    obj_.Set(name, std::move(*value));
  return Snapshot() != before;
}

// Rebuilds packages_ by moving records into a new vector, so each pointer into the old one is dead
// afterwards. Releases of other identities and the release to keep pass through untouched.
bool Lock::DropOwner(std::string_view identity, std::string_view owner, std::string_view keep) {
  bool removed = false;
  std::vector<Object> kept;
  for (Object& p : packages_) {
    if (p.Str("identity") != identity || p.Str("treeDigest") == keep) {
      kept.push_back(std::move(p));
      continue;
    }
    std::vector<Object> sources = Sources(p);
    std::vector<Object> others;
    for (Object& s : sources)
      if (s.Str("owner") != owner) others.push_back(std::move(s));
    // Moving elements out of sources leaves its length alone, so equal sizes mean that no source
    // had this owner. p still holds its own sources and goes back whole, as does a package whose
    // sources cannot be read (0 equals 0).
    if (others.size() == sources.size()) {
      kept.push_back(std::move(p));
      continue;
    }
    removed = true;
    // A release nobody owns any more leaves the lock: with sources a and b, dropping a keeps the
    // package with b alone, and dropping b after that removes it.
    if (others.empty()) continue;
    p.SetObjects("sources", others);
    kept.push_back(std::move(p));
  }
  packages_ = std::move(kept);
  return removed;
}

std::string Lock::IdentitySnapshot(std::string_view identity) const {
  std::vector<const Object*> same;
  for (const Object& p : packages_)
    if (p.Str("identity") == identity) same.push_back(&p);
  // The order Document gives the releases of one identity, so a mere position in packages_ never
  // counts as a change.
  std::stable_sort(same.begin(), same.end(), [](const Object* a, const Object* b) {
    return a->Str("treeDigest") < b->Str("treeDigest");
  });
  std::string out;
  for (const Object* p : same) out += EncodeValue(p->ToValue());
  return out;
}

// Moves the owner's pin to this release. If a and b both own digest d1 and a is now set on d2, d1
// stays with b alone and d2 is found or added with a as a source. Recording the same pin with the
// same details again returns false, which tells the caller that there is nothing to write.
bool Lock::SetOwner(std::string_view identity, std::string_view digest, std::string_view owner,
                    const Object& source, std::string_view version, std::string_view alias,
                    std::string_view exposure, bool declared, std::string_view trust) {
  std::string before = IdentitySnapshot(identity);
  // Has to come before pkg is looked up, because it replaces the vector pkg points into. The
  // target digest is spared so that its co-owners, aliases and dependencies stay.
  DropOwner(identity, owner, digest);
  Object* pkg = nullptr;
  for (Object& p : packages_)
    if (p.Str("identity") == identity && p.Str("treeDigest") == digest) {
      pkg = &p;
      break;
    }
  if (!pkg) {
    Object fresh;
    fresh.Set("identity", json::Value(identity));
    fresh.Set("treeDigest", json::Value(digest));
    fresh.Set("dependencies", json::Value::MakeArray());
    packages_.push_back(std::move(fresh));
    // Taken after push_back, which may move the whole vector.
    pkg = &packages_.back();
  }
  Object src = source.Clone();
  // The owner argument wins over an owner member the caller's source may carry.
  src.Set("owner", json::Value(owner));
  std::vector<Object> sources;
  // The owner's earlier source on this release is replaced whole, not merged, which leaves one
  // source per owner.
  for (Object& s : Sources(*pkg))
    if (s.Str("owner") != owner) sources.push_back(std::move(s));
  sources.push_back(std::move(src));
  std::stable_sort(sources.begin(), sources.end(), [](const Object& a, const Object& b) {
    return a.Str("owner") < b.Str("owner");
  });
  pkg->SetObjects("sources", sources);
  // Version, exposure, scripts and trust belong to the release, not to one owner, so the latest
  // call sets them for all co-owners.
  pkg->Set("version", json::Value(version));
  std::vector<std::string> aliases = pkg->Strings("aliases");
  // Aliases only accumulate here: ["b"] with alias "a" becomes ["a","b"], and an empty alias adds
  // none. The sort and unique below also tidy a loaded list, which by itself can make the result
  // true.
  if (!alias.empty() && std::find(aliases.begin(), aliases.end(), alias) == aliases.end())
    aliases.emplace_back(alias);
  std::sort(aliases.begin(), aliases.end());
  aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
  pkg->Set("aliases", strings(aliases));
  pkg->Set("exposure", json::Value(exposure));
  // Dependencies already recorded are kept; only a missing member gets the empty list.
  if (!pkg->Has("dependencies")) pkg->Set("dependencies", json::Value::MakeArray());
  json::Object scripts;
  scripts.Set("declared", json::Value(declared));
  pkg->Set("scripts", json::Value(std::move(scripts)));
  pkg->Set("trust", json::Value(trust));
  return IdentitySnapshot(identity) != before;
}

bool Lock::RemoveOwner(std::string_view identity, std::string_view owner) {
  std::string before = IdentitySnapshot(identity);
  DropOwner(identity, owner, "");
  return IdentitySnapshot(identity) != before;
}

// Works on copies, so neither the generation nor the order of packages_ changes in memory. Sorting
// by identity and then digest gives equal contents equal bytes, which SetMember relies on to
// detect a change.
std::string Lock::Document(uint64_t generation) const {
  Object doc = obj_.Clone();
  std::vector<Object> pkgs = packages_;
  std::stable_sort(pkgs.begin(), pkgs.end(), [](const Object& a, const Object& b) {
    std::string ai = a.Str("identity"), bi = b.Str("identity");
    if (ai != bi) return ai < bi;
    return a.Str("treeDigest") < b.Str("treeDigest");
  });
  doc.SetObjects("packages", pkgs);
  doc.Set("generation", json::Value(static_cast<unsigned long long>(generation)));
  // Qualified because the member Encode hides the free function of that name here.
  return skillstate::Encode(doc);
}

// generation_ itself stays, so repeated calls give the same number: a lock loaded at 4 is written
// as 5, a new one as 1.
std::string Lock::Encode() const { return Document(generation_ + 1); }

// An absent file is no error: the new lock has schema and scope set, no packages and an empty
// Raw().
Result<Lock> LoadLock(const std::string& root, std::string_view rel, std::string_view scope) {
  ZV_ASSIGN_OR_RETURN(Loaded loaded, Load(root, rel, kLockSchema));
  Lock lock;
  if (!loaded.obj) {
    lock.obj_.Set("schema", json::Value(kLockSchema));
    lock.obj_.Set("scope", json::Value(scope));
    return lock;
  }
  std::string path = FullPath(root, rel);
  Object obj = std::move(*loaded.obj);
  std::string found = obj.Str("scope");
  // Keeps a project's lock from being used as the global one or the reverse; a lock without a
  // scope is refused too.
  if (found != scope)
    return SchemaInvalid(path, fmt::format("records scope {}, want {}", strutil::Quote(found),
                                           strutil::Quote(scope)));
  // A missing generation reads as 0, as it does in the activation's own check of the lock on disk;
  // one that is present but malformed fails the load.
  if (const json::Value* g = obj.Get("generation")) {
    if (!ParseGeneration(*g, &lock.generation_)) return SchemaInvalid(path, "invalid generation");
  }
  // Read while obj is still whole, since it moves into the lock below.
  auto pkgs = obj.Objects("packages");
  if (!pkgs.ok()) return SchemaInvalid(path, pkgs.error().Message());
  lock.packages_ = std::move(pkgs).value();
  lock.obj_ = std::move(obj);
  // The bytes exactly as read; encoding the document again could give others, and a hash of the
  // old file has to match what is on disk.
  lock.raw_ = std::move(loaded.raw);
  return lock;
}

// ---- Projection receipts -------------------------------------------------

namespace {

// Receipt::Target reads these same member names back, so the two have to change together.
json::Value TargetValue(std::string_view runtime, std::string_view scope, std::string_view delivery,
                        std::string_view root, std::string_view resolved_root,
                        std::string_view identity) {
  json::Object t;
  t.Append("runtime", json::Value(runtime));
  t.Append("scope", json::Value(scope));
  t.Append("delivery", json::Value(delivery));
  t.Append("root", json::Value(root));
  t.Append("resolvedRoot", json::Value(resolved_root));
  t.Append("rootIdentity", json::Value(identity));
  return json::Value(std::move(t));
}

}  // namespace

ReceiptTarget Receipt::Target() const {
  ReceiptTarget t;
  const json::Value* v = obj_.Get("target");
  // A missing or malformed target gives empty strings, not an error.
  if (!v || !v->is_object()) return t;
  t.Runtime = v->GetString("runtime");
  t.Scope = v->GetString("scope");
  t.Delivery = v->GetString("delivery");
  t.Root = v->GetString("root");
  t.ResolvedRoot = v->GetString("resolvedRoot");
  t.RootIdentity = v->GetString("rootIdentity");
  return t;
}

// Only the stored alias is folded, so the caller passes a key already run through AliasKey: a
// stored "Foo" is found by "foo" but not by "Foo".
const Object* Receipt::Projection(std::string_view alias_key) const {
  for (const Object& p : projections_)
    if (AliasKey(p.Str("alias")) == alias_key) return &p;
  return nullptr;
}

// Does not compare the recorded target with the place the receipt was read from; Target() gives a
// caller the values to do so.
Result<std::optional<Receipt>> LoadReceipt(const std::string& root, std::string_view rel) {
  ZV_ASSIGN_OR_RETURN(Loaded loaded, Load(root, rel, kReceiptSchema));
  if (!loaded.obj) return std::optional<Receipt>();
  auto projections = loaded.obj->Objects("projections");
  if (!projections.ok()) return SchemaInvalid(FullPath(root, rel), projections.error().Message());
  Receipt r;
  r.obj_ = std::move(*loaded.obj);
  r.projections_ = std::move(projections).value();
  r.raw_ = std::move(loaded.raw);
  return std::optional<Receipt>(std::move(r));
}

std::vector<ReceiptFile> ProjectionFiles(const Object& projection) {
  std::vector<ReceiptFile> out;
  const json::Value* v = projection.Get("files");
  // An unreadable list looks the same as an empty one, and entries that are not objects are
  // skipped.
  if (!v || !v->is_array()) return out;
  for (const json::Value& f : v->as_array()) {
    if (!f.is_object()) continue;
    out.push_back({f.GetString("path"), f.GetString("mode"), f.GetString("sha256")});
  }
  return out;
}

std::vector<ReceiptOwner> ProjectionOwners(const Object& projection) {
  std::vector<ReceiptOwner> out;
  const json::Value* v = projection.Get("owners");
  if (!v || !v->is_array()) return out;
  for (const json::Value& o : v->as_array()) {
    if (!o.is_object()) continue;
    out.push_back({o.GetString("owner"), o.GetString("identity"), o.GetString("treeDigest")});
  }
  return out;
}

std::vector<ReceiptOwner> SortOwners(std::vector<ReceiptOwner> owners) {
  // The digest is not compared, so entries with equal owner and identity keep the order they came
  // in, and that order reaches the encoded bytes.
  std::stable_sort(owners.begin(), owners.end(), [](const ReceiptOwner& a, const ReceiptOwner& b) {
    if (a.Owner != b.Owner) return a.Owner < b.Owner;
    return a.Identity < b.Identity;
  });
  return owners;
}

// Files are written in the caller's order while owners are sorted, so a caller that wants stable
// bytes must pass files in a stable order.
Object NewProjection(std::string_view alias, std::string_view projection_digest,
                     std::string_view projection_version, std::string_view mode,
                     const std::vector<ReceiptFile>& files,
                     const std::vector<ReceiptOwner>& owners) {
  Object p;
  p.Set("alias", json::Value(alias));
  p.Set("projectionDigest", json::Value(projection_digest));
  p.Set("projectionVersion", json::Value(projection_version));
  p.Set("mode", json::Value(mode));
  json::Array fs;
  for (const ReceiptFile& f : files) {
    json::Object o;
    o.Append("path", json::Value(f.Path));
    o.Append("mode", json::Value(f.Mode));
    o.Append("sha256", json::Value(f.Sha256));
    fs.emplace_back(std::move(o));
  }
  p.Set("files", json::Value(std::move(fs)));
  json::Array os;
  for (const ReceiptOwner& o : SortOwners(owners)) {
    json::Object r;
    r.Append("owner", json::Value(o.Owner));
    r.Append("identity", json::Value(o.Identity));
    r.Append("treeDigest", json::Value(o.TreeDigest));
    os.emplace_back(std::move(r));
  }
  p.Set("owners", json::Value(std::move(os)));
  return p;
}

// The receipt only supplies the members to carry over, and its own projections are not read: the
// caller passes the complete new list, since whatever is left out is gone from the result. A null
// receipt starts an empty document.
std::string EncodeReceipt(const Receipt* receipt, const std::vector<Object>& projections,
                          std::string_view runtime, std::string_view scope,
                          std::string_view delivery, std::string_view root,
                          std::string_view resolved_root, std::string_view root_identity) {
  Object doc = receipt ? receipt->obj_.Clone() : Object();
  doc.Set("schema", json::Value(kReceiptSchema));
  doc.Set("target", TargetValue(runtime, scope, delivery, root, resolved_root, root_identity));
  std::vector<Object> sorted = projections;
  // Compares the alias bytes as written, not the AliasKey, so "B" sorts before "a".
  std::stable_sort(sorted.begin(), sorted.end(), [](const Object& a, const Object& b) {
    return a.Str("alias") < b.Str("alias");
  });
  doc.SetObjects("projections", sorted);
  return Encode(doc);
}

std::string ReceiptID(std::string_view runtime, std::string_view scope, std::string_view delivery,
                      std::string_view root_identity) {
  std::string joined;
  // The NUL after each field keeps the borders apart: without it "ab" with "c" and "a" with "bc"
  // would hash alike. The root enters by its identity alone, not by its path.
  joined.append(runtime).push_back('\0');
  joined.append(scope).push_back('\0');
  joined.append(delivery).push_back('\0');
  joined.append(root_identity);
  return SHA256Hex(joined);
}

std::string AliasKey(std::string_view alias) {
  std::string out(alias);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- Roots register ------------------------------------------------------

RootEntry DecodeEntry(const Object& entry) {
  RootEntry e;
  e.Root = entry.Str("root");
  e.ResolvedRoot = entry.Str("resolvedRoot");
  e.RootIdentity = entry.Str("rootIdentity");
  e.RegisteredAt = entry.Str("registeredAt");
  // A missing or malformed list leaves StateFiles empty, and entries that are not objects are
  // skipped.
  if (const json::Value* v = entry.Get("stateFiles"); v && v->is_array())
    for (const json::Value& f : v->as_array())
      if (f.is_object()) e.StateFiles.push_back({f.GetString("path"), f.GetString("sha256")});
  return e;
}

std::vector<RootEntry> Roots::Entries() const {
  std::vector<RootEntry> out;
  for (const Object& o : roots_) out.push_back(DecodeEntry(o));
  return out;
}

// Nullopt means that the root is not registered, an empty map that it is registered without state
// files. If a path is listed twice, the later hash wins.
std::optional<std::map<std::string, std::string>> Roots::StateHashes(
    std::string_view identity) const {
  for (const Object& o : roots_) {
    if (o.Str("rootIdentity") != identity) continue;
    std::map<std::string, std::string> out;
    for (const StateFile& f : DecodeEntry(o).StateFiles) out[f.Path] = f.Sha256;
    return out;
  }
  return std::nullopt;
}

// False for an unregistered root, an unlisted file and a differing hash alike. The lookup goes
// through StateKey, so ".zolvane/skill-state/skill-lock.json" is found under "skill-lock.json".
bool Roots::Trusted(std::string_view identity, std::string_view rel, std::string_view data) const {
  auto hashes = StateHashes(identity);
  if (!hashes) return false;
  auto it = hashes->find(StateKey(rel));
  return it != hashes->end() && it->second == SHA256Hex(data);
}

// Leaves the register in memory as it was and returns only the new bytes. state_files replaces the
// recorded list whole, so it has to name every file that should stay recorded, under the keys
// StateKey gives.
std::string Roots::WithEntry(std::string_view root, std::string_view resolved_root,
                             std::string_view identity, std::string_view registered_at,
                             const std::map<std::string, std::string>& state_files) const {
  Object doc = obj_.Clone();
  std::vector<Object> entries;
  std::optional<Object> previous;
  for (const Object& o : roots_) {
    if (o.Str("rootIdentity") == identity)
      previous = o;
    else
      entries.push_back(o);
  }
  Object entry;
  // Starting from the old entry also keeps members this code does not know; registered_at is used
  // only for a root seen for the first time.
  if (previous)
    entry = std::move(*previous);
  else
    entry.Set("registeredAt", json::Value(registered_at));
  entry.Set("root", json::Value(root));
  entry.Set("resolvedRoot", json::Value(resolved_root));
  entry.Set("rootIdentity", json::Value(identity));
  json::Array files;
  for (const auto& [path, sha] : state_files) {  // std::map: sorted by path
    json::Object f;
    f.Append("path", json::Value(path));
    f.Append("sha256", json::Value(sha));
    files.emplace_back(std::move(f));
  }
  entry.Set("stateFiles", json::Value(std::move(files)));
  entries.push_back(std::move(entry));
  std::stable_sort(entries.begin(), entries.end(), [](const Object& a, const Object& b) {
    return a.Str("rootIdentity") < b.Str("rootIdentity");
  });
  doc.SetObjects("roots", entries);
  doc.Set("schema", json::Value(kRootsSchema));
  return Encode(doc);
}

// An absent register is an empty one with just its schema set, so a first WithEntry works on it
// like any other.
Result<Roots> LoadRoots(const std::string& home) {
  ZV_ASSIGN_OR_RETURN(Loaded loaded, Load(home, kRootsPath, kRootsSchema));
  Roots r;
  if (!loaded.obj) {
    r.obj_.Set("schema", json::Value(kRootsSchema));
    return r;
  }
  auto roots = loaded.obj->Objects("roots");
  if (!roots.ok()) return SchemaInvalid(FullPath(home, kRootsPath), roots.error().Message());
  r.obj_ = std::move(*loaded.obj);
  r.roots_ = std::move(roots).value();
  r.raw_ = std::move(loaded.raw);
  return r;
}

std::string StateKey(std::string_view rel) {
  // The slash belongs to the prefix, so a sibling folder whose name merely starts the same is not
  // cut. Other paths, such as an already shortened key, come back unchanged.
  std::string prefix = std::string(kProjectStateDir) + "/";
  if (rel.starts_with(prefix)) rel.remove_prefix(prefix.size());
  return std::string(rel);
}

// ---- Plan digest ---------------------------------------------------------

std::string PlanDigest(const PlanBinding& binding) {
  // Packages and targets are sorted in copies, so the order in which a plan was put together does
  // not change its digest. Targets equal in runtime, root and alias keep their given order.
  std::vector<PlanPackage> pkgs = binding.Packages;
  std::stable_sort(pkgs.begin(), pkgs.end(), [](const PlanPackage& a, const PlanPackage& b) {
    if (a.Identity != b.Identity) return a.Identity < b.Identity;
    return a.TreeDigest < b.TreeDigest;
  });
  std::vector<PlanTarget> targets = binding.Targets;
  std::stable_sort(targets.begin(), targets.end(), [](const PlanTarget& a, const PlanTarget& b) {
    if (a.Runtime != b.Runtime) return a.Runtime < b.Runtime;
    if (a.Root != b.Root) return a.Root < b.Root;
    return a.Alias < b.Alias;
  });
  json::Object doc;
  // The members are hashed in the order they are appended, so reordering, renaming or adding one
  // changes the digest of an otherwise equal plan.
  doc.Append("schema", json::Value(kPlanSchema));
  doc.Append("operation", json::Value(binding.Operation));
  doc.Append("scope", json::Value(binding.Scope));
  // Generation and hash tie the digest to one state of the lock: the same operation planned
  // against a changed lock gets another digest.
  doc.Append("lockGeneration",
             json::Value(static_cast<unsigned long long>(binding.LockGeneration)));
  doc.Append("lockSha256", json::Value(binding.LockSha256));
  json::Array ps;
  for (const PlanPackage& p : pkgs) {
    json::Object o;
    o.Append("identity", json::Value(p.Identity));
    o.Append("treeDigest", json::Value(p.TreeDigest));
    ps.emplace_back(std::move(o));
  }
  doc.Append("packages", json::Value(std::move(ps)));
  json::Array ts;
  for (const PlanTarget& t : targets) {
    json::Object o;
    o.Append("runtime", json::Value(t.Runtime));
    o.Append("root", json::Value(t.Root));
    o.Append("rootIdentity", json::Value(t.RootIdentity));
    // Written only when true, so the digest of a target whose root exists is taken without this
    // member.
    if (t.RootAbsent) o.Append("rootAbsent", json::Value(true));
    o.Append("alias", json::Value(t.Alias));
    o.Append("action", json::Value(t.Action));
    o.Append("projectionDigest", json::Value(t.ProjectionDigest));
    ts.emplace_back(std::move(o));
  }
  doc.Append("targets", json::Value(std::move(ts)));
  return "sha256:" + SHA256Hex(json::Compact(json::Value(std::move(doc))));
}

}  // namespace zv::skillstate
