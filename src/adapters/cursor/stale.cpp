// Files this kit wrote before and no step claimed again: removed while they
// still hold what the kit wrote, otherwise kept, still claimed, and named.
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "adapters/cursor/emission.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::cursor {
namespace {

using strutil::Quote;

// Relative to the parent of the root, so the root's own name stays visible: with root /p/.cursor,
// /p/.cursor/rules/a.md is shown as .cursor/rules/a.md. Without a relative form the full path is
// shown.
std::string CursorDisplayPath(const std::string& root, const std::string& path) {
  auto rel = pathx::Rel(pathx::Dir(root), path);
  if (!rel.ok()) return path;
  return strutil::ReplaceAll(*rel, "\\", "/");
}

}  // namespace

// Expects em.Next to hold the new claims already, since an old path missing there is taken as
// stale. A claim survives only when it is added to em.Next again; a plain continue lets it lapse
// and leaves the file alone. An error stops the loop, and files removed before it stay removed.
Error RemoveStaleOwnedPaths(Emission& em, bool hooks_processed, StepResult& out) {
  if (em.Prior.Paths.empty()) return {};
  const std::string root = pathx::Clean(em.Root);
  const std::string anchor = pathx::Clean(em.Anchor);
  const std::string hooks = pathx::Join({root, "hooks"});
  std::vector<std::string> candidates = em.Prior.Paths;
  std::sort(candidates.begin(), candidates.end());
  std::set<std::string> seen;
  for (const std::string& raw : candidates) {
    std::string c = pathx::Clean(raw);
    // Two recorded spellings that clean to the same path are handled once.
    if (!seen.insert(c).second) continue;
    if (em.Next.HasPathClaim(c)) continue;
    if (!pathx::IsAbs(c) || c == root || !fsutil::IsUnderBase(root, c)) {
      out.Warnings.push_back(fmt::format(
          "cursor: releasing stale ownership claim {} outside cursor root {}", Quote(c),
          Quote(root)));
      continue;
    }
    // The file now belongs to the sibling alone: it stays on disk and this kit's claim lapses.
    if (em.Siblings.Paths.Claims(c)) continue;
    const std::string digest = em.Prior.PathHash(c);
    // With no digest there is nothing to prove that the content is the kit's, so the claim is
    // dropped and the file stays.
    if (digest.empty()) continue;
    // When hooks were not processed, a hook file's absence from em.Next says nothing about it, so
    // the old claim is carried over.
    if (!hooks_processed && fsutil::IsUnderBase(hooks, c)) {
      em.Next.AddPath(c, digest);
      continue;
    }
    const std::string shown = CursorDisplayPath(root, c);
    Error link = fsutil::ValidateNoLinkPath(anchor, c, false);
    auto look = fsutil::Lstat(c);
    if (!link && !look.ok() && fsutil::IsNotExist(look.error())) {
      NoteMissingStale(em.Ctx, c);
      continue;
    }
    if (link || !look.ok() || look->IsSymlink() || !look->IsRegular()) {
      em.Next.AddPath(c, digest);
      out.Preserved.push_back(c);
      out.Warnings.push_back(fmt::format(
          "cursor: preserving stale linked or non-regular path {} (no longer emitted by this kit; "
          "remove it manually if unneeded)",
          Quote(shown)));
      continue;
    }
    auto data = fsutil::ReadFile(c);
    if (!data.ok()) return Errorf("cursor emitter: read stale path {}: {}", Quote(c), data.error());
    const std::string kind = CursorFileKind(root, c);
    if (HashCursorBytes(*data) != digest) {
      em.Next.AddPath(c, digest);
      out.Preserved.push_back(c);
      out.Warnings.push_back(fmt::format(
          "cursor: preserving modified stale {} {} (no longer emitted by this kit; remove it "
          "manually if unneeded)",
          kind, Quote(shown)));
      continue;
    }
    // The observer is told before anything changes. The path is then checked again, because it may
    // have changed since the first look: SameFile finds a replaced file, and the second read finds
    // one edited in place.
    if (Error e = NotifyBeforeMutation(em.Ctx, c))
      return Errorf("cursor emitter: prepare stale removal {}: {}", Quote(c), e);
    if (Error e = fsutil::ValidateNoLinkPath(anchor, c, false))
      return Errorf("cursor emitter: stale path {} changed before removal: {}", Quote(c), e);
    auto again = fsutil::Lstat(c);
    bool changed = !again.ok() || again->IsSymlink() || !again->IsRegular() ||
                   !fsutil::SameFile(*again, *look);
    if (!changed) {
      auto reread = fsutil::ReadFile(c);
      changed = !reread.ok() || *reread != *data;
    }
    if (changed) return Errorf("cursor emitter: stale path {} changed before removal", Quote(c));
    if (::unlink(c.c_str()) != 0)
      return Errorf("cursor emitter: remove stale path {}: {}", Quote(c),
                    fsutil::NewPathError("remove", c, fsutil::Errno(errno)));
    if (Error e = NotifyAfterRemoval(em.Ctx, c))
      return Errorf("cursor emitter: record stale removal {}: {}", Quote(c), e);
    em.Notices.push_back(fmt::format("cursor: removed stale owned {} {}", kind, Quote(shown)));
  }
  return {};
}

}  // namespace zv::cursor
