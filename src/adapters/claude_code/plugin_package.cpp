#include "adapters/claude_code/plugin_package.h"

#include <fcntl.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "adapters/framework/abspath.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/manifest.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"

namespace zv::claude_code {

namespace {

std::string Q(std::string_view s) { return strutil::Quote(s); }

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A relative result that names the base itself or climbs out of it.
bool Escapes(const Result<std::string>& rel) {
  return !rel.ok() || *rel == "." || *rel == ".." || rel->rfind("../", 0) == 0 ||
         pathx::IsAbs(*rel);
}

// One line of what the content digest hashes: the kind ('F' a file with
// its digest, 'L' a link with its target), the "/" path and the value.
void AppendDigestEntry(std::string* fed, char kind, const std::string& rel,
                       const std::string& value) {
  *fed += kind;
  *fed += '\0';
  *fed += rel;
  *fed += '\0';
  *fed += value;
  *fed += '\n';
}

}  // namespace

std::string PluginContentDigestOfFiles(const std::map<std::string, std::string>& files) {
  std::string fed;
  for (const auto& [rel, hash] : files)
    if (rel != kPluginManifestRel) AppendDigestEntry(&fed, 'F', rel, hash);
  return framework::HashBytes(fed);
}

std::string PluginManifestVersion(std::string_view kit_version, std::string_view digest) {
  std::string_view version = TrimSpace(kit_version);
  std::string_view d = TrimSpace(digest);
  if (d.empty()) return std::string(version);
  std::string base = version.empty() ? std::string("0.0.0") : std::string(version);
  std::string_view suffix = d.substr(0, std::min<size_t>(12, d.size()));
  return base + (base.find('+') != std::string::npos ? "." : "+") + std::string(suffix);
}

Result<std::string> BuildPluginManifestWithContentDigest(const kitloader::Kit& kit,
                                                         std::string_view digest) {
  json::Object author;
  author.Set("name", "Zolvane");
  json::Object m;
  m.Set("name", "zv-" + kit.Name);
  m.Set("version", PluginManifestVersion(kit.Version, digest));
  m.Set("description", kit.Description);
  m.Set("author", json::Value(std::move(author)));
  json::EncodeOptions opts;
  opts.indent = "  ";
  return json::Encode(json::Value(std::move(m)), opts);
}

Status ValidatePluginLifecycleRoot(const std::string& path) {
  std::string clean = pathx::Clean(path);
  auto info = fsutil::Lstat(clean);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return {};
    return info.error();
  }
  if (info->IsSymlink()) return Errorf("refusing plugin lifecycle root symlink {}", Q(clean));
  if (!info->IsDir()) return Errorf("plugin lifecycle root is not a directory {}", Q(clean));
  return {};
}

Result<std::string> CanonicalPluginLifecycleRoot(const std::string& path) {
  std::string cur = pathx::Clean(path);
  std::vector<std::string> missing;
  while (true) {
    auto info = fsutil::Lstat(cur);
    if (info.ok()) break;
    if (!fsutil::IsNotExist(info.error())) return info.error();
    std::string parent = pathx::Dir(cur);
    if (parent == cur)
      return Errorf("plugin lifecycle root has no existing ancestor {}", Q(pathx::Clean(path)));
    missing.push_back(pathx::Base(cur));
    cur = parent;
  }
  ZV_ASSIGN_OR_RETURN(std::string out, framework::RealPath(cur));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = pathx::Join({out, *it});
  return pathx::Clean(out);
}

Result<fsutil::Root> OpenPluginLifecycleRootWithMode(const std::string& path, bool create) {
  ZV_ASSIGN_OR_RETURN(std::string abs, framework::AbsPath(path));
  std::string clean = pathx::Clean(abs);
  ZV_TRY_STATUS(ValidatePluginLifecycleRoot(clean));
  ZV_ASSIGN_OR_RETURN(std::string canonical, CanonicalPluginLifecycleRoot(clean));
  const std::string anchor = "/";
  auto rel = pathx::Rel(anchor, canonical);
  if (Escapes(rel))
    return Errorf("plugin lifecycle root {} escapes filesystem anchor {}", Q(clean), Q(anchor));
  ZV_ASSIGN_OR_RETURN(fsutil::Root cur, fsutil::Root::Open(anchor));
  std::string walked = anchor;
  for (const std::string& part : pathx::Elements(*rel)) {
    walked = pathx::Join({walked, part});
    auto info = cur.Lstat(part);
    if (!info.ok()) {
      if (!fsutil::IsNotExist(info.error()) || !create) return info.error();
      if (Error err = cur.Mkdir(part, 0750); err && !fsutil::IsExist(err)) return err;
      info = cur.Lstat(part);
      if (!info.ok()) return info.error();
    }
    if (info->IsSymlink() || !info->IsDir())
      return Errorf("plugin lifecycle component is not a real directory {}", Q(walked));
    ZV_ASSIGN_OR_RETURN(fsutil::Root next, cur.OpenRoot(part));
    ZV_ASSIGN_OR_RETURN(fsutil::FileInfo self, next.Lstat("."));
    if (!fsutil::SameFile(self, *info))
      return Errorf("plugin lifecycle component changed while anchoring {}", Q(clean));
    cur = std::move(next);
  }
  return cur;
}

Result<PluginTree> PluginTree::Open(const std::string& lifecycle_root) {
  PluginTree t;
  t.lifecycle_root_ = lifecycle_root;
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, OpenPluginLifecycleRootWithMode(lifecycle_root, true));
  t.root_ = std::move(root);
  return t;
}

Status PluginTree::ValidateNamespace() const {
  if (!root_) return Error::New("plugin lifecycle root is not anchored");
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo held, root_->Lstat("."));
  auto fresh = OpenPluginLifecycleRootWithMode(lifecycle_root_, false);
  if (!fresh.ok()) return Errorf("reopen plugin lifecycle namespace: {}", fresh.error());
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo now, fresh->Lstat("."));
  if (!fsutil::SameFile(held, now))
    return Errorf("plugin lifecycle namespace changed after emission {}", Q(lifecycle_root_));
  return {};
}

Result<std::string> PluginTree::RelativePath(const std::string& dest) const {
  ZV_ASSIGN_OR_RETURN(std::string root, framework::AbsPath(lifecycle_root_));
  ZV_ASSIGN_OR_RETURN(std::string abs, framework::AbsPath(dest));
  auto rel = pathx::Rel(root, abs);
  if (Escapes(rel))
    return Errorf("plugin destination {} escapes lifecycle root {}", Q(abs), Q(root));
  return pathx::Clean(*rel);
}

Status PluginTree::ValidateRelativePath(const std::string& rel) const {
  if (!root_) return Error::New("plugin lifecycle root is not anchored");
  std::vector<std::string> parts = pathx::Elements(rel);
  std::string prefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    prefix = prefix.empty() ? parts[i] : pathx::Join({prefix, parts[i]});
    auto info = root_->Lstat(prefix);
    if (!info.ok()) {
      if (fsutil::IsNotExist(info.error())) return {};
      return info.error();
    }
    std::string shown = pathx::Join({lifecycle_root_, prefix});
    if (info->IsSymlink()) return Errorf("refusing plugin write through symlink {}", Q(shown));
    if (i + 1 < parts.size() && !info->IsDir())
      return Errorf("plugin destination ancestor is not a directory {}", Q(shown));
    if (i + 1 == parts.size() && !info->IsRegular())
      return Errorf("plugin destination is not a regular file {}", Q(shown));
  }
  return {};
}

Status PluginTree::MkdirParent(const std::string& dest) const {
  ZV_ASSIGN_OR_RETURN(std::string rel, RelativePath(dest));
  ZV_TRY_STATUS(ValidateRelativePath(rel));
  std::string parent = pathx::Dir(rel);
  if (parent != ".") ZV_TRY_STATUS(root_->MkdirAll(parent, 0750));
  return ValidateRelativePath(rel);
}

Result<std::string> PluginTree::ContentDigest(const std::vector<std::string>& written,
                                              const std::vector<std::string>& preserved,
                                              const KnownHash& known) const {
  if (!root_) return Error::New("plugin content digest: plugin root is unavailable");
  std::set<std::string> seen;
  std::vector<std::string> rels;
  auto take = [&](const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      auto rel = RelativePath(p);
      if (!rel.ok()) continue;
      if (*rel == kPluginManifestRel || !seen.insert(*rel).second) continue;
      rels.push_back(*rel);
    }
  };
  take(written);
  take(preserved);
  std::sort(rels.begin(), rels.end());
  std::string fed;
  for (const auto& rel : rels) {
    auto info = root_->Lstat(rel);
    if (!info.ok()) {
      if (fsutil::IsNotExist(info.error())) continue;
      return Errorf("plugin content digest: {}", info.error());
    }
    if (info->IsSymlink()) {
      auto target = root_->Readlink(rel);
      if (!target.ok()) return Errorf("plugin content digest: {}", target.error());
      AppendDigestEntry(&fed, 'L', rel, *target);
    } else if (info->IsRegular()) {
      if (const std::string* hash = known ? known(rel, *info) : nullptr) {
        AppendDigestEntry(&fed, 'F', rel, *hash);
        continue;
      }
      auto f = root_->OpenFile(rel, O_RDONLY, 0);
      if (!f.ok()) return Errorf("plugin content digest: {}", f.error());
      auto data = f->ReadAll();
      if (!data.ok()) return Errorf("plugin content digest: {}", data.error());
      AppendDigestEntry(&fed, 'F', rel, framework::HashBytes(*data));
    }
  }
  return framework::HashBytes(fed);
}

}  // namespace zv::claude_code
