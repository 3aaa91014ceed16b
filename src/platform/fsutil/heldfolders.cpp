#include "platform/fsutil/heldfolders.h"

#include "base/pathx/pathx.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"

namespace zv::fsutil {

Result<const Root*> HeldFolders::Get(std::string_view rel, bool create, uint32_t dir_mode) {
  const std::string clean = pathx::Clean(rel);
  if (clean == ".") return &root_;
  if (!pathx::IsLocal(clean))
    return Errorf("{}: {} escapes anchored root", ErrPathTraversal(), std::string(rel));
  if (auto it = held_.find(clean); it != held_.end()) return &it->second;
  ZV_ASSIGN_OR_RETURN(const Root* parent, Get(pathx::Dir(clean), create, dir_mode));
  ZV_ASSIGN_OR_RETURN(Root opened,
                      OpenDescendantRootNoFollow(*parent, pathx::Base(clean), create, dir_mode));
  return &held_.emplace(clean, std::move(opened)).first->second;
}

}  // namespace zv::fsutil
