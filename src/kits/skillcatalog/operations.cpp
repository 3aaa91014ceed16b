// Copying a kit skill into the install root, taking an installed skill out
// again, and previewing such a removal.
//
// An install copies into a fresh hidden folder beside the destination and
// swaps it in only once the copy is complete, so a failed copy, forced or
// not, leaves any previous install exactly as it was and no half-copied
// folder behind.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/skillenv/skillenv.h"
#include "kits/skillcatalog/operations.h"
#include "kits/skillcatalog/skillcatalog.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"
#include "platform/fsutil/root.h"
#include "platform/fsutil/tempdir.h"
#include "platform/fsutil/walk.h"

namespace zv::skillcatalog {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDirMode = 0750;
constexpr uint32_t kFileMode = 0600;
constexpr size_t kChunk = 65536;

Error ErrnoError(std::string_view op, const std::string& path) {
  return Errorf("{} {}: {}", op, path, std::strerror(errno));
}

bool Within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

Error RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Error::New(ec.message());
  return {};
}

bool DeclaresRuntime(const skillloader::Skill& m) {
  return m.Runtime.Python.has_value() || m.Runtime.Node.has_value();
}

// A name beside dest that nothing else uses: made as an empty folder and
// removed, so a rename can take it.
Result<std::string> FreshSibling(const std::string& parent, const std::string& prefix) {
  ZV_ASSIGN_OR_RETURN(std::string dir, fsutil::MakeTempDirIn(parent, prefix));
  std::error_code ec;
  fs::remove(dir, ec);
  if (ec) return Errorf("remove {}: {}", dir, Error::New(ec.message()));
  return dir;
}

}  // namespace

Error CopyFile(const std::string& source, const std::string& destination, int* counter) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("open", source);
  fsutil::File src(in, source);
  ZV_ASSIGN_OR_RETURN(fsutil::Root dir, fsutil::Root::Open(pathx::Dir(destination)));
  ZV_ASSIGN_OR_RETURN(
      fsutil::File dst,
      dir.OpenFile(pathx::Base(destination), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  std::string buf(kChunk, '\0');
  Error first;
  for (;;) {
    const ssize_t n = ::read(src.fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      first = ErrnoError("read", source);
      break;
    }
    if (n == 0) break;
    if (Error err = dst.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      first = err;
      break;
    }
  }
  Error closeDst = dst.Close();
  Error closeSrc = src.Close();
  if (!first) first = closeDst ? closeDst : closeSrc;
  if (first) return first;
  ++*counter;
  return {};
}

Result<int> CopyTree(const std::string& source, const std::string& destination) {
  // Links are judged against the source with its own links resolved, so a
  // kits directory reached through a link still installs.
  ZV_ASSIGN_OR_RETURN(std::string root, fsutil::Realpath(source));
  if (Error err = fsutil::MkdirAll(destination, kDirMode)) return err;
  fsutil::WalkOptions opts;
  opts.by_name = true;
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::WalkEntry> entries, fsutil::Walk(source, opts));
  int copied = 0;
  for (const fsutil::WalkEntry& e : entries) {
    const std::string target = pathx::Join({destination, e.rel});
    if (e.IsDir()) {
      if (Error err = fsutil::MkdirAll(target, kDirMode)) return err;
      continue;
    }
    std::string from = e.path;
    if (e.type == DT_LNK) {
      auto resolved = fsutil::Realpath(e.path);
      if (!resolved.ok())
        return Errorf("skills: resolve symlink {}: {}", strutil::Quote(e.path), resolved.error());
      if (!Within(*resolved, root))
        return Errorf("skills: refusing to follow symlink {} outside skill root",
                      strutil::Quote(e.path));
      auto info = fsutil::Stat(*resolved);
      if (!info.ok() || !info->IsRegular()) continue;  // a link to a folder is left out
      from = *resolved;
    } else if (!e.IsRegular()) {
      continue;  // devices, pipes and sockets are no part of a skill
    }
    if (Error err = fsutil::MkdirAll(pathx::Dir(target), kDirMode)) return err;
    if (Error err = CopyFile(from, target, &copied)) return err;
  }
  return copied;
}

Result<RemoveTargetSet> RemoveTargets(const Resolver& r, const kitassets::Ref& ref) {
  RemoveTargetSet t;
  t.folder = InstalledSkillDir(r, ref);
  auto info = fsutil::Stat(t.folder);
  if (!info.ok() || !info->IsDir()) {
    t.notInstalled = true;
    return t;
  }
  if (!skillenv::IsEnabled()) return t;
  skillloader::Skill manifest;
  if (auto m = LoadSkillManifest(t.folder)) {
    manifest = std::move(*m);
  } else {
    manifest.Path = pathx::Join({t.folder, "skill.yaml"});
    manifest.Name = ref.Asset;
  }
  t.envSkill = skillenv::Skill{ref.Kit, std::move(manifest)};
  auto record = skillenv::RecordPath(*t.envSkill);
  if (!record.ok()) return Errorf("skills: env record path: {}", record.error());
  t.recordPath = *record;
  return t;
}

Result<std::pair<Skill, kitassets::InstallReport>> Service::Install(
    const ctx::Context& ctx, const kitassets::Ref& ref, const kitassets::InstallOptions& opts) {
  auto source = AvailableSkillDir(Resolver, ref.Kit, ref.Asset);
  if (!source) {
    if (const std::string linked = LinkedSkillDir(Resolver, ref.Kit, ref.Asset); !linked.empty())
      return Errorf(
          "{}: {} ({} is a link; a skill installs only from real folders below the kits folder)",
          kitassets::ErrNotFound(), ref.String(), strutil::Quote(linked));
    return Errorf("{}: {}", kitassets::ErrNotFound(), ref.String());
  }
  const std::string dest = InstalledSkillDir(Resolver, ref);
  ZV_ASSIGN_OR_RETURN(std::optional<fsutil::FileInfo> existing, fsutil::LstatIfPresent(dest));
  if (existing && !opts.Force)
    return Errorf("{}: {} (re-run with --force)", kitassets::ErrAlreadyInstalled(), ref.String());

  const std::string parent = pathx::Dir(dest);
  if (Error err = fsutil::MkdirAll(parent, kDirMode))
    return Errorf("skills: copy {} -> {}: {}", strutil::Quote(*source), strutil::Quote(dest), err);
  auto staging = fsutil::MakeTempDirIn(parent, "." + ref.Asset + ".staging-");
  if (!staging.ok())
    return Errorf("skills: copy {} -> {}: {}", strutil::Quote(*source), strutil::Quote(dest),
                  staging.error());
  std::error_code ec;
  fs::permissions(*staging, static_cast<fs::perms>(kDirMode), ec);
  auto copied = CopyTree(*source, *staging);
  if (!copied.ok()) {
    (void)RemoveTree(*staging);
    return Errorf("skills: copy {} -> {}: {}", strutil::Quote(*source), strutil::Quote(dest),
                  copied.error());
  }

  // The swap: the old copy steps aside, the new one takes its name, and
  // only then is the old one deleted; a failed step puts the old one back.
  std::string aside;
  if (existing) {
    auto sibling = FreshSibling(parent, "." + ref.Asset + ".old-");
    Error moved = sibling.ok() ? Error() : sibling.error();
    if (!moved) {
      aside = *sibling;
      fs::rename(dest, aside, ec);
      if (ec) moved = Error::New(ec.message());
    }
    if (moved) {
      (void)RemoveTree(*staging);
      return Errorf("skills: clear destination {}: {}", strutil::Quote(dest), moved);
    }
  }
  fs::rename(*staging, dest, ec);
  if (ec) {
    const Error cause = Error::New(ec.message());
    if (!aside.empty()) fs::rename(aside, dest, ec);
    (void)RemoveTree(*staging);
    return Errorf("skills: copy {} -> {}: {}", strutil::Quote(*source), strutil::Quote(dest),
                  cause);
  }
  if (!aside.empty()) (void)RemoveTree(aside);

  kitassets::InstallReport report;
  report.FilesWritten = *copied;
  if (skillenv::IsEnabled()) {
    if (auto manifest = LoadSkillManifest(*source); manifest && DeclaresRuntime(*manifest)) {
      // The record is named from the installed copy, the same folder remove
      // derives it from, so a "zv-" source folder cannot orphan it.
      manifest->Path = pathx::Join({dest, "skill.yaml"});
      if (Error err = skillenv::Install(ctx, skillenv::Skill{ref.Kit, std::move(*manifest)}))
        return Errorf("skills: env install: {}", err);
      report.EnvInstalled = true;
    }
  }
  auto row = LookupInstalled(Resolver, ref.Kit, ref.Asset);
  if (!row) return Errorf("{}: {}", kitassets::ErrNotFound(), ref.String());
  return std::make_pair(std::move(*row), report);
}

Result<kitassets::RemoveResult> Service::Remove(const ctx::Context& ctx,
                                                const kitassets::Ref& ref) {
  ZV_ASSIGN_OR_RETURN(RemoveTargetSet t, RemoveTargets(Resolver, ref));
  if (t.notInstalled) return kitassets::RemoveResult{ref, true};
  if (t.envSkill)
    if (Error err = skillenv::Remove(ctx, *t.envSkill))
      return Errorf("skills: env remove: {}", err);
  if (Error err = RemoveTree(t.folder))
    return Errorf("skills: remove {}: {}", strutil::Quote(t.folder), err);
  return kitassets::RemoveResult{ref, false};
}

Result<RemovePlan> Service::PlanRemove(const ctx::Context&, const kitassets::Ref& ref) {
  ZV_ASSIGN_OR_RETURN(RemoveTargetSet t, RemoveTargets(Resolver, ref));
  RemovePlan plan;
  plan.Ref = ref;
  plan.NotInstalled = t.notInstalled;
  if (t.notInstalled) return plan;
  if (!t.recordPath.empty()) {
    auto record = fsutil::LstatIfPresent(t.recordPath);
    if (record.ok() && record->has_value()) plan.Paths.push_back(t.recordPath);
  }
  plan.Paths.push_back(t.folder);
  return plan;
}

}  // namespace zv::skillcatalog
