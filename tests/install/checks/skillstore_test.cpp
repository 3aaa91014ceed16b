/*
 * Covers two checks on the skill store: one reports journals left by unfinished operations, the
 * other whether the store upgrade is committed, pending, unreadable or rolled back. The fixture
 * prepares a home, and tests place files in it, some through the store's own functions such as
 * CommitMode and WritePendingUpgrade, others malformed by hand. Journals and Upgrade run the
 * matching check and return its result. Evidence can hold several findings, one per line, so
 * several tests fix the order of lines as well as their text.
 */
#include "install/checks/skillstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "install/skillstore/journal.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/recover.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::checks {
namespace {

using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// These serve both as transaction ids and as the file names of the journals.
const std::string kGC = std::string(32, 'a');
const std::string kBroken = std::string(32, 'b');
const std::string kActivate = std::string(32, 'c');

// Uses the store's own encoder, so the text has the form the store expects. If encoding fails, the
// test is marked failed and an empty string is returned, since the result then holds no text to
// read.
std::string JournalText(const std::string& txid, const std::string& operation,
                        const std::string& state) {
  skillstore::Journal j;
  j.TxID = txid;
  j.State = state;
  j.Operation = operation;
  auto text = skillstore::EncodeJournal(j);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : "";
}

class StoreChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = scoped_.zolvane_home();
    // One call creates the home's subfolders, after which the home is narrowed to its owner.
    fs::create_directories(home_ + "/state/journals");
    ::chmod(home_.c_str(), 0700);
  }
  // Takes raw text instead of a Journal, so a test can also plant content that does not parse.
  void Journal(const std::string& txid, const std::string& text) {
    WriteFile(home_ + "/state/journals/" + txid + ".json", text);
  }
  doctor::CheckResult Journals() {
    SkillStoreJournalsCheck c;
    c.Home = [this]() -> Result<std::string> { return home_; };
    doctor::CheckResult r;
    EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
    EXPECT_EQ(r.Name, "skill_store_journals");
    return r;
  }
  // Home is the Zolvane folder and UserHome the user's own. The second matters for the stray
  // .zolvanes folder, which lies in the user's home.
  doctor::CheckResult Upgrade() {
    SSOTUpgradeCheck c;
    c.Home = [this]() -> Result<std::string> { return home_; };
    c.UserHome = [this] { return scoped_.home(); };
    doctor::CheckResult r;
    EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
    EXPECT_EQ(r.Name, "ssot_upgrade");
    return r;
  }

  ScopedHome scoped_;
  std::string home_;
};

// Closing line shared by the warn and fail reports whenever a readable journal is still pending.
const std::string kNextMutating =
    "the next mutating zv command (for example zv kit refresh) recovers an open or committed "
    "journal, and the installed skills may be uncommitted until then; a journal of a command "
    "still running clears when it finishes";

TEST_F(StoreChecksTest, JournalsNoneIsOK) {
  doctor::CheckResult r = Journals();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "no skill store journals");
  EXPECT_EQ(json::Encode(r.Details.at("journals")), "[]");
}

TEST_F(StoreChecksTest, PendingGarbageCollectionWarns) {
  // An open gc journal only warns, because the next store command completes it without help.
  Journal(kGC, JournalText(kGC, "gc", "open"));
  doctor::CheckResult r = Journals();
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "garbage collection " + kGC +
                            " is pending; the next skill store command finishes it\n" +
                            kNextMutating);
  EXPECT_TRUE(r.FixCmd.empty());
  const json::Value& list = r.Details.at("journals");
  ASSERT_EQ(list.as_array().size(), 1u);
  // Get returns a null pointer for a missing key, so this guards the dereference on the next line.
  ASSERT_NE(list.as_array()[0].Get("operation"), nullptr);
  EXPECT_EQ(list.as_array()[0].Get("operation")->as_string(), "gc");
  // A readable journal has no invalid key at all, as opposed to one set to false.
  EXPECT_EQ(list.as_array()[0].Get("invalid"), nullptr);
}

TEST_F(StoreChecksTest, UnreadableAndPendingFailWithTheRunbook) {
  // One journal cannot be parsed and the other is merely open. The worse finding decides the
  // status, and its lines come first.
  Journal(kBroken, "{not json");
  Journal(kActivate, JournalText(kActivate, "activate", "open"));
  doctor::CheckResult r = Journals();
  EXPECT_EQ(r.Status, "fail");
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits the evidence at newlines. The loop stops at the last newline, so the remaining tail is
  // added after it; without that step the fourth line would be lost.
  for (size_t nl; (nl = r.Evidence.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.Evidence.substr(start, nl - start));
  lines.push_back(r.Evidence.substr(start));
  ASSERT_EQ(lines.size(), 4u) << r.Evidence;
  EXPECT_EQ(lines[0].rfind("journal " + kBroken + " is unreadable, invalid or of an unknown version (", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1], "recovery cannot finish these on its own; follow " +
                          std::string(skillstore::kRecoveryRequiredRunbook));
  EXPECT_EQ(lines[2], "activate journal " + kActivate + " is open");
  EXPECT_EQ(lines[3], kNextMutating);
  const json::Array& list = r.Details.at("journals").as_array();
  ASSERT_EQ(list.size(), 2u);
  // The entries are searched by txid, so their order does not matter. The broken journal has one
  // too, although its content could not supply it.
  bool invalid_recorded = false;
  for (const json::Value& j : list)
    if (j.Get("txid")->as_string() == kBroken) invalid_recorded = j.Get("invalid") != nullptr;
  EXPECT_TRUE(invalid_recorded);
}

TEST_F(StoreChecksTest, UnresolvableHomeSkips) {
  SkillStoreJournalsCheck j;
  j.Home = []() -> Result<std::string> { return Error::New("no home"); };
  SSOTUpgradeCheck u;
  // Copies the failing resolver, so both checks meet the same error.
  u.Home = j.Home;
  // The list type is spelled out because the two pointers have different types, and a plain braced
  // list could not be deduced from them.
  for (const doctor::Check* c : std::initializer_list<const doctor::Check*>{&j, &u}) {
    doctor::CheckResult r;
    EXPECT_FALSE(c->Run(ctx::Context::Background(), r));
    EXPECT_EQ(r.Status, "skip") << c->Name();
    EXPECT_EQ(r.Evidence, "cannot resolve ZOLVANE_HOME: no home") << c->Name();
  }
}

const std::string kLegacy =
    "legacy kit installs; opt in to the skill store with `zv update --ssot --dry-run`, then `zv "
    "update --ssot`";

// With no mode ever committed, legacy installs are a normal state: ok, with the opt-in commands in
// the text but no fix command.
TEST_F(StoreChecksTest, FreshHomeIsLegacy) {
  doctor::CheckResult r = Upgrade();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, kLegacy);
  EXPECT_EQ(json::Encode(r.Details.at("committed_scopes")), "[]");
  EXPECT_EQ(json::Encode(r.Details.at("pending")), "false");
  EXPECT_TRUE(r.FixCmd.empty());
}

TEST_F(StoreChecksTest, DeletedCommittedProjectWarns) {
  TempDir tmp;
  // The mixed case lets the test tell the path as recorded from its folded label, Gone/App against
  // gone/app.
  const std::string project = tmp.Join("Gone/App");
  fs::create_directories(project);
  skillstore::ModeScope global{"global", "", "2025-05-04T09:30:00Z", "3.0.0", "ck-1", ""};
  skillstore::ModeScope proj{"project", project, "2025-05-04T09:30:00Z", "3.0.0", "ck-1", ""};
  auto committed = skillstore::CommitMode(home_, {global, proj});
  ASSERT_TRUE(committed.ok()) << committed.error().Message();
  // The folder is removed only after the commit, so the mode names a project that did exist. The
  // entry stays in committed_scopes, which still has two members.
  fs::remove_all(tmp.Join("Gone"));
  doctor::CheckResult r = Upgrade();
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "committed project " + project + " no longer exists; its entry is unused\n" +
                            "skill store mode committed for: global, project:" +
                            skillstore::FoldModePath(project));
  // The label is lower-cased; the warning keeps the path as recorded.
  EXPECT_TRUE(strutil::HasSuffix(r.Evidence, "/gone/app")) << r.Evidence;
  ASSERT_EQ(r.Details.at("committed_scopes").as_array().size(), 2u);
}

TEST_F(StoreChecksTest, UnreadableModeFailsWithoutTheLegacyLine) {
  WriteFile(home_ + "/" + std::string(skillstore::kModePath), "{broken");
  doctor::CheckResult r = Upgrade();
  EXPECT_EQ(r.Status, "fail");
  EXPECT_EQ(r.Evidence.rfind("the committed skill store mode cannot be read (", 0), 0u) << r.Evidence;
  EXPECT_NE(r.Evidence.find("; updates use legacy installs until it is restored from the "
                            "pre-upgrade checkpoint or rolled back"),
            std::string::npos);
  // A mode that cannot be read is not treated as one that was never committed, so the invitation
  // to opt in must not appear.
  EXPECT_EQ(r.Evidence.find("legacy kit installs"), std::string::npos);
}

TEST_F(StoreChecksTest, PendingUpgradeGivesTheFix) {
  skillstore::PendingUpgrade p;
  p.StartedAt = "2025-05-04T09:30:00Z";
  p.CheckpointID = "ck-20250504";
  p.FromVersion = "2.9.0";
  p.TargetVersion = "3.0.0";
  p.Scopes = {{"global", "", "", "", "", ""}};
  // The writer returns an error value, so false means the record was written.
  ASSERT_FALSE(skillstore::WritePendingUpgrade(home_, p));
  doctor::CheckResult r = Upgrade();
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.FixCmd, "zv update --ssot --yes");
  // The start time goes through UpgradeStartText because its form depends on the local time zone.
  // The legacy line still follows, since nothing has been committed.
  EXPECT_EQ(r.Evidence, "an SSOT upgrade started " + UpgradeStartText(p.StartedAt) +
                            " with checkpoint ck-20250504 did not finish\n" + kLegacy);
  EXPECT_EQ(json::Encode(r.Details.at("pending")), "true");

  // Overwrites the record with text that does not parse. The file is still there, so the result is
  // fail with a pointer to the recovery document, not a return to the legacy state.
  WriteFile(home_ + "/" + std::string(skillstore::kPendingPath), "[");
  r = Upgrade();
  EXPECT_EQ(r.Status, "fail");
  EXPECT_NE(r.Evidence.find("the record of an unfinished SSOT upgrade cannot be read ("), std::string::npos);
  EXPECT_NE(r.Evidence.find("docs/skill-store-recovery.md#a-store-upgrade-did-not-finish"), std::string::npos);
}

TEST_F(StoreChecksTest, RollbackJournalAndStrayHome) {
  // Two findings are planted at once, a finished rollback and a stray folder, and both must show
  // up in the same evidence.
  WriteFile(home_ + "/backups/rollback/journal.json",
            R"({"version":1,"checkpoint_id":"ck-9","status":"done","steps":[]})");
  fs::create_directories(scoped_.home() + "/.zolvanes");
  doctor::CheckResult r = Upgrade();
  EXPECT_EQ(r.Status, "warn");
  EXPECT_NE(r.Evidence.find(scoped_.home() + "/.zolvanes exists but is not an Zolvane home; nothing "
                                             "in it is read or merged (the home is " + home_ + ")"),
            std::string::npos)
      << r.Evidence;
  EXPECT_NE(r.Evidence.find("rolled back to v2"), std::string::npos) << r.Evidence;

  // The stray folder is the home itself, spelled in another case: not reported.
  SSOTUpgradeCheck same;
  const std::string upper = scoped_.home() + "/.ZOLVANES";
  // The .zolvanes folder made above is still on disk, so the message is absent because of the
  // comparison, not because there is nothing to find.
  same.Home = [upper]() -> Result<std::string> { return upper; };
  same.UserHome = [this] { return scoped_.home(); };
  EXPECT_FALSE(same.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Evidence.find("exists but is not"), std::string::npos) << r.Evidence;
}

TEST(UpgradeStartText, LocalTimeWithZone) {
  zv::testing::ScopedEnv tz;
  // The C library takes over a changed TZ when tzset is called, so the call has to follow this
  // line and precede the conversions.
  tz.Set("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(UpgradeStartText("2025-05-04T09:30:00Z"), "2025-05-04 09:30 UTC");
  // 11:30 at +02:00 is 09:30 in UTC, the same text as the line above. Input that is not a
  // timestamp comes back unchanged.
  EXPECT_EQ(UpgradeStartText("2025-05-04T11:30:00+02:00"), "2025-05-04 09:30 UTC");
  EXPECT_EQ(UpgradeStartText("yesterday"), "yesterday");
}

}  // namespace
}  // namespace zv::checks
