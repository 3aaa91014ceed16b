#include "install/installtxn/anchor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"

namespace zv::installtxn {
namespace {

Result<FileIdentity> HandleIdentity(const fsutil::Root& root) {
  struct stat st;
  if (::fstat(root.fd(), &st) != 0)
    return fsutil::NewPathError("fstat", root.Name(), fsutil::Errno(errno));
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool IsRealDir(const fsutil::FileInfo& fi) { return fi.IsDir() && !fi.IsSymlink(); }

Error UnsafeRelation(std::string_view rel) {
  return Error::New(fmt::format("unsafe target relation {}", strutil::Quote(rel)));
}

bool EscapesOrDot(const std::string& rel) {
  return rel == "." || rel == ".." || rel.rfind("../", 0) == 0 || pathx::IsAbs(rel);
}

Error ChangedIdentity() { return Error::New("path or ancestor identity changed"); }

Result<std::vector<PathIdentity>> CaptureAncestors(const std::string& path) {
  std::vector<PathIdentity> out;
  std::string cur = pathx::Clean(path);
  for (;;) {
    auto fi = fsutil::Lstat(cur);
    if (!fi.ok()) return fi.error();
    if (!IsRealDir(*fi))
      return Error::New(fmt::format("ancestor is not a real directory: {}", cur));
    out.push_back({cur, IdentityOf(*fi)});
    std::string parent = pathx::Dir(cur);
    if (parent == cur) break;
    cur = parent;
  }
  return out;
}

}  // namespace

FileIdentity IdentityOf(const fsutil::FileInfo& fi) { return {fi.dev, fi.ino}; }

// Enough for the folders many targets share below one anchor; a walk
// through others opens them as it goes.
constexpr size_t kHeldFolders = 8;

AnchorRoot::AnchorRoot(fsutil::Root root) : state_(std::make_shared<State>(std::move(root))) {}

AnchorRoot::State::~State() {
  for (const Held& h : held) ::close(h.fd);
}

const fsutil::Root& AnchorRoot::get() const {
  static const fsutil::Root closed;
  return state_ != nullptr ? state_->root : closed;
}

int AnchorRoot::HeldFolder(const std::string& rel, FileIdentity* identity) const {
  if (state_ == nullptr) return -1;
  for (const Held& h : state_->held) {
    if (h.rel != rel) continue;
    *identity = h.identity;
    return h.fd;
  }
  return -1;
}

bool AnchorRoot::HoldFolder(const std::string& rel, FileIdentity identity, int fd) const {
  if (state_ == nullptr || state_->held.size() >= kHeldFolders) return false;
  state_->held.push_back({rel, identity, fd});
  return true;
}

void AnchorRoot::DropFolder(const std::string& rel) const {
  if (state_ == nullptr) return;
  auto& held = state_->held;
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->rel != rel) continue;
    ::close(it->fd);
    held.erase(it);
    return;
  }
}

Result<std::string> AbsClean(std::string_view path) {
  if (pathx::IsAbs(path)) return pathx::Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return fsutil::NewPathError("getwd", std::string(path), fsutil::Errno(errno));
  return pathx::Join({buf, path});
}

Result<std::string> ResolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    return fsutil::NewPathError("realpath", path, fsutil::Errno(errno));
  return std::string(buf);
}

namespace {

// An absolute path that pathx::Clean leaves as it is: no empty, "." or ".."
// name and no trailing slash. Such paths are compared as text.
bool IsCleanAbs(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  size_t i = 1;
  while (i <= p.size()) {
    const size_t end = std::min(p.find('/', i), p.size());
    const std::string_view name = p.substr(i, end - i);
    if (name.empty() || name == "." || name == "..") return false;
    i = end + 1;
  }
  return true;
}

// For clean absolute paths: where the rest of path below root starts, or
// npos when path is not strictly below root.
size_t BelowAt(std::string_view path, std::string_view root) {
  if (root == "/") return path.size() > 1 ? 1 : std::string_view::npos;
  if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
      path[root.size()] != '/')
    return std::string_view::npos;
  return root.size() + 1;
}

}  // namespace

bool PathWithinRoot(std::string_view path, std::string_view root) {
  // An install asks this for every file it plans, with paths already
  // clean: those need no cleaning and no relative path.
  if (IsCleanAbs(path) && IsCleanAbs(root)) return BelowAt(path, root) != std::string_view::npos;
  auto rel = pathx::Rel(pathx::Clean(root), pathx::Clean(path));
  if (!rel.ok()) return false;
  return !EscapesOrDot(*rel);
}

bool PathAuthorizedByMutationRoots(std::string_view path, const std::vector<std::string>& roots) {
  std::string clean = pathx::Clean(path);
  for (const std::string& r : roots) {
    if (pathx::Clean(r) == clean || PathWithinRoot(clean, r)) return true;
  }
  return false;
}

Result<std::string> StableEmitAnchor(const std::string& start, const std::string& target) {
  std::string current = start;
  for (;;) {
    auto fi = fsutil::Lstat(current);
    if (!fi.ok()) return fi.error();
    if (!IsRealDir(*fi))
      return Error::New(fmt::format("anchor is not a real directory: {}", current));
    auto rel = pathx::Rel(current, target);
    if (!rel.ok() || EscapesOrDot(*rel)) return UnsafeRelation(rel.ok() ? *rel : target);
    std::vector<std::string> parts = strutil::Split(*rel, "/");
    const std::string& first = parts.front();
    auto root = fsutil::Root::Open(current);
    if (!root.ok()) return root.error();
    auto entries = root->ReadDir(".");
    if (!entries.ok()) return entries.error();
    for (const auto& e : *entries)
      if (e.name != first) return current;
    std::string parent = pathx::Dir(current);
    if (parent == current) return current;
    auto pfi = fsutil::Lstat(parent);
    if (!pfi.ok()) return pfi.error();
    if (!IsRealDir(*pfi)) return current;
    current = parent;
  }
}

namespace {

// The nearest existing folder above target, which must be a real one.
Result<std::string> NearestExisting(const std::string& target) {
  std::string ancestor = pathx::Dir(target);
  for (;;) {
    auto fi = fsutil::Lstat(ancestor);
    if (fi.ok()) {
      if (!IsRealDir(*fi))
        return Error::New(fmt::format("anchor is not a real directory: {}", ancestor));
      return ancestor;
    }
    if (!fsutil::IsNotExist(fi.error())) return fi.error();
    std::string parent = pathx::Dir(ancestor);
    if (parent == ancestor) return fi.error();
    ancestor = parent;
  }
}

// The name below folder on the way to target.
std::string FirstBelow(const std::string& folder, const std::string& target) {
  if (IsCleanAbs(folder) && IsCleanAbs(target)) {
    if (const size_t at = BelowAt(target, folder); at != std::string_view::npos)
      return target.substr(at, std::min(target.find('/', at), target.size()) - at);
  }
  auto rel = pathx::Rel(folder, target);
  if (!rel.ok()) return "";
  return strutil::Split(*rel, "/").front();
}

// lstat of path, through the batch's looks when there is a batch.
// What lstat finds at path, empty for nothing there (no error is built for
// that: a batch asks it of every planned file).
Result<std::optional<fsutil::FileInfo>> LookAt(const std::string& path, BatchLooks* batch) {
  if (batch != nullptr)
    if (auto it = batch->looks.find(path); it != batch->looks.end()) return it->second;
  auto fi = fsutil::LstatIfPresent(path);
  if (fi.ok() && batch != nullptr) batch->looks.emplace(path, *fi);
  return fi;
}

}  // namespace

Error Anchor::OpenBeside(const Anchor& like, BatchLooks* batch) {
  auto abs = AbsClean(target);
  if (!abs.ok()) return abs.error();
  target = *abs;
  // like's nearest existing folder, still a real folder, with nothing yet on
  // the way down from it to target, is target's nearest existing folder too:
  // two looks instead of one for every missing folder. Anything else there
  // is looked at on the way up, as Open does.
  std::string existing;
  const std::string& known = like.found_existing;
  if (like.root.Valid() && !known.empty() && PathWithinRoot(target, known)) {
    auto fi = LookAt(known, batch);
    if (fi.ok() && *fi && IsRealDir(**fi)) {
      if (pathx::Dir(target) == known) {
        existing = known;
      } else {
        auto below = LookAt(pathx::Join({known, FirstBelow(known, target)}), batch);
        if (below.ok() && !*below) existing = known;
      }
    }
  }
  if (existing.empty()) {
    auto found = NearestExisting(target);
    if (!found.ok()) return found.error();
    existing = *found;
  }
  // The stable folder depends only on the nearest existing folder and the
  // way down from it: the same as like's, it is like's folder.
  if (!like.root.Valid() || known.empty() || existing != known ||
      FirstBelow(existing, target) != FirstBelow(known, like.target))
    return Open();
  auto r = pathx::Rel(like.found_stable, target);
  if (!r.ok() || EscapesOrDot(*r)) return Open();
  // like's handle is that directory for good; its path must still name it.
  auto fi = LookAt(like.anchor_path, batch);
  if (!fi.ok()) return fi.error();
  if (!*fi) return fsutil::NewPathError("lstat", like.anchor_path, fsutil::Errno(ENOENT));
  if (!IsRealDir(**fi) || IdentityOf(**fi) != like.anchor_info) return ChangedIdentity();
  anchor_path = like.anchor_path;
  anchor_info = like.anchor_info;
  root = like.root;
  handle_checked = like.handle_checked;
  rel = *r;
  ancestors = like.ancestors;
  found_existing = like.found_existing;
  found_stable = like.found_stable;
  return {};
}

Error Anchor::Open() {
  auto abs = AbsClean(target);
  if (!abs.ok()) return abs.error();
  target = *abs;
  auto existing = NearestExisting(target);
  if (!existing.ok()) return existing.error();
  const std::string ancestor = *existing;
  auto stable = StableEmitAnchor(ancestor, target);
  if (!stable.ok()) return stable.error();
  auto resolved = ResolveLinks(*stable);
  if (!resolved.ok()) return resolved.error();
  auto r = pathx::Rel(*stable, target);
  if (!r.ok() || EscapesOrDot(*r)) return UnsafeRelation(r.ok() ? *r : target);
  auto handle = fsutil::Root::Open(*resolved);
  if (!handle.ok()) return handle.error();
  auto id = HandleIdentity(*handle);
  if (!id.ok()) {
    (void)handle->Close();
    return id.error();
  }
  anchor_path = *resolved;
  anchor_info = *id;
  root = AnchorRoot(std::move(handle).value());
  handle_checked = true;
  rel = *r;
  auto anc = CaptureAncestors(anchor_path);
  if (!anc.ok()) {
    Close();
    return anc.error();
  }
  ancestors = std::move(anc).value();
  found_existing = ancestor;
  found_stable = *stable;
  return Validate();
}

Error Anchor::Reopen() {
  if (root.Valid()) return {};
  auto handle = fsutil::Root::Open(anchor_path);
  if (!handle.ok()) return handle.error();
  root = AnchorRoot(std::move(handle).value());
  handle_checked = false;
  return {};
}

Error AncestorLooks::Recheck() const {
  for (const auto& [path, identity] : real_dirs) {
    auto fi = fsutil::Lstat(path);
    if (!fi.ok()) return fi.error();
    if (!IsRealDir(*fi) || IdentityOf(*fi) != identity)
      return Errorf("{}: {}", path, ChangedIdentity());
  }
  return {};
}

Error Anchor::Validate(AncestorLooks* looks) const {
  if (!root.Valid()) return Error::New("anchor is unavailable");
  // An open handle stays the directory it was opened on: looked at once.
  if (!handle_checked) {
    auto through = HandleIdentity(root);
    if (!through.ok()) return through.error();
    if (*through != anchor_info) return ChangedIdentity();
  }
  for (const PathIdentity& a : ancestors) {
    if (looks != nullptr) {
      if (auto it = looks->real_dirs.find(a.path); it != looks->real_dirs.end()) {
        if (it->second != a.identity) return ChangedIdentity();
        continue;
      }
    }
    auto fi = fsutil::Lstat(a.path);
    if (!fi.ok()) return fi.error();
    if (!IsRealDir(*fi)) return ChangedIdentity();
    if (looks != nullptr) looks->real_dirs.emplace(a.path, IdentityOf(*fi));
    if (IdentityOf(*fi) != a.identity) return ChangedIdentity();
  }
  // The first ancestor recorded is the anchor itself, just looked at.
  if (!ancestors.empty() && ancestors.front().path == anchor_path &&
      ancestors.front().identity == anchor_info)
    return {};
  auto fi = fsutil::Lstat(anchor_path);
  if (!fi.ok()) return fi.error();
  if (!IsRealDir(*fi) || IdentityOf(*fi) != anchor_info) return ChangedIdentity();
  return {};
}

Error Anchor::ValidateTargetParents() const {
  auto walked = TargetParentIdentities();
  return walked.ok() ? Error() : walked.error();
}

Result<std::vector<PathIdentity>> Anchor::TargetParentIdentities(int* parent_fd,
                                                                 BatchLooks* batch,
                                                                 AncestorLooks* looks) const {
  if (parent_fd != nullptr) *parent_fd = -1;
  if (!root.Valid()) return Error::New("anchor is unavailable");
  std::vector<PathIdentity> out;
  std::string parent = pathx::Dir(rel);
  if (parent == ".") {
    if (parent_fd == nullptr) return out;
    *parent_fd = ::openat(root.Fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*parent_fd < 0) return fsutil::NewPathError("open", anchor_path, fsutil::Errno(errno));
    return out;
  }
  std::vector<std::string> names;
  for (std::string& el : strutil::Split(parent, "/"))
    if (!el.empty() && el != ".") names.push_back(std::move(el));
  const bool same_anchor = batch != nullptr && batch->missing_anchor == anchor_path &&
                           batch->missing_anchor_identity == anchor_info;
  if (same_anchor && !batch->missing.empty()) {
    std::string below;
    for (const std::string& el : names) {
      below = below.empty() ? el : below + "/" + el;
      if (auto it = batch->missing.find(below); it != batch->missing.end()) return it->second;
    }
  }
  // Each folder is opened from the one above it, as itself (a link is
  // opened as the link and refused), and looked at through that handle: one
  // step per folder, and nothing swapped in between is followed. A folder
  // above the target's own whose handle the anchor keeps is only looked at
  // by name inside the folder above, and its handle used when it still is
  // the same directory.
  int dir = root.Fd();
  int held = -1;  // dir when this walk opened it
  std::string prefix;
  Error err;
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string& el = names[k];
    prefix = prefix.empty() ? el : prefix + "/" + el;
    const bool own_folder = k + 1 == names.size();
    if (!own_folder) {
      FileIdentity kept;
      const int kept_fd = root.HeldFolder(prefix, &kept);
      if (kept_fd >= 0) {
        // The many targets of one pass below the same kept folders each
        // take the first one's look at them; the pass's recheck finds a
        // folder swapped while they were registered.
        const std::string abs = looks != nullptr ? pathx::Join({anchor_path, prefix}) : std::string();
        if (looks != nullptr) {
          auto it = looks->real_dirs.find(abs);
          if (it != looks->real_dirs.end() && it->second == kept) {
            out.push_back({prefix, kept});
            if (held >= 0) ::close(held);
            held = -1;
            dir = kept_fd;
            continue;
          }
        }
        struct stat st;
        if (::fstatat(dir, el.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            static_cast<uint64_t>(st.st_dev) == kept.dev &&
            static_cast<uint64_t>(st.st_ino) == kept.ino) {
          if (looks != nullptr) looks->real_dirs.emplace(abs, kept);
          out.push_back({prefix, kept});
          if (held >= 0) ::close(held);
          held = -1;
          dir = kept_fd;
          continue;
        }
        // Gone or replaced: looked at again below as if never kept.
        root.DropFolder(prefix);
      }
    }
    int fd = ::openat(dir, el.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) err = fsutil::NewPathError("open", prefix, fsutil::Errno(errno));
      break;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      err = fsutil::NewPathError("fstat", prefix, fsutil::Errno(errno));
      ::close(fd);
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      err = Error::New(fmt::format("target parent is not a real directory: {}", prefix));
      ::close(fd);
      break;
    }
    const FileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    out.push_back({prefix, id});
    if (held >= 0) ::close(held);
    held = -1;
    dir = fd;
    if (own_folder || !root.HoldFolder(prefix, id, fd)) {
      held = fd;
    } else if (looks != nullptr) {
      // Kept from now on: the walks after this one in the pass take this look.
      looks->real_dirs.emplace(pathx::Join({anchor_path, prefix}), id);
    }
  }
  // The target's own folder is never kept: a walk that reached it opened it.
  if (!err && parent_fd != nullptr && held >= 0 && out.size() == names.size()) {
    *parent_fd = held;
    held = -1;
  }
  if (held >= 0) ::close(held);
  if (err) return err;
  if (batch != nullptr && out.size() < names.size()) {
    // The walk stopped at the folder named by prefix, which is missing.
    if (!same_anchor) {
      batch->missing.clear();
      batch->missing_anchor = anchor_path;
      batch->missing_anchor_identity = anchor_info;
    }
    batch->missing[prefix] = out;
  }
  return out;
}

void Anchor::Close() { root.Close(); }

json::Value IdentityToJSON(const FileIdentity& id) {
  return json::Object{{"dev", json::Value(static_cast<unsigned long long>(id.dev))},
                      {"ino", json::Value(static_cast<unsigned long long>(id.ino))}};
}

bool IdentityFromJSON(const json::Value* v, FileIdentity* out) {
  if (v == nullptr || !v->is_object()) return false;
  const json::Value* d = v->Get("dev");
  const json::Value* i = v->Get("ino");
  return d != nullptr && i != nullptr && d->GetUint64(&out->dev) && i->GetUint64(&out->ino);
}

void AppendIdentityJSON(std::string* out, const FileIdentity& id) {
  // Written for every anchor and folder of every journal entry: the digits
  // go straight in, without a format string read each time.
  char digits[24];
  auto number = [&](uint64_t v) {
    const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out->append(digits, static_cast<size_t>(end - digits));
  };
  out->append("{\"dev\":");
  number(id.dev);
  out->append(",\"ino\":");
  number(id.ino);
  out->push_back('}');
}

// The members of an anchor's text before and after its rel: the ones the
// anchors of one folder share.
void AppendAnchorHead(std::string* out, const Anchor& a) {
  *out += ",\"anchorPath\":";
  json::AppendQuote(out, a.anchor_path);
  *out += ",\"anchorIdentity\":";
  AppendIdentityJSON(out, a.anchor_info);
}

void AppendAnchorTail(std::string* out, const Anchor& a) {
  *out += ",\"ancestors\":[";
  for (size_t i = 0; i < a.ancestors.size(); ++i) {
    if (i > 0) *out += ',';
    *out += "{\"path\":";
    json::AppendQuote(out, a.ancestors[i].path);
    *out += ",\"identity\":";
    AppendIdentityJSON(out, a.ancestors[i].identity);
    *out += '}';
  }
  *out += "]}";
}

void Anchor::AppendJSON(std::string* out, JSONMemo* memo) const {
  if (memo != nullptr && (!memo->filled || memo->anchor_path != anchor_path ||
                          memo->anchor_info != anchor_info || memo->ancestors != ancestors)) {
    memo->anchor_path = anchor_path;
    memo->anchor_info = anchor_info;
    memo->ancestors = ancestors;
    memo->head.clear();
    AppendAnchorHead(&memo->head, *this);
    memo->tail.clear();
    AppendAnchorTail(&memo->tail, *this);
    memo->filled = true;
  }
  *out += "{\"target\":";
  json::AppendQuote(out, target);
  if (memo != nullptr)
    *out += memo->head;
  else
    AppendAnchorHead(out, *this);
  *out += ",\"rel\":";
  json::AppendQuote(out, rel);
  if (memo != nullptr)
    *out += memo->tail;
  else
    AppendAnchorTail(out, *this);
}

json::Value Anchor::ToJSON() const {
  json::Array anc;
  for (const PathIdentity& a : ancestors)
    anc.push_back(json::Object{{"path", a.path}, {"identity", IdentityToJSON(a.identity)}});
  return json::Object{{"target", target},
                      {"anchorPath", anchor_path},
                      {"anchorIdentity", IdentityToJSON(anchor_info)},
                      {"rel", rel},
                      {"ancestors", json::Value(std::move(anc))}};
}

Result<Anchor> Anchor::FromJSON(const json::Value& v) {
  Anchor a;
  a.target = v.GetString("target");
  a.anchor_path = v.GetString("anchorPath");
  a.rel = v.GetString("rel");
  bool ok = !a.target.empty() && pathx::IsAbs(a.anchor_path) && pathx::IsLocal(a.rel) &&
            !EscapesOrDot(pathx::Clean(a.rel)) &&
            IdentityFromJSON(v.Get("anchorIdentity"), &a.anchor_info);
  const json::Value* anc = v.Get("ancestors");
  if (anc == nullptr || !anc->is_array()) ok = false;
  if (ok) {
    for (const json::Value& e : anc->as_array()) {
      PathIdentity p;
      p.path = e.GetString("path");
      if (!pathx::IsAbs(p.path) || !IdentityFromJSON(e.Get("identity"), &p.identity)) ok = false;
      a.ancestors.push_back(std::move(p));
    }
  }
  if (!ok) return Error::New("installtxn: malformed anchor record");
  return a;
}

}  // namespace zv::installtxn
