#include "platform/fsutil/atomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "platform/fsutil/errors.h"
#include "support/child.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::fsutil {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void SetAge(const std::string& path, std::chrono::seconds age) {
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= age.count();
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

uint32_t PermOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

const std::regex kTempPattern(R"(\.zv-tmp\.config\.json\.tmp-[0-9]+)");

using WriteFn = Error (*)(const std::string&, std::string_view, uint32_t);

TEST(WriteFileAtomic, WritesIntoEmptyDirectoryLeavingOnlyTheFile) {
  TempDir dir;
  std::string dest = dir.Join("config.json");
  ASSERT_FALSE(WriteFileAtomic(dest, "{\"a\":1}\n", 0640));
  EXPECT_EQ(ReadFile(dest), "{\"a\":1}\n");
  EXPECT_EQ(PermOf(dest), 0640u);
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"config.json"});
  // Replacing keeps one file and takes the new mode.
  ASSERT_FALSE(WriteFileAtomic(dest, "{}", 0600));
  EXPECT_EQ(ReadFile(dest), "{}");
  EXPECT_EQ(PermOf(dest), 0600u);
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"config.json"});
}

// The no-follow write replaces a link at the destination and leaves the
// link's target alone; through a ".." it lands in the folder the path names.
TEST(WriteFileAtomicNoFollow, ReplacesALinkAtTheDestinationInsteadOfItsTarget) {
  TempDir dir;
  WriteFile(dir.Join("target.txt"), "theirs");
  ASSERT_EQ(::symlink(dir.Join("target.txt").c_str(), dir.Join("out.txt").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomicNoFollow(dir.Join("out.txt"), "ours", 0640));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.Join("out.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(dir.Join("out.txt")), "ours");
  EXPECT_EQ(ReadFile(dir.Join("target.txt")), "theirs");

  ASSERT_EQ(::mkdir(dir.Join("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Join("b").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.Join("b").c_str(), dir.Join("a/up").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomicNoFollow(dir.Join("a/up/../x.txt"), "x", 0600));
  EXPECT_EQ(ReadFile(dir.Join("x.txt")), "x");
  std::vector<std::string> names = zv::testing::ListNames(dir.path());
  for (const std::string& n : names) EXPECT_FALSE(IsAtomicTempName(n)) << n;
}

// A new file shows under its name only complete; a name that appeared
// since the caller looked (a file, a link) is replaced as by the no-follow
// write, the link's target untouched. The same where the kernel will not
// link the descriptor itself and the file is linked by its /proc name.
TEST(WriteNewFileAtomicNoFollow, WritesNewFilesAndReplacesWhatAppearedSince) {
  for (bool by_descriptor : {true, false}) {
    SCOPED_TRACE(by_descriptor ? "linked by descriptor" : "linked by /proc name");
    std::optional<zv::testing::ScopedFault> refused;
    if (!by_descriptor) refused.emplace(std::string(kLinkByDescriptorFaultPoint) + "=fail");
    TempDir dir;
    FileInfo written;
    ASSERT_FALSE(WriteNewFileAtomicNoFollow(dir.Join("new.cjs"), "#!/bin/sh\n", 0750, &written));
    EXPECT_EQ(ReadFile(dir.Join("new.cjs")), "#!/bin/sh\n");
    EXPECT_EQ(PermOf(dir.Join("new.cjs")), 0750u);
    // What the write says it left is what a look at the name finds.
    auto look = Lstat(dir.Join("new.cjs"));
    ASSERT_TRUE(look.ok());
    EXPECT_TRUE(SameFile(written, *look));
    EXPECT_EQ(written.name, "new.cjs");
    EXPECT_EQ(written.Perm(), 0750u);
    EXPECT_EQ(written.size, look->size);
    EXPECT_EQ(written.mtime, look->mtime);
    EXPECT_EQ(written.ctime, look->ctime);

    WriteFile(dir.Join("file.cjs"), "theirs");
    FileInfo replaced;
    ASSERT_FALSE(WriteNewFileAtomicNoFollow(dir.Join("file.cjs"), "ours", 0640, &replaced));
    EXPECT_EQ(replaced.ino, 0u);  // the ordinary way: nothing said
    EXPECT_EQ(ReadFile(dir.Join("file.cjs")), "ours");
    EXPECT_EQ(PermOf(dir.Join("file.cjs")), 0640u);

    WriteFile(dir.Join("target.txt"), "theirs");
    ASSERT_EQ(::symlink(dir.Join("target.txt").c_str(), dir.Join("link.cjs").c_str()), 0);
    ASSERT_FALSE(WriteNewFileAtomicNoFollow(dir.Join("link.cjs"), "ours", 0600));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.Join("link.cjs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(dir.Join("link.cjs")), "ours");
    EXPECT_EQ(ReadFile(dir.Join("target.txt")), "theirs");
    EXPECT_EQ(List(dir.path()),
              (std::vector<std::string>{"file.cjs", "link.cjs", "new.cjs", "target.txt"}));

    // A folder in the way fails as the ordinary write does; a missing folder
    // too.
    ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0700), 0);
    Error in_way = WriteNewFileAtomicNoFollow(dir.Join("sub"), "x", 0600);
    ASSERT_TRUE(in_way);
    EXPECT_TRUE(std::regex_match(
        in_way.Message(),
        std::regex("rename .*/\\.zv-tmp\\.sub\\.tmp-[0-9]+ .*/sub: is a directory")))
        << in_way.Message();
    EXPECT_EQ(List(dir.Join("sub")), std::vector<std::string>{});
    Error no_dir = WriteNewFileAtomicNoFollow(dir.Join("none/x"), "x", 0600);
    ASSERT_TRUE(no_dir);
    EXPECT_TRUE(IsNotExist(no_dir)) << no_dir.Message();
  }
}

// Killed at any point, a new file is absent or complete, and nothing else
// is left in the folder; with the unnamed route refused, the same write
// takes the temporary sibling (which a kill before its rename leaves).
TEST(WriteNewFileAtomicNoFollow, KilledAnywhereLeavesNothingOrTheWholeFile) {
  const std::string content(400000, 'n');
  for (int i = 0; i < 5; ++i) {
    for (bool unnamed : {true, false}) {
      const std::string point = kAtomicFaultPoints[i];
      SCOPED_TRACE(point + (unnamed ? " (unnamed)" : " (temporary sibling)"));
      TempDir dir;
      const std::string dest = dir.Join("config.json");
      auto st = zv::testing::RunInChild([&] {
        std::string faults = point + "=kill";
        if (!unnamed) faults += std::string(",") + kUnnamedFileFaultPoint + "=fail";
        zv::testing::ScopedFault f(faults);
        (void)WriteNewFileAtomicNoFollow(dest, content, 0644);
        return 0;
      });
      ASSERT_TRUE(st.signaled) << "the child was not stopped at " << point;
      const bool placed = point.find("after-rename") != std::string::npos;
      std::vector<std::string> names = List(dir.path());
      if (placed) {
        EXPECT_EQ(names, std::vector<std::string>{"config.json"});
        EXPECT_TRUE(ReadFile(dest) == content);
      } else if (unnamed) {
        EXPECT_TRUE(names.empty()) << names.size() << " names left";
      } else {
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(std::regex_match(names[0], kTempPattern)) << names[0];
      }
    }
  }
}

TEST(WriteNewFileAtomicNoFollow, FailureAtEachPointLeavesNothing) {
  for (int i = 0; i < 4; ++i) {  // the last point is after the link
    SCOPED_TRACE(kAtomicFaultPoints[i]);
    TempDir dir;
    zv::testing::ScopedFault f(std::string(kAtomicFaultPoints[i]) + "=fail");
    Error err = WriteNewFileAtomicNoFollow(dir.Join("config.json"), "new content", 0644);
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, zv::testing::ErrInjectedFault())) << err.Message();
    EXPECT_TRUE(List(dir.path()).empty());
  }
}

TEST(WriteFileAtomicDurable, WritesAndReplaces) {
  TempDir dir;
  std::string dest = dir.Join("config.json");
  ASSERT_FALSE(WriteFileAtomicDurable(dest, "one", 0644));
  ASSERT_FALSE(WriteFileAtomicDurable(dest, "two", 0600));
  EXPECT_EQ(ReadFile(dest), "two");
  EXPECT_EQ(PermOf(dest), 0600u);
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"config.json"});
}

// During a write the only extra name is the temporary sibling: stop a child
// just before its rename and look at what it leaves.
TEST(WriteFileAtomic, TemporarySiblingIsNamedAfterTheDestination) {
  TempDir dir;
  std::string dest = dir.Join("config.json");
  auto st = zv::testing::RunInChild([&] {
    zv::testing::ScopedFault f("fsutil.atomic.before-rename=kill");
    return WriteFileAtomic(dest, "new", 0644) ? 1 : 0;
  });
  ASSERT_TRUE(st.signaled);
  auto names = List(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], kTempPattern)) << names[0];
  EXPECT_TRUE(IsAtomicTempName(names[0]));
  EXPECT_TRUE(IsUniqueAtomicTempName(names[0]));
  EXPECT_EQ(PermOf(dir.Join(names[0])), 0644u);
}

struct KillCase {
  const char* name;
  WriteFn write;
  const char* const* points;
};

class KilledWrite : public ::testing::TestWithParam<KillCase> {};

// A write killed at any of its points leaves the old content or the new one,
// never a torn file; what is left over is a temporary sibling that the next
// process's first write into the directory sweeps once it is an hour old.
TEST_P(KilledWrite, LeavesOldOrNewContentAndSweepableLeftovers) {
  const KillCase& kc = GetParam();
  const std::string old_content(300000, 'o');
  const std::string new_content(500000, 'n');
  for (int i = 0; i < 5; ++i) {
    const std::string point = kc.points[i];
    SCOPED_TRACE(point);
    TempDir dir;
    std::string dest = dir.Join("config.json");
    WriteFile(dest, old_content);
    auto st = zv::testing::RunInChild([&] {
      zv::testing::ScopedFault f(point + "=kill");
      (void)kc.write(dest, new_content, 0644);
      return 0;
    });
    ASSERT_TRUE(st.signaled) << "the child was not stopped at " << point;
    ASSERT_EQ(st.signal, SIGKILL);
    std::string got = ReadFile(dest);
    bool renamed = point.find("after-rename") != std::string::npos;
    EXPECT_EQ(got.size(), renamed ? new_content.size() : old_content.size());
    EXPECT_TRUE(got == (renamed ? new_content : old_content));

    std::vector<std::string> leftovers;
    for (const auto& n : List(dir.path()))
      if (n != "config.json") leftovers.push_back(n);
    EXPECT_EQ(leftovers.size(), renamed ? 0u : 1u);
    for (const auto& n : leftovers) {
      EXPECT_TRUE(std::regex_match(n, kTempPattern)) << n;
      SetAge(dir.Join(n), std::chrono::hours(2));
    }
    // This process has not written into the fresh directory yet: its first
    // write sweeps the stale sibling.
    ASSERT_FALSE(WriteFileAtomic(dest, "after", 0644));
    EXPECT_EQ(List(dir.path()), std::vector<std::string>{"config.json"});
  }
}

INSTANTIATE_TEST_SUITE_P(Points, KilledWrite,
                         ::testing::Values(KillCase{"plain", &WriteFileAtomic, kAtomicFaultPoints},
                                           KillCase{"durable", &WriteFileAtomicDurable,
                                                    kDurableFaultPoints}),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGKILL from outside at arbitrary moments of a stream of replaces.
TEST(WriteFileAtomic, SigkillAtRandomMomentsNeverTearsTheFile) {
  TempDir dir;
  std::string dest = dir.Join("state.json");
  const std::string a(400000, 'a');
  const std::string b(700000, 'b');
  ASSERT_FALSE(WriteFileAtomic(dest, a, 0644));
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    zv::testing::ReadyPipe ready;
    pid_t pid = zv::testing::ForkChild([&] {
      ready.Signal();
      for (int n = 0;; ++n)
        if (WriteFileAtomic(dest, n % 2 ? a : b, 0644)) return 1;
    });
    ASSERT_TRUE(ready.Wait(5000));
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 20000));
    ::kill(pid, SIGKILL);
    auto st = zv::testing::WaitChild(pid);
    ASSERT_TRUE(st.signaled) << "writer failed: exit " << st.exit_code;
    std::string got = ReadFile(dest);
    ASSERT_TRUE(got == a || got == b) << "torn file of " << got.size() << " bytes";
  }
}

TEST(WriteFileAtomic, FailureAtEachPointKeepsOldContentAndRemovesTemp) {
  for (auto [write, points] :
       {std::pair<WriteFn, const char* const*>{&WriteFileAtomic, kAtomicFaultPoints},
        {&WriteFileAtomicDurable, kDurableFaultPoints}}) {
    for (int i = 0; i < 4; ++i) {  // the last point is after the rename
      SCOPED_TRACE(points[i]);
      TempDir dir;
      std::string dest = dir.Join("config.json");
      WriteFile(dest, "old");
      zv::testing::ScopedFault f(std::string(points[i]) + "=fail");
      Error err = write(dest, "new content", 0644);
      ASSERT_TRUE(err);
      EXPECT_TRUE(errors::Is(err, zv::testing::ErrInjectedFault())) << err.Message();
      EXPECT_EQ(ReadFile(dest), "old");
      EXPECT_EQ(List(dir.path()), std::vector<std::string>{"config.json"});
    }
  }
}

TEST(WriteFileAtomicDurable, FailuresNameTheirStep) {
  TempDir dir;
  std::string dest = dir.Join("doc.json");
  struct Case {
    const char* point;
    const char* prefix;
  } cases[] = {
      {"fsutil.durable.mid-write", "atomic durable write: write temp: "},
      {"fsutil.durable.after-sync", "atomic durable write: sync temp: "},
      {"fsutil.durable.before-rename", "atomic durable write: install: "},
  };
  for (const Case& c : cases) {
    zv::testing::ScopedFault f(std::string(c.point) + "=fail");
    Error err = WriteFileAtomicDurable(dest, "x", 0644);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
  }
  Error missing_dir = WriteFileAtomicDurable(dir.Join("nope/doc.json"), "x", 0644);
  ASSERT_TRUE(missing_dir);
  EXPECT_EQ(missing_dir.Message().rfind("atomic durable write: create temp: ", 0), 0u)
      << missing_dir.Message();
  EXPECT_TRUE(IsNotExist(missing_dir));
}

TEST(StaleSweep, RemovesOnlyHourOldUniqueTempFilesOncePerDirectory) {
  TempDir dir;
  struct Entry {
    std::string name;
    int age_minutes;
    bool removed;
  } entries[] = {
      {".zv-tmp.a.tmp-123", 120, true}, {".zv-tmp.b.tmp-124", 59, false},
      {".zv-tmp.c.tmp-125", 60, true},  {".zv-tmp.a.tmp-12x", 120, false},
      {".zv-tmp..tmp-5", 120, false},   {".zv-tmp.a.tmp-", 120, false},
      {"other.tmp-7", 120, false},      {".zv-tmp.x.y.tmp-9", 120, true},
  };
  for (const Entry& e : entries) {
    WriteFile(dir.Join(e.name), "left over");
    SetAge(dir.Join(e.name), std::chrono::minutes(e.age_minutes));
  }
  // Only regular files go: not a directory or a link with a temporary name.
  ASSERT_EQ(::mkdir(dir.Join(".zv-tmp.d.tmp-1").c_str(), 0700), 0);
  SetAge(dir.Join(".zv-tmp.d.tmp-1"), std::chrono::hours(3));
  ASSERT_EQ(::symlink("other.tmp-7", dir.Join(".zv-tmp.l.tmp-2").c_str()), 0);
  SetAge(dir.Join(".zv-tmp.l.tmp-2"), std::chrono::hours(3));

  ASSERT_FALSE(WriteFileAtomic(dir.Join("out.txt"), "x", 0644));
  for (const Entry& e : entries)
    EXPECT_EQ(::access(dir.Join(e.name).c_str(), F_OK) != 0, e.removed) << e.name;
  EXPECT_EQ(::access(dir.Join(".zv-tmp.d.tmp-1").c_str(), F_OK), 0);
  EXPECT_EQ(::faccessat(AT_FDCWD, dir.Join(".zv-tmp.l.tmp-2").c_str(), F_OK, AT_SYMLINK_NOFOLLOW),
            0);

  // A second write into the same directory does not sweep again.
  WriteFile(dir.Join(".zv-tmp.late.tmp-77"), "x");
  SetAge(dir.Join(".zv-tmp.late.tmp-77"), std::chrono::hours(5));
  ASSERT_FALSE(WriteFileAtomic(dir.Join("out.txt"), "y", 0644));
  EXPECT_EQ(::access(dir.Join(".zv-tmp.late.tmp-77").c_str(), F_OK), 0);
}

// A folder its maker notes as fresh is not swept; the note covers only it.
TEST(StaleSweep, SkipsAFolderNotedAsFreshOnly) {
  TempDir dir;
  for (const char* sub : {"fresh", "fresh/below"}) {
    ASSERT_EQ(::mkdir(dir.Join(sub).c_str(), 0700), 0);
    WriteFile(dir.Join(std::string(sub) + "/.zv-tmp.a.tmp-1"), "left over");
    SetAge(dir.Join(std::string(sub) + "/.zv-tmp.a.tmp-1"), std::chrono::hours(2));
  }
  NoteFreshDirectory(dir.Join("fresh"));
  ASSERT_FALSE(WriteFileAtomic(dir.Join("fresh/out.txt"), "x", 0644));
  ASSERT_FALSE(WriteFileAtomic(dir.Join("fresh/below/out.txt"), "x", 0644));
  EXPECT_EQ(::access(dir.Join("fresh/.zv-tmp.a.tmp-1").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.Join("fresh/below/.zv-tmp.a.tmp-1").c_str(), F_OK), 0);
}

TEST(TempNames, Tests) {
  struct Case {
    const char* name;
    bool is_temp;
    bool unique;
  } cases[] = {
      {".zv-tmp.", false, false},
      {".zv-tmp.x", true, false},
      {".zv-tmp.a.tmp-123", true, true},
      {".zv-tmp.a.tmp-12x", true, false},
      {".zv-tmp..tmp-5", true, false},
      {".zv-tmp.a.tmp-", true, false},
      {".zv-tmp.a.tmp-1.tmp-2", true, true},
      {".zv-tmp.a.tmp-1.tmp-", true, false},
      {"zv-tmp.a.tmp-1", false, false},
      {"config.json", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAtomicTempName(c.name), c.is_temp) << c.name;
    EXPECT_EQ(IsUniqueAtomicTempName(c.name), c.unique) << c.name;
  }
}

TEST(WriteFileAtomic, LinkDestinationKeepsLinkAndReplacesTarget) {
  TempDir dir;
  WriteFile(dir.Join("real/target.json"), "old");
  ASSERT_EQ(::symlink("real/target.json", dir.Join("link.json").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomic(dir.Join("link.json"), "new", 0644));
  EXPECT_EQ(ReadFile(dir.Join("real/target.json")), "new");
  char buf[256];
  ssize_t n = ::readlink(dir.Join("link.json").c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "real/target.json");

  Error err = WriteFileAtomicDurable(dir.Join("link.json"), "durable", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "atomic durable write: destination is a symlink");
  EXPECT_EQ(ReadFile(dir.Join("real/target.json")), "new");
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"link.json", "real"}));
}

TEST(WriteFileAtomic, WindowsUnsafeLeafNamesAreRefusedBeforeAnythingIsCreated) {
  TempDir dir;
  struct Case {
    const char* leaf;
    const char* reason;
  } cases[] = {
      {"aux.txt", "is a Windows reserved device name"},
      {"Aux .txt", "is a Windows reserved device name"},
      {"file:stream", "contains ':', which names an alternate data stream or a drive"},
      {"name.", "ends with a dot or space, which Windows strips"},
      {"name ", "ends with a dot or space, which Windows strips"},
  };
  for (WriteFn write : {&WriteFileAtomic, &WriteFileAtomicDurable}) {
    for (const Case& c : cases) {
      std::string path = dir.Join(c.leaf);
      Error err = write(path, "x", 0644);
      ASSERT_TRUE(err) << c.leaf;
      EXPECT_TRUE(errors::Is(err, ErrWindowsUnsafeName()));
      EXPECT_EQ(err.Message(), "fsutil: path component Windows cannot name safely: \"" +
                                   std::string(c.leaf) + "\" in " + path + " " + c.reason);
    }
  }
  EXPECT_TRUE(List(dir.path()).empty());
  // Only the leaf is tested by a write; a name with a dollar sign passes.
  ASSERT_FALSE(WriteFileAtomic(dir.Join("a$b.txt"), "x", 0644));
}

TEST(WriteFileAtomic, InjectedFaultFailsAtOnce) {
  TempDir dir;
  std::string dest = dir.Join("x.json");
  Error injected = Error::Sentinel("disk on fire");
  SetInjectedAtomicWriteFault(dir.path() + "/./x.json", injected);
  Error err = WriteFileAtomic(dest, "x", 0644);
  SetInjectedAtomicWriteFault(dest, Error());
  EXPECT_TRUE(errors::Is(err, injected));
  EXPECT_TRUE(List(dir.path()).empty());
  EXPECT_FALSE(WriteFileAtomic(dest, "x", 0644));
}

TEST(WriteFileAtomic, DirectoryInTheWayFailsAsRenameLinkError) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("taken").c_str(), 0700), 0);
  Error err = WriteFileAtomic(dir.Join("taken"), "x", 0644);
  ASSERT_TRUE(err);
  const LinkError* le = errors::As<LinkError>(err);
  ASSERT_NE(le, nullptr) << err.Message();
  EXPECT_EQ(le->op, "rename");
  EXPECT_EQ(le->new_path, dir.Join("taken"));
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"taken"});
}

TEST(ModeSatisfiesRequestedPermissions, ComparesOwnerWriteBit) {
  EXPECT_TRUE(ModeSatisfiesRequestedPermissions(0644, 0600));
  EXPECT_FALSE(ModeSatisfiesRequestedPermissions(0444, 0644));
  EXPECT_TRUE(ModeSatisfiesRequestedPermissions(0400, 0444));
  EXPECT_FALSE(ModeSatisfiesRequestedPermissions(0600, 0400));
}

TEST(ReadFileSharingReplace, ReadsAndReportsPathErrors) {
  TempDir dir;
  WriteFile(dir.Join("a"), "content");
  auto r = ReadFileSharingReplace(dir.Join("a"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "content");
  auto missing = ReadFileSharingReplace(dir.Join("b"));
  ASSERT_FALSE(missing.ok());
  const PathError* pe = errors::As<PathError>(missing.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op, "open");
  EXPECT_EQ(missing.error().Message(), "open " + dir.Join("b") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// ---- replaced files held until the hold ends ----

// Descriptors of this process open on a file that was once at path and has
// since been replaced or removed.
int OpenReplacedCopiesOf(const std::string& path) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent* e = ::readdir(d)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (len <= 0) continue;
    if (std::string(target, static_cast<size_t>(len)) == path + " (deleted)") ++n;
  }
  ::closedir(d);
  return n;
}

TEST(ReplacedFilesHold, KeepsEachReplacedFileUntilTheLastHoldEnds) {
  TempDir dir;
  const std::string a = dir.Join("a.json");
  const std::string b = dir.Join("b.json");
  WriteFile(a, "one");
  ASSERT_EQ(HeldReplacedFileCount(), 0u);
  {
    ReplacedFilesHold outer;
    {
      ReplacedFilesHold inner;
      ASSERT_FALSE(WriteFileAtomic(a, "two", 0644));
      // A new name replaces nothing, so nothing is held for it.
      ASSERT_FALSE(WriteFileAtomic(b, "new", 0644));
      EXPECT_EQ(HeldReplacedFileCount(), 1u);
      EXPECT_EQ(OpenReplacedCopiesOf(a), 1);
    }
    // Another hold is still alive: nothing is freed yet.
    EXPECT_EQ(OpenReplacedCopiesOf(a), 1);
    ASSERT_FALSE(WriteFileAtomicDurable(a, "three", 0644));
    EXPECT_EQ(HeldReplacedFileCount(), 2u);
    EXPECT_EQ(ReadFile(a), "three");
    // A large file's space is not kept: it is freed in the rename.
    const std::string big = dir.Join("big.bin");
    WriteFile(big, std::string(kMaxReplacedFileHeldBytes + 1, 'x'));
    ASSERT_FALSE(WriteFileAtomic(big, "small now", 0644));
    EXPECT_EQ(OpenReplacedCopiesOf(big), 0);
    EXPECT_EQ(HeldReplacedFileCount(), 2u);
  }
  EXPECT_EQ(HeldReplacedFileCount(), 0u);
  EXPECT_EQ(OpenReplacedCopiesOf(a), 0);
  // Without a hold the rename frees the replaced file itself.
  ASSERT_FALSE(WriteFileAtomic(a, "four", 0644));
  EXPECT_EQ(OpenReplacedCopiesOf(a), 0);
  EXPECT_EQ(ReadFile(a), "four");
}

TEST(ReplacedFilesHold, HoldsForRenamesInAnchoredRootsUpToItsLimitAndNotForFailedOnes) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0700), 0);
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  ReplacedFilesHold hold;
  // A rename that fails replaced nothing and holds nothing: a directory in
  // the way.
  ASSERT_EQ(::mkdir(dir.Join("taken").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Join("taken/x").c_str(), 0700), 0);
  EXPECT_TRUE(WriteFileAtomic(dir.Join("taken"), "x", 0644));
  EXPECT_EQ(HeldReplacedFileCount(), 0u);
  const size_t n = kMaxReplacedFilesHeld + 5;
  for (size_t i = 0; i < n; ++i) {
    WriteFile(dir.Join("sub/dest.json"), "v" + std::to_string(i));
    auto tmp = CreateAtomicTempInRoot(*root, "sub", "dest.json");
    ASSERT_TRUE(tmp.ok()) << tmp.error().Message();
    ASSERT_FALSE(tmp->file.Write("next"));
    ASSERT_FALSE(tmp->file.Close());
    ASSERT_FALSE(RenameReplacingInRoot(*root, tmp->rel, "sub/dest.json"));
  }
  EXPECT_EQ(HeldReplacedFileCount(), kMaxReplacedFilesHeld);
  EXPECT_EQ(OpenReplacedCopiesOf(dir.Join("sub/dest.json")),
            static_cast<int>(kMaxReplacedFilesHeld));
}

// A run that replaces many files holds them all when it asks for that many,
// and lets every one go when its hold ends.
TEST(ReplacedFilesHold, ALargerLimitKeepsThatManyUntilTheHoldEnds) {
  TempDir dir;
  const size_t n = kMaxReplacedFilesHeld * 3;
  std::vector<std::string> paths;
  for (size_t i = 0; i < n; ++i) {
    paths.push_back(dir.Join("f" + std::to_string(i)));
    WriteFile(paths.back(), "old");
  }
  {
    ReplacedFilesHold hold(n);
    for (const std::string& p : paths) ASSERT_FALSE(WriteFileAtomicNoFollow(p, "new", 0640));
    EXPECT_EQ(HeldReplacedFileCount(), n);
    EXPECT_EQ(OpenReplacedCopiesOf(paths.front()), 1);
    EXPECT_EQ(OpenReplacedCopiesOf(paths.back()), 1);
  }
  EXPECT_EQ(HeldReplacedFileCount(), 0u);
  for (const std::string& p : paths) {
    EXPECT_EQ(OpenReplacedCopiesOf(p), 0) << p;
    EXPECT_EQ(ReadFile(p), "new");
  }
  // The limit ends with the hold: a default one keeps no more than its own.
  ReplacedFilesHold plain;
  for (const std::string& p : paths) ASSERT_FALSE(WriteFileAtomicNoFollow(p, "again", 0640));
  EXPECT_EQ(HeldReplacedFileCount(), kMaxReplacedFilesHeld);
}

// A hold released early lets its files go while the caller goes on (all of
// them once the hold is destroyed), unless another hold is still alive;
// renames after the release hold nothing for it.
TEST(ReplacedFilesHold, AReleasedHoldLetsGoUnlessAnotherIsAlive) {
  TempDir dir;
  const std::string a = dir.Join("a.json");
  const std::string b = dir.Join("b.json");
  WriteFile(a, "one");
  WriteFile(b, "one");
  {
    ReplacedFilesHold outer;
    {
      ReplacedFilesHold inner(8);
      ASSERT_FALSE(WriteFileAtomic(a, "two", 0644));
      inner.Release();
      inner.Release();  // once is enough
      EXPECT_EQ(OpenReplacedCopiesOf(a), 1);  // outer still holds
    }
    EXPECT_EQ(OpenReplacedCopiesOf(a), 1);
  }
  EXPECT_EQ(OpenReplacedCopiesOf(a), 0);
  {
    ReplacedFilesHold only(8);
    ASSERT_FALSE(WriteFileAtomic(a, "three", 0644));
    only.Release();
    ASSERT_FALSE(WriteFileAtomic(b, "two", 0644));
    EXPECT_EQ(OpenReplacedCopiesOf(b), 0);
  }
  EXPECT_EQ(HeldReplacedFileCount(), 0u);
  EXPECT_EQ(OpenReplacedCopiesOf(a), 0);
  EXPECT_EQ(ReadFile(a), "three");
}

// ---- temporary files in an anchored root ----

TEST(CreateAtomicTempInRoot, CreatesPrivateTempThatTheCallerRenames) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0700), 0);
  WriteFile(dir.Join("sub/dest.json"), "old");
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  auto tmp = CreateAtomicTempInRoot(*root, "sub", "dest.json");
  ASSERT_TRUE(tmp.ok()) << tmp.error().Message();
  EXPECT_TRUE(std::regex_match(tmp->rel, std::regex(R"(sub/\.zv-tmp\.dest\.json\.tmp-[0-9]+)")))
      << tmp->rel;
  EXPECT_EQ(PermOf(dir.Join(tmp->rel)), 0600u);
  ASSERT_FALSE(tmp->file.Write("new"));
  ASSERT_FALSE(tmp->file.Close());
  ASSERT_FALSE(RenameReplacingInRoot(*root, tmp->rel, "sub/dest.json"));
  EXPECT_EQ(ReadFile(dir.Join("sub/dest.json")), "new");
  EXPECT_EQ(List(dir.Join("sub")), std::vector<std::string>{"dest.json"});
}

// The result's permission bits are exactly the ones asked for, whatever the
// umask takes away and with special bits too.
TEST(WriteFileAtomic, ResultModeIsExactlyTheOneAskedForUnderAnyUmask) {
  struct Case {
    mode_t umask;
    uint32_t mode;
  } cases[] = {
      {022, 0644}, {022, 0600}, {022, 0755}, {077, 0644}, {077, 0755},
      {0, 0666},   {027, 0640}, {022, 0444}, {022, 01755}, {022, 04750},
  };
  const mode_t saved = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
    TempDir dir;
    ::umask(c.umask);
    ASSERT_FALSE(WriteFileAtomic(dir.Join("new"), "data", c.mode));
    WriteFile(dir.Join("old"), "before");
    ASSERT_FALSE(WriteFileAtomicNoFollow(dir.Join("old"), "data", c.mode));
    ASSERT_FALSE(WriteNewFileAtomicNoFollow(dir.Join("unnamed"), "data", c.mode));
    ::umask(022);
    EXPECT_EQ(PermOf(dir.Join("new")), c.mode);
    EXPECT_EQ(PermOf(dir.Join("old")), c.mode);
    EXPECT_EQ(PermOf(dir.Join("unnamed")), c.mode);
    EXPECT_EQ(ReadFile(dir.Join("new")), "data");
    EXPECT_EQ(ReadFile(dir.Join("unnamed")), "data");
    EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"new", "old", "unnamed"}));
  }
  ::umask(saved);
}

// Temporary names come from one key per process: a forked child takes its
// own, so two children of one parent do not walk the same names.
TEST(WriteFileAtomic, ForkedChildrenPickDifferentTemporaryNames) {
  TempDir dir;
  ASSERT_FALSE(WriteFileAtomic(dir.Join("parent"), "p", 0644));  // keys the parent
  std::vector<std::string> names;
  for (const char* sub : {"a", "b"}) {
    ASSERT_EQ(::mkdir(dir.Join(sub).c_str(), 0700), 0);
    const std::string dest = dir.Join(std::string(sub) + "/config.json");
    auto st = zv::testing::RunInChild([&] {
      zv::testing::ScopedFault f("fsutil.atomic.before-rename=kill");
      return WriteFileAtomic(dest, "new", 0644) ? 1 : 0;
    });
    ASSERT_TRUE(st.signaled);
    auto left = List(dir.Join(sub));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(std::regex_match(left[0], kTempPattern)) << left[0];
    names.push_back(left[0]);
  }
  EXPECT_NE(names[0], names[1]);
}

// Many writes into one folder in one process never reuse a temporary name
// while the one before is still there.
TEST(CreateAtomicTempInRoot, NamesInOneProcessAreDistinct) {
  TempDir dir;
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  std::set<std::string> seen;
  std::vector<RootTemp> open;
  for (int i = 0; i < 500; ++i) {
    auto t = CreateAtomicTempInRoot(*root, ".", "x");
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_TRUE(seen.insert(t->rel).second) << t->rel;
    open.push_back(std::move(t).value());
  }
}

TEST(CreateAtomicTempInRoot, HundredCollisionsFailWithPatternPathError) {
  TempDir dir;
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  auto old = SwapTempRandom([] { return uint64_t{42} << 33; });
  auto first = CreateAtomicTempInRoot(*root, ".", "x");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->rel, ".zv-tmp.x.tmp-42");
  auto second = CreateAtomicTempInRoot(*root, ".", "x");
  SwapTempRandom(old);
  ASSERT_FALSE(second.ok());
  const PathError* pe = errors::As<PathError>(second.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op, "createtemp");
  EXPECT_EQ(pe->path, ".zv-tmp.x.tmp-*");
  EXPECT_TRUE(IsExist(second.error()));
}

TEST(CreateAtomicTempInRoot, RefusesUnsafeBaseAndSweepsStaleTempsOnce) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("d").c_str(), 0700), 0);
  WriteFile(dir.Join("d/.zv-tmp.a.tmp-1"), "old");
  SetAge(dir.Join("d/.zv-tmp.a.tmp-1"), std::chrono::hours(2));
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  auto bad = CreateAtomicTempInRoot(*root, "d", "con.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(errors::Is(bad.error(), ErrWindowsUnsafeName()));
  EXPECT_EQ(List(dir.Join("d")).size(), 1u);  // refused before the sweep

  auto ok = CreateAtomicTempInRoot(*root, "d", "a");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(::access(dir.Join("d/.zv-tmp.a.tmp-1").c_str(), F_OK), -1);
  WriteFile(dir.Join("d/.zv-tmp.b.tmp-2"), "old");
  SetAge(dir.Join("d/.zv-tmp.b.tmp-2"), std::chrono::hours(2));
  auto again = CreateAtomicTempInRoot(*root, "./d", "a");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(::access(dir.Join("d/.zv-tmp.b.tmp-2").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zv::fsutil
