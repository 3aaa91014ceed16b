/*
 * Checks the project ownership record: its JSON form, the rules for its entries, the place where
 * it is stored, and the mode, path and state helpers around it. Encoding, validation and mode
 * tests compare exact text, because the record has to be read back later. Tests about links,
 * folders and storage places build real trees in temporary directories. The encoding test goes
 * from a sample record to bytes, back to a record and to bytes again, which must come out
 * identical.
 */
#include "adapters/claude_code/projectruntime_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/claude_code/runtime_boundary.h"
#include "support/testenv.h"

namespace zv::claude_code {

namespace {

using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(ProjectRuntimeRecord, ModeTextAndFingerprint) {
  // A letter for each type flag comes before the nine permission characters, and '-' stands there
  // when no flag is set. A character device sets two flags and so starts with "Dc".
  EXPECT_EQ(RuntimeModeText(kModeDir | 0777), "drwxrwxrwx");
  EXPECT_EQ(RuntimeModeText(0666), "-rw-rw-rw-");
  EXPECT_EQ(RuntimeModeText(kModeSymlink | 0777), "Lrwxrwxrwx");
  EXPECT_EQ(RuntimeModeText(kModeDevice | kModeCharDevice | 0620), "Dcrw--w----");
  EXPECT_EQ(RuntimeModeWord(S_IFDIR | 0755), kModeDir | 0755);
  // RuntimeModeWord turns stat's mode bits into the kMode flags: the regular-file type adds
  // nothing, and the setuid bit 04000 moves to kModeSetuid.
  EXPECT_EQ(RuntimeModeWord(S_IFREG | 04755), kModeSetuid | 0755);

  std::string f = RuntimeFingerprint("file", 0644, "abc", "", false);
  EXPECT_EQ(f.size(), 64u);
  // The fixed digest pins the exact layout of the hashed input. If that layout changed,
  // fingerprints already stored in records would stop matching.
  EXPECT_EQ(f, "20df41811cc73cd430115e5228d69aa038dca821809b4089c2c680bc94ac67e3");
  EXPECT_EQ(f, RuntimeFingerprint(ProjectRuntimePathState{"file", 0644, "abc", "", false}));
  EXPECT_NE(f, RuntimeFingerprint("file", 0600, "abc", "", false));
  // Whether a link points to a folder is not part of the fingerprint, so both values give the same
  // digest.
  EXPECT_EQ(RuntimeFingerprint("symlink", kModeSymlink | 0777, "", "t", true),
            RuntimeFingerprint("symlink", kModeSymlink | 0777, "", "t", false));
}

ProjectRuntimeOwnership Sample() {
  ProjectRuntimeOwnership r;
  r.version = 1;
  r.projectDir = "/p";
  r.kitName = "zv-demo";
  ProjectRuntimeOwnershipEntry a;
  a.path = ".claude/settings.json";
  a.installedExists = true;
  a.installedFingerprint = std::string(64, 'a');
  a.beforeExists = true;
  a.beforeKind = "file";
  a.beforeMode = 0644;
  // The explicit length of 10 is needed because the data holds a NUL: 7 bytes of JSON, a newline,
  // the NUL and 0xff. The last byte is not valid UTF-8, so it would not survive as a plain JSON
  // string.
  a.beforeData = std::string("{\"x\":1}\n\0\xff", 10);
  ProjectRuntimeOwnershipEntry b;
  b.path = ".claude/.claude.json.lock";
  // The file entry comes second, so the checks on before-image data below use index 1.
  r.entries = {b, a};
  // The child folder is listed before its parent, and decoding must return the same order.
  r.createdDirs = {".claude/plugins", ".claude"};
  return r;
}

TEST(ProjectRuntimeRecord, EncodesInRecordLayoutAndReadsBack) {
  std::string bytes = EncodeProjectRuntimeOwnership(Sample());
  // Pins the order of the first members as well as the two-space indentation.
  EXPECT_EQ(
      bytes.substr(0, 60),
      std::string("{\n  \"version\": 1,\n  \"projectDir\": \"/p\",\n  \"kitName\": \"zv-demo\",\n")
          .substr(0, 60));
  EXPECT_EQ(bytes.back(), '\n');
  // Empty and false members are left out.
  EXPECT_EQ(bytes.find("\"beforeKind\": \"\""), std::string::npos);
  // JSON has no octal numbers, so 0644 is written as 6*64 + 4*8 + 4 = 420.
  EXPECT_NE(bytes.find("\"beforeMode\": 420"), std::string::npos);
  EXPECT_EQ(bytes.find("beforeLinkDir"), std::string::npos);

  auto back = DecodeProjectRuntimeOwnership("/r.json", bytes);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->entries.size(), 2u);
  EXPECT_EQ(back->entries[1].beforeData, Sample().entries[1].beforeData);
  EXPECT_EQ(back->entries[1].beforeMode, 0644u);
  EXPECT_FALSE(back->entries[0].installedExists);
  EXPECT_EQ(back->createdDirs, Sample().createdDirs);
  // Encoding the decoded record must give the same bytes, so reading and saving a record does not
  // alter it.
  EXPECT_EQ(EncodeProjectRuntimeOwnership(*back), bytes);

  // An empty file before-image reads back as empty content.
  auto r = Sample();
  // Empty data is left out of the JSON, so beforeExists has to tell an empty file from one that
  // was absent.
  r.entries[1].beforeData.clear();
  auto again = DecodeProjectRuntimeOwnership("/r.json", EncodeProjectRuntimeOwnership(r));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->entries[1].beforeData, "");
  EXPECT_TRUE(again->entries[1].beforeExists);
}

TEST(ProjectRuntimeRecord, RefusesBadDocuments) {
  // Here want is a prefix, since the parser's own details may follow it. A document without a
  // version is read as version 0 and refused on that ground.
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"{\"version\":2,\"projectDir\":\"/p\"}", "project runtime ownership: unsupported version 2"},
      {"{\"projectDir\":\"/p\"}", "project runtime ownership: unsupported version 0"},
      {"{\"version\":1,", "project runtime ownership: parse /r.json: json:"},
      {"{\"version\":\"1\"}", "project runtime ownership: parse /r.json: json:"},
      {"{\"version\":1,\"entries\":[{\"path\":\"a\",\"beforeData\":\"!!\"}]}",
       "project runtime ownership: parse /r.json: illegal base64"},
  };
  for (const auto& c : cases) {
    auto r = DecodeProjectRuntimeOwnership("/r.json", c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << c.doc;
  }
  // Unknown members are ignored.
  EXPECT_TRUE(DecodeProjectRuntimeOwnership("/r.json", "{\"version\":1,\"extra\":[1]}").ok());
}

TEST(ProjectRuntimeRecord, EntryValidation) {
  // The plainest valid entry: nothing at the path before and nothing installed. The cases below
  // change just enough of it to break a single rule.
  auto base = [] {
    ProjectRuntimeOwnershipEntry e;
    e.path = "a";
    return e;
  };
  struct Case {
    ProjectRuntimeOwnershipEntry e;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto e = base();
    cases.push_back({e, ""});
  }
  {
    auto e = base();
    // The installed flag and the fingerprint go together: the flag without a fingerprint is
    // refused here, and a fingerprint without the flag in the next case.
    e.installedExists = true;
    cases.push_back({e, "project runtime ownership: entry \"a\" is missing installed fingerprint"});
  }
  {
    auto e = base();
    e.installedFingerprint = "ff";
    cases.push_back(
        {e, "project runtime ownership: entry \"a\" has unexpected installed fingerprint"});
  }
  {
    auto e = base();
    e.beforeExists = true;
    // A folder cannot be a before-image; the kinds used elsewhere in these entries are file and
    // symlink.
    e.beforeKind = "dir";
    cases.push_back(
        {e, "project runtime ownership: entry \"a\" has unsupported preimage kind \"dir\""});
  }
  {
    auto e = base();
    e.beforeExists = true;
    e.beforeKind = "file";
    // The folder-link flag makes sense for symlinks alone, so a file entry that carries it is
    // refused.
    e.beforeLinkDir = true;
    cases.push_back({e, "project runtime ownership: entry \"a\" has unexpected file link"});
  }
  {
    auto e = base();
    e.beforeExists = true;
    // A symlink before-image without a target could not be recreated, so it is malformed.
    e.beforeKind = "symlink";
    cases.push_back({e, "project runtime ownership: entry \"a\" has malformed symlink preimage"});
  }
  {
    auto e = base();
    // With beforeExists false, the other before fields must be unset, and a mode on its own is
    // enough for refusal.
    e.beforeMode = 0644;
    cases.push_back({e, "project runtime ownership: entry \"a\" has unexpected preimage data"});
  }
  for (const auto& c : cases) {
    Status err = ValidateProjectRuntimeOwnershipEntry(c.e);
    // An empty want marks an entry that must pass.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err) << c.want;
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST(ProjectRuntimeRecord, PlaceFollowsLinksAndRefusesUnsafeNames) {
  ScopedHome home;
  TempDir tmp;
  std::string project = tmp.path() + "/proj";
  ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(project.c_str(), (tmp.path() + "/alias").c_str()), 0);

  auto a = ProjectRuntimeOwnershipPath(project, "zv-demo");
  // The same project reached through a link and with a trailing slash must lead to the same
  // record, or a second record would appear for one project.
  auto b = ProjectRuntimeOwnershipPath(tmp.path() + "/alias/", "zv-demo");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  std::string prefix = home.zolvane_home() + "/runtime-ownership/";
  ASSERT_EQ(a->substr(0, prefix.size()), prefix);
  // Below the prefix comes a 32-character folder name for the project, then the kit name and the
  // record file.
  EXPECT_EQ(a->substr(prefix.size() + 32), "/zv-demo/record.json");

  // The kit name becomes a single folder name, so separators of both styles, the parent reference
  // and blank names are refused.
  for (std::string bad : {"", "..", "a/b", "a\\b", "  "}) {
    auto r = ProjectRuntimeOwnershipDir(project, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message().rfind("project runtime ownership: unsafe kit name ", 0), 0u);
  }
  // A missing project hashes its path as typed.
  auto missing = ProjectRuntimeOwnershipDir(tmp.path() + "/gone", "zv-demo");
  EXPECT_TRUE(missing.ok());
}

TEST(ProjectRuntimeRecord, RemovesEmptyParentsUntilOneHoldsAnotherRecord) {
  TempDir tmp;
  std::string base = tmp.path() + "/runtime-ownership/hash";
  // This record keeps the hash folder non-empty, so the first call may remove zv-demo but must
  // stop there.
  WriteFile(base + "/zv-other/record.json", "{}");
  ASSERT_EQ(::mkdir((base + "/zv-demo").c_str(), 0700), 0);
  RemoveEmptyRuntimeOwnershipParents(base + "/zv-demo");
  struct stat st {};
  EXPECT_NE(::lstat((base + "/zv-demo").c_str(), &st), 0);
  EXPECT_EQ(::lstat(base.c_str(), &st), 0);

  ::unlink((base + "/zv-other/record.json").c_str());
  // Now nothing is left, so the climb goes through zv-other, hash and runtime-ownership. It stops
  // there, and the temporary directory survives although it is empty too.
  RemoveEmptyRuntimeOwnershipParents(base + "/zv-other");
  EXPECT_NE(::lstat((tmp.path() + "/runtime-ownership").c_str(), &st), 0);
  EXPECT_EQ(::lstat(tmp.path().c_str(), &st), 0);
}

TEST(ProjectRuntimeRecord, ReadsPathStatesThroughRoot) {
  TempDir tmp;
  WriteFile(tmp.path() + "/f", "hi");
  ::chmod((tmp.path() + "/f").c_str(), 0640);
  ASSERT_EQ(::mkdir((tmp.path() + "/d").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("d", (tmp.path() + "/l").c_str()), 0);
  auto root = fsutil::Root::Open(tmp.path());
  ASSERT_TRUE(root.ok());

  auto f = ReadRuntimePathStateRoot(*root, "f");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->exists);
  EXPECT_EQ(f->state, (ProjectRuntimePathState{"file", 0640, "hi", "", false}));
  auto d = ReadRuntimePathStateRoot(*root, "d");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->state.kind, "dir");
  // A folder's mode carries its type flag, while the regular file above has bare permission bits.
  EXPECT_EQ(d->state.mode, kModeDir | 0750);
  auto l = ReadRuntimePathStateRoot(*root, "l");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->state.kind, "symlink");
  EXPECT_EQ(l->state.link, "d");
  // The read does not set linkDir although the target is a folder; RestoredLinkIsDir below works
  // that out when needed.
  EXPECT_FALSE(l->state.linkDir);
  // A missing path is a successful read with exists set to false, not an error.
  auto none = ReadRuntimePathStateRoot(*root, "nope");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->exists);

  ProjectRuntimeOwnershipEntry e;
  e.beforeLink = "d";
  EXPECT_TRUE(RestoredLinkIsDir(tmp.path() + "/l", e));
  // The link on disk still points to d, so the false result shows that the recorded target
  // decides. Relative targets are resolved from the folder that holds the link.
  e.beforeLink = "f";
  EXPECT_FALSE(RestoredLinkIsDir(tmp.path() + "/l", e));
  // A recorded folder flag wins, even though the target f is a regular file.
  e.beforeLinkDir = true;
  EXPECT_TRUE(RestoredLinkIsDir(tmp.path() + "/l", e));
}

TEST(ProjectRuntimeRecord, PathRules) {
  // The path is judged after it is cleaned: a/../b becomes b and stays inside, while a/../../b
  // becomes ../b and leaves the root.
  EXPECT_TRUE(SafeRuntimeRelPath("a/../b"));
  for (std::string bad : {"a/../../b", ".", "..", "", "/abs"})
    EXPECT_FALSE(SafeRuntimeRelPath(bad));
  // The depth is the number of separators, here two, and a backslash counts like a slash.
  EXPECT_EQ(PathDepth(".claude/plugins/cache"), 2);
  EXPECT_EQ(PathDepth(".claude\\plugins"), 1);
  EXPECT_EQ(RuntimeOwnedRelKey(".Claude/Settings.json"), ".claude/settings.json");

  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp.path() + "/elsewhere").c_str(), 0755), 0);
  // Components that do not exist yet are accepted, since the path may be about to be created.
  EXPECT_FALSE(EnsureProjectRuntimePathSafe(tmp.path(), tmp.path() + "/.claude/settings.json"));
  ASSERT_EQ(::symlink("elsewhere", (tmp.path() + "/.claude").c_str()), 0);
  Status err = EnsureProjectRuntimePathSafe(tmp.path(), tmp.path() + "/.claude/settings.json");
  ASSERT_TRUE(err);
  // The message names the linked component, .claude, and not the full path that was asked about.
  EXPECT_EQ(err.Message(),
            "project runtime ownership: symlinked project runtime path is not allowed: " +
                tmp.path() + "/.claude");
  // The project folder itself is refused too: a runtime path has to lie strictly below it.
  err = EnsureProjectRuntimePathSafe(tmp.path(), tmp.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "project runtime ownership: path escapes project " + tmp.path());
}

}  // namespace
}  // namespace zv::claude_code
