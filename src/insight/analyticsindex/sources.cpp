/*
 * Turns the configured transcript folders, the activity file and the project registry into digests
 * that change with the sources, without reading what the transcripts contain. Config::Normalize
 * comes first, because the later steps compare and hash absolute paths. CaptureWithSources then
 * digests the configuration and sends each root through ScanRootManifest, where DiscoverSources
 * lists the files and their tuples are hashed. PreviewSources runs the same discovery under a cap
 * and a deadline and computes no digest. Failures mostly travel as ReasonError values, from which
 * FailureReason gets the short reason back.
 */
#include "insight/analyticsindex/sources.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"
#include "platform/projectregistry/projectregistry.h"
#include "insight/sessions/locations.h"

namespace zv::analyticsindex {
namespace {

using analyticsstore::RootManifest;

// A blank path is a configuration error rather than the working directory. A relative one is
// joined to the working directory, so its result depends on where the process runs. Links are not
// resolved here.
Result<std::string> AbsolutePath(std::string_view p) {
  if (strutil::TrimSpace(p).empty()) return ReasonError(reason::kInvalidConfig);
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return Errorf("analyticsindex: source path: {}",
                  fsutil::NewPathError("getwd", ".", fsutil::Errno(errno)));
  return pathx::Clean(pathx::Join({buf, p}));
}

Result<std::string> ResolveLinks(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr)
    return fsutil::NewPathError("realpath", p, fsutil::Errno(errno));
  return pathx::Clean(buf);
}

Result<std::string> CanonicalDirectory(std::string_view p) {
  ZV_ASSIGN_OR_RETURN(std::string abs, AbsolutePath(p));
  auto look = fsutil::Lstat(abs);
  if (!look.ok()) {
    // A folder that does not exist yet is accepted, and DiscoverSources later reports it as
    // absent. Its path is returned with links unresolved, so it can change once the folder exists,
    // and the digests built on it change too.
    if (fsutil::IsNotExist(look.error())) return abs;
    return look.error();
  }
  // A link is accepted here because it is replaced by its target, which must itself be a folder. A
  // dangling link or a link to a file is a configuration error.
  if (look->IsDir() || look->IsSymlink()) {
    auto resolved = ResolveLinks(abs);
    if (!resolved.ok()) return ReasonError(reason::kInvalidConfig);
    auto st = fsutil::Stat(*resolved);
    if (!st.ok() || !st->IsDir()) return ReasonError(reason::kInvalidConfig);
    return *resolved;
  }
  return ReasonError(reason::kInvalidConfig);
}

bool HasTypeBits(const fsutil::FileInfo& info) { return !info.IsRegular() && !info.IsDir(); }

bool IsStatNotExist(const Error& err) { return fsutil::IsNotExist(err); }

// A folder's names in the order of their bytes: the walk's order, and so
// the snapshot's.
Result<std::vector<std::string>> ListNames(const fsutil::Root& dir) {
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, dir.ReadDir("."));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (fsutil::DirEntry& e : entries) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  return names;
}

// The folder was seen a moment earlier, so its absence now means the tree changed during the walk.
// Other failures mean part of the tree could not be read.
Error ListingFailure(const Error& err) {
  return IsStatNotExist(err) ? ErrSnapshotChanged() : ReasonError(reason::kIncompleteSource);
}

// Each entry is looked at through its open folder, so that a look costs
// one name's lookup rather than the whole path's, and a folder is entered
// without following a link put in its place.
struct TreeWalk {
  const ctx::Context& ctx;
  std::string kind;
  std::string root;
  // Zero means no bound.
  size_t cap;
  Discovery out;
  // Set when the cap is met, so that each VisitDir on the way up returns without an error and the
  // sources found so far are kept.
  bool stop = false;

  // Formerly `entry`.
  Error VisitEntry(const fsutil::Root& parent, const std::string& path, const std::string& name) {
    ZV_TRY_STATUS(ctx.Err());
    auto look = parent.Lstat(name);
    if (!look.ok())
      return IsStatNotExist(look.error()) ? ErrSnapshotChanged()
                                          : ReasonError(reason::kIncompleteSource);
    // What is not a regular file or a folder is never followed nor read:
    // it is left out and named, and the rest of the tree is indexed.
    if (look->IsSymlink()) {
      out.skipped.push_back({path, "a symbolic link"});
      return Error();
    }
    if (look->IsDir()) {
      auto sub = parent.OpenRoot(name);
      if (!sub.ok()) return ListingFailure(sub.error());
      return VisitDir(*sub, path);
    }
    if (HasTypeBits(*look)) {
      out.skipped.push_back({path, sessions::IrregularKind(*look)});
      return Error();
    }
    // Only the text from the last dot counts: "a.jsonl" is taken, "a.jsonl.bak" and "a.JSONL" are
    // not. Such files are passed over without an entry in skipped.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".jsonl") return Error();
    // Checked after the filters, so capped means that at least one more transcript exists. With a
    // cap of 2, two transcripts leave it false and the third sets it.
    if (cap > 0 && out.sources.size() >= cap) {
      out.capped = true;
      stop = true;
      return Error();
    }
    // The logical name must stay below the root, since it goes into the tuple in place of the full
    // path.
    auto rel = pathx::Rel(root, path);
    if (!rel.ok() || *rel == ".." || strutil::HasPrefix(*rel, "../") || pathx::IsAbs(*rel))
      return ReasonError(reason::kUnsafeSource);
    CapturedSource s;
    s.root = kind;
    s.path = path;
    s.logical = *rel;
    // The tuple and info come from the same look, so they describe the same state of the file.
    s.tuple = SourceTuple(s.logical, *look);
    s.info = *look;
    out.sources.push_back(std::move(s));
    return Error();
  }

  // Formerly `dir`.
  Error VisitDir(const fsutil::Root& d, const std::string& path) {
    ZV_TRY_STATUS(ctx.Err());
    auto names = ListNames(d);
    if (!names.ok()) return ListingFailure(names.error());
    for (const std::string& n : *names) {
      ZV_TRY_STATUS(VisitEntry(d, pathx::Join({path, n}), n));
      if (stop) return Error();
    }
    return Error();
  }
};

// The tree below root, its top-level entries (Claude Code's projects) walked
// side by side by a few threads of the pool: the sources and the entries
// left out are then taken in the walk's order, and the first failure in
// that order is the answer, as one walk after another gives them. A status
// walks every root twice and a rebuild asks for three; a few threads halve
// a walk on a quiet machine, and more cost more to start than they save.
// A bounded walk (a preview) stops where the bound is met, so it goes one
// entry after another.
constexpr size_t kWalkThreads = 4;

Result<Discovery> WalkTree(const ctx::Context& ctx, std::string_view kind, const std::string& root,
                           size_t cap) {
  auto top = fsutil::Root::Open(root);
  if (!top.ok()) return ListingFailure(top.error());
  // In a bounded walk this does the walking itself; otherwise it only gathers the results of the
  // parts.
  TreeWalk whole{ctx, std::string(kind), root, cap, {}};
  if (cap > 0) {
    ZV_TRY_STATUS(whole.VisitDir(*top, root));
    return std::move(whole.out);
  }
  ZV_TRY_STATUS(ctx.Err());
  auto names = ListNames(*top);
  if (!names.ok()) return ListingFailure(names.error());
  std::vector<TreeWalk> parts;
  parts.reserve(names->size());
  // Each top-level entry has its own TreeWalk and its own slot in failed, so the threads write to
  // no shared results and need no lock. The cap is 0 because a bounded walk has already returned
  // above.
  for (size_t k = 0; k < names->size(); ++k) parts.push_back({ctx, std::string(kind), root, 0, {}});
  std::vector<Error> failed(names->size());
  parallel::ForEach(names->size(), kWalkThreads, [&](size_t k) {
    const std::string& n = (*names)[k];
    failed[k] = parts[k].VisitEntry(*top, pathx::Join({root, n}), n);
  });
  // Merged by index, not by which thread finished first, so the result does not depend on timing.
  for (size_t k = 0; k < parts.size(); ++k) {
    ZV_TRY_STATUS(failed[k]);
    Discovery& d = parts[k].out;
    std::move(d.sources.begin(), d.sources.end(), std::back_inserter(whole.out.sources));
    std::move(d.skipped.begin(), d.skipped.end(), std::back_inserter(whole.out.skipped));
  }
  return std::move(whole.out);
}

// Writes the length as eight bytes, high byte first, ahead of the part; a size of 300 ends in the
// bytes 01 2c. The prefix keeps the borders between parts: {"ab", "c"} and {"a", "bc"} would
// otherwise hash alike.
void WriteIdentityPart(digest::Sha256& h, std::string_view part) {
  unsigned char len[8];
  uint64_t n = part.size();
  for (int i = 7; i >= 0; --i) {
    len[i] = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  h.Update(len, sizeof len);
  h.Update(part);
}

}  // namespace

// The reason is stored twice: in the message for people, and in a SourceFailure that FailureReason
// can read without parsing text.
Error ReasonError(std::string_view reason) {
  return Error::Typed(fmt::format("analyticsindex: {}", reason), SourceFailure{std::string(reason)});
}

// A single shared value that callers can recognise by identity. It carries no SourceFailure, so it
// has no reason string of its own.
const Error& ErrSnapshotChanged() {
  static const Error e = Error::Sentinel("analyticsindex: source snapshot changed");
  return e;
}

std::string FailureReason(const Error& err) {
  // Timeouts and cancellation are tested first, so they win over whatever else the error carries.
  // An error that matches none of the tests is reported as not ready.
  if (errors::Is(err, errors::ErrDeadlineExceeded()) || errors::Is(err, errors::ErrCanceled()))
    return std::string(reason::kTimedOut);
  if (const SourceFailure* f = errors::As<SourceFailure>(err)) return f->reason;
  int e = fsutil::ErrnoOf(err);
  if (fsutil::IsNotExist(err) || e == EACCES || e == EPERM)
    return std::string(reason::kIncompleteSource);
  return std::string(reason::kNotReady);
}

// Returns a checked copy and leaves this object alone. FreshnessTimeout must lie between 1 ns and
// 2 s, both included; a value outside is refused, not clamped.
Result<Config> Config::Normalize() const {
  if (FreshnessTimeout < std::chrono::nanoseconds(1) || FreshnessTimeout > std::chrono::seconds(2))
    return ReasonError(reason::kInvalidConfig);
  Config n;
  ZV_ASSIGN_OR_RETURN(n.ZolvaneHome, AbsolutePath(ZolvaneHome));
  ZV_ASSIGN_OR_RETURN(n.ClaudeProjectsRoot, CanonicalDirectory(ClaudeProjectsRoot));
  ZV_ASSIGN_OR_RETURN(n.CodexSessionsRoot, CanonicalDirectory(CodexSessionsRoot));
  ZV_ASSIGN_OR_RETURN(n.ActivityEventsFile, AbsolutePath(ActivityEventsFile));
  // The activity file has one permitted place: for a home of "/h" it must be
  // "/h/activity/events.ndjson". This compares path text; links in the folder are checked later by
  // ValidateActivityContainment.
  auto expected = AbsolutePath(pathx::Join({n.ZolvaneHome, "activity", "events.ndjson"}));
  if (!expected.ok() || *expected != n.ActivityEventsFile)
    return ReasonError(reason::kInvalidConfig);
  n.FreshnessTimeout = FreshnessTimeout;
  n.OnSkipped = OnSkipped;
  return n;
}

// A value outside the range falls back to the default instead of the nearest limit: 45 s gives 5
// s, not 30 s.
std::chrono::nanoseconds Config::EffectiveScanTimeout() const {
  if (SnapshotScanTimeout > std::chrono::nanoseconds::zero() &&
      SnapshotScanTimeout <= std::chrono::seconds(30))
    return SnapshotScanTimeout;
  return std::chrono::seconds(5);
}

// Describes a file by its metadata alone, so an edit is noticed through its size, mode or mtime.
// The fields are separated by NUL, which a path cannot contain. Labels and order are part of the
// hashed text: changing them changes the manifest of any root that has sources.
std::string SourceTuple(std::string_view logical, const fsutil::FileInfo& info) {
  std::string t;
  t += fmt::format("logical={}", logical);
  t += '\0';
  t += "platform=";
  t += '\0';
  t += "kind=regular";
  t += '\0';
  t += fmt::format("mode={:o}", info.Perm());
  t += '\0';
  t += fmt::format("size={}", info.size);
  t += '\0';
  t += fmt::format("mtime={}", analyticsstore::UnixNano(info.mtime));
  return t;
}

// Compares path text, so callers resolve links first. The base itself counts as inside. For "/h"
// and "/h2" the relative path is "../h2", which is outside, where a plain prefix test would have
// accepted it.
bool Inside(const std::string& base, const std::string& target) {
  auto rel = pathx::Rel(base, target);
  if (!rel.ok()) return false;
  return *rel != ".." && !strutil::HasPrefix(*rel, "../") && !strutil::HasPrefix(*rel, "..\\") &&
         !pathx::IsAbs(*rel);
}

// Both the home and its activity folder are resolved before they are compared, so a home reached
// through a link passes, while an activity folder linked to a place outside the home is refused.
// Both must exist.
Error ValidateActivityContainment(const std::string& path) {
  std::string folder = pathx::Dir(path);
  auto home = ResolveLinks(pathx::Dir(folder));
  auto resolved = ResolveLinks(folder);
  if (!home.ok() || !resolved.ok() || !Inside(*home, *resolved))
    return ReasonError(reason::kUnsafeSource);
  return Error();
}

Result<Discovery> DiscoverSources(const ctx::Context& ctx, std::string_view kind,
                                  const std::string& path, bool tree, size_t cap) {
  Discovery d;
  auto look = fsutil::Lstat(path);
  if (!look.ok()) {
    // A missing source is a result, not a failure: the state "absent" goes into the manifest and
    // differs from "empty".
    if (fsutil::IsNotExist(look.error())) {
      d.state = "absent";
      return d;
    }
    return ReasonError(reason::kIncompleteSource);
  }
  // Normalize has already resolved links in the tree roots, so a link found there has appeared
  // since. The activity file's own path is not resolved, so a link in its place is refused here.
  if (look->IsSymlink()) return ReasonError(reason::kUnsafeSource);
  if (tree) {
    if (!look->IsDir()) return ReasonError(reason::kUnsafeSource);
    ZV_ASSIGN_OR_RETURN(d, WalkTree(ctx, kind, path, cap));
    d.state = d.sources.empty() ? "empty" : "present";
    return d;
  }
  if (!look->IsRegular()) return ReasonError(reason::kUnsafeSource);
  ZV_TRY_STATUS(ValidateActivityContainment(path));
  CapturedSource s;
  s.root = kind;
  s.path = path;
  s.logical = pathx::Base(path);
  s.tuple = SourceTuple(s.logical, *look);
  s.info = *look;
  d.sources.push_back(std::move(s));
  // An empty activity file is still listed as a source; for a tree, "empty" means that no
  // transcript was found.
  d.state = look->size > 0 ? "present" : "empty";
  return d;
}

// Identity depends on the kind and path alone, while Manifest also covers the state and the
// tuples, so a changed file moves only the second. Skipped entries are not hashed. The two output
// lists may be null and are appended to, which lets one list gather several roots.
Result<RootManifest> ScanRootManifest(const ctx::Context& ctx, std::string_view kind,
                                      const std::string& path, bool tree, size_t cap,
                                      const IdentityFunc& id, std::vector<CapturedSource>* sources,
                                      std::vector<SkippedSource>* skipped) {
  RootManifest m;
  m.Kind = kind;
  ZV_ASSIGN_OR_RETURN(m.Identity, id(ctx, BoundedIdentityInput("analytics-index-root-v1",
                                                               {std::string(kind), path})));
  ZV_ASSIGN_OR_RETURN(Discovery d, DiscoverSources(ctx, kind, path, tree, cap));
  std::vector<std::string> parts{std::string(kind), path, d.state};
  std::vector<std::string> tuples;
  tuples.reserve(d.sources.size());
  for (const CapturedSource& s : d.sources) tuples.push_back(s.tuple);
  // Walk order is not tuple order: the walk enters folder "a" before it reaches "a.jsonl", yet
  // "a.jsonl" sorts before "a/x.jsonl". Sorting makes the manifest independent of how the tree was
  // walked.
  std::sort(tuples.begin(), tuples.end());
  for (std::string& t : tuples) parts.push_back(std::move(t));
  ZV_ASSIGN_OR_RETURN(m.Manifest, id(ctx, BoundedIdentityInput("analytics-index-manifest-v1", parts)));
  m.State = d.state;
  if (sources != nullptr)
    for (CapturedSource& s : d.sources) sources->push_back(std::move(s));
  if (skipped != nullptr)
    for (SkippedSource& s : d.skipped) skipped->push_back(std::move(s));
  return m;
}

// Hashes the parts first, so the text handed to the identity function has a length set by the
// domain alone, whether there are two parts or thousands. The domain is both hashed and written
// out, which keeps equal parts used for different purposes apart.
std::string BoundedIdentityInput(std::string_view domain, const std::vector<std::string>& parts) {
  digest::Sha256 h;
  WriteIdentityPart(h, domain);
  for (const std::string& p : parts) WriteIdentityPart(h, p);
  std::string out = "analytics-index-identity-v1";
  out += '\0';
  out += domain;
  out += '\0';
  out += h.HexDigest();
  return out;
}

// Never fails, so any registry entry gets an identity. If links cannot be resolved, as for a
// deleted folder, the absolute path stands in, and the identity may then differ from the one the
// folder had while it existed.
std::string CanonicalProjectDir(const std::string& dir) {
  auto abs = AbsolutePath(dir);
  if (!abs.ok()) return pathx::Clean(dir);
  auto resolved = ResolveLinks(*abs);
  if (!resolved.ok()) return *abs;
  return *resolved;
}

std::string ProjectIdentityInput(const std::string& dir) {
  return BoundedIdentityInput("project", {CanonicalProjectDir(dir)});
}

// Base64 without padding: one leftover byte gives two characters and two give three, so "M"
// becomes "TQ" and "Ma" becomes "TWE".
std::string Base64Raw(std::string_view bytes, bool url) {
  const char* kAlphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The cast matters where char is signed: a byte above 0x7f would otherwise widen to a negative
  // number and spoil the neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Covers the folders of the registered projects and no other field of an entry. Sorting makes
// registry order irrelevant, but duplicates are kept, so two entries for the same folder differ
// from one.
Result<std::string> RegistryMembershipDigest(const ctx::Context& ctx, const IdentityFunc& id,
                                             const Config& normalized) {
  ZV_ASSIGN_OR_RETURN(auto entries, projectregistry::ListFrom(ctx, normalized.ZolvaneHome));
  std::vector<std::string> encoded;
  encoded.reserve(entries.size());
  for (const projectregistry::Entry& e : entries) {
    ZV_ASSIGN_OR_RETURN(std::string mac, id(ctx, ProjectIdentityInput(e.Dir)));
    encoded.push_back(Base64Raw(mac));
  }
  std::sort(encoded.begin(), encoded.end());
  return id(ctx, BoundedIdentityInput("registry-membership", encoded));
}

// Covers the four paths and the registry membership. Adding or removing a project therefore
// changes the digest, while a different timeout does not. Expects a normalized Config, since the
// paths are hashed as given.
Result<std::string> DigestSourceConfig(const ctx::Context& ctx, const IdentityFunc& id,
                                       const Config& n) {
  ZV_ASSIGN_OR_RETURN(std::string membership, RegistryMembershipDigest(ctx, id, n));
  std::string text = "analytics-index-config-v1";
  for (const std::string* p :
       {&n.ZolvaneHome, &n.ClaudeProjectsRoot, &n.CodexSessionsRoot, &n.ActivityEventsFile}) {
    text += '\0';
    text += *p;
  }
  text += '\0';
  text += "registry=";
  text += membership;
  return id(ctx, text);
}

// All or nothing: the first root that fails ends the capture. OnSkipped is called only after all
// three roots have succeeded, so an abandoned capture reports no skipped entries.
Result<Snapshot> CaptureWithSources(const ctx::Context& ctx, const IdentityFunc& id,
                                    const Config& n) {
  Snapshot s;
  ZV_ASSIGN_OR_RETURN(s.digest, DigestSourceConfig(ctx, id, n));
  struct RootSpec {
    std::string_view kind;
    const std::string* path;
    bool tree;
  };
  for (const RootSpec& r : {RootSpec{kClaudeRoot, &n.ClaudeProjectsRoot, true},
                            RootSpec{kCodexRoot, &n.CodexSessionsRoot, true},
                            RootSpec{kActivityRoot, &n.ActivityEventsFile, false}}) {
    ZV_TRY_STATUS(ctx.Err());
    ZV_ASSIGN_OR_RETURN(RootManifest m, ScanRootManifest(ctx, r.kind, *r.path, r.tree, 0, id,
                                                         &s.sources, &s.skipped));
    s.manifests.push_back(std::move(m));
  }
  if (n.OnSkipped)
    for (const SkippedSource& k : s.skipped) n.OnSkipped(k);
  return s;
}

// Reports failures in the result instead of returning an error. A bad configuration leaves roots
// empty, while a root that fails carries its own Reason and the others are still looked at.
Preview PreviewSources(const ctx::Context& ctx, std::chrono::nanoseconds timeout, size_t cap,
                       const Config& cfg) {
  Preview p;
  auto n = cfg.Normalize();
  if (!n.ok()) {
    p.reason = FailureReason(n.error());
    return p;
  }
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = std::chrono::seconds(5);
  // One deadline is shared by all the roots, so a slow first tree can leave the second with no
  // time.
  auto limited = ctx::WithTimeout(ctx, timeout);
  // The cap applies to each tree separately, so by default the two together can yield up to 20000
  // sources.
  if (cap == 0) cap = 10000;
  auto previewRoot = [&](std::string_view kind, const std::string& path, bool tree, size_t c) {
    RootPreview r;
    r.Kind = kind;
    auto d = DiscoverSources(limited.ctx, kind, path, tree, c);
    if (!d.ok()) {
      r.Reason = FailureReason(d.error());
      return r;
    }
    r.State = d->state;
    r.SourceCount = d->sources.size();
    r.SkippedCount = d->skipped.size();
    r.Capped = d->capped;
    if (n->OnSkipped)
      for (const SkippedSource& k : d->skipped) n->OnSkipped(k);
    return r;
  };
  p.roots.push_back(previewRoot(kClaudeRoot, n->ClaudeProjectsRoot, true, cap));
  p.roots.push_back(previewRoot(kCodexRoot, n->CodexSessionsRoot, true, cap));
  p.roots.push_back(previewRoot(kActivityRoot, n->ActivityEventsFile, false, 0));
  limited.cancel();
  for (const RootPreview& r : p.roots) p.bounded = p.bounded || r.Capped;
  return p;
}

}  // namespace zv::analyticsindex
