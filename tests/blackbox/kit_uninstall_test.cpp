// Black-box tests of `zv kit uninstall`: the plan over installs made by
// `zv kit install`, its scope selection and refusals, the ownership
// evidence it insists on, that a dry run changes nothing, and that a
// confirmed run removes the kit, keeps everything else byte for byte, and
// prints the restore command that brings it all back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/json/json.h"
#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Messages and paths below spell this name out, for instance zv-repo-guide and the expected result
// lines, so another kit needs changes there too.
const char kKit[] = "repo-guide";

// The kit comes from the source tree. The tests count on some of its files by name: the skills
// build-and-test and error-values, the agent layer-reviewer, the command land and the rule
// house-style.
std::string Kits() { return zv::testing::SourceDir() + "/examples/kits"; }

// Every entry below root with its content (links by their target), so a
// test can tell that nothing changed.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Errors go into ec instead of being thrown, so a root that does not exist gives an empty map.
  // Links to folders are recorded but not entered, which is the iterator's default.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string p = it->path().string();
    // The link test has to come first, because is_regular_file follows links. Otherwise a file
    // replaced by a link to an identical copy would look unchanged.
    if (it->is_symlink(ec)) {
      out[p] = "link:" + fs::read_symlink(p, ec).string();
    } else if (it->is_regular_file(ec)) {
      out[p] = ReadFile(p);
    } else {
      // Folders get a fixed word as content, so one that appears or vanishes changes the map even
      // when it is empty. Files below filters on this same word.
      out[p] = "dir";
    }
  }
  return out;
}

// An absent or non-array member reads as an empty list. Checks that something is missing from the
// list pass on it, so the tests pair them with checks that something is present.
std::vector<std::string> Strings(const zv::json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->as_array()) out.push_back(e.as_string());
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Looks for part of an entry, as warnings carry more text around what matters. Has, in contrast,
// needs the whole entry.
bool AnyContains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& e : v)
    if (e.find(s) != std::string::npos) return true;
  return false;
}

// A home with a project folder beside it and a fake claude program that
// only records its calls.
class Uninstall : public ::testing::Test {
 protected:
  // The project lies inside the test's home, so one snapshot of the home covers the user-level
  // install, the project and all Zolvane state.
  void SetUp() override {
    proj_ = home_.home() + "/work/proj";
    fs::create_directories(proj_);
    bin_ = home_.home() + "/bin";
    // The log is written into the home as well. A dry run that called claude would therefore add
    // to it and show up as a difference between two snapshots.
    WriteFile(bin_ + "/claude", "#!/bin/sh\necho \"$@\" >> \"" + home_.home() + "/claude.log\"\n");
    fs::permissions(bin_ + "/claude", fs::perms::owner_all);
  }
  RunOptions Opts(const std::string& cwd) const {
    RunOptions o;
    o.cwd = cwd;
    // The fake's folder comes first and only system folders follow, so the command claude resolves
    // to the fake and not to one installed for the person running the tests.
    o.env["PATH"] = bin_ + ":/usr/bin:/bin";
    // Either variable, if set in the calling shell, would be inherited by the run; both are taken
    // out so that the result does not depend on it.
    o.unset = {"ZOLVANE_PLUGIN_DIR", "ZOLVANE_KITS_DIR"};
    return o;
  }
  void Install(const std::vector<std::string>& extra, const std::string& cwd) {
    // Always the local example kit for Claude Code; the extra arguments choose the scope. The
    // working folder matters too, since a run without a scope flag installs into the project it
    // starts in.
    std::vector<std::string> args = {"kit",  "install",    kKit,   "--local",
                                     "--kits-dir", Kits(), "--target", "claude-code"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = RunZv(home_.home(), args, Opts(cwd));
    // Leaves only this helper when it fails; the calling test goes on with the failure recorded.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  RunResult Run(std::vector<std::string> extra, const std::string& cwd) {
    // Passes no "--yes" by itself, so a caller that does not add it gets a dry run.
    std::vector<std::string> args = {"kit", "uninstall", kKit};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunZv(home_.home(), args, Opts(cwd));
  }
  // The JSON dry run; exit 3 and exactly one envelope.
  zv::json::Value DryRun(std::vector<std::string> extra, const std::string& cwd) {
    extra.push_back("--json");
    // The flag is added to the helper's own copy of the list, so the caller's stays as it was. The
    // output must decode as one JSON document, and the data member is handed out without the
    // envelope. Do not pass "--yes": a confirmed run would not end with 3.
    RunResult r = Run(extra, cwd);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    auto doc = zv::json::Decode(r.out);
    EXPECT_TRUE(doc.ok()) << r.out;
    if (!doc.ok()) return zv::json::Value();
    EXPECT_EQ(doc->GetString("kind"), "kit.uninstall");
    return *doc->Get("data");
  }

  ScopedHome home_;
  std::string proj_, bin_;
};

TEST_F(Uninstall, DryRunsOverEachInstallScopeChangeNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> install;
    std::vector<std::string> uninstall;
    std::string runtime;  // where the kit's files are
    std::string scope;
  };
  const std::string claude = home_.home() + "/.claude";
  // In each row the uninstall arguments have to select the scope the install arguments filled. A
  // plugin install needs "--plugin-mode" as well, because "--global" alone does not cover it, as a
  // test below shows.
  const std::vector<Case> cases = {
      {"project", {}, {}, proj_ + "/.claude", "project"},
      {"global", {"--global"}, {"--global"}, claude, "global"},
      {"user plugin",
       {"--global", "--switch-to-plugin", "--yes"},
       {"--global", "--plugin-mode"},
       claude + "/plugins/zv-repo-guide",
       "global-plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share the fixture's home, so what the row before installed is removed first. The
    // dry run leaves it in place, and a later row would otherwise find two installs.
    fs::remove_all(home_.home() + "/.claude");
    fs::remove_all(home_.home() + "/.zolvane");
    fs::remove_all(proj_);
    fs::create_directories(proj_);
    Install(c.install, proj_);
    // One edited kit file, one untouched, one of the user's own.
    const std::string edited = c.runtime + "/skills/build-and-test/SKILL.md";
    const std::string untouched = c.runtime + "/skills/error-values/SKILL.md";
    const std::string mine = c.runtime + "/skills/mine/SKILL.md";
    // Stops if the kit no longer ships this skill; the line below would otherwise create a new
    // file that no record names, and the check for an edited file would test something else.
    ASSERT_TRUE(fs::exists(edited)) << edited;
    WriteFile(edited, ReadFile(edited) + "\nmy note\n");
    WriteFile(mine, "---\nname: mine\n---\n");
    // Taken after the user's changes, so these belong to the state the dry run must leave alone.
    const auto before_home = Snapshot(home_.home());

    // Another process holding the lifecycle lock does not stop a dry run.
    const std::string lock = home_.home() + "/.zolvane/locks/kit-lifecycle.lock";
    fs::create_directories(fs::path(lock).parent_path());
    // The snapshot above is older than this line, so install must have made the lock file already:
    // a file created here would break the comparison at the end. The flock conflicts with other
    // openings of the file, which is how it stands for a second process, and closing the
    // descriptor gives it up.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    zv::json::Value d = DryRun(c.uninstall, proj_);
    ::close(fd);

    EXPECT_EQ(d.GetString("scope"), c.scope);
    EXPECT_TRUE(d.Get("dryRun")->as_bool());
    const auto removed = Strings(d.Get("removedPaths"));
    const auto preserved = Strings(d.Get("preservedPaths"));
    EXPECT_TRUE(Has(removed, untouched)) << untouched;
    EXPECT_FALSE(Has(removed, edited));
    EXPECT_TRUE(Has(preserved, edited)) << edited;
    // The user's own skill must not be planned. It need not be listed as preserved either, as no
    // record of the kit names it.
    EXPECT_FALSE(Has(removed, mine));
    // Sorted lists keep the report the same from run to run, whatever order the folders are read
    // in.
    EXPECT_TRUE(std::is_sorted(removed.begin(), removed.end()));
    EXPECT_TRUE(std::is_sorted(preserved.begin(), preserved.end()));
    EXPECT_EQ(Snapshot(home_.home()), before_home);
  }
}

TEST_F(Uninstall, ProjectInstallIsFoundFromInsideTheProject) {
  Install({}, proj_);
  // A second install in the user scope, so the run has to choose between two. Being inside the
  // project decides for the project, and the other one is only mentioned.
  Install({"--global"}, proj_);
  RunResult r = Run({}, proj_);
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("[OK] kit repo-guide dry-run from this project (", 0), 0u) << r.out;
  // The text output gives the complete command for the other install, so the user need not work
  // out its flags.
  EXPECT_NE(r.out.find("zv kit uninstall repo-guide --global --yes"), std::string::npos) << r.out;

  zv::json::Value d = DryRun({}, proj_);
  EXPECT_EQ(d.GetString("scope"), "project");
  // Marks that the scope was found from the working folder and not given by a flag. Without a
  // scope flag the run might not do what the user had in mind, so the report says which way it
  // went.
  EXPECT_TRUE(d.Get("scopeDetected") != nullptr && d.Get("scopeDetected")->as_bool());
  ASSERT_NE(d.Get("installedElsewhere"), nullptr);
  EXPECT_EQ(d.Get("installedElsewhere")->At(0)->GetString("scope"), "global");
  // Nothing of the user-level install is planned from the project.
  for (const auto& p : Strings(d.Get("removedPaths")))
    EXPECT_EQ(p.rfind(proj_ + "/", 0), 0u) << p;
}

TEST_F(Uninstall, GlobalRunHintsTheUserPlugin) {
  Install({"--global", "--switch-to-plugin", "--yes"}, proj_);
  zv::json::Value d = DryRun({"--global"}, proj_);
  // The kit was installed as a plugin only, so the plain global scope holds nothing of it. The run
  // reports that and names the plugin's scope and command instead of widening its own reach.
  EXPECT_TRUE(d.Get("nothingToRemove") != nullptr && d.Get("nothingToRemove")->as_bool());
  ASSERT_NE(d.Get("installedElsewhere"), nullptr);
  const zv::json::Value* hint = d.Get("installedElsewhere")->At(0);
  EXPECT_EQ(hint->GetString("scope"), "global-plugin");
  EXPECT_EQ(hint->GetString("command"), "zv kit uninstall repo-guide --global --plugin-mode --yes");

  // Without a scope flag the user plugin is covered, with its deactivation.
  zv::json::Value all = DryRun({}, proj_);
  EXPECT_EQ(all.Get("installedElsewhere"), nullptr);
  EXPECT_TRUE(AnyContains(Strings(all.Get("removedPaths")), "/plugins/zv-repo-guide/"));
}

TEST_F(Uninstall, NothingInstalledSaysSo) {
  RunResult r = Run({}, proj_);
  // Nothing to remove is not an error: the dry run ends with its usual 3. With no install in the
  // project the report speaks of the global scope. The result goes to standard output, the closing
  // remark to the error stream.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out.rfind("[i] kit repo-guide not installed in the global scope (0 delete, 0 preserve, ", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("nothing to remove: repo-guide is not installed in the global scope"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("kit uninstall dry-run complete; nothing to remove in the global scope"),
            std::string::npos)
      << r.err;
}

TEST_F(Uninstall, RefusalsBeforeAnyRootIsRead) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // The name core gets the same refusal as one with forbidden characters, although it is spelled
  // like a valid name. The last row asks for the home folder as a project: its .claude is the
  // user-level one, so the project route would reach the global install, and the run ends with 6
  // instead of 1.
  const std::vector<Case> cases = {
      {{"kit", "uninstall", "Bad/Kit"}, 1, "kit uninstall: invalid kit name \"Bad/Kit\""},
      {{"kit", "uninstall", "core"}, 1, "kit uninstall: invalid kit name \"core\""},
      {{"kit", "uninstall"}, 1, "accepts 1 arg(s), received 0"},
      {{"kit", "uninstall", kKit, "--global", "--project-dir", "."}, 1,
       "kit uninstall: --global cannot be combined with --project-dir"},
      {{"kit", "uninstall", kKit, "--project-dir", home_.home()}, 6,
       "project route resolves to the user-level install"},
  };
  const auto before = Snapshot(home_.home());
  for (const Case& c : cases) {
    RunResult r = RunZv(home_.home(), c.args, Opts(proj_));
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The home is compared once after all rows, so a refusal that created so much as a folder on its
  // way would fail here.
  EXPECT_EQ(Snapshot(home_.home()), before);
}

TEST_F(Uninstall, HomeFolderIsNeverAProject) {
  // The home holds a user-level install; its .claude is the Claude home.
  Install({"--global"}, proj_);
  const auto before = Snapshot(home_.home());
  // Starts in the home folder without "--global". Taken as a project, it would write into the same
  // .claude that holds the global install.
  RunResult install = RunZv(home_.home(),
                            {"kit", "install", kKit, "--local", "--kits-dir", Kits()},
                            Opts(home_.home()));
  EXPECT_EQ(install.exit_code, 6) << install.err;
  EXPECT_NE(install.err.find("is your home directory"), std::string::npos) << install.err;
  EXPECT_EQ(Snapshot(home_.home()), before);
  zv::json::Value d = DryRun({}, home_.home());
  EXPECT_EQ(d.GetString("scope"), "global");
  // The uninstall is not refused there but falls back to the global scope. The member is absent
  // because no project was detected.
  EXPECT_EQ(d.Get("scopeDetected"), nullptr);
}

TEST_F(Uninstall, EvidenceThatDoesNotHoldIsNeverPlanned) {
  Install({"--global"}, proj_);
  const std::string claude = home_.home() + "/.claude";
  const std::string life = home_.home() + "/.zolvane/adapters/claude-code/repo-guide";
  // An owned file swapped for a link to a copy of itself.
  const std::string swapped = claude + "/agents/layer-reviewer.md";
  // The link leads to the same bytes, so the file read through it still has the recorded hash.
  // Only the fact that it is a link keeps it out of the plan.
  WriteFile(home_.home() + "/elsewhere/layer-reviewer.md", ReadFile(swapped));
  fs::remove(swapped);
  fs::create_symlink(home_.home() + "/elsewhere/layer-reviewer.md", swapped);
  // An owned folder swapped for a link.
  const std::string folder = claude + "/skills/error-values";
  // The same one level up: the skill's files are real and match their hashes, but the way to them
  // leads through a link.
  fs::rename(folder, home_.home() + "/elsewhere/error-values");
  fs::create_symlink(home_.home() + "/elsewhere/error-values", folder);
  // A forged index naming a file outside the runtime folders, with its hash.
  const std::string outside = home_.home() + "/work/precious.txt";
  WriteFile(outside, "keep me\n");
  // The evidence is split over two files, a list of paths and an object from path to hash. The
  // forged entry goes into both; in one of them alone it could be turned down for being
  // incomplete, and the test would not reach the rule about locations.
  auto paths = zv::json::Decode(ReadFile(life + "/.zolvane/native-skill-paths.json"));
  auto hashes = zv::json::Decode(ReadFile(life + "/.zolvane/native-skill-hashes.json"));
  ASSERT_TRUE(paths.ok() && hashes.ok());
  zv::json::Array list = paths->as_array();
  list.emplace_back(outside);
  zv::json::Object map = hashes->as_object();
  // Its real hash, so that only its location refuses it.
  auto sum = zv::digest::Sha256File(outside);
  ASSERT_TRUE(sum.ok());
  map.Set(outside, *sum);
  WriteFile(life + "/.zolvane/native-skill-paths.json", zv::json::Encode(zv::json::Value(list)));
  WriteFile(life + "/.zolvane/native-skill-hashes.json", zv::json::Encode(zv::json::Value(map)));

  zv::json::Value d = DryRun({"--global"}, proj_);
  const auto removed = Strings(d.Get("removedPaths"));
  EXPECT_FALSE(Has(removed, swapped));
  // The slashes on both sides catch every file below the linked folder, whatever its name.
  EXPECT_FALSE(AnyContains(removed, "/skills/error-values/"));
  EXPECT_FALSE(Has(removed, outside));
  EXPECT_TRUE(Has(Strings(d.Get("preservedPaths")), outside));
  // The counterpart to the absences above: a bad record costs only its own entry, and the rest of
  // the kit is still planned.
  EXPECT_TRUE(Has(removed, claude + "/commands/land.md"));
  EXPECT_TRUE(AnyContains(Strings(d.Get("warnings")), "outside " + claude));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(Uninstall, ForeignOrLinkedPluginFoldersAreNotPlanned) {
  Install({"--global", "--switch-to-plugin", "--yes"}, proj_);
  const std::string plugin = home_.home() + "/.claude/plugins/zv-repo-guide";
  const std::string manifest = plugin + "/.claude-plugin/plugin.json";
  const std::string original = ReadFile(manifest);
  // The folder name, the manifest's name and the author's name all look right, and the run still
  // refuses. These fields alone do not show that the folder is the kit's.
  WriteFile(manifest, "{\"name\":\"zv-repo-guide\",\"author\":{\"name\":\"zolvane\"}}\n");
  RunResult r = Run({"--global", "--plugin-mode"}, proj_);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("kit uninstall: refusing non-Zolvane plugin at " + plugin), std::string::npos)
      << r.err;
  // Puts the valid manifest back, so that in the next step the link is the only thing out of
  // order.
  WriteFile(manifest, original);

  // The plugin folder itself a link: nothing below it is planned.
  fs::rename(plugin, home_.home() + "/moved-plugin");
  fs::create_symlink(home_.home() + "/moved-plugin", plugin);
  zv::json::Value d = DryRun({"--global", "--plugin-mode"}, proj_);
  // The list is empty as a whole, unlike the test with linked files, where only the entries behind
  // a link drop out. The run ends as a normal dry run with a warning and not as an error.
  EXPECT_TRUE(Strings(d.Get("removedPaths")).empty());
  EXPECT_TRUE(AnyContains(Strings(d.Get("warnings")), "which is a link"));
}

TEST_F(Uninstall, CopiedAndNestedProjectsKeepWhatIsNotTheirs) {
  Install({}, proj_);
  // A copy of the project: its records still name the original.
  const std::string copy = home_.home() + "/work/copy";
  // The records are copied along with the files, so the copy counts as a project install while
  // each recorded path still starts with the original's folder. copy_symlinks copies a link as a
  // link and not as what it leads to.
  fs::copy(proj_, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  zv::json::Value d = DryRun({}, copy);
  EXPECT_EQ(d.GetString("scope"), "project");
  for (const auto& p : Strings(d.Get("removedPaths")))
    EXPECT_EQ(p.rfind(copy + "/", 0), 0u) << p;
  // The original's file exists and matches its hash, so acting on the records alone would delete
  // it from another project. It is reported as preserved.
  EXPECT_TRUE(Has(Strings(d.Get("preservedPaths")), proj_ + "/.claude/commands/land.md"));
  EXPECT_TRUE(AnyContains(Strings(d.Get("warnings")), "outside " + copy +
                                                        "; this project's ownership records name "
                                                        "another location"));

  EXPECT_TRUE(AnyContains(Strings(d.Get("warnings")),
                          "project files were moved or copied from " + proj_ + ": "));
  // An install in the copy re-keys its records onto it, under the lock.
  RunResult reinstall = RunZv(home_.home(),
                              {"kit", "install", kKit, "--local", "--kits-dir", Kits(), "--force"},
                              Opts(copy));
  ASSERT_EQ(reinstall.exit_code, 0) << reinstall.out << reinstall.err;
  const std::string index =
      ReadFile(copy + "/.zolvane/adapters/claude-code/repo-guide/.zolvane/native-skill-paths.json");
  EXPECT_EQ(index.find(proj_ + "/"), std::string::npos) << index;
  EXPECT_NE(index.find(copy + "/.claude/commands/land.md"), std::string::npos) << index;
  zv::json::Value after = DryRun({}, copy);
  // With the records now naming the copy, the same dry run can plan the copy's own file, which it
  // could not before.
  EXPECT_TRUE(Has(Strings(after.Get("removedPaths")), copy + "/.claude/commands/land.md"));

  // A nested project with its own install: the outer records that name its
  // files leave them to it.
  const std::string sub = proj_ + "/sub";
  fs::create_directories(sub);
  Install({}, sub);
  const std::string life = proj_ + "/.zolvane/adapters/claude-code/repo-guide/.zolvane";
  const std::string nested_file = sub + "/.claude/commands/land.md";
  auto paths = zv::json::Decode(ReadFile(life + "/native-skill-paths.json"));
  auto hashes = zv::json::Decode(ReadFile(life + "/native-skill-hashes.json"));
  ASSERT_TRUE(paths.ok() && hashes.ok());
  zv::json::Array list = paths->as_array();
  list.emplace_back(nested_file);
  zv::json::Object map = hashes->as_object();
  // Both installs hold the same land.md, so the outer file's hash is right for the nested one too.
  // Path and hash both hold, which leaves the nested project's own install as the only reason to
  // keep the file.
  map.Set(nested_file, *hashes->Get(proj_ + "/.claude/commands/land.md"));
  WriteFile(life + "/native-skill-paths.json", zv::json::Encode(zv::json::Value(list)));
  WriteFile(life + "/native-skill-hashes.json", zv::json::Encode(zv::json::Value(map)));
  zv::json::Value n = DryRun({}, proj_);
  EXPECT_FALSE(Has(Strings(n.Get("removedPaths")), nested_file));
  EXPECT_TRUE(Has(Strings(n.Get("preservedPaths")), nested_file));
  EXPECT_TRUE(AnyContains(Strings(n.Get("warnings")),
                          "under " + sub + ", which has its own Zolvane project install"));
}

// Takes the first list by value and adds to that copy, so the argument lists in the case tables
// stay as they are for later use.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The words of a printed command: split at blanks; single quotes group
// literally, double quotes group with a doubled one standing for itself.
std::vector<std::string> Words(const std::string& cmd) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  // Remembers that a quote was opened in this word, so that a pair of quotes with nothing between
  // them still gives an empty word. For example, a "b""c" '' yields three words: a, then b"c, then
  // an empty one.
  bool any = false;
  for (size_t i = 0; i < cmd.size(); ++i) {
    const char c = cmd[i];
    if (quote != 0) {
      // Doubling counts only inside double quotes and only if another character follows. The
      // second quote is skipped, so it does not close the group; in single quotes the first quote
      // met always closes it.
      if (c == quote && quote == '"' && i + 1 < cmd.size() && cmd[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      any = true;
    } else if (c == ' ') {
      // Several blanks in a row give no empty words, since nothing has been collected and no quote
      // was opened between them.
      if (any || !cur.empty()) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
    }
  }
  // The last word has no blank after it to end it, so it is added here.
  if (any || !cur.empty()) out.push_back(cur);
  return out;
}

// Regular files only: a restore brings back files, and the folders the
// uninstall emptied with them.
std::map<std::string, std::string> Files(const std::string& root) {
  // Links stay in the map with their targets; only folders are dropped. An empty folder the
  // restore does not make again is thus no difference.
  std::map<std::string, std::string> out;
  for (const auto& [p, v] : Snapshot(root))
    if (v != "dir") out[p] = v;
  return out;
}

// Neither number survives a trip through ordinary number types: the fraction has more digits than
// a double holds, and the integer of 30 digits does not fit in 64 bits. They come back as written
// only if the file is edited without converting them. The Stop hook is the user's own, under an
// event name that a kit may use too.
const char kUserSettings[] =
    "{\"precise\": 1.50000000000000000001, \"big\": 123456789012345678901234567890, \"hooks\": "
    "{\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"node /opt/mine.cjs\"}]}]}}\n";

TEST_F(Uninstall, ConfirmedRunsRemoveTheKitAndTheRestoreBringsItBack) {
  struct Case {
    const char* name;
    std::vector<std::string> install;
    std::vector<std::string> uninstall;
    std::string runtime;    // where the kit's files are
    std::string settings;   // the settings.json the install registered in
    std::string lifecycle;  // the folder of the kit's records
  };
  const std::string claude = home_.home() + "/.claude";
  // A plugin keeps its records inside its own folder, unlike the other two scopes, so removing the
  // plugin removes them as well. Its hooks are still checked against the settings file of the
  // Claude home.
  const std::vector<Case> cases = {
      {"project", {}, {}, proj_ + "/.claude", proj_ + "/.claude/settings.json",
       proj_ + "/.zolvane/adapters/claude-code/repo-guide"},
      {"global", {"--global"}, {"--global"}, claude, claude + "/settings.json",
       home_.home() + "/.zolvane/adapters/claude-code/repo-guide"},
      {"user plugin",
       {"--global", "--switch-to-plugin", "--yes"},
       {"--global", "--plugin-mode"},
       claude + "/plugins/zv-repo-guide",
       claude + "/settings.json",
       claude + "/plugins/zv-repo-guide/.zolvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(claude);
    fs::remove_all(home_.home() + "/.zolvane");
    fs::remove_all(proj_);
    fs::create_directories(proj_);
    // Written before install, so the kit's entries are merged into a file the user already had and
    // have to be taken out of it again.
    WriteFile(c.settings, kUserSettings);
    Install(c.install, proj_);
    const std::string edited = c.runtime + "/skills/build-and-test/SKILL.md";
    const std::string untouched = c.runtime + "/skills/error-values/SKILL.md";
    const std::string mine = c.runtime + "/skills/mine/SKILL.md";
    WriteFile(edited, ReadFile(edited) + "\nmy note\n");
    WriteFile(mine, "---\nname: mine\n---\n");
    const std::string installed_settings = ReadFile(c.settings);
    // If install had not touched the settings, the later checks that the kit's entries are gone
    // would pass without testing anything.
    ASSERT_NE(installed_settings, kUserSettings);
    // Both snapshots contain the user's edits and the kit in its installed state; this is the
    // state the restore has to reach.
    const auto before_claude = Files(claude);
    const auto before_project = Files(proj_);
    const std::string untouched_bytes = ReadFile(untouched);

    RunResult r = Run(Concat(c.uninstall, {"--yes", "--json"}), proj_);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto doc = zv::json::Decode(r.out);
    ASSERT_TRUE(doc.ok()) << r.out;
    const zv::json::Value* d = doc->Get("data");
    EXPECT_FALSE(d->Get("dryRun")->as_bool());
    EXPECT_TRUE(d->Get("success")->as_bool());
    EXPECT_FALSE(fs::exists(untouched));
    EXPECT_FALSE(fs::exists(c.lifecycle)) << c.lifecycle;
    // The note with its line break is 8 characters long, so its first occurrence must start 8
    // before the end: in a file of 508 bytes, at 500. This shows that the edited file still ends
    // with the note, which occurs nowhere earlier.
    EXPECT_EQ(ReadFile(edited).find("my note"), ReadFile(edited).size() - 8);
    EXPECT_EQ(ReadFile(mine), "---\nname: mine\n---\n");
    // The user's hook, their numbers as written; none of the kit's entries.
    const std::string settings = ReadFile(c.settings);
    EXPECT_NE(settings.find("1.50000000000000000001"), std::string::npos) << settings;
    EXPECT_NE(settings.find("123456789012345678901234567890"), std::string::npos) << settings;
    EXPECT_NE(settings.find("node /opt/mine.cjs"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("repo-guide"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("session-start"), std::string::npos) << settings;
    // Searches the whole home, because files are written in several places, and a temporary file
    // left next to any of them fails the test.
    for (const auto& e : fs::recursive_directory_iterator(home_.home()))
      EXPECT_EQ(e.path().filename().string().rfind(".zv-tmp.", 0), std::string::npos) << e.path();

    // The printed restore commands bring every file back.
    const zv::json::Value* recovery = d->Get("recovery");
    ASSERT_NE(recovery, nullptr) << r.out;
    ASSERT_TRUE(recovery->is_array() && !recovery->as_array().empty());
    // Every printed command is run as a user would type it, one after the other. Together they
    // must bring back everything, since the removed files may be spread over several entries.
    for (const auto& entry : recovery->as_array()) {
      const std::string cmd = entry.GetString("restoreCommand");
      ASSERT_EQ(cmd.rfind("zv backups restore ", 0), 0u) << cmd;
      std::vector<std::string> words = Words(cmd);
      // The first word is the program's name, which RunZv supplies itself.
      words.erase(words.begin());
      RunResult restored = RunZv(home_.home(), words, Opts(proj_));
      ASSERT_EQ(restored.exit_code, 0) << cmd << "\n" << restored.out << restored.err;
    }
    EXPECT_EQ(ReadFile(untouched), untouched_bytes);
    EXPECT_EQ(ReadFile(c.settings), installed_settings);
    // Whole trees are compared and not just the files named above, so a file the report did not
    // mention but the run removed would be noticed, as would one the restore added.
    EXPECT_EQ(Files(claude), before_claude);
    EXPECT_EQ(Files(proj_), before_project);
  }
}

TEST_F(Uninstall, ConfirmedRunPrintsItsRecoveryFirst) {
  Install({}, proj_);
  RunResult r = Run({"--yes"}, proj_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Position 0 demands that the snapshot line is the very first output. The line breaks in the
  // next two checks make sure that the verify and restore commands each start a line of their own.
  EXPECT_EQ(r.out.rfind("[i] pre-uninstall snapshot: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n[i] verify: zv backups verify \""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n[i] restore: zv backups restore "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[OK] kit repo-guide uninstalled from this project ("), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(proj_ + "/.zolvane/adapters/claude-code/repo-guide"));
}

TEST_F(Uninstall, ConfirmedRunRefusalsChangeNothing) {
  Install({}, proj_);
  const std::string settings = proj_ + "/.claude/settings.json";
  const auto before = Snapshot(proj_);
  // Another process holds the lifecycle lock.
  const std::string lock = home_.home() + "/.zolvane/locks/kit-lifecycle.lock";
  fs::create_directories(fs::path(lock).parent_path());
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The same lock does not stop a dry run, as the first test shows. A confirmed run changes files,
  // so it must not go on beside another one: it ends with 4 and leaves the project as it was.
  RunResult locked = Run({"--yes"}, proj_);
  ::close(fd);
  EXPECT_EQ(locked.exit_code, 4) << locked.out << locked.err;
  EXPECT_EQ(Snapshot(proj_), before);

  // A settings file holding a second JSON value refuses the plan.
  WriteFile(settings, ReadFile(settings) + "{}\n");
  // A new snapshot is needed because the test itself has just changed the settings file.
  const auto two = Snapshot(proj_);
  RunResult r = Run({"--yes"}, proj_);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("kit uninstall: parse claude settings trailing content: multiple JSON values"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Snapshot(proj_), two);
}

// A kit committed into the project's .claude without lifecycle state in
// this copy keeps what it ships: known when it can be built offline, every
// candidate otherwise.
TEST_F(Uninstall, CommittedSiblingKitsKeepWhatTheyShip) {
  Install({}, proj_);
  const std::string claude = proj_ + "/.claude";
  // The sibling ships two of the same files as the kit.
  TempDir kits;
  const std::string sib = kits.path() + "/side-kit";
  // The sibling exports exactly one rule and one command; the expected count of 2 kept files
  // further down comes from these two lines.
  WriteFile(sib + "/kit.yaml",
            "name: side-kit\nversion: \"1.0.0\"\ndescription: a sibling\nexports:\n  rules:\n"
            "    - {path: rules/house-style.md}\n  commands:\n    - {path: commands/land.md}\n");
  // Copied from the kit under test, so path and content agree in both kits, and the file on disk
  // can belong to either.
  WriteFile(sib + "/rules/house-style.md", ReadFile(Kits() + "/repo-guide/rules/house-style.md"));
  WriteFile(sib + "/commands/land.md", ReadFile(Kits() + "/repo-guide/commands/land.md"));
  // Committed with the project: its status line script, no state here.
  WriteFile(claude + "/zv-side-kit-statusline.cjs", "// side-kit\n");

  // With the sibling's package at hand its files are known, so just the two shared ones are kept
  // and the agent, which only the kit ships, stays in the plan.
  zv::json::Value known = DryRun({"--kits-dir", kits.path()}, proj_);
  auto preserved = Strings(known.Get("preservedPaths"));
  EXPECT_TRUE(Has(preserved, claude + "/rules/house-style.md"));
  EXPECT_TRUE(Has(preserved, claude + "/commands/land.md"));
  EXPECT_TRUE(Has(Strings(known.Get("removedPaths")), claude + "/agents/layer-reviewer.md"));
  EXPECT_TRUE(AnyContains(Strings(known.Get("warnings")),
                          "kit uninstall: kept 2 file(s) under " + claude +
                              " that committed kit(s) side-kit also ship"));

  // Without an offline source every candidate under .claude stays.
  zv::json::Value unknown = DryRun({}, proj_);
  for (const auto& p : Strings(unknown.Get("removedPaths")))
    EXPECT_NE(p.rfind(claude + "/", 0), 0u) << p;
  EXPECT_TRUE(AnyContains(Strings(unknown.Get("warnings")),
                          "side-kit's package is not available offline (no verified cache entry "
                          "and no --kits-dir holding it)"));
  EXPECT_TRUE(AnyContains(Strings(unknown.Get("warnings")), claude + "/zv-side-kit-statusline.cjs"));

  // Its own lifecycle state makes it no sibling to protect.
  fs::create_directories(proj_ + "/.zolvane/adapters/claude-code/side-kit/.zolvane");
  zv::json::Value owned = DryRun({}, proj_);
  EXPECT_TRUE(Has(Strings(owned.Get("removedPaths")), claude + "/commands/land.md"));
  // Takes the state away again, so the confirmed run meets the committed sibling as in the first
  // dry run.
  fs::remove_all(proj_ + "/.zolvane/adapters/claude-code/side-kit");

  // The confirmed run removes the rest and keeps the shared files.
  RunResult r = Run({"--kits-dir", kits.path(), "--yes"}, proj_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(claude + "/rules/house-style.md"));
  EXPECT_TRUE(fs::exists(claude + "/commands/land.md"));
  EXPECT_FALSE(fs::exists(claude + "/agents/layer-reviewer.md"));
}

// With the pinned Claude Code, the program itself no longer sees the kit
// once it is uninstalled.
TEST_F(Uninstall, ClaudeCodeNoLongerSeesAnUninstalledKit) {
  // The variable names the program to test with. Unset, empty or naming a missing file, it skips
  // the test.
  const char* bin = std::getenv("ZV_TEST_CLAUDE_BIN");
  if (bin == nullptr || *bin == '\0' || !fs::exists(bin))
    GTEST_SKIP() << "the pinned claude program is not installed (ZV_TEST_CLAUDE_BIN names one)";
  // The fake from SetUp has to go first, as a link cannot be created over an existing file. From
  // here on the calls zv makes to claude reach the real program.
  fs::remove(bin_ + "/claude");
  fs::create_symlink(bin, bin_ + "/claude");
  // Starts the real claude through the same runner as zv, by way of its program option. The config
  // folder is the one the installs write to; with any other, the kit would be missing from the
  // lists before the uninstall too.
  auto claude = [&](const std::vector<std::string>& args) {
    RunOptions o = Opts(proj_);
    o.program = bin;
    o.env["CLAUDE_CONFIG_DIR"] = home_.home() + "/.claude";
    o.env["DISABLE_TELEMETRY"] = "1";
    o.env["DISABLE_AUTOUPDATER"] = "1";
    o.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    o.timeout_seconds = 120;
    return RunZv(home_.home(), args, o);
  };
  struct Case {
    const char* name;
    std::vector<std::string> install;
    std::vector<std::string> uninstall;
    bool plugin;
  };
  const std::vector<Case> cases = {
      {"project", {}, {}, false},
      {"global", {"--global"}, {"--global"}, false},
      {"user plugin", {"--global", "--switch-to-plugin", "--yes"}, {"--global", "--plugin-mode"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the tables above, nothing is cleared between rows, so each install starts from what
    // the previous uninstall left behind.
    Install(c.install, proj_);
    if (c.plugin) {
      // Shows that Claude Code really listed the plugin before; only then does its absence after
      // the uninstall say something. The other rows install no plugin, so they have nothing to
      // list at this point.
      RunResult listed = claude({"plugin", "list", "--json"});
      ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
      ASSERT_NE(listed.out.find("zv-repo-guide@zolvane-local"), std::string::npos) << listed.out;
    }
    RunResult r = Run(Concat(c.uninstall, {"--yes"}), proj_);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    RunResult listed = claude({"plugin", "list", "--json"});
    EXPECT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    EXPECT_EQ(listed.out.find("zv-repo-guide@zolvane-local"), std::string::npos) << listed.out;
    // The server list is asked for separately, since a server may be registered outside any plugin
    // and would not appear in the plugin list.
    RunResult mcp = claude({"mcp", "list"});
    EXPECT_EQ(mcp.exit_code, 0) << mcp.out << mcp.err;
    EXPECT_EQ(mcp.out.find("repo-guide"), std::string::npos) << mcp.out;
  }
}

}  // namespace
