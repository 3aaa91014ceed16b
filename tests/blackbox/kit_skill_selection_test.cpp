// Black-box tests of narrowing an install to some of a kit's skills:
// --skills and --exclude-skills, the selection recorded in the install
// manifest and applied again by the next install, and the refusals that
// leave everything as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "support/pty_session.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::PtySession;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// The folder name, the front matter name and the body all come from one string, so the folder
// found after an install tells which skill was written.
void WriteSkill(const std::string& kits, const std::string& name) {
  WriteFile(kits + "/trio/skills/" + name + "/SKILL.md",
            "---\nname: " + name + "\ndescription: the " + name + " skill\n---\n" + name + ".\n");
}

// Three skills, a, b and c.
void WriteTrio(const std::string& kits, const std::string& extra_skill = "") {
  // These entries give a path and no name key. Their order, a, b, c, is also the order in which
  // the tests expect a recorded selection to be listed.
  std::string yaml =
      "name: trio\nversion: \"1.0.0\"\ndescription: three skills\nexports:\n  skills:\n"
      "    - {path: skills/a/}\n    - {path: skills/b/}\n    - {path: skills/c/}\n";
  // The extra skill goes last, so a, b and c keep their places. With "d" the kit exports 3 + 1 = 4
  // skills, the total_count expected after the kit grows.
  if (!extra_skill.empty()) yaml += "    - {path: skills/" + extra_skill + "/}\n";
  WriteFile(kits + "/trio/kit.yaml", yaml);
  for (const char* n : {"a", "b", "c"}) WriteSkill(kits, n);
  if (!extra_skill.empty()) WriteSkill(kits, extra_skill);
}

// Sorted because directory iteration has no defined order and the callers compare whole vectors.
std::vector<std::string> InstalledSkills(const std::string& proj) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overload a missing skills folder yields the end iterator, so a project
  // without an install gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(proj + "/.claude/skills", ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A manifest without the key, or one that does not decode, gives a default Value, so the caller's
// comparison fails with a readable text and no null pointer is followed.
zv::json::Value Selection(const std::string& proj) {
  auto doc = zv::json::Decode(
      zv::testing::ReadFile(proj + "/.zolvane/adapters/claude-code/trio/.zolvane/install-manifest.json"));
  // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and needs a
  // void function.
  EXPECT_TRUE(doc.ok());
  const zv::json::Value* s = doc.ok() ? doc->Get("skill_selection") : nullptr;
  return s != nullptr ? *s : zv::json::Value();
}

// Snapshot of a folder as path to bytes, taken before and after a run and compared as a whole.
// Folders are entered as "<dir>", so even an empty new folder counts as a change.
std::map<std::string, std::string> Contents(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The lock's file is left out by name, but the folder holding it is still recorded and would
    // show up if a run created it.
    if (it->path().filename() == "kit-lifecycle.lock") continue;
    out[it->path().string()] =
        it->is_regular_file() ? zv::testing::ReadFile(it->path().string()) : "<dir>";
  }
  return out;
}

class KitSkillSelection : public ::testing::Test {
 protected:
  ScopedHome home_;
  TempDir work_;
  // kits_ and proj_ are initialised from work_, so work_ has to stay declared above them.
  std::string kits_ = work_.Join("kits");
  std::string proj_ = work_.Join("proj");

  void SetUp() override {
    WriteTrio(kits_);
    // The runs use this folder as their working directory, so it has to exist before the first
    // command starts.
    fs::create_directories(proj_);
  }
  // Runs the install without a terminal. The extra flags are appended after the common ones, and
  // the working directory makes proj_ the project that receives the files.
  RunResult Install(std::vector<std::string> extra) {
    std::vector<std::string> args = {"kit",     "install",    "trio", "--target", "claude-code",
                                     "--local", "--kits-dir", kits_};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions opts;
    opts.cwd = proj_;
    return RunZv(home_.home(), args, opts);
  }
  // The same command line as Install, returned instead of run, for the tests that start it in a
  // PtySession together with InProject.
  std::vector<std::string> InstallArgs(std::vector<std::string> extra) {
    std::vector<std::string> args = {"kit",     "install",    "trio", "--target", "claude-code",
                                     "--local", "--kits-dir", kits_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  RunOptions InProject() {
    RunOptions opts;
    opts.cwd = proj_;
    return opts;
  }
};

TEST_F(KitSkillSelection, NamedSkillsOnlyAndTheNextInstallKeepsThem) {
  // The list splits into " c", " a ", "" and "c". Spaces are trimmed, the empty piece is dropped
  // and the second c counts once, which leaves a and c, in the kit's order and not as typed.
  RunResult r = Install({"--skills", " c, a ,,c", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto env = zv::json::Decode(r.out);
  ASSERT_TRUE(env.ok()) << r.out;
  const zv::json::Value* data = env->Get("data");
  EXPECT_EQ(data->Get("skillSelectionMode")->as_string(), "include");
  EXPECT_EQ(InstalledSkills(proj_), (std::vector<std::string>{"a", "c"}));
  zv::json::Value sel = Selection(proj_);
  EXPECT_EQ(zv::json::Compact(sel),
            R"({"mode":"include","skills":["a","c"],"selected_count":2,"total_count":3})");

  // The kit gains a skill; an install without filters keeps the choice.
  WriteTrio(kits_, "d");
  // --force is needed because the first install already occupies the destination.
  r = Install({"--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE((r.out + r.err).find("preserved previous selected skill set from install manifest"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(InstalledSkills(proj_), (std::vector<std::string>{"a", "c"}));
  // The total follows the kit from 3 to 4 while the selection stays at 2: the new skill d is
  // counted but not taken up.
  EXPECT_EQ(zv::json::Compact(Selection(proj_)),
            R"({"mode":"include","skills":["a","c"],"selected_count":2,"total_count":4})");
}

TEST_F(KitSkillSelection, ExcludeAndAllAreRecorded) {
  RunResult r = Install({"--exclude-skills", "b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(InstalledSkills(proj_), (std::vector<std::string>{"a", "c"}));
  // In exclude mode too, "skills" holds what was kept, a and c, and not the name given to the
  // flag.
  EXPECT_EQ(zv::json::Compact(Selection(proj_)),
            R"({"mode":"exclude","skills":["a","c"],"selected_count":2,"total_count":3})");

  TempDir other;
  // A second project is needed, since an install without filters would reuse the choice recorded
  // in the first one. Install, InstalledSkills and Selection follow proj_, and the unchanged home
  // shows that the choice does not travel between projects.
  proj_ = other.Join("proj");
  fs::create_directories(proj_);
  r = Install({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(InstalledSkills(proj_), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(zv::json::Compact(Selection(proj_)),
            R"({"mode":"all","skills":["a","b","c"],"selected_count":3,"total_count":3})");
}

TEST_F(KitSkillSelection, RefusedSelectionsWriteNothing) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // "a,nope,zz" has one known skill, and the message lists just the two unknown ones in the order
  // given. Excluding a, b and c leaves 3 - 3 = 0 skills, which is refused too. The form is refused
  // with and without --json, as neither run has a terminal.
  const Case cases[] = {
      {{"--skills", "a", "--exclude-skills", "b"},
       "--skills cannot be combined with --exclude-skills"},
      {{"--skills", "a,nope,zz"}, "unknown skill(s): nope, zz"},
      {{"--exclude-skills", "a,b,c"}, "--exclude-skills selected no skills"},
      {{"--select-skills", "--json"},
       "--select-skills requires an interactive terminal; use --skills or --exclude-skills"},
      {{"--select-skills"},
       "--select-skills requires an interactive terminal; use --skills or --exclude-skills"},
      {{"--select-skills", "--skills", "a"},
       "--select-skills cannot be combined with --skills or --exclude-skills"},
  };
  // Taken once before the loop, so anything a case left behind would also fail the cases after it.
  const auto before_proj = Contents(proj_);
  const auto before_home = Contents(home_.home());
  for (const Case& c : cases) {
    RunResult r = Install(c.flags);
    EXPECT_NE(r.exit_code, 0) << c.message;
    EXPECT_NE((r.err + r.out).find(c.message), std::string::npos) << r.err << r.out;
    EXPECT_EQ(Contents(proj_), before_proj) << c.message;
    EXPECT_EQ(Contents(home_.home()), before_home) << c.message;
  }
}

// The preview names the kit and its destination before anything is
// written; on a terminal it asks, and "n" leaves every file as it was.
TEST_F(KitSkillSelection, ThePreviewAsksOnATerminalAndNoWritesNothing) {
  const auto before_proj = Contents(proj_);
  const auto before_home = Contents(home_.home());
  {
    PtySession s(home_.home(), InstallArgs({}), InProject());
    // The answer is typed after the question has appeared, and the test stops here if it never
    // does.
    ASSERT_TRUE(s.WaitFor("Continue? [y/N]: ")) << s.Seen();
    EXPECT_NE(s.Seen().find("[i] Installing trio to "), std::string::npos) << s.Seen();
    // A carriage return is what the Enter key sends on a terminal.
    s.Type("n\r");
    RunResult r = s.Finish();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("[!] aborted by user"), std::string::npos) << r.out;
  }
  EXPECT_EQ(Contents(proj_), before_proj);
  EXPECT_EQ(Contents(home_.home()), before_home);

  PtySession s(home_.home(), InstallArgs({}), InProject());
  ASSERT_TRUE(s.WaitFor("Continue? [y/N]: ")) << s.Seen();
  // Spaces around the answer and its case do not matter: " YES " counts as yes.
  s.Type(" YES \r");
  RunResult r = s.Finish();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(InstalledSkills(proj_), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(KitSkillSelection, ThePreviewAndCompletionLinesWithoutATerminal) {
  // Plain: the preview line, no question (no one to answer it).
  RunResult r = Install({"--skills", "a"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[i] Installing trio to "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[i] Skills: "), std::string::npos) << r.err;
  // Without a terminal the install goes ahead unasked, although no --yes was given.
  EXPECT_EQ(r.err.find("Continue?"), std::string::npos) << r.err;

  // JSON: one preview line before and one completion line after, on
  // standard error; standard output keeps only the envelope.
  r = Install({"--force", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> statuses;
  std::string destination;
  // Each line is decoded by itself and lines that are not install status objects are skipped,
  // including the empty piece after the last newline. The collected statuses then check both
  // number and order.
  for (const std::string& line : zv::strutil::Split(r.err, "\n")) {
    auto doc = zv::json::Decode(line);
    if (!doc.ok() || !doc->is_object() || doc->GetString("action") != "install") continue;
    EXPECT_EQ(doc->GetString("kit"), "trio");
    // The first status line sets the destination that the later one has to repeat.
    if (destination.empty()) destination = doc->GetString("destination");
    EXPECT_EQ(doc->GetString("destination"), destination);
    statuses.push_back(doc->GetString("status"));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"preview", "complete"})) << r.err;
  EXPECT_FALSE(destination.empty());
  EXPECT_TRUE(zv::json::Decode(r.out).ok()) << r.out;

  // --json --quiet writes neither.
  r = Install({"--force", "--json", "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("\"status\":\"preview\""), std::string::npos) << r.err;
}

// --select-skills is the terminal form's multiple choice: space marks the
// skill under the cursor, enter accepts; leaving the form writes nothing.
TEST_F(KitSkillSelection, TheSkillFormMarksSkillsAndLeavingItWritesNothing) {
  const auto before_proj = Contents(proj_);
  {
    PtySession s(home_.home(), InstallArgs({"--select-skills"}), InProject());
    ASSERT_TRUE(s.WaitFor("Skills of trio")) << s.Seen();
    // Byte 3 is what Ctrl-C sends.
    s.Type("\x03");
    RunResult r = s.Finish();
    EXPECT_NE(r.exit_code, 0) << r.out;
  }
  EXPECT_EQ(Contents(proj_), before_proj);

  // --yes answers the confirmation in advance, as nothing more is typed once the form is accepted.
  PtySession s(home_.home(), InstallArgs({"--select-skills", "--yes"}), InProject());
  ASSERT_TRUE(s.WaitFor("Skills of trio")) << s.Seen();
  // The key hint is awaited as well, so that no key is sent before the form has drawn it.
  ASSERT_TRUE(s.WaitFor("space toggle")) << s.Seen();
  s.Type(" ");  // a
  // Seeing the mark proves that the first key was handled before the next ones are sent.
  ASSERT_TRUE(s.WaitFor("[x] ")) << s.Seen();
  s.Type("\x1b[B\x1b[B \r");  // down twice to c, mark it, accept
  RunResult r = s.Finish();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(InstalledSkills(proj_), (std::vector<std::string>{"a", "c"}));
  // A choice made in the form is recorded in the same way as one made with --skills.
  EXPECT_EQ(zv::json::Compact(Selection(proj_)),
            R"({"mode":"include","skills":["a","c"],"selected_count":2,"total_count":3})");
}

}  // namespace
