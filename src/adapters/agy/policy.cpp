/*
 * Decides whether a native file may be written, performs the write and can undo it. A policy
 * starts from the hashes this kit recorded last time and those its sibling kits recorded; Write
 * compares them with the bytes on disk, then writes, adopts or leaves the file. Files it owns
 * collect in next_, and changes made collect in mutations_. WriteOwnershipIndexes comes after the
 * writes and saves next_ for the following run. The caller ends with Commit, which drops the undo
 * data, or with Rollback, which replays it backwards.
 */
#include "adapters/agy/policy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "adapters/framework/abspath.h"
#include "adapters/framework/sha.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::agy {
namespace {

using strutil::Quote;

// The owner has full access, the group may list and enter, others get nothing.
constexpr uint32_t kDirMode = 0750;
// Used for native files and index files alike, whatever mode a replaced file had. Rollback
// restores the captured mode instead.
constexpr uint32_t kFileMode = 0600;

// Wraps errno in a path error so that Rollback can tell a file that is already gone from a real
// failure.
Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
  return {};
}

// rmdir takes just empty folders, so content that others put there survives and shows up as an
// error.
Error RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
  return {};
}

// One ownership file: missing is not found; shape is an array of texts or an
// object of texts; null is absent.
struct StrictJSON {
  bool found = false;
  bool null = false;
  json::Value value;
};

// One element of the wrong type rejects the whole file, so callers can read the elements as text
// without checking again.
Result<StrictJSON> ReadStrictJson(const std::string& path, bool object) {
  StrictJSON out;
  auto bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) {
    if (fsutil::IsNotExist(bytes.error())) return out;
    return bytes.error();
  }
  out.found = true;
  auto v = json::Decode(*bytes);
  if (!v.ok()) return Errorf("parse {}: {}", path, v.error());
  if (v->is_null()) {
    // The value stays unset here, so callers must test null before they use it as an array or
    // object.
    out.null = true;
    return out;
  }
  if (object) {
    if (!v->is_object()) return Errorf("parse {}: expected an object of strings", path);
    for (const auto& m : v->as_object())
      if (!m.second.is_string())
        return Errorf("parse {}: member {} is not a string", path, Quote(m.first));
  } else {
    if (!v->is_array()) return Errorf("parse {}: expected an array of strings", path);
    for (const auto& e : v->as_array())
      if (!e.is_string()) return Errorf("parse {}: element is not a string", path);
  }
  out.value = std::move(v).value();
  return out;
}

// Index files go through the same capture as native files, so Rollback also brings back the
// previous indexes.
Error WriteIndex(const std::string& lifecycle, const std::string& rel, const std::string& data,
                 std::vector<NativeMutation>& mutations) {
  std::string root, path;
  if (Error e = AbsoluteManagedPaths(lifecycle, pathx::Join({lifecycle, rel}), &root, &path))
    return e;
  // Done before MkdirAll so that no folder is created through a link.
  if (Error e = fsutil::ValidateNoLinkPath(root, path, false))
    return Errorf("agy native ownership index: {}", e);
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), kDirMode))
    return Errorf("agy native ownership index: mkdir: {}", e);
  std::string digest;
  auto m = CaptureNativeMutation(root, path, &digest);
  if (!m.ok()) return m.error();
  if (Error e = fsutil::WriteFileAtomic(path, data, kFileMode))
    return Errorf("agy native ownership index: write: {}", e);
  // Added after the write has succeeded; a failed write leaves nothing to undo.
  mutations.push_back(std::move(m).value());
  return {};
}

}  // namespace

ctx::Context WithMutationObserver(const ctx::Context& parent, framework::MutationObserver obs) {
  return framework::WithWriteObservers(parent, runtimeinfo::kAgy, std::move(obs.before),
                                       std::move(obs.after), std::move(obs.afterRemoval));
}

// Recorded hashes are compared with fresh ones from here, so a change of algorithm would make
// existing files look edited.
std::string HashNativeBytes(std::string_view data) { return framework::SHA256Hex(data); }

// The outputs are set only when both paths resolve, so on an error the caller's strings keep their
// old values.
Error AbsoluteManagedPaths(const std::string& root, const std::string& path, std::string* aroot,
                           std::string* apath) {
  auto r = framework::AbsPath(root);
  if (!r.ok()) return r.error();
  auto p = framework::AbsPath(path);
  if (!p.ok()) return p.error();
  *aroot = *r;
  *apath = *p;
  return {};
}

// Lists the folders that a later MkdirAll will have to create, deepest first. With root "/r", dir
// "/r/skills/a/b" and "/r/skills" present, it gives "/r/skills/a/b" and then "/r/skills/a".
std::vector<std::string> MissingManagedDirs(const std::string& root, const std::string& dir) {
  std::vector<std::string> out;
  const std::string croot = pathx::Clean(root);
  std::string cur = pathx::Clean(dir);
  while (fsutil::IsUnderBase(croot, cur)) {
    auto st = fsutil::Lstat(cur);
    // An existing folder ends the climb, and so does an error other than not-exist, since such a
    // folder cannot be claimed as missing.
    if (st.ok() || !fsutil::IsNotExist(st.error())) break;
    out.push_back(cur);
    if (cur == croot) break;
    const std::string parent = pathx::Dir(cur);
    if (parent == cur) break;
    cur = parent;
  }
  return out;
}

// Takes the state needed to undo a change, with the whole old content in memory. It must run
// before parent folders are created, or createdDirs would come out empty.
Result<NativeMutation> CaptureNativeMutation(const std::string& root, const std::string& path,
                                             std::string* digest) {
  NativeMutation m;
  m.root = root;
  m.path = path;
  // A missing file leaves the digest empty, which matches the empty current hash that Write holds
  // for a missing destination.
  digest->clear();
  auto st = fsutil::Lstat(path);
  if (!st.ok()) {
    if (!fsutil::IsNotExist(st.error())) return st.error();
    m.createdDirs = MissingManagedDirs(root, pathx::Dir(path));
    return m;
  }
  if (!st->IsRegular() || st->IsSymlink())
    return Error::New("agy emitter: refusing to capture non-regular path " + Quote(path));
  auto bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  m.existed = true;
  m.data = std::move(bytes).value();
  // Keeps the nine permission bits and drops setuid, setgid and sticky.
  m.mode = st->Perm() & 0777;
  *digest = HashNativeBytes(m.data);
  return m;
}

// Compares the disk with an earlier capture. If nothing existed then, anything there now is a
// change; if a file existed, its absence, another file type or another hash is a change.
Error ValidateCapturedNativeState(const std::string& path, bool existed,
                                  const std::string& digest) {
  const Error changed =
      Error::New("agy emitter: native destination changed before replacement: " + Quote(path));
  auto st = fsutil::Lstat(path);
  if (!st.ok()) {
    if (!fsutil::IsNotExist(st.error())) return st.error();
    return existed ? changed : Error{};
  }
  if (!existed || !st->IsRegular() || st->IsSymlink()) return changed;
  auto bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  if (HashNativeBytes(*bytes) != digest) return changed;
  return {};
}

// Looks up by cleaned path text alone, unlike NativeHashSetAtPath, which also matches other names
// for the same file.
std::optional<std::string> NativeHashAtPath(const HashTable& t, const std::string& path) {
  auto it = t.find(pathx::Clean(path));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// Equal text is enough even when the file is missing. Otherwise both must exist, and Stat follows
// links, so two names for one file match.
bool NativePathsReferToSameFile(const std::string& a, const std::string& b) {
  if (pathx::Clean(a) == pathx::Clean(b)) return true;
  auto sa = fsutil::Stat(a);
  if (!sa.ok()) return false;
  auto sb = fsutil::Stat(b);
  if (!sb.ok()) return false;
  return fsutil::SameFile(*sa, *sb);
}

// Reuses the key under which the same file is already listed, so hashes from kits that name it
// differently land in one set. It may stat once per key.
std::string NativeHashSetKey(const HashSetTable& t, const std::string& path) {
  for (const auto& [k, _] : t)
    if (NativePathsReferToSameFile(k, path)) return k;
  return pathx::Clean(path);
}

// The pointer refers into the table and is valid only while that entry stays there. Null means no
// sibling lists the file.
const std::set<std::string>* NativeHashSetAtPath(const HashSetTable& t,
                                                 const std::string& path) {
  for (const auto& [k, v] : t)
    if (NativePathsReferToSameFile(k, path)) return &v;
  return nullptr;
}

// Without a path index the folder owns nothing, even if a hash index is there. Strict mode, used
// for siblings, also demands a hash for each listed path.
Result<Ownership> LoadNativeOwnership(const std::string& folder, bool strict) {
  Ownership out;
  auto paths = ReadStrictJson(pathx::Join({folder, kPathsFile}), false);
  if (!paths.ok()) return paths.error();
  if (!paths->found) return out;
  if (paths->null) return Error::New("agy native ownership: null path index");
  auto hashes = ReadStrictJson(pathx::Join({folder, kHashesFile}), true);
  if (!hashes.ok()) return hashes.error();
  std::vector<std::string> listed;
  for (const auto& e : paths->value.as_array()) listed.push_back(e.as_string());
  if (!hashes->found) {
    if (strict && !listed.empty())
      return Error::New("agy native ownership: path index has no hash index");
    // Without strict mode the paths come back with no hashes. The policy then finds no prior hash
    // for them and treats the files as unowned.
    out.paths = framework::CleanReportPaths(listed);
    return out;
  }
  if (hashes->null) return Error::New("agy native ownership: null hash index");
  for (const auto& m : hashes->value.as_object())
    out.hashes[pathx::Clean(m.first)] = m.second.as_string();
  // Refusing here keeps a sibling's file from being dropped from the comparison for want of a
  // hash.
  if (strict) {
    for (const std::string& p : listed) {
      const std::string c = pathx::Clean(p);
      if (out.hashes.find(c) == out.hashes.end())
        return Error::New("agy native ownership: path " + Quote(c) + " has no hash");
    }
  }
  out.paths = framework::CleanReportPaths(listed);
  return out;
}

// Gathers hashes from the folders next to this kit's own. A sibling whose indexes cannot be read
// is an error, which also stops this kit's policy from being created.
Result<HashSetTable> LoadSiblingNativeHashes(const std::string& lifecycle) {
  HashSetTable out;
  const std::string clean = pathx::Clean(lifecycle);
  const std::string parent = pathx::Dir(clean);
  const std::string own = pathx::Base(clean);
  auto listed = fsutil::ListDirNames(parent, {.by_name = true});
  if (!listed.ok()) {
    const auto* failed = errors::As<fsutil::PathError>(listed.error());
    // A parent that does not exist yet means no siblings. Other failures are reported, because an
    // incomplete scan could hide an owner.
    if (failed != nullptr && failed->op == "open" && fsutil::IsNotExist(listed.error())) return out;
    return Errorf("agy native ownership: scan sibling installs: {}", listed.error());
  }
  std::vector<std::string> names;
  for (std::string& name : *listed) {
    // Lstat does not follow links, so a linked folder is not taken for a sibling.
    auto st = fsutil::Lstat(pathx::Join({parent, name}));
    if (!st.ok() || !st->IsDir()) continue;
    if (name != own) names.push_back(std::move(name));
  }
  for (const std::string& name : names) {
    auto own_rec = LoadNativeOwnership(pathx::Join({parent, name}), true);
    if (!own_rec.ok())
      return Errorf("agy native ownership: sibling {}: {}", name, own_rec.error());
    for (const std::string& p : own_rec->paths) {
      auto h = own_rec->hashes.find(pathx::Clean(p));
      if (h == own_rec->hashes.end()) continue;
      // Two siblings may record different hashes for one file; the set keeps both, and a match
      // with either counts.
      out[NativeHashSetKey(out, p)].insert(h->second);
    }
  }
  return out;
}

Result<NativeWritePolicy> NativeWritePolicy::New(const ctx::Context& ctx,
                                                 const std::string& lifecycle,
                                                 const framework::EmitRequest& req) {
  NativeWritePolicy p;
  p.ctx_ = ctx;
  // Not strict, so a missing hash index costs this kit its claim to the files but does not stop
  // the run. A malformed or null index is still an error.
  auto own = LoadNativeOwnership(lifecycle, false);
  if (!own.ok()) return own.error();
  for (const std::string& path : own->paths) {
    auto h = own->hashes.find(pathx::Clean(path));
    if (h != own->hashes.end() && !h->second.empty()) p.prior_[pathx::Clean(path)] = h->second;
  }
  auto shared = LoadSiblingNativeHashes(lifecycle);
  if (!shared.ok()) return shared.error();
  p.shared_ = std::move(shared).value();
  p.req_ = req;
  return p;
}

Error NativeWritePolicy::RecordMutation(const NativeMutation& m, std::string_view data,
                                        uint32_t mode) {
  // Stored before the observer is called, so if the observer fails, Rollback still undoes the
  // write that has already happened.
  mutations_.push_back(m);
  next_[pathx::Clean(m.path)] = HashNativeBytes(data);
  return framework::ObserveAfterWrite(ctx_, runtimeinfo::kAgy, m.path, data, mode);
}

// Returns written and owned when it wrote the file, owned alone when the right bytes were already
// there under a known claim, and neither when the file was left as it is.
Result<WriteOutcome> NativeWritePolicy::Write(const std::string& root_in,
                                              const std::string& dest_in,
                                              const std::string& label, std::string_view data) {
  std::string root, dest;
  if (Error e = AbsoluteManagedPaths(root_in, dest_in, &root, &dest)) return e;
  if (Error e = fsutil::ValidateNoLinkPath(root, dest, false))
    return Errorf("agy emitter: refused native write through linked path {}: {}", Quote(dest), e);
  const std::string next_digest = HashNativeBytes(data);
  std::string current;
  bool exists = false;
  auto st = fsutil::Lstat(dest);
  if (!st.ok()) {
    if (!fsutil::IsNotExist(st.error()))
      return Errorf("agy emitter: inspect native destination {}: {}", Quote(dest), st.error());
  } else {
    if (!st->IsRegular() || st->IsSymlink())
      return Error::New("agy emitter: refusing native write over non-regular or linked path " +
                        Quote(dest));
    auto bytes = fsutil::ReadFile(dest);
    if (!bytes.ok())
      return Errorf("agy emitter: read native collision {}: {}", Quote(dest), bytes.error());
    current = HashNativeBytes(*bytes);
    exists = true;
  }
  if (exists) {
    auto mine = NativeHashAtPath(next_, dest);
    // The same bytes were already written in this run, so a second capture, which would hold this
    // run's own output, is avoided.
    if (mine && *mine == current && next_digest == current) return WriteOutcome{false, true};
    auto prior = NativeHashAtPath(prior_, dest);
    const bool owned_unchanged = prior && *prior == current;
    const auto* set = NativeHashSetAtPath(shared_, dest);
    const bool sibling = set != nullptr && set->count(current) != 0;
    // Both kits want identical bytes, so this one records the file as its own too without touching
    // it.
    if (sibling && next_digest == current) {
      next_[pathx::Clean(dest)] = current;
      return WriteOutcome{false, true};
    }
    // If the record says A and the disk has A, the file is replaced. If the disk has C, the write
    // needs both force flags; Force alone is not enough.
    if (!owned_unchanged && !(req_.Force && req_.DestructiveForceAuthorized)) {
      if (sibling) {
        notices_.push_back("agy: deferring to sibling-owned skill file " + Quote(label) +
                           "; it updates when the owning kit refreshes");
        return WriteOutcome{false, false};
      }
      preserved_.push_back(dest);
      // Keeps the old hash and not that of the edited bytes. The next run therefore still sees the
      // edit, and the file counts as unchanged again if its recorded bytes return.
      if (prior) next_[pathx::Clean(dest)] = *prior;
      warnings_.push_back("agy: preserving unowned or modified native file " + Quote(label) +
                          "; use snapshot-authorized --force to overwrite");
      return WriteOutcome{false, false};
    }
  }
  if (Error e = framework::ObserveBeforeWrite(ctx_, runtimeinfo::kAgy, dest)) return e;
  if (beforeCapture) {
    if (Error e = beforeCapture(dest)) return e;
  }
  std::string captured;
  auto m = CaptureNativeMutation(root, dest, &captured);
  if (!m.ok()) return m.error();
  // The capture reads the file a second time. If it differs from the first read, the ownership
  // decision was made about other bytes and no longer holds.
  if (m->existed != exists || captured != current)
    return Error::New("agy emitter: native destination changed during ownership classification: " +
                      Quote(dest));
  const std::string parent = pathx::Dir(dest);
  // Follows the capture, which has to see which parent folders were missing so that Rollback can
  // remove them.
  if (Error e = fsutil::MkdirAll(parent, kDirMode))
    return Errorf("agy emitter: mkdir {}: {}", Quote(parent), e);
  // Checked again because the folders on the path may have just been created or changed since the
  // first check.
  if (Error e = fsutil::ValidateNoLinkPath(root, dest, false))
    return Errorf("agy emitter: revalidate native write {}: {}", Quote(dest), e);
  if (afterCapture) {
    if (Error e = afterCapture(dest)) return e;
  }
  // Last look before the replacement. Bytes that arrived after the capture are not in the undo
  // data, so overwriting them could not be reversed.
  if (Error e = ValidateCapturedNativeState(dest, m->existed, captured)) return e;
  if (Error e = fsutil::WriteFileAtomic(dest, data, kFileMode))
    return Errorf("agy emitter: atomic write {}: {}", Quote(dest), e);
  if (Error e = RecordMutation(*m, data, kFileMode)) return e;
  return WriteOutcome{true, true};
}

// Saves just what this run owns; a path from the previous run that did not enter next_ drops out
// of the indexes.
Error NativeWritePolicy::WriteOwnershipIndexes(const std::string& lifecycle) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : next_) keys.push_back(pathx::Clean(k));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  json::Value paths;
  // Makes the value an array even when next_ is empty, because LoadNativeOwnership rejects a null
  // index.
  paths.as_array();
  json::Value hashes;
  hashes.as_object();
  for (const std::string& k : keys) {
    paths.as_array().push_back(json::Value(k));
    hashes.as_object().Set(k, json::Value(next_.at(k)));
  }
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  // Hashes go first and paths last. LoadNativeOwnership ignores hashes without a path index, but
  // in strict mode it rejects listed paths without hashes.
  if (Error e = WriteIndex(lifecycle, kHashesFile, json::Encode(hashes, opts), mutations_))
    return e;
  return WriteIndex(lifecycle, kPathsFile, json::Encode(paths, opts), mutations_);
}

// Works from the newest change to the oldest, so a path changed twice ends with its earliest
// content. A failure is noted and the remaining changes are still undone.
Error NativeWritePolicy::Rollback() {
  std::vector<Error> failures;
  for (auto it = mutations_.rbegin(); it != mutations_.rend(); ++it) {
    const NativeMutation& m = *it;
    if (Error e = fsutil::ValidateNoLinkPath(m.root, m.path, false)) {
      failures.push_back(e);
      continue;
    }
    if (m.existed) {
      if (Error e = fsutil::MkdirAll(pathx::Dir(m.path), kDirMode)) {
        failures.push_back(e);
        continue;
      }
      if (Error e = fsutil::WriteFileAtomic(m.path, m.data, m.mode)) failures.push_back(e);
      continue;
    }
    if (Error e = RemoveFile(m.path); e && !fsutil::IsNotExist(e)) failures.push_back(e);
    // The list is deepest first, so once one folder cannot be removed its parents are not empty
    // either and the loop stops. This is not counted as a failure.
    for (const std::string& d : m.createdDirs) {
      Error e = RemoveDir(d);
      if (e && !fsutil::IsNotExist(e)) break;
    }
  }
  // Cleared even after failures, so a second call has nothing left to undo.
  mutations_.clear();
  if (failures.empty()) return {};
  std::vector<std::string> lines;
  for (const Error& e : failures) lines.push_back(e.Message());
  return Error::Wrapping(strutil::Join(lines, "\n"), failures);
}

}  // namespace zv::agy
