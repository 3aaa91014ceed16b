/*
 * Runs RunAtomicInstallUnits on real files in a temporary home and checks that a batch keeps its
 * installs together or puts the runtime back. Unit builds an install from two callbacks: begin
 * opens a transaction over the skills folder and settings file, run writes to both and returns a
 * report. Tests swap or wrap a callback to cause a failure, then compare error text, file tree and
 * open journals. Units append to one settings file, so an install builds on the bytes the one
 * before it left.
 */
#include "install/installtxn/batch.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fsutil/atomic.h"
#include "support/faults.h"
#include "support/filelook.h"
#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Maps relative paths to file bytes, so two snapshots compare with ==. Folders and modes are not
// in the map: an empty folder left by a rollback would go unnoticed here.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = ReadFile(it->path());
  }
  return out;
}

size_t OpenJournals(const std::string& zhome) {
  std::string dir = EmitJournalsDir(zhome);
  // A folder that is gone counts as 0 just like an empty one; without this check
  // directory_iterator would throw.
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Three kits install into one runtime: each writes its own skill folder and
// adds a line to the shared settings file, the way an install run does
// through its own transaction, and reports the settings file's post-image.
class AtomicBatch : public ::testing::Test {
 protected:
  testing::ScopedHome home_;
  std::string rt() const { return home_.home() + "/runtime"; }
  std::string settings() const { return rt() + "/settings.json"; }
  // Kits in the order their run callbacks started. The name goes in before any write or fault, so
  // a failing kit is listed too and an empty list means no install began.
  std::vector<std::string> ran;

  // Seeds both kinds of rollback: k1 already has a skill file whose old text must come back, while
  // k2 and k3 have no folder and must lose theirs. The keep skill belongs to no kit and must not
  // change.
  void SetUp() override {
    WriteFile(settings(), "{}\n");
    WriteFile(rt() + "/skills/keep/SKILL.md", "user skill\n");
    WriteFile(rt() + "/skills/k1/SKILL.md", "older k1\n");
  }

  // The optional fault runs between the skill write and the settings write, so a failing kit
  // leaves a skill file to undo but no settings line. A fault may also just cause a side effect
  // and return an empty Error, after which the install carries on.
  AtomicInstallUnit Unit(const std::string& kit, std::function<Error()> fault = nullptr) {
    AtomicInstallUnit u;
    u.kit = kit;
    u.target = "claude-code";
    u.begin = [this]() {
      return BeginEmitTransaction({.home = home_.zolvane_home(),
                                   .folders = {rt() + "/skills"},
                                   .shared_files = {settings()},
                                   .exact_journals = true});
    };
    u.run = [this, kit, fault]() -> Result<AtomicInstallReport> {
      ran.push_back(kit);
      WriteFile(rt() + "/skills/" + kit + "/SKILL.md", kit + " skill\n");
      // A failing install run has already undone its own single-file
      // writes when it returns; its folder writes are the batch's to undo.
      if (fault) {
        if (Error e = fault()) return e;
      }
      // Appends to what the file holds now, not to the seed: after k1 and k2 it reads {}, k1, k2
      // on three lines, and k2's post-image includes k1's line.
      std::string data = ReadFile(settings()) + kit + "\n";
      if (Error e = fsutil::WriteFileAtomic(settings(), data, 0644)) return e;
      AtomicInstallReport r;
      r.postimages = {PresentImage(settings(), data, 0644)};
      r.receipt_recorded = true;
      r.warnings = {kit + " warned"};
      return r;
    };
    return u;
  }
};

// k1 and k2 have finished their runs when k3 fails, so the batch must undo complete installs as
// well as the half-done one.
TEST_F(AtomicBatch, FailureInTheLastInstallLeavesTheFirstInstallsUndone) {
  auto before = Tree(rt());
  std::vector<AtomicInstallUnit> units;
  units.push_back(Unit("k1"));
  units.push_back(Unit("k2"));
  units.push_back(Unit("k3", [] { return Error::New("emitter exploded"); }));

  auto r = RunAtomicInstallUnits(units);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "atomic install k3/claude-code: emitter exploded");
  EXPECT_EQ(ran, (std::vector<std::string>{"k1", "k2", "k3"}));
  EXPECT_EQ(Tree(rt()), before);
  EXPECT_EQ(OpenJournals(home_.zolvane_home()), 0u);
  for (const auto& u : units) EXPECT_EQ(u.tx, nullptr);
}

TEST_F(AtomicBatch, SuccessKeepsEveryInstallAndRunsDeferredCommitsAfterAllCommitted) {
  std::vector<AtomicInstallUnit> units;
  units.push_back(Unit("k1"));
  units.push_back(Unit("k2"));
  std::vector<std::string> order;
  // Adds a deferred commit to a unit's report. The old run is copied into inner first, since the
  // new callback takes its place and has to call it; units and order can be captured by reference
  // because they outlive the batch call.
  auto wrap = [&](AtomicInstallUnit& u) {
    auto inner = u.run;
    std::string kit = u.kit;
    u.run = [&, inner, kit]() -> Result<AtomicInstallReport> {
      auto r = inner();
      if (!r.ok()) return r;
      r.value().deferred_commit = [&, kit]() {
        // Every transaction of the batch has committed by now.
        for (const auto& other : units) EXPECT_TRUE(other.tx && other.tx->IsCommitted());
        order.push_back(kit);
        return std::vector<std::string>{kit + " agent models"};
      };
      return r;
    };
  };
  for (auto& u : units) wrap(u);

  auto r = RunAtomicInstallUnits(units);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].warnings, (std::vector<std::string>{"k1 warned", "k1 agent models"}));
  EXPECT_EQ((*r)[1].warnings, (std::vector<std::string>{"k2 warned", "k2 agent models"}));
  EXPECT_EQ(order, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(ReadFile(settings()), "{}\nk1\nk2\n");
  EXPECT_EQ(ReadFile(rt() + "/skills/k2/SKILL.md"), "k2 skill\n");
  EXPECT_EQ(OpenJournals(home_.zolvane_home()), 0u);
}

TEST_F(AtomicBatch, AnUnrecordedReceiptRollsBackWithTheInstallsWarnings) {
  auto before = Tree(rt());
  std::vector<AtomicInstallUnit> units;
  units.push_back(Unit("k1"));
  units.push_back(Unit("k2"));
  auto inner = units[1].run;
  units[1].run = [inner]() -> Result<AtomicInstallReport> {
    auto r = inner();
    // The install itself succeeded and its files are written; the missing receipt alone has to
    // fail the batch. The run's warnings then go into the error, joined by semicolons.
    r.value().receipt_recorded = false;
    r.value().warnings.push_back("receipt store read-only");
    return r;
  };
  auto r = RunAtomicInstallUnits(units);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "atomic install k2/claude-code: destination receipt was not recorded: k2 warned; "
            "receipt store read-only");
  EXPECT_EQ(Tree(rt()), before);
}

TEST_F(AtomicBatch, AJournalThatCannotOpenStopsBeforeAnyInstall) {
  std::vector<AtomicInstallUnit> units;
  units.push_back(Unit("k1"));
  units.push_back(Unit("k2"));
  units[1].begin = []() -> Result<std::unique_ptr<EmitTransaction>> {
    return Error::New("anchor refused");
  };
  auto r = RunAtomicInstallUnits(units);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "atomic install journal 1: anchor refused");
  // Unit 1 fails in begin, yet k1 has not run either: the journals are opened before the first
  // install, so a refusal costs no file changes. The index in the message counts from 0.
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(OpenJournals(home_.zolvane_home()), 0u);
}

TEST_F(AtomicBatch, APostimageOutsideTheJournalsRollsBack) {
  auto before = Tree(rt());
  std::vector<AtomicInstallUnit> units;
  units.push_back(Unit("k1"));
  auto inner = units[0].run;
  std::string stray = home_.home() + "/elsewhere.json";
  units[0].run = [inner, stray]() -> Result<AtomicInstallReport> {
    auto r = inner();
    // Claims a file that neither the unit's folders nor its shared files cover, and that nothing
    // creates. The batch must refuse it even though the run reported success.
    r.value().postimages.push_back(PresentImage(stray, "x", 0644));
    return r;
  };
  auto r = RunAtomicInstallUnits(units);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "capture atomic install 0 postimages: capture atomic postimage " +
                                     stray + ": path was not prepared");
  EXPECT_EQ(Tree(rt()), before);
}

// An install hands its post-images over as digests: the batch checks each
// file against its digest before the commit, so one another program
// rewrote in place with as many bytes since the install's own commit
// fails the batch and is left as that program left it.
TEST_F(AtomicBatch, PostimagesHandedOverAsDigestsAreCheckedAgainstTheFiles) {
  for (bool rewritten : {true, false}) {
    SCOPED_TRACE(rewritten ? "rewritten" : "untouched");
    // Resets the settings between rounds, as the rewritten round leaves the other program's text
    // there. The untouched round comes second because it commits and replaces the older k1 skill,
    // which the first round expects to see restored.
    WriteFile(settings(), "{}\n");
    std::vector<AtomicInstallUnit> units;
    units.push_back(Unit("k1"));
    auto inner = units[0].run;
    units[0].run = [this, inner, rewritten]() -> Result<AtomicInstallReport> {
      auto r = inner();
      if (!r.ok()) return r;
      for (FileImage& img : r.value().postimages) img = DigestImage(img.path, img.mode, img.sha256);
      // Both texts are 6 bytes long and differ only in k against K, so a size check would pass and
      // the content digest has to show the change.
      if (rewritten) zv::testing::RewriteKeepingSizeAndMtime(settings(), "{}\nK1\n");
      return r;
    };
    auto r = RunAtomicInstallUnits(units);
    if (rewritten) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(),
                "capture atomic install 0 postimages: capture atomic shared postimage " +
                    settings() + ": postimage registration conflict: " + settings() +
                    " does not match intended Zolvane file");
      EXPECT_EQ(ReadFile(settings()), "{}\nK1\n");
      EXPECT_EQ(ReadFile(rt() + "/skills/k1/SKILL.md"), "older k1\n");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(ReadFile(settings()), "{}\nk1\n");
      EXPECT_EQ(ReadFile(rt() + "/skills/k1/SKILL.md"), "k1 skill\n");
    }
    EXPECT_EQ(OpenJournals(home_.zolvane_home()), 0u);
  }
}

TEST_F(AtomicBatch, AMovedRuntimeFolderFailsValidationAndNothingIsCommitted) {
  // The first kit installs into a second runtime; the second kit's install
  // moves that runtime's folder away and puts a new one in its place.
  std::string other = home_.home() + "/other";
  WriteFile(other + "/config.toml", "x = 1\n");
  std::vector<AtomicInstallUnit> units;
  units.push_back(Unit("k1"));
  units[0].begin = [this, other]() {
    return BeginEmitTransaction({.home = home_.zolvane_home(), .folders = {other + "/skills"}});
  };
  units[0].run = [other]() -> Result<AtomicInstallReport> {
    WriteFile(other + "/skills/k1/SKILL.md", "k1\n");
    AtomicInstallReport r;
    r.receipt_recorded = true;
    return r;
  };
  // This fault returns an empty Error, so k2 installs in full and both runs succeed. Unit 0's
  // target path still exists but now leads to another folder, which the validation before the
  // commit has to detect.
  units.push_back(Unit("k2", [other]() -> Error {
    fs::rename(other, other + ".moved");
    WriteFile(other + "/skills/theirs/SKILL.md", "theirs\n");
    return {};
  }));
  auto r = RunAtomicInstallUnits(units);
  ASSERT_FALSE(r.ok());
  std::string msg = r.error().Message();
  EXPECT_EQ(msg.rfind("validate atomic install 0: emit target boundary changed for " + other +
                          "/skills",
                      0),
            0u)
      << msg;
  // The second kit's runtime is rolled back; the folder put in place of the
  // first one is not ours to touch.
  EXPECT_EQ(ReadFile(settings()), "{}\n");
  EXPECT_EQ(ReadFile(other + "/skills/theirs/SKILL.md"), "theirs\n");
  EXPECT_EQ(OpenJournals(home_.zolvane_home()), 0u);
}

TEST_F(AtomicBatch, AConcurrentChangeIsKeptAndNamedAfterTheCause) {
  std::vector<AtomicInstallUnit> units;
  units.push_back(Unit("k1"));
  // Runs before k2's own settings write, so it replaces the text k1 left. k1's rollback then finds
  // bytes it did not write, keeps them, and is named in a restore line below the cause.
  units.push_back(Unit("k2", [this]() -> Error {
    // Another program rewrites the settings after both kits wrote them.
    WriteFile(settings(), "{\"user\":true}\n");
    return Error::New("late failure");
  }));
  auto r = RunAtomicInstallUnits(units);
  ASSERT_FALSE(r.ok());
  std::string msg = r.error().Message();
  EXPECT_EQ(msg.rfind("atomic install k2/claude-code: late failure\n", 0), 0u) << msg;
  EXPECT_NE(msg.find("\nrestore k1/claude-code: "), std::string::npos) << msg;
  EXPECT_EQ(ReadFile(settings()), "{\"user\":true}\n");
  // The skill folders the batch wrote are still taken back.
  EXPECT_FALSE(fs::exists(rt() + "/skills/k2"));
  EXPECT_EQ(ReadFile(rt() + "/skills/k1/SKILL.md"), "older k1\n");
}

// A batch commit record that cannot be written rolls the whole batch back.
TEST_F(AtomicBatch, AFailedBatchCommitRecordRollsEverythingBack) {
  auto before = Tree(rt());
  testing::ScopedFault fault("installtxn.batch.commit-record=fail");
  std::vector<AtomicInstallUnit> units;
  units.push_back(Unit("k1"));
  units.push_back(Unit("k2"));
  auto r = RunAtomicInstallUnits(units);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("commit atomic install batch: ", 0), 0u)
      << r.error().Message();
  EXPECT_EQ(Tree(rt()), before);
  EXPECT_EQ(OpenJournals(home_.zolvane_home()), 0u);
}

// Once the batch's record is written the batch stands: a transaction whose
// own commit record fails is a warning of its install.
TEST_F(AtomicBatch, ACommitFailureAfterTheBatchRecordKeepsEveryInstall) {
  testing::ScopedFault fault("installtxn.commit.before=fail");
  std::vector<AtomicInstallUnit> units;
  units.push_back(Unit("k1"));
  units.push_back(Unit("k2"));
  auto r = RunAtomicInstallUnits(units);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  // The commit warning is appended after the run's own "k2 warned", so it is the last entry.
  EXPECT_EQ((*r)[1].warnings.back().rfind(
                "atomic install k2/claude-code: the commit record could not be written (", 0),
            0u)
      << (*r)[1].warnings.back();
  EXPECT_EQ(ReadFile(settings()), "{}\nk1\nk2\n");
  EXPECT_EQ(ReadFile(rt() + "/skills/k1/SKILL.md"), "k1 skill\n");
  EXPECT_EQ(OpenJournals(home_.zolvane_home()), 0u);
  // is_empty throws when the folder is missing, so this wants the batches folder present with no
  // record left in it.
  EXPECT_TRUE(fs::is_empty(EmitBatchesDir(home_.zolvane_home())));
}

// Uses a suite name of its own because GoogleTest does not let TEST and TEST_F share one suite.
TEST(AtomicBatchEmpty, NoUnitsGiveNoReports) {
  std::vector<AtomicInstallUnit> units;
  auto r = RunAtomicInstallUnits(units);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace zv::installtxn
