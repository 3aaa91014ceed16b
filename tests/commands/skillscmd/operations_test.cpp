/*
 * Tests installing, planning and removing local catalog skills against real folders on disk, then
 * the dry-run output of the remove command. A test writes a skill under the kits folder, installs
 * it by a kit/name reference, and inspects the copy under the plugins root. Tree snapshots taken
 * before and after an operation show that a refused, failed or dry run left the files as they
 * were. The dry-run tests build a command by hand and pass it a service that shares the fixture's
 * resolver, so both look at the same folders.
 */
#include "kits/skillcatalog/operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/io/writer.h"
#include "cli/flags/flags.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/remove_plan.h"
#include "kits/skillcatalog/catalog_fixture.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so for a link it would report the link itself and not its target. The mask drops the
// file type bits and keeps the permission bits: 0100600 becomes 0600.
uint32_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every path below dir with its content ("/" for folders), to compare trees.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // Keys are relative to dir, so a test can compare with a literal map such as {"a.txt": "two"}.
  // Modes and times are not recorded; equal snapshots mean the same paths and the same bytes.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "/" : zv::testing::ReadFile(e.path().string());
  }
  return out;
}

// Adds a short form of Install to the catalog fixture, which supplies the kits folder, the plugins
// root and the service.
class OperationsTest : public skillcatalog::CatalogTest {
 protected:
  Result<std::pair<skillcatalog::Skill, kitassets::InstallReport>> Install(const std::string& ref,
                                                                           bool force = false) {
    // The parse result is dereferenced unchecked, so callers must pass a well-formed reference.
    // Errors from the install itself come back in the Result.
    return svc_.Install(ctx_, *kitassets::ParseRef(ref), {force, false});
  }
};

// The source folder is "zv-review", yet "core/review" finds it and installs it as "review". The
// name in the reference, not the folder's name, decides where the copy goes.
TEST_F(OperationsTest, InstallsUnderTheNameAsGiven) {
  const std::string src = available("core", "zv-review");
  Skill(src, "Review code");
  Write(src + "/scripts/run.sh", "#!/bin/sh\necho hi\n");
  // The source script gets mode 0700, so the 0600 expected on the copy below shows that the
  // execute bit is dropped and not merely absent from the start.
  fs::permissions(src + "/scripts/run.sh", fs::perms::owner_all);
  auto r = Install("core/review");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->second.FilesWritten, 2);
  EXPECT_FALSE(r->second.EnvInstalled);
  EXPECT_TRUE(r->first.Installed);
  EXPECT_EQ(r->first.Description, "Review code");
  EXPECT_EQ(Mode(installed("core", "review") + "/scripts/run.sh"), 0600u);  // never executable
  EXPECT_EQ(Mode(installed("core", "review") + "/scripts"), 0750u);
  EXPECT_EQ(Mode(installed("core", "review")), 0750u);
  // The prefixed spelling reaches the same source but has its own destination, so it succeeds
  // without force instead of being refused as already installed.
  auto again = Install("core/zv-review");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(fs::is_directory(installed("core", "zv-review")));
  // Nothing but the two installs is left below the skills folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root() + "/core/skills"))
    names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"review", "zv-review"}));
}

// A repeat install without force must fail with exit code 6 and leave the first copy unchanged;
// with force it must give exactly the current source.
TEST_F(OperationsTest, SecondInstallNeedsForceAndForceReplacesTheTree) {
  const std::string src = available("torvik", "browser");
  Write(src + "/a.txt", "one");
  Write(src + "/old-only.txt", "old");
  ASSERT_TRUE(Install("torvik/browser").ok());
  const auto before = Snapshot(installed("torvik", "browser"));
  auto refused = Install("torvik/browser");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "asset already installed: torvik/browser (re-run with --force)");
  EXPECT_EQ(kitassets::ExitCodeForError(refused.error()), 6);
  EXPECT_EQ(Snapshot(installed("torvik", "browser")), before);

  // One file disappears from the source and another changes. If force merged into the old folder,
  // old-only.txt would survive, so the one-entry map below proves a full replacement.
  fs::remove(src + "/old-only.txt");
  Write(src + "/a.txt", "two");
  auto forced = Install("torvik/browser", true);
  ASSERT_TRUE(forced.ok()) << forced.error().Message();
  EXPECT_EQ(Snapshot(installed("torvik", "browser")),
            (std::map<std::string, std::string>{{"a.txt", "two"}}));
}

TEST_F(OperationsTest, AFailedForcedCopyKeepsThePreviousInstallByteForByte) {
  const std::string src = available("torvik", "browser");
  Write(src + "/a.txt", "kept");
  Write(src + "/sub/b.txt", "kept too");
  ASSERT_TRUE(Install("torvik/browser").ok());
  const auto before = Snapshot(installed("torvik", "browser"));
  // The source now differs from the installed copy. If a failing copy wrote straight into the
  // install, "new" could replace "kept" and the snapshots would differ.
  Write(src + "/a.txt", "new");
  Write(home_.home() + "/outside.txt", "secret");
  // The link points out of the skill folder, which is what makes the forced copy fail.
  fs::create_symlink(home_.home() + "/outside.txt", src + "/z-leak.txt");
  auto r = Install("torvik/browser", true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("skills: refusing to follow symlink \"" + src +
                                     "/z-leak.txt\" outside skill root"),
            std::string::npos)
      << r.error().Message();
  // rfind with position 0 matches only at the start, so this checks that the message begins with
  // the copy's source and destination; the cause follows them.
  EXPECT_EQ(r.error().Message().rfind(
                "skills: copy \"" + src + "\" -> \"" + installed("torvik", "browser") + "\": ", 0),
            0u);
  EXPECT_EQ(Snapshot(installed("torvik", "browser")), before);
  // The install holds a.txt, sub and sub/b.txt, three entries. Seen from the skills folder there
  // are four, because "browser" itself counts; a leftover folder beside it would raise that
  // number.
  EXPECT_EQ(Snapshot(root() + "/torvik/skills").size(),
            Snapshot(installed("torvik", "browser")).size() + 1)
      << "no staging folder is left beside the install";
  // A failed first install leaves no folder at all.
  Write(available("torvik", "other") + "/a.txt", "x");
  // The link's target does not exist, so this copy fails while resolving the link, a different
  // error from a link that leads outside.
  fs::create_symlink("/nonexistent/target", available("torvik", "other") + "/dangling");
  auto first = Install("torvik/other");
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().Message().find("skills: resolve symlink"), std::string::npos)
      << first.error().Message();
  EXPECT_FALSE(fs::exists(installed("torvik", "other")));
}

// A link to a file inside the skill is copied as an ordinary file with the target's content.
TEST_F(OperationsTest, LinksInsideTheSkill) {
  const std::string src = available("core", "linked");
  Write(src + "/real/file.txt", "content");
  fs::create_symlink("real/file.txt", src + "/alias.txt");
  fs::create_symlink("real", src + "/folder-link");
  auto r = Install("core/linked");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Counts real/file.txt and alias.txt. The folder link adds nothing, otherwise file.txt would be
  // written a second time below it.
  EXPECT_EQ(r->second.FilesWritten, 2);
  const std::string dest = installed("core", "linked");
  EXPECT_FALSE(fs::is_symlink(dest + "/alias.txt"));
  EXPECT_EQ(zv::testing::ReadFile(dest + "/alias.txt"), "content");
  EXPECT_FALSE(fs::exists(dest + "/folder-link"));  // a link to a folder is left out
}

// Only the kits folder itself is a link here; the kit, its skills folder and the skill are real
// folders. That is allowed, unlike a link at one of the levels below it.
TEST_F(OperationsTest, AKitsDirectoryReachedThroughALinkStillInstalls) {
  const std::string real = home_.home() + "/real-kits";
  Write(real + "/core/skills/review/doc.md", "doc");
  // The link's target is relative and stays inside the skill, so it must still count as inside
  // when the kits folder is reached through another link.
  fs::create_symlink("doc.md", real + "/core/skills/review/readme.md");
  fs::create_symlink(real, kits());
  auto r = Install("core/review");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(zv::testing::ReadFile(installed("core", "review") + "/readme.md"), "doc");
}

// A kits folder from an untrusted checkout: a link where a kit, its skills
// folder or a skill folder should be would copy whatever it names (a key
// folder here) into the plugins root. Each is refused, named, and listed
// nowhere.
TEST_F(OperationsTest, ALinkedKitSkillsOrSkillFolderIsRefused) {
  // The target is laid out to work at every level tried below: it holds a file directly, for a
  // linked skill folder, and also skills/evil, for a linked skills or kit folder. Following the
  // link would therefore find a skill to copy.
  const std::string secret = home_.home() + "/dot-ssh";
  Write(secret + "/id_ed25519", "PRIVATE KEY");
  Write(secret + "/skills/evil/id_ed25519", "PRIVATE KEY");
  struct Case {
    std::string name, ref, link, target;
  };
  const std::vector<Case> cases = {
      {"skill folder", "core/evil", available("core", "evil"), secret},
      {"prefixed skill folder", "core/evil", available("core", "zv-evil"), secret},
      {"skills folder", "core/evil", kits() + "/core/skills", secret + "/skills"},
      {"kit folder", "core/evil", kits() + "/core", secret},
  };
  // Each pass starts without a kits folder or plugins root. Everything above c.link is then
  // created as a real folder, so the link under test is the only one in the path.
  for (const Case& c : cases) {
    fs::remove_all(kits());
    fs::remove_all(root());
    fs::create_directories(fs::path(c.link).parent_path());
    fs::create_symlink(c.target, c.link);
    auto r = Install(c.ref);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), "asset not found: core/evil (\"" + c.link +
                                       "\" is a link; a skill installs only from real folders below the kits folder)")
        << c.name;
    // The refusal has the same exit code as a missing skill, 5, though its message names the link
    // that caused it.
    EXPECT_EQ(kitassets::ExitCodeForError(r.error()), 5) << c.name;
    // The plugins root was deleted at the start of the pass, so its absence shows that the refusal
    // came before any folder was created.
    EXPECT_FALSE(fs::exists(root())) << c.name;
    // Listing must succeed with no entries: a linked folder is passed over and does not make the
    // whole list fail.
    auto listed = svc_.List(ctx_, {});
    ASSERT_TRUE(listed.ok()) << c.name;
    EXPECT_TRUE(listed->empty()) << c.name << ": " << Refs(*listed).size();
    EXPECT_FALSE(svc_.Show(ctx_, {"core", "evil"}).ok()) << c.name;
  }
  // A real folder beside the link still installs, and wins over a linked
  // "zv-" one.
  fs::remove_all(kits());
  Write(available("core", "evil") + "/SKILL.md", "# ok\n");
  fs::create_symlink(secret, available("core", "zv-evil"));
  auto ok = Install("core/evil");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The secret file would be here if the linked "zv-evil" had been the source.
  EXPECT_FALSE(fs::exists(installed("core", "evil") + "/id_ed25519"));
}

// An existing but empty skill is a valid install with zero files and an empty destination folder.
// A missing one fails with exit code 5 and creates no folder.
TEST_F(OperationsTest, EmptySkillAndMissingSkill) {
  fs::create_directories(available("core", "empty"));
  auto r = Install("core/empty");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->second.FilesWritten, 0);
  EXPECT_TRUE(fs::is_directory(installed("core", "empty")));
  auto missing = Install("core/nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "asset not found: core/nothing");
  EXPECT_EQ(kitassets::ExitCodeForError(missing.error()), 5);
  EXPECT_FALSE(fs::exists(root() + "/core/skills/nothing"));
}

// Removing a skill that is not installed succeeds and sets NotInstalled, and the plan says the
// same with no paths. Callers must read that flag, as the result alone does not tell the two cases
// apart.
TEST_F(OperationsTest, RemoveAndItsPlan) {
  Write(available("core", "review") + "/a.txt", "x");
  auto absent = svc_.Remove(ctx_, {"core", "review"});
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->NotInstalled);
  auto plan = svc_.PlanRemove(ctx_, {"core", "review"});
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->NotInstalled);
  EXPECT_TRUE(plan->Paths.empty());

  ASSERT_TRUE(Install("core/review").ok());
  plan = svc_.PlanRemove(ctx_, {"core", "review"});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->Paths,
            (std::vector<std::string>{installed("core", "review")}));  // environments off
  auto removed = svc_.Remove(ctx_, {"core", "review"});
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->NotInstalled);
  EXPECT_FALSE(fs::exists(installed("core", "review")));
  // Remove deletes the installed copy only; the source in the kits folder stays, so the skill can
  // be installed again.
  EXPECT_TRUE(fs::exists(available("core", "review") + "/a.txt"));
}

TEST_F(OperationsTest, WithEnvironmentsTheRecordIsPlannedFirstAndRemoved) {
  // With this switch on, remove also looks for an environment record under the zolvane home
  // folder.
  env_.Set("ZOLVANE_SKILL_RUNTIME", "1");
  // From a "zv-" folder without a manifest name: the record is named from
  // the installed copy, so remove finds the same one.
  const std::string src = available("core", "zv-review");
  Write(src + "/skill.yaml", "description: no runtime\n");
  auto r = Install("core/review");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->second.EnvInstalled);  // no runtime declared, nothing built
  const std::string record = home_.zolvane_home() + "/skills/core/review";
  // The install built no environment, so a record is written by hand to give the plan something to
  // find. Its folder is "review", after the installed name, not "zv-review".
  Write(record + "/.manifest.json", "{}");
  auto plan = svc_.PlanRemove(ctx_, {"core", "review"});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // Comparing vectors fixes the order as well as the content: the record first, the installed
  // folder second.
  EXPECT_EQ(plan->Paths, (std::vector<std::string>{record, installed("core", "review")}));
  ASSERT_TRUE(svc_.Remove(ctx_, {"core", "review"}).ok());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(installed("core", "review")));
}

// What one dry run leaves behind: its error, its stdout and its stderr.
struct DryRun {
  Error err;
  std::string out, errText;
};

// Calls the dry-run function directly on a bare command, without the group around it, so a test
// can pass in any service.
DryRun RunDry(const std::shared_ptr<kitassets::Service<skillcatalog::Skill>>& svc,
              const std::string& arg, bool json) {
  // Many runs share this process, so the JSON output state is reset before each one; otherwise an
  // earlier run could affect the next.
  render::ResetJSONOutputState();
  cmdtree::Command cmd("remove");
  flags::RegisterUniversal(cmd);
  if (json) {
    // Set returns an error value, so false here means the flag was accepted.
    EXPECT_FALSE(cmd.Flags().Set("json", "true"));
  }
  // The command only holds pointers to these writers, so they must live until the run is over;
  // their text is copied out before the function returns.
  io::StringWriter out, err;
  cmd.SetOut(&out);
  cmd.SetErr(&err);
  DryRun d;
  d.err = RunLocalRemoveDryRun(cmd, svc, arg);
  d.out = out.str();
  d.errText = err.str();
  return d;
}

TEST_F(OperationsTest, DryRunWritesNothingAndListsPaths) {
  // Built on the fixture's resolver, so the dry run sees the installs made through svc_.
  auto svc = std::make_shared<skillcatalog::Service>(svc_.Resolver);
  Write(available("core", "review") + "/a.txt", "x");
  DryRun absent = RunDry(svc, "core/review", false);
  ASSERT_FALSE(absent.err) << absent.err.Message();
  EXPECT_EQ(absent.out, "[i] dry run: core/review is not installed; nothing would be removed\n");
  DryRun absentJSON = RunDry(svc, "core/review", true);
  // The JSON form must carry an empty array, so a reader can loop over paths without checking for
  // a missing field.
  EXPECT_NE(absentJSON.out.find("\"paths\": []"), std::string::npos) << absentJSON.out;

  ASSERT_TRUE(Install("core/review").ok());
  // Taken once and compared after both the text and the JSON run, so neither may write anywhere
  // under the home folder.
  const auto before = Snapshot(home_.home());
  DryRun plain = RunDry(svc, "core/review", false);
  EXPECT_EQ(plain.out, "[i] dry run: removing core/review would delete:\n  " +
                           installed("core", "review") +
                           "\nNothing was changed. The shared package cache is kept. Run without "
                           "--dry-run to remove.\n");
  // "zv:review" is another spelling of core/review: the path listed below is the same installed
  // folder.
  DryRun json = RunDry(svc, "zv:review", true);
  ASSERT_FALSE(json.err);
  EXPECT_EQ(Snapshot(home_.home()), before);
  EXPECT_NE(json.out.find("\"kind\": \"assets.remove\""), std::string::npos);
  EXPECT_NE(json.out.find("\"paths\": [\n      \"" + installed("core", "review") + "\"\n    ]"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"dry_run\": true"), std::string::npos);
  EXPECT_NE(json.out.find("\"removed\": false"), std::string::npos);

  // The capital letter makes the reference invalid. With JSON on, the error goes to stderr, stdout
  // stays empty and the exit code is 2.
  DryRun bad = RunDry(svc, "core/Review", true);
  EXPECT_EQ(errors::ExitCodeFor(bad.err), 2);
  EXPECT_NE(bad.errText.find("\"error_code\":\"validation_failed\""), std::string::npos)
      << bad.errText;
  EXPECT_EQ(bad.out, "");

  // A service that stands for a catalog which could not be set up. Its own error must come through
  // unchanged, with the general exit code 1.
  auto down = std::make_shared<kitassets::UnavailableService<skillcatalog::Skill>>(
      Error::New("skills: no root"));
  DryRun unavailable = RunDry(down, "core/review", false);
  EXPECT_EQ(unavailable.err.Message(), "skills: no root");
  EXPECT_EQ(errors::ExitCodeFor(unavailable.err), 1);
}

}  // namespace
}  // namespace zv::skillscmd
