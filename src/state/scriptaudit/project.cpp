#include "state/scriptaudit/project.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "state/scriptaudit/scan.h"

namespace zv::scriptaudit {

std::vector<std::string> ProjectScriptRoots(const std::string& project_dir) {
  std::vector<std::string> roots;
  for (const char* rel : {"kits", ".claude/hooks", ".claude/skills", ".claude/plugins"}) {
    std::string p = pathx::Join({project_dir, rel});
    auto st = fsutil::Lstat(p);
    if (st.ok() && st->IsDir()) roots.push_back(std::move(p));
  }
  return roots;
}

namespace {

// Ten digits at most, so the name stays one the captures recognise.
std::string tempName() {
  static std::atomic<uint64_t> seq{0};
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t n = (now ^ (seq.fetch_add(1) * 7919u) ^ static_cast<uint64_t>(::getpid())) %
                     10000000000ull;
  return fmt::format(".script-audit.{}.tmp", n);
}

}  // namespace

Error AuditProjectAndWriteSnapshot(const ctx::Context& ctx, const std::string& project_dir) {
  if (Error err = ctx.Err()) return err;
  const std::vector<std::string> roots = ProjectScriptRoots(project_dir);
  Report report;
  if (!roots.empty()) {
    ZV_ASSIGN_OR_RETURN(report, Scan(ctx, roots, 0));
  }
  const std::string state = pathx::Join({project_dir, ".zolvane"});
  auto st = fsutil::Lstat(state);
  if (!st.ok()) {
    if (!fsutil::IsNotExist(st.error())) return st.error();
    ZV_TRY_STATUS(fsutil::MkdirAll(state, 0750));
    st = fsutil::Lstat(state);
    if (!st.ok()) return st.error();
  }
  if (!st->IsDir())
    return Error::New(fmt::format("script audit: {} is not a real directory", state));
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::Root::Open(state));
  auto opened = root.Lstat(".");
  if (!opened.ok() || !fsutil::SameFile(*opened, *st))
    return Error::New(fmt::format("script audit: {} changed while writing", state));
  const std::string data = json::Indented(report.ToJSON());
  std::string name;
  fsutil::File f;
  for (int attempt = 0; attempt < 16 && !f.is_open(); ++attempt) {
    name = tempName();
    auto file = root.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file.ok()) {
      f = std::move(*file);
    } else if (!fsutil::IsExist(file.error())) {
      return file.error();
    }
  }
  if (!f.is_open()) return Error::New("script audit: no free temporary name");
  Error err = f.Write(data);
  if (!err) err = f.Sync();
  if (Error c = f.Close(); !err) err = c;
  if (!err) err = root.Rename(name, "script-audit.json");
  if (err) (void)root.Remove(name);
  return err;
}

}  // namespace zv::scriptaudit
