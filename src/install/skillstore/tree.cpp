// Staging, publishing and verifying store trees.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/lockhome/lockhome.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/store.h"
#include "install/skilltree/errors.h"
#include "install/skilltree/manifest_json.h"

namespace zv::skillstore {
namespace {

constexpr std::string_view kStaging = "store/staging";
constexpr std::string_view kEntries = "store/sha256";

std::string ManifestName(std::string_view hex) { return std::string(hex) + ".tree.json"; }

zv::Error VerifyFailure(std::string_view digest, const zv::Error& err, std::string detail) {
  if (ReadFailure(err)) return Errorf("skillstore: {}: {}: {}", digest, detail, err);
  return WrapError(kCodeCorrupt, std::string(digest), err, std::move(detail));
}

zv::Error PruneUnlisted(const Root& staging, std::string_view id,
                        const std::vector<skilltree::Entry>& files) {
  ZV_ASSIGN_OR_RETURN(Root dir, OpenSub(staging, id, false));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> unlisted, UnlistedEntries(dir, files));
  for (const std::string& rel : unlisted) {
    auto [parent, name] = SplitRel(rel);
    auto p = OpenSub(dir, parent, false);
    zv::Error err = p.ok() ? RemoveTree(*p, name) : p.error();
    if (err) return Errorf("remove excluded entry {}: {}", rel, err);
  }
  return {};
}

json::Value EntryJson(const StoreEntry& e) {
  json::Object o;
  o.Append("schema", json::Value(e.Schema));
  o.Append("digest", json::Value(e.Digest));
  o.Append("modeSource", json::Value(e.ModeSource));
  json::Array providers;
  for (const std::string& p : e.Providers) providers.emplace_back(p);
  o.Append("providers", json::Value(std::move(providers)));
  json::Array files;
  for (const skilltree::Entry& f : e.Files) files.push_back(skilltree::EntryJSON(f));
  o.Append("files", json::Value(std::move(files)));
  return json::Value(std::move(o));
}

// Formerly `indented`.
std::string EncodeIndented(const json::Value& v) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(v, opts);
}

}  // namespace

zv::Error CheckMutation(const ctx::Context& ctx) {
  if (!EnabledContext(ctx)) return ErrStoreDisabled();
  if (!lockhome::KitLifecycleLockHeld(ctx)) return ErrLockNotHeld();
  return {};
}

std::vector<std::string> NormalizeProviders(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

bool ReadFailure(const zv::Error& err) {
  if (!err) return false;
  if (errors::Is(err, errors::ErrCanceled()) || errors::Is(err, errors::ErrDeadlineExceeded()))
    return true;
  if (fsutil::IsNotExist(err)) return false;
  if (const skilltree::Error* te = skilltree::ErrorOf(err))
    return te->Code == skilltree::kCodeReadFailed;
  return errors::As<fsutil::PathError>(err) || errors::As<fsutil::LinkError>(err) ||
         errors::As<fsutil::SysError>(err);
}

Result<Store> Store::New(const std::string& home) {
  if (home.empty() || !pathx::IsAbs(home) || pathx::Clean(home) != home)
    return zv::Error::New("skillstore: ZOLVANE_HOME must be an absolute clean path");
  return Store(home);
}

Result<std::string> Store::EntryDir(std::string_view digest) const {
  ZV_ASSIGN_OR_RETURN(std::string hex, DigestHex(digest));
  return pathx::Join({home_, kEntries, hex});
}

Result<StagedTree> Store::StageTree(const ctx::Context& ctx, std::string_view digest,
                                    std::vector<std::string> providers, const Fill& fill) const {
  return StageTreeWithModes(ctx, digest, std::move(providers), {}, fill);
}

Result<StagedTree> Store::StageTreeWithModes(const ctx::Context& ctx, std::string_view digest,
                                             std::vector<std::string> providers,
                                             skilltree::ModeFunc modes, const Fill& fill) const {
  ZV_TRY_STATUS(CheckMutation(ctx));
  if (!digest.empty()) ZV_TRY_STATUS(DigestHex(digest).error());
  ZV_TRY_STATUS(CheckBlocked({}));
  ZV_ASSIGN_OR_RETURN(Root staging, OpenDir(home_, kStaging, true));
  std::string id = RandomHex(16);
  if (zv::Error err = staging.Mkdir(id, 0755)) return Errorf("create staging directory: {}", err);
  std::string dir = pathx::Join({home_, kStaging, id});
  auto cleanup = [&](zv::Error first) { return JoinErrors({first, RemoveTree(staging, id)}); };
  if (zv::Error err = fill(dir)) return cleanup(Errorf("fill staging directory: {}", err));
  auto manifest = skilltree::FromDir(ctx, dir, std::move(modes));
  if (!manifest.ok()) return cleanup(manifest.error());
  if (!digest.empty()) {
    bool nonLocal = std::any_of(providers.begin(), providers.end(),
                                [](const std::string& p) { return p != "local"; });
    if (manifest->ModeSource == skilltree::kModeSourceAssumed && nonLocal)
      return cleanup(NewError(kCodeModeAssumed, std::string(digest),
                              "the staged tree's modes are assumed, so its digest cannot be "
                              "compared with a published one"));
    if (manifest->Digest != digest)
      return cleanup(NewError(kCodeDigestMismatch, std::string(digest),
                              fmt::format("staged tree digest is {}", manifest->Digest)));
  }
  if (zv::Error err = PruneUnlisted(staging, id, manifest->Files)) return cleanup(err);
  return StagedTree{id, std::move(manifest).value(), NormalizeProviders(std::move(providers))};
}

zv::Error Store::Discard(const StagedTree& tree) const {
  ZV_ASSIGN_OR_RETURN(Root staging, OpenDir(home_, kStaging, false));
  return RemoveTree(staging, tree.id);
}

Result<std::vector<std::string>> UnlistedEntries(const Root& dir,
                                                 const std::vector<skilltree::Entry>& files) {
  std::set<std::string> listed, ancestors;
  for (const skilltree::Entry& f : files) {
    listed.insert(f.Path);
    std::string p = f.Path;
    for (size_t i = p.rfind('/'); i != std::string::npos; i = p.rfind('/')) {
      p.resize(i);
      ancestors.insert(p);
    }
  }
  std::vector<std::string> out;
  std::function<zv::Error(const Root&, const std::string&)> walk =
      [&](const Root& d, const std::string& prefix) -> zv::Error {
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(d));
    for (const std::string& name : names) {
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      ZV_ASSIGN_OR_RETURN(fsutil::FileInfo fi, d.Lstat(name));
      if (fi.IsDir()) {
        if (!ancestors.count(rel)) {
          out.push_back(rel);
          continue;
        }
        ZV_ASSIGN_OR_RETURN(Root sub, OpenSub(d, name, false));
        ZV_TRY_STATUS(walk(sub, rel));
      } else if (!fi.IsRegular() || !listed.count(rel)) {
        out.push_back(rel);
      }
    }
    return {};
  };
  ZV_TRY_STATUS(walk(dir, ""));
  return out;
}

zv::Error SealTree(const Root& staging, std::string_view id,
                   const std::vector<skilltree::Entry>& files, bool durable) {
  ZV_TRY_STATUS(PruneUnlisted(staging, id, files));
  ZV_ASSIGN_OR_RETURN(Root dir, OpenSub(staging, id, false));
  std::set<std::string> dirs{"."};
  for (const skilltree::Entry& f : files) {
    ZV_ASSIGN_OR_RETURN(fsutil::File file, dir.OpenFile(f.Path, O_RDWR | O_CLOEXEC, 0));
    ZV_TRY_STATUS(file.Chmod(f.Mode == skilltree::kModeExecutable ? 0555 : 0444));
    zv::Error synced = durable ? SyncFile(file.fd(), file.name()) : zv::Error();
    zv::Error closed = file.Close();
    if (synced || closed)
      return Errorf("flush staged file {}: {}", f.Path, JoinErrors({synced, closed}));
    std::string p = f.Path;
    for (size_t i = p.rfind('/'); i != std::string::npos; i = p.rfind('/')) {
      p.resize(i);
      dirs.insert(p);
    }
  }
  if (durable)
    for (const std::string& d : dirs) ZV_TRY_STATUS(SyncDirOf(dir, d));
  return {};
}

Result<bool> Store::EntryComplete(std::string_view digest) const {
  ZV_ASSIGN_OR_RETURN(std::string hex, DigestHex(digest));
  auto entries = OpenDir(home_, kEntries, false);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return false;
    return entries.error();
  }
  auto st = entries->Lstat(ManifestName(hex));
  if (!st.ok()) {
    if (fsutil::IsNotExist(st.error())) return false;
    return st.error();
  }
  if (!st->IsRegular())
    return NewError(kCodeCorrupt, std::string(digest),
                    fmt::format("{} is not a regular file; move it and {} out of ZOLVANE_HOME by "
                                "hand, then run the command again",
                                pathx::Join({home_, kEntries, ManifestName(hex)}),
                                pathx::Join({home_, kEntries, hex})));
  return true;
}

zv::Error Store::VerifyTree(const ctx::Context& ctx, const Root& entries, std::string_view hex,
                            const std::vector<skilltree::Entry>& files) const {
  std::string digest = "sha256:" + std::string(hex);
  std::map<std::string, std::string> modes;
  for (const skilltree::Entry& f : files) modes[f.Path] = f.Mode;
  skilltree::ModeFunc modeFn = [&modes](std::string_view path, const skilltree::FileInfo&) {
    auto it = modes.find(std::string(path));
    if (it == modes.end()) return std::pair<std::string, bool>("", false);
    return std::pair<std::string, bool>(it->second, true);
  };
  auto walked = skilltree::FromDir(ctx, pathx::Join({home_, kEntries, hex}), modeFn);
  if (!walked.ok()) return VerifyFailure(digest, walked.error(), "stored tree cannot be verified");
  bool same = walked->Digest == digest && walked->Files.size() == files.size();
  for (size_t i = 0; same && i < files.size(); i++) {
    const skilltree::Entry& a = walked->Files[i];
    const skilltree::Entry& b = files[i];
    same = a.Path == b.Path && a.Mode == b.Mode && a.Size == b.Size && a.SHA256 == b.SHA256;
  }
  if (!same)
    return NewError(
        kCodeCorrupt, digest,
        fmt::format("stored tree digest is {} and does not match its manifest", walked->Digest));
  auto tree = OpenSub(entries, hex, false);
  if (!tree.ok()) return VerifyFailure(digest, tree.error(), "stored tree cannot be opened");
  auto unlisted = UnlistedEntries(*tree, files);
  if (!unlisted.ok())
    return VerifyFailure(digest, unlisted.error(), "stored tree cannot be listed");
  if (!unlisted->empty())
    return NewError(kCodeCorrupt, digest,
                    fmt::format("stored tree holds entries its manifest does not list: {}",
                                strutil::Join(*unlisted, ", ")));
  return {};
}

Result<StoredEntry> Store::VerifyStoredEntry(const ctx::Context& ctx, std::string_view digest) const {
  ZV_ASSIGN_OR_RETURN(std::string hex, DigestHex(digest));
  ZV_ASSIGN_OR_RETURN(Root entries, OpenDir(home_, kEntries, false));
  std::string d(digest);
  auto data = ReadContent(entries, ManifestName(hex));
  if (!data.ok()) return VerifyFailure(d, data.error(), "store manifest cannot be read");
  json::DecodeOptions strict;
  strict.reject_duplicate_keys = true;
  auto v = json::Decode(*data, strict);
  if (!v.ok() || !v->is_object())
    return WrapError(kCodeCorrupt, d, v.ok() ? zv::Error() : v.error(),
                     "store manifest is not a JSON object");
  const json::Value* schema = v->Get("schema");
  if (schema && schema->is_string() && schema->as_string() != kEntrySchema &&
      schema->as_string().starts_with("zolvane.skill-store-entry/"))
    return NewError(kCodeUnsupportedVersion, d,
                    fmt::format("store manifest schema {} is not supported",
                                strutil::Quote(schema->as_string())));
  StoreEntry entry;
  auto str = [&](std::string_view key, std::string* out) {
    const json::Value* m = v->Get(key);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    *out = m->as_string();
    return true;
  };
  bool ok = str("schema", &entry.Schema) && str("digest", &entry.Digest) &&
            str("modeSource", &entry.ModeSource);
  if (const json::Value* p = v->Get("providers"); ok && p && !p->is_null()) {
    ok = p->is_array();
    for (const json::Value& item : p->as_array()) {
      if (!item.is_string()) ok = false;
      if (ok) entry.Providers.push_back(item.as_string());
    }
  }
  if (const json::Value* f = v->Get("files"); ok && f && !f->is_null()) {
    ok = f->is_array();
    for (const json::Value& item : f->as_array()) {
      auto e = skilltree::EntryFromJSON(item);
      if (!e.ok()) {
        ok = false;
        break;
      }
      entry.Files.push_back(std::move(e).value());
    }
  }
  if (!ok) return NewError(kCodeCorrupt, d, "store manifest cannot be decoded");
  if (entry.Schema != kEntrySchema || entry.Digest != digest)
    return NewError(kCodeCorrupt, d,
                    fmt::format("store manifest names schema {} and digest {}",
                                strutil::Quote(entry.Schema), strutil::Quote(entry.Digest)));
  ZV_TRY_STATUS(VerifyTree(ctx, entries, hex, entry.Files));
  return StoredEntry{v->as_object(), std::move(entry)};
}

Result<StoreEntry> Store::VerifyEntry(const ctx::Context& ctx, std::string_view digest) const {
  ZV_ASSIGN_OR_RETURN(bool complete, EntryComplete(digest));
  if (!complete)
    return Errorf("skillstore: no complete store entry for {}: {}", digest,
                  fsutil::NewPathError("open", std::string(digest), fsutil::Errno(ENOENT)));
  ZV_ASSIGN_OR_RETURN(StoredEntry stored, VerifyStoredEntry(ctx, digest));
  return stored.entry;
}

zv::Error Store::WriteManifest(const ctx::Context& ctx, const Root& entries, std::string_view hex,
                               const StagedTree& tree, bool durable) const {
  StoreEntry e{std::string(kEntrySchema), tree.Digest(), tree.manifest.ModeSource, tree.providers,
               tree.manifest.Files};
  std::string temp = NewTempName();
  if (zv::Error err = WriteTemp(entries, temp, EncodeIndented(EntryJson(e)), 0444, durable))
    return Errorf("write store manifest: {}", err);
  zv::Error moved = fsutil::RenameRootNoReplace(entries, temp, ManifestName(hex));
  if (!moved) return {};
  (void)RemoveFile(entries, temp);
  if (!fsutil::IsExist(moved)) return Errorf("install store manifest: {}", moved);
  auto verified = VerifyStoredEntry(ctx, tree.Digest());
  if (!verified.ok()) return verified.error();
  return WrapError(kCodeModified, tree.Digest(), ErrEntryAppeared(),
                   "a complete store entry appeared after plan");
}

Result<bool> Store::PublishTree(const ctx::Context& ctx, const StagedTree& tree,
                                bool durable) const {
  ZV_ASSIGN_OR_RETURN(Root staging, OpenDir(home_, kStaging, false));
  ZV_ASSIGN_OR_RETURN(Root entries, OpenDir(home_, kEntries, true));
  return PublishTreeIn(ctx, tree, durable, staging, entries);
}

Result<bool> Store::PublishTreeIn(const ctx::Context& ctx, const StagedTree& tree, bool durable,
                                  const Root& staging, const Root& entries) const {
  ZV_ASSIGN_OR_RETURN(std::string hex, DigestHex(tree.Digest()));
  if (!tree.sealed || durable) ZV_TRY_STATUS(SealTree(staging, tree.id, tree.manifest.Files, durable));
  for (int attempt = 0;; attempt++) {
    zv::Error moved = fsutil::RenameNoReplaceBetween(staging, tree.id, entries, hex);
    if (!moved) break;
    if (!fsutil::IsExist(moved)) return Errorf("publish store tree {}: {}", tree.Digest(), moved);
    ZV_ASSIGN_OR_RETURN(bool complete, EntryComplete(tree.Digest()));
    if (complete) {
      zv::Error removed = RemoveTree(staging, tree.id);
      return JoinErrors({WrapError(kCodeModified, tree.Digest(), ErrEntryAppeared(),
                                   "a complete store entry appeared after plan"),
                         removed});
    }
    if (!VerifyTree(ctx, entries, hex, tree.manifest.Files)) {
      ZV_TRY_STATUS(RemoveTree(staging, tree.id));
      break;
    }
    if (attempt > 0) return Errorf("publish store tree {}: {}", tree.Digest(), moved);
    if (zv::Error err = RemoveTree(entries, hex))
      return Errorf("remove incomplete store tree {}: {}", tree.Digest(), err);
  }
  ZV_TRY_STATUS(fault::Hit("skillstore.publish.before-manifest"));
  if (durable) ZV_TRY_STATUS(SyncDirOf(entries, "."));
  ZV_TRY_STATUS(WriteManifest(ctx, entries, hex, tree, durable));
  if (durable) ZV_TRY_STATUS(SyncDirOf(entries, "."));
  return true;
}

namespace {

// The changes that write the files of a tree read through dir as root/alias,
// replacing what `old` recorded and removing old files the tree lacks.
// Formerly `projectFiles`.
Result<std::vector<Change>> PlanFileChanges(const Root& dir,
                                         const std::vector<skilltree::Entry>& files,
                                         const std::string& root, std::string_view alias,
                                         const std::map<std::string, std::string>& old) {
  std::vector<Change> out;
  std::set<std::string> seen;
  for (const skilltree::Entry& f : files) {
    ZV_ASSIGN_OR_RETURN(std::string content, ReadContent(dir, f.Path));
    Change c;
    c.Root = root;
    c.Path = std::string(alias) + "/" + f.Path;
    c.Content = std::move(content);
    c.Perm = f.Mode == skilltree::kModeExecutable ? 0755 : 0644;
    auto it = old.find(f.Path);
    c.ExpectAbsent = it == old.end();
    if (it != old.end()) c.ExpectSha256 = it->second;
    seen.insert(f.Path);
    out.push_back(std::move(c));
  }
  for (const auto& [path, sha] : old) {
    if (seen.count(path)) continue;
    Change c;
    c.Root = root;
    c.Path = std::string(alias) + "/" + path;
    c.ExpectSha256 = sha;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Result<std::vector<Change>> Store::ProjectStaged(
    const StagedTree& tree, const std::string& root, std::string_view alias,
    const std::map<std::string, std::string>& old) const {
  ZV_ASSIGN_OR_RETURN(Root dir, OpenDir(home_, pathx::Join({kStaging, tree.id}), false));
  return PlanFileChanges(dir, tree.manifest.Files, root, alias, old);
}

Result<std::vector<Change>> Store::ProjectStored(
    const ctx::Context& ctx, std::string_view digest, const std::string& root,
    std::string_view alias, const std::map<std::string, std::string>& old) const {
  ZV_ASSIGN_OR_RETURN(StoreEntry entry, VerifyEntry(ctx, digest));
  ZV_ASSIGN_OR_RETURN(std::string hex, DigestHex(digest));
  ZV_ASSIGN_OR_RETURN(Root dir, OpenDir(home_, pathx::Join({kEntries, hex}), false));
  return PlanFileChanges(dir, entry.Files, root, alias, old);
}

}  // namespace zv::skillstore
