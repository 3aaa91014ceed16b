// The personal kit engine's resolver and file set: error mapping, redaction,
// foundations and their caches, the file set's reads and changes, and the
// commit of a change list under the store's lock.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/personalkit/errors.h"
#include "core/skilloverlay/tree.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "kits/skilltransition/transition_fixture.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::personalkitengine {
namespace {

using skilltransition::ExitOf;
using skilltransition::JSONCodeOf;
using skilltransition::TransitionTest;

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

TEST(KitErrorTest, CodesMapToExitAndEnvelopeCodes) {
  struct Case {
    std::string code;
    int exit;
    std::string json;
  };
  // The exit code and the JSON code are set separately. Exit 1 covers both conflict and unknown,
  // and validation_failed comes with exit 10 or exit 2, so neither can be derived from the other.
  const Case cases[] = {
      {"dependency.unresolved", 5, "not_found"},
      {"overlay.conflict", 1, "conflict"},
      {"skill.alias_collision", 1, "conflict"},
      {"tree.read_failed", 1, "unknown"},
      {"source.revoked", 7, "security_violation"},
      {"store.digest_mismatch", 7, "security_violation"},
      {"kit.local_skill_unsupported", 10, "validation_failed"},
      {"personal_kit.invalid", 2, "validation_failed"},
  };
  for (const Case& c : cases) {
    Error e = MapKitError(personalkit::MakeError(c.code, "m"));
    EXPECT_EQ(ExitOf(e), c.exit) << c.code;
    EXPECT_EQ(JSONCodeOf(e), c.json) << c.code;
  }
  // An error without a kit code is still classified, with the general exit 1 and the code unknown.
  EXPECT_EQ(ExitOf(MapKitError(Error::New("plain"))), 1);
  EXPECT_EQ(JSONCodeOf(MapKitError(Error::New("plain"))), "unknown");
  // Already classified errors pass; the changing commands exit 6 on conflicts.
  Error classified = skilltransition::NewVendraError(4, "lock_held", Error::New("x"));
  // The same identity means that the error was not wrapped again, so its exit 4 and lock_held are
  // kept.
  EXPECT_EQ(MapKitError(classified).Identity(), classified.Identity());
  // KitMutateError runs on the result of MapKitError. It changes the exit code, while the JSON
  // code stays conflict and the original kit code can still be read through the wrapping.
  Error conflict = KitMutateError(
      MapKitError(personalkit::MakeError("overlay.shared_alias", "m")));
  EXPECT_EQ(ExitOf(conflict), 6);
  EXPECT_EQ(JSONCodeOf(conflict), "conflict");
  EXPECT_EQ(personalkit::CodeOf(conflict), "overlay.shared_alias");
}

TEST(KitRedactionTest, LongerPathsFirstAndJSONSpellings) {
  zv::testing::ScopedHome home;  // the product home lies inside the user's home
  const std::string root = home.zolvane_home() + "/kits/personal";
  // The three paths are nested, so the longest must be replaced first. If the user's home went
  // first, the start of the other two would already read ~ and their own entries could no longer
  // match.
  std::vector<redaction> list{{root, "ZOLVANE_HOME/kits/personal"},
                              {home.zolvane_home(), "ZOLVANE_HOME"},
                              {home.home(), "~"}};
  EXPECT_EQ(RedactText(root + "/mine/personal-kit.yaml and " + home.home() + "/x", list),
            "ZOLVANE_HOME/kits/personal/mine/personal-kit.yaml and ~/x");

  KitResolver env;
  env.kitsDir = home.home() + "/kits";
  // The folders passed here are the target of a move to other kits and appear as <to-kits-dir>.
  // The resolver's own kitsDir appears as <kits-dir>.
  std::vector<redaction> built = env.Redactions({home.home() + "/other"});
  // Redactions must return its list with longer paths before shorter ones, because the replacement
  // depends on that order.
  for (size_t i = 1; i < built.size(); ++i) EXPECT_GE(built[i - 1].from.size(), built[i].from.size());
  EXPECT_EQ(RedactText(home.zolvane_home() + "/kits/personal/mine " + home.home() + "/kits/a " +
                           home.home() + "/other " + home.zolvane_home() + "/state",
                       built),
            "ZOLVANE_HOME/kits/personal/mine <kits-dir>/a <to-kits-dir> ZOLVANE_HOME/state");

  // An error without a machine path is the same error; a redacted one keeps
  // its codes and still unwraps to its cause.
  Error clean = skilltransition::NewVendraError(5, "not_found", Error::New("nothing local"));
  EXPECT_EQ(RedactKitError(clean, built).Identity(), clean.Identity());
  // The cause carries the kits folder in its text, so this error has to be rewritten, unlike the
  // clean one above.
  Error cause = personalkit::MakeError("dependency.unresolved", "missing " + env.kitsDir + "/x");
  Error red = RedactKitError(MapKitError(cause), built);
  EXPECT_EQ(red.Message().find(home.home()), std::string::npos) << red.Message();
  EXPECT_EQ(ExitOf(red), 5);
  EXPECT_EQ(personalkit::CodeOf(red), "dependency.unresolved");
}

TEST(KitExtendsTest, ParsesAndFindsTheVersion) {
  zv::testing::TempDir kits;
  WriteFile(kits.Join("torvik/kit.yaml"), "name: torvik\nversion: \"1.2.0\"\ndescription: d\n");
  KitResolver env;
  env.kitsDir = kits.path();
  auto saved = InstalledKitVersionSlot();
  std::string installed;
  // The slot is a hook shared by the process, so the earlier value is saved and put back at the
  // end. The lambda reads the local string by reference, and each case changes the answer just by
  // assigning it.
  InstalledKitVersionSlot() = [&](const std::string&) { return installed; };
  struct Case {
    std::string value, installed;
    int exit;  // 0: success
    std::string version;
  };
  // A bare id takes the version in the kits folder, 1.2.0, even when 1.5.0 is installed, and uses
  // the installed one if the folder lacks the kit, as with other at 0.9.0. @installed reverses
  // that preference. An explicit 3.0.0 is accepted although the folder holds 1.2.0. Malformed
  // values exit 2, and a kit found nowhere exits 5.
  const Case cases[] = {
      {"torvik", "", 0, "1.2.0"},          {"torvik", "1.5.0", 0, "1.2.0"},
      {"torvik@installed", "1.5.0", 0, "1.5.0"}, {"torvik@installed", "", 0, "1.2.0"},
      {"torvik@3.0.0", "", 0, "3.0.0"},    {" torvik@3.0.0 ", "", 0, "3.0.0"},
      {"torvik@", "", 2, ""},              {"@1.0.0", "", 2, ""},
      {"Torvik", "", 2, ""},               {"", "", 2, ""},
      {"other", "", 5, ""},                {"other@installed", "", 5, ""},
      {"other", "0.9.0", 0, "0.9.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    installed = c.installed;
    auto got = env.ParseExtends(c.value);
    if (c.exit == 0) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->second, c.version);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(ExitOf(got.error()), c.exit);
    }
  }
  InstalledKitVersionSlot() = saved;
}

TEST(KitFoundationsTest, CachedBuildsForAPinnedVersion) {
  zv::testing::ScopedHome home;
  const std::string cache = home.zolvane_home() + "/cache/kits/torvik";
  // Writes one cached build. The kit id appears twice in the path because each build folder is
  // itself a kits folder with the kit inside it.
  auto build = [&](const std::string& runtime, const std::string& folder, const std::string& version) {
    WriteFile(cache + "/" + runtime + "/" + folder + "/torvik/kit.yaml",
              "name: torvik\nversion: \"" + version + "\"\n");
  };
  build("codex", "1.2.0", "1.2.0");
  build("claude-code", "latest", "1.2.0");
  build("claude-code", "1.2.0+b", "1.2.0");
  build("claude-code", "1.2.0", "1.2.0");
  build("claude-code", "1.1.0", "1.1.0");
  // Three claude-code builds hold version 1.2.0: latest, 1.2.0+b and 1.2.0. The folder named
  // exactly like the pin is preferred.
  EXPECT_EQ(CachedBuildForPin(cache + "/claude-code", "torvik", "1.2.0"),
            cache + "/claude-code/1.2.0");
  EXPECT_EQ(CachedBuildForPin(cache + "/claude-code", "torvik", "9.0.0"), "");

  personalkit::Manifest m;
  m.Extends = {{"torvik", "", "1.2.0", ""}};
  zv::testing::TempDir kits;
  // The kits folder is still empty, so the cached build for the pin stands in for it. A codex
  // build of 1.2.0 exists too, but the claude-code one is taken.
  EXPECT_EQ(CachedFoundationKitsDir(kits.path(), m),
            cache + "/claude-code/1.2.0");
  WriteFile(kits.Join("torvik/kit.yaml"), "name: torvik\nversion: \"1.2.0\"\n");
  // Once the kits folder holds the pinned version itself, it is used and the cache is left alone.
  EXPECT_EQ(CachedFoundationKitsDir(kits.path(), m), kits.path());
  // This id would step out of its cache folder when joined to a path. No cached build is chosen
  // for it, and the folder passed in comes back unchanged.
  m.Extends = {{"../torvik", "", "1.2.0", ""}};
  EXPECT_EQ(CachedFoundationKitsDir(kits.path(), m), kits.path());
}

TEST(KitBaseCacheTest, TheBudgetClearsInsteadOfGrowing) {
  // The cache is shared by the process, so it is emptied first to make the entry counts below
  // exact.
  ClearBaseCacheForTest();
  auto base = [](size_t bytes) {
    personalkit::VendraBase b;
    // Files below the tree's per-file cap that add up to bytes.
    std::vector<skilloverlay::File> files{{"SKILL.md", "100644", "x"}};
    // SKILL.md already holds one byte, so the parts share bytes - 1, in pieces of at most 16 MiB.
    // The total is then exactly the size asked for.
    for (size_t i = 0, left = bytes - 1; left > 0; ++i) {
      size_t n = std::min<size_t>(left, 16u << 20);
      files.push_back({"part" + std::to_string(i), "100644", std::string(n, 'y')});
      left -= n;
    }
    auto t = skilloverlay::NewTree(files);
    EXPECT_TRUE(t.ok());
    b.Tree = *t;
    return b;
  };
  RememberBase("a", base(kBaseCacheBudget / 2));
  RememberBase("b", base(kBaseCacheBudget / 4));
  EXPECT_EQ(BaseCacheEntriesForTest(), 2u);
  // a and b together use three quarters of the budget, and another half would make five quarters.
  RememberBase(
      "c", base(kBaseCacheBudget / 2));  // over the budget: only c stays
  EXPECT_EQ(BaseCacheEntriesForTest(), 1u);
  EXPECT_TRUE(CachedBase("c"));
  // A base larger than the whole budget is not stored, and trying to store it does not push out c.
  RememberBase("big", base(kBaseCacheBudget + 1));
  EXPECT_FALSE(CachedBase("big"));
  EXPECT_TRUE(CachedBase("c"));
  ForgetBase("c");
  EXPECT_EQ(BaseCacheEntriesForTest(), 0u);
  // The digest is part of the key, so the same name and version with other content gets an entry
  // of its own.
  EXPECT_EQ(BaseKey("@a/b", "1.0.0", "sha256:x"), "@a/b@1.0.0#sha256:x");
}

TEST(KitBaseCacheTest, ARegistryFoundationWithoutVendraIsUnsupported) {
  zv::testing::ScopedEnv env;
  // The value 0 turns the Vendra source off, so Base fails with a kit error before any release is
  // fetched.
  env.Set("ZOLVANE_VENDRA", "0");
  LazyVendraBases bases;
  auto got = bases.Base(ctx::Context::Background(), "@a/b", "1.0.0", "sha256:x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(personalkit::CodeOf(got.error()), "source.unsupported");
  EXPECT_NE(got.error().Message().find("a vendra foundation needs the Vendra source, which is off"),
            std::string::npos);
  auto mirror = bases.ResolveReleaseDigest(ctx::Context::Background(), "@zolvane/x", "1.0.0");
  ASSERT_FALSE(mirror.ok());
  EXPECT_EQ(ExitOf(mirror.error()), 2);
}

// ---- the file set ----------------------------------------------------------------

TEST(KitFilesTest, ReadingRefusesLinksAndHoldsTheCaps) {
  zv::testing::TempDir dir;
  WriteFile(dir.Join("personal-kit.yaml"), "x");
  WriteFile(dir.Join("overlays/a/files/run.sh"), "echo\n");
  // The owner's execute bit alone is enough for the file to be listed in exec.
  fs::permissions(dir.Join("overlays/a/files/run.sh"), fs::perms::owner_exec, fs::perm_options::add);
  fs::create_directories(dir.Join("empty"));
  auto set = ReadKitFiles(dir.path());
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_EQ(set->files.size(), 2u);
  // Folders are recorded apart from files, so an empty one is not lost.
  EXPECT_TRUE(set->dirs.contains("empty"));
  EXPECT_TRUE(set->exec.contains("overlays/a/files/run.sh"));
  EXPECT_TRUE(FileChanges(*set, *set).empty());

  // The target is relative to overlays/, where no such file exists, so the link also dangles. One
  // link fails the whole read with exit 2 instead of being left out of the set.
  fs::create_symlink("personal-kit.yaml", dir.Join("overlays/link"));
  auto linked = ReadKitFiles(dir.path());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(ExitOf(linked.error()), 2);
  EXPECT_NE(linked.error().Message().find("is a link or special file"), std::string::npos);
  fs::remove(dir.Join("overlays/link"));

  kitFiles big = *set;
  // The huge file alone reaches kMaxKitBytes, and the two copied files add 6 bytes, which puts the
  // total over the cap.
  big.files["huge"] = std::string(kMaxKitBytes, 'x');
  EXPECT_TRUE(big.CheckSize());
  EXPECT_FALSE(set->CheckSize());
}

TEST(KitFilesTest, ChangesAreBoundToTheBytesRead) {
  kitFiles old;
  old.files = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  // Edits go to a clone because FileChanges needs the set as it was read to find the differences
  // and to hash the old bytes.
  kitFiles edited = old.Clone();
  edited.files["a"] = "one";     // rewrite
  edited.exec["b"] = true;       // mode only
  edited.Remove("c");            // removal
  edited.files["d"] = "4";       // creation
  auto list = FileChanges(old, edited);
  // The changes come in path order, a to d, and the indexes below rely on it.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Path, "a");
  // The expected hash is that of the old bytes, not of the new text. The commit can compare it
  // with the file on disk and notice a change made since the read.
  EXPECT_EQ(list[0].ExpectSha256, skillstate::SHA256Hex("1"));
  // Only the mode of b changed, yet the change is still tied to the bytes that were read.
  EXPECT_EQ(list[1].Perm, 0755u);
  EXPECT_EQ(list[1].ExpectSha256, skillstate::SHA256Hex("2"));
  // A change without content is a removal. It carries the old hash as well, so a file edited in
  // the meantime is not deleted by mistake.
  EXPECT_FALSE(list[2].Content.has_value());
  EXPECT_EQ(list[2].ExpectSha256, skillstate::SHA256Hex("3"));
  // A new file has no old bytes to hash, so the change requires that the path does not exist yet.
  EXPECT_TRUE(list[3].ExpectAbsent);
}

TEST(KitFilesTest, TreeAndListEdits) {
  kitFiles set;
  // d is both a file and a folder name here, and dd/b begins with the same letter. A plain prefix
  // match on d would wrongly take dd/b too.
  set.files = {{"d", "x"}, {"d/a", "1"}, {"dd/b", "2"}, {"list", "# c\r\nskills/a\r\n\nother\nskills/a"}};
  set.dirs = {{"d", true}, {"d/e", true}};
  set.exec = {{"d/a", true}};
  set.RemoveTree("d");
  EXPECT_FALSE(set.files.contains("d"));
  EXPECT_FALSE(set.files.contains("d/a"));
  EXPECT_FALSE(set.exec.contains("d/a"));
  EXPECT_TRUE(set.files.contains("dd/b"));
  // The entry for the folder d itself stays, while the folder below it goes.
  EXPECT_TRUE(set.dirs.contains("d"));
  EXPECT_FALSE(set.dirs.contains("d/e"));
  // Lines are compared without their endings, so both the CRLF line and the last line without a
  // newline are dropped. The remaining three lines keep the endings they had, and the blank line
  // stays. The callback turns a line into the value to compare, here the line itself.
  set.DropListLines("list", "skills/a", [](const std::string& l) { return l; });
  EXPECT_EQ(set.files["list"], "# c\r\n\nother\n");

  // The name is read from a front matter block that opens on the first line. Quotes are removed
  // and CRLF is accepted. A name without the block, after its closing line or indented below
  // another key gives nothing.
  const std::pair<std::string, std::string> names[] = {
      {"---\nname: \"quoted\"\n---\n", "quoted"}, {"---\r\nname: 'x'\r\n---\r\n", "x"},
      {"name: x\n", ""},                          {"---\n---\nname: late\n", ""},
      {"---\n  name: x\n---\n", ""},
  };
  for (const auto& [text, want] : names)
    EXPECT_EQ(SkillName(text), want) << text;
}

class KitCommitTest : public TransitionTest {};

TEST_F(KitCommitTest, CreationsNeedNoSnapshotAndAChangedFileRefusesTheCommit) {
  const std::string dir = home_ + "/kits/personal/mine";
  skillstore::Change c;
  c.Path = "personal-kit.yaml";
  c.Content = "one\n";
  // The commit must find no file at this path. This protects a file that someone else created
  // first.
  c.ExpectAbsent = true;
  auto first = CommitKitFiles(ctx::Context::Background(), "mine", dir, {c},
                                                 nullptr, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, "");
  EXPECT_EQ(ReadFile(dir + "/personal-kit.yaml"), "one\n");

  auto set = ReadKitFiles(dir);
  ASSERT_TRUE(set.ok());
  kitFiles edited = set->Clone();
  edited.files["personal-kit.yaml"] = "two\n";
  std::vector<skillstore::Change> list = FileChanges(*set, edited);
  // The list was computed from "one\n", so its expected hash no longer fits the file after this
  // write. The commit must fail and leave the other writer's text in place.
  WriteFile(dir + "/personal-kit.yaml", "someone else\n");
  auto stale = CommitKitFiles(ctx::Context::Background(), "mine", dir, list,
                                                 nullptr, nullptr);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(ReadFile(dir + "/personal-kit.yaml"), "someone else\n");

  // After a refusal the way forward is to read again. The new list carries the hash of the current
  // text, and the same edit then goes through.
  auto fresh = ReadKitFiles(dir);
  ASSERT_TRUE(fresh.ok());
  kitFiles again = fresh->Clone();
  again.files["personal-kit.yaml"] = "two\n";
  auto rewritten = CommitKitFiles(ctx::Context::Background(), "mine", dir,
                                                     FileChanges(*fresh, again),
                                                     nullptr, nullptr);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().Message();
  EXPECT_FALSE(rewritten->empty()) << "a rewrite takes a snapshot first";
  EXPECT_EQ(ReadFile(dir + "/personal-kit.yaml"), "two\n");

  // The guard is called even though the list of changes is empty, and its error reaches the caller
  // with its message unchanged.
  auto guarded =
      CommitKitFiles(ctx::Context::Background(), "mine", dir, {}, nullptr,
                                        [] { return Error::New("guard says no"); });
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(guarded.error().Message(), "guard says no");
}

}  // namespace
}  // namespace zv::personalkitengine

namespace zv::personalkitengine {
namespace {

// A fake provider that also implements PersonalKitAPI, which is what LazyVendraBases looks for in
// an opened provider. Its own host name lets the test recognise it.
class kitAPIProvider : public zv::testing::FakeProvider, public PersonalKitAPI {
 public:
  std::string Host() const override { return "kits.vendra.test"; }
};

TEST(KitVendraOpenTest, TheRegistryOpensOnceAndNeedsThePersonalKitFace) {
  zv::testing::ScopedEnv env;
  env.Set("ZOLVANE_VENDRA", "1");
  // Both openers add to this counter, so it must read 1 after the first resolver and 2 after the
  // second.
  int opened = 0;
  auto plain = std::make_shared<zv::testing::FakeProvider>();
  KitProviderOpener withoutFace = [&]() -> Result<std::shared_ptr<skillsource::Provider>> {
    ++opened;
    return std::shared_ptr<skillsource::Provider>(plain);
  };
  LazyVendraBases refused;
  refused.SetOpener(withoutFace);
  // The failure is remembered like a success would be. The second call below returns it without
  // running the opener again.
  const auto& first = refused.LazyProvider();
  ASSERT_TRUE(first.err);
  EXPECT_EQ(ExitOf(first.err), 2);
  EXPECT_NE(first.err.Message().find("the configured Vendra source offers no personal kit API"),
            std::string::npos);
  (void)refused.LazyProvider();
  EXPECT_EQ(opened, 1);

  auto api = std::make_shared<kitAPIProvider>();
  KitProviderOpener withFace = [&]() -> Result<std::shared_ptr<skillsource::Provider>> {
    ++opened;
    return std::shared_ptr<skillsource::Provider>(api);
  };
  LazyVendraBases bases;
  bases.SetOpener(withFace);
  // Two calls on this object raise the counter by one, so the provider that was opened is reused.
  EXPECT_FALSE(bases.LazyProvider().err);
  EXPECT_EQ(bases.LazyProvider().host, "kits.vendra.test");
  EXPECT_EQ(opened, 2);

  // Without an opener there is nothing to try, and the error says so instead of a null provider
  // being used.
  LazyVendraBases none;
  EXPECT_EQ(none.LazyProvider().err.Message(), "this command cannot reach Vendra");
}

TEST(KitTargetTest, AKitTargetWithTheDefaultFolderFindsTheCachedTargetBuild) {
  zv::testing::ScopedHome home;
  const std::string cache = home.zolvane_home() + "/cache/kits/torvik/claude-code";
  for (const char* v : {"1.0.0", "1.3.0"})
    WriteFile(cache + "/" + v + "/torvik/kit.yaml",
              std::string("name: torvik\nversion: \"") + v + "\"\ndescription: d\n");
  KitResolver env;
  env.kitsDir = "./kits-that-do-not-exist";
  // Marks the folder as the default and not as one the user chose, which lets the cache stand in
  // when it does not exist.
  env.kitsDirDefault = true;
  env.vendra = std::make_shared<LazyVendraBases>();
  personalkit::Manifest m;
  // The manifest pins 1.0.0 while the target asks for 1.3.0, and both builds are cached. Getting
  // 1.3.0 at the end shows that the requested version picks the build and not the pin.
  m.Extends = {{"torvik", "", "1.0.0", ""}};
  auto got = env.ResolveTarget(env.kitsDir, "torvik", "1.3.0", m);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->second, "");
  // The version is read through the returned resolver, so the test covers the folder it will
  // really load from and not just the absence of an error.
  auto kit = got->first.kits->Kit(ctx::Context::Background(), "torvik");
  ASSERT_TRUE(kit.ok()) << kit.error().Message();
  EXPECT_EQ(kit->Version, "1.3.0");
}

}  // namespace
}  // namespace zv::personalkitengine
