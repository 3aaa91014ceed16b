// Staging a tree whose bytes are already in memory (a composed or verified
// release): no fill callback, no walk of what was just written, no second
// hashing pass, no sealing pass.
#include <fcntl.h>
#include <fmt/format.h>

#include <map>

#include "base/fault/fault.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/store.h"
#include "platform/fsutil/heldfolders.h"

namespace zv::skillstore {
namespace {

constexpr std::string_view kStaging = "store/staging";

// Creates name in dir with content and its sealed mode; the file is not
// flushed (see StageFiles).
zv::Error WriteSealed(const Root& dir, const std::string& name, std::string_view content,
                      uint32_t perm) {
  auto f = dir.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
  if (!f.ok()) return f.error();
  zv::Error step = f->Write(content);
  if (!step) step = SetCreatedPerm(*f, perm);
  zv::Error closed = f->Close();
  return JoinErrors({step, closed});
}

zv::Error WriteFiles(const Root& tree, const skilltree::Manifest& manifest,
                     const std::map<std::string_view, std::string_view>& content) {
  fsutil::HeldFolders folders(tree);
  for (const skilltree::Entry& e : manifest.Files) {
    auto [parent, name] = SplitRel(e.Path);
    ZV_ASSIGN_OR_RETURN(const Root* dir, folders.Get(parent, true, 0755));
    uint32_t perm = e.Mode == skilltree::kModeExecutable ? 0555 : 0444;
    auto bytes = content.find(e.Path);
    if (bytes == content.end()) return Errorf("staged file {} has no content", e.Path);
    if (zv::Error err = WriteSealed(*dir, name, bytes->second, perm))
      return Errorf("write staged file {}: {}", e.Path, err);
    ZV_TRY_STATUS(fault::Hit("skillstore.stage.after-file"));
  }
  return {};
}

}  // namespace

Result<StagedTree> Store::StageFiles(const ctx::Context& ctx, std::string_view digest,
                                     std::vector<std::string> providers,
                                     const std::vector<TreeFile>& files) const {
  ZV_TRY_STATUS(CheckMutation(ctx));
  if (!digest.empty()) ZV_TRY_STATUS(DigestHex(digest).error());
  std::vector<skilltree::Entry> entries;
  std::map<std::string_view, std::string_view> content;
  entries.reserve(files.size());
  for (const TreeFile& f : files) {
    skilltree::Entry e;
    e.Path = f.Path;
    e.Mode = f.Mode;
    e.Size = static_cast<int64_t>(f.Content.size());
    e.SHA256 = f.SHA256.empty() ? Sha256Hex(f.Content) : std::string(f.SHA256);
    entries.push_back(std::move(e));
    content.emplace(f.Path, f.Content);
  }
  ZV_ASSIGN_OR_RETURN(skilltree::Manifest manifest, skilltree::Build(entries));
  if (!digest.empty() && manifest.Digest != digest)
    return NewError(kCodeDigestMismatch, std::string(digest),
                    fmt::format("staged tree digest is {}", manifest.Digest));
  ZV_TRY_STATUS(CheckBlocked({}));
  ZV_ASSIGN_OR_RETURN(Root staging, OpenDir(home_, kStaging, true));
  std::string id = RandomHex(16);
  if (zv::Error err = staging.Mkdir(id, 0755)) return Errorf("create staging directory: {}", err);
  zv::Error err;
  {
    auto tree = OpenSub(staging, id, false);
    err = tree.ok() ? WriteFiles(*tree, manifest, content) : tree.error();
  }
  if (err) return JoinErrors({Errorf("fill staging directory: {}", err), RemoveTree(staging, id)});
  StagedTree out{id, std::move(manifest), NormalizeProviders(std::move(providers))};
  out.sealed = true;
  return out;
}

}  // namespace zv::skillstore
