/*
 * Checks the owner and mode of the home, its state folder and three journal folders, and turns
 * what it finds into one refusal. CheckJournalTreeOwnership runs a single Check over them: Path
 * judges one path, Journals goes two levels down from a journal folder, and both add to the same
 * problems and steps lists. A wrong owner or mode does not stop the walk, so one refusal can name
 * several paths.
 */
#include "install/installtxn/homeguard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/util.h"
#include "install/installtxn/emittxn.h"
#include "install/installtxn/modetxn.h"

namespace zv::installtxn {
namespace {

struct Check {
  uid_t me = ::geteuid();
  std::vector<std::string> problems;
  std::vector<std::string> steps;

  // false when the path is missing or not a folder (nothing below to look at).
  bool Path(const std::string& path, bool follow) {
    struct stat st;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
      // A path that does not exist is no problem. Other failures, such as EACCES, are recorded,
      // because a path that could not be examined must not pass.
      if (errno != ENOENT && errno != ENOTDIR)
        problems.push_back(fmt::format("{} cannot be examined ({})", strutil::Quote(path),
                                       std::strerror(errno)));
      return false;
    }
    // With follow set, stat has already resolved the link, so this matches only below the home;
    // the home itself may be a link.
    if (S_ISLNK(st.st_mode)) {
      problems.push_back(fmt::format("{} is a symbolic link", strutil::Quote(path)));
      steps.push_back(fmt::format("remove the link {} if you did not make it", path));
      return false;
    }
    if (st.st_uid != me) {
      problems.push_back(fmt::format("{} is owned by uid {}, not by the user running zv (uid {})",
                                     strutil::Quote(path), st.st_uid, me));
      steps.push_back(fmt::format("check who made {}, then remove it or `chown` it to yourself",
                                  path));
    } else if ((st.st_mode & 022) != 0) {
      // 022 holds the write bits of group and others: mode 0775 leaves 020 and is refused, mode
      // 0755 leaves 0 and passes.
      problems.push_back(fmt::format("{} is writable by other users (mode {:04o})",
                                     strutil::Quote(path), st.st_mode & 07777));
      steps.push_back(fmt::format("chmod go-w {}", path));
    }
    // Still true after a problem was recorded, so the entries below are checked too.
    return S_ISDIR(st.st_mode);
  }

  // A folder of journals: the folder, each journal folder in it and each
  // entry of those.
  void Journals(const std::string& dir) {
    if (!Path(dir, false)) return;
    auto names = backups::SortedDirNames(dir);
    if (!names.ok()) return;
    for (const std::string& name : *names) {
      const std::string sub = pathx::Join({dir, name});
      if (!Path(sub, false)) continue;
      auto files = backups::SortedDirNames(sub);
      if (!files.ok()) continue;
      for (const std::string& f : *files) (void)Path(pathx::Join({sub, f}), false);
    }
  }
};

}  // namespace

Error CheckJournalTreeOwnership(const std::string& home) {
  Check c;
  if (c.Path(home, true) && c.Path(pathx::Join({home, "state"}), false)) {
    c.Journals(EmitJournalsDir(home));
    c.Journals(EmitBatchesDir(home));
    c.Journals(InstallModeJournalsDir(home));
  }
  if (c.problems.empty()) return {};
  return Error::New(fmt::format(
                        "refusing to read the install journals of the Zolvane home {}: {}; "
                        "nothing was read or changed",
                        strutil::Quote(home), strutil::Join(c.problems, "; ")))
      .WithExitCode(7)
      .WithJSONCode("security_violation")
      .WithRemediation("another user could have written what zv would act on", c.steps);
}

}  // namespace zv::installtxn
