/*
 * Checks what is done with the results of a run: its text is escaped and redacted, and its files
 * are copied to a directory the user names. The text tests feed raw bytes to the escaping
 * functions and to the redactors that are built from environment values or from the home folder.
 * The copy tests fill one temporary folder as the run's output and use a second one as the user's
 * side, where the result, any leftover staging folder and the far end of a hard link can all be
 * looked at. A refused copy must leave no trace on that side.
 */
#include "core/execbroker/outputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/core.h>

#include "core/execbroker/execbroker.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::execbroker {
namespace {

namespace fs = std::filesystem;

TEST(OutputTextTest, NeutralizeEscapesControlAndBidiCharacters) {
  EXPECT_EQ(Neutralize("\x1b[31mred\x1b[0m\tok\n"), "\\u001b[31mred\\u001b[0m\tok\n");
  EXPECT_EQ(Neutralize("a\rb\x7f"), "a\\u000db\\u007f");
  EXPECT_EQ(Neutralize("x\xE2\x80\xAEy\xE2\x81\xA6z\xC2\x85"), "x\\u202ey\\u2066z\\u0085");
  EXPECT_EQ(Neutralize("plain caf\xC3\xA9 \xE2\x80\x94 text"), "plain caf\xC3\xA9 \xE2\x80\x94 text");
  // The null redactor means that the text is only escaped. The two invalid bytes in a row become
  // one replacement character, EF BF BD.
  EXPECT_EQ(RedactOutput("bad \xff\xfe byte\x07", nullptr), "bad \xEF\xBF\xBD byte\\u0007");
  EXPECT_EQ(NeutralizeAll({"a\x1b", "\xff"}), (std::vector<std::string>{"a\\u001b", "\xEF\xBF\xBD"}));
}

TEST(OutputTextTest, EnvValuesLongestFirstAndShortOnesNever) {
  // SHORT is a prefix of LONG. Replacing it first would leave "[redacted:env:SHORT]12" and show
  // the end of the longer value. Values count from 8 characters on; the 7 of TINY stay in the
  // text.
  const Redactor r = WithEnvValues(nullptr, {{"LONG", "abcdefgh12"}, {"SHORT", "abcdefgh"}, {"TINY", "abcdefg"}});
  EXPECT_EQ(r("abcdefgh12 abcdefgh abcdefg"), "[redacted:env:LONG] [redacted:env:SHORT] abcdefg");
  // Without an inner redactor and without a value that is long enough there is nothing to do, and
  // the result is an empty function. A caller has to test for that before calling it.
  EXPECT_EQ(WithEnvValues(nullptr, {{"TINY", "1234567"}}), nullptr);
  // The given redactor still runs: its dot is in the result next to the replaced value.
  const Redactor chained = WithEnvValues([](std::string_view t) { return std::string(t) + "."; }, {{"V", "value-123"}});
  EXPECT_EQ(chained("value-123"), "[redacted:env:V].");
}

TEST(OutputTextTest, TheHomeRedactorStrikesTokensAndIsUnavailableWithABrokenManifest) {
  zv::testing::TempDir home;
  auto r = NewRedactor(home.path());
  ASSERT_TRUE(r.has_value());
  const std::string token = "ghp_" + std::string(36, 'a');
  EXPECT_EQ((*r)("token " + token).find(token), std::string::npos);
  fs::create_directories(home.Join("diagnostics"));
  // A plain file stands where a folder is expected. NewRedactor then returns no value, so a caller
  // cannot go on with a redactor that lacks the manifests. Before the folder existed at all, the
  // first call worked.
  zv::testing::WriteFile(home.Join("diagnostics/manifests"), "not a folder");
  EXPECT_FALSE(NewRedactor(home.path()).has_value());
}

// NeutralizeAudit works on a copy. AbsPath keeps its raw bytes there, so it still names the real
// file, while the relative path, dependencies, message and evidence are escaped.
TEST(OutputTextTest, AuditCopiesAreNeutralizedAndTheOriginalKept) {
  scriptaudit::Report rep;
  rep.Roots = {"/abs"};
  scriptaudit::Script s;
  s.RelPath = "a\x1b.sh";
  s.AbsPath = "/abs/a\x1b.sh";
  s.Dependencies = {"d\r"};
  s.Findings = {{"net", "risky", "m\xE2\x80\xAE", 3, "e\x07"}};
  rep.Scripts = {s};
  const scriptaudit::Report out = NeutralizeAudit(rep);
  EXPECT_EQ(out.Scripts[0].RelPath, "a\\u001b.sh");
  EXPECT_EQ(out.Scripts[0].AbsPath, "/abs/a\x1b.sh");
  EXPECT_EQ(out.Scripts[0].Dependencies[0], "d\\u000d");
  EXPECT_EQ(out.Scripts[0].Findings[0].Message, "m\\u202e");
  EXPECT_EQ(out.Scripts[0].Findings[0].Evidence, "e\\u0007");
  EXPECT_EQ(rep.Scripts[0].RelPath, "a\x1b.sh");
}

// run_ plays the folder a run has written to, and user_ holds the destination. Dest is only a
// path: it does not exist until CopyOutputs publishes it.
class CopyOutputsTest : public ::testing::Test {
 protected:
  zv::testing::TempDir run_;
  zv::testing::TempDir user_;
  std::string Out() { return run_.path(); }
  std::string Dest() { return user_.Join("result"); }
  // Finds staging folders next to the destination by the marker in their names. An empty list
  // means that a copy cleaned up after itself, whether it succeeded or not.
  std::vector<std::string> Stages() {
    std::vector<std::string> out;
    for (const std::string& n : zv::testing::ListNames(user_.path()))
      if (n.find(".zv-stage-") != std::string::npos) out.push_back(n);
    return out;
  }
};

TEST_F(CopyOutputsTest, OutputDirectoryChecks) {
  zv::testing::WriteFile(user_.Join("file"), "x");
  fs::create_directories(user_.Join("full"));
  zv::testing::WriteFile(user_.Join("full/a"), "x");
  fs::create_directories(user_.Join("empty"));
  // The link points to an empty directory, which would pass if links were followed. Its refusal
  // shows that the path itself is examined.
  ASSERT_EQ(::symlink(user_.Join("empty").c_str(), user_.Join("link").c_str()), 0);
  struct Case {
    std::string path;
    std::string message;  // empty: passes
  };
  // An empty path means that no output directory was asked for, and it passes. A path that does
  // not exist yet passes as long as its parent is a directory.
  const std::vector<Case> cases = {
      {"", ""},
      {"out", R"(exec.request_denied: the output directory "out" must be absolute)"},
      {user_.Join("new"), ""},
      {user_.Join("empty"), ""},
      {user_.Join("file/new"), fmt::format(R"(exec.request_denied: the parent of output directory "{}" is not a directory)", user_.Join("file/new"))},
      {user_.Join("file"), fmt::format(R"(exec.request_denied: the output path "{}" is not a directory (links are refused))", user_.Join("file"))},
      {user_.Join("link"), fmt::format(R"(exec.request_denied: the output path "{}" is not a directory (links are refused))", user_.Join("link"))},
      {user_.Join("full"), fmt::format(R"(exec.request_denied: the output directory "{}" is not empty)", user_.Join("full"))},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckOutputDir(c.path).Message(), c.message) << c.path;
}

TEST_F(CopyOutputsTest, CopiesRegularFilesSkipsLinksAndPublishesOnce) {
  fs::create_directories(run_.Join("sub/deeper"));
  zv::testing::WriteFile(run_.Join("a.txt"), "alpha");
  zv::testing::WriteFile(run_.Join("sub/deeper/b.bin"), "");
  // The link and the pipe are not regular files. They are listed as skipped and do not make the
  // copy fail.
  ASSERT_EQ(::symlink("/etc/passwd", run_.Join("sub/leak").c_str()), 0);
  ASSERT_EQ(::mkfifo(run_.Join("pipe").c_str(), 0600), 0);
  CopiedOutputs res = CopyOutputs(Out(), Dest(), kOutputBudget);
  ASSERT_FALSE(res.err) << res.err.Message();
  // Directories are not reported as files, but a file of zero bytes is. Names are relative to the
  // run folder and come in sorted order, as do the skipped ones.
  ASSERT_EQ(res.files.size(), 2u);
  EXPECT_EQ(res.files[0].Name, "a.txt");
  EXPECT_EQ(res.files[0].Size, 5);
  EXPECT_EQ(res.files[0].SHA256, "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8");
  EXPECT_EQ(res.files[1].Name, "sub/deeper/b.bin");
  EXPECT_EQ(res.skipped, (std::vector<std::string>{"pipe", "sub/leak"}));
  EXPECT_EQ(zv::testing::ReadFile(Dest() + "/a.txt"), "alpha");
  EXPECT_FALSE(zv::testing::PathExists(Dest() + "/sub/leak"));
  EXPECT_TRUE(Stages().empty());
  // An existing empty folder is replaced; a filled one refuses.
  CopiedOutputs again = CopyOutputs(Out(), Dest(), kOutputBudget);
  EXPECT_EQ(CodeOf(again.err), "exec.request_denied");
}

// The file limit is inclusive: 256 files are copied, and f256 is the 257th.
TEST_F(CopyOutputsTest, LimitsRefuseBeforeAnythingIsCopied) {
  for (int i = 0; i < 256; ++i) zv::testing::WriteFile(run_.Join(fmt::format("f{:03d}", i)), "x");
  CopiedOutputs ok = CopyOutputs(Out(), Dest(), kOutputBudget);
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.files.size(), 256u);
  zv::testing::WriteFile(run_.Join("f256"), "x");
  CopiedOutputs over = CopyOutputs(Out(), user_.Join("second"), kOutputBudget);
  EXPECT_EQ(over.err.Message(), "exec.limit_exceeded: the run wrote more than 256 output files; nothing was copied");
  EXPECT_FALSE(zv::testing::PathExists(user_.Join("second")));
  // The folder now breaks both limits, with 257 files of one byte each against a budget of 100
  // bytes. The byte limit is the one reported; counted file by file, it is passed at the 101st
  // file, well before the 257th.
  CopiedOutputs bytes = CopyOutputs(Out(), user_.Join("third"), 100);
  EXPECT_EQ(bytes.err.Message(), "exec.limit_exceeded: the run wrote more than 100 output bytes; nothing was copied");
  EXPECT_TRUE(Stages().empty());
}

// 1023 directories and one file make exactly 1024 entries, which pass. With a single file in the
// folder, the limit on files plays no part, so one more directory must trigger the limit on
// entries.
TEST_F(CopyOutputsTest, EntryLimitCountsDirectories) {
  for (int i = 0; i < 1023; ++i) fs::create_directory(run_.Join(fmt::format("d{:04d}", i)));
  zv::testing::WriteFile(run_.Join("file"), "x");
  CopiedOutputs ok = CopyOutputs(Out(), Dest(), kOutputBudget);
  ASSERT_FALSE(ok.err) << ok.err.Message();
  fs::create_directory(run_.Join("one-more"));
  CopiedOutputs over = CopyOutputs(Out(), user_.Join("second"), kOutputBudget);
  EXPECT_EQ(over.err.Message(), "exec.limit_exceeded: the run output holds more than 1024 entries; nothing was copied");
}

TEST_F(CopyOutputsTest, AHardLinkedFileRefusesTheCopyAndLeavesNothing) {
  zv::testing::WriteFile(run_.Join("a"), "one");
  zv::testing::WriteFile(run_.Join("b"), "two");
  // Gives b a second name outside the run folder. Both temporary folders have to be on one file
  // system, because a hard link cannot cross to another.
  ASSERT_EQ(::link(run_.Join("b").c_str(), user_.Join("outside").c_str()), 0);
  CopiedOutputs res = CopyOutputs(Out(), Dest(), kOutputBudget);
  EXPECT_EQ(res.err.Message(), R"(exec.snapshot_refused: the run output "b" is linked to another file)");
  // a was fine and sorts before b, yet it must not appear either: one refused file refuses the
  // whole copy.
  EXPECT_FALSE(zv::testing::PathExists(Dest()));
  EXPECT_TRUE(Stages().empty());
}

}  // namespace
}  // namespace zv::execbroker
