/*
 * Checks that a verified archive is written as a new private file, or refused without disturbing
 * what is already there, and that the download command rejects bad setups. WriteVerifiedArchive is
 * called directly on real temporary folders, and its returned Error tests true on failure. Two
 * tests install a callback through CommitStepHook to change the folder between commit steps, which
 * makes races repeatable. The command test runs in process against a local release host and looks
 * at the exit code, the message and the requests made.
 */
#include "commands/bootstrapcmd/bootstrapcmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/io/writer.h"
#include "support/dirlist.h"
#include "support/release_standin.h"
#include "support/testenv.h"

namespace zv::bootstrapcmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::ListNames;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Clears the hook on scope exit, even when an ASSERT returns early. The installed lambdas capture
// test locals by reference, so a leftover hook would reach into a finished test.
struct HookReset {
  ~HookReset() { CommitStepHook() = nullptr; }
};

TEST(WriteVerifiedArchive, WritesANewPrivateFileAndLeavesNoTemporary) {
  TempDir dir;
  ASSERT_FALSE(WriteVerifiedArchive(dir.Join("zv.tar.gz"), "verified bytes"));
  EXPECT_EQ(ReadFile(dir.Join("zv.tar.gz")), "verified bytes");
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("zv.tar.gz").c_str(), &st), 0);
  // The file must be readable and writable by its owner alone. A link count of 1 shows that no
  // second name, such as the temporary one, still points to it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(ListNames(dir.path()), (std::vector<std::string>{"zv.tar.gz"}));

  // The same again: refused, the first file kept.
  Error again = WriteVerifiedArchive(dir.Join("zv.tar.gz"), "other");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "output already exists (----------)");
  EXPECT_EQ(ReadFile(dir.Join("zv.tar.gz")), "verified bytes");
}

TEST(WriteVerifiedArchive, RefusesAnythingAtTheOutputAndALinkedParent) {
  TempDir dir;
  fs::create_directories(dir.Join("folder"));
  WriteFile(dir.Join("target"), "theirs");
  fs::create_symlink(dir.Join("target"), dir.Join("link"));
  fs::create_directories(dir.Join("real"));
  fs::create_directory_symlink(dir.Join("real"), dir.Join("linked-parent"));
  struct Case {
    std::string output;
    // The text in brackets starts with the kind of thing found: "-" for a file, "d" for a folder,
    // "L" for a symlink. The remaining places stay dashes; they don't show permissions.
    std::string message;
  } cases[] = {
      {dir.Join("target"), "output already exists (----------)"},
      {dir.Join("folder"), "output already exists (d---------)"},
      {dir.Join("link"), "output already exists (L---------)"},
      {dir.Join("linked-parent/zv.tar.gz"), "output parent must be a real directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Error e = WriteVerifiedArchive(c.output, "bytes");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.message);
  }
  // Refusals must have no side effects: the link still stands, its target keeps its content, and
  // nothing was written through the linked parent into "real".
  EXPECT_EQ(ReadFile(dir.Join("target")), "theirs");
  EXPECT_TRUE(fs::is_symlink(dir.Join("link")));
  EXPECT_EQ(ListNames(dir.path()),
            (std::vector<std::string>{"folder", "link", "linked-parent", "real", "target"}));
  EXPECT_TRUE(ListNames(dir.Join("real")).empty());
  // A missing parent is an error too; it isn't created. Just the failure is checked here, not its
  // wording.
  EXPECT_TRUE(WriteVerifiedArchive(dir.Join("missing/zv.tar.gz"), "bytes"));
}

TEST(WriteVerifiedArchive, AParentSwappedDuringTheCommitLeavesNothing) {
  HookReset reset;
  TempDir dir;
  fs::create_directories(dir.Join("out"));
  // Once the final name is linked, the parent is renamed away and a fresh folder takes its path.
  // The commit must notice that the path now leads to a different directory.
  CommitStepHook() = [&](std::string_view step) {
    if (step != "linked") return;
    fs::rename(dir.Join("out"), dir.Join("moved"));
    fs::create_directories(dir.Join("out"));
  };
  Error e = WriteVerifiedArchive(dir.Join("out/zv.tar.gz"), "bytes");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "output parent changed during commit");
  // Neither the final name nor the temporary survives, in either folder.
  EXPECT_TRUE(ListNames(dir.Join("out")).empty());
  // The cleanup has to reach the renamed folder, although the path it was given no longer leads
  // there.
  EXPECT_TRUE(ListNames(dir.Join("moved")).empty());
}

TEST(WriteVerifiedArchive, AFinalNameReplacedBeforeSuccessIsLeftToItsOwner) {
  HookReset reset;
  TempDir dir;
  // Swaps the file at the last moment, after the temporary name is gone. The output name still
  // exists then, so checking for existence alone would report success for someone else's bytes.
  CommitStepHook() = [&](std::string_view step) {
    if (step != "temporary removed") return;
    fs::remove(dir.Join("zv.tar.gz"));
    WriteFile(dir.Join("zv.tar.gz"), "someone else's");
  };
  Error e = WriteVerifiedArchive(dir.Join("zv.tar.gz"), "bytes");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "committed archive changed before success");
  // On this failure the output must not be deleted, because it now belongs to whoever replaced it.
  EXPECT_EQ(ReadFile(dir.Join("zv.tar.gz")), "someone else's");
  EXPECT_EQ(ListNames(dir.path()), (std::vector<std::string>{"zv.tar.gz"}));
}

struct Ran {
  Error err;
  std::string out;
  int code() const { return err ? errors::ExitCodeFor(err) : 0; }
};

// Runs a freshly built command in process with its own writers, so no flags or output carry over
// between calls. The error text is captured to keep it off the test's own stderr, but it isn't
// returned.
Ran RunCmd(std::vector<std::string> args) {
  auto cmd = NewCmd("1.0.0");
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->SetArgs(std::move(args));
  Ran r;
  r.err = cmd->ExecuteC().err;
  r.out = out.str();
  return r;
}

TEST(BootstrapDownload, RefusesABlankOutputAndABuildWithoutEmbeddedKeys) {
  zv::testing::ReleaseStandin host;  // an environment key is set: never trusted here
  host.Publish("1.1.0", "stable", "archive");
  TempDir dir;
  // An output of spaces counts as missing and exits 2 as a usage error. The request count of 0
  // shows it is refused before the host is contacted.
  Ran blank = RunCmd({"--output", "  ", "--registry-url", host.url()});
  EXPECT_EQ(blank.code(), 2);
  EXPECT_EQ(blank.err.Message(), "bootstrap-download: --output is required");
  EXPECT_EQ(host.RequestCount(), 0u);

  // The arguments are valid here, so the failure is exit 1 rather than 2, and no output file or
  // temporary may be left behind.
  Ran keyless = RunCmd({"--output", dir.Join("zv"), "--registry-url", host.url()});
  EXPECT_EQ(keyless.code(), 1);
  EXPECT_EQ(keyless.err.Message(),
            "bootstrap-download: no embedded release public keys are available");
  EXPECT_TRUE(ListNames(dir.path()).empty());
}

}  // namespace
}  // namespace zv::bootstrapcmd
