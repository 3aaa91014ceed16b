// Which paths a journal that only a person can resolve fences off.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strutil/strutil.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/recover.h"
#include "install/skillstore/store.h"
#include "support/testenv.h"

namespace zv::skillstore {
namespace {

namespace fs = std::filesystem;

TEST(RefuseBlockedWrites, MatchesLexicallyAndThroughTheRootIdentity) {
  zv::testing::ScopedHome home;
  const std::string root = home.home() + "/skills";
  fs::create_directories(root + "/zv-a");
  const std::string linked = home.home() + "/linked";
  // The link has a different path text but leads to the same folder, so a path through it can
  // match the journal only by the root's identity.
  fs::create_symlink(root, linked);
  auto id = IdentityOf(root);
  ASSERT_TRUE(id.ok());

  // Builds a list of one journal whose only target is zv-a/SKILL.md under root. The rows vary just
  // what should matter: the operation, whether recovery is required, and the recorded identity.
  auto journal = [&](std::string operation, bool required, std::string identity) {
    JournalStatus st;
    st.TxID = std::string(32, 'a');
    st.Operation = std::move(operation);
    st.RecoveryRequired = required;
    st.Targets = {{root, std::move(identity), "zv-a/SKILL.md"}};
    return std::vector<JournalStatus>{st};
  };
  struct Case {
    const char* name;
    std::vector<JournalStatus> journals;
    std::string path;
    bool refused;
  };
  // A path is refused when it is the target or a folder above it, so root and root/zv-a match
  // while root/zv-b does not. Identity is compared without regard to letter case, and with an
  // empty one the linked path no longer matches.
  const Case cases[] = {
      {"the skill folder", journal("activate", true, *id), root + "/zv-a", true},
      {"the file itself", journal("activate", true, *id), root + "/zv-a/SKILL.md", true},
      {"the whole root", journal("activate", true, *id), root, true},
      {"another folder", journal("activate", true, *id), root + "/zv-b", false},
      {"through a link to the root", journal("activate", true, *id), linked + "/zv-a", true},
      {"identity in another case", journal("activate", true, strutil::ToUpper(*id)),
       linked + "/zv-a", true},
      {"a link without the identity", journal("activate", true, ""), linked + "/zv-a", false},
      {"garbage collection", journal("gc", true, *id), root + "/zv-a", false},
      {"recoverable", journal("activate", false, *id), root + "/zv-a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zv::Error err = RefuseBlockedWritesIn(c.journals, home.zolvane_home(), {c.path});
    EXPECT_EQ(static_cast<bool>(err), c.refused) << (err ? err.Message() : "");
    if (!err) continue;
    EXPECT_EQ(CodeOf(err), kCodeRecoveryRequired);
    // The message is the same for every refused row: it names the journal's target under its
    // recorded root, not the path that was asked about, even when that path came through the link.
    EXPECT_EQ(err.Message(),
              "journal.recovery_required: \"" + std::string(32, 'a') +
                  "\": journal is recovery-required; this command would change " + root +
                  "/zv-a/SKILL.md, so it stopped before changing any of it; see " +
                  std::string(kRecoveryRequiredRunbook));
  }
  // This journal carries an error and no targets, so there is no path to compare, and even a write
  // to the whole root goes ahead.
  JournalStatus broken;
  broken.TxID = std::string(32, 'b');
  broken.RecoveryRequired = true;
  broken.Err = zv::Error::New("unreadable");
  EXPECT_FALSE(RefuseBlockedWritesIn({broken}, home.zolvane_home(), {root}));
}

}  // namespace
}  // namespace zv::skillstore
