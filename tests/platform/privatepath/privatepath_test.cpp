#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fsutil/errors.h"
#include "platform/privatepath/privatepath.h"
#include "platform/privatepath/windacl.h"
#include "support/testenv.h"

namespace zv::privatepath {
namespace {

const Policy& P() {
  static const Policy p{"teststore", Error::Sentinel("teststore: unsafe local storage path")};
  return p;
}

TEST(PrivatePath, TrustLevelsOnThisSystem) {
  zv::testing::TempDir dir;
  const std::string d = dir.Join("d"), f = dir.Join("d/f"), link = dir.Join("l");
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  zv::testing::WriteFile(f, "x");
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(d.c_str(), link.c_str()), 0);

  EXPECT_FALSE(InspectPrivateDir(P(), d));
  EXPECT_FALSE(InspectPrivateFile(P(), f));
  EXPECT_FALSE(InspectSafeHome(P(), d));
  EXPECT_TRUE(errors::Is(InspectSafeHome(P(), link), P().unsafe));  // even to a private folder
  EXPECT_TRUE(errors::Is(InspectPrivateDir(P(), link), P().unsafe));
  EXPECT_TRUE(errors::Is(InspectPrivateFile(P(), d), P().unsafe));
  EXPECT_TRUE(fsutil::IsNotExist(InspectPrivateFile(P(), dir.Join("none"))));

  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  EXPECT_FALSE(InspectSafeHome(P(), d));  // others may read a home
  EXPECT_TRUE(errors::Is(InspectPrivateDir(P(), d), P().unsafe));
  ASSERT_EQ(::chmod(d.c_str(), 0770), 0);
  EXPECT_TRUE(errors::Is(InspectSafeHome(P(), d), P().unsafe));
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  EXPECT_TRUE(errors::Is(InspectPrivateFile(P(), f), P().unsafe));
}

TEST(PrivatePath, WritersRepairTheFolderAndFilesOnly) {
  zv::testing::TempDir dir;
  const std::string home = dir.Join("home"), root = dir.Join("home/store");
  ASSERT_FALSE(EnsureSafeHome(P(), home));
  ASSERT_FALSE(EnsurePrivateDir(P(), root));
  struct stat st;
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_FALSE(EnsurePrivateDir(P(), root));
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string f = root + "/db";
  zv::testing::WriteFile(f, "x");
  ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  ASSERT_FALSE(EnsurePrivateFiles(P(), {f, root + "/missing"}));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A link among the files is refused and its target left alone.
  const std::string target = dir.Join("target"), link = root + "/db-wal";
  zv::testing::WriteFile(target, "y");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(errors::Is(EnsurePrivateFiles(P(), {f, link}), P().unsafe));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A home that others can write is refused and never changed.
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  EXPECT_TRUE(errors::Is(EnsureSafeHome(P(), home), P().unsafe));
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  ::chmod(home.c_str(), 0700);
}

TEST(PrivatePath, WindowsAccessListTexts) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  struct Case {
    const char* dacl;
    bool owner_only;  // NoForeignAccess
    bool safe_home;   // NoForeignWriteAccess
  };
  const Case cases[] = {
      {"D:P(A;OICI;GA;;;S-1-5-21-1-2-3-1001)", true, true},
      {"D:(A;;FR;;;WD)(A;;FA;;;S-1-5-21-1-2-3-1001)", false, true},  // Everyone may read
      {"D:(A;;0x1301bf;;;WD)", false, false},                        // Everyone may modify
      {"D:(A;;GW;;;AU)", false, false},                              // Authenticated Users
      {"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-5-21-1-2-3-1001)", false, true},
      {"D:(A;;FA;;;S-1-5-18)", false, true},
      {"D:(D;;FA;;;WD)(A;;FA;;;S-1-5-21-1-2-3-1001)", true, true},  // deny entries do not count
      {"D:", false, false},                                        // no entries
      {"D:NO_ACCESS_CONTROL(A;;FA;;;WD)", false, false},             // a null DACL
      {"D:(A;;FA;;S-1-5-21-1-2-3-1001)", false, false},              // five fields
      {"D:(A;;FA;;;;S-1-5-21-1-2-3-1001)", false, false},            // seven fields
      {"D:(A;;0x10000000;;;WD)", false, true},                       // GENERIC_ALL is not in the mask
      {"D:(A;;0xzz;;;WD)", false, false},                            // unparsable counts as write
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoForeignAccess(c.dacl, user), c.owner_only) << c.dacl;
    EXPECT_EQ(NoForeignWriteAccess(c.dacl, user), c.safe_home) << c.dacl;
  }
  EXPECT_EQ(DaclSegment("O:BAG:SYD:P(A;;FA;;;SY)S:(AU;FA;;;;WD)"), "D:P(A;;FA;;;SY)");
  EXPECT_EQ(DaclSegment("O:BA"), "");

  EXPECT_TRUE(MatchesCurrentPrincipal("LA", "S-1-5-21-1-2-3-500"));
  EXPECT_FALSE(MatchesCurrentPrincipal("LA", user));
  EXPECT_TRUE(MatchesCurrentPrincipal("SY", "S-1-5-18"));
  EXPECT_TRUE(MatchesCurrentPrincipal("s-1-5-18", "S-1-5-18"));
  EXPECT_FALSE(MatchesCurrentPrincipal("XX", "S-1-5-18"));
}

}  // namespace
}  // namespace zv::privatepath
