/*
 * Keeps the JSON index in which a kit records the files it wrote, and decides from it what a new
 * write may do. NewWritePolicy loads the kit's index and those of its sibling folders; prior holds
 * the state at the start, receipt the record updated during the run, and next the claims being
 * built. StageOwned collects the facts about one file and DecideOwned turns them into an outcome.
 * A write that may land gets a pending claim naming the earlier bytes, so a later run can
 * recognise an interruption, provided that claim was saved before the file was replaced.
 */
#include "adapters/writefamily/ownership.h"

#include <algorithm>

#include "adapters/framework/fsx.h"
#include "adapters/writefamily/exports.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::writefamily {
namespace {

using strutil::Quote;

bool LowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The value of an object member, names matched without regard to letter
// case; the last match in document order wins, as decoding assigns them in
// turn. A null value counts as absent. Formerly `member`.
const json::Value* FindMember(const json::Object& obj, std::string_view key) {
  // The key must be given in lower case, since only the document's names are lowered. A later null
  // also cancels an earlier value: "kit": "a" followed by "KIT": null counts as absent.
  const json::Value* found = nullptr;
  for (const auto& [k, v] : obj) {
    if (strutil::ToLower(k) == key) found = v.is_null() ? nullptr : &v;
  }
  return found;
}

Error TypeError(std::string_view field, const json::Value& v, std::string_view want) {
  return Error::New(fmt::format("json: cannot decode {} into field {} of type {}",
                                json::TypeName(v), field, want));
}

// An absent or null member leaves *out as it was, so the field's default survives; only a value of
// another type is an error.
Error ReadString(const json::Object& obj, std::string_view key, std::string* out) {
  const json::Value* v = FindMember(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(key, *v, "string");
  *out = v->as_string();
  return {};
}

Error ReadBool(const json::Object& obj, std::string_view key, bool* out) {
  const json::Value* v = FindMember(obj, key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return TypeError(key, *v, "bool");
  *out = v->as_bool();
  return {};
}

// Checks types only and ignores unknown members; whether the values make sense is left to
// CheckClaim.
Error DecodeClaim(const json::Value& v, OwnershipClaim* c) {
  if (!v.is_object()) return TypeError("claims", v, "object");
  const json::Object& o = v.as_object();
  if (Error e = ReadString(o, "path", &c->path)) return e;
  if (Error e = ReadString(o, "sha256", &c->sha256)) return e;
  if (Error e = ReadString(o, "kind", &c->kind)) return e;
  if (Error e = ReadString(o, "kit", &c->kit)) return e;
  if (Error e = ReadString(o, "class", &c->cls)) return e;
  if (Error e = ReadBool(o, "pending", &c->pending)) return e;
  if (Error e = ReadString(o, "previous_sha256", &c->previousSHA256)) return e;
  if (Error e = ReadBool(o, "previous_owned", &c->previousOwned)) return e;
  if (Error e = ReadString(o, "section_sha256", &c->sectionSHA256)) return e;
  if (Error e = ReadString(o, "separator", &c->separator)) return e;
  return {};
}

// Decodes the document; null stays null (*isNull).
Error DecodeIndex(const std::string& text, OwnershipIndex* idx, bool* isNull) {
  auto doc = json::Decode(text);
  if (!doc.ok()) return doc.error();
  *isNull = doc->is_null();
  if (*isNull) return {};
  if (!doc->is_object()) return TypeError("index", *doc, "object");
  const json::Object& o = doc->as_object();
  // Clears the default so that a document without a version ends with 0, which LoadOwnership
  // refuses.
  idx->version = 0;
  if (const json::Value* v = FindMember(o, "version")) {
    int64_t n = 0;
    if (!v->is_number() || !v->GetInt64(&n)) return TypeError("version", *v, "int");
    idx->version = static_cast<int>(n);
    // Catches a number that does not fit an int. With a 32-bit int, 4294967297 would be cut to 1
    // and pass as the supported version; the mismatch sets it to 0 instead.
    if (n != idx->version) idx->version = 0;
  }
  if (Error e = ReadString(o, "kit", &idx->kit)) return e;
  if (const json::Value* v = FindMember(o, "claims")) {
    if (!v->is_array()) return TypeError("claims", *v, "array");
    // Records that a list was present, even an empty one, so that EncodeOwnership can write it
    // back as a list and not as null.
    idx->claimsSet = true;
    for (const json::Value& cv : v->as_array()) {
      OwnershipClaim c;
      // A null element becomes an empty claim and not a decoding error; CheckClaim then refuses it
      // because it has no valid hash.
      if (cv.is_null()) {
        idx->claims.push_back(c);
        continue;
      }
      if (Error e = DecodeClaim(cv, &c)) return e;
      idx->claims.push_back(std::move(c));
    }
  }
  return {};
}

Error ValidateClaims(const Member& m, OwnershipIndex& idx, const std::string& kit) {
  const IndexRules rules = RulesOf(m);
  // One map serves the whole list, which is how CheckClaim notices two claims for the same path.
  // The claims are passed by reference because it also cleans their paths in place.
  std::map<std::string, std::string> seen;
  for (OwnershipClaim& c : idx.claims)
    if (Error e = CheckClaim(rules, c, kit, seen)) return e;
  return {};
}

json::Value ClaimJSON(const OwnershipClaim& c) {
  json::Object o;
  o.Append("path", c.path);
  o.Append("sha256", c.sha256);
  o.Append("kind", c.kind);
  o.Append("kit", c.kit);
  o.Append("class", c.cls);
  // From here on members are written only when set, so a settled claim carries no recovery
  // members; reading treats their absence as the default.
  if (c.pending) o.Append("pending", true);
  if (!c.previousSHA256.empty()) o.Append("previous_sha256", c.previousSHA256);
  if (c.previousOwned) o.Append("previous_owned", true);
  if (!c.sectionSHA256.empty()) o.Append("section_sha256", c.sectionSHA256);
  if (!c.separator.empty()) o.Append("separator", c.separator);
  return json::Value(std::move(o));
}

std::string EncodeIndexed(const json::Value& v) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.escape_line_separators = true;
  opts.trailing_newline = true;
  return json::Encode(v, opts);
}

// The sort is not stable, so claims with equal paths may change places.
void SortClaims(std::vector<OwnershipClaim>& claims) {
  std::sort(claims.begin(), claims.end(),
            [](const OwnershipClaim& a, const OwnershipClaim& b) { return a.path < b.path; });
}

// True when key is the hash from before an interrupted write and not the hash the write was to
// leave. For a pending claim from A to B it holds for A and not for B.
bool IsRecoveringEntry(const OwnershipClaim& c, const std::string& key) {
  return c.pending && c.previousSHA256 == key && c.sha256 != key;
}

// A recovering entry is not replaced, while other entries give way to the later one. If one
// sibling is pending from A to B and another is settled at A, the entry for A stays the pending
// one in whichever order they are read.
void EnterSibling(std::map<std::string, OwnershipClaim>& byHash, const std::string& key,
                  const OwnershipClaim& c) {
  auto it = byHash.find(key);
  if (it != byHash.end() && IsRecoveringEntry(it->second, key)) return;
  byHash[key] = c;
}

}  // namespace

OwnershipIndex FreshIndex(const std::string& kit) {
  OwnershipIndex idx;
  idx.kit = kit;
  return idx;
}

Result<OwnershipIndex> LoadOwnership(const Member& m, const std::string& root,
                                     const std::string& kit) {
  const std::string path = pathx::Join({root, m.OwnershipFileName()});
  // For an anchored member the flag lets a missing index through, to be handled after the read;
  // for the others it is false and refuses an index that is a link.
  if (Error e = ValidateLifecyclePath(m, root, path, m.AnchoredLifecycle)) return e;
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    // No index yet means that the kit has no claims here, which is a normal start and not an
    // error.
    if (fsutil::IsNotExist(data.error())) return FreshIndex(kit);
    return data.error();
  }
  OwnershipIndex idx;
  bool isNull = false;
  if (Error e = DecodeIndex(*data, &idx, &isNull))
    return Errorf("{}parse ownership index: {}", m.Prefix(), e);
  // The kit named in the document must match the one asked for, so an index copied into another
  // kit's folder is not taken over.
  if (isNull || idx.version != 1 || idx.kit != kit)
    return Error::New(m.Prefix() + "invalid ownership index for kit " + Quote(kit));
  if (Error e = ValidateClaims(m, idx, kit)) return e;
  return idx;
}

IndexRules RulesOf(const Member& m) {
  IndexRules r;
  r.prefix = m.Prefix();
  r.lowerCaseHashes = m.LowerCaseHashes;
  r.sectionHashes = m.SectionHashes;
  r.rulesBlocks = m.RulesBlocks;
  return r;
}

// Checks one claim and rewrites its path to the clean form, on which the lookups by path rely. The
// caller passes the same seen map for all claims of an index and an empty one for the next index.
Error CheckClaim(const IndexRules& r, OwnershipClaim& c, const std::string& kit,
                 std::map<std::string, std::string>& seen) {
  const std::string& p = r.prefix;
  auto validHash = [&](const std::string& h) {
    return r.lowerCaseHashes ? LowerHex64(h) : ValidSHA256(h);
  };
  const bool classAccepted = c.cls == kClassNative || c.cls == kClassSidecar ||
                             (r.rulesBlocks && c.cls == kClassRulesBlock);
  c.path = pathx::Clean(c.path);
  const std::string q = Quote(c.path);
  if (!pathx::IsAbs(c.path) || !validHash(c.sha256) || c.kind.empty() || c.kit != kit ||
      !classAccepted)
    return Error::New(p + "invalid ownership claim for " + q);
  // Earlier hash and earlier ownership describe an unfinished write, so they may appear only while
  // the claim is pending; SettleInReceipt clears them for this reason.
  if (!c.pending && (!c.previousSHA256.empty() || c.previousOwned))
    return Error::New(p + "finalized ownership claim retains recovery state for " + q);
  if (!c.previousSHA256.empty() && !validHash(c.previousSHA256))
    return Error::New(p + "invalid previous ownership hash for " + q);
  if (r.sectionHashes && !c.sectionSHA256.empty() &&
      (c.kind != "agents_md" || !LowerHex64(c.sectionSHA256)))
    return Error::New(p + "invalid AGENTS.md section hash for " + q);
  if (r.rulesBlocks && !c.separator.empty() &&
      (c.cls != kClassRulesBlock || (c.separator != "\n" && c.separator != "\n\n")))
    return Error::New(p + "invalid rules separator for " + q);
  // Earlier ownership without a hash would claim bytes that no one could recognise again.
  if (c.previousOwned && c.previousSHA256.empty())
    return Error::New(p + "previous ownership for " + q + " has no hash");
  // emplace keeps the first hash for a path. A repeated path with the same hash passes; with
  // another hash it is refused, as one file cannot match both.
  auto [it, fresh] = seen.emplace(c.path, c.sha256);
  if (!fresh && it->second != c.sha256)
    return Error::New(p + "conflicting ownership claims for " + q);
  return {};
}

// Sorts the caller's own list, so positions and pointers into index.claims no longer fit
// afterwards.
std::string EncodeOwnership(OwnershipIndex& index) {
  SortClaims(index.claims);
  return EncodeOwnership(IndexRules{}, index);
}

// Writes the claims in the order given, without sorting.
std::string EncodeOwnership(const IndexRules& r, const OwnershipIndex& index) {
  json::Object o;
  o.Append("version", index.version);
  o.Append("kit", index.kit);
  // An empty list is written as null when the rules ask for it or when no list was ever set, and
  // otherwise as an empty array.
  if (index.claims.empty() && (r.emptyClaimsNull || !index.claimsSet)) {
    o.Append("claims", json::Value());
  } else {
    json::Array arr;
    for (const OwnershipClaim& c : index.claims) arr.push_back(ClaimJSON(c));
    o.Append("claims", json::Value(std::move(arr)));
  }
  return EncodeIndexed(json::Value(std::move(o)));
}

Error SaveOwnership(const ctx::Context& ctx, const Member& m, const std::string& root,
                    OwnershipIndex& index) {
  std::string bytes;
  if (m.RulesBlocks) {
    // Rules-block claims keep the list's order for their position lookups.
    OwnershipIndex copy = index;
    // The overload that sorts works on the copy: the file comes out in path order while the list
    // in memory keeps its own.
    bytes = EncodeOwnership(copy);
  } else {
    bytes = EncodeOwnership(index);
  }
  return WriteLifecycleFile(ctx, m, root, pathx::Join({root, m.OwnershipFileName()}), bytes,
                            kFileMode);
}

ClaimTable ClaimMap(const OwnershipIndex& index) {
  ClaimTable t;
  // With repeated paths the last claim wins here, whereas FindClaim and ReceiptClaim return the
  // first.
  for (const OwnershipClaim& c : index.claims) t[pathx::Clean(c.path)] = c;
  return t;
}

// Searches byKit, which LoadSiblingClaims fills for members without StrictClaims; Lookup and
// Recovering use byPath, which it fills for strict ones. Pending claims do not count, as their
// write may not have landed.
bool SiblingClaims::Has(const std::string& path, const std::string& hash) const {
  const std::string p = pathx::Clean(path);
  for (const auto& [kit, table] : byKit) {
    auto it = table.find(p);
    if (it != table.end() && !it->second.pending && it->second.sha256 == hash) return true;
  }
  return false;
}

// The pointer leads into byPath and holds as long as that entry stays in place.
const OwnershipClaim* SiblingClaims::Lookup(const std::string& path,
                                            const std::string& hash) const {
  auto it = byPath.find(pathx::Clean(path));
  if (it == byPath.end()) return nullptr;
  auto h = it->second.find(hash);
  return h == it->second.end() ? nullptr : &h->second;
}

bool SiblingClaims::Recovering(const std::string& path, const std::string& hash) const {
  const OwnershipClaim* c = Lookup(path, hash);
  return c != nullptr && IsRecoveringEntry(*c, hash);
}

// Siblings are the folders next to root, each named after its kit: for root "/p/a" the folder
// "/p/b" is read as the index of kit "b". A folder without an index yields no claims.
Result<SiblingClaims> LoadSiblingClaims(const Member& m, const std::string& root) {
  SiblingClaims out;
  const std::string croot = pathx::Clean(root);
  const std::string parent = pathx::Dir(croot);
  const std::string own = pathx::Base(croot);
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Dir(parent), parent, false))
    return Errorf("{}unsafe sibling lifecycle root: {}", m.Prefix(), e);
  auto entries = framework::ReadDirSorted(parent);
  if (!entries.ok()) {
    // Without a parent folder there can be no siblings, so the empty result is correct.
    if (fsutil::IsNotExist(entries.error())) return out;
    return entries.error();
  }
  for (const framework::DirEntry& e : *entries) {
    if (!e.is_dir || e.name == own) continue;
    // A strict member skips names that cannot be a kit's folder, since reading them could turn a
    // stray folder into an error that blocks the write.
    if (m.StrictClaims && !SafeLeafName(e.name)) continue;
    const std::string sroot = pathx::Join({parent, e.name});
    auto idx = LoadOwnership(m, sroot, e.name);
    if (!m.StrictClaims) {
      if (!idx.ok()) continue;
      out.byKit[e.name] = ClaimMap(*idx);
      continue;
    }
    // For a strict member one unreadable index stops the load: its claims are unknown, and going
    // on could overwrite a sibling's file.
    if (!idx.ok())
      return Errorf("{}sibling {} ownership: {}", m.Prefix(), Quote(e.name), idx.error());
    for (const OwnershipClaim& c : idx->claims) {
      if (c.cls == kClassSidecar) {
        // A sidecar must lie in the sibling's own folder, hence the check against sroot; native
        // claims are checked in NewWritePolicy, which knows the native root.
        if (Error ve = ValidateLifecyclePath(m, sroot, c.path, true))
          return Errorf("{}unsafe sibling sidecar claim: {}", m.Prefix(), ve);
      }
      auto& byHash = out.byPath[pathx::Clean(c.path)];
      EnterSibling(byHash, c.sha256, c);
      // An interrupted write may have left either version, so the claim is entered under both
      // hashes. Pending from A to B with A owned, the file is recognised as the sibling's whether
      // it holds A or B.
      if (c.pending && c.previousOwned && !c.previousSHA256.empty())
        EnterSibling(byHash, c.previousSHA256, c);
    }
  }
  return out;
}

bool ValidSHA256(const std::string& s) { return LowerHex64(strutil::ToLower(s)); }

// Replaces the first claim for the path where it stands, which keeps the list's order, and appends
// otherwise.
void SetOwnershipClaim(OwnershipIndex& index, const OwnershipClaim& claim) {
  const std::string p = pathx::Clean(claim.path);
  for (OwnershipClaim& c : index.claims) {
    if (pathx::Clean(c.path) == p) {
      c = claim;
      return;
    }
  }
  index.Append(claim);
}

// The pointer leads into index.claims, so appending or sorting can leave it pointing at nothing or
// at another claim.
const OwnershipClaim* FindClaim(const OwnershipIndex& index, const std::string& path) {
  const std::string p = pathx::Clean(path);
  for (const OwnershipClaim& c : index.claims)
    if (pathx::Clean(c.path) == p) return &c;
  return nullptr;
}

const std::string& WritePolicy::KitName() const {
  // The function returns a reference, so the empty name needs storage that outlives the call.
  static const std::string empty;
  return req.Kit ? req.Kit->Name : empty;
}

void WritePolicy::Preserve(const std::string& path, std::string warning) {
  preserved.push_back(pathx::Clean(path));
  warnings.push_back(std::move(warning));
}

Error WritePolicy::StageReceipt(const ctx::Context& ctx, const OwnershipClaim& claim) {
  // The claim is merged before the save, so after a failed save the receipt in memory is ahead of
  // the file.
  MergeIntoReceipt(claim);
  return SaveReceipt(ctx);
}

// Every receipt path is clean (loading cleans them, and claims are made for
// cleaned destinations), so the text is the key. The positions are rebuilt
// after a save has sorted the list; a look-up costs no scan of the receipt.
OwnershipClaim* WritePolicy::ReceiptClaim(const std::string& path) {
  // A changed length reveals claims added elsewhere, but a reordering keeps the length and goes
  // unnoticed; SaveReceipt therefore resets the mark itself. The returned pointer holds until the
  // next append or save.
  if (receiptAtSize != receipt.claims.size()) {
    receiptAt.clear();
    receiptAtSize = receipt.claims.size();
    // The first claim for a path is the one a look-up finds.
    for (size_t i = receipt.claims.size(); i-- > 0;) receiptAt[receipt.claims[i].path] = i;
  }
  auto it = receiptAt.find(path);
  return it == receiptAt.end() ? nullptr : &receipt.claims[it->second];
}

void WritePolicy::MergeIntoReceipt(const OwnershipClaim& claim) {
  if (OwnershipClaim* c = ReceiptClaim(claim.path)) {
    *c = claim;
    return;
  }
  receipt.Append(claim);
  // ReceiptClaim has just brought the positions up to date, so one new entry is enough: with three
  // claims before, the new one is at position 3 and the recorded size becomes 4.
  receiptAt[claim.path] = receipt.claims.size() - 1;
  receiptAtSize = receipt.claims.size();
}

Error WritePolicy::SaveReceipt(const ctx::Context& ctx) {
  Error e = SaveOwnership(ctx, member, lifecycle, receipt);
  // Done even when the save failed, because the sorting comes before the write.
  receiptAtSize = kUnindexed;  // the save may have sorted the claims
  return e;
}

// Changes only the receipt in memory; the settled state reaches the disk with the next
// SaveReceipt.
void WritePolicy::SettleInReceipt(const OwnershipClaim& claim) {
  OwnershipClaim settled = claim;
  settled.pending = false;
  settled.previousSHA256.clear();
  settled.previousOwned = false;
  MergeIntoReceipt(settled);
}

Error ValidateIndexedNativePath(const std::string& nativeRoot, const std::string& base,
                                const std::string& path) {
  const std::string p = pathx::Clean(path);
  const std::string root = pathx::Clean(nativeRoot);
  if (!pathx::IsAbs(p) || !fsutil::IsUnderBase(root, p))
    return Error::New("indexed native path " + Quote(p) + " escapes " + Quote(root));
  // Two different limits apply: the path must lie below nativeRoot, while the search for links
  // starts higher up, at base.
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(base), p, false))
    return Errorf("indexed native path {} is unsafe: {}", Quote(p), e);
  return {};
}

Result<WritePolicy> NewWritePolicy(const Member& m, const std::string& lifecycle,
                                   const std::string& base, const std::string& nativeRoot,
                                   const framework::EmitRequest& req,
                                   const ClaimPathCheck& rulesBlockCheck) {
  const std::string kit = req.Kit ? req.Kit->Name : std::string();
  auto loaded = LoadOwnership(m, lifecycle, kit);
  if (!loaded.ok()) return loaded.error();
  auto siblings = LoadSiblingClaims(m, lifecycle);
  if (!siblings.ok()) return siblings.error();
  // Strict members have the recorded paths checked up front, so a claim that points outside its
  // place stops the run before a policy exists. The others skip this whole block.
  if (m.StrictClaims) {
    for (const OwnershipClaim& c : loaded->claims) {
      Error e;
      if (c.cls == kClassSidecar) {
        e = ValidateLifecyclePath(m, lifecycle, c.path, true);
      } else if (c.cls == kClassRulesBlock) {
        // Without a check from the caller, rules-block claims pass as they are.
        if (rulesBlockCheck) e = rulesBlockCheck(c);
      } else {
        e = ValidateIndexedNativePath(nativeRoot, base, c.path);
      }
      if (e) return Errorf("{}prior ownership claim: {}", m.Prefix(), e);
    }
    for (const auto& [path, byHash] : siblings->byPath) {
      for (const auto& [hash, c] : byHash) {
        // Sibling sidecars were already checked against their own folders while loading, so only
        // native claims remain to be tested here.
        if (c.cls != kClassNative) continue;
        if (Error e = ValidateIndexedNativePath(nativeRoot, base, c.path))
          return Errorf("{}sibling ownership claim: {}", m.Prefix(), e);
      }
    }
  }
  WritePolicy wp;
  wp.member = m;
  wp.req = req;
  wp.lifecycle = pathx::Clean(lifecycle);
  // prior is copied from the loaded index before the index is moved into receipt below; the other
  // order would leave prior empty.
  wp.prior = ClaimMap(*loaded);
  wp.siblings = std::move(siblings).value();
  wp.receipt = std::move(loaded).value();
  wp.next = FreshIndex(kit);
  return wp;
}

Result<std::vector<std::string>> WriteNativeOwnershipIndexes(const ctx::Context& ctx,
                                                             const Member& m,
                                                             const std::string& root,
                                                             const OwnershipIndex& index) {
  std::vector<std::string> paths;
  std::map<std::string, std::string> hashes;
  for (const OwnershipClaim& c : index.claims) {
    // A pending claim is left out because its file may not hold the recorded hash yet.
    if (c.cls != kClassNative || c.pending) continue;
    if (m.AgentsMdSections && c.kind == "agents_md") continue;
    const std::string p = pathx::Clean(c.path);
    paths.push_back(p);
    hashes[p] = c.sha256;
  }
  std::sort(paths.begin(), paths.end());
  json::Array arr;
  for (const std::string& p : paths) arr.emplace_back(p);
  json::Object obj;
  for (const auto& [p, h] : hashes) obj.Append(p, h);
  const std::string pathsFile = pathx::Join({root, ".zolvane", "native-skill-paths.json"});
  const std::string hashesFile = pathx::Join({root, ".zolvane", "native-skill-hashes.json"});
  // The two files are written one after the other, so an error at the second leaves a new path
  // list beside the earlier hashes.
  if (Error e =
          WriteLifecycleFile(ctx, m, root, pathsFile, EncodeIndexed(json::Value(arr)), kFileMode))
    return Errorf("{}write native ownership index: {}", m.Prefix(), e);
  if (Error e = WriteLifecycleFile(ctx, m, root, hashesFile,
                                   EncodeIndexed(json::Value(std::move(obj))), kFileMode))
    return Errorf("{}write native ownership index: {}", m.Prefix(), e);
  return std::vector<std::string>{pathsFile, hashesFile};
}

// A missing file, a folder or a link gives false, not an error; errors are kept for a failing look
// or read.
Result<bool> RegularFileHasHash(const std::string& path, const std::string& hash) {
  auto look = fsutil::Lstat(path);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) return false;
    return look.error();
  }
  if (!look->IsRegular()) return false;
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return data.error();
  return HashBytes(*data) == hash;
}

// Returns the first claimed path whose file still holds the recorded hash, or an empty string if
// there is none. A file edited since does not count, while a pending claim does once its new bytes
// are in place.
Result<std::string> LiveOwnedFile(const Member& m, const std::string& root,
                                  const std::string& kit) {
  auto idx = LoadOwnership(m, root, kit);
  if (!idx.ok()) return Errorf("read ownership index: {}", idx.error());
  for (const OwnershipClaim& c : idx->claims) {
    if (m.AgentsMdSections && c.kind == "agents_md") continue;
    if (m.RulesBlocks && c.cls == kClassRulesBlock) continue;
    auto live = RegularFileHasHash(c.path, c.sha256);
    if (!live.ok()) return Errorf("inspect claimed file {}: {}", Quote(c.path), live.error());
    if (*live) return c.path;
  }
  return std::string();
}

// Works on the given facts alone and touches no file. The order of the tests matters: identical
// bytes come first, then a sibling's claim, then what the kit may not replace without force, and
// what passes them all lands.
OwnedDecision DecideOwned(const OwnedFacts& f) {
  using O = OwnedOutcome;
  const std::optional<PriorState>& p = f.prior;
  const bool exists = f.exists;
  const std::string_view h = f.current;
  const bool pending = p && p->pending;

  // The new bytes arrived but the claim was never settled, so the file counts as the kit's own.
  const bool landed = pending && exists && h == p->sha256;
  // The file is in a state the interrupted write explains. For a pending claim from A to B that is
  // A or B; with no earlier hash it is B or no file. Other content C was put there by someone
  // else.
  const bool recoverable =
      landed || (pending && ((exists && h == p->previousSHA256) ||
                             (!exists && p->previousSHA256.empty())));
  const bool unchangedOwn = p && !p->pending && exists && h == p->sha256;
  // An interrupted --force write over a file the kit did not own, which
  // never replaced it.
  const bool unownedBack = !f.sharedSection && pending && !p->previousOwned &&
                           !p->previousSHA256.empty() && exists && h == p->previousSHA256 &&
                           h != p->sha256;
  // Whether the kit itself has a right to the present bytes. An interrupted write back at its
  // earlier bytes counts only if those were already owned.
  const bool coOwned =
      p && (unchangedOwn || f.ownedDespiteDrift || landed || (recoverable && p->previousOwned));
  const bool siblingHeld = exists && !f.sharedSection && f.siblingHeld;
  auto keep = [](O o, bool keepPrior = false, bool released = false) {
    OwnedDecision d;
    d.outcome = o;
    d.keepPrior = keepPrior;
    d.released = released;
    return d;
  };

  // Nothing needs writing, so the remaining question is whether the kit may claim the file. Equal
  // bytes alone do not give it that right; a prior claim, a shared section or a sibling's claim
  // does.
  if (exists && h == f.wanted) {
    // The interrupted write never replaced the unowned file, so the old pending claim is released
    // even though the bytes now match what is wanted.
    if (unownedBack) return keep(O::kIdenticalUnowned, false, true);
    // A sibling's bytes: the kit shares its claim.
    if (p || f.sharedSection || siblingHeld) return keep(O::kIdentical);
    return keep(O::kIdenticalUnowned);
  }
  // A file both kits claim is updated like the kit's own, unless the
  // sibling's write over it was interrupted.
  const bool shared = siblingHeld && coOwned && !f.siblingRecovering;
  if (siblingHeld && !shared) {
    // Force does not override a sibling. A kit with a right to the file, or with force, gets a
    // warning and keeps its prior claim if it has one; any other kit simply defers.
    if (coOwned || f.authorized) return keep(O::kSiblingKept, p.has_value());
    return keep(O::kDeferred);
  }
  if (unownedBack && !f.authorized) return keep(O::kInterruptedUnowned, false, true);
  if (!f.sharedSection && exists && !recoverable && !f.ownedDespiteDrift && !f.authorized) {
    if (!p) return keep(O::kUnowned);
    // The prior claim is kept so that the kit's record of the file survives the refusal. An
    // unpending claim whose hash still matches falls through and may land.
    if (p->pending || h != p->sha256) return keep(O::kModified, true);
  }
  // Reached mainly when the file is gone although an earlier hash says there was one: pending from
  // A to B with no file left fits neither state, so the write is held back.
  if (!f.sharedSection && pending && !recoverable && !f.authorized)
    return keep(O::kRecoveryGone, true);

  OwnedDecision d;
  // What lies there now becomes the earlier state of the new write; an empty hash means that there
  // was no file.
  d.previousSHA256 = exists ? std::string(h) : std::string();
  d.previousOwned = unchangedOwn || (p && f.ownedDespiteDrift);
  // A landed write closes the old chain: pending from A to B with B on disk, the next write to C
  // records B as its earlier, owned bytes.
  if (landed) {
    d.previousOwned = true;
  } else if (recoverable) {
    // The first pre-image of an interrupted chain of writes stays on record.
    d.previousSHA256 = std::string(p->previousSHA256);
    // If A was unowned and the write to B never landed, an authorized write to C still records A
    // as unowned; calling it owned would make a foreign file the kit's.
    d.previousOwned = p->previousOwned;
  }
  return d;
}

namespace {

// Fills in the first {kind} and the first {rel}, whose lengths are the 6 and 5 below; a text
// without them stays unchanged.
std::string Worded(const std::string& text, const std::string& kind, const std::string& qrel) {
  std::string out = text;
  if (size_t at = out.find("{kind}"); at != std::string::npos) out.replace(at, 6, kind);
  if (size_t at = out.find("{rel}"); at != std::string::npos) out.replace(at, 5, qrel);
  return out;
}

}  // namespace

std::string OwnedMessage(OwnedOutcome outcome, const std::string& prefix, const std::string& kind,
                         const std::string& qrel, const StageWording& wording) {
  const std::string what = kind + " " + qrel;
  switch (outcome) {
    case OwnedOutcome::kIdenticalUnowned:
      return prefix + "preserving identical unowned " + what +
             "; identical bytes do not establish ownership";
    case OwnedOutcome::kSiblingKept:
      return prefix + "preserving sibling-owned " + what;
    case OwnedOutcome::kDeferred:
      return prefix + "deferring to sibling-owned " + what +
             "; it updates when the owning kit refreshes";
    case OwnedOutcome::kInterruptedUnowned:
      return prefix + "preserving " + Worded(wording.interruptedUnowned, kind, qrel);
    case OwnedOutcome::kUnowned:
      return prefix + "preserving unowned " + what + "; snapshot-authorized --force is required";
    case OwnedOutcome::kModified:
      return prefix + "preserving modified " + what + "; snapshot-authorized --force is required";
    case OwnedOutcome::kRecoveryGone:
      return prefix + "preserving " + what +
             " because interrupted-mutation recovery bytes no longer match";
    // Neither outcome leaves anything to report, so the message is empty.
    case OwnedOutcome::kLand:
    case OwnedOutcome::kIdentical:
      break;
  }
  return std::string();
}

// Returns true when the caller is to write the file, with *pending filled in as the claim to
// record first. On false *pending is untouched, and the outcome has been entered in the policy's
// lists in memory.
bool StageOwned(WritePolicy& wp, const OwnershipClaim& claim, const OwnedLook& look,
                const std::string& kind, const std::string& rel, bool sharedSection,
                const StageWording& wording, OwnershipClaim* pending) {
  const OwnershipClaim* p = look.prior;
  OwnedFacts f;
  if (p != nullptr)
    f.prior = PriorState{p->pending, p->sha256, p->previousSHA256, p->previousOwned};
  f.exists = look.exists;
  f.current = look.current;
  f.wanted = claim.sha256;
  f.sharedSection = sharedSection;
  f.siblingHeld = look.siblingHeld;
  f.siblingRecovering = look.siblingRecovering;
  // Force by itself is not enough; the request must also carry the authorization.
  f.authorized = wp.req.Force && wp.req.DestructiveForceAuthorized;
  const OwnedDecision d = DecideOwned(f);
  const std::string& dest = claim.path;

  switch (d.outcome) {
    case OwnedOutcome::kLand:
      *pending = claim;
      // The final claim turned into a recoverable one: it names the new hash and, next to it, the
      // bytes being replaced and whether they were the kit's.
      pending->pending = true;
      pending->previousSHA256 = d.previousSHA256;
      pending->previousOwned = d.previousOwned;
      return true;
    case OwnedOutcome::kIdentical:
      // The bytes are already right, so an interrupted write is closed in the receipt without
      // writing the file again.
      if (p != nullptr && p->pending) wp.SettleInReceipt(claim);
      wp.next.Append(claim);
      // A shared section is part of a file the kit does not own as a whole, so that file is not
      // listed as native.
      if (claim.cls == kClassNative && !sharedSection) wp.native.push_back(claim.path);
      return false;
    // Waiting for the sibling is expected, so it becomes a notice and not a warning, and next gets
    // no claim.
    case OwnedOutcome::kDeferred:
      wp.notices.push_back(
          OwnedMessage(d.outcome, wp.member.Prefix(), kind, strutil::Quote(rel), wording));
      return false;
    default:
      break;
  }
  if (d.released) wp.released.insert(dest);
  // p cannot be null here: DecideOwned sets keepPrior only in cases where a prior claim exists.
  if (d.keepPrior) wp.next.Append(*p);
  wp.Preserve(dest, OwnedMessage(d.outcome, wp.member.Prefix(), kind, strutil::Quote(rel), wording));
  return false;
}

}  // namespace zv::writefamily
