// The kit lifecycle staying off the skill store's ground: unfinished store
// transactions fence off their paths, skills handed over to a personal
// overlay stay the overlay's, and the store's receipts name the folders a
// refresh must leave alone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/skill_selection.h"
#include "kits/kitengine/skill_store_journal_guard.h"
#include "kits/kitengine/skill_store_personal_handover.h"
#include "install/skillstate/document.h"
#include "install/skillstate/state.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/journal.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/recover.h"
#include "install/skillstore/store.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/skill_store_receipt_owners.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Plants skill store documents on disk (journals, receipts, a lock, a list of roots) and checks
// how the kit lifecycle reacts, partly through the guard functions directly and partly through
// whole installs. WriteJournal and WriteHandover create the state, and each test then runs the
// code that has to respect it. Both record the identity of a skills root, so that folder is made
// before they are called. Cases that loop wipe the earlier state first, because the journal ID and
// the receipt's file name are the same each time.
constexpr const char* kTx = "0123456789abcdef0123456789abcdef";

void MakeDirs(const std::string& path) { fs::create_directories(path); }

// A journal left by a store transaction; an "activate" one changes rel
// below root.
void WriteJournal(const std::string& zhome, const std::string& root, const std::string& rel,
                  const std::string& operation, bool recovery_required) {
  // The install cases delete the product home just before calling this, so it is created again
  // here.
  MakeDirs(zhome);
  skillstore::Journal j;
  j.TxID = kTx;
  j.State = "open";
  j.Operation = operation;
  j.RecoveryRequired = recovery_required;
  // A garbage collection lists store objects to remove and has no entries, so root and rel are
  // ignored for it; that is why it covers no skill folder.
  if (operation == "gc") {
    j.StoreRemovals = {"sha256:" + std::string(64, 'e')};
  } else {
    skillstore::Entry e;
    e.Root = root;
    auto id = skillstore::IdentityOf(root);
    // A failed ASSERT in a helper returns from the helper alone, so the calling test would run on,
    // already marked as failed.
    ASSERT_TRUE(id.ok()) << id.error().Message();
    e.RootIdentity = *id;
    e.Path = rel;
    // The entry says nothing stood at this path before the transaction.
    e.before = skillstore::Before{.Kind = "absent"};
    j.Entries = {e};
  }
  auto store = skillstore::Store::New(zhome);
  ASSERT_TRUE(store.ok());
  // WriteJournal returns an error that is empty on success, hence the negated check.
  ASSERT_FALSE(store->WriteJournal(j));
}

// Supplies one kit with two skills, zv-hello and zv-bye, and an empty project skills folder.
// Having two skills lets a test block or hand over one and watch what happens to the other.
class SkillStoreGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = home_.home() + "/kits";
    project_ = home_.home() + "/project";
    skills_ = project_ + "/.claude/skills";
    WriteFile(kits_ + "/torvik/kit.yaml",
              "name: torvik\nversion: \"1.0.0\"\ndescription: test kit\nexports:\n  skills:\n"
              "    - {path: skills/zv-hello/, name: zv-hello}\n"
              "    - {path: skills/zv-bye/, name: zv-bye}\n");
    WriteFile(kits_ + "/torvik/skills/zv-hello/SKILL.md",
              "---\nname: zv-hello\ndescription: hi\n---\nHello.\n");
    WriteFile(kits_ + "/torvik/skills/zv-bye/SKILL.md",
              "---\nname: zv-bye\ndescription: bye\n---\nBye.\n");
    // Created up front because the helpers take this folder's identity before any install has had
    // a chance to make it.
    MakeDirs(skills_);
  }

  // Builds a plain project install with no force; it returns a new request each time because
  // RunInstall is given it by value.
  InstallRequest Params() const {
    InstallRequest p;
    p.kitName = "torvik";
    p.kitsDir = kits_;
    p.targets = {"claude-code"};
    p.baseDir = project_;
    return p;
  }

  ScopedHome home_;
  std::string kits_, project_, skills_;
};

// A journal only a person can resolve fences off the folders it covers; an
// install that plans none of them, a garbage collection and a journal the
// recovery pass can still settle never stop an install.
TEST_F(SkillStoreGuards, InstallStopsOnlyAtARecoveryRequiredJournalOverAPlannedFolder) {
  struct Case {
    const char* name;
    // rel is relative to the skills folder and may name a file inside a skill or the skill folder
    // itself.
    std::string rel, operation;
    bool recovery_required, refused;
  };
  // The first and last rows share path and operation and differ in recovery_required alone, so
  // that flag decides between refusing and going ahead. The first two rows show that a journal
  // path inside a planned folder and one equal to it both count as covering it.
  const Case cases[] = {
      {"covers a planned folder", "zv-hello/SKILL.md", "activate", true, true},
      {"covers the folder itself", "zv-bye", "activate", true, true},
      {"covers another folder", "zv-other/SKILL.md", "activate", true, false},
      {"garbage collection", "", "gc", true, false},
      {"still recoverable", "zv-hello/SKILL.md", "activate", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's journal along with any records its install wrote; otherwise a
    // blocking journal would carry over into the cases expected to pass.
    fs::remove_all(home_.zolvane_home());
    fs::remove_all(project_);
    // The project was just removed, and WriteJournal needs the folder to exist to take its
    // identity.
    MakeDirs(skills_);
    WriteJournal(home_.zolvane_home(), skills_, c.rel, c.operation, c.recovery_required);
    auto r = RunInstall(ctx::Context::Background(), Params());
    if (!c.refused) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_TRUE(fs::exists(skills_ + "/zv-hello/SKILL.md"));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errors::ExitCodeFor(r.error()), 6);
    EXPECT_TRUE(errors::Is(r.error(), kitengine::ErrInstallNotAttempted()));
    EXPECT_EQ(skillstore::CodeOf(r.error()), skillstore::kCodeRecoveryRequired);
    // The message names the journal's path, not the kit's folder: the first case ends in
    // zv-hello/SKILL.md, the second in plain zv-bye.
    const std::string want = fmt::format(
        "journal.recovery_required: \"{}\": journal is recovery-required; this command would "
        "change {}/{}, so it stopped before changing any of it; see {}",
        kTx, skills_, c.rel, skillstore::kRecoveryRequiredRunbook);
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
    // Nothing of the install: no skill folder, no record, no snapshot.
    EXPECT_TRUE(zv::testing::ListNames(skills_).empty());
    // An exact listing, so any other file or folder the install might leave beside the skills
    // folder fails the test too.
    EXPECT_EQ(zv::testing::ListNames(project_ + "/.claude"), std::vector<std::string>{"skills"});
    EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/backups"));
  }
}

// Which journals are looked at at all, and what a listing failure does
// with the store on and off.
TEST_F(SkillStoreGuards, JournalListingFailuresRefuseOnlyWhenTheStoreIsOn) {
  std::vector<std::string> warned;
  // Collects the lines, so the test can count warnings across several calls.
  auto warn = [&](const std::string& line) { warned.push_back(line); };
  const ctx::Context ctx = ctx::Context::Background();
  // A build passes no home; a home without store state is not looked into.
  EXPECT_FALSE(RefuseSkillJournalWrites(ctx, "", "torvik", {"zv-hello"}, "", {}, true, warn));
  EXPECT_FALSE(RefuseSkillJournalWrites(ctx, home_.zolvane_home(), "torvik", {"zv-hello"}, "", {},
                                        true, warn));
  // The removal check is given neither a home nor a store mode; further down its mode is set
  // through SetProcessMode, whereas the write check takes it as an argument.
  EXPECT_FALSE(RefuseSkillJournalRemovals(ctx, {skills_ + "/zv-hello"}));

  // The store exists, but its journals folder is a link, which is never
  // followed, so the journals cannot be listed.
  const std::string journals = home_.zolvane_home() + "/state/journals";
  MakeDirs(home_.zolvane_home() + "/store");
  MakeDirs(home_.home() + "/elsewhere");
  // Just the parent is made, since creating the link fails if something already has the journals
  // name.
  fs::create_directories(home_.zolvane_home() + "/state");
  fs::create_symlink(home_.home() + "/elsewhere", journals);
  // With the store off, a listing failure must turn into a warning and let the install go on.
  Error off = RefuseSkillJournalWrites(ctx, home_.zolvane_home(), "torvik", {"zv-hello"}, "", {},
                                       false, warn);
  EXPECT_FALSE(off);
  // Exactly one line: the two earlier write checks used the same collector, so this also shows
  // that they stayed silent.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with("skill store journals could not be listed (")) << warned[0];
  EXPECT_TRUE(warned[0].ends_with(std::string("); see ") +
                                  std::string(skillstore::kRecoveryRequiredRunbook)));
  // The same call with the store on returns the failure as an error, because journals that cannot
  // be read might cover the planned folder.
  EXPECT_TRUE(RefuseSkillJournalWrites(ctx, home_.zolvane_home(), "torvik", {"zv-hello"}, "", {},
                                       true, warn));

  io::StringWriter err;
  {
    // The mode is put back by hand, so nothing between here and restore() may be an ASSERT; one
    // that failed would return early and leave the mode changed for later tests.
    auto restore = skillstore::SetProcessMode(false);
    EXPECT_FALSE(RefuseSkillJournalRemovals(ctx, {skills_ + "/zv-hello"}, err));
    restore();
  }
  EXPECT_TRUE(err.str().starts_with("warning: kit uninstall: could not check skill store "
                                    "journals: "))
      << err.str();
  {
    auto restore = skillstore::SetProcessMode(true);
    // The result is held until the mode is restored, and examined only then.
    Error on = RefuseSkillJournalRemovals(ctx, {skills_ + "/zv-hello"}, err);
    restore();
    EXPECT_TRUE(on);
    // Exit code 6 is what a blocking journal gives in these tests; being unable to list the
    // journals must stay distinguishable from that.
    EXPECT_NE(errors::ExitCodeFor(on), 6);
  }
}

TEST_F(SkillStoreGuards, UninstallRemovalsUnderABlockingJournalAreRefusedWithExitCode6) {
  // Covers zv-hello alone, leaving zv-bye as the folder that may still be removed.
  WriteJournal(home_.zolvane_home(), skills_, "zv-hello/SKILL.md", "activate", true);
  const ctx::Context ctx = ctx::Context::Background();
  // With nothing to remove there is nothing to protect, even though a blocking journal exists.
  EXPECT_FALSE(RefuseSkillJournalRemovals(ctx, {}));
  EXPECT_FALSE(RefuseSkillJournalRemovals(ctx, {skills_ + "/zv-bye"}));
  // One covered folder refuses the whole list, including zv-bye, which passed by itself a line
  // earlier.
  Error refused = RefuseSkillJournalRemovals(ctx, {skills_ + "/zv-hello", skills_ + "/zv-bye"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(errors::ExitCodeFor(refused), 6);
  EXPECT_TRUE(refused.Message().starts_with(fmt::format(
      "journal.recovery_required: \"{}\": journal is recovery-required; this command would change "
      "{}/zv-hello/SKILL.md, so it stopped",
      kTx, skills_)))
      << refused.Message();
}

// ---- Personal handover ----------------------------------------------------

// One receipt of the project's skill state with the owners given for one
// alias, and a lock whose overlay package backs a personal owner.
struct Handover {
  // The defaults describe a skill that is handed over; a test changes what it wants to break and
  // leaves the rest valid.
  std::string receipt_runtime = "claude-code", receipt_scope = "project",
              receipt_delivery = "native", receipt_alias = "zv-hello";
  // An owner starting with "kit:" gets a digest of its own in the receipt; any other owner gets
  // the overlay digest that the lock also carries.
  std::vector<std::string> owners = {"personal:mine"};
  // The lock's side of the match: foundation holds the base kit as name@version, and base_digest
  // stands for the release the overlay was built on.
  std::string lock_alias = "zv-hello", provider = "personal-kit", kind = "overlay",
              foundation = "torvik@1.0.0", base_digest = "sha256:base";
};

// Written both to the receipt's personal owner and to the lock's package, so the two documents
// refer to the same overlay content.
constexpr const char* kOverlayDigest =
    "sha256:1111111111111111111111111111111111111111111111111111111111111111";

// Writes the pair a handover depends on: a receipt saying who owns the alias in this root, and a
// lock saying what kind of package the personal owner is.
void WriteHandover(const std::string& project, const std::string& root, const Handover& h) {
  std::vector<skillstate::ReceiptOwner> owners;
  for (const std::string& o : h.owners)
    owners.push_back({o, "@zolvane/hello", o.starts_with("kit:") ? "sha256:kit" : kOverlayDigest});
  auto id = skillstore::IdentityOf(root);
  ASSERT_TRUE(id.ok());
  std::string receipt = skillstate::EncodeReceipt(
      nullptr, {skillstate::NewProjection(h.receipt_alias, "sha256:p", "1", "100644", {}, owners)},
      h.receipt_runtime, h.receipt_scope, h.receipt_delivery, root, root, *id);
  WriteFile(project + "/" + std::string(skillstate::kProjectReceiptsDir) + "/r.json", receipt);

  // The callers have no lock file at this point, so loading has to give an empty document that can
  // be filled in.
  auto lock = skillstate::LoadLock(project, skillstate::kProjectLockPath, "project");
  ASSERT_TRUE(lock.ok());
  skillstate::Object source;
  source.Set("provider", json::Value(h.provider));
  source.Set("kind", json::Value(h.kind));
  source.Set("foundation", json::Value(h.foundation));
  source.Set("baseTreeDigest", json::Value(h.base_digest));
  // Package, digest and owner repeat the receipt's values; the alias is separate, so a test can
  // make the two documents disagree on it.
  lock->SetOwner("@zolvane/hello", kOverlayDigest, "personal:mine", source, "1.0.0", h.lock_alias,
                 "public", false, "local-unverified");
  WriteFile(project + "/" + std::string(skillstate::kProjectLockPath), lock->Encode());
}

// Starts from a valid handover and breaks one condition per row, so a row that wrongly passes
// points at the condition no longer checked.
TEST_F(SkillStoreGuards, OnlyASkillTheOverlayOwnsAloneInThisScopeIsHandedOver) {
  struct Case {
    const char* name;
    Handover h;
    // The runtime being installed for, not the one in the receipt; the codex row keeps a
    // claude-code receipt and asks on behalf of codex.
    std::string runtime = "claude-code";
    bool handed;
  };
  // Applies one edit to a default Handover, which keeps each row down to the field it changes.
  auto with = [](auto edit) {
    Handover h;
    edit(h);
    return h;
  };
  const Case cases[] = {
      {"overlay owns it", {}, "claude-code", true},
      {"receipt alias in another case", with([](Handover& h) { h.receipt_alias = "ZV-Hello"; }),
       "claude-code", true},
      {"the kit co-owns it", with([](Handover& h) { h.owners = {"kit:torvik", "personal:mine"}; }),
       "claude-code", false},
      {"another runtime's receipt", {}, "codex", false},
      {"a plugin delivery", with([](Handover& h) { h.receipt_delivery = "plugin"; }),
       "claude-code", false},
      {"the global scope's receipt", with([](Handover& h) { h.receipt_scope = "global"; }),
       "claude-code", false},
      {"an overlay of another kit", with([](Handover& h) { h.foundation = "other@1.0.0"; }),
       "claude-code", false},
      {"a personal copy, not an overlay", with([](Handover& h) { h.kind = "copy"; }),
       "claude-code", false},
      {"no base release", with([](Handover& h) { h.base_digest = ""; }), "claude-code", false},
      {"the lock names another alias", with([](Handover& h) { h.lock_alias = "zv-hi"; }),
       "claude-code", false},
  };
  // zv-bye is planned too but has no receipt, so it must never show up in the result.
  const std::vector<framework::SkillProjection> planned = {{.Root = skills_, .Alias = "zv-hello"},
                                                           {.Root = skills_, .Alias = "zv-bye"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the last case's receipt and lock, so the next lock is not built on top of the old
    // one.
    fs::remove_all(project_ + "/.zolvane");
    WriteHandover(project_, skills_, c.h);
    auto got = PersonalHandedOverSkills("torvik", planned, false, project_, c.runtime);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // The result holds full paths, root plus alias, in the plan's spelling: a receipt for ZV-Hello
    // still yields the zv-hello folder.
    if (c.handed)
      EXPECT_EQ(*got, std::set<std::string>{skills_ + "/zv-hello"});
    else
      EXPECT_TRUE(got->empty());
  }
}

// Receipt, lock and plan agree on the alias "hello" here, so the lacking zv- prefix is what keeps
// it from being handed over.
TEST_F(SkillStoreGuards, HandoverNeedsAZvAliasAndReadableStoreDocuments) {
  Handover h;
  h.receipt_alias = "hello";
  h.lock_alias = "hello";
  WriteHandover(project_, skills_, h);
  auto got = PersonalHandedOverSkills("torvik", {{.Root = skills_, .Alias = "hello"}}, false,
                                      project_, "claude-code");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  // No skill state at all hands nothing over.
  fs::remove_all(project_ + "/.zolvane");
  got = PersonalHandedOverSkills("torvik", {{.Root = skills_, .Alias = "zv-hello"}}, false,
                                 project_, "claude-code");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  // A lock of another scope and a receipt that is not one stop the install.
  WriteHandover(project_, skills_, {});
  const std::string lock = project_ + "/" + std::string(skillstate::kProjectLockPath);
  const std::string good_lock = ReadFile(lock);
  // Changes the scope the lock states while it stays in the project's place; the mismatch has to
  // be an error, not an empty result.
  WriteFile(lock, strutil::ReplaceAll(good_lock, "\"project\"", "\"global\""));
  EXPECT_FALSE(PersonalHandedOverSkills("torvik", {{.Root = skills_, .Alias = "zv-hello"}}, false,
                                        project_, "claude-code")
                   .ok());
  // The good lock goes back first, so the next failure can come only from the broken receipt.
  WriteFile(lock, good_lock);
  WriteFile(project_ + "/" + std::string(skillstate::kProjectReceiptsDir) + "/r.json", "{");
  EXPECT_FALSE(PersonalHandedOverSkills("torvik", {{.Root = skills_, .Alias = "zv-hello"}}, false,
                                        project_, "claude-code")
                   .ok());
}

// The kit is shared and const, so dropping skills has to produce a new kit and leave the caller's
// one whole.
TEST_F(SkillStoreGuards, WithoutHandedOverSkillsDropsThemFromACopy) {
  kitloader::Kit k;
  k.Name = "torvik";
  k.Version = "1.0.0";
  auto item = [](const std::string& name) {
    kitloader::Value::Map m;
    m["path"] = kitloader::Value::String("skills/" + name + "/");
    m["name"] = kitloader::Value::String(name);
    return kitloader::Value::MakeMap(std::move(m));
  };
  k.Exports["skills"] = kitloader::Value::MakeList({item("zv-a"), item("zv-b"), item("zv-c")});
  auto kit = std::make_shared<const kitloader::Kit>(k);
  // zv-x is not exported by the kit and is simply ignored; zv-b goes, and the other two keep their
  // order.
  auto less = WithoutHandedOverSkills(kit, {"zv-b", "zv-x"});
  EXPECT_EQ(SkillNamesFromKit(*less), (std::vector<std::string>{"zv-a", "zv-c"}));
  EXPECT_EQ(less->Version, "1.0.0");
  EXPECT_EQ(SkillNamesFromKit(*kit).size(), 3u);

  // The earlier kit was built from a copy of k, so this edit does not reach it.
  k.Exports["skills"] = kitloader::Value::String("not a list");
  auto odd = std::make_shared<const kitloader::Kit>(k);
  // Compares pointers: when the skills export is not a list there is nothing to filter, and the
  // very same kit comes back.
  EXPECT_EQ(WithoutHandedOverSkills(odd, {"zv-a"}), odd);
}

// A reinstall keeps the overlay's folder as the user has it and installs
// the rest of the kit, with a notice.
TEST_F(SkillStoreGuards, AReinstallLeavesAHandedOverSkillToTheOverlay) {
  WriteHandover(project_, skills_, {});
  // The text differs from the kit's "Hello.", so an overwrite would show up in the comparison
  // below.
  WriteFile(skills_ + "/zv-hello/SKILL.md", "---\nname: zv-hello\ndescription: mine\n---\nMine.\n");
  auto restore = skillstore::SetProcessMode(true);
  auto r = RunInstall(ctx::Context::Background(), Params());
  // Restored before the first ASSERT, so a failed install cannot leave the store mode on.
  restore();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadFile(skills_ + "/zv-hello/SKILL.md"),
            "---\nname: zv-hello\ndescription: mine\n---\nMine.\n");
  EXPECT_TRUE(fs::exists(skills_ + "/zv-bye/SKILL.md"));
  const auto& notices = r->Notices;
  // Matches the whole notice; the count is 1 because just zv-hello was handed over.
  EXPECT_NE(std::find(notices.begin(), notices.end(), "kept 1 personal overlay skills for claude-code"),
            notices.end());
}

// ---- Receipt owners -------------------------------------------------------

TEST_F(SkillStoreGuards, OwnedAliasesComeFromTheHomeAndEveryRegisteredProject) {
  const std::string global_root = home_.home() + "/.claude/skills";
  const std::string zhome = home_.zolvane_home();
  // Missing root: nothing, whatever the receipts say.
  auto none = kitengine::SkillStoreOwnedAliases(global_root);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  MakeDirs(global_root);
  auto id = skillstore::IdentityOf(global_root);
  auto other = skillstore::IdentityOf(skills_);
  ASSERT_TRUE(id.ok() && other.ok());
  // The projections carry no owners, so an alias counts as the store's because a receipt lists it,
  // whoever owns it.
  auto receipt = [](const std::vector<std::string>& aliases, const std::string& root,
                    const std::string& identity) {
    std::vector<skillstate::Object> ps;
    for (const std::string& a : aliases)
      ps.push_back(skillstate::NewProjection(a, "sha256:p", "1", "100644", {}, {}));
    return skillstate::EncodeReceipt(nullptr, ps, "claude-code", "global", "native", root, root,
                                     identity);
  };
  WriteFile(zhome + "/state/skill-projections/a.json", receipt({"zv-One"}, global_root, *id));
  // This receipt belongs to the project's skills root, so zv-skip must stay out of the answer for
  // the global root.
  WriteFile(zhome + "/state/skill-projections/b.json", receipt({"zv-skip"}, skills_, *other));
  // A file that is not a .json receipt is passed over, unlike the damaged a.json further down,
  // which is an error.
  WriteFile(zhome + "/state/skill-projections/notes.txt", "not a receipt");
  // A registered project whose receipt names the same root, and one that
  // is gone.
  WriteFile(project_ + "/.zolvane/skill-state/skill-projections/c.json",
            receipt({"ZV-Two"}, global_root, *id));
  // Doubled braces are literal ones in the format string. Besides the real project it lists a
  // folder that does not exist and an empty root, and neither may fail the lookup.
  WriteFile(zhome + "/state/skill-roots.json",
            fmt::format("{{\"schema\":\"zolvane.skill-roots/v1\",\"roots\":[{{\"root\":\"{}\"}},"
                        "{{\"root\":\"{}\"}},{{\"root\":\"\"}}]}}\n",
                        project_, home_.home() + "/gone"));
  auto got = kitengine::SkillStoreOwnedAliases(global_root);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The aliases come back in lower case, zv-One as zv-one and ZV-Two as zv-two, so callers have to
  // compare in lower case.
  EXPECT_EQ(*got, (std::set<std::string>{"zv-one", "zv-two"}));

  // Valid JSON, but an array and not a receipt; the lookup fails instead of reporting fewer owned
  // folders than there are.
  WriteFile(zhome + "/state/skill-projections/a.json", "[]");
  EXPECT_FALSE(kitengine::SkillStoreOwnedAliases(global_root).ok());
  // Repairs the receipt, so the last failure can come only from the cut-off list of roots.
  WriteFile(zhome + "/state/skill-projections/a.json", receipt({"zv-One"}, global_root, *id));
  WriteFile(zhome + "/state/skill-roots.json", "{");
  EXPECT_FALSE(kitengine::SkillStoreOwnedAliases(global_root).ok());
}

}  // namespace
}  // namespace zv::kitengine
