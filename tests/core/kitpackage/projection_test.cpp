/*
 * Pins how an emitted package tree is rearranged: where its skills land at run time, which paths
 * are refused, how folders are copied or moved with normalized modes, and how hook files and build
 * records are tidied. Tests that touch the disk lay out a small tree in their own TempDir, run one
 * step and read bytes and permission bits back. An Error is true when it holds a failure, so
 * EXPECT_FALSE around a call means the call succeeded. Many messages are compared word for word,
 * so rewording one breaks a test here.
 */
#include "core/kitpackage/projection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "core/kitpackage/store.h"
#include "support/testenv.h"

namespace zv::kitpackage {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Uses lstat, so a dangling symlink still counts as present. A failed lookup for another reason
// also reads as absent.
bool Exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A missing path
// fails the test but does not stop it, and the zeroed struct then yields 0.
uint32_t Perm(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// An explicit name wins and keeps its zv- prefix, while a name taken from the folder loses it.
// Deeper parts are cut, so skills/report-writer/scripts/ still gives skills/report-writer/.
// Stripping skills/zv-/ would leave an empty name, so that path stays whole.
TEST(PackageProjectionTest, RuntimeSkillPaths) {
  struct Case {
    std::string name, path, want;
  } cases[] = {
      {"", "skills/zv-report-writer/", "skills/report-writer/"},
      {"zv-report-writer", "skills/report-writer/", "skills/zv-report-writer/"},
      {"", "skills/report-writer/scripts/", "skills/report-writer/"},
      {"", "zv-tools/", "skills/tools/"},
      {"", "/", "/"},
      {"", "skills/zv-/", "skills/zv-/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PackageRuntimeSkillPath(c.name, c.path), c.want) << c.name << " " << c.path;
}

TEST(PackageProjectionTest, CollidingRuntimeSkillPathsAreRefused) {
  // The third entry is a file inside the first entry's folder, so it is no second claim on
  // skills/a/.
  EXPECT_FALSE(CheckRuntimeSkillCollisions(
      {{"", "skills/zv-a/"}, {"", "skills/b/"}, {"", "skills/zv-a/SKILL.md"}}));
  // The first path projects to skills/review/, which differs from skills/Review/ only in case.
  // That is still a collision, since the two would be one folder on a file system that ignores
  // case. The message quotes the later entry's spelling.
  Error err = CheckRuntimeSkillCollisions({{"", "skills/zv-review/"}, {"", "skills/Review/"}});
  EXPECT_EQ(err.Message(),
            "package skills \"skills/zv-review/\" and \"skills/Review/\" both project to runtime path "
            "\"skills/Review/\"; rename one of them");
  // A folder at the kit root projects below skills/ too, so both entries claim skills/x/.
  EXPECT_TRUE(CheckRuntimeSkillCollisions({{"", "skills/zv-x/"}, {"", "zv-x/"}}));
}

// Skill entries come from an outside package and decide where projection
// copies from and to: only folders inside the kit, projected to one folder
// directly below skills/, pass.
TEST(PackageProjectionTest, SkillPathsStayInsideTheKit) {
  struct Case {
    std::string name, path;
    bool ok;
  };
  // Both the name and the path are checked, because either can steer the result. A name of "."
  // would project onto skills/ itself, and a backslash is refused even though POSIX treats it as
  // an ordinary character.
  const std::vector<Case> cases = {
      {"", "skills/zv-report-writer/", true},
      {"zv-report-writer", "skills/report-writer/", true},
      {"", "skills/report-writer/scripts/", true},
      {"", "zv-tools/", true},
      {"", "/", true},                        // the kit root: nothing moves
      {"", "skills/guard/SKILL.md", true},    // a file entry is left alone
      {"../escape", "skills/guard/", false},  // "skills/../escape" leaves skills/
      {"../../../../escape", "skills/guard/", false},
      {"a/b", "skills/guard/", false},
      {"..", "skills/guard/", false},
      {".", "skills/guard/", false},
      {"a\\b", "skills/guard/", false},
      {"", "../outside/", false},
      {"", "skills/../../outside/", false},
      {"", "/etc/", false},
      {"", "./", false},
      {"", "skills\\guard/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " | " + c.path);
    Error err = CheckRuntimeSkillPaths({{c.name, c.path}});
    EXPECT_EQ(!err, c.ok) << err.Message();
  }
  // The runtime path is shown after normalizing: skills/../escape/ becomes escape/. A source path
  // that itself leaves the kit gets the other message, which has no runtime path to show.
  EXPECT_EQ(CheckRuntimeSkillPaths({{"../escape", "skills/guard/"}}).Message(),
            "package skill \"skills/guard/\" (\"../escape\") projects to unsafe runtime path "
            "\"escape/\"");
  EXPECT_EQ(CheckRuntimeSkillPaths({{"", "../outside/"}}).Message(),
            "package skill \"../outside/\" names a folder outside the kit");
}

// One execute bit, whoever it belongs to, is enough for 0755; without any, the file becomes 0600.
// For example 0644 | 0010 is 0654 and gives 0755, while 0666 loses its group and other access.
TEST(PackageProjectionTest, FileModes) {
  EXPECT_EQ(NormalizedFileMode(0644), 0600u);
  EXPECT_EQ(NormalizedFileMode(0666), 0600u);
  for (uint32_t x : {0100u, 0010u, 0001u}) EXPECT_EQ(NormalizedFileMode(0644 | x), 0755u);
}

TEST(PackageProjectionTest, CopyDirContents) {
  TempDir t;
  WriteFile(t.Join("src/a/run.sh"), "#!/bin/sh\n");
  chmod(t.Join("src/a/run.sh").c_str(), 0750);
  WriteFile(t.Join("src/b.txt"), "b");
  WriteFile(t.Join("dst/keep.txt"), "keep");
  // Longer than the new content on purpose: a copy that overwrote without truncating would leave
  // the tail of the old text after "b".
  WriteFile(t.Join("dst/b.txt"), "old content that is longer");
  ASSERT_FALSE(CopyDirContents(t.Join("src"), t.Join("dst")));
  EXPECT_EQ(ReadFile(t.Join("dst/b.txt")), "b");
  EXPECT_EQ(ReadFile(t.Join("dst/keep.txt")), "keep");
  EXPECT_EQ(Perm(t.Join("dst/a/run.sh")), 0755u);
  EXPECT_EQ(Perm(t.Join("dst/b.txt")), 0600u);
  // Folders do not follow the file rule; the one created here ends up 0750, not 0755.
  EXPECT_EQ(Perm(t.Join("dst/a")), 0750u);

  // An empty source succeeds without creating the target, while a missing source is an error.
  ASSERT_EQ(mkdir(t.Join("empty").c_str(), 0755), 0);
  ASSERT_FALSE(CopyDirContents(t.Join("empty"), t.Join("nothing")));
  EXPECT_FALSE(Exists(t.Join("nothing")));
  EXPECT_TRUE(CopyDirContents(t.Join("missing"), t.Join("x")));

  // The link points at a file of the test's own, never a system file: a
  // copy that followed it would overwrite its target.
  WriteFile(t.Join("outside.txt"), "outside");
  ASSERT_EQ(symlink(t.Join("outside.txt").c_str(), t.Join("src/a/link").c_str()), 0);
  Error err = CopyDirContents(t.Join("src"), t.Join("dst2"));
  EXPECT_EQ(err.Message(), "emitted package file " + t.Join("src/a/link") + " is not regular");
  EXPECT_EQ(ReadFile(t.Join("outside.txt")), "outside");
}

// A copy may share its source's file when the mode already fits; the
// package's writes through either name must still leave the other alone,
// and a source whose mode the copy changes keeps its own.
TEST(PackageProjectionTest, CopiesStayIndependentOfTheirSources) {
  TempDir t;
  // This file already has the mode a copy would give it, so it is the one that may be shared.
  // wide.md must go from 0644 to 0600, and changing the mode of a shared file would change the
  // source as well.
  WriteFile(t.Join("src/fit.md"), "fit");
  ASSERT_EQ(chmod(t.Join("src/fit.md").c_str(), 0600), 0);
  WriteFile(t.Join("src/wide.md"), "wide");
  ASSERT_EQ(chmod(t.Join("src/wide.md").c_str(), 0644), 0);
  ASSERT_FALSE(CopyDirContents(t.Join("src"), t.Join("dst")));
  EXPECT_EQ(ReadFile(t.Join("dst/fit.md")), "fit");
  EXPECT_EQ(Perm(t.Join("dst/fit.md")), 0600u);
  EXPECT_EQ(Perm(t.Join("dst/wide.md")), 0600u);
  EXPECT_EQ(Perm(t.Join("src/wide.md")), 0644u);

  // If both names led to one file and the write went through it, src/fit.md would now read
  // "changed copy".
  ASSERT_FALSE(WriteInPlace(t.Join("dst/fit.md"), "changed copy", 0600, true));
  EXPECT_EQ(ReadFile(t.Join("src/fit.md")), "fit");
  // The write above has already set dst/fit.md apart from its source, so a fresh copy is needed to
  // test a write made through the source's name.
  ASSERT_FALSE(CopyDirContents(t.Join("src"), t.Join("dst2")));
  ASSERT_FALSE(WriteInPlace(t.Join("src/fit.md"), "changed source", 0600, true));
  EXPECT_EQ(ReadFile(t.Join("dst2/fit.md")), "fit");
  EXPECT_EQ(ReadFile(t.Join("dst/fit.md")), "changed copy");
}

// Every entry below root: path → "<mode> <bytes>" ("<mode> -> <target>"
// for a link).
std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  // The iterator does not enter linked folders by default, so a link shows up as one entry. The
  // sorted map makes two trees comparable whatever order the folders are read in.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string p = e.path().string();
    std::string rel = e.path().lexically_relative(root).generic_string();
    std::string mode = fmt::format("{:o}", Perm(p));
    // Links are tested first because is_directory and reading would follow them. A link is
    // recorded by its target alone, without a mode.
    if (e.is_symlink())
      out[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
    else
      out[rel] = mode + " " + (e.is_directory() ? "" : ReadFile(p));
  }
  return out;
}

// Moving gives the tree copying and then removing gives, whatever waits at
// the target, and a file with another name elsewhere keeps that name's
// bytes and mode.
TEST(PackageProjectionTest, MoveDirContentsEndsAsCopyThenRemove) {
  TempDir t;
  // Lays the same tree under two roots so that copy and move start alike. The target lacks a/,
  // already has b.txt, and has an empty c/ that the source folder must merge into. A failed ASSERT
  // in here leaves only the lambda, not the test.
  auto lay = [&](const std::string& at) {
    WriteFile(at + "/src/a/run.sh", "#!/bin/sh\n");
    chmod((at + "/src/a/run.sh").c_str(), 0750);
    WriteFile(at + "/src/b.txt", "b");
    WriteFile(at + "/src/c/deep/d.md", "d");
    WriteFile(at + "/src/shared.md", "shared");
    WriteFile(at + "/src/into-link.md", "new");
    WriteFile(at + "/elsewhere/outside.md", "outside");
    WriteFile(at + "/dst/keep.txt", "keep");
    WriteFile(at + "/dst/b.txt", "old content that is longer");
    ASSERT_EQ(::mkdir((at + "/dst/c").c_str(), 0755), 0);
    // A hard link gives the file a second name outside src. The chmod below therefore applies to
    // both names, and a move that set 0600 on the file itself would also change
    // elsewhere/shared.md.
    ASSERT_EQ(::link((at + "/src/shared.md").c_str(), (at + "/elsewhere/shared.md").c_str()), 0);
    ASSERT_EQ(::chmod((at + "/src/shared.md").c_str(), 0644), 0);
  };
  lay(t.Join("copy"));
  lay(t.Join("move"));
  ASSERT_FALSE(CopyDirContents(t.Join("copy/src"), t.Join("copy/dst")));
  ASSERT_FALSE(RemoveAll(t.Join("copy/src")));
  ASSERT_FALSE(MoveDirContents(t.Join("move/src"), t.Join("move/dst")));
  EXPECT_FALSE(Exists(t.Join("move/src")));
  // Compares everything below both roots, including elsewhere/ and the absence of src. The checks
  // after it name expected values directly, as equal trees could both be wrong in the same way.
  EXPECT_EQ(TreeOf(t.Join("move")), TreeOf(t.Join("copy")));
  EXPECT_EQ(Perm(t.Join("move/dst/b.txt")), 0600u);
  EXPECT_EQ(Perm(t.Join("move/dst/a/run.sh")), 0755u);
  EXPECT_EQ(Perm(t.Join("move/elsewhere/shared.md")), 0644u);
  EXPECT_EQ(ReadFile(t.Join("move/elsewhere/shared.md")), "shared");

  // A link or a folder where a file should land is refused as the copy
  // refuses it, and the link's target stays as it was.
  for (const char* how : {"link", "folder"}) {
    SCOPED_TRACE(how);
    // Each case has its own root, so nothing left by the first can affect the second.
    const std::string at = t.Join(std::string("refuse-") + how);
    WriteFile(at + "/src/x.md", "x");
    WriteFile(at + "/outside.md", "outside");
    ASSERT_EQ(::mkdir((at + "/dst").c_str(), 0755), 0);
    if (std::string(how) == "link")
      ASSERT_EQ(::symlink((at + "/outside.md").c_str(), (at + "/dst/x.md").c_str()), 0);
    else
      ASSERT_EQ(::mkdir((at + "/dst/x.md").c_str(), 0755), 0);
    // The copy runs first because it leaves the source in place, so the move then meets the same
    // obstacle with the same paths in its message.
    Error copied = CopyDirContents(at + "/src", at + "/dst");
    Error moved = MoveDirContents(at + "/src", at + "/dst");
    // Needed before comparing messages, since two successes would compare equal too.
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved.Message(), copied.Message());
    EXPECT_EQ(ReadFile(at + "/outside.md"), "outside");
    // A refused move must not lose the file it could not place.
    EXPECT_EQ(ReadFile(at + "/src/x.md"), "x");
  }
}

TEST(PackageProjectionTest, CodexHookPathsAndCanonicalJSON) {
  TempDir t;
  std::string root = t.Join("pkg");
  // The keys are out of order, and the absolute package root appears both inside a longer command
  // and as a whole value, to show that nested strings are rewritten too.
  WriteFile(root + "/review/.codex/hooks.json",
            R"({"z": 1, "hooks": [{"command": ")" + root + R"(/review/hooks/a.sh <x> & y", "n": null}], "a": ")" +
                root + "/review\"}");
  ASSERT_FALSE(NormalizePackagedCodexHookPaths(root, "review"));
  EXPECT_EQ(ReadFile(root + "/review/.codex/hooks.json"),
            "{\n  \"a\": \"review\",\n  \"hooks\": [\n    {\n      \"command\": \"review/hooks/a.sh "
            "\\u003cx\\u003e \\u0026 y\",\n      \"n\": null\n    }\n  ],\n  \"z\": 1\n}\n");
  // A package without a hooks file is no error, but one that does not parse is. Only the start of
  // that message is compared, so the parser's own wording stays free.
  EXPECT_FALSE(NormalizePackagedCodexHookPaths(t.Join("none"), "review"));
  WriteFile(root + "/review/.codex/hooks.json", "{broken");
  EXPECT_EQ(NormalizePackagedCodexHookPaths(root, "review").Message().rfind("parse packaged Codex hooks: ", 0), 0u);
}

TEST(PackageProjectionTest, GrokHookPaths) {
  TempDir t;
  std::string root = t.Join("pkg");
  std::string file = root + "/review/.grok/hooks/review.json";
  WriteFile(file, "{\"cmd\": \"" + root + "/review/hooks/a.sh\", \"win\": \"C:\\\\pkg\\\\x\"}");
  chmod(file.c_str(), 0640);
  // {kit} in the pattern is filled with the kit id, giving .grok/hooks/review.json.
  ASSERT_FALSE(NormalizePackagedHookFile(root, "review", ".grok/hooks/{kit}.json"));
  // Unlike the Codex file, this one is edited as text: spacing, key order and escaped backslashes
  // stay as they were, no newline is added, and the 0640 mode survives.
  EXPECT_EQ(ReadFile(file), "{\"cmd\": \"review/hooks/a.sh\", \"win\": \"C:\\\\pkg\\\\x\"}");
  EXPECT_EQ(Perm(file), 0640u);
}

TEST(PackageProjectionTest, RecordCleanupAndNativeSkills) {
  TempDir t;
  std::string root = t.Join("pkg");
  WriteFile(root + "/.agents/skills/x/SKILL.md", "x");
  WriteFile(root + "/review/.zolvane/native-skill-paths.json", "{}");
  WriteFile(root + "/review/.zolvane/keep.json", "{}");
  WriteFile(root + "/review/codex-ownership.json", "{}");
  // Removes the named records but spares other files beside them, such as keep.json.
  ASSERT_FALSE(CleanupCodexBuildOnlyArtifacts(root, "review"));
  EXPECT_FALSE(Exists(root + "/.agents"));
  EXPECT_FALSE(Exists(root + "/review/codex-ownership.json"));
  EXPECT_FALSE(Exists(root + "/review/.zolvane/native-skill-paths.json"));
  EXPECT_TRUE(Exists(root + "/review/.zolvane/keep.json"));

  WriteFile(root + "/review/.zolvane/adapters/grok/r.json", "{}");
  WriteFile(root + "/review/.zolvane/adapters/cursor/r.json", "{}");
  ASSERT_FALSE(CleanupAdapterPackageArtifacts(root, "review", "grok"));
  EXPECT_FALSE(Exists(root + "/review/.zolvane/adapters/grok"));
  EXPECT_TRUE(Exists(root + "/review/.zolvane/adapters/cursor"));
  // Removing the last adapter's records takes the emptied adapters folder along; .zolvane stays,
  // as it still holds keep.json.
  ASSERT_FALSE(CleanupAdapterPackageArtifacts(root, "review", "cursor"));
  EXPECT_FALSE(Exists(root + "/review/.zolvane/adapters"));
  EXPECT_TRUE(Exists(root + "/review/.zolvane"));

  std::string kit = root + "/review";
  ASSERT_FALSE(MaterializeNativePackageSkills(kit, "cursor"));  // no native skills: nothing
  WriteFile(kit + "/.grok/skills/zv-a/SKILL.md", "a");
  WriteFile(kit + "/.grok/skills/stray.txt", "s");
  // Only folders become skills, so the loose stray.txt is passed over. The zv- prefix is kept at
  // this step.
  ASSERT_FALSE(MaterializeNativePackageSkills(kit, "grok"));
  EXPECT_EQ(ReadFile(kit + "/skills/zv-a/SKILL.md"), "a");
  EXPECT_FALSE(Exists(kit + "/skills/stray.txt"));
  // The link is refused, not followed, and the copy's own message comes back prefixed with the
  // skill it belongs to.
  ASSERT_EQ(symlink("/etc", (kit + "/.grok/skills/zv-a/etc").c_str()), 0);
  EXPECT_EQ(MaterializeNativePackageSkills(kit, "grok").Message(),
            "materialize grok skill \"zv-a\": emitted package file " + kit +
                "/.grok/skills/zv-a/etc is not regular");
}

}  // namespace
}  // namespace zv::kitpackage
