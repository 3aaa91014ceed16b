// Artifact fetch and staging: a resolution turned into files on disk.
//
// The verified release is loaded again (the very manifest the resolution
// verified), its artifact proved against the signed size and digest, read
// in memory under the tree limits and proved file by file against the
// signed list. Only then is anything written: each file created
// exclusively below an anchored root, its content checked once more.
#include <fcntl.h>
#include <fmt/core.h>

#include "base/parallel/parallel.h"
#include "base/strutil/strutil.h"
#include "core/vendrasource/client.h"
#include "install/skillstore/errors.h"
#include "install/skilltree/errors.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/root.h"
#include "platform/tarread/tarread.h"

namespace zv::vendrasource {
namespace {

using skillsource::kCodeDigestMismatch;
using skillsource::kCodeUntrusted;

// kMaxEntries counts every archive header, directories included, while kMaxFiles counts regular
// files alone. The byte caps are 32 MiB for one entry and 256 MiB for the tree, so eight entries
// of full size use up the tree's allowance.
constexpr int64_t kMaxEntries = 10000;
constexpr int64_t kMaxFiles = 4096;
constexpr int64_t kMaxEntryBytes = 33554432;
constexpr int64_t kMaxTreeBytes = 268435456;
constexpr std::string_view kTreeReadFailed = "tree.read_failed";
constexpr std::string_view kTreeLimit = "tree.limit_exceeded";

// Gives the prefixed form in which artifact digests are compared. Tree entries hold the bare hex
// instead, so the two forms must not be mixed.
std::string Sha256Of(std::string_view data) { return "sha256:" + digest::Sha256Hex(data); }

bool Sparse(const std::map<std::string, std::string>& records) {
  for (const auto& [key, value] : records)
    if (key.rfind("GNU.sparse.", 0) == 0) return true;
  return false;
}

// One archive header as a tree entry, its content read unless sparse. The
// content's digest is left to hashContents.
Status TakeFile(const tarread::Reader& reader, const tarread::Header& h, skilltree::Entry& entry,
                std::map<std::string, std::string_view>& contents, int64_t& total, std::string_view& pending) {
  skilltree::TarHeader th{h.Typeflag, h.Name, h.Mode, h.PAXRecords};
  entry.Mode = skilltree::HeaderMode(th);
  if (Sparse(h.PAXRecords)) {
    // A negative size counts as zero, so no header can lower the running total.
    entry.Size = h.Size < 0 ? 0 : h.Size;
    entry.SHA256 = std::string(skilltree::zeroSHA256);
  } else {
    // Asking for one byte more than the cap makes an oversized entry visible: 33554433 bytes come
    // back and the check below refuses them, where a read of exactly the cap would look like a
    // full but valid file.
    std::string_view content = reader.Content(static_cast<size_t>(kMaxEntryBytes) + 1);
    entry.Size = static_cast<int64_t>(content.size());
    pending = content;
    // contents is keyed by the header's name and emplace keeps the first view stored, so a
    // repeated name does not replace it. The views are still used after the reader is gone, so the
    // archive bytes must outlive them.
    contents.emplace(h.Name, content);
  }
  if (entry.Size > kMaxEntryBytes)
    return skillsource::Errorf(kTreeLimit, "artifact entry {} exceeds {} bytes", strutil::Quote(h.Name),
                               kMaxEntryBytes);
  // The entry has already passed its own cap, so the sum stays far below the int64 range before it
  // is compared with the tree's cap.
  total += entry.Size;
  if (total > kMaxTreeBytes) return skillsource::Errorf(kTreeLimit, "the artifact tree exceeds {} bytes", kMaxTreeBytes);
  return {};
}

// The digests of many files are independent: a large artifact's files are
// hashed on a few threads.
constexpr size_t kHashThreads = 4;

// Each pending entry's content hashed into its entry.
void HashContents(std::vector<skilltree::Entry>& entries, const std::vector<std::pair<size_t, std::string_view>>& pending) {
  // Each task writes to a different entry and the vector no longer grows, so no lock is needed.
  // This holds only while pending names each index once.
  parallel::ForEach(pending.size(), kHashThreads, [&](size_t i) {
    entries[pending[i].first].SHA256 = digest::Sha256Hex(pending[i].second);
  });
}

// Compares position by position, so both lists must be in the same order; the same files in
// another order count as different. The kind of an entry is not compared.
bool SameFiles(const std::vector<skillsource::File>& signed_, const std::vector<skilltree::Entry>& got) {
  if (signed_.size() != got.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    const skillsource::File& f = signed_[i];
    const skilltree::Entry& e = got[i];
    if (f.Path != e.Path || f.Mode != e.Mode || f.Size != e.Size || f.SHA256 != e.SHA256) return false;
  }
  return true;
}

// The message promises that nothing was fetched, so callers must return this before they send any
// request.
Error KitBaseNotInstallable(const skillsource::Resolution& r) {
  return skillsource::Errorf(kCodeUntrusted, "{} is a kit base mirror and cannot be installed; nothing was fetched",
                             r.Identity);
}

// Splits at the last slash: "a/b/c.txt" gives "a/b" and "c.txt", and "c.txt" gives an empty
// parent, which stagingFolders takes as the root itself. Both parts are views into path.
std::pair<std::string_view, std::string_view> SplitParent(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The folder of the file being written. Files of one folder come one after
// the other in the tree's order, so the last folder opened is kept: each
// folder's way down is walked (without following links) once, not once per
// file.
class stagingFolders {
 public:
  explicit stagingFolders(const fsutil::Root& root) : root_(root) {}
  // The pointer returned for a subfolder points into open_, so it is good only until a call with
  // another non-empty parent. path serves the error text alone.
  Result<const fsutil::Root*> For(std::string_view parent, std::string_view path) {
    if (parent.empty()) return &root_;
    if (open_ && parent == openPath_) return &*open_;
    // Dropped before the next folder is opened: if opening fails, open_ is empty and the old
    // openPath_ can't match on a later call.
    open_.reset();
    // The walk starts from root_ each time, not from the folder opened last, so parent is always
    // the full path below the staging root.
    Result<fsutil::Root> opened = fsutil::OpenDescendantRootNoFollow(root_, parent, true, 0755);
    if (!opened.ok()) return Errorf("vendrasource: create staging directory for {}: {}", path, opened.error());
    open_ = std::move(*opened);
    openPath_ = std::string(parent);
    return &*open_;
  }

 private:
  // Held by reference, so the root must outlive this object; WriteTree declares it first for that
  // reason.
  const fsutil::Root& root_;
  std::optional<fsutil::Root> open_;
  std::string openPath_;
};

// Whether content is still what the entry was made of.
bool Unchanged(std::string_view content, const skilltree::Entry& entry) {
  // The cheap size test comes first, so content of the wrong length is never hashed.
  return static_cast<int64_t>(content.size()) == entry.Size && digest::Sha256Hex(content) == entry.SHA256;
}

// One checked file created exclusively in its folder.
Status WriteStaged(stagingFolders& folders, std::string_view content, const skilltree::Entry& entry) {
  const auto [parent, name] = SplitParent(entry.Path);
  ZV_ASSIGN_OR_RETURN(const fsutil::Root* at, folders.For(parent, entry.Path));
  // O_EXCL makes an existing name an error instead of overwriting it. Each file gets 0644 whatever
  // its manifest mode says; StageRelease hands the signed modes to the store separately.
  Result<fsutil::File> file = at->OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (!file.ok()) return Errorf("vendrasource: stage {}: {}", entry.Path, file.error());
  Error written = file->Write(content);
  // Close runs even after a failed write, so that the descriptor is released and a close error is
  // reported along with the write error.
  Error closed = file->Close();
  if (written && closed)
    return Error::Wrapping(fmt::format("vendrasource: stage {}: {}\n{}", entry.Path, written.Message(), closed.Message()),
                           {written, closed});
  if (written || closed) return Errorf("vendrasource: stage {}: {}", entry.Path, written ? written : closed);
  return {};
}

}  // namespace

// Walks the headers once, collecting entries and views of their content, then hashes the files
// together and builds the manifest from the finished entries. Nothing touches the disk here, and
// the returned contents are views into bytes, which the caller must keep alive.
Result<unpacked> ReadArchive(const ctx::Context& ctx, std::string_view bytes) {
  unpacked out;
  std::vector<skilltree::Entry> entries;
  tarread::Reader reader(bytes);
  int64_t files = 0, total = 0;
  std::vector<std::pair<size_t, std::string_view>> pending;
  while (true) {
    if (Error done = ctx.Err()) return Errorf("vendrasource: read artifact: {}", done);
    Result<std::optional<tarread::Header>> next = reader.Next();
    if (!next.ok())
      return skillsource::Wrap(kTreeReadFailed, next.error(), "the artifact is not a readable tar archive: {}",
                               next.error().Message());
    if (!next->has_value()) break;
    const tarread::Header& h = **next;
    // Checked before the entry is added, so exactly 10000 entries pass and the next header is
    // refused.
    if (static_cast<int64_t>(entries.size()) >= kMaxEntries)
      return skillsource::Errorf(kTreeLimit, "the artifact has more than {} entries", kMaxEntries);
    skilltree::Entry entry;
    entry.Path = h.Name;
    entry.Kind = skilltree::TarEntryKind({h.Typeflag, h.Name, h.Mode, h.PAXRecords});
    entry.PAXRecords = h.PAXRecords;
    if (entry.Kind == skilltree::KindFile) {
      if (++files > kMaxFiles)
        return skillsource::Errorf(kTreeLimit, "the artifact has more than {} files", kMaxFiles);
      std::string_view content;
      ZV_TRY_STATUS(TakeFile(reader, h, entry, out.contents, total, content));
      // entries.size() is the index this entry gets at the push_back below, so nothing may be
      // pushed in between. An index is kept rather than a pointer because the vector may move as
      // it grows. An empty file is queued too and gets the digest of empty content; a sparse one
      // already carries its placeholder.
      if (entry.SHA256.empty()) pending.emplace_back(entries.size(), content);
    } else if (entry.Kind == skilltree::KindDir || entry.Kind == skilltree::KindGlobalHeader) {
      entry.Mode.clear();
    } else {
      // For the remaining kinds no content is read: they get the regular mode and the placeholder
      // digest and are left for Build to judge.
      entry.Mode = std::string(skilltree::kModeRegular);
      entry.SHA256 = std::string(skilltree::zeroSHA256);
    }
    entries.push_back(std::move(entry));
  }
  // Must come before Build, since until now the queued files have an empty SHA256.
  HashContents(entries, pending);
  Result<skilltree::Manifest> tree = skilltree::Build(entries);
  if (!tree.ok()) return Classify(tree.error(), "artifact");
  out.manifest = std::move(*tree);
  return out;
}

// Works in two passes: every file's content is compared with its manifest entry, then the files
// are written in manifest order. A mismatch therefore leaves dir untouched, but a cancelled
// context or a write error in the second pass leaves the files written so far; nothing here
// removes them.
Status WriteTree(const ctx::Context& ctx, const std::string& dir, const skilltree::Manifest& manifest,
                 const std::map<std::string, std::string_view>& contents) {
  Result<fsutil::Root> root = fsutil::Root::Open(dir);
  if (!root.ok()) return Errorf("vendrasource: open staging directory: {}", root.error());
  // Every content is checked once more before the first file is written.
  std::vector<std::string_view> views;
  views.reserve(manifest.Files.size());
  for (const skilltree::Entry& file : manifest.Files) {
    auto it = contents.find(file.Path);
    // A path without content gets an empty view, so an entry with a size above zero fails the
    // check below rather than being written empty.
    views.push_back(it == contents.end() ? std::string_view() : it->second);
  }
  // char and not bool: std::vector<bool> packs its elements into shared words, and threads writing
  // neighbouring results would race.
  std::vector<char> same(views.size(), 0);
  parallel::ForEach(views.size(), kHashThreads, [&](size_t i) { same[i] = Unchanged(views[i], manifest.Files[i]); });
  // The results are read in order after all threads are done, so the error names the first changed
  // file in the manifest, whichever thread found it.
  for (size_t i = 0; i < views.size(); ++i)
    if (!same[i])
      return skillsource::Errorf(kCodeDigestMismatch, "artifact entry {} changed after it was hashed",
                                 strutil::Quote(manifest.Files[i].Path));
  stagingFolders folders(*root);
  for (size_t i = 0; i < views.size(); ++i) {
    if (Error done = ctx.Err()) return Errorf("vendrasource: write staging directory: {}", done);
    ZV_TRY_STATUS(WriteStaged(folders, views[i], manifest.Files[i]));
  }
  return {};
}

// Checks whatever can be judged locally before it asks for a token or fetches the manifest, so a
// malformed or foreign resolution costs no manifest request. The token is handed back with the
// release so that Artifact can use the same one.
Result<loadedRelease> Client::release(const ctx::Context& ctx, const skillsource::Resolution& r) {
  if (r.Provider != "vendra" || r.Source.Host != host_)
    return skillsource::Errorf(kCodeUntrusted, "resolution from provider {} host {} is not for {}",
                               strutil::Quote(r.Provider), strutil::Quote(r.Source.Host), host_);
  ZV_TRY_STATUS(CheckIdentity(r.Identity, r.KitBase));
  if (r.KitBase && !r.Locked)
    return skillsource::Errorf(kCodeUntrusted, "a kit base read of {} must come from a lock; nothing was sent",
                               r.Identity);
  if (!ValidVersion(r.Version) || !IsTreeDigest(r.TreeDigest))
    return skillsource::Errorf(kCodeUntrusted, "resolution version or tree digest is malformed");
  ZV_ASSIGN_OR_RETURN(std::string tok, token(ctx));
  ZV_ASSIGN_OR_RETURN(auto loaded, FetchManifest(ctx, tok, r.Identity, r.Version, r.TreeDigest, r.Locked));
  // Ties the served manifest to the resolution: a different manifest digest or signing key is
  // refused, even though FetchManifest succeeded.
  if (loaded.first.ManifestDigest != r.Source.ManifestDigest || loaded.first.KeyID != r.Source.KeyID)
    return skillsource::Errorf(kCodeUntrusted, "served manifest is not the one the resolution verified");
  return loadedRelease{std::move(loaded.first), std::move(tok), std::move(loaded.second)};
}

// Returns the artifact's bytes from the blob cache or the server, checked against the release's
// digest either way. The second part holds the warnings taken from the response headers, so it is
// empty on a cache hit.
Result<std::pair<std::string, std::vector<std::string>>> Client::Artifact(const ctx::Context& ctx,
                                                                          const std::string& tok, const Release& rel,
                                                                          bool locked) {
  if (rel.ArtifactSize < 1 || rel.ArtifactSize > kMaxArtifactSize)
    return skillsource::Errorf(kCodeUntrusted,
                               "artifact size {} of {}@{} is outside 1 to {} bytes; nothing was requested",
                               rel.ArtifactSize, rel.Identity, rel.Version, kMaxArtifactSize);
  // The cache key is the digest without its prefix: "sha256:ab12" becomes "ab12". This relies on
  // ArtifactDigest starting with that prefix; substr throws on a string shorter than it.
  const std::string key = rel.ArtifactDigest.substr(std::string_view("sha256:").size());
  if (std::optional<std::string> cached = BlobGet(key, rel.ArtifactSize)) {
    // A cached blob is hashed again on each use; one that no longer matches is dropped and
    // downloaded afresh.
    if (Sha256Of(*cached) == rel.ArtifactDigest) return std::make_pair(std::move(*cached), std::vector<std::string>{});
    BlobDrop(key);
  }
  const std::string path =
      "/api/v1/releases/" + rel.ReleaseDigest + "/artifact?version=" + Escape(rel.Version, true);
  // Failed requests and refused headers go through ForgetIfRevoked, while the size and digest
  // mismatch below is returned directly.
  auto fail = [&](Error err) { return ForgetIfRevoked(std::move(err), rel.Identity, rel.Version); };
  request req;
  req.path = path;
  req.limit = rel.ArtifactSize;
  req.token = tok;
  req.attempts = 3;
  req.timeout = timeout_;
  Result<response> r = DoRequest(ctx, req);
  if (!r.ok()) return fail(r.error());
  Result<std::vector<std::string>> warnings = CheckHeaders(r->header, rel, locked);
  if (!warnings.ok()) return fail(warnings.error());
  if (static_cast<int64_t>(r->body.size()) != rel.ArtifactSize || Sha256Of(r->body) != rel.ArtifactDigest)
    return skillsource::Errorf(kCodeUntrusted, "the artifact of {}@{} does not match its signed size and digest",
                               rel.Identity, rel.Version);
  // Stored only after the check above, and before the body is moved into the result.
  BlobPut(key, r->body);
  return std::make_pair(std::move(r->body), std::move(*warnings));
}

Result<verifiedRelease> Client::VerifiedArtifact(const ctx::Context& ctx, const skillsource::Resolution& r) {
  ZV_ASSIGN_OR_RETURN(loadedRelease loaded, release(ctx, r));
  // The trust label is settled before the download, so a release that ReleaseTrust refuses costs
  // no artifact request.
  ZV_ASSIGN_OR_RETURN(std::string label, ReleaseTrust(loaded.rel));
  ZV_ASSIGN_OR_RETURN(auto art, Artifact(ctx, loaded.token, loaded.rel, r.Locked));
  std::vector<std::string> warnings = std::move(loaded.warnings);
  warnings.insert(warnings.end(), art.second.begin(), art.second.end());
  return verifiedRelease{std::move(loaded.rel), std::move(label), std::move(art.first),
                         CompactWarnings(std::move(warnings))};
}

Result<std::pair<Release, skillsource::FetchResult>> Client::FetchInto(const ctx::Context& ctx, const std::string& dir,
                                                                       const skillsource::Resolution& r) {
  ZV_ASSIGN_OR_RETURN(verifiedRelease v, VerifiedArtifact(ctx, r));
  // tree.contents points into v.bytes, so v.bytes must not be moved or changed until WriteTree has
  // returned.
  ZV_ASSIGN_OR_RETURN(unpacked tree, ReadArchive(ctx, v.bytes));
  // Both the digest of the rebuilt tree and the file list must agree with the release. The test
  // stands before WriteTree, so a mismatch writes nothing.
  if (tree.manifest.Digest != v.rel.ReleaseDigest || !SameFiles(v.rel.Files, tree.manifest.Files))
    return skillsource::Errorf(kCodeDigestMismatch, "the artifact tree of {}@{} has digest {}, not the signed {}",
                               v.rel.Identity, v.rel.Version, tree.manifest.Digest, v.rel.ReleaseDigest);
  ZV_TRY_STATUS(WriteTree(ctx, dir, tree.manifest, tree.contents));
  skillsource::FetchResult out{tree.manifest.Digest, std::move(v.trust), std::move(v.warnings)};
  return std::make_pair(std::move(v.rel), std::move(out));
}

// Unlike Prefetch and StageRelease this does not turn kit base resolutions away; release accepts
// those that come from a lock.
Result<skillsource::FetchResult> Client::Fetch(const ctx::Context& ctx, const skillsource::Resolution& resolution,
                                               const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(auto fetched, FetchInto(ctx, dir, resolution));
  return std::move(fetched.second);
}

// Runs the same checks as a fetch up to the artifact's digest, then discards the result; a later
// fetch can use the blob that Artifact cached. The archive is not unpacked, so a tree mismatch
// would only show at that later fetch.
Status Client::Prefetch(const ctx::Context& ctx, const skillsource::Resolution& resolution) {
  if (resolution.KitBase) return KitBaseNotInstallable(resolution);
  Result<verifiedRelease> verified = VerifiedArtifact(ctx, resolution);
  return verified.ok() ? Status() : verified.error();
}

Result<std::pair<skillstore::StagedTree, skillsource::FetchResult>> Client::StageRelease(
    const ctx::Context& ctx, const skillstore::Store& store, const skillsource::Resolution& resolution) {
  if (resolution.KitBase) return KitBaseNotInstallable(resolution);
  // std::less<> lets the mode callback look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> modes;
  skillsource::FetchResult result;
  // The store calls this with its staging directory. It also fills modes and result, which the
  // mode callback and the final return read, so it has to run before mode is asked about any path.
  auto fill = [&](const std::string& dir) -> Error {
    Result<std::pair<Release, skillsource::FetchResult>> fetched = FetchInto(ctx, dir, resolution);
    if (!fetched.ok()) return fetched.error();
    for (const skillsource::File& f : fetched->first.Files) modes[f.Path] = f.Mode;
    result = std::move(fetched->second);
    return {};
  };
  auto mode = [&](std::string_view path, const skilltree::FileInfo&) -> std::pair<std::string, bool> {
    auto it = modes.find(path);
    // A path that the signed list does not name is reported as having no known mode.
    if (it == modes.end()) return {"", false};
    return {it->second, true};
  };
  Result<skillstore::StagedTree> staged =
      store.StageTreeWithModes(ctx, resolution.TreeDigest, {"vendra"}, mode, fill);
  if (!staged.ok()) {
    // The store has its own code for a digest mismatch; it is translated so that callers see the
    // same code as for a mismatch found by FetchInto. Other errors pass unchanged.
    if (skillstore::CodeOf(staged.error()) == skillstore::kCodeDigestMismatch)
      return skillsource::WrapDetail(kCodeDigestMismatch, staged.error(), staged.error().Message());
    return staged.error();
  }
  return std::make_pair(std::move(*staged), std::move(result));
}

}  // namespace zv::vendrasource
