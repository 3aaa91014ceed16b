#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "state/binaryupdate/handoff.h"
#include "support/testenv.h"

namespace zv::binaryupdate {
namespace {

using zv::testing::TempDir;

const std::string kHex32 = "0123456789abcdef0123456789abcdef";

TEST(HandoffNames, OwnershipAcceptsExactlyTheTransactionShapes) {
  const std::string dir = "/opt/zv/bin";
  const std::string cli = dir + "/zv.exe", gui = dir + "/zv-gui.exe";
  struct Case {
    const char* what;
    bool (*test)(const std::string&, const std::string&);
    std::string path, target;
    bool owned;
  };
  const std::vector<Case> cases = {
      {"candidate", WindowsCandidateIsOwned, dir + "/.zv-update-candidate-1.exe", cli, true},
      {"candidate, 10 digits, EXE", WindowsCandidateIsOwned,
       dir + "/.zv-update-candidate-4294967295.EXE", cli, true},
      {"candidate, 11 digits", WindowsCandidateIsOwned, dir + "/.zv-update-candidate-12345678901.exe",
       cli, false},
      {"candidate, no digits", WindowsCandidateIsOwned, dir + "/.zv-update-candidate-.exe", cli, false},
      {"candidate, letters", WindowsCandidateIsOwned, dir + "/.zv-update-candidate-12a.exe", cli, false},
      {"candidate, other folder", WindowsCandidateIsOwned, "/tmp/.zv-update-candidate-1.exe", cli, false},
      {"candidate, blank target", WindowsCandidateIsOwned, dir + "/.zv-update-candidate-1.exe", " ", false},
      {"helper", WindowsHelperIsOwned, dir + "/.zv-update-helper-77.exe", cli, true},
      {"helper named as candidate", WindowsHelperIsOwned, dir + "/.zv-update-candidate-77.exe", cli, false},
      {"backup tmp", WindowsBackupIsOwned, dir + "/.zv-update-backup-" + kHex32 + ".tmp", cli, true},
      {"backup, 31 hex", WindowsBackupIsOwned, dir + "/.zv-update-backup-" + kHex32.substr(1) + ".tmp",
       cli, false},
      {"backup, upper-case name folds", WindowsBackupIsOwned,
       dir + "/.ZV-UPDATE-BACKUP-" + kHex32 + ".TMP", cli, true},
      {"backup, other folder", WindowsBackupIsOwned, "/tmp/.zv-update-backup-" + kHex32 + ".tmp", cli,
       false},
      {"zv.exe.old-", WindowsBackupIsOwned, dir + "/zv.exe.old-" + kHex32, cli, true},
      {"zv-gui.exe.old- is not zv.exe's", WindowsBackupIsOwned, dir + "/zv-gui.exe.old-" + kHex32, cli,
       false},
      {"zv-gui.exe.old- is zv-gui.exe's", WindowsBackupIsOwned, dir + "/zv-gui.exe.old-" + kHex32, gui,
       true},
      {"old- with a tail", WindowsBackupIsOwned, dir + "/zv.exe.old-" + kHex32 + "x", cli, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.test(c.path, c.target), c.owned) << c.what;

  const std::string home = "/h/.zolvane";
  for (const auto& [path, owned] : std::vector<std::pair<std::string, bool>>{
           {home + "/updater/.zv-update-ready-123.tmp", true},
           {home + "/updater/.zv-update-ready-123.json", true},
           {home + "/updater/.zv-update-ready-123.tmp.json", true},
           {home + "/updater/.zv-update-ready-123.json.tmp", false},
           {home + "/updater/.zv-update-ready-abc.json", false},
           {home + "/updater/.zv-update-ready-123.txt", false},
           {home + "/.zv-update-ready-123.json", false},
       })
    EXPECT_EQ(WindowsReadyMarkerIsOwned(path, home), owned) << path;
}

TEST(HandoffNames, TransactionIDsAreFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto id = NewWindowsTransactionID();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(IsLowerHexOfBytes(*id, 16)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(WindowsGUIBackupPath("/d/ZV-GUI.EXE", kHex32), "/d/zv-gui.exe.old-" + kHex32);
  EXPECT_EQ(WindowsCLIBackupPath("/d/zv.exe", kHex32), "/d/.zv-update-backup-" + kHex32 + ".tmp");
  EXPECT_EQ(WindowsStatePath("/h", kHex32), "/h/updater/pending-windows-" + kHex32 + ".json");
}

TEST(HandoffNames, HelperArgumentsAreCheckedBeforeAnyStateIsRead) {
  const std::string home = "/h/.zolvane";
  EXPECT_TRUE(ValidateWindowsTransaction(home, kHex32).ok());
  for (const std::string& bad : {std::string("0123456789ABCDEF0123456789ABCDEF"), kHex32.substr(1),
                                 kHex32 + "00", std::string("tx1"), std::string()}) {
    auto r = ValidateWindowsTransaction(home, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "binaryupdate: invalid Windows update transaction");
  }
  for (const auto& [marker, ok] : std::vector<std::pair<std::string, bool>>{
           {home + "/updater/.zv-update-ready-5.json", true},
           {home + "/updater/sub/.zv-update-ready-5.json", true},
           {home + "/updater/.zv-update-ready-5.JSON", false},
           {home + "/updater/.ZV-UPDATE-READY-5.json", false},
           {home + "/updater/ready-5.json", false},
           {home + "/.zv-update-ready-5.json", false},
           {home + "/updater/../.zv-update-ready-5.json", false},
           {home + "/updater", false},
       }) {
    Error e = ValidateWindowsReadyPath(home, marker);
    EXPECT_EQ(!e, ok) << marker;
    if (e) {
      EXPECT_EQ(e.Message(), "binaryupdate: invalid helper readiness path");
    }
  }
  TempDir dir;
  zv::testing::WriteFile(dir.Join("state.json"), "{}");
  auto upper = ReadBoundWindowsPendingState(dir.Join("state.json"), std::string(64, 'A'));
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().Message(), "binaryupdate: invalid Windows update state digest");
}

TEST(HandoffNames, FreshnessAllowsFiveMinutesAheadAndOneDayBack) {
  const long long s = 1000LL * 1000 * 1000;
  const TimePoint now = TimePoint::FromUnixNanos(1'800'000'000 * s);
  auto at = [&](long long delta_s) { return TimePoint::FromUnixNanos((1'800'000'000 + delta_s) * s); };
  EXPECT_TRUE(WindowsStateFresh(now, at(0)));
  EXPECT_TRUE(WindowsStateFresh(now, at(-24 * 3600)));
  EXPECT_FALSE(WindowsStateFresh(now, at(-24 * 3600 - 1)));
  EXPECT_TRUE(WindowsStateFresh(now, at(300)));
  EXPECT_FALSE(WindowsStateFresh(now, at(301)));
  EXPECT_FALSE(WindowsStateFresh(now, TimePoint{}));
}

}  // namespace
}  // namespace zv::binaryupdate
