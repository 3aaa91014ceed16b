// The evolution apply's pure helpers: the fork's rename, the hint's quoting
// per shell, the hint naming a feature that is off, and where a rollback
// change stands against the kit's files.
#include <gtest/gtest.h>

#include "core/skilloverlay/tree.h"
#include "core/skillevolve/applyrecord.h"
#include "install/skillstate/document.h"
#include "kits/personalkitengine/kit_files.h"
#include "kits/skillevolution/evolve_apply.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::skillevolution {
namespace {

namespace se = skillevolve;

// Each case forks one tree as @local/notes and reads the name back with SkillName. A name starting
// with zv- becomes the alias "notes", my-notes stays as it is, and text without front matter reads
// as an empty name.
TEST(RenameForForkTest, OnlyAReservedNameIsRewritten) {
  struct Case {
    std::string md;
    std::string name;
  } cases[] = {
      {"---\nname: zv-notes\ndescription: d\n---\nbody\n", "notes"},
      {"---\nname: my-notes\ndescription: d\n---\nbody\n", "my-notes"},
      {"no front matter\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.md);
    auto tree = skilloverlay::NewTree({{"SKILL.md", "100644", c.md}, {"run.sh", "100755", "#!/bin/sh\n"}});
    ASSERT_TRUE(tree.ok());
    skilloverlay::Tree out = RenameForFork("@local/notes", "notes", *tree);
    EXPECT_EQ(personalkitengine::SkillName(out.FindFile("SKILL.md")->Data), c.name);
    EXPECT_EQ(out.FindEntry("run.sh")->Mode, "100755");
  }
  // With no SKILL.md there is nothing to rename; the equal digests show that the whole tree comes
  // back unchanged.
  auto bare = skilloverlay::NewTree({{"run.sh", "100644", "x\n"}});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(RenameForFork("@local/notes", "notes", *bare).Digest(), bare->Digest());
}

// The os argument picks the shell, not the host. Windows doubles an inner double quote, and also a
// backslash that ends a quoted argument, which would otherwise escape the closing quote. Linux
// closes its single quotes around an inner one, puts that in double quotes and reopens them.
TEST(QuoteHintTest, Table) {
  struct Case {
    std::string os, arg, want;
  } cases[] = {
      {"windows", "C:\\kits", "C:\\kits"},
      {"windows", "./kits", "./kits"},
      {"windows", "C:\\my kits\\", "\"C:\\my kits\\\\\""},
      {"windows", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"linux", "./kits", "./kits"},
      {"linux", "C:\\kits", "'C:\\kits'"},
      {"linux", "it's", "'it'\"'\"'s'"},
      {"linux", "$HOME/`id`", "'$HOME/`id`'"},
      {"linux", "", "''"},
      {"linux", "k\xc3\xa9ts", "'k\xc3\xa9ts'"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteHintArgFor(c.os, c.arg), c.want) << c.os << " " << c.arg;
  // The preview drops the sha256: prefix and keeps 12 of the 64 digits; an empty target or folder
  // leaves its flag out.
  const std::string id = "sha256:" + std::string(64, 'a');
  EXPECT_EQ(EvolveApplyPreviewCmd("zv skills evolution apply", id, "work", "/tmp/my kits"),
            "zv skills evolution apply aaaaaaaaaaaa --into work --kits-dir '/tmp/my kits'");
  EXPECT_EQ(EvolveApplyPreviewCmd("zv skills evolution apply", id, "", ""), "zv skills evolution apply aaaaaaaaaaaa");
}

TEST(KitHintTest, NamesWhatIsOff) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Set("ZOLVANE_SKILL_STORE", "1");
  env.Set("ZOLVANE_SKILL_OVERLAYS", "1");
  env.Unset("ZOLVANE_VENDRA");
  EXPECT_EQ(KitHint("zv skills kit apply mine --dry-run", "note", {"skill_overlays"}),
            "zv skills kit apply mine --dry-run   # note");
  const std::string publish = KitHint("zv skills kit publish mine --private", "optional", {"skill_overlays", "vendra"});
  EXPECT_EQ(publish, "zv skills kit publish mine --private   # optional; needs vendra: set ZOLVANE_VENDRA=1 or run "
                     "`zv config prefs set features.vendra true`");
  // Here the variable itself holds the feature off, so the hint says to unset it, unlike the unset
  // ZOLVANE_VENDRA above, which it says to set.
  env.Set("ZOLVANE_SKILL_OVERLAYS", "0");
  EXPECT_EQ(KitHint("c", "n", {"skill_overlays"}), "c   # n; needs skill_overlays: unset ZOLVANE_SKILL_OVERLAYS (or set it to 1)");
}

TEST(RollbackStateTest, Table) {
  personalkitengine::kitFiles k;
  k.files["a"] = "new";
  k.exec["a"] = true;
  k.files["b"] = "old";
  // Both record "new" as the created text. The kit's file a holds it and is executable, so the
  // first is at its after state; the second records a plain file, and the mode alone makes it
  // match neither side.
  se::RollbackChange created{"a", true, "", false, false, skillstate::SHA256Hex("new"), true};
  se::RollbackChange createdPlain{"a", true, "", false, false, skillstate::SHA256Hex("new"), false};
  // b still holds "old", whose hash is not that of "newer", so it stands at before. c is absent
  // from the kit, which is the after state of a removal.
  se::RollbackChange rewritten{"b", false, "old", false, false, skillstate::SHA256Hex("newer"), false};
  se::RollbackChange removed{"c", false, "gone", false, true, "", false};
  struct Case {
    se::RollbackChange c;
    bool before, after;
  } cases[] = {{created, false, true}, {createdPlain, false, false}, {rewritten, true, false}, {removed, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c.Path);
    RollbackStateOf s = RollbackState(k, c.c);
    EXPECT_EQ(s.AtBefore, c.before);
    EXPECT_EQ(s.AtAfter, c.after);
  }
}

}  // namespace
}  // namespace zv::skillevolution
