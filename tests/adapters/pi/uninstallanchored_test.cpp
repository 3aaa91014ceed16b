// The anchored removal of a Pi file: the skill identity it insists on, and
// what it does when the file, its root or its quarantine name changed
// after planning, over real folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "adapters/pi/uninstallplan.h"
#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::pi {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Exercises the removal of a single Pi file in two steps: PlanPiAnchoredRemoval ties the file to a
// root and an expected hash, and ExecuteAnchoredRemoval checks both again before it deletes.
// Fixture plans in its constructor, so tests alter the folders afterwards, or in the middle of the
// removal through the plan's mutationHook. The hook is called first at after-anchored-hash and
// then at after-anchored-quarantine, when the file sits under its .zv-tmp name. Hash supplies the
// SHA-256 digest of the planned text in hex.
std::string Hash(const std::string& s) {
  digest::Sha256 h;
  h.Update(s);
  return h.HexDigest();
}

TEST(PiAnchoredRemoval, SkillIdentity) {
  // A file called skill.md, in either case, is held to the name of its parent folder, so README.md
  // passes whatever it says. Text without a complete front matter block passes too. Once the block
  // is closed it needs the plain line name: zv-hello; quotes, a missing space or no name at all
  // are refused. Backslashes separate folders like slashes, and a SKILL.md without a parent folder
  // is refused.
  struct Case {
    const char* rel;
    const char* content;
    bool ok;
  } cases[] = {
      {"zv-hello/SKILL.md", "---\nname: zv-hello\n---\nbody\n", true},
      {"zv-hello/SKILL.md", "\xEF\xBB\xBF---\r\nname: zv-hello\r\n---\r\nbody\r\n", true},
      {"zv-hello/SKILL.md", "no front matter\n", true},
      {"zv-hello/SKILL.md", "---\nname: zv-hello\nno closing line\n", true},
      {"zv-hello/SKILL.md", "---\nname: zv-greet\n---\n", false},
      {"zv-hello/SKILL.md", "---\nname: \"zv-hello\"\n---\n", false},
      {"zv-hello/SKILL.md", "---\nname:zv-hello\n---\n", false},
      {"zv-hello/SKILL.md", "---\ndescription: x\n---\n", false},
      {"zv-hello/skill.md", "---\nname: other\n---\n", false},
      {"skills\\zv-hello\\SKILL.md", "---\nname: zv-hello\n---\n", true},
      {"SKILL.md", "---\nname: x\n---\n", false},
      {"zv-hello/README.md", "---\nname: other\n---\n", true},
  };
  for (const auto& c : cases) {
    Error e = ValidateSkillIdentityAtDelete(c.rel, c.content);
    EXPECT_EQ(!e, c.ok) << c.rel << ": " << c.content << (e ? e.Message() : "");
  }
}

// Holds one skill file together with the removal planned for it. The text is set before the
// constructor body runs, so the file and the expected hash come from the same bytes.
struct Fixture {
  TempDir dir;
  std::string root, file;
  const std::string text = "---\nname: zv-hello\n---\nSay hello.\n";
  framework::UninstallPlan plan;
  framework::AnchoredRemoval d;

  Fixture() {
    root = dir.Join("skills");
    file = root + "/zv-hello/SKILL.md";
    WriteFile(file, text);
    auto planned = PlanPiAnchoredRemoval(root, file, Hash(text));
    EXPECT_TRUE(planned.ok()) << planned.error().Message();
    d = *planned;
  }
};

TEST(PiAnchoredRemoval, RemovesTheProvenFileAndNothingBeside) {
  Fixture f;
  WriteFile(f.root + "/zv-hello/notes.md", "mine\n");
  std::vector<std::string> points;
  // An empty Error lets the removal go on; a hook that returns a real one stops it.
  f.plan.mutationHook = [&](const std::string& point, const std::string&) {
    points.push_back(point);
    return Error();
  };
  auto r = ExecuteAnchoredRemoval(f.plan, f.file, f.d);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The value tells whether a file was removed: true here, false for the second call below, which
  // finds nothing.
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(f.file));
  EXPECT_EQ(ReadFile(f.root + "/zv-hello/notes.md"), "mine\n");
  EXPECT_EQ(points, (std::vector<std::string>{"after-anchored-hash", "after-anchored-quarantine"}));
  // Already gone: nothing to do, no error.
  auto again = ExecuteAnchoredRemoval(f.plan, f.file, f.d);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST(PiAnchoredRemoval, RefusesWhatChangedAfterPlanning) {
  struct Case {
    const char* name;
    // Runs after Fixture has planned and before the removal, so it stands for a change made in
    // between.
    std::function<void(Fixture&)> arrange;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"edited", [](Fixture& f) { WriteFile(f.file, "edited\n"); },
       "Pi native path changed after planning; refusing removal"},
      {"root swapped",
       [](Fixture& f) {
         // The new root has the same path and the file the same text, so neither the path nor the
         // hash could show the swap. The folder itself has to be recognised as another one.
         fs::rename(f.root, f.dir.Join("old"));
         WriteFile(f.file, f.text);
       },
       "Pi skills root changed after planning"},
      {"file became a link",
       [](Fixture& f) {
         // The link's target holds the planned text, so a removal that followed the link would
         // find the expected hash.
         WriteFile(f.dir.Join("elsewhere.md"), f.text);
         fs::remove(f.file);
         fs::create_symlink(f.dir.Join("elsewhere.md"), f.file);
       },
       "inspect anchored Pi native path"},
      {"parent became a link",
       [](Fixture& f) {
         // The same trick one level up: the skill's folder becomes a link to a folder with an
         // identical SKILL.md.
         WriteFile(f.dir.Join("real/SKILL.md"), f.text);
         fs::remove_all(f.root + "/zv-hello");
         fs::create_symlink(f.dir.Join("real"), f.root + "/zv-hello");
       },
       "open anchored Pi native parent"},
      {"quarantine residue",
       [](Fixture& f) { WriteFile(f.root + "/zv-hello/.zv-tmp.SKILL.md.pi-uninstall", "old\n"); },
       "interrupted Pi removal residue at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    auto r = ExecuteAnchoredRemoval(f.plan, f.file, f.d);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
    // This follows links, so in the two link cases it shows that both the link and its target are
    // still there.
    EXPECT_TRUE(fs::exists(f.file));
  }
}

// A failure while the file sits under its quarantine name puts it back.
TEST(PiAnchoredRemoval, AFailureAfterTheQuarantinePutsTheFileBack) {
  Fixture f;
  f.plan.mutationHook = [](const std::string& point, const std::string&) {
    // The hook is called at two points, and failing at the first would stop the removal before the
    // file is moved, leaving nothing to put back.
    return point == "after-anchored-quarantine" ? Error::New("injected") : Error();
  };
  auto r = ExecuteAnchoredRemoval(f.plan, f.file, f.d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "injected");
  EXPECT_EQ(ReadFile(f.file), f.text);
  EXPECT_FALSE(fs::exists(f.root + "/zv-hello/.zv-tmp.SKILL.md.pi-uninstall"));
}

// A file put under the name while the kit's copy was quarantined stays, and
// so does the kit's copy: both are named.
TEST(PiAnchoredRemoval, AConcurrentReplacementKeepsBothFiles) {
  Fixture f;
  f.plan.mutationHook = [&](const std::string& point, const std::string&) {
    // At this moment the original name is free, so putting the kit's copy back would overwrite the
    // new file.
    if (point == "after-anchored-quarantine") WriteFile(f.file, "theirs\n");
    return Error();
  };
  auto r = ExecuteAnchoredRemoval(f.plan, f.file, f.d);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("concurrent replacement preserved at"), std::string::npos);
  EXPECT_NE(r.error().Message().find("accepted Pi file preserved at"), std::string::npos);
  EXPECT_EQ(ReadFile(f.file), "theirs\n");
  // The kit's copy stays under the quarantine name, where a later removal would meet it as residue
  // and refuse.
  EXPECT_EQ(ReadFile(f.root + "/zv-hello/.zv-tmp.SKILL.md.pi-uninstall"), f.text);
}

}  // namespace
}  // namespace zv::pi
