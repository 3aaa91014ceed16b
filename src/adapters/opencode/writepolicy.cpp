#include "adapters/opencode/writepolicy.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include "adapters/adapter/marker.h"
#include "adapters/opencode/agentsmd.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/fsutil/anchored.h"
#include "runtime/fsutil/atomic.h"
#include "runtime/fsutil/errors.h"
#include "runtime/fsutil/file.h"

namespace zv::opencode {
namespace {

using strutil::Quote;

constexpr const char* kAgentsMD = "agents_md";

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
  return {};
}

// The write itself, re-checking that D is what the decision saw.
Error applyMutation(const ctx::Context& ctx, const WritePolicy& wp, const std::string& base,
                    const std::string& dest, uint32_t mode, bool existed, std::string_view data,
                    const fsutil::FileInfo& seen, const std::string& seenBytes) {
  const Member& m = wp.member;
  const std::string dir = pathx::Dir(dest);
  if (Error e = fsutil::ValidateNoLinkPath(base, dir, false)) return e;
  if (Error e = fsutil::MkdirAll(dir, kDirMode))
    return Errorf("opencode: create directory for {}: {}", Quote(dest), e);
  if (Error e = BeforeMutation(ctx, m, dest)) return e;
  if (Error e = fsutil::ValidateNoLinkPath(base, dest, false)) return e;
  auto now = fsutil::Lstat(dest);
  if (existed) {
    bool same = now.ok() && now->IsRegular() && !now->IsSymlink() && fsutil::SameFile(*now, seen);
    if (same) {
      auto bytes = fsutil::ReadFile(dest);
      same = bytes.ok() && *bytes == seenBytes;
    }
    if (!same) return Error::New("opencode: destination changed before write " + Quote(dest));
  } else if (now.ok() || !fsutil::IsNotExist(now.error())) {
    return Error::New("opencode: destination appeared before write " + Quote(dest));
  }
  if (Error e = fsutil::WriteFileAtomicNoFollow(dest, data, mode))
    return Errorf("opencode: commit file {}: {}", Quote(dest), e);
  return AfterMutation(ctx, m, dest, data, mode);
}

}  // namespace

Error WriteOwned(const ctx::Context& ctx, WritePolicy& wp, const std::string& base,
                 const std::string& root, std::string_view rel, const std::string& kind,
                 const std::string& cls, std::string_view data, uint32_t mode) {
  const Member& m = wp.member;
  auto safe = SafeDestination(m, base, root, rel);
  if (!safe.ok()) return safe.error();
  const std::string dest = pathx::Clean(*safe);
  const std::string bytes = NormalizeContent(data);
  const std::string n = HashBytes(bytes);
  const bool agents = kind == kAgentsMD;
  const std::string qrel = Quote(rel);

  OwnershipClaim claim;
  claim.path = dest;
  claim.sha256 = n;
  claim.kind = kind;
  claim.kit = wp.KitName();
  claim.cls = cls;
  if (agents) {
    if (auto section = AgentsMDSectionHash(bytes, claim.kit)) claim.sectionSHA256 = *section;
  }
  wp.written.push_back(dest);

  auto look = fsutil::Lstat(dest);
  const bool exists = look.ok();
  if (!exists && !fsutil::IsNotExist(look.error()))
    return Errorf("opencode: inspect {} destination {}: {}", cls, Quote(dest), look.error());
  const OwnershipClaim* p = nullptr;
  if (auto it = wp.prior.find(dest); it != wp.prior.end()) p = &it->second;
  if (p != nullptr && p->cls != cls)
    return Error::New("opencode: ownership class changed for " + Quote(dest));

  fsutil::FileInfo seen;
  std::string current;
  std::string c;
  if (exists) {
    seen = *look;
    if (seen.IsSymlink() || !seen.IsRegular())
      return Error::New("opencode: refusing " + cls + " write over non-regular or linked path " +
                        Quote(dest));
    auto read = fsutil::ReadFile(dest);
    if (!read.ok())
      return Errorf("opencode: read {} collision {}: {}", cls, Quote(dest), read.error());
    current = std::move(read).value();
    c = HashBytes(current);
  }

  const bool unownedBack = p != nullptr && p->pending && !p->previousOwned &&
                           !p->previousSHA256.empty() && exists && c == p->previousSHA256 &&
                           c != p->sha256;
  auto addNative = [&] {
    if (cls == kClassNative && !agents) wp.native.push_back(dest);
  };

  if (exists && c == n) {
    if (p != nullptr && !agents && unownedBack) {
      wp.released.insert(dest);
      wp.Preserve(dest, "opencode: preserving identical unowned " + kind + " " + qrel +
                            "; identical bytes do not establish ownership");
      return {};
    }
    if (p != nullptr || agents || wp.siblings.Has(dest, c)) {
      if (p != nullptr && p->pending) wp.SettleInReceipt(claim);
      wp.next.Append(claim);
      addNative();
      return {};
    }
    wp.Preserve(dest, "opencode: preserving identical unowned " + kind + " " + qrel +
                          "; identical bytes do not establish ownership");
    return {};
  }

  const bool landed = p != nullptr && p->pending && exists && c == p->sha256;
  const bool recoverable =
      landed || (p != nullptr && p->pending &&
                 ((exists && c == p->previousSHA256) || (!exists && p->previousSHA256.empty())));
  const bool authorized = wp.req.Force && wp.req.DestructiveForceAuthorized;
  const bool siblingHeld = exists && !agents && wp.siblings.Has(dest, c);
  const bool coOwned = p != nullptr && ((!p->pending && p->sha256 == c) || landed ||
                                        (recoverable && p->previousOwned));

  if (siblingHeld && !coOwned) {
    if (authorized) {
      if (p != nullptr) wp.next.Append(*p);
      wp.Preserve(dest, "opencode: preserving sibling-owned " + kind + " " + qrel);
    } else {
      wp.notices.push_back("opencode: deferring to sibling-owned " + kind + " " + qrel +
                           "; it updates when the owning kit refreshes");
    }
    return {};
  }
  if (!authorized && !agents && unownedBack) {
    wp.released.insert(dest);
    wp.Preserve(dest, "opencode: preserving unowned " + kind + " " + qrel +
                          "; an interrupted --force write did not land and "
                          "snapshot-authorized --force is required");
    return {};
  }
  if (exists && !recoverable && !agents) {
    if (p == nullptr && !authorized) {
      wp.Preserve(dest, "opencode: preserving unowned " + kind + " " + qrel +
                            "; snapshot-authorized --force is required");
      return {};
    }
    if (p != nullptr && (p->pending || c != p->sha256) && !authorized) {
      wp.next.Append(*p);
      wp.Preserve(dest, "opencode: preserving modified " + kind + " " + qrel +
                            "; snapshot-authorized --force is required");
      return {};
    }
  }
  if (p == nullptr || !p->pending || recoverable || authorized || agents) {
    OwnershipClaim pending = claim;
    pending.pending = true;
    pending.previousSHA256 = exists ? c : std::string();
    pending.previousOwned = p != nullptr && !p->pending && exists && c == p->sha256;
    if (landed) {
      pending.previousOwned = true;
    } else if (recoverable) {
      pending.previousSHA256 = p->previousSHA256;
      pending.previousOwned = p->previousOwned;
    }
    if (Error e = wp.StageReceipt(ctx, pending)) return e;
    if (Error e = applyMutation(ctx, wp, base, dest, mode, exists, bytes, seen, current)) return e;
    wp.SettleInReceipt(claim);
    wp.next.Append(claim);
    addNative();
    ++wp.writeCount;
    return {};
  }
  wp.next.Append(*p);
  wp.Preserve(dest, "opencode: preserving " + kind + " " + qrel +
                        " because interrupted-mutation recovery bytes no longer match");
  return {};
}

Error WriteSidecar(const ctx::Context& ctx, WritePolicy& wp, std::string_view rel,
                   const std::string& kind, uint32_t mode, std::string_view data) {
  return WriteOwned(ctx, wp, pathx::Dir(wp.lifecycle), wp.lifecycle, rel, kind, kClassSidecar,
                    data, mode);
}

Error LinkedPathComponent(const std::string& base, const std::string& path) {
  if (!fsutil::IsUnderBase(pathx::Clean(base), pathx::Clean(path))) return {};
  return fsutil::ValidateNoLinkPath(pathx::Clean(base), pathx::Clean(path), false);
}

Error RemoveStale(const ctx::Context& ctx, WritePolicy& wp, const std::string& base) {
  const Member& m = wp.member;
  const bool global = wp.req.Global && !wp.req.SkipActivation;
  std::set<std::string> kept;
  for (const OwnershipClaim& c : wp.next.claims) kept.insert(pathx::Clean(c.path));
  for (const auto& [path, claim] : wp.prior) {
    if (kept.count(path) != 0 || wp.released.count(path) != 0 ||
        wp.siblings.Has(path, claim.sha256))
      continue;
    const std::string q = Quote(path);
    // The index is read back from disk and may have been edited or planted:
    // a recorded path outside the folders this kit writes to is never
    // stripped or removed, and its claim is dropped. Likewise a section
    // claim names only an AGENTS.md, as nothing else is merged into.
    const std::string home = claim.cls == kClassSidecar ? wp.lifecycle : pathx::Clean(base);
    if (path == home || !fsutil::IsUnderBase(home, path)) {
      wp.warnings.push_back("opencode: preserving stale path " + q + " outside " + Quote(home));
      continue;
    }
    if (claim.kind == kAgentsMD && pathx::Base(path) != "AGENTS.md") {
      wp.warnings.push_back("opencode: preserving stale path " + q +
                            "; its AGENTS.md section claim names another file");
      continue;
    }
    auto look = fsutil::Lstat(path);
    if (!look.ok()) {
      if (fsutil::IsNotExist(look.error())) {
        NoteMissingStale(ctx, m, path);
        continue;
      }
      return Errorf("opencode: stat stale {}: {}", q, look.error());
    }
    const bool agents = claim.kind == kAgentsMD;
    if (agents && look->IsSymlink()) {
      wp.next.Append(claim);
      wp.preserved.push_back(path);
      wp.warnings.push_back(adapter::LinkedStaleAgentsMDWarning("opencode", path, global));
      continue;
    }
    if (look->IsSymlink() || !look->IsRegular()) {
      wp.Preserve(path, "opencode: preserving stale non-regular path " + q);
      continue;
    }
    const std::string cbase = claim.cls == kClassSidecar ? pathx::Dir(wp.lifecycle) : base;
    if (!agents && LinkedPathComponent(cbase, path)) {
      wp.next.Append(claim);
      wp.Preserve(path, "opencode: preserving stale file " + q + " behind a linked path component");
      continue;
    }
    auto bytes = fsutil::ReadFile(path);
    if (!bytes.ok()) return Errorf("opencode: read stale file {}: {}", q, bytes.error());
    if (agents) {
      const std::string rest = StripOpenCodeAgentsMD(*bytes, wp.KitName());
      if (!rest.empty()) {
        if (Error e = fsutil::ValidateNoLinkPath(cbase, path, false)) return e;
        if (Error e = BeforeMutation(ctx, m, path)) return e;
        if (Error e = fsutil::ValidateNoLinkPath(cbase, path, false)) return e;
        auto again = fsutil::Lstat(path);
        bool same = again.ok() && again->IsRegular() && !again->IsSymlink() &&
                    fsutil::SameFile(*again, *look);
        if (same) {
          auto now = fsutil::ReadFile(path);
          same = now.ok() && *now == *bytes;
        }
        if (!same) return Error::New("opencode: AGENTS.md changed before strip " + q);
        const std::string out = rest + "\n";
        if (Error e = fsutil::WriteFileAtomicNoFollow(path, out, kFileMode))
          return Errorf("opencode: commit AGENTS.md on uninstall: {}", e);
        if (Error e = AfterMutation(ctx, m, path, out, kFileMode)) return e;
      } else {
        if (Error e = BeforeMutation(ctx, m, path)) return e;
        if (Error e = removeFile(path)) return Errorf("opencode: remove empty AGENTS.md: {}", e);
        if (Error e = AfterRemoval(ctx, m, path)) return e;
      }
      continue;
    }
    const std::string h = HashBytes(*bytes);
    if (wp.siblings.Has(path, h)) continue;
    if (h == claim.sha256) {
      if (Error e = BeforeMutation(ctx, m, path)) return e;
      if (Error e = LinkedPathComponent(cbase, path))
        return Errorf("opencode: stale file path changed before removal {}: {}", q, e);
      if (Error e = removeFile(path)) return Errorf("opencode: remove stale file {}: {}", q, e);
      if (Error e = AfterRemoval(ctx, m, path)) return e;
      continue;
    }
    wp.Preserve(path, "opencode: preserving modified stale file " + q);
  }
  return {};
}

}  // namespace zv::opencode
