/*
 * Stores kit archives on disk and hands them back only after checking them again. Writing goes
 * through MaterializeArchiveToCache, which checks the archive, builds a complete entry in a
 * staging directory and renames it into place. Reading goes through VerifyEntry, which checks the
 * manifest first, then the archive against the manifest, then the extracted tree against its
 * recorded listing, so each step rests on the one before. Both paths share CheckEntryContent,
 * which can rebuild a changed tree, so a lookup may write too. Both take the lock of the kit and
 * runtime folder before they touch an entry.
 */
#include "core/remote_registry/cache.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "core/remote_registry/client.h"
#include "core/remote_registry/extract.h"
#include "state/backups/util.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::remote_registry {

namespace {

constexpr const char* kTreeSchema = "zolvane.kit-cache-tree/v1";
// 1 << 20 is 1,048,576 bytes and 16 << 20 is 16,777,216. ReadBounded compares the file's size with
// these before loading it; the archive is held to the caller's limit instead.
constexpr int64_t kMaxManifestBytes = 1 << 20;
constexpr int64_t kMaxTreeBytes = 16 << 20;
constexpr const char* kCacheLockName = ".cache.lock";

// Wraps the sentinel as well as quoting its message, so callers can test for the kind of error
// while the text carries the detail.
Error InvalidArtifact(std::string detail) {
  return Error::Wrapping(fmt::format("{}: {}", ErrInvalidArtifact().Message(), detail),
                         {ErrInvalidArtifact()});
}

std::string Hex(std::string_view data) {
  backups::Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

// Every entry below dir: "d <path> <mode>" or "f <path> <mode> <size> <sha256>",
// in byte order of the paths. Links and special files are refused.
Error WalkTree(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  // The fixed order matters because CheckEntryContent compares whole listings as text; the same
  // tree read in another order would look changed.
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, backups::SortedDirNames(dir));
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    // Lstat does not follow links, so a symlink reaches the refusal below instead of being hashed
    // as the file it points to.
    ZV_ASSIGN_OR_RETURN(fsutil::FileInfo fi, fsutil::Lstat(path));
    if (fi.IsDir()) {
      out->push_back(fmt::format("d {} {:o}", r, fi.Perm()));
      ZV_TRY_STATUS(WalkTree(path, r, out));
    } else if (fi.IsRegular()) {
      ZV_ASSIGN_OR_RETURN(std::string data, fsutil::ReadFile(path));
      // The mode is part of the line, in octal, so a file changed from 644 to 600 counts as drift
      // even when its bytes are the same.
      out->push_back(fmt::format("f {} {:o} {} {}", r, fi.Perm(), data.size(), Hex(data)));
    } else {
      return InvalidArtifact(
          fmt::format("cached entry {} is not a file or directory", strutil::Quote(r)));
    }
  }
  return {};
}

// Lists the tree under root/kit as one JSON text. Paths start with the kit name, and the kit
// directory itself has no line of its own. The archive digest is included, so a listing recorded
// for one archive cannot match a tree checked against another.
Result<std::string> TreeDocument(const std::string& root, const std::string& kit,
                                 const std::string& digest) {
  std::vector<std::string> lines;
  ZV_TRY_STATUS(WalkTree(pathx::Join({root, kit}), kit, &lines));
  json::Array entries;
  for (std::string& l : lines) entries.push_back(json::Value(std::move(l)));
  json::Object o;
  o.Set("schemaVersion", kTreeSchema);
  o.Set("artifactSha256", digest);
  o.Set("entries", json::Value(std::move(entries)));
  return json::Indented(json::Value(std::move(o)));
}

std::string Meta(const std::string& root, std::string_view file) {
  return pathx::Join({root, kCacheMetaDir, file});
}

// Refuses links and other non-regular files as well as oversized ones. A missing file comes back
// as the Lstat error, unwrapped, which is what lets VerifyEntry tell an absent entry from a bad
// one.
Result<std::string> ReadBounded(const std::string& path, int64_t limit) {
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo fi, fsutil::Lstat(path));
  if (!fi.IsRegular()) return InvalidArtifact(fmt::format("{} is not a regular file", path));
  if (fi.size > limit) return InvalidArtifact(fmt::format("{} exceeds {} bytes", path, limit));
  return fsutil::ReadFile(path);
}

Result<std::string> RandomSuffix() {
  ZV_ASSIGN_OR_RETURN(uint64_t r, backups::RandomU64());
  // Pads to 16 hex digits, so 255 becomes 00000000000000ff.
  return fmt::format("{:016x}", r);
}

// The kit ID, runtime and version of the manifest become path components, so this must pass before
// KitRuntimeDir or a version folder is derived from them.
Error CheckReleaseIdentity(const Manifest& m) {
  ZV_TRY_STATUS(kitsource::KitID(m.KitID).Validate());
  bool known = false;
  for (const std::string& r : SupportedRuntimes()) known = known || r == m.Runtime;
  if (!known) return InvalidArtifact(fmt::format("unknown runtime {}", strutil::Quote(m.Runtime)));
  if (!ValidVersion(m.Version)) {
    return InvalidArtifact(fmt::format("invalid version {}", strutil::Quote(m.Version)));
  }
  return {};
}

// Builds a complete entry in a fresh sibling of the version folder.
Result<std::string> BuildEntry(const std::string& parent, std::string_view archive, int64_t limit,
                               const Manifest& m) {
  ZV_ASSIGN_OR_RETURN(std::string suffix, RandomSuffix());
  // Staging sits in the same folder as the final entry, so Install can move it with a plain
  // rename. The random suffix keeps it apart from a directory left by an interrupted run.
  const std::string staging = pathx::Join({parent, ".staging-" + m.Version + "-" + suffix});
  // Every failure after this point goes through fail, which removes the partial staging directory
  // before returning the error.
  auto fail = [&](Error err) -> Result<std::string> {
    (void)backups::RemoveAll(staging);
    return err;
  };
  if (Error err = ExtractTarGzipBytes(archive, staging, limit)) return fail(err);
  auto names = backups::SortedDirNames(staging);
  if (!names.ok()) return fail(names.error());
  // This must run before the metadata directory is created below, which would be a second name in
  // staging. An archive holding the kit directory plus a stray README is refused here.
  if (names.value().size() != 1 || names.value()[0] != m.KitID) {
    return fail(
        InvalidArtifact(fmt::format("the archive must hold only the kit directory {}/", m.KitID)));
  }
  auto yaml = fsutil::Lstat(pathx::Join({staging, m.KitID, "kit.yaml"}));
  if (!yaml.ok() || !yaml.value().IsRegular()) {
    return fail(InvalidArtifact(fmt::format("the archive holds no {}/kit.yaml", m.KitID)));
  }
  // The listing is taken from the freshly extracted tree, so it records what this archive produces
  // on this machine, modes included. Later checks compare against exactly this text.
  auto tree = TreeDocument(staging, m.KitID, m.ArtifactSHA256);
  if (!tree.ok()) return fail(tree.error());
  const std::string meta = pathx::Join({staging, kCacheMetaDir});
  if (Error err = fsutil::MkdirAll(meta, 0750)) return fail(err);
  if (Error err =
          fsutil::WriteFileAtomic(Meta(staging, "manifest.json"), json::Indented(m.Raw), 0644))
    return fail(err);
  if (Error err = fsutil::WriteFileAtomic(Meta(staging, "artifact.tar.gz"), archive, 0644))
    return fail(err);
  if (Error err = fsutil::WriteFileAtomic(Meta(staging, "tree.json"), tree.value(), 0644))
    return fail(err);
  return staging;
}

// Puts the staged entry at final, moving an earlier one aside first.
Error Install(const std::string& parent, const std::string& staging, const std::string& final_dir) {
  // Stays empty when there is no earlier entry; the steps below use that to decide whether there
  // is anything to restore or remove.
  std::string aside;
  if (fsutil::Lstat(final_dir).ok()) {
    ZV_ASSIGN_OR_RETURN(std::string suffix, RandomSuffix());
    aside = pathx::Join({parent, ".old-" + suffix});
    // The old entry is renamed rather than deleted, so it can be put back if the second rename
    // fails. The error is built before the cleanup call, which could change errno.
    if (std::rename(final_dir.c_str(), aside.c_str()) != 0) {
      Error err = fsutil::NewLinkError("rename", final_dir, aside, fsutil::Errno(errno));
      (void)backups::RemoveAll(staging);
      return err;
    }
  }
  if (std::rename(staging.c_str(), final_dir.c_str()) != 0) {
    Error err = fsutil::NewLinkError("rename", staging, final_dir, fsutil::Errno(errno));
    (void)backups::RemoveAll(staging);
    // Puts the earlier entry back under its own name, so a failed replacement does not cost the
    // version that was there. The result is ignored because the first error is the one to report.
    if (!aside.empty()) (void)std::rename(aside.c_str(), final_dir.c_str());
    return err;
  }
  if (!aside.empty()) (void)backups::RemoveAll(aside);
  return {};
}

Error CheckArchive(std::string_view archive, int64_t limit, const Manifest& m) {
  if (static_cast<int64_t>(archive.size()) > limit) {
    return Errorf("{}: cached archive exceeds limit", ErrInvalidArtifact());
  }
  // The size test comes before the hash, so a truncated archive is reported with both byte counts
  // and is never hashed.
  if (static_cast<int64_t>(archive.size()) != m.ArtifactSize) {
    return InvalidArtifact(
        fmt::format("archive is {} bytes, the manifest says {}", archive.size(), m.ArtifactSize));
  }
  if (std::string got = Hex(archive); got != m.ArtifactSHA256) {
    return InvalidArtifact(
        fmt::format("archive SHA-256 {} does not match the manifest's {}", got, m.ArtifactSHA256));
  }
  return {};
}

Result<std::string> KitRuntimeDir(std::string_view kit, std::string_view runtime) {
  ZV_ASSIGN_OR_RETURN(std::string base, CacheBaseDir());
  return pathx::Join({base, kit, runtime});
}

// Checks the stored archive against the verified manifest m and the tree
// against its recorded hashes; a tree that drifted from its signed archive
// is rebuilt from the archive.
Error CheckEntryContent(const std::string& parent, const std::string& root, const Manifest& m,
                        int64_t limit) {
  // A missing or altered archive is an error and not a reason to rebuild, since the archive is the
  // only source a rebuild has.
  ZV_ASSIGN_OR_RETURN(std::string archive, ReadBounded(Meta(root, "artifact.tar.gz"), limit));
  ZV_TRY_STATUS(CheckArchive(archive, limit, m));
  auto recorded = ReadBounded(Meta(root, "tree.json"), kMaxTreeBytes);
  auto now = TreeDocument(root, m.KitID, m.ArtifactSHA256);
  // An unreadable listing, a tree that cannot be walked and a plain mismatch all lead to the same
  // rebuild. For example, one edited file changes its hash line, the texts differ, and the whole
  // entry is extracted anew and swapped in at root.
  if (!recorded.ok() || !now.ok() || recorded.value() != now.value()) {
    ZV_ASSIGN_OR_RETURN(std::string staging, BuildEntry(parent, archive, limit, m));
    ZV_TRY_STATUS(Install(parent, staging, root));
  }
  return {};
}

// Verifies one entry; Found=false (no error) when it is absent.
Result<CachedRelease> VerifyEntry(const std::string& parent, const std::string& version,
                                  std::string_view kit, std::string_view runtime,
                                  std::string_view channel, const PublicKeys& keys, int64_t limit) {
  const std::string root = pathx::Join({parent, version});
  CachedRelease out;
  auto mf = ReadBounded(Meta(root, "manifest.json"), kMaxManifestBytes);
  if (!mf.ok()) {
    // Only a missing manifest means the entry is absent. A manifest that is present but too large,
    // or not a regular file, is an error.
    if (fsutil::IsNotExist(mf.error())) return out;
    return mf.error();
  }
  auto doc = json::Decode(mf.value());
  if (!doc.ok()) {
    return Error::Wrapping(fmt::format("{}: cached manifest: {}", ErrInvalidManifest().Message(),
                                       doc.error().Message()),
                           {ErrInvalidManifest()});
  }
  ZV_ASSIGN_OR_RETURN(Manifest m, DecodeManifest(doc.value()));
  // The signature is checked before any field is compared, and the content check comes last
  // because it relies on the digest and size in this manifest.
  ZV_TRY_STATUS(VerifyManifest(m, keys));
  ZV_TRY_STATUS(CheckManifestMatches(m, kit, runtime, channel, ""));
  // The folder name is not signed. A 1.2.0 entry copied to a folder named 1.3.0 still has a valid
  // signature, and only this test refuses it.
  if (m.Version != version) {
    return Error::Wrapping(fmt::format("{}: cached manifest is for version {}, not {}",
                                       ErrInvalidManifest().Message(), m.Version, version),
                           {ErrInvalidManifest()});
  }
  ZV_TRY_STATUS(CheckEntryContent(parent, root, m, limit));
  out.Found = true;
  out.Root = root;
  out.manifest = std::move(m);
  return out;
}

// Serialises the writers and verifiers of one kit and runtime across
// processes: installs materialise before they take the lifecycle lock, so
// two of them may fill the same entry at once.
Result<lockhome::Lock> LockKitRuntime(const std::string& parent) {
  // The lock file lives inside the kit and runtime folder, so that folder must exist first;
  // MaterializeArchiveToCache creates it, and lookups return early without it.
  auto lock = lockhome::AcquirePath(
      ctx::Context::Background(), pathx::Join({parent, kCacheLockName}), std::chrono::seconds(60));
  if (!lock.ok()) return Errorf("remote registry: lock kit cache: {}", lock.error());
  return lock;
}

}  // namespace

Result<std::string> MaterializeArchiveToCache(std::string_view archive, int64_t limit,
                                              const Manifest& m) {
  // Both checks run before anything is created on disk, so a refused archive leaves not even an
  // empty folder.
  ZV_TRY_STATUS(CheckArchive(archive, limit, m));
  ZV_TRY_STATUS(CheckReleaseIdentity(m));
  ZV_ASSIGN_OR_RETURN(std::string parent, KitRuntimeDir(m.KitID, m.Runtime));
  ZV_TRY_STATUS(fsutil::MkdirAll(parent, 0750));
  ZV_ASSIGN_OR_RETURN(lockhome::Lock lock, LockKitRuntime(parent));
  // Another process may have stored the same release meanwhile; an entry
  // in use is kept rather than replaced under its reader.
  const std::string final_dir = pathx::Join({parent, m.Version});
  auto stored = ReadBounded(Meta(final_dir, "manifest.json"), kMaxManifestBytes);
  // An Error converts to true on failure, so the negated call means the content passed or was
  // repaired. The same version with a different manifest text fails the comparison and is replaced
  // below.
  if (stored.ok() && stored.value() == json::Indented(m.Raw) &&
      !CheckEntryContent(parent, final_dir, m, limit)) {
    return final_dir;
  }
  ZV_ASSIGN_OR_RETURN(std::string staging, BuildEntry(parent, archive, limit, m));
  ZV_TRY_STATUS(Install(parent, staging, final_dir));
  return final_dir;
}

Result<CachedRelease> VerifiedCachedKitRuntimeVersionRootAndManifest(
    std::string_view kit, std::string_view runtime, std::string_view version,
    std::string_view channel, const PublicKeys& keys, std::string_view cli_version, int64_t limit) {
  ZV_TRY_STATUS(kitsource::KitID(kit).Validate());
  bool known = false;
  for (const std::string& r : SupportedRuntimes()) known = known || r == runtime;
  if (!known) {
    return Errorf("{}: invalid cached runtime {}", ErrInvalidArtifact(), strutil::Quote(runtime));
  }
  const std::string ch = strutil::ToLower(strutil::TrimSpace(channel));
  ZV_ASSIGN_OR_RETURN(std::string parent, KitRuntimeDir(kit, runtime));
  // No folder means nothing was cached for this kit and runtime. Returning here also avoids
  // locking a path whose folder does not exist.
  if (!fsutil::Lstat(parent).ok()) return CachedRelease{};
  ZV_ASSIGN_OR_RETURN(lockhome::Lock lock, LockKitRuntime(parent));
  if (!version.empty()) {
    if (!ValidVersion(version)) return CachedRelease{};
    // With an explicit version, failures are returned to the caller, including a program that is
    // too old for the release. The search for the newest version skips such entries instead.
    ZV_ASSIGN_OR_RETURN(CachedRelease r,
                        VerifyEntry(parent, std::string(version), kit, runtime, ch, keys, limit));
    if (r.Found) ZV_TRY_STATUS(CheckRequiredCLIVersion(r.manifest, cli_version));
    return r;
  }
  auto names = backups::SortedDirNames(parent);
  if (!names.ok()) {
    if (fsutil::IsNotExist(names.error())) return CachedRelease{};
    return names.error();
  }
  std::vector<std::string> versions;
  // The folder also holds the lock file and may hold staging or set-aside directories, so only
  // names that ValidVersion accepts become candidates.
  for (const std::string& n : names.value()) {
    if (ValidVersion(n)) versions.push_back(n);
  }
  // Newest first, by version order: a descending text sort would put 1.9.0 ahead of 1.10.0. The
  // loop below then returns the first entry that passes.
  std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
    return versioncmp::Compare(a, b) > 0;
  });
  for (const std::string& v : versions) {
    auto r = VerifyEntry(parent, v, kit, runtime, ch, keys, limit);
    // An entry of another channel, or one that no longer verifies, is
    // passed over for an older one.
    if (!r.ok() || !r.value().Found) continue;
    // An error here means this program does not meet the release's requirement, so an older
    // release gets its turn.
    if (CheckRequiredCLIVersion(r.value().manifest, cli_version)) continue;
    return r;
  }
  return CachedRelease{};
}

Result<CachedRelease> VerifiedCachedKitRuntimeVersionRoot(std::string_view kit,
                                                          std::string_view runtime,
                                                          std::string_view version,
                                                          std::string_view channel,
                                                          const PublicKeys& keys, int64_t limit) {
  // The empty cli_version means the caller states no program version to hold against the release's
  // requirement.
  return VerifiedCachedKitRuntimeVersionRootAndManifest(kit, runtime, version, channel, keys, "",
                                                        limit);
}

Result<CachedRelease> VerifiedCachedKitRuntimeManifest(std::string_view kit,
                                                       std::string_view runtime,
                                                       std::string_view version,
                                                       std::string_view channel,
                                                       const PublicKeys& keys, int64_t limit) {
  return VerifiedCachedKitRuntimeVersionRoot(kit, runtime, version, channel, keys, limit);
}

}  // namespace zv::remote_registry
