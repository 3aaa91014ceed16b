#include "gui/api/folderpick.h"

#include "base/pathx/pathx.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"

namespace zv::api {
namespace {

bool IsFolder(const std::string& path) {
  Result<fsutil::FileInfo> info = fsutil::Stat(path);
  return info.ok() && info->IsDir();
}

}  // namespace

Result<std::string> PickProjectFolder(const ProjectFolderPicker& picker, const ctx::Context& ctx,
                                      const std::string& start_dir) {
  if (!picker) return Error::New("projects: no folder picker in this window");
  std::string start = start_dir;
  if (start.empty() || !IsFolder(start)) start = env::UserHome();
  ZV_ASSIGN_OR_RETURN(std::string chosen, picker(ctx, start));
  if (chosen.empty()) return std::string();
  // The folder the project is registered under is the one links lead to,
  // so two routes to one folder make one project.
  Result<std::string> real = fsutil::Realpath(chosen);
  if (!real.ok() || !IsFolder(*real)) {
    return Error::New("projects: chosen path is not a folder: " + chosen);
  }
  return pathx::Clean(*real);
}

}  // namespace zv::api
