// The dry-run plan of a kit uninstall over a real install of the example
// kit whose records or files were then changed one way each: what the plan
// keeps, warns about or refuses, at user level and in a project.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/uninstall.h"
#include "kits/kituninstall/kituninstall.h"
#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::kituninstall {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Installs the example kit, damages one record or file, and runs the uninstall without
// confirmation to see what the report says. Each Case pairs a change with a check, and both get
// the same two folders: the kit's lifecycle folder with its records and the runtime folder with
// the installed files. The level decides the outcome: a missing hash or an unreadable sibling
// index fails the plan for a user-level install, while in a project the files in doubt are kept
// and the run succeeds. The last test replaces two service callbacks to watch how a dry run treats
// a moved project.
bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool AnyContains(const std::vector<std::string>& v, const std::string& s) {
  // Looser than Has, which needs the whole entry to be equal; here text may stand around the part
  // looked for.
  return std::any_of(v.begin(), v.end(),
                     [&](const std::string& x) { return x.find(s) != std::string::npos; });
}

std::string Hash(const std::string& s) {
  // Gives the sibling records a well-formed hash for content that is not on disk.
  digest::Sha256 h;
  h.Update(s);
  return h.HexDigest();
}

// Drops the one line of a record file that names path.
void DropRecordLine(const std::string& file, const std::string& path) {
  // The record must hold one entry per line, as a file written on a single line would lose
  // everything. The dropped entry must not be the last one either, or the comma before it would
  // stay behind.
  std::string in = ReadFile(file), out;
  size_t at = 0;
  while (at < in.size()) {
    size_t end = in.find('\n', at);
    // A last line without a newline runs to the end of the text; it gains a newline when written
    // back.
    if (end == std::string::npos) end = in.size();
    const std::string line = in.substr(at, end - at);
    // The quotes are part of the search, so dropping /x/land.md leaves an entry such as
    // /x/land.md.bak alone.
    if (line.find("\"" + path + "\"") == std::string::npos) out += line + "\n";
    at = end + 1;
  }
  WriteFile(file, out);
}

// A lifecycle folder of another kit beside dir's, with its own records.
void Sibling(const std::string& dir, const std::string& paths, const std::string& hashes) {
  // Siblings share a parent folder: for adapters/claude-code/repo-guide this gives
  // adapters/claude-code/other.
  const std::string other = fs::path(dir).parent_path().string() + "/other";
  WriteFile(other + "/.zolvane/install-manifest.json",
            "{\"version\": 1, \"kit\": \"other\", \"kit_version\": \"1.0.0\", \"files\": []}");
  // Written as given, so a case can pass text that is no index at all.
  WriteFile(other + "/.zolvane/native-skill-paths.json", paths);
  // Empty hashes mean that the sibling has no hash record, not that it has an empty one.
  if (!hashes.empty()) WriteFile(other + "/.zolvane/native-skill-hashes.json", hashes);
}

// One way of changing a fresh install, with the report or error it must lead to.
struct Case {
  const char* name;
  // True installs into the project folder; false makes a user-level install under the home folder.
  bool project;
  // Changes the install; life is its lifecycle folder, claude its runtime folder.
  std::function<void(const std::string& life, const std::string& claude)> change;
  // Called for failed runs too, so a check must test r before it reads the report.
  std::function<void(const std::string& life, const std::string& claude,
                     const Result<UninstallReport>& r)>
      check;
};

TEST(UninstallPlanBranches, EachChangedRecordIsKeptWarnedOrRefused) {
  // The cases change or claim this file, while the skill below mostly serves as the untouched one
  // that shows how the rest of the kit fares. The lambdas hold both by reference, so they must
  // outlive the table.
  const std::string land = "/commands/land.md";
  const std::string skill = "/skills/build-and-test/SKILL.md";
  const std::vector<Case> cases = {
      {"user level: a recorded file without a hash refuses the plan", false,
       [&](const std::string& life, const std::string& claude) {
         // The path index still lists the file; only the proof that its content is unchanged is
         // gone.
         DropRecordLine(life + "/.zolvane/native-skill-hashes.json", claude + land);
       },
       [&](const std::string&, const std::string& claude, const Result<UninstallReport>& r) {
         ASSERT_FALSE(r.ok());
         EXPECT_NE(r.error().Message().find("global native ownership for \"" + claude + land +
                                            "\" has no recorded hash; refusing removal"),
                   std::string::npos)
             << r.error().Message();
       }},
      {"user level: a recorded file that cannot be read is kept and counted", false,
       [&](const std::string&, const std::string& claude) {
         // A folder in the file's place cannot be read as a file, whatever rights the user running
         // the test has.
         fs::remove(claude + land);
         fs::create_directories(claude + land);
       },
       [&](const std::string& life, const std::string& claude, const Result<UninstallReport>& r) {
         ASSERT_TRUE(r.ok()) << r.error().Message();
         EXPECT_TRUE(Has(r->PreservedPaths, claude + land));
         EXPECT_FALSE(Has(r->RemovedPaths, claude + land));
         // One unreadable file does not hold back the others, which are still planned for removal.
         EXPECT_TRUE(Has(r->RemovedPaths, claude + skill));
         EXPECT_TRUE(Has(r->Warnings, "kit uninstall: kept 1 recorded file(s) of " + life +
                                          " that cannot be read, so they cannot be shown to be "
                                          "unchanged"));
       }},
      {"user level: a file another kit lists at an older version goes with a warning", false,
       [&](const std::string& life, const std::string& claude) {
         // The sibling's hash is that of "older\n", not of the installed content, so its claim is
         // out of date: it brings a warning but does not keep the file.
         Sibling(life, "[\"" + claude + land + "\"]\n",
                 "{\"" + claude + land + "\": \"" + Hash("older\n") + "\"}\n");
       },
       [&](const std::string&, const std::string& claude, const Result<UninstallReport>& r) {
         ASSERT_TRUE(r.ok()) << r.error().Message();
         EXPECT_TRUE(Has(r->RemovedPaths, claude + land));
         EXPECT_TRUE(Has(r->Warnings, "kit uninstall: removing shared native file \"" + claude +
                                          land +
                                          "\" that other still lists at an older version; "
                                          "refresh that kit to restore it"));
       }},
      {"user level: another kit's index that cannot be read refuses the plan", false,
       [&](const std::string& life, const std::string&) { Sibling(life, "not an index\n", ""); },
       [&](const std::string&, const std::string&, const Result<UninstallReport>& r) {
         // Without a readable index there is no telling which shared files the other kit owns, so
         // the plan stops instead of guessing.
         EXPECT_FALSE(r.ok());
       }},
      {"user level: the root's hook logs are planned as diagnostics", false,
       [&](const std::string& life, const std::string&) {
         // No record names this file, as it is written after the install.
         WriteFile(life + "/hooks/.logs/hook-log.jsonl", "{}\n");
       },
       [&](const std::string& life, const std::string&, const Result<UninstallReport>& r) {
         ASSERT_TRUE(r.ok()) << r.error().Message();
         // Logs have a list of their own, so they are neither preserved as unknown files nor mixed
         // with the kit's files.
         EXPECT_EQ(r->RemovedDiagnosticPaths,
                   std::vector<std::string>{life + "/hooks/.logs/hook-log.jsonl"});
         EXPECT_FALSE(Has(r->PreservedPaths, life + "/hooks/.logs/hook-log.jsonl"));
       }},
      {"project: an index that cannot be read keeps the records for a refresh", true,
       [&](const std::string& life, const std::string&) {
         // This damages the kit's own index, not a sibling's as in the cases that call Sibling.
         WriteFile(life + "/.zolvane/native-skill-paths.json", "not an index\n");
       },
       [&](const std::string& life, const std::string& claude, const Result<UninstallReport>& r) {
         ASSERT_TRUE(r.ok()) << r.error().Message();
         EXPECT_TRUE(AnyContains(r->Warnings, "kit uninstall: the native path index of " + life +
                                                  " cannot be read; its ownership records are "
                                                  "kept so that `zv kit refresh` can rebuild "
                                                  "them"));
         EXPECT_TRUE(Has(r->PreservedPaths, life + "/.zolvane/install-manifest.json"));
         // The install manifest has to survive with the other records, since a refresh needs them
         // to rebuild the index.
         EXPECT_FALSE(Has(r->RemovedPaths, life + "/.zolvane/install-manifest.json"));
         // With no readable index nothing proves that the skill is the kit's, so it must not be
         // planned for removal.
         EXPECT_FALSE(Has(r->RemovedPaths, claude + skill));
       }},
      {"project: a recorded file without a hash is kept", true,
       [&](const std::string& life, const std::string& claude) {
         // The same damage as in the first case, which fails at user level; here only the file
         // without a hash stays.
         DropRecordLine(life + "/.zolvane/native-skill-hashes.json", claude + land);
       },
       [&](const std::string&, const std::string& claude, const Result<UninstallReport>& r) {
         ASSERT_TRUE(r.ok()) << r.error().Message();
         EXPECT_TRUE(Has(r->PreservedPaths, claude + land));
         EXPECT_FALSE(Has(r->RemovedPaths, claude + land));
         EXPECT_TRUE(Has(r->RemovedPaths, claude + skill));
       }},
      {"project: another kit's index that cannot be read keeps every recorded file", true,
       [&](const std::string& life, const std::string&) { Sibling(life, "not an index\n", ""); },
       [&](const std::string&, const std::string& claude, const Result<UninstallReport>& r) {
         ASSERT_TRUE(r.ok()) << r.error().Message();
         // The other kit might own any of the files, so both are kept, although neither was
         // changed.
         EXPECT_TRUE(Has(r->PreservedPaths, claude + land));
         EXPECT_TRUE(Has(r->PreservedPaths, claude + skill));
         EXPECT_FALSE(Has(r->RemovedPaths, claude + skill));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home and install for each case, so that the damage done by one does not reach the
    // next.
    ScopedHome home;
    const std::string proj = home.home() + "/proj";
    fs::create_directories(proj);
    kitengine::InstallRequest ip;
    ip.kitName = "repo-guide";
    ip.kitsDir = zv::testing::SourceDir() + "/examples/kits";
    ip.targets = {"claude-code"};
    ip.global = !c.project;
    // The base folder must agree with the global flag: the home folder for a user-level install,
    // the project otherwise.
    ip.baseDir = c.project ? proj : home.home();
    auto done = kitengine::RunInstall(ctx::Context::Background(), ip);
    ASSERT_TRUE(done.ok()) << done.error().Message();
    const std::string base = c.project ? proj : home.home();
    const std::string life =
        (c.project ? proj + "/.zolvane" : home.zolvane_home()) + "/adapters/claude-code/repo-guide";
    const std::string claude = base + "/.claude";
    // The changes rely on these two files. Checking them here makes a different install layout
    // fail at once, instead of letting a check for an absent path pass for the wrong reason.
    ASSERT_TRUE(fs::exists(life + "/.zolvane/native-skill-hashes.json"));
    ASSERT_TRUE(fs::exists(claude + land));
    // Has to come after the install and before the plan, which reads the records from disk.
    c.change(life, claude);
    Params p;
    p.kitName = "repo-guide";
    p.kitsDir = ip.kitsDir;
    p.global = !c.project;
    if (c.project) p.projectDir = proj;
    auto r =
        RunKitUninstall(ctx::Context::Background(), p, kitengine::UninstallServices(), nullptr);
    // An ASSERT that fails inside the check leaves only that lambda, so the loop goes on and has
    // to test r again before reading it.
    c.check(life, claude, r);
    if (r.ok()) {
      EXPECT_TRUE(r->DryRun);
    }
    // Holds for refused plans as well as for successful ones.
    EXPECT_TRUE(fs::exists(life + "/.zolvane/install-manifest.json")) << "a dry run writes nothing";
  }
}

// A dry run over a copied project previews the re-key of its records: the
// notes are warnings, and an error later in the run names them.
TEST(UninstallPlanBranches, ADryRunOverAMovedProjectNamesThePreviewedReKey) {
  // The same previewed notes must come out in two ways: as warnings of a run that works and inside
  // the error of one that fails.
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "a plan that fails" : "a plan that works");
    ScopedHome home;
    const std::string proj = home.home() + "/proj";
    fs::create_directories(proj);
    kitengine::InstallRequest ip;
    ip.kitName = "repo-guide";
    ip.kitsDir = zv::testing::SourceDir() + "/examples/kits";
    ip.targets = {"claude-code"};
    ip.baseDir = proj;
    auto done = kitengine::RunInstall(ctx::Context::Background(), ip);
    ASSERT_TRUE(done.ok()) << done.error().Message();
    const std::string life = proj + "/.zolvane/adapters/claude-code/repo-guide";
    // A plugin manifest that is not zv's stops the plan of the root.
    if (broken) WriteFile(life + "/.claude-plugin/plugin.json", "{\"name\": \"someone-else\"}\n");
    // Starts from the real services and replaces only the two callbacks for a moved project.
    Services svc = kitengine::UninstallServices();
    std::vector<std::string> asked;
    svc.moved_project_preview =
        [&](const std::string& project, const std::string& kit,
            const std::vector<std::string>& roots) -> Result<std::vector<std::string>> {
      // Keeps the arguments for the check after the run; an empty root list is recorded as an
      // empty string, because front() needs an element.
      asked = {project, kit, roots.empty() ? std::string() : roots.front()};
      // The project has not really moved; these notes stand for what a preview would say.
      return std::vector<std::string>{"records name /old/proj", "re-key on a confirmed run"};
    };
    svc.rekey_moved_project =
        [](const std::string&, const std::string&,
           const std::vector<std::string>&) -> Result<std::vector<std::string>> {
      // Were the dry run to call this, the error would surface in the run that is expected to
      // work.
      return Error::New("a dry run never re-keys");
    };
    Params p;
    p.kitName = "repo-guide";
    p.kitsDir = ip.kitsDir;
    p.projectDir = proj;
    // A failed Result carries no report, so the warnings gathered up to the failure are read from
    // here.
    UninstallReport partial;
    auto r = RunKitUninstall(ctx::Context::Background(), p, svc, &partial);
    // Checked in both rounds, so the preview must be asked for even when the plan of the root then
    // fails.
    EXPECT_EQ(asked, (std::vector<std::string>{proj, "repo-guide", life}));
    if (!broken) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_TRUE(Has(r->Warnings, "records name /old/proj"));
      EXPECT_TRUE(Has(r->Warnings, "re-key on a confirmed run"));
      continue;
    }
    ASSERT_FALSE(r.ok());
    const std::string message = r.error().Message();
    // The notes follow the error in one pair of brackets, joined by a semicolon and a space.
    EXPECT_NE(message.find(" (records name /old/proj; re-key on a confirmed run)"),
              std::string::npos)
        << message;
    // The last closing bracket must be the final character: in a message of 80 characters it sits
    // at index 79, and 80 - 79 is 1. Text added after the notes would make the difference larger.
    EXPECT_EQ(message.size() - message.rfind(')'), 1u) << message;
    EXPECT_TRUE(Has(partial.Warnings, "records name /old/proj"));
    EXPECT_TRUE(partial.DryRun);
  }
}

}  // namespace
}  // namespace zv::kituninstall
