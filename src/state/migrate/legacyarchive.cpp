/*
 * Moves plan artifacts into an archive folder and back, proving by digest that content survives
 * the trip. Symbolic links in a folder are not copied; they go into a JSON sidecar beside the
 * archive, and the tree digest mixes them back in, so the live folder and its archive hash alike.
 * ArchiveLegacyArtifact checks the live source, copies through a staging path, compares digests
 * and writes the manifest last. Later calls trust a manifest entry only after hashing the stored
 * archive again, and may rebuild an unreadable manifest from the archives on disk.
 * RestoreLegacyArchiveCopy runs the same copy in reverse and recreates the links.
 */
#include "state/migrate/legacyarchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/links.h"
#include "platform/fsutil/root.h"
#include "state/migrate/legacybound.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/legacywalk.h"
#include "state/migrate/paths.h"

namespace zv::migrate {
namespace {

// Built by count because a plain "\0" literal would convert to an empty string, and the digest
// records would lose their field separators.
std::string Nul() { return std::string(1, '\0'); }

std::string Slashed(const std::string& rel) { return rel; }

// Counts nodes and bytes against the artifact bounds.
struct Budget {
  // Both counters start at zero for each walk. Total doubles as the reported artifact size once a
  // tree has been hashed.
  int64_t Nodes = 0, Total = 0;
  const char* NodeMessage;
  const char* ByteMessage;
  Error Node() {
    // The count goes up before the test, so a tree with exactly the limit of nodes passes and the
    // next node fails.
    if (++Nodes > kLegacyArchiveNodeLimit) return Error::New(NodeMessage);
    return {};
  }
  Error Bytes(int64_t n) {
    Total += n;
    if (Total > kLegacyArchiveByteLimit) return Error::New(ByteMessage);
    return {};
  }
};

// The prefix and NUL keep a link's digest apart from a plain hash of its target text. Live links
// and sidecar links both go through here, which keeps their tree records equal.
std::string LinkLeafDigest(const std::string& target) {
  return digest::Sha256Hex("symlink" + Nul() + target);
}

bool Absent(const Error& e) { return e && fsutil::IsNotExist(e); }

Result<fsutil::FileInfo> Look(const std::string& path) { return fsutil::Lstat(path); }

json::Value EntryJSON(const LegacyArchiveEntry& e) {
  json::Object o;
  o.Set("findingId", e.FindingID);
  o.Set("runtime", e.Runtime);
  o.Set("scope", e.Scope);
  o.Set("family", e.Family);
  o.Set("artifactKind", e.ArtifactKind);
  o.Set("sourcePath", e.SourcePath);
  o.Set("archivePath", e.ArchivePath);
  o.Set("restorePath", e.RestorePath);
  o.Set("sha256", e.SHA256);
  o.Set("sizeBytes", static_cast<long long>(e.SizeBytes));
  if (!e.Reason.empty()) o.Set("reason", e.Reason);
  return json::Value(std::move(o));
}

// Wrong JSON shapes fail, but schema number and plan ID are only carried over;
// LegacyArchiveManifestEntry compares them with the plan. An absent schemaVersion stays 0, which
// that check refuses.
Result<LegacyArchiveManifest> ManifestFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("manifest is not an object");
  LegacyArchiveManifest m;
  int64_t schema = 0;
  if (const json::Value* s = v.Get("schemaVersion"); s != nullptr && !s->GetInt64(&schema))
    return Error::New("schemaVersion must be an integer");
  m.SchemaVersion = static_cast<int>(schema);
  m.PlanID = v.GetString("planId");
  m.UpdatedAt = v.GetString("updatedAt");
  // A missing or null list counts as a manifest without entries, not as a parse error.
  if (const json::Value* es = v.Get("entries"); es != nullptr && !es->is_null()) {
    if (!es->is_array()) return Error::New("entries must be a list");
    for (const auto& e : es->as_array()) {
      if (!e.is_object()) return Error::New("entries must be objects");
      LegacyArchiveEntry x;
      x.FindingID = e.GetString("findingId");
      x.Runtime = e.GetString("runtime");
      x.Scope = e.GetString("scope");
      x.Family = e.GetString("family");
      x.ArtifactKind = e.GetString("artifactKind");
      x.SourcePath = e.GetString("sourcePath");
      x.ArchivePath = e.GetString("archivePath");
      x.RestorePath = e.GetString("restorePath");
      x.SHA256 = e.GetString("sha256");
      x.Reason = e.GetString("reason");
      if (const json::Value* n = e.Get("sizeBytes"); n != nullptr && !n->GetInt64(&x.SizeBytes))
        return Error::New("sizeBytes must be an integer");
      m.Entries.push_back(std::move(x));
    }
  }
  return m;
}

std::string ManifestPath(const LegacyPlan& plan) {
  return pathx::Join({plan.ArchiveRoot, "manifest.json"});
}

// Replaces the whole manifest, so callers must pass the complete entry list and not just the
// changed one.
Error WriteManifestValue(const std::string& path, const std::string& plan_id,
                         const std::vector<LegacyArchiveEntry>& entries) {
  json::Object o;
  o.Set("schemaVersion", 1);
  o.Set("planId", plan_id);
  // The cast drops fractions of a second before formatting.
  o.Set("updatedAt", timefmt::FormatRFC3339NanoUTC(std::chrono::time_point_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now())));
  json::Array a;
  for (const auto& e : entries) a.push_back(EntryJSON(e));
  o.Set("entries", json::Value(std::move(a)));
  if (Error err = fsutil::WriteFileAtomicDurable(path, json::Indented(json::Value(std::move(o))),
                                                 0600))
    return Errorf("legacy archive: install manifest: {}", err);
  return {};
}

// The initializer is positional, so it must follow the field order of LegacyArchiveEntry.
// ArtifactPath fills both the source and the restore slot: an artifact goes back to where it came
// from.
LegacyArchiveEntry EntryFor(const LegacyOperation& op, const LegacyArtifactDigest& d) {
  return LegacyArchiveEntry{op.FindingID,    op.Runtime,     op.Scope,        op.Family,
                            op.ArtifactKind, op.ArtifactPath, op.ArchivePath, op.ArtifactPath,
                            d.SHA256,        d.Size,          op.Reason};
}

// Streams one regular file in 64 KiB chunks. Neither end follows a link in the last path
// component, and a source that fails the single-link check is refused before the destination is
// created.
Error CopyFile(const std::string& source, const std::string& dest, uint32_t mode) {
  auto in = fsutil::OpenRead(source, /*no_follow=*/true);
  if (!in.ok()) return Errorf("legacy archive: open source: {}", in.error());
  if (Error err = RequireSingleLegacyLink(*in))
    return Errorf("legacy archive: source has unsafe aliases: {}", err);
  if (Error err = fsutil::MkdirAll(pathx::Dir(dest), 0755))
    return Errorf("legacy archive: mkdir file parent: {}", err);
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  mode & 0777);
  if (fd < 0)
    return Errorf("legacy archive: create dest: {}",
                  fsutil::NewPathError("open", dest, fsutil::Errno(errno)));
  fsutil::File out(fd, dest);
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(in->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("legacy archive: copy file: {}",
                    fsutil::NewPathError("read", source, fsutil::Errno(errno)));
    }
    if (n == 0) break;
    if (Error err = out.Write(std::string_view(buf, static_cast<size_t>(n))))
      return Errorf("legacy archive: copy file: {}", err);
  }
  // The mode passed to open is cut by the umask and lacks the setuid, setgid and sticky bits, so
  // it is set again on the open file. This comes after the writes because writing can clear setuid
  // and setgid.
  if (Error err = out.Chmod(mode & 07777))
    return Errorf("legacy archive: preserve file mode: {}", err);
  // Close can be the first call to report a failed write, so its result decides whether the copy
  // succeeded.
  return out.Close();
}

// Copies the folder source into staging; returns the links met.
Result<std::vector<LegacyArchiveLink>> CopyDir(const std::string& source,
                                               const std::string& staging) {
  Budget budget{0, 0, "legacy archive: source exceeds the node limit",
                "legacy archive: source exceeds the aggregate byte limit"};
  std::vector<LegacyArchiveLink> links;
  Error fail;
  WalkLegacyTree(source, [&](const LegacyWalkNode& n) {
    // The callback can only tell the walk to stop, so the reason is kept in fail and read once the
    // walk returns.
    auto stop = [&](Error e) {
      fail = std::move(e);
      return LegacyWalkStep::kStop;
    };
    if (n.err) return stop(n.err);
    if (Error e = budget.Node()) return stop(e);
    // The walk reports the root as ".", which maps to the staging path itself; "sub/x" maps to
    // staging/sub/x.
    const std::string dest = n.rel == "." ? staging : pathx::Join({staging, n.rel});
    if (n.info.IsSymlink()) {
      auto target = ValidateLegacyArchiveSymlink(source, n.path);
      if (!target.ok()) return stop(target.error());
      if (Error e = budget.Bytes(static_cast<int64_t>(target->size()))) return stop(e);
      // This Stat follows the link, unlike the walk's own info, to learn whether it leads to a
      // directory. A dangling link is recorded as not a directory and does not stop the copy.
      auto resolved = fsutil::Stat(n.path);
      links.push_back(LegacyArchiveLink{Slashed(n.rel), *target, LegacyModeText(n.info),
                                        resolved.ok() && resolved->IsDir()});
      return LegacyWalkStep::kContinue;
    }
    if (n.info.IsDir()) {
      if (Error e = fsutil::MkdirAll(dest, n.info.Perm() & 0777)) return stop(e);
      // Sets the exact mode, because the mode text is part of each directory's digest record and a
      // lost bit would make the copy hash differently.
      if (::chmod(dest.c_str(), n.info.Perm()) != 0)
        return stop(fsutil::NewPathError("chmod", dest, fsutil::Errno(errno)));
      return LegacyWalkStep::kContinue;
    }
    if (!n.info.IsRegular()) return stop(Errorf("legacy archive: unsupported source type {}", n.path));
    if (Error e = budget.Bytes(n.info.size)) return stop(e);
    if (Error e = CopyFile(n.path, dest, n.info.Perm())) return stop(e);
    return LegacyWalkStep::kContinue;
  });
  if (fail) return fail;
  return links;
}

// Recreates recorded links inside an already placed folder. A hard error ends the loop at once,
// while links that come back with a warning are gathered so that one message names them all.
// Either way the caller gets an error and discards the folder.
Error RestoreLinks(const std::string& dir, const std::vector<LegacyArchiveLink>& links) {
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) return Errorf("legacy archive: bind restored directory: {}", root.error());
  std::vector<std::string> warnings;
  for (const auto& l : links) {
    auto w = fsutil::RestoreSymlink(*root, l.Rel, pathx::Join({dir, l.Rel}), l.Target, l.Dir);
    if (!w.ok()) return Errorf("legacy archive: restore link {}: {}", l.Rel, w.error());
    if (w->has_value()) warnings.push_back((*w)->Path + " -> " + (*w)->Target);
  }
  if (!warnings.empty())
    return Errorf(
        "legacy archive: restoring {} needs symbolic link privilege for {} link(s) ({}); the "
        "verified archive was kept, retry from an elevated prompt or with Developer Mode "
        "enabled",
        dir, warnings.size(), strutil::Join(warnings, "; "));
  return {};
}

}  // namespace

// Renders type, special bits and permissions as text that feeds the tree digest and the link
// sidecar; changing a letter or the order would invalidate stored digests. A directory with 0755
// gives "drwxr-xr-x", and a sticky one with 0777 gives "dtrwxrwxrwx".
std::string LegacyModeText(const fsutil::FileInfo& info) {
  std::string out;
  const uint32_t type = info.mode & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (info.mode & S_ISUID) out += 'u';
  if (info.mode & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += "Dc";
  if (info.mode & S_ISVTX) out += 't';
  // The dash appears only when no type or special letter was added: a 0644 file gives
  // "-rw-r--r--", but a setuid 0755 file gives "urwxr-xr-x".
  if (out.empty()) out = "-";
  const char* letters = "rwxrwxrwx";
  // Shifts 0400 right one bit per letter, so i = 0 tests owner read and i = 8 tests 0001, execute
  // for others.
  for (int i = 0; i < 9; ++i) out += (info.mode & (0400u >> i)) ? letters[i] : '-';
  return out;
}

// Hashes one regular file within the size bound. The path is inspected, opened and compared with
// the opened file, so a swap between those steps is reported as a change instead of being hashed.
Result<LegacyArtifactDigest> HashLegacyArchiveFile(const std::string& path) {
  auto look = Look(path);
  if (!look.ok()) return look.error();
  if (!look->IsRegular() || look->size > kLegacyArchiveFileLimit)
    return Error::New("archive file is unavailable or exceeds its size bound");
  auto f = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!f.ok()) return f.error();
  if (Error err = RequireSingleLegacyLink(*f))
    return Errorf("archive file has unsafe aliases: {}", err);
  auto opened = f->Stat();
  if (!opened.ok() || !opened->IsRegular() || !fsutil::SameFile(*opened, *look))
    return Error::New("archive file changed while opening");
  // The bounded, identity-checked read the planner's file digests use, so
  // that every file digest of a plan passes the same probe points.
  auto h = HashLegacyPreimage(ctx::Context::Background(), path);
  if (!h.ok()) {
    if (errors::Is(h.error(), ErrLegacyIdentityBefore()))
      return Error::New("archive file changed while opening");
    return Error::New("archive file changed or exceeds its size bound");
  }
  // The handle opened earlier is asked for its size again; a file that grew or shrank around the
  // hashing no longer matches the hashed byte count.
  auto after = f->Stat();
  if (!after.ok() || after->size != h->size)
    return Error::New("archive file changed or exceeds its size bound");
  return LegacyArtifactDigest{h->sha256, h->size};
}

// Gives a link its own digest instead of following it. Its size is the length of the target text,
// the same amount a recorded link adds to the budget, so live and archived totals agree.
Result<LegacyArtifactDigest> HashLegacyArchiveLeaf(const std::string& path) {
  auto look = Look(path);
  if (!look.ok()) return look.error();
  if (!look->IsSymlink()) return HashLegacyArchiveFile(path);
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink(path, ec).string();
  if (ec) return Errorf("read symlink {}: {}", path, ec.message());
  return LegacyArtifactDigest{LinkLeafDigest(target), static_cast<int64_t>(target.size())};
}

// Returns the target exactly as stored, once it is shown to be relative and to stay inside the
// artifact. The test works on path text, so a dangling target can pass.
Result<std::string> ValidateLegacyArchiveSymlink(const std::string& artifact_root,
                                                 const std::string& link_path) {
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink(link_path, ec).string();
  if (ec)
    return Errorf("legacy archive: read symlink {}: {}", link_path,
                  fsutil::Errno(ec.value()));
  if (pathx::IsAbs(target))
    return Errorf("{}: legacy archive symlink {} uses an absolute target", ErrPathTraversal(),
                  link_path);
  // For root /w/app and link /w/app/bin/x, the target "../lib/y" becomes /w/app/lib/y and passes,
  // while "../../z" becomes /w/z and is refused.
  const std::string joined = pathx::Clean(pathx::Join({pathx::Dir(link_path), target}));
  if (!IsUnderBase(pathx::Clean(artifact_root), joined))
    return Errorf("{}: legacy archive symlink {} escapes its artifact", ErrPathTraversal(),
                  link_path);
  return target;
}

// Digests a folder as a sorted list of records for directories and leaves, with the given links
// standing in for links absent on disk. A folder with a 5-byte file "a" and a link "l" to "a"
// yields three records and size 6, whether "l" is on disk or in the list. A path that is not a
// directory is hashed as a plain file and the links are not used.
Result<LegacyArtifactDigest> HashLegacyArchiveWithLinks(const std::string& path,
                                                        const std::vector<LegacyArchiveLink>& links) {
  auto look = Look(path);
  if (!look.ok()) return look.error();
  if (!look->IsDir()) return HashLegacyArchiveFile(path);
  Budget budget{0, 0, "legacy archive exceeds the node limit",
                "legacy archive exceeds the aggregate byte limit"};
  std::vector<std::string> records;
  std::set<std::string> link_places;
  for (const auto& l : links) {
    if (Error e = budget.Node()) return e;
    if (Error e = budget.Bytes(static_cast<int64_t>(l.Target.size()))) return e;
    // Must keep the same field order as the leaf record built in the walk below, or an archive
    // would stop matching its live source.
    records.push_back("leaf" + Nul() + l.Rel + Nul() + l.Mode + Nul() + LinkLeafDigest(l.Target));
    link_places.insert(l.Rel);
  }
  Error fail;
  WalkLegacyTree(path, [&](const LegacyWalkNode& n) {
    auto stop = [&](Error e) {
      fail = std::move(e);
      return LegacyWalkStep::kStop;
    };
    if (n.err) return stop(n.err);
    // A recorded place already has its record, so counting it again would change both digest and
    // size.
    if (link_places.count(n.rel) != 0) return LegacyWalkStep::kSkip;
    if (Error e = budget.Node()) return stop(e);
    if (n.info.IsDir()) {
      records.push_back("directory" + Nul() + n.rel + Nul() + LegacyModeText(n.info));
      return LegacyWalkStep::kContinue;
    }
    if (n.info.IsSymlink()) {
      auto t = ValidateLegacyArchiveSymlink(path, n.path);
      if (!t.ok()) return stop(t.error());
    }
    auto leaf = HashLegacyArchiveLeaf(n.path);
    if (!leaf.ok()) return stop(leaf.error());
    if (Error e = budget.Bytes(leaf->Size)) return stop(e);
    records.push_back("leaf" + Nul() + n.rel + Nul() + LegacyModeText(n.info) + Nul() +
                      leaf->SHA256);
    return LegacyWalkStep::kContinue;
  });
  if (fail) return fail;
  // Sorting makes the digest independent of walk order and of whether a link came from the list or
  // from disk.
  std::sort(records.begin(), records.end());
  return LegacyArtifactDigest{digest::Sha256Hex("[" + strutil::Join(records, " ") + "]"),
                              budget.Total};
}

// Hashes an archive together with its sidecar, the form to compare with a plan's preimage digest.
Result<LegacyArtifactDigest> HashLegacyStoredArchive(const std::string& archive_path) {
  auto links = ReadLegacyArchiveLinks(archive_path);
  if (!links.ok()) return links.error();
  for (const auto& l : *links) {
    // The hash skips recorded link places, so anything sitting there would go unnoticed. It is
    // refused here first, as is a place that cannot be inspected.
    auto there = fsutil::LstatIfPresent(pathx::Join({archive_path, l.Rel}));
    if (!there.ok() || there->has_value())
      return Errorf("{}: legacy archive holds content at recorded link {}", ErrPlanStale(), l.Rel);
  }
  return HashLegacyArchiveWithLinks(archive_path, *links);
}

// Digest of a live artifact. A folder is hashed with no recorded links because its real links are
// still on disk.
Result<LegacyArtifactDigest> HashLegacyArtifactDigest(const std::string& path) {
  auto look = Look(path);
  if (!look.ok()) return look.error();
  if (look->IsDir()) return HashLegacyArchiveWithLinks(path, {});
  auto h = HashLegacyPreimage(ctx::Context::Background(), path);
  if (!h.ok()) return h.error();
  return LegacyArtifactDigest{h->sha256, h->size};
}

// For /a/b/item this is /a/b/.item.links.json. It lies beside the archive, not in it, so it never
// enters the tree digest.
std::string LegacyArchiveLinksPath(const std::string& archive_path) {
  return pathx::Join({pathx::Dir(archive_path), "." + pathx::Base(archive_path) + ".links.json"});
}

Error WriteLegacyArchiveLinks(const std::string& archive_path,
                              const std::vector<LegacyArchiveLink>& links) {
  const std::string path = LegacyArchiveLinksPath(archive_path);
  // With no links, a sidecar left by an earlier attempt must go, or its links would be hashed into
  // the new archive. Removing a file that does not exist is not an error here.
  if (links.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return Errorf("legacy archive: clear stale link sidecar: {}", fsutil::Errno(ec.value()));
    return {};
  }
  json::Array a;
  for (const auto& l : links) {
    json::Object o;
    o.Set("rel", l.Rel);
    o.Set("target", l.Target);
    o.Set("mode", l.Mode);
    o.Set("dir", l.Dir);
    a.push_back(json::Value(std::move(o)));
  }
  json::Object doc;
  doc.Set("version", 1);
  doc.Set("links", json::Value(std::move(a)));
  if (Error err = fsutil::WriteFileAtomic(path, json::Indented(json::Value(std::move(doc))), 0600))
    return Errorf("legacy archive: write link sidecar: {}", err);
  return {};
}

// Checks a record read from disk before its location is joined to any path. The location must be
// relative, already in clean form and below the artifact root, so "a//b", "." and "../x" all fail.
Error ValidateLegacyArchiveLinkRecord(const LegacyArchiveLink& link) {
  const std::string& p = link.Rel;
  if (p.empty() || pathx::IsAbs(p) || pathx::Clean(p) != p || p == "." || p == ".." ||
      p.starts_with("../"))
    return Errorf("{}: legacy archive link location {} is unsafe", ErrPathTraversal(),
                  strutil::Quote(p));
  if (link.Target.empty() || pathx::IsAbs(link.Target))
    return Errorf("{}: legacy archive link {} uses an absolute target", ErrPathTraversal(), p);
  // Uses a made-up root, since only the relation matters. Location "a/b" with target "../c" gives
  // /artifact/c and passes; target "../../x" gives /x and fails.
  const std::string joined = pathx::Clean(pathx::Join({"/artifact", pathx::Dir(p), link.Target}));
  if (!IsUnderBase("/artifact", joined))
    return Errorf("{}: legacy archive link {} escapes its artifact", ErrPathTraversal(), p);
  return {};
}

// Returns an empty list when there is no sidecar, which is how an archive without links looks.
// Anything present but malformed, oversized or repeated is an error, so damage is not mistaken for
// having no links.
Result<std::vector<LegacyArchiveLink>> ReadLegacyArchiveLinks(const std::string& archive_path) {
  const std::string path = LegacyArchiveLinksPath(archive_path);
  auto look = fsutil::LstatIfPresent(path);
  if (!look.ok()) return Errorf("legacy archive: inspect link sidecar: {}", look.error());
  if (!look->has_value()) return std::vector<LegacyArchiveLink>{};
  if (!(*look)->IsRegular() || (*look)->size > kLegacyArchiveFileLimit)
    return Errorf("{}: legacy archive link sidecar is not a bounded regular file", ErrPlanStale());
  auto f = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!f.ok()) return Errorf("legacy archive: open link sidecar: {}", f.error());
  // Asks for one byte over the limit so that a file that grew after the size check can still be
  // recognized as too large.
  auto text = f->ReadAll(static_cast<size_t>(kLegacyArchiveFileLimit) + 1);
  if (!text.ok() || static_cast<int64_t>(text->size()) > kLegacyArchiveFileLimit)
    return Errorf("{}: legacy archive link sidecar is unreadable or oversized", ErrPlanStale());
  auto doc = json::Decode(*text);
  int64_t version = 0;
  const json::Value* list = doc.ok() ? doc->Get("links") : nullptr;
  if (!doc.ok() || !doc->is_object() || doc->Get("version") == nullptr ||
      !doc->Get("version")->GetInt64(&version) || version != 1 ||
      (list != nullptr && !list->is_null() && !list->is_array()))
    return Errorf("{}: legacy archive link sidecar is malformed", ErrPlanStale());
  std::vector<LegacyArchiveLink> out;
  std::set<std::string> seen;
  if (list != nullptr && list->is_array()) {
    for (const auto& e : list->as_array()) {
      if (!e.is_object())
        return Errorf("{}: legacy archive link sidecar is malformed", ErrPlanStale());
      // A missing or non-boolean "dir" is read as false rather than refused.
      LegacyArchiveLink l{e.GetString("rel"), e.GetString("target"), e.GetString("mode"),
                          e.Get("dir") != nullptr && e.Get("dir")->is_bool() &&
                              e.Get("dir")->as_bool()};
      if (Error err = ValidateLegacyArchiveLinkRecord(l)) return err;
      // A repeated location would add two records to the digest and be restored twice.
      if (!seen.insert(l.Rel).second)
        return Errorf("{}: legacy archive link sidecar repeats {}", ErrPlanStale(), l.Rel);
      out.push_back(std::move(l));
    }
  }
  return out;
}

// Copies a file or folder to an unoccupied destination and returns the digest of what landed
// there. The content is built in a staging path and renamed into place, so a failed copy leaves
// nothing under the final name. When archiving, links go to the sidecar; when restoring, they are
// created on disk.
Result<LegacyArtifactDigest> CopyLegacyArchiveTree(const std::string& source,
                                                   const std::string& destination,
                                                   const std::vector<LegacyArchiveLink>& links,
                                                   bool restoring) {
  auto src = Look(source);
  if (!src.ok()) {
    if (Absent(src.error())) return Errorf("{}: {}", ErrCandidateGone(), source);
    return Errorf("legacy archive: stat source: {}", src.error());
  }
  if (src->IsSymlink())
    return Errorf("{}: legacy archive source {} is a symlink", ErrPathTraversal(), source);
  const std::string parent = pathx::Dir(destination), base = pathx::Base(destination);
  if (Error err = fsutil::MkdirAll(parent, 0755))
    return Errorf("legacy archive: mkdir parent: {}", err);
  auto dest = fsutil::LstatIfPresent(destination);
  if (!dest.ok()) return Errorf("legacy archive: inspect destination: {}", dest.error());
  if (dest->has_value())
    return Errorf("{}: legacy archive destination is occupied", ErrPlanStale());
  std::random_device rd;
  // Staging shares the destination's parent, so the later rename stays within one directory. Two
  // random draws form the 64-bit suffix.
  const std::string staging_name =
      "." + base + ".tmp-" + std::to_string((static_cast<uint64_t>(rd()) << 32) | rd());
  const std::string staging = pathx::Join({parent, staging_name});
  // mkdir fails if the name is taken. The empty directory is then removed again because a file
  // source needs to create a regular file at that path.
  if (::mkdir(staging.c_str(), 0700) != 0)
    return Errorf("legacy archive: create staging path: {}",
                  fsutil::NewPathError("mkdir", staging, fsutil::Errno(errno)));
  if (::rmdir(staging.c_str()) != 0)
    return Errorf("legacy archive: prepare staging path: {}",
                  fsutil::NewPathError("rmdir", staging, fsutil::Errno(errno)));
  // Declared only after the name was found free, so an existing item is not deleted. It runs on
  // every later return; after a successful rename the staging path is gone and there is nothing
  // left to remove.
  struct Cleanup {
    std::string Path;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(Path, ec);
    }
  } cleanup{staging};

  std::vector<LegacyArchiveLink> working = links;
  if (src->IsDir()) {
    auto found = CopyDir(source, staging);
    if (!found.ok()) return found.error();
    working.insert(working.end(), found->begin(), found->end());
    // Written before the rename, so an archive folder does not appear under its final name without
    // its links. A restore skips this and leaves no sidecar beside the live artifact.
    if (!restoring)
      if (Error err = WriteLegacyArchiveLinks(destination, working)) return err;
  } else {
    if (!src->IsRegular()) return Errorf("legacy archive: unsupported source type {}", source);
    if (Error err = CopyFile(source, staging, src->Perm())) return err;
  }
  auto staged = Look(staging);
  if (!staged.ok()) return Errorf("legacy archive: inspect staging path: {}", staged.error());
  auto root = fsutil::Root::Open(parent);
  if (!root.ok()) return Errorf("legacy archive: bind archive parent: {}", root.error());
  if (Error err = RenameLegacyBetweenRootsNoReplace(*root, staging_name, *root, base, &*staged))
    return Errorf("legacy archive: rename archive: {}", err);
  // If a link cannot be made, the whole restored folder is removed. The archive stays as it was,
  // and a retry finds the destination free instead of failing as occupied.
  if (restoring && !working.empty()) {
    if (Error err = RestoreLinks(destination, working)) {
      std::error_code ec;
      std::filesystem::remove_all(destination, ec);
      if (ec)
        return Errorf("{}; legacy archive: discard partial restore {}: {}", err.Message(),
                      destination, fsutil::Errno(ec.value()));
      return err;
    }
  }
  // After a restore the links are on disk and the walk finds them; after archiving they exist only
  // in the list, so it must be passed in.
  return HashLegacyArchiveWithLinks(destination, restoring ? std::vector<LegacyArchiveLink>{}
                                                           : working);
}

Result<LegacyArtifactDigest> RestoreLegacyArchiveCopy(const std::string& archive_path,
                                                      const std::string& restore_path) {
  auto links = ReadLegacyArchiveLinks(archive_path);
  if (!links.ok()) return links.error();
  return CopyLegacyArchiveTree(archive_path, restore_path, *links, /*restoring=*/true);
}

// Both paths are made absolute and cleaned first, so relative paths and ".." parts are compared by
// where they lead.
Error ValidateArchivePath(const std::string& archive_root, const std::string& archive_path) {
  auto root = pathx::Abs(archive_root);
  if (!root.ok()) return Errorf("legacy archive: root path: {}", root.error());
  auto target = pathx::Abs(archive_path);
  if (!target.ok()) return Errorf("legacy archive: target path: {}", target.error());
  if (!IsUnderBase(pathx::Clean(*root), pathx::Clean(*target)))
    return Errorf("{}: archive path {} escapes {}", ErrPathTraversal(), archive_path,
                  archive_root);
  return {};
}

// Rebuilds the manifest from the plan and the archives on disk, without using the old manifest.
// Each archive found must still match its operation's preimage digest; a single mismatch stops the
// rebuild and leaves the manifest file as it was.
Error ReconcileLegacyArchiveManifest(const LegacyPlan& plan) {
  std::vector<LegacyArchiveEntry> entries;
  for (const auto& op : plan.Operations) {
    if (op.Op != kLegacyOpArchive) continue;
    auto look = fsutil::LstatIfPresent(op.ArchivePath);
    // An operation whose archive does not exist yet is simply left out, so a partly finished plan
    // can be recovered.
    if (look.ok() && !look->has_value()) continue;
    if (!look.ok() || (!(*look)->IsRegular() && !(*look)->IsDir()))
      return Errorf("{}: archive recovery target is invalid for {}", ErrPlanStale(),
                    op.ArtifactPath);
    auto d = HashLegacyStoredArchive(op.ArchivePath);
    if (!d.ok() || d->SHA256 != op.PreimageSHA256)
      return Errorf("{}: archive recovery evidence changed for {}", ErrPlanStale(),
                    op.ArtifactPath);
    entries.push_back(EntryFor(op, *d));
  }
  // Fails rather than install an empty manifest, which would look like a valid record that nothing
  // was archived.
  if (entries.empty())
    return Errorf("{}: archive manifest cannot be recovered without verified archives",
                  ErrPlanStale());
  return WriteManifestValue(ManifestPath(plan), plan.PlanID, entries);
}

// Adds an entry, or replaces the one with the same archive path so that a repeat does not create
// duplicates. The archive must already be in place, because the rebuild path finds entries by
// looking on disk.
Error WriteLegacyArchiveManifest(const LegacyPlan& plan, const LegacyArchiveEntry& entry) {
  std::vector<LegacyArchiveEntry> entries;
  if (auto text = fsutil::ReadRegularIfPresent(ManifestPath(plan)); text.ok() && text->has_value()) {
    auto doc = json::Decode(**text);
    auto m = doc.ok() ? ManifestFromJSON(*doc) : Result<LegacyArchiveManifest>(doc.error());
    // The rebuild covers the new entry too, since its archive already exists, so nothing is left
    // to merge.
    if (!m.ok()) return ReconcileLegacyArchiveManifest(plan);
    entries = std::move(m->Entries);
  }
  bool replaced = false;
  for (auto& e : entries) {
    if (pathx::Clean(e.ArchivePath) == pathx::Clean(entry.ArchivePath)) {
      e = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) entries.push_back(entry);
  return WriteManifestValue(ManifestPath(plan), plan.PlanID, entries);
}

// Needs both source and archive path to match. No match returns a lookup with Found unset, which
// callers treat differently from an unreadable or foreign manifest, reported as an error.
Result<LegacyArchiveLookup> LegacyArchiveManifestEntry(const LegacyPlan& plan,
                                                       const LegacyOperation& op) {
  auto text = fsutil::ReadFile(ManifestPath(plan));
  if (!text.ok()) return Errorf("legacy archive: read manifest: {}", text.error());
  auto doc = json::Decode(*text);
  if (!doc.ok()) return Errorf("legacy archive: parse manifest: {}", doc.error());
  auto m = ManifestFromJSON(*doc);
  if (!m.ok()) return Errorf("legacy archive: parse manifest: {}", m.error());
  if (m->SchemaVersion != 1 || m->PlanID != plan.PlanID)
    return Errorf("legacy archive: manifest does not match plan {}", plan.PlanID);
  for (const auto& e : m->Entries)
    if (pathx::Clean(e.SourcePath) == pathx::Clean(op.ArtifactPath) &&
        pathx::Clean(e.ArchivePath) == pathx::Clean(op.ArchivePath))
      return LegacyArchiveLookup{e, true};
  return LegacyArchiveLookup{};
}

// Returns an entry only when manifest, plan and stored bytes all agree. Found unset means nothing
// has been archived yet and copying may start; disagreement is an error.
Result<LegacyArchiveLookup> VerifiedLegacyArchiveEntry(const LegacyPlan& plan,
                                                       const LegacyOperation& op) {
  if (op.ArchivePath.empty())
    return Errorf("legacy migrate: operation for {} has no archive path", op.ArtifactPath);
  auto found = LegacyArchiveManifestEntry(plan, op);
  if (!found.ok()) {
    auto look = fsutil::LstatIfPresent(op.ArchivePath);
    if (!look.ok()) return Errorf("legacy archive: inspect {}: {}", op.ArchivePath, look.error());
    const bool manifest_absent = fsutil::IsNotExist(found.error());
    // With neither archive nor manifest this is a first run, not damage. In the other cases the
    // manifest is rebuilt and read once more, for instance when a run stopped after placing its
    // first archive but before writing the manifest.
    if (!look->has_value() && manifest_absent) return LegacyArchiveLookup{};
    if (Error err = ReconcileLegacyArchiveManifest(plan)) return err;
    found = LegacyArchiveManifestEntry(plan, op);
    if (!found.ok()) return found.error();
  }
  if (found->Found) {
    const LegacyArchiveEntry& e = found->Entry;
    // Lowercased so that "AB12" in the plan equals "ab12" in the manifest. An empty preimage is
    // refused outright, as two empty digests would otherwise match.
    const std::string want = strutil::ToLower(op.PreimageSHA256);
    if (want.empty() || want != strutil::ToLower(e.SHA256) || e.Runtime != op.Runtime ||
        e.Scope != op.Scope || e.Family != op.Family || e.ArtifactKind != op.ArtifactKind ||
        pathx::Clean(e.SourcePath) != pathx::Clean(op.ArtifactPath) ||
        pathx::Clean(e.RestorePath) != pathx::Clean(op.ArtifactPath))
      return Errorf("{}: archive manifest evidence changed for {}", ErrPlanStale(),
                    op.ArtifactPath);
    auto look = fsutil::Lstat(op.ArchivePath);
    if (!look.ok() || (!look->IsRegular() && !look->IsDir()))
      return Errorf("{}: archive preimage is unavailable for {}", ErrPlanStale(), op.ArtifactPath);
    auto d = HashLegacyStoredArchive(op.ArchivePath);
    if (!d.ok() || d->SHA256 != want || d->Size != e.SizeBytes)
      return Errorf("{}: archived preimage changed for {}", ErrPlanStale(), op.ArtifactPath);
    return found;
  }
  // The manifest is readable but does not list this operation. That is fine while no archive
  // exists; one that does exist is refused, not adopted, because nothing vouches for it.
  auto look = fsutil::LstatIfPresent(op.ArchivePath);
  if (!look.ok()) return look.error();
  if (!look->has_value()) return LegacyArchiveLookup{};
  return Errorf("{}: archive has no manifest entry for {}", ErrPlanStale(), op.ArtifactPath);
}

// Confirms that the live artifact still has the content the plan was made from. An empty digest is
// an error, so an operation without evidence cannot pass.
Error RequireLegacyPreimage(const LegacyOperation& op) {
  if (op.PreimageSHA256.empty())
    return Errorf("{}: content preimage is missing for {}", ErrPlanStale(), op.ArtifactPath);
  auto d = HashLegacyArtifactDigest(op.ArtifactPath);
  if (!d.ok() || d->SHA256 != strutil::ToLower(op.PreimageSHA256))
    return Errorf("{}: preimage changed for {}", ErrPlanStale(), op.ArtifactPath);
  return {};
}

// Gate to pass before a live artifact is changed: a verified archive must exist first. The
// exemptions below waive only the live content check, not the archive check.
Error RequireLegacyArchivePresent(const LegacyPlan& plan, const LegacyOperation& op) {
  auto found = VerifiedLegacyArchiveEntry(plan, op);
  if (!found.ok()) return found.error();
  if (!found->Found)
    return Errorf("legacy migrate: archive manifest has no entry for {}", op.ArtifactPath);
  // Per-file pristine and configuration operations check their own live
  // content at the swap, against the open file.
  if ((op.MutationState == kMutationPristine && !op.ArtifactRoot.empty()) ||
      op.ArtifactKind == "hook" || op.ArtifactKind == "settings" ||
      op.ArtifactKind == "codex-config")
    return {};
  return RequireLegacyPreimage(op);
}

// Archives one artifact and can be repeated: a verified entry from an earlier run is returned
// without copying. Otherwise identity, content and archive location are checked before anything is
// written.
Result<LegacyArchiveEntry> ArchiveLegacyArtifact(const LegacyPlan& plan, const LegacyOperation& op) {
  if (op.ArtifactPath.empty() || op.ArchivePath.empty())
    return Error::New("legacy archive: missing source or archive path");
  auto found = VerifiedLegacyArchiveEntry(plan, op);
  if (!found.ok()) return found.error();
  if (found->Found) return found->Entry;
  if (!op.FilesystemIdentity)
    return Errorf("{}: filesystem identity for {}: {}", ErrPlanStale(), op.ArtifactPath,
                  "filesystem identity schema is missing or unsupported");
  if (Error err = VerifyLegacyOperationIdentity(op))
    return Errorf("{}: filesystem identity for {}: {}", ErrPlanStale(), op.ArtifactPath,
                  err.Message());
  if (Error err = RequireLegacyPreimage(op)) return err;
  if (Error err = ValidateArchivePath(plan.ArchiveRoot, op.ArchivePath)) return err;
  auto d = CopyLegacyArchiveTree(op.ArtifactPath, op.ArchivePath, {}, /*restoring=*/false);
  if (!d.ok()) return d.error();
  // The source may have changed between the preimage check and the copy, so the copy's own digest
  // decides. On a mismatch both archive and sidecar are removed, leaving the destination free for
  // another attempt.
  if (d->SHA256 != strutil::ToLower(op.PreimageSHA256)) {
    std::error_code ec;
    std::filesystem::remove_all(op.ArchivePath, ec);
    std::filesystem::remove(LegacyArchiveLinksPath(op.ArchivePath), ec);
    return Errorf("{}: archived preimage changed for {}", ErrPlanStale(), op.ArtifactPath);
  }
  LegacyArchiveEntry entry = EntryFor(op, *d);
  // Comes last, so the manifest lists an archive only once it is in place and its digest has
  // matched.
  if (Error err = WriteLegacyArchiveManifest(plan, entry)) return err;
  return entry;
}

}  // namespace zv::migrate
