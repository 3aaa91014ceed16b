/*
 * Gathers what earlier installs recorded about each kit, and places recorded paths relative to a
 * folder. LegacyRecords covers the global and then the project adapters folder through Collect,
 * and ReadInstall fills one LegacyKitInstall from the record files in a kit's folder. Paths are
 * matched by their FoldPath form, the key of both Written and Hashes. RecordedDir::Rel takes such
 * a folded path with its written spelling and compares text first, then the identity of folders on
 * disk.
 */
#include "install/skillstate/legacy.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/strutil/unicodecase.h"
#include "install/skillstate/document.h"
#include "install/skilltree/identity.h"
#include "platform/fsutil/listing.h"

namespace zv::skillstate {
namespace {

// The folders below dir in name order; links and files are left out, and a
// folder that cannot be listed has none.
std::vector<std::string> Folders(const std::string& dir) {
  fsutil::ListOptions opts;
  opts.by_name = true;
  auto names = fsutil::ListDirFolders(dir, opts);
  return names.ok() ? std::move(names).value() : std::vector<std::string>{};
}

// A record's hash as written by any version: trimmed, lower case, without
// a "sha256:" prefix.
std::string NormalHash(std::string_view h) {
  // Lower-casing comes before the prefix test so that " SHA256:AB12 " also loses its 7-character
  // prefix and becomes "ab12".
  std::string out = strutil::ToLower(strutil::TrimSpace(h));
  if (out.starts_with("sha256:")) out.erase(0, 7);
  return out;
}

// The record rel below the lifecycle folder, decoded; nullopt when absent.
Result<std::optional<json::Value>> ReadRecord(const std::string& dir, std::string_view rel) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadFile(dir, rel, kMaxDocumentBytes));
  if (!data) return std::optional<json::Value>();
  auto v = json::Decode(*data);
  if (!v.ok())
    return zv::Error::Wrapping(
        fmt::format("skillstate: read {}: {}", FullPath(dir, rel), v.error().Message()),
        {v.error()});
  return std::optional<json::Value>(std::move(v).value());
}

zv::Error NotShaped(const std::string& dir, std::string_view rel, std::string_view want) {
  return zv::Error::New(fmt::format("skillstate: {} is not {}", FullPath(dir, rel), want));
}

// Relative paths are dropped. Indexing Hashes creates an entry even for an empty hash, so a path
// that was only listed is still a key there, and a hash already present is not blanked.
void Record(LegacyKitInstall& in, const std::string& path, const std::string& hash) {
  if (!pathx::IsAbs(path)) return;
  std::string folded = FoldPath(path);
  in.Written.emplace(folded, path);
  std::string& slot = in.Hashes[folded];
  if (slot.empty()) slot = hash;
}

zv::Error ReadPaths(const std::string& dir, LegacyKitInstall& in) {
  ZV_ASSIGN_OR_RETURN(std::optional<json::Value> v, ReadRecord(dir, kLegacyPathsRecord));
  if (!v) return {};
  if (!v->is_array()) return NotShaped(dir, kLegacyPathsRecord, "a list of paths");
  for (const json::Value& p : v->as_array())
    if (p.is_string()) Record(in, p.as_string(), "");
  return {};
}

zv::Error ReadHashes(const std::string& dir, LegacyKitInstall& in) {
  ZV_ASSIGN_OR_RETURN(std::optional<json::Value> v, ReadRecord(dir, kLegacyHashesRecord));
  if (!v) return {};
  if (!v->is_object()) return NotShaped(dir, kLegacyHashesRecord, "an object of paths to hashes");
  for (const auto& [path, hash] : v->as_object()) {
    if (!hash.is_string() || !pathx::IsAbs(path)) continue;
    std::string folded = FoldPath(path);
    in.Written.emplace(folded, path);
    in.Hashes[folded] = NormalHash(hash.as_string());
  }
  return {};
}

zv::Error ReadManifest(const std::string& dir, LegacyKitInstall& in) {
  ZV_ASSIGN_OR_RETURN(std::optional<json::Value> v, ReadRecord(dir, kLegacyManifestRecord));
  // Set before the checks so that a missing or misshapen manifest still gives an origin; only a
  // provenance whose origin is exactly "remote" replaces it.
  in.Origin = std::string(skilltree::kOriginLocalDev);
  if (!v) return {};
  if (!v->is_object()) return NotShaped(dir, kLegacyManifestRecord, "an install manifest");
  in.Version = v->GetString("kit_version");
  if (const json::Value* p = v->Get("provenance"); p && p->is_object())
    if (p->GetString("origin") == "remote") in.Origin = std::string(skilltree::kOriginRemoteSigned);
  return {};
}

LegacyKitInstall ReadInstall(const std::string& scope, const std::string& runtime,
                             const std::string& kit, const std::string& dir) {
  // A failing reader does not stop the next: with a misshapen paths record the hashes are still
  // read, and ReadError keeps the first failure.
  LegacyKitInstall in{scope, runtime, kit, "", "", dir, {}, {}, {}};
  // A hash recorded for a listed path replaces the listing's empty one.
  for (auto read : {ReadManifest, ReadPaths, ReadHashes})
    if (zv::Error err = read(dir, in); err && !in.ReadError) in.ReadError = err;
  return in;
}

// The two folder levels are runtime and kit. A kit folder without records still yields an entry.
void Collect(const std::string& scope, const std::string& adapters,
             std::vector<LegacyKitInstall>& out) {
  for (const std::string& runtime : Folders(adapters)) {
    const std::string rdir = pathx::Join({adapters, runtime});
    for (const std::string& kit : Folders(rdir))
      out.push_back(ReadInstall(scope, runtime, kit, pathx::Join({rdir, kit})));
  }
}

}  // namespace

std::string FoldPath(std::string_view path) {
  return strutil::ToLowerUnicode(pathx::Clean(path));
}

std::vector<LegacyKitInstall> LegacyRecords(const std::string& home,
                                            const std::string& projectDir) {
  std::vector<LegacyKitInstall> out;
  Collect("global", pathx::Join({home, kLegacyAdaptersDir}), out);
  if (projectDir.empty()) return out;
  const std::string dot = pathx::Join({projectDir, ".zolvane"});
  // With home "/h/.zolvane" and project "/h" both scopes name one folder, and without this return
  // its kits would be listed twice.
  if (FoldPath(dot) == FoldPath(home)) return out;
  Collect("project", pathx::Join({dot, kLegacyAdaptersDir}), out);
  return out;
}

// Stat follows links, so info_ identifies the real folder; when dir is not a folder it stays empty
// and Rel has only the text comparison.
RecordedDir::RecordedDir(const std::string& dir) : folded_(FoldPath(dir)) {
  auto info = fsutil::Stat(dir);
  if (info.ok() && info->IsDir()) info_ = *info;
}

// folded must be FoldPath of written. The flag tells the folder itself ("" and true) from a path
// outside it ("" and false).
std::pair<std::string, bool> RecordedDir::Rel(const std::string& folded,
                                              const std::string& written) const {
  auto below = [](const std::string& base, const std::string& path) -> std::optional<std::string> {
    if (path == base) return std::string();
    // The closing "/" keeps "/a/bc" from counting as below "/a/b", while "/a/b/c/d" gives "c\d".
    std::string prefix = base.ends_with('/') ? base : base + "/";
    if (!path.starts_with(prefix)) return std::nullopt;
    return strutil::ReplaceAll(path.substr(prefix.size()), "/", "\\");
  };
  if (auto rel = below(folded_, folded)) return {*rel, true};
  if (!info_) return {"", false};
  // The folder under another spelling: find the ancestor of the written
  // path that is the folder itself.
  const std::string clean = pathx::Clean(written);
  // Climbs up to the root, which is still tested before the loop ends. If "/link" leads to the
  // recorded folder, "/link/a/b" and "/link/a" do not match but "/link" does, giving "a\b". An
  // ancestor that no longer exists fails Stat and is passed over, so paths of deleted files can
  // still be placed.
  for (std::string cur = clean;; cur = pathx::Dir(cur)) {
    auto info = fsutil::Stat(cur);
    if (info.ok() && fsutil::SameFile(*info, *info_))
      if (auto rel = below(FoldPath(cur), folded)) return {*rel, true};
    if (pathx::Dir(cur) == cur) break;
  }
  return {"", false};
}

}  // namespace zv::skillstate
