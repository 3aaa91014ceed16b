/*
 * Drives WriteManagedProjectFile against a real project folder and checks both its answer and what
 * is left on disk. The first tests settle who may replace a file, from ownership hashes, sibling
 * claims and the force flags, and which paths are refused. The later ones follow a replacement
 * through its steps: stage the new bytes, move the old file aside as a pre-image, install the
 * stage, verify, and report to the observer. Faults injected at those steps show that an error
 * rolls back, while a kill leaves residue that blocks the next write.
 */
#include "adapters/pi/managed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/framework/sha.h"
#include "base/errors/error.h"
#include "pi_fixture.h"
#include "support/child.h"
#include "support/faults.h"

namespace zv::pi {
namespace {

using testing::Bg;
using testing::Exists;
using testing::ModeOf;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Fixes the skills root and one destination inside it, so that most tests vary only the data and
// the options. The project folder comes from the base fixture.
class PiManagedWriteTest : public testing::PiFixture {
 protected:
  std::string root() const { return project() + "/.pi/skills"; }
  std::string dest() const { return root() + "/zv-a/SKILL.md"; }
  Result<ManagedWriteResult> Write(std::string_view data, const ManagedWriteOptions& o) {
    return WriteManagedProjectFile(Bg(), project(), root(), dest(), data, o);
  }
};

TEST_F(PiManagedWriteTest, DecidesFromOwnershipSiblingsAndForce) {
  const std::string edited = "edited";
  // Hash of the bytes on disk in most rows. Handed over as owned, proven or sibling claim, it
  // decides whose file this is.
  const std::string h = framework::SHA256Hex(edited);
  const std::string modified = "pi emitter: preserve modified file \"" + dest() +
                               "\"; use --force after preview and backup";
  const std::string shared = "pi emitter: preserve shared file \"" + dest() +
                             "\"; another installed kit owns its current content";
  struct Case {
    const char* label;
    const char* onDisk;  // nullptr: absent
    // Hashes the caller vouches for; an empty string means no claim.
    std::string owned, proven;
    bool sibling, force, authorized;
    std::string want;  // the result's name or the refusal
  };
  // Equal bytes end the matter as "unchanged" without any claim. A matching owned or proven hash
  // allows the write, and an owned hash wins over a sibling's claim. Sibling content yields even
  // under force, and with authorization added it becomes an error instead of an overwrite. For a
  // file nobody claims, no flag is an error, force alone preserves it, and only force with
  // authorization replaces it.
  const std::vector<Case> cases = {
      {"absent", nullptr, "", "", false, false, false, "written"},
      {"same bytes", "new", "", "", false, false, false, "unchanged"},
      {"own output", "edited", h, "", false, false, false, "written"},
      {"proven hash", "edited", "", h, false, false, false, "written"},
      {"sibling's", "edited", "", "", true, false, false, "yielded"},
      {"sibling's, forced", "edited", "", "", true, true, false, "yielded"},
      {"sibling's, authorized", "edited", "", "", true, true, true, shared},
      {"sibling's but owned too", "edited", h, "", true, false, false, "written"},
      {"user's", "edited", "", "", false, false, false, modified},
      {"user's, forced", "edited", "", "", false, true, false, "preserved"},
      {"user's, authorized", "edited", "", "", false, true, true, "written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts from an empty project, so neither a file nor residue of the row before can
    // influence the decision.
    std::filesystem::remove_all(project());
    std::filesystem::create_directories(project());
    if (c.onDisk) WriteFile(dest(), c.onDisk);
    ManagedWriteOptions o;
    o.force = c.force;
    o.destructiveForceAuthorized = c.authorized;
    o.ownedHash = c.owned;
    o.provenHash = c.proven;
    // Claims are looked up by destination path, and each path can carry several hashes.
    if (c.sibling) o.siblingClaims[dest()] = {h};
    auto r = Write("new", o);
    // Folds refusal and result into one string, so a row can expect either.
    std::string got = !r.ok() ? r.error().Message()
                      : *r == ManagedWriteResult::Written   ? "written"
                      : *r == ManagedWriteResult::Unchanged ? "unchanged"
                      : *r == ManagedWriteResult::Yielded   ? "yielded"
                                                            : "preserved";
    EXPECT_EQ(got, c.want);
    // Only "written" may change the bytes; for the other outcomes, refusals included, the file
    // must read as it did before.
    EXPECT_EQ(ReadFile(dest()), got == "written" ? "new" : (c.onDisk ? c.onDisk : ""));
    EXPECT_FALSE(Exists(root() + "/zv-a/.zv-tmp.SKILL.md.pi-stage"));
    EXPECT_FALSE(Exists(root() + "/zv-a/.zv-tmp.SKILL.md.pi-preimage"));
  }
}

TEST_F(PiManagedWriteTest, WrittenFilesArePrivateAndFoldersCreated) {
  WriteFile(dest(), "old");
  ::chmod(dest().c_str(), 0644);
  // Without this hash the old file would count as the user's and the write would be refused.
  ManagedWriteOptions o;
  o.ownedHash = framework::SHA256Hex("old");
  auto r = Write("new", o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The replacement does not inherit 0644 from the file it replaces.
  EXPECT_EQ(ModeOf(dest()), 0600u);
  // Default options are enough here because nothing exists at the path. The mode is then checked
  // on a folder in the middle of the new chain.
  auto deep = WriteManagedProjectFile(Bg(), project(), root(), root() + "/zv-b/x/y/z.md", "z", {});
  ASSERT_TRUE(deep.ok()) << deep.error().Message();
  EXPECT_EQ(ModeOf(root() + "/zv-b/x"), 0750u);
}

TEST_F(PiManagedWriteTest, RefusesEscapesLinksResidueAndNonFiles) {
  struct Case {
    const char* label;
    std::function<void()> setup;
    std::string dest;
    // Only the start is compared, since some refusals go on with the system's error text.
    std::string want;  // start of the refusal
  };
  const std::string r = root();
  // Links are tried at each level below the project: .pi, the skills root, the skill's folder and
  // the file itself. The first two fail while the root is being opened, the third while the folder
  // is opened, and the last when the file is inspected.
  const std::vector<Case> cases = {
      {"the root itself", [] {}, r, "pi emitter: destination \"" + r + "\" escapes skills root"},
      {"outside the root", [] {}, project() + "/x.md", "pi emitter: destination \""},
      {"linked folder",
       [&] {
         std::filesystem::create_directories(r);
         std::filesystem::create_directories(dir_.Join("target"));
         std::filesystem::create_directory_symlink(dir_.Join("target"), r + "/zv-a");
       },
       dest(), "pi emitter: open directory for \"" + dest() + "\": "},
      {"linked category root",
       [&] {
         std::filesystem::create_directories(project() + "/.pi");
         std::filesystem::create_directories(dir_.Join("target"));
         std::filesystem::create_directory_symlink(dir_.Join("target"), r);
       },
       dest(), "pi emitter: open project skills root: "},
      {"linked .pi folder",
       [&] {
         std::filesystem::create_directories(dir_.Join("target"));
         std::filesystem::create_directory_symlink(dir_.Join("target"), project() + "/.pi");
       },
       dest(), "pi emitter: open project skills root: "},
      {"linked file",
       [&] {
         std::filesystem::create_directories(r + "/zv-a");
         WriteFile(dir_.Join("target.md"), "t");
         std::filesystem::create_symlink(dir_.Join("target.md"), dest());
       },
       dest(), "pi emitter: inspect \"" + dest() + "\": path is not a real regular file"},
      {"a folder in its place", [&] { std::filesystem::create_directories(dest()); }, dest(),
       "pi emitter: inspect \"" + dest() + "\": path is not a real regular file"},
      {"interrupted replacement",
       [&] { WriteFile(r + "/zv-a/.zv-tmp.SKILL.md.pi-preimage", "old"); }, dest(),
       "pi emitter: interrupted skill mutation residue at \"" + r +
           "/zv-a/.zv-tmp.SKILL.md.pi-preimage\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(project());
    // Removing a link does not touch what it points to, so the target is deleted separately.
    // Otherwise the emptiness check below could see an earlier row's files.
    std::filesystem::remove_all(dir_.Join("target"));
    std::filesystem::remove(dir_.Join("target.md"));
    std::filesystem::create_directories(project());
    c.setup();
    auto got = WriteManagedProjectFile(Bg(), project(), root(), c.dest, "new", {});
    ASSERT_FALSE(got.ok());
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(got.error().Message().rfind(c.want, 0), 0u) << got.error().Message();
    // Nothing reached a link's target.
    if (Exists(dir_.Join("target"))) {
      EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("target")));
    }
  }
  auto outsideRoot =
      WriteManagedProjectFile(Bg(), project() + "/.pi/skills", project(), dest(), "x", {});
  // The boundary passed here is the skills folder and the root is the project above it. The
  // destination does lie inside that root, so only the relation of root to boundary can be
  // refused.
  ASSERT_FALSE(outsideRoot.ok());
  EXPECT_EQ(outsideRoot.error().Message(), "pi emitter: skills root \"" + project() +
                                               "\" escapes project boundary \"" + project() +
                                               "/.pi/skills\"");
}

TEST_F(PiManagedWriteTest, TheObserverSeesEachReplacementAndCanStopIt) {
  std::filesystem::create_directories(project());
  std::vector<std::string> seen;
  // The observer travels in the context, not in the options. The first callback runs before the
  // replacement, the second after it with the bytes and mode written.
  ctx::Context c = WithMutationObserver(
      Bg(),
      [&](const std::string& p) {
        seen.push_back("before " + p);
        return Error();
      },
      [&](const std::string& p, std::string_view data, uint32_t mode) {
        seen.push_back("after " + p + " " + std::string(data) + " " + std::to_string(mode));
        return Error();
      });
  auto ok = WriteManagedProjectFile(c, project(), root(), dest(), "new", {});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The mode arrives as a number: 384 is octal 0600, that is 6 * 64.
  EXPECT_EQ(seen, (std::vector<std::string>{"before " + dest(), "after " + dest() + " new 384"}));

  // A failing registration takes the new file back out.
  ctx::Context failing = WithMutationObserver(
      Bg(), nullptr,
      [](const std::string&, std::string_view, uint32_t) { return Error::New("journal full"); });
  ManagedWriteOptions o;
  // The first write left "new" on disk, so its hash lets the second write get as far as the
  // observer.
  o.ownedHash = framework::SHA256Hex("new");
  auto bad = WriteManagedProjectFile(failing, project(), root(), dest(), "newer", o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "pi emitter: record exact skill mutation \"" + dest() + "\": journal full");
  // The error from the second callback comes after the new bytes are in place, so the old ones
  // have to be brought back, and the pre-image must be gone afterwards.
  EXPECT_EQ(ReadFile(dest()), "new");
  EXPECT_FALSE(Exists(root() + "/zv-a/.zv-tmp.SKILL.md.pi-preimage"));
}

// A replacement killed at any of its steps leaves the destination holding
// the old bytes or the new ones, never a mix, or (between moving the old
// file aside and putting the new one in place) no file and the old bytes
// whole in the pre-image. Whatever residue is left blocks the next write,
// which names it and changes nothing.
TEST_F(PiManagedWriteTest, AKilledReplacementLeavesTheOldFileOrTheNewOne) {
  // The two contents differ in both length and letter, so a partial or mixed file equals neither.
  const std::string oldBytes(200000, 'o');
  const std::string newBytes(300000, 'n');
  const std::string stage = root() + "/zv-a/.zv-tmp.SKILL.md.pi-stage";
  const std::string preimage = root() + "/zv-a/.zv-tmp.SKILL.md.pi-preimage";
  struct Case {
    const char* point;
    const char* atDest;  // "old", "new" or "" (absent)
    bool stageLeft, preimageLeft;
  };
  // At the first point the stage is complete and the old file untouched. At the second the old
  // file has become the pre-image and the stage still waits. At the third the stage has become the
  // destination and only the pre-image is left over.
  const std::vector<Case> cases = {
      {kManagedWriteFaultPoints[0], "old", true, false},
      {kManagedWriteFaultPoints[1], "", true, true},
      {kManagedWriteFaultPoints[2], "new", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    std::filesystem::remove_all(project());
    WriteFile(dest(), oldBytes);
    ManagedWriteOptions o;
    o.ownedHash = framework::SHA256Hex(oldBytes);
    // The kill has to hit a child process, or it would end the test run. The fault is armed inside
    // the child only, so the later write in the parent runs without it.
    auto st = zv::testing::RunInChild([&] {
      zv::testing::ScopedFault f(std::string(c.point) + "=kill");
      auto r = Write(newBytes, o);
      return r.ok() ? 0 : 1;
    });
    ASSERT_TRUE(st.signaled) << "the child was not stopped at " << c.point;
    ASSERT_EQ(st.signal, SIGKILL);
    // Wrapping the literals in std::string compares the text; comparing two char pointers would
    // compare addresses.
    const std::string want = c.atDest == std::string("old")   ? oldBytes
                             : c.atDest == std::string("new") ? newBytes
                                                              : "";
    EXPECT_EQ(Exists(dest()), !want.empty());
    if (!want.empty()) {
      // A comparison inside EXPECT_TRUE keeps a mismatch from printing hundreds of thousands of
      // characters.
      EXPECT_TRUE(ReadFile(dest()) == want);
    }
    EXPECT_EQ(Exists(stage), c.stageLeft);
    if (c.stageLeft) {
      EXPECT_TRUE(ReadFile(stage) == newBytes);
    }
    EXPECT_EQ(Exists(preimage), c.preimageLeft);
    if (c.preimageLeft) {
      EXPECT_TRUE(ReadFile(preimage) == oldBytes);
    }

    // Even a write that may replace anything stops at the residue.
    const std::string residue = c.stageLeft ? stage : preimage;
    ManagedWriteOptions anything;
    anything.force = true;
    anything.destructiveForceAuthorized = true;
    auto again = Write("later", anything);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(),
              "pi emitter: interrupted skill mutation residue at \"" + residue + "\"");
    EXPECT_EQ(Exists(dest()), !want.empty());
    if (!want.empty()) {
      EXPECT_TRUE(ReadFile(dest()) == want);
    }
  }
}

// A replacement that fails at any of its steps puts the old file back and
// leaves no residue behind.
TEST_F(PiManagedWriteTest, AFailedReplacementRestoresTheOldFile) {
  // Entry i belongs to kManagedWriteFaultPoints[i], so the order here must follow that array.
  const std::vector<std::string> want = {
      "pi emitter: stage \"" + dest() + "\": ",
      "pi emitter: install staged file \"" + dest() + "\": ",
      "pi emitter: installed file verification failed: " + dest() + "\n",
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(kManagedWriteFaultPoints[i]);
    std::filesystem::remove_all(project());
    WriteFile(dest(), "old");
    ManagedWriteOptions o;
    o.ownedHash = framework::SHA256Hex("old");
    // Fails the step in this process instead of killing it. The fault ends with the loop body,
    // before the next round sets up its files.
    zv::testing::ScopedFault f(std::string(kManagedWriteFaultPoints[i]) + "=fail");
    auto r = Write("new", o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind(want[i], 0), 0u) << r.error().Message();
    // The injected error must still be found inside the returned one, which shows that the refusal
    // came from the fault and not from some other check.
    EXPECT_TRUE(Is(r.error(), zv::testing::ErrInjectedFault())) << r.error().Message();
    EXPECT_EQ(ReadFile(dest()), "old");
    // One entry, the destination itself, may remain. Counting catches leftovers under any name,
    // not just the stage and the pre-image.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root() + "/zv-a"),
                            std::filesystem::directory_iterator()),
              1);
  }
}

}  // namespace
}  // namespace zv::pi
