#include "platform/fsutil/staged.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"

namespace zv::fsutil {

StagedReplaces::~StagedReplaces() { Discard(); }

Result<std::shared_ptr<Root>> StagedReplaces::Folder(const std::string& dir) {
  auto it = folders_.find(dir);
  if (it != folders_.end()) return it->second;
  ZV_ASSIGN_OR_RETURN(Root root, Root::Open(dir));
  auto shared = std::make_shared<Root>(std::move(root));
  folders_.emplace(dir, shared);
  return shared;
}

Result<StagedReplaces::Staged> StagedReplaces::StageIn(std::shared_ptr<Root> dir,
                                                       const std::string& clean,
                                                       std::string_view data, uint32_t mode) {
  const std::string leaf = pathx::Base(clean);
  ZV_ASSIGN_OR_RETURN(RootTemp tmp, CreateAtomicTempInRoot(*dir, ".", leaf));
  Error err = [&]() -> Error {
    ZV_TRY_STATUS(tmp.file.Chmod(mode & 07777));
    ZV_TRY_STATUS(tmp.file.Write(data));
    return tmp.file.Close();
  }();
  if (err) {
    if (tmp.file.is_open()) (void)tmp.file.Close();
    (void)dir->Remove(tmp.rel);
    return err;
  }
  return Staged{std::move(dir), std::move(tmp.rel), leaf, clean};
}

Result<size_t> StagedReplaces::Stage(const std::string& path, std::string_view data,
                                     uint32_t mode) {
  const std::string clean = pathx::Clean(path);
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Root> dir, Folder(pathx::Dir(clean)));
  ZV_ASSIGN_OR_RETURN(Staged one, StageIn(std::move(dir), clean, data, mode));
  staged_.push_back(std::move(one));
  return staged_.size() - 1;
}

namespace {

// At most this many threads stage a list, a stretch of at least this many
// files each.
constexpr size_t kStageThreads = 4;
constexpr size_t kFilesPerThread = 64;

}  // namespace

Error StagedReplaces::StageAll(const std::vector<Write>& writes) {
  const size_t n = writes.size();
  std::vector<std::string> clean(n);
  std::vector<std::shared_ptr<Root>> dirs(n);
  for (size_t i = 0; i < n; ++i) {
    clean[i] = pathx::Clean(writes[i].path);
    auto dir = Folder(pathx::Dir(clean[i]));
    if (!dir.ok()) return Errorf("{}: {}", writes[i].path, dir.error());
    dirs[i] = std::move(dir).value();
  }
  std::vector<Staged> got(n);
  std::vector<Error> errs(n);
  const size_t stretches = std::max<size_t>(1, std::min(kStageThreads, n / kFilesPerThread));
  parallel::ForEach(stretches, stretches, [&](size_t s) {
    for (size_t i = s * n / stretches; i < (s + 1) * n / stretches; ++i) {
      auto one = StageIn(dirs[i], clean[i], writes[i].data, writes[i].mode);
      if (!one.ok()) {
        errs[i] = one.error();
        return;
      }
      got[i] = std::move(one).value();
    }
  });
  const size_t first = staged_.size();
  for (Staged& one : got)
    if (one.dir) staged_.push_back(std::move(one));
  for (size_t i = 0; i < n; ++i) {
    if (!errs[i]) continue;
    for (size_t k = first; k < staged_.size(); ++k) {
      (void)staged_[k].dir->Remove(staged_[k].tmp);
      staged_[k].state = State::discarded;
    }
    return Errorf("{}: {}", writes[i].path, errs[i]);
  }
  return {};
}

Error StagedReplaces::Sync() {
  std::set<dev_t> done;
  for (const auto& [dir, root] : folders_) {
    struct stat st {};
    if (::fstat(root->fd(), &st) != 0) return NewPathError("stat", dir, Errno(errno));
    if (!done.insert(st.st_dev).second) continue;
    if (::syncfs(root->fd()) != 0) return NewPathError("syncfs", dir, Errno(errno));
  }
  return {};
}

Error StagedReplaces::Replace(size_t i) {
  if (i >= staged_.size()) return Error::New("fsutil: no staged file " + std::to_string(i));
  Staged& s = staged_[i];
  if (s.state == State::replaced) return {};
  if (s.state == State::discarded) return Error::New("fsutil: staged file discarded: " + s.path);
  auto now = s.dir->Lstat(s.leaf);
  if (!now.ok() && !IsNotExist(now.error())) return now.error();
  if (now.ok() && now->IsSymlink()) return Error::New("refusing to overwrite symlink " + s.path);
  if (now.ok() && !now->IsRegular())
    return Error::New("refusing to overwrite non-regular file " + s.path);
  ZV_TRY_STATUS(RenameReplacingInRoot(*s.dir, s.tmp, s.leaf));
  s.state = State::replaced;
  return {};
}

void StagedReplaces::Discard() {
  for (Staged& s : staged_) {
    if (s.state != State::staged) continue;
    (void)s.dir->Remove(s.tmp);
    s.state = State::discarded;
  }
}

}  // namespace zv::fsutil
