/*
 * Turns two revisions and the present work tree into one request whose digests change when the
 * change itself does. CollectRequest drives everything: git names the commits and lists the
 * changes, the diffs and then the working paths stream into a single SHA-256, and the policy is
 * evaluated for the resulting path list. Order matters throughout, because the hash depends on the
 * sequence of its fields and the fingerprint is taken last, over all the other fields. Git
 * commands that read the index work on a private copy that lives until collection ends.
 */
#include "core/testimpact/request.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/testimpact/git.h"
#include "core/testimpact/strict.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"
#include "platform/fsutil/root.h"
#include "platform/fsutil/tempdir.h"
#include "state/policy/analysis.h"

namespace zv::testimpact {

namespace {

constexpr size_t kPolicyMax = 2097152;

// A field of the change hash: its length in decimal, a colon, the bytes.
void HashField(digest::Sha256& h, std::string_view field) {
  // The length prefix keeps neighbouring fields apart: "ab" then "c" hashes as 2:ab1:c, while "a"
  // then "bc" hashes as 1:a2:bc. Without it both would feed the same bytes.
  h.Update(fmt::format("{}:", field.size()));
  h.Update(field);
}

// The conventional text of a mode: a letter for each type bit set (or a
// dash for a plain file), then the nine permission characters.
std::string ModeText(uint32_t mode) {
  // A plain file with mode 0644 gives "-rw-r--r--", a setuid one with 0755 gives "urwxr-xr-x", and
  // a sticky folder with 01777 gives "dtrwxrwxrwx". This text goes into the change hash, so
  // altering a letter alters the digests.
  std::string out;
  switch (mode & S_IFMT) {
    case S_IFDIR: out += 'd'; break;
    case S_IFLNK: out += 'L'; break;
    case S_IFBLK: out += 'D'; break;
    case S_IFCHR: out += "Dc"; break;
    case S_IFIFO: out += 'p'; break;
    case S_IFSOCK: out += 'S'; break;
    default: break;
  }
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out = "-";
  constexpr std::string_view kLetters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (0400u >> i)) ? kLetters[static_cast<size_t>(i)] : '-';
  return out;
}

// ENOTDIR counts as absent too: it arises when a folder on the way to the path has been replaced
// by a file, so the path itself no longer exists.
bool Absent(const Error& e) { return fsutil::IsNotExist(e) || fsutil::ErrnoOf(e) == ENOTDIR; }

// Streams the file's size and whole content into the hash.
Error HashFileContent(digest::Sha256& h, const std::string& path) {
  auto f = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!f.ok()) return f.error();
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return fsutil::NewPathError("fstat", path, fsutil::Errno(errno));
  // Writes the same length-and-colon form as HashField, but lets the content follow in chunks so
  // that a large file need not fit in memory.
  h.Update(fmt::format("{}:", static_cast<long long>(st.st_size)));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(f->fd(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing, so it is simply tried again.
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", path, fsutil::Errno(errno));
    }
    if (n == 0) return Error();
    h.Update(buf, static_cast<size_t>(n));
  }
}

Error HashWorkingPath(digest::Sha256& h, const std::string& root, const std::string& resolved_root,
                      const std::string& path) {
  // Checked before the path is joined to the root or touches the file system.
  if (!RelativePath(path, false)) {
    return Error::New(fmt::format("test impact: unsupported Git path {}", strutil::Quote(path)));
  }
  HashField(h, path);
  const std::string full = pathx::Join({root, path});
  // Only the parent is resolved, not the whole path. A changed path that is itself a link must be
  // hashed as a link, while links among its parent folders must still be followed to see where
  // they lead.
  auto parent = fsutil::Realpath(pathx::Dir(full));
  if (!parent.ok()) {
    if (Absent(parent.error())) {
      HashField(h, "absent");
      return Error();
    }
    return parent.error();
  }
  // With the root at /w/repo, a parent resolving to /w/other gives "../other" and is refused. The
  // test looks for ".." alone or "../" in front, so a folder whose name merely starts with two
  // dots still passes.
  auto rel = pathx::Rel(resolved_root, *parent);
  if (!rel.ok() || *rel == ".." || strutil::HasPrefix(*rel, "../")) {
    return Error::New("test impact: path leaves repository");
  }
  auto st = fsutil::LstatIfPresent(full);
  if (!st.ok()) {
    if (Absent(st.error())) {
      HashField(h, "absent");
      return Error();
    }
    return st.error();
  }
  // A missing path is a normal state here, since deletions and the old side of renames are hashed
  // as well. The marker keeps "gone" distinct from an empty file, which contributes a mode and a
  // zero size.
  if (!st->has_value()) {
    HashField(h, "absent");
    return Error();
  }
  const fsutil::FileInfo& info = **st;
  // The mode goes in ahead of the content, so a bare permission change also moves the digest.
  HashField(h, ModeText(info.mode));
  if (info.IsSymlink()) {
    // The link's target is hashed as text and never opened, so what it points to has no effect on
    // the digest.
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
    if (n < 0) return fsutil::NewPathError("readlink", full, fsutil::Errno(errno));
    target.resize(static_cast<size_t>(n));
    HashField(h, target);
    return Error();
  }
  if (info.IsRegular()) return HashFileContent(h, full);
  return Error::New(fmt::format("test impact: unsupported changed path type {}", strutil::Quote(path)));
}

std::string TrimNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// A rename contributes both of its sides, so the old path is also hashed and also shown to the
// policy.
std::vector<std::string> ChangedPaths(const Request& r) {
  std::set<std::string> paths;
  for (const Change& c : r.Changes) {
    paths.insert(c.Path);
    if (!c.OldPath.empty()) paths.insert(c.OldPath);
  }
  return {paths.begin(), paths.end()};
}

Result<std::vector<Change>> ParseChanges(std::string_view output) {
  // The bytes M, a, R100, b, c, each ended by a NUL, split into those five fields and a final
  // empty one. They become two changes: kind M for path a, and kind R with old path b and new path
  // c.
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start <= output.size()) {
    const size_t nul = output.find('\0', start);
    if (nul == std::string_view::npos) {
      fields.push_back(output.substr(start));
      break;
    }
    fields.push_back(output.substr(start, nul - start));
    start = nul + 1;
  }
  std::vector<Change> out;
  // The empty piece after the last NUL ends the loop, and empty output gives no changes. Since the
  // status is known to be non-empty here, reading its first character below is valid.
  for (size_t i = 0; i < fields.size() && !fields[i].empty();) {
    const std::string_view status = fields[i];
    if (i + 1 >= fields.size() || fields[i + 1].empty()) return Error::New("test impact: malformed Git path record");
    Change c;
    // Keeps the letter and drops the similarity score, so R100 and R087 both become R.
    c.Kind = std::string(status.substr(0, 1));
    // Renames and copies carry two paths after the status, the source first, so they use up three
    // fields where other records use two.
    if (status.front() == 'R' || status.front() == 'C') {
      if (i + 2 >= fields.size() || fields[i + 2].empty()) {
        return Error::New("test impact: malformed Git rename record");
      }
      c.OldPath = std::string(fields[i + 1]);
      c.Path = std::string(fields[i + 2]);
      i += 3;
    } else {
      c.Path = std::string(fields[i + 1]);
      i += 2;
    }
    out.push_back(std::move(c));
  }
  return out;
}

PolicyResult ActivePolicy(const Request& r) {
  PolicyResult res;
  const std::string path = policy::DocumentPath(r.Root);
  auto data = ReadBounded(path, kPolicyMax);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) {
      res.Digest = Digest("");
      res.Decision.Outcome = "allow";
      return res;
    }
    // The file exists but could not be read. The error text is digested in place of the content,
    // so the request still carries a policy digest, and Err tells CollectRequest to record the
    // uncertainty.
    res.Digest = Digest(data.error().Message());
    res.Err = data.error();
    return res;
  }
  res.Digest = Digest(*data);
  policy::Analysis a = policy::Analyze(r.Root);
  if (a.Err) {
    res.Err = a.Err;
    return res;
  }
  policy::Request op;
  op.Changed = ChangedPaths(r);
  res.Decision = policy::Evaluate(a.Set, op);
  return res;
}

json::Value ChangeJSON(const Change& c) {
  json::Object v{{"path", c.Path}};
  if (!c.OldPath.empty()) v.Append("old_path", c.OldPath);
  v.Append("kind", c.Kind);
  return v;
}

json::Value RequestJSON(const Request& r) {
  json::Array changes;
  for (const Change& c : r.Changes) changes.push_back(ChangeJSON(c));
  // RequestFingerprint digests this encoding, so renaming, adding or dropping a member changes
  // fingerprints and breaks the match with evidence made before.
  json::Object v{{"root", r.Root},
                 {"base", r.Base},
                 {"head", r.Head},
                 {"changes", std::move(changes)},
                 {"diff_digest", r.DiffDigest},
                 {"manifest_digest", r.ManifestDigest},
                 {"policy_digest", r.PolicyDigest},
                 {"fingerprint", r.Fingerprint}};
  if (!r.Uncertainty.empty()) {
    json::Array u;
    for (const std::string& s : r.Uncertainty) u.emplace_back(s);
    v.Append("uncertainty", std::move(u));
  }
  return v;
}

std::string RequestFingerprint(const Request& r) {
  // A fingerprint cannot cover itself. Clearing it in a copy means that computing it again on a
  // finished request gives the same value.
  Request copy = r;
  copy.Fingerprint.clear();
  return Digest(json::Compact(RequestJSON(copy)));
}

namespace {

// A copy of the repository's index in a scratch folder of its own, removed
// with it. `git diff` against the work tree refreshes the stat data of the
// index it reads and writes it back whatever GIT_OPTIONAL_LOCKS says, and
// planning must leave the repository's index byte for byte.
class PrivateIndex {
 public:
  // Not copyable, because the destructor removes the folder and a second owner would lose its
  // index.
  PrivateIndex() = default;
  PrivateIndex(const PrivateIndex&) = delete;
  PrivateIndex& operator=(const PrivateIndex&) = delete;
  ~PrivateIndex() {
    if (!dir_.empty()) (void)fsutil::RemoveTempDir(dir_);
  }

  Error Copy(const ctx::Context& ctx, const std::string& root) {
    // Git is asked for the location because a linked work tree keeps its index elsewhere than in
    // its own top folder. The answer may be relative, in which case it is joined to the root.
    ZV_ASSIGN_OR_RETURN(std::string where, GitOutput(ctx, root, {"rev-parse", "--git-path", "index"}));
    const std::string rel(TrimNewline(std::move(where)));
    const std::string index = pathx::IsAbs(rel) ? rel : pathx::Join({root, rel});
    // Stored in the member at once, so the destructor cleans up even when a later step fails.
    ZV_ASSIGN_OR_RETURN(dir_, fsutil::MakeTempDir("zv-test-index-"));
    ZV_ASSIGN_OR_RETURN(fsutil::Root scratch, fsutil::Root::Open(dir_));
    // A repository without an index yet reads as one with an empty index,
    // which a missing copy is too.
    if (Error e = fsutil::CopyIntoNew(index, scratch, "index"); e && !fsutil::IsNotExist(e))
      return Errorf("test impact: copy the index {}: {}", index, e);
    path_ = pathx::Join({dir_, "index"});
    return {};
  }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace

Result<Collected> CollectRequest(const ctx::Context& ctx, const std::string& root, const std::string& base,
                                 const std::string& head, const Manifest& manifest) {
  Collected out;
  Request& r = out.Request;
  r.ManifestDigest = ManifestDigest(manifest);
  r.Root = root;
  if (Error e = ValidateManifest(manifest)) return e;
  if (base.empty()) return Error::New("test impact: base revision is required");

  // Git commands from here on run at the top of the work tree. Changed paths are joined to this
  // root later, and ls-files lists only what lies below the folder it runs in.
  ZV_ASSIGN_OR_RETURN(std::string top, GitOutput(ctx, root, {"rev-parse", "--show-toplevel"}));
  r.Root = TrimNewline(std::move(top));
  // The ^{commit} suffix peels a tag to its commit and fails for anything that is not one. With
  // --end-of-options, a revision that begins with a dash cannot be taken for an option.
  for (const auto& [rev, into] : {std::pair{base, &r.Base}, std::pair{head.empty() ? std::string("HEAD") : head, &r.Head}}) {
    ZV_ASSIGN_OR_RETURN(std::string id,
                        GitOutput(ctx, r.Root, {"rev-parse", "--verify", "--end-of-options", rev + "^{commit}"}));
    *into = std::string(strutil::TrimSpace(id));
  }

  PrivateIndex index;
  if (Error e = index.Copy(ctx, r.Root)) return e;
  digest::Sha256 h;
  // HEAD is hashed even when another head was asked for, since the staged diff below is made
  // against HEAD.
  ZV_ASSIGN_OR_RETURN(std::string head_line, GitOutput(ctx, r.Root, {"rev-parse", "HEAD"}));
  HashField(h, head_line);
  // In order: base to head, HEAD to the index, and the index to the work tree.
  const std::vector<std::vector<std::string>> ranges = {{r.Base, r.Head}, {"--cached", "HEAD"}, {}};
  for (const auto& range : ranges) {
    // Each range is diffed twice. This pass feeds the hash, with renames off and binary content
    // included; external diff tools and text conversion are off so that user settings cannot
    // change the bytes. The second pass only lists names, with rename detection on.
    std::vector<std::string> content = {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--binary"};
    content.insert(content.end(), range.begin(), range.end());
    content.emplace_back("--");
    ZV_ASSIGN_OR_RETURN(std::string diff, GitOutput(ctx, r.Root, content, index.Path()));
    HashField(h, diff);
    std::vector<std::string> names = {"diff", "--no-ext-diff", "--no-textconv", "--name-status", "-z", "--find-renames"};
    names.insert(names.end(), range.begin(), range.end());
    names.emplace_back("--");
    ZV_ASSIGN_OR_RETURN(std::string listed, GitOutput(ctx, r.Root, names, index.Path()));
    ZV_ASSIGN_OR_RETURN(std::vector<Change> changes, ParseChanges(listed));
    r.Changes.insert(r.Changes.end(), changes.begin(), changes.end());
  }
  // Untracked files appear in no diff, so their content reaches the hash only through
  // HashWorkingPath below.
  ZV_ASSIGN_OR_RETURN(std::string untracked, GitOutput(ctx, r.Root, {"ls-files", "--others", "--exclude-standard", "-z"}, index.Path()));
  // The separator needs its explicit length, since a view built from the bare literal would be
  // empty.
  for (const std::string& name : strutil::Split(untracked, std::string_view("\0", 1))) {
    if (!name.empty()) r.Changes.push_back(Change{name, "", "?"});
  }
  // All three fields form the key. A file modified both in a commit and in the work tree collapses
  // to one M entry, while one added in a commit and then modified keeps both its A and its M.
  auto key = [](const Change& c) { return std::tie(c.Path, c.OldPath, c.Kind); };
  std::sort(r.Changes.begin(), r.Changes.end(), [&](const Change& a, const Change& b) { return key(a) < key(b); });
  r.Changes.erase(std::unique(r.Changes.begin(), r.Changes.end(),
                              [&](const Change& a, const Change& b) { return key(a) == key(b); }),
                  r.Changes.end());

  // Parents are compared in resolved form, so the root must be resolved too. Otherwise a
  // repository reached through a link would seem to leave itself.
  auto resolved_root = fsutil::Realpath(r.Root);
  if (!resolved_root.ok()) return resolved_root.error();
  for (const std::string& path : ChangedPaths(r)) {
    if (Error e = HashWorkingPath(h, r.Root, *resolved_root, path)) return e;
  }
  r.DiffDigest = h.HexDigest();

  // Runs once the change list is final, because the policy is evaluated for exactly those paths.
  PolicyResult p = ActivePolicy(r);
  r.PolicyDigest = p.Digest;
  if (p.Err) {
    // Added before the fingerprint is taken, so a request with an unloaded policy has a different
    // fingerprint from one without that doubt.
    r.Uncertainty.emplace_back(kPolicyUnloaded);
    out.Decision = policy::Decision{};
    out.Decision.Outcome = "error";
    out.Decision.Explanation = p.Err.Message();
  } else {
    out.Decision = std::move(p.Decision);
  }
  r.Fingerprint = RequestFingerprint(r);
  return out;
}

}  // namespace zv::testimpact
