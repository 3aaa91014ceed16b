#include "core/contenteditor/contenteditor.h"

#include <fcntl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"
#include "platform/fsutil/root.h"
#include "platform/fsutil/winnames.h"

namespace zv::contenteditor {
namespace {

using errors::Errorf;

constexpr uint32_t kDirMode = 0750;
constexpr uint32_t kFileMode = 0600;
constexpr std::array<std::string_view, 5> kKinds = {"agents", "commands", "hooks", "rules",
                                                    "skills"};

bool Climbs(const std::string& rel) { return rel == ".." || rel.starts_with("../"); }

// A NUL ends the name at the system call, so "a\0.md" passes the markdown
// test and writes "a"; other control characters make names no one can see.
// Such a path is refused before anything else looks at it.
Error RefuseControl(std::string_view rel_path) {
  for (unsigned char c : rel_path)
    if (c < 0x20 || c == 0x7f)
      return Error::New("content editor: path holds a control character");
  return {};
}

std::string TempName() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kTempPrefix);
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int b = 0; b < 8; ++b, v >>= 4) name.push_back(kHex[v & 0xf]);
  }
  name.append(kTempSuffix);
  return name;
}

// A link as the file itself may point anywhere inside the kind's folder,
// never outside it.
Error RejectTargetLinkEscape(const std::string& root, const std::string& target) {
  Result<std::optional<fsutil::FileInfo>> look = fsutil::LstatIfPresent(target);
  if (!look.ok()) return Errorf("content editor: stat target: {}", look.error());
  if (!look->has_value() || !(*look)->IsSymlink()) return {};
  Result<std::string> real_root = fsutil::Realpath(root);
  if (!real_root.ok()) return Errorf("content editor: eval root: {}", real_root.error());
  Result<std::string> real_target = fsutil::Realpath(target);
  if (!real_target.ok())
    return Errorf("content editor: eval target symlink: {}", real_target.error());
  if (!IsWithin(*real_root, *real_target))
    return Error::New("content editor: symlink target escapes user content root");
  return {};
}

// Where the held folder really is. Through the descriptor, so the answer is
// about the folder the file will be written in, not about a path that may
// have been swapped since it was looked at.
Result<std::string> HeldFolderPath(const fsutil::Root& dir, const std::string& path) {
  Result<std::string> real = fsutil::Realpath("/proc/self/fd/" + std::to_string(dir.fd()));
  if (real.ok()) return real;
  return fsutil::Realpath(path);
}

// The target's folder, open, after making sure it lies inside the kind's
// folder once links are resolved. The deepest folder that exists is judged
// before anything is made, so a link to outside never gets a folder created
// through it; the missing ones are then made one at a time without
// following links, and the folder reached is judged again.
Result<fsutil::Root> OpenParent(const std::string& root, const std::string& parent) {
  Result<fsutil::ResolvedTail> real_root = fsutil::ResolveMissingTail(root);
  if (!real_root.ok()) return Errorf("content editor: eval root: {}", real_root.error());
  Result<fsutil::ResolvedTail> real_parent = fsutil::ResolveMissingTail(parent);
  if (!real_parent.ok())
    return Errorf("content editor: eval parent symlink: {}", real_parent.error());
  const Error escapes = Error::New("content editor: parent symlink escapes user content root");
  if (!IsWithin(real_root->path, real_parent->path)) return escapes;

  // Start from the deepest existing folder when it lies in the kind's
  // folder; otherwise the kind's folder itself is missing, and it is made
  // first (the home above it is the caller's, links in it included).
  std::string base = real_parent->resolved;
  std::string missing_from = real_parent->ancestor;
  if (!IsWithin(root, real_parent->ancestor)) {
    if (Error made = fsutil::MkdirAll(root, kDirMode); made)
      return Errorf("content editor: create parent: {}", made);
    base = root;
    missing_from = root;
  }
  Result<std::string> missing = pathx::Rel(missing_from, parent);
  if (!missing.ok()) return Errorf("content editor: create parent: {}", missing.error());
  Result<fsutil::Root> top = fsutil::Root::Open(base);
  if (!top.ok()) return Errorf("content editor: create parent: {}", top.error());
  Result<fsutil::Root> dir = fsutil::OpenDescendantRootNoFollow(*top, *missing, true, kDirMode);
  if (!dir.ok()) return Errorf("content editor: create parent: {}", dir.error());

  Result<std::string> root_now = fsutil::Realpath(root);
  if (!root_now.ok()) return Errorf("content editor: eval root: {}", root_now.error());
  Result<std::string> held = HeldFolderPath(*dir, parent);
  if (!held.ok()) return Errorf("content editor: eval parent symlink: {}", held.error());
  if (!IsWithin(*root_now, *held)) return escapes;
  return dir;
}

// Writes a flushed temporary sibling and renames it over name. The
// temporary name is removed on every way out; after the rename it is gone
// already.
Error WriteReplacing(const fsutil::Root& dir, const std::string& name, std::string_view content) {
  const std::string tmp = TempName();
  Result<fsutil::File> opened =
      dir.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (!opened.ok()) return Errorf("content editor: create temp: {}", opened.error());
  struct RemoveTemp {
    const fsutil::Root& Dir;
    const std::string& Name;
    ~RemoveTemp() { (void)Dir.Remove(Name); }
  } remove{dir, tmp};
  fsutil::File f = std::move(opened).value();
  if (Error e = f.Write(content); e) {
    (void)f.Close();
    return Errorf("content editor: write temp: {}", e);
  }
  if (Error e = f.Sync(); e) {
    (void)f.Close();
    return Errorf("content editor: sync temp: {}", e);
  }
  // Through the descriptor, before it closes: the mode cannot land on
  // anything but the file just written.
  if (Error e = f.Chmod(kFileMode); e) {
    (void)f.Close();
    return Errorf("content editor: chmod temp: {}", e);
  }
  if (Error e = f.Close(); e) return Errorf("content editor: close temp: {}", e);
  if (Error e = fsutil::RenameReplacingInRoot(dir, tmp, name); e)
    return Errorf("content editor: replace target: {}", e);
  return {};
}

}  // namespace

bool IsWithin(const std::string& root, const std::string& path) {
  Result<std::string> rel = pathx::Rel(pathx::Clean(root), pathx::Clean(path));
  if (!rel.ok()) return false;
  return !Climbs(*rel) && !pathx::IsAbs(*rel);
}

Result<UserPath> ResolveUserPath(const std::string& home, std::string_view kind,
                                 std::string_view rel_path) {
  ZV_TRY_STATUS(RefuseControl(rel_path));
  if (home.empty()) return Error::New("content editor: zolvane home is required");
  bool known = false;
  for (std::string_view k : kKinds) known = known || k == kind;
  if (!known) return Errorf("content editor: unsupported content kind {}", strutil::Quote(kind));
  if (!fsutil::IsLocalWindows(rel_path))
    return Error::New("content editor: relative path is required");
  // "/" is the separator here already, so the page's form is the platform's.
  const std::string clean = pathx::Clean(rel_path);
  if (clean == "." || Climbs(clean))
    return Error::New("content editor: path traversal is not allowed");
  if (!clean.ends_with(".md")) return Error::New("content editor: only markdown files are editable");
  Result<std::string> root = pathx::Abs(pathx::Join({home, kind}));
  if (!root.ok()) return Errorf("content editor: resolve root: {}", root.error());
  Result<std::string> target = pathx::Abs(pathx::Join({*root, clean}));
  if (!target.ok()) return Errorf("content editor: resolve target: {}", target.error());
  if (*target != *root && !target->starts_with(*root + "/"))
    return Error::New("content editor: target escapes user content root");
  return UserPath{std::move(root).value(), std::move(target).value()};
}

Error Save(const ctx::Context& ctx, const std::string& home, std::string_view source,
           std::string_view kind, std::string_view rel_path, std::string_view content) {
  if (Error e = ctx.Err(); e) return e;
  ZV_TRY_STATUS(RefuseControl(rel_path));
  if (source != "user")
    return Error::New("content editor: saves are limited to user-owned content");
  ZV_ASSIGN_OR_RETURN(UserPath path, ResolveUserPath(home, kind, rel_path));
  ZV_TRY_STATUS(RejectTargetLinkEscape(path.Root, path.Target));
  ZV_ASSIGN_OR_RETURN(fsutil::Root dir, OpenParent(path.Root, pathx::Dir(path.Target)));
  return WriteReplacing(dir, pathx::Base(path.Target), content);
}

}  // namespace zv::contenteditor
