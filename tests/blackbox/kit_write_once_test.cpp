// Black-box test of what installing the README's example kit into Claude
// Code touches: the install knows the paths it will write before it writes
// any, so it makes nothing in the temporary folder, writes each file of the
// kit once, and writes nothing outside the project and the homes.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;

const std::string kKits = zv::testing::SourceDir() + "/examples/kits";

// The two native deliveries of the example kit.
struct Delivery {
  const char* name;
  bool global;
};
const Delivery kDeliveries[] = {{"project", false}, {"global", true}};

// The install command of a delivery, run from project.
std::vector<std::string> InstallArgs(const Delivery& d) {
  std::vector<std::string> args = {"kit",         "install",  "repo-guide", "--local",
                                   "--kits-dir",  kKits,      "--target",   "claude-code",
                                   "--yes"};
  if (d.global) args.push_back("--global");
  return args;
}

// The folders one install run is given: its homes, a project to run in and
// a temporary folder of its own.
struct InstallRun {
  ScopedHome home;
  TempDir project;
  TempDir tmp;
  RunOptions Options() const {
    RunOptions o;
    o.cwd = project.path();
    o.env["TMPDIR"] = tmp.path();
    o.env["ZOLVANE_CLAUDE_HOME"] = home.home() + "/.claude";
    o.timeout_seconds = 120;
    return o;
  }
  std::string Claude(bool global) const {
    return global ? home.home() + "/.claude" : project.path() + "/.claude";
  }
};

// Names made, moved or removed right inside dir while the watch was on.
class DirWatch {
 public:
  explicit DirWatch(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0)
      wd_ = ::inotify_add_watch(fd_, dir.c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY);
  }
  ~DirWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && wd_ >= 0; }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return out;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        out.push_back(e->len ? std::string(e->name) : std::string("(the folder itself)"));
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_ = -1;
  int wd_ = -1;
};

// Seen while the install ran, not only afterwards: a folder made and
// removed again in between counts.
TEST(KitInstallWritesOnce, TheTemporaryFolderIsNeverWrittenTo) {
  for (const Delivery& d : kDeliveries) {
    SCOPED_TRACE(d.name);
    InstallRun run;
    DirWatch watch(run.tmp.path());
    ASSERT_TRUE(watch.ok()) << "inotify: " << std::strerror(errno);
    RunResult r = RunZv(run.home.home(), InstallArgs(d), run.Options());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(run.Claude(d.global) + "/skills/error-values/refs/checklist.md"));
    EXPECT_TRUE(fs::exists(run.Claude(d.global) + "/agents/layer-reviewer.md"));
    EXPECT_EQ(watch.Names(), std::vector<std::string>());
    EXPECT_TRUE(fs::is_empty(run.tmp.path()));
  }
}

// The paths one traced run wrote, each with how often: the target of every
// rename and every file opened for writing that is not a rename's source.
std::map<std::string, int> WrittenPaths(const std::string& trace) {
  static const std::regex kOpen(R"re(openat\(AT_FDCWD, "([^"]+)", ([A-Z_|]+)[^)]*\) = \d+)re");
  static const std::regex kRename(
      R"re(rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]+)", (?:AT_FDCWD, )?"([^"]+)"[^)]*\) = 0)re");
  std::map<std::string, int> opened, renamed;
  std::map<std::string, bool> sources;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kRename)) {
      sources[m[1]] = true;
      ++renamed[m[2]];
    } else if (std::regex_search(line, m, kOpen)) {
      const std::string flags = m[2];
      if (flags.find("O_WRONLY") != std::string::npos || flags.find("O_RDWR") != std::string::npos ||
          flags.find("O_CREAT") != std::string::npos)
        ++opened[m[1]];
    }
  }
  for (const auto& [path, n] : opened)
    if (!sources.count(path)) renamed[path] += n;
  return renamed;
}

// Under strace, the tool that sees every write a process makes, wherever it
// goes: each file once, and all of them in the project or the homes.
TEST(KitInstallWritesOnce, EachFileOnceAndOnlyInTheProjectAndHomes) {
  const std::string strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed";
  for (const Delivery& d : kDeliveries) {
    SCOPED_TRACE(d.name);
    InstallRun run;
    TempDir out;
    RunOptions o = run.Options();
    o.program = strace;
    // The leak check of a sanitized build stops the process's threads with
    // ptrace at exit, which a traced process may not: it is left to every
    // other test, so the trace can run in that build too.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
                            "detect_leaks=0";
    std::vector<std::string> args = {"-f", "-qq", "-e", "trace=openat,rename,renameat,renameat2",
                                     "-o", out.Join("trace"), zv::testing::ZvBinary()};
    for (const std::string& a : InstallArgs(d)) args.push_back(a);
    RunResult r = RunZv(run.home.home(), args, o);
    if (r.exit_code != 0 && r.err.find("ptrace") != std::string::npos)
      GTEST_SKIP() << "strace may not trace here: " << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::map<std::string, int> written = WrittenPaths(ReadFile(out.Join("trace")));
    const std::string claude = run.Claude(d.global);
    for (const std::string rel :
         {"/skills/build-and-test/SKILL.md", "/skills/error-values/SKILL.md",
          "/skills/error-values/refs/checklist.md", "/agents/layer-reviewer.md",
          "/rules/house-style.md", "/commands/land.md", "/hooks/session-start.cjs",
          "/hooks/hooks.json", "/hooks/.zolvane-runtime.json", "/settings.json"}) {
      auto it = written.find(claude + rel);
      EXPECT_TRUE(it != written.end() && it->second == 1)
          << rel << " written " << (it == written.end() ? 0 : it->second) << " times";
    }
    for (const auto& [path, n] : written) {
      // A lock file is opened by each step that takes its lock; it holds no
      // bytes of the install.
      if (path.size() > 5 && path.compare(path.size() - 5, 5, ".lock") == 0) continue;
      EXPECT_EQ(n, 1) << path;
      const bool inside = path.rfind(run.project.path() + "/", 0) == 0 ||
                          path.rfind(run.home.home() + "/", 0) == 0;
      EXPECT_TRUE(inside) << path;
    }
    EXPECT_TRUE(fs::is_empty(run.tmp.path()));
  }
}

}  // namespace
