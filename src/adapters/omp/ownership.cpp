/*
 * Loads, converts and saves a kit's ownership index, and gathers the indexes of the kits beside
 * it. LoadIndex does the strict reading for both: a kit's own load passes its errors on, while the
 * sibling load skips an index that fails. OMP's claims and the write family's claims hold the same
 * members under different names, so data is converted on the way in and again before encoding.
 * Saving goes through the guarded lifecycle writer, so observers hear of the index file too.
 */
#include "adapters/omp/ownership.h"

#include <algorithm>
#include <system_error>

#include "adapters/omp/guards.h"
#include "adapters/omp/roots.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::omp {
namespace {

using strutil::Quote;

// OMP's index is the write family's document under OMP's rules: hashes in
// lower case, AGENTS.md section hashes, no claims written as null.
const writefamily::IndexRules& Rules() {
  // Shared by the claim checks on load and by the encoder, so both sides follow one set of rules.
  static const writefamily::IndexRules r{.prefix = "omp: ",
                                         .lowerCaseHashes = true,
                                         .sectionHashes = true,
                                         .emptyClaimsNull = true};
  return r;
}

// An absent or null member reads as empty and leaves ok alone; a wrong type clears it. Since ok is
// never set back to true, a caller can read many members and test it once.
std::string Str(const json::Value& obj, std::string_view key, bool* ok) {
  const json::Value* v = obj.Get(key);
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) {
    *ok = false;
    return "";
  }
  return v->as_string();
}

bool Boolean(const json::Value& obj, std::string_view key, bool* ok) {
  const json::Value* v = obj.Get(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) {
    *ok = false;
    return false;
  }
  return v->as_bool();
}

Error InvalidIndex(const std::string& kit) {
  return Errorf("omp: invalid ownership index for kit {}", Quote(kit));
}

// Initialises by position, so the order must match the fields of OwnershipClaim. The first five
// are all strings, and swapping two would still compile.
OwnershipClaim FromFamily(writefamily::OwnershipClaim&& c) {
  return {std::move(c.path),           std::move(c.sha256), std::move(c.kind),
          std::move(c.kit),            std::move(c.cls),    c.pending,
          std::move(c.previousSHA256), c.previousOwned,     std::move(c.sectionSHA256)};
}

// Copies instead of moving, because encoding must leave the caller's index intact.
writefamily::OwnershipClaim ToFamily(const OwnershipClaim& c) {
  return {.path = c.Path,
          .sha256 = c.SHA256,
          .kind = c.Kind,
          .kit = c.Kit,
          .cls = c.Class,
          .pending = c.Pending,
          .previousSHA256 = c.PreviousSHA256,
          .previousOwned = c.PreviousOwned,
          .sectionSHA256 = c.SectionSHA256};
}

// Reads <lifecycle>/omp-ownership.json: members by their exact names, each
// claim checked by the family's rules as it is read.
Result<writefamily::OwnershipIndex> LoadIndex(const std::string& lifecycle,
                                              const std::string& kit) {
  std::string path = pathx::Join({lifecycle, kOwnershipFile});
  if (Error e = ValidateLifecyclePath(lifecycle, path)) return e;
  writefamily::OwnershipIndex index = writefamily::FreshIndex(kit);
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    // Only a missing file counts as a fresh index. Another read failure is returned, so that
    // existing claims are not mistaken for none.
    if (fsutil::IsNotExist(data.error())) return index;
    return data.error();
  }
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("omp: parse ownership index: {}", doc.error());
  if (!doc->is_object()) {
    // A document of plain null is reported as an invalid index, whereas another non-object such as
    // [] gives a parse error naming its type.
    if (doc->is_null()) return InvalidIndex(kit);
    return Errorf("omp: parse ownership index: json: cannot read {} as an ownership index",
                  json::TypeName(*doc));
  }
  int64_t version = 0;
  const json::Value* v = doc->Get("version");
  // A missing version, one that is not an integer, and a 2 are all refused alike.
  if (v == nullptr || !v->GetInt64(&version) || version != 1) return InvalidIndex(kit);
  const json::Value* k = doc->Get("kit");
  // The kit recorded inside must match the one asked for, so an index copied from another kit's
  // folder is not accepted.
  if (k == nullptr || !k->is_string() || k->as_string() != kit) return InvalidIndex(kit);
  const json::Value* claims = doc->Get("claims");
  if (claims != nullptr && !claims->is_null() && !claims->is_array())
    return Errorf("omp: parse ownership index: json: claims must be an array");
  // Lives across the whole loop so that CheckClaim can judge a claim against the ones before it.
  std::map<std::string, std::string> seen;
  if (claims != nullptr && claims->is_array()) {
    for (const json::Value& cv : claims->as_array()) {
      if (!cv.is_object())
        return Errorf("omp: parse ownership index: json: a claim must be an object");
      bool ok = true;
      writefamily::OwnershipClaim c;
      c.path = Str(cv, "path", &ok);
      c.sha256 = Str(cv, "sha256", &ok);
      c.kind = Str(cv, "kind", &ok);
      c.kit = Str(cv, "kit", &ok);
      c.cls = Str(cv, "class", &ok);
      c.pending = Boolean(cv, "pending", &ok);
      c.previousSHA256 = Str(cv, "previous_sha256", &ok);
      c.previousOwned = Boolean(cv, "previous_owned", &ok);
      c.sectionSHA256 = Str(cv, "section_sha256", &ok);
      if (!ok) return Errorf("omp: parse ownership index: json: a claim member has the wrong type");
      // One bad claim fails the whole load, so callers never work from a partial index. The check
      // comes before Append, which takes the claim's contents away.
      if (Error e = writefamily::CheckClaim(Rules(), c, kit, seen)) return e;
      index.Append(std::move(c));
    }
  }
  return index;
}

}  // namespace

ClaimMap ClaimMapOf(const OwnershipIndex& index) {
  ClaimMap out;
  for (const OwnershipClaim& c : index.Claims) out[pathx::Clean(c.Path)] = c;
  return out;
}

Result<OwnershipIndex> LoadOwnership(const std::string& lifecycle, const std::string& kit) {
  auto loaded = LoadIndex(lifecycle, kit);
  if (!loaded.ok()) return loaded.error();
  OwnershipIndex index;
  // Version keeps its default of 1, the only value LoadIndex lets through.
  index.Kit = kit;
  index.Claims.reserve(loaded->claims.size());
  for (writefamily::OwnershipClaim& c : loaded->claims) index.Claims.push_back(FromFamily(std::move(c)));
  return index;
}

std::string EncodeOwnership(const OwnershipIndex& index) {
  writefamily::OwnershipIndex doc = writefamily::FreshIndex(index.Kit);
  // Carries the caller's version over the fresh document's own. Claims are written in the order
  // given, as sorting is left to SaveOwnership.
  doc.version = index.Version;
  doc.claims.reserve(index.Claims.size());
  for (const OwnershipClaim& c : index.Claims) doc.claims.push_back(ToFamily(c));
  return writefamily::EncodeOwnership(Rules(), doc);
}

Error SaveOwnership(const ctx::Context& ctx, const std::string& lifecycle, OwnershipIndex& index) {
  // Sorts the caller's index in place, so positions or references into Claims taken before the
  // call no longer point at the same claims.
  std::sort(index.Claims.begin(), index.Claims.end(),
            [](const OwnershipClaim& a, const OwnershipClaim& b) { return a.Path < b.Path; });
  return WriteLifecycleFile(ctx, lifecycle, pathx::Join({lifecycle, kOwnershipFile}),
                            EncodeOwnership(index), 0600);
}

Result<SiblingClaims> LoadSiblingClaims(const std::string& lifecycle) {
  std::string own = pathx::Clean(lifecycle);
  std::string parent = pathx::Dir(own);
  // The parent folder is about to be listed, so it must not itself be a link. This failure is
  // returned, unlike a fault in a single sibling.
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Dir(parent), parent, false))
    return Errorf("omp: unsafe sibling lifecycle root: {}", e);
  SiblingClaims out;
  auto names = fsutil::ListDirNames(parent, {.by_name = true});
  if (!names.ok()) {
    if (fsutil::IsNotExist(names.error())) return out;
    return Errorf("omp: list sibling lifecycle roots {}: {}", Quote(parent),
                  std::generic_category().message(fsutil::ErrnoOf(names.error())));
  }
  for (const std::string& name : *names) {
    if (name == pathx::Base(own)) continue;
    // The folder name doubles as the kit name. For a folder "b" the index must say kit "b",
    // otherwise it is skipped like an unreadable one. A folder without an index file loads as
    // fresh and gets an entry with no claims.
    auto index = LoadIndex(pathx::Join({parent, name}), name);
    if (!index.ok()) continue;
    out.byKit[name] = writefamily::ClaimMap(*index);
  }
  return out;
}

}  // namespace zv::omp
