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

std::string str(const json::Value& obj, std::string_view key, bool* ok) {
  const json::Value* v = obj.Get(key);
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) {
    *ok = false;
    return "";
  }
  return v->as_string();
}

bool boolean(const json::Value& obj, std::string_view key, bool* ok) {
  const json::Value* v = obj.Get(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) {
    *ok = false;
    return false;
  }
  return v->as_bool();
}

Error invalidIndex(const std::string& kit) {
  return Errorf("omp: invalid ownership index for kit {}", Quote(kit));
}

}  // namespace

bool IsDigest(const std::string& s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ClaimMap ClaimMapOf(const OwnershipIndex& index) {
  ClaimMap out;
  for (const OwnershipClaim& c : index.Claims) out[pathx::Clean(c.Path)] = c;
  return out;
}

Result<OwnershipIndex> LoadOwnership(const std::string& lifecycle, const std::string& kit) {
  std::string path = pathx::Join({lifecycle, kOwnershipFile});
  if (Error e = ValidateLifecyclePath(lifecycle, path)) return e;
  OwnershipIndex index;
  index.Kit = kit;
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return index;
    return data.error();
  }
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("omp: parse ownership index: {}", doc.error());
  if (!doc->is_object()) {
    if (doc->is_null()) return invalidIndex(kit);
    return Errorf("omp: parse ownership index: json: cannot read {} as an ownership index",
                  json::TypeName(*doc));
  }
  int64_t version = 0;
  const json::Value* v = doc->Get("version");
  if (v == nullptr || !v->GetInt64(&version) || version != 1) return invalidIndex(kit);
  const json::Value* k = doc->Get("kit");
  if (k == nullptr || !k->is_string() || k->as_string() != kit) return invalidIndex(kit);
  const json::Value* claims = doc->Get("claims");
  if (claims != nullptr && !claims->is_null() && !claims->is_array())
    return Errorf("omp: parse ownership index: json: claims must be an array");
  std::map<std::string, std::string> seen;
  if (claims != nullptr && claims->is_array()) {
    for (const json::Value& cv : claims->as_array()) {
      if (!cv.is_object())
        return Errorf("omp: parse ownership index: json: a claim must be an object");
      bool ok = true;
      OwnershipClaim c;
      c.Path = str(cv, "path", &ok);
      c.SHA256 = str(cv, "sha256", &ok);
      c.Kind = str(cv, "kind", &ok);
      c.Kit = str(cv, "kit", &ok);
      c.Class = str(cv, "class", &ok);
      c.Pending = boolean(cv, "pending", &ok);
      c.PreviousSHA256 = str(cv, "previous_sha256", &ok);
      c.PreviousOwned = boolean(cv, "previous_owned", &ok);
      c.SectionSHA256 = str(cv, "section_sha256", &ok);
      if (!ok) return Errorf("omp: parse ownership index: json: a claim member has the wrong type");
      c.Path = pathx::Clean(c.Path);
      if (!pathx::IsAbs(c.Path) || !IsDigest(c.SHA256) || c.Kind.empty() || c.Kit != kit ||
          (c.Class != "native" && c.Class != "sidecar"))
        return Errorf("omp: invalid ownership claim for {}", Quote(c.Path));
      if (!c.Pending && (!c.PreviousSHA256.empty() || c.PreviousOwned))
        return Errorf("omp: finalized ownership claim retains recovery state for {}",
                      Quote(c.Path));
      if (!c.PreviousSHA256.empty() && !IsDigest(c.PreviousSHA256))
        return Errorf("omp: invalid previous ownership hash for {}", Quote(c.Path));
      if (!c.SectionSHA256.empty() && (c.Kind != "agents_md" || !IsDigest(c.SectionSHA256)))
        return Errorf("omp: invalid AGENTS.md section hash for {}", Quote(c.Path));
      if (c.PreviousOwned && c.PreviousSHA256.empty())
        return Errorf("omp: previous ownership for {} has no hash", Quote(c.Path));
      auto [it, fresh] = seen.emplace(c.Path, c.SHA256);
      if (!fresh && it->second != c.SHA256)
        return Errorf("omp: conflicting ownership claims for {}", Quote(c.Path));
      index.Claims.push_back(std::move(c));
    }
  }
  return index;
}

std::string EncodeOwnership(const OwnershipIndex& index) {
  json::Object root;
  root.Append("version", json::Value(index.Version));
  root.Append("kit", json::Value(index.Kit));
  if (index.Claims.empty()) {
    root.Append("claims", json::Value());
  } else {
    json::Array claims;
    for (const OwnershipClaim& c : index.Claims) {
      json::Object o;
      o.Append("path", json::Value(c.Path));
      o.Append("sha256", json::Value(c.SHA256));
      o.Append("kind", json::Value(c.Kind));
      o.Append("kit", json::Value(c.Kit));
      o.Append("class", json::Value(c.Class));
      if (c.Pending) o.Append("pending", json::Value(true));
      if (!c.PreviousSHA256.empty()) o.Append("previous_sha256", json::Value(c.PreviousSHA256));
      if (c.PreviousOwned) o.Append("previous_owned", json::Value(true));
      if (!c.SectionSHA256.empty()) o.Append("section_sha256", json::Value(c.SectionSHA256));
      claims.push_back(json::Value(std::move(o)));
    }
    root.Append("claims", json::Value(std::move(claims)));
  }
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(root)), opts);
}

Error SaveOwnership(const ctx::Context& ctx, const std::string& lifecycle, OwnershipIndex& index) {
  std::sort(index.Claims.begin(), index.Claims.end(),
            [](const OwnershipClaim& a, const OwnershipClaim& b) { return a.Path < b.Path; });
  return WriteLifecycleFile(ctx, lifecycle, pathx::Join({lifecycle, kOwnershipFile}),
                            EncodeOwnership(index), 0600);
}

bool SiblingClaims::Has(const std::string& path, const std::string& digest) const {
  std::string p = pathx::Clean(path);
  for (const auto& [kit, claims] : byKit) {
    auto it = claims.find(p);
    if (it != claims.end() && !it->second.Pending && it->second.SHA256 == digest) return true;
  }
  return false;
}

Result<SiblingClaims> LoadSiblingClaims(const std::string& lifecycle) {
  std::string own = pathx::Clean(lifecycle);
  std::string parent = pathx::Dir(own);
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
    auto index = LoadOwnership(pathx::Join({parent, name}), name);
    if (!index.ok()) continue;
    out.byKit[name] = ClaimMapOf(*index);
  }
  return out;
}

}  // namespace zv::omp
