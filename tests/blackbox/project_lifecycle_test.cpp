// Black-box tests of the project commands: `zv init`, its terminal wizard,
// `zv new` and the project `zv uninstall`, over a private home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/digest/sha256.h"
#include "support/pty_session.h"
#include "support/terminal_text.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using zv::json::Value;
using zv::testing::PtySession;
using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::StripEscapes;
using zv::testing::WriteFile;

// Drives the project commands of the zv binary through a whole life: init adopts files, new
// creates a project, uninstall removes what zv wrote. The Project fixture gives each test a
// private home with a work folder; zv() runs a command there, and the other helpers read back the
// two records that tie the commands together, the ownership manifest inside the project and the
// registry in the zv home. The manifest's digests and created_by marks decide what counts as drift
// and what uninstall may delete. The wizard tests run the same init through a pseudo-terminal.
bool Contains(const std::string& s, const std::string& sub) { return zv::strutil::Contains(s, sub); }

// Text that does not parse is recorded as a failure with the text itself, and the test goes on
// with an empty value.
Value Json(const std::string& text) {
  auto d = zv::json::Decode(text);
  EXPECT_TRUE(d.ok()) << text;
  return d.ok() ? *d : Value();
}

// Accepts the null that Get gives for a missing member: it records a failure and the caller goes
// on with -1.
int64_t Int(const Value* v) {
  int64_t n = -1;
  if (v == nullptr || !v->GetInt64(&n)) ADD_FAILURE() << "not an integer";
  return n;
}

// Computes the hex digest a manifest entry should hold for the given file content.
std::string Sha(const std::string& data) {
  zv::digest::Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

// Uses lstat, so a symlink would report its own mode and not that of its target. The mask drops
// the file type and keeps the permission bits, so the result compares directly with values such as
// 0640.
uint32_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A struct keeps the members public, and each test gets an object, and so a home, of its own.
struct Project : ::testing::Test {
  ScopedHome home;
  std::string work;

  void SetUp() override {
    // The folder must exist before canonical resolves it. Resolving matters because zv prints real
    // paths and the tests compare against them.
    fs::create_directories(home.home() + "/work");
    work = fs::canonical(home.home() + "/work").string();
  }
  // Joins text without looking at the disk, so it also serves for paths that must not exist.
  std::string dir(const std::string& rel) const { return work + "/" + rel; }
  // Takes the options by value, so filling in the default working directory does not change the
  // caller's copy.
  RunResult zv(const std::vector<std::string>& args, RunOptions o = {}) const {
    if (o.cwd.empty()) o.cwd = work;
    return RunZv(home.home(), args, o);
  }
  // Reads the file anew at each call, so a Value taken earlier still shows the older manifest.
  Value manifest(const std::string& project) const {
    return Json(ReadFile(project + "/.zolvane/ownership.json"));
  }
  // Keeps the manifest's order, which lets the tests check that entries are sorted.
  std::vector<std::string> paths(const Value& m) const {
    std::vector<std::string> out;
    for (const Value& f : m.Get("files")->as_array()) out.push_back(f.GetString("rel_path"));
    return out;
  }
  // A registry file that was never written reads as empty, so tests of dry runs can compare with
  // "".
  std::string registry() const {
    const std::string p = home.zolvane_home() + "/projects.json";
    return fs::exists(p) ? ReadFile(p) : "";
  }
  // A project with one skill and one kit file the user put there.
  std::string userProject(const std::string& name) const {
    const std::string p = dir(name);
    WriteFile(p + "/.claude/skills/a/SKILL.md", "# a\n");
    WriteFile(p + "/kits/k/kit.yaml", "name: k\n");
    return p;
  }
  // A manifest written by hand, entries of {rel, sha, created_by}.
  void handManifest(const std::string& project,
                    const std::vector<std::array<std::string, 3>>& entries) const {
    // Builds the JSON as text, so a test can record paths and owners that zv would not write
    // itself. Nothing is checked here; callers supply a digest that fits the file.
    std::string files;
    for (const auto& e : entries) {
      if (!files.empty()) files += ",";
      // The mode 416 is octal 0640: 6 times 64 plus 4 times 8.
      files += "{\"rel_path\":" + zv::json::Quote(e[0]) + ",\"sha256\":\"" + e[1] +
               "\",\"mode\":416,\"created_by\":\"" + e[2] +
               "\",\"installed_at\":\"2026-01-01T00:00:00Z\"}";
    }
    WriteFile(project + "/.zolvane/ownership.json",
              "{\"version\":1,\"project_id\":\"p\",\"created_at\":\"2026-01-01T00:00:00Z\","
              "\"created_by\":\"zv dev\",\"files\":[" + files + "]}");
  }
};

// ---- init ------------------------------------------------------------------------

TEST_F(Project, InitTracksManagedFilesAndASecondRunRewritesNothing) {
  const std::string p = userProject("p");
  // Lies outside the folders init manages, so it must not show up among the tracked files.
  WriteFile(p + "/notes/top.md", "not managed\n");
  RunResult first = zv({"init", "p", "--no-interactive"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "[OK] project \"p\" initialized at " + p +
                           " (2 files tracked, 2 newly adopted)\n");
  Value m = manifest(p);
  // The entries are in path order, and the notes file is missing from them.
  EXPECT_EQ(paths(m), (std::vector<std::string>{".claude/skills/a/SKILL.md", "kits/k/kit.yaml"}));
  EXPECT_EQ(m.GetString("project_id"), "p");
  EXPECT_TRUE(zv::strutil::HasPrefix(m.GetString("created_by"), "zv "));
  const Value& entry = m.Get("files")->as_array()[0];
  EXPECT_EQ(entry.GetString("sha256"), Sha("# a\n"));
  // The mode recorded is the one the file really has, not a fixed default.
  EXPECT_EQ(Int(entry.Get("mode")), static_cast<int64_t>(Mode(p + "/.claude/skills/a/SKILL.md")));
  // The user's files are recorded as adopted, not as written by zv.
  EXPECT_EQ(entry.GetString("created_by"), "adopted");
  EXPECT_TRUE(Contains(registry(), p)) << registry();
  Value audit = Json(ReadFile(p + "/.zolvane/script-audit.json"));
  EXPECT_EQ(Int(audit.Get("schema_version")), 1);
  EXPECT_TRUE(zv::timefmt::IsRFC3339(audit.GetString("generated_at")));
  ASSERT_NE(audit.Get("report"), nullptr);
  ASSERT_NE(audit.Get("report")->Get("roots"), nullptr);
  EXPECT_EQ(audit.Get("report")->Get("roots")->as_array().size(), 1u) << "the project folder";
  // A file is usually replaced by writing a temporary one and renaming it; none may be left in the
  // state folder.
  for (const auto& e : fs::directory_iterator(p + "/.zolvane"))
    EXPECT_FALSE(Contains(e.path().filename().string(), ".tmp")) << e.path();

  const std::string before = ReadFile(p + "/.zolvane/ownership.json");
  // Equal bytes alone would not reveal a rewrite, so the modification time is compared as well.
  const auto mtime = fs::last_write_time(p + "/.zolvane/ownership.json");
  // Passing another project id has no effect here: the manifest exists and keeps the id it was
  // created with.
  RunResult again = zv({"init", p, "--no-interactive", "--project-id", "other"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(Contains(again.out, "project \"p\" initialized")) << again.out;
  EXPECT_TRUE(Contains(again.out, "(2 files tracked, 0 newly adopted)")) << again.out;
  EXPECT_EQ(ReadFile(p + "/.zolvane/ownership.json"), before);
  EXPECT_EQ(fs::last_write_time(p + "/.zolvane/ownership.json"), mtime);

  // A deleted tracked file is no drift: its entry stays.
  fs::remove(p + "/kits/k/kit.yaml");
  // Only the kit file is gone, and the count stays 2: a missing file neither blocks init nor loses
  // its entry.
  RunResult gone = zv({"init", p, "--json"});
  ASSERT_EQ(gone.exit_code, 0) << gone.out << gone.err;
  EXPECT_EQ(Int(Json(gone.out).Get("data")->Get("files_tracked")), 2);
}

TEST_F(Project, InitRefusesDriftUnlessForcedAndSnapshotsFirst) {
  const std::string p = userProject("p");
  ASSERT_EQ(zv({"init", p, "--no-interactive"}).exit_code, 0);
  const std::string recorded = ReadFile(p + "/.zolvane/ownership.json");
  // Changes a tracked file, so its digest no longer matches the one in the manifest.
  WriteFile(p + "/.claude/skills/a/SKILL.md", "# edited\n");

  RunResult refused = zv({"init", p, "--no-interactive"});
  EXPECT_EQ(refused.exit_code, 6);
  EXPECT_TRUE(Contains(refused.err,
                       "init: 1 file(s) have been modified since ZV installed them; re-run with "
                       "--force to proceed: [.claude/skills/a/SKILL.md]"))
      << refused.err;
  // A dry run stops at the drift too, with the same exit code as the real run.
  RunResult dry = zv({"init", p, "--dry-run", "--no-interactive"});
  EXPECT_EQ(dry.exit_code, 6);
  RunResult js = zv({"init", p, "--json"});
  EXPECT_EQ(js.exit_code, 6);
  Value env = Json(js.err);
  EXPECT_EQ(env.GetString("error_code"), "conflict") << js.out;
  EXPECT_EQ(Int(env.Get("exit_code")), 6);
  // None of the three refusals touched the manifest.
  EXPECT_EQ(ReadFile(p + "/.zolvane/ownership.json"), recorded);

  RunResult forced = zv({"init", p, "--force", "--no-interactive"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  // The snapshot is taken before init continues over the drift, and the output includes the
  // command to restore it.
  EXPECT_TRUE(Contains(forced.out, "[i] pre-init project-state snapshot: ")) << forced.out;
  EXPECT_TRUE(Contains(forced.out, "--allow-root \"" + p + "/.zolvane\")")) << forced.out;
  EXPECT_TRUE(Contains(forced.out, "Project initialization completed with 1 attention item(s).")) << forced.out;
  EXPECT_TRUE(Contains(forced.out, "drifted (user-modified): .claude/skills/a/SKILL.md")) << forced.out;
  // The drifted file keeps its recorded digest.
  EXPECT_EQ(manifest(p).Get("files")->as_array()[0].GetString("sha256"), Sha("# a\n"));

  // The forced run kept the old digest, so the file is still drifted. That is why --force is
  // needed again and one drifted file is reported.
  RunResult nobackup = zv({"init", p, "--force", "--no-backup", "--json"});
  ASSERT_EQ(nobackup.exit_code, 0) << nobackup.err;
  // The warning appears even with --json, on stderr, where it does not disturb the document on
  // stdout.
  EXPECT_EQ(nobackup.err,
            "[!] --no-backup: skipping every init snapshot, including the one --force takes.\n");
  Value data = *Json(nobackup.out).Get("data");
  EXPECT_EQ(data.Get("snapshot"), nullptr);
  ASSERT_NE(data.Get("drifted_files"), nullptr);
  EXPECT_EQ(data.Get("drifted_files")->as_array().size(), 1u);
}

TEST_F(Project, InitDryRunAndBadInputWriteNothing) {
  const std::string p = userProject("p");
  RunResult dry = zv({"init", p, "--dry-run", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // The data is taken by value, since the decoded document lasts only to the end of this
  // statement.
  Value d = *Json(dry.out).Get("data");
  EXPECT_EQ(Int(d.Get("manifest_version")), 1);
  // Nothing is tracked before the first init, so both files are counted as adoptions to come.
  EXPECT_EQ(Int(d.Get("files_tracked")), 0);
  EXPECT_EQ(Int(d.Get("files_adopted")), 2);
  EXPECT_TRUE(d.Get("dry_run")->as_bool());
  EXPECT_FALSE(fs::exists(p + "/.zolvane"));
  EXPECT_EQ(registry(), "");

  // Four folder values that init refuses with exit code 2. The state folder is recognised in
  // capitals too, and blanks count as empty. For a/../../x the first step up cancels a and the
  // second leaves the project.
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  } cases[] = {
      {{"--docs-dir", "../x"}, "init: --docs-dir \"../x\" escapes the project directory"},
      {{"--plans-dir", ".ZOLVANE/plans"},
       "init: --plans-dir must not point inside the Zolvane-owned .zolvane directory"},
      {{"--docs-dir", "  "}, "init: --docs-dir must not be empty"},
      {{"--plans-dir", "a/../../x"}, "init: --plans-dir \"a/../../x\" escapes the project directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"init", p, "--no-interactive"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = zv(args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(fs::exists(p + "/.zolvane")) << c.message;
  }
  // The two flags contradict each other, and the command stops before creating the state folder.
  RunResult both = zv({"init", p, "--backup", "--no-backup"});
  EXPECT_NE(both.exit_code, 0);
  EXPECT_FALSE(fs::exists(p + "/.zolvane"));

  // init works on existing folders; it points to zv new and does not create the folder itself.
  RunResult missing = zv({"init", dir("nope"), "--no-interactive"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(Contains(missing.err, "init: directory does not exist: " + dir("nope") +
                                        " (use `zv new` to create a fresh project)"))
      << missing.err;
  EXPECT_FALSE(fs::exists(dir("nope")));
}

TEST_F(Project, InitPersistsDocsDirAndRecordsTheNewConfig) {
  const std::string p = userProject("p");
  ASSERT_EQ(zv({"init", p, "--no-interactive"}).exit_code, 0);
  RunResult r = zv({"init", p, "--json", "--docs-dir", "docs\\guide\\", "--plans-dir", "/srv/plans"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  Value d = *Json(r.out).Get("data");
  EXPECT_EQ(d.GetString("docs_dir"), "docs/guide");
  EXPECT_EQ(d.GetString("plans_dir"), "/srv/plans");
  ASSERT_NE(d.Get("warnings"), nullptr);
  EXPECT_EQ(d.Get("warnings")->as_array().size(), 1u);
  const std::string cfg = ReadFile(p + "/.zolvane/config.yaml");
  EXPECT_TRUE(Contains(cfg, "docs/guide")) << cfg;
  Value m = manifest(p);
  bool recorded = false;
  for (const Value& f : m.Get("files")->as_array())
    if (f.GetString("rel_path") == ".zolvane/config.yaml") {
      recorded = true;
      // The digest is that of the config as it now stands on disk. An older digest would make the
      // next init report zv's own change as drift.
      EXPECT_EQ(f.GetString("sha256"), Sha(cfg));
      // zv wrote this file, so it is marked zv and not adopted like the user's files.
      EXPECT_EQ(f.GetString("created_by"), "zv");
    }
  EXPECT_TRUE(recorded);
}

TEST_F(Project, InitRefusesALinkedStateFolder) {
  const std::string p = userProject("p");
  fs::create_directories(dir("real"));
  // The link leads to an existing folder, so following it would work; init must refuse it all the
  // same.
  ASSERT_EQ(::symlink(dir("real").c_str(), (p + "/.zolvane").c_str()), 0);
  RunResult r = zv({"init", p, "--no-interactive"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "init: ownership state: " + p +
                                  "/.zolvane must be a real directory, not a symlink or special file"))
      << r.err;
  // Proves that nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(dir("real")));
}

// ---- the init wizard ---------------------------------------------------------------

TEST_F(Project, WizardKeepsTheDefaultIdOnEnter) {
  const std::string p = userProject("p");
  RunOptions o;
  o.cwd = p;
  // Starting init on a terminal without --no-interactive is what brings up the wizard.
  PtySession s(home.home(), {"init"}, o);
  // Waits for the prompt before typing, so that the key reaches a wizard ready to read it.
  ASSERT_TRUE(s.WaitFor("(Enter to confirm, q to cancel)")) << s.Seen();
  // The screen text is mixed with control sequences, which have to go before a phrase that may be
  // split by them can be found.
  EXPECT_TRUE(Contains(StripEscapes(s.Seen()), "Project ID: p")) << s.Seen();
  // The Enter key sends a carriage return on a terminal, not a newline.
  s.Type("\r");
  ASSERT_TRUE(s.WaitFor("(press any key to exit)")) << s.Seen();
  EXPECT_TRUE(Contains(s.Seen(), "Tracked :")) << s.Seen();
  EXPECT_TRUE(Contains(s.Seen(), "Adopted :")) << s.Seen();
  s.Type("x");
  RunResult r = s.Finish();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(manifest(p).GetString("project_id"), "p");
}

TEST_F(Project, WizardTakesATypedIdWithBackspaceAndTheLetterQ) {
  const std::string p = userProject("p");
  RunOptions o;
  o.cwd = p;
  PtySession s(home.home(), {"init"}, o);
  ASSERT_TRUE(s.WaitFor("(Enter to confirm, q to cancel)")) << s.Seen();
  // The leading blanks are dropped, and q is taken as a letter because it comes after the a; as
  // the first key it would cancel.
  s.Type("  aqx");
  // The underscore is the cursor, so this waits until all the letters have been drawn.
  ASSERT_TRUE(s.WaitFor("aqx_")) << s.Seen();
  // 0x7f is what the Backspace key sends. It removes the x, and the blank typed next is kept while
  // editing.
  s.Type("\x7f ");
  ASSERT_TRUE(s.WaitFor("aq _")) << s.Seen();
  s.Type("\r");
  ASSERT_TRUE(s.WaitFor("(press any key to exit)")) << s.Seen();
  s.Type(" ");
  RunResult r = s.Finish();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The field held aq and a blank when Enter came; the stored id is trimmed.
  EXPECT_EQ(manifest(p).GetString("project_id"), "aq");
}

TEST_F(Project, WizardCancelsOnQAndWritesNothing) {
  const std::string p = userProject("p");
  RunOptions o;
  o.cwd = p;
  // With --yes the wizard still opens and still asks.
  PtySession s(home.home(), {"init", "--yes"}, o);
  ASSERT_TRUE(s.WaitFor("(Enter to confirm, q to cancel)")) << s.Seen();
  // Nothing has been typed yet, so q cancels instead of becoming part of the id.
  s.Type("q");
  RunResult r = s.Finish();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "[!] init cancelled by user")) << r.out;
  EXPECT_FALSE(fs::exists(p + "/.zolvane"));
  EXPECT_EQ(registry(), "");
}

TEST_F(Project, WizardShowsADriftRefusalAndExitsSix) {
  const std::string p = userProject("p");
  ASSERT_EQ(zv({"init", p, "--no-interactive"}).exit_code, 0);
  // Drift arises between the first init and the wizard, so the refusal comes only after the id is
  // confirmed.
  WriteFile(p + "/kits/k/kit.yaml", "edited\n");
  RunOptions o;
  o.cwd = p;
  PtySession s(home.home(), {"init"}, o);
  ASSERT_TRUE(s.WaitFor("(Enter to confirm, q to cancel)")) << s.Seen();
  s.Type("\r");
  ASSERT_TRUE(s.WaitFor("Project initialization failed.")) << s.Seen();
  ASSERT_TRUE(s.WaitFor("(press any key to exit)")) << s.Seen();
  EXPECT_TRUE(Contains(s.Seen(), "modified since ZV installed them")) << s.Seen();
  s.Type("x");
  RunResult r = s.Finish();
  // The wizard passes on the exit code of the drift refusal after showing it on screen.
  EXPECT_EQ(r.exit_code, 6) << r.out;
}

TEST_F(Project, WithoutAConsoleOnStandardInputTheScriptedRunTakesOver) {
  const std::string p = userProject("p");
  RunOptions o;
  o.cwd = p;
  o.program = "/bin/sh";
  // The first word after the script becomes $0, so the shell replaces itself with zv. Its input is
  // /dev/null while its output stays on the terminal, which shows that a terminal on the output
  // side alone does not start the wizard.
  PtySession s(home.home(), {"-c", "exec \"$0\" init < /dev/null", zv::testing::ZvBinary()}, o);
  RunResult r = s.Finish();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "[OK] project \"p\" initialized at " + p)) << r.out;
  EXPECT_FALSE(Contains(r.out, "Zolvane: Initialize project")) << "no wizard screen";
  EXPECT_EQ(manifest(p).GetString("project_id"), "p");
}

// ---- new -------------------------------------------------------------------------

TEST_F(Project, NewWritesTrackedSeedFilesAndRegisters) {
  RunResult r = zv({"new", "demo", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string p = dir("demo");
  Value d = *Json(r.out).Get("data");
  // The two files are the README and project.yaml; the manifest itself is not counted.
  EXPECT_EQ(Int(d.Get("files_written")), 2);
  EXPECT_EQ(Int(d.Get("manifest_version")), 1);
  EXPECT_EQ(d.Get("snapshot"), nullptr);
  EXPECT_EQ(d.GetString("dir"), p);
  EXPECT_EQ(ReadFile(p + "/README.md"),
            "# demo\n\nCreated by zv. Run `zv --help` to manage this project.\n");
  EXPECT_EQ(ReadFile(p + "/.zolvane/project.yaml"), "name: demo\nversion: 0.1.0\n");
  // Modes are checked on the files themselves as well as in the manifest, where 0640 appears as
  // decimal 416.
  EXPECT_EQ(Mode(p + "/README.md"), 0640u);
  EXPECT_EQ(Mode(p + "/.zolvane/project.yaml"), 0640u);
  EXPECT_EQ(Mode(p), 0750u);
  EXPECT_EQ(Mode(p + "/.zolvane"), 0750u);
  Value m = manifest(p);
  EXPECT_EQ(m.GetString("project_id"), "demo");
  // Sorting goes by byte value, which puts the dot before the capital R.
  EXPECT_EQ(paths(m), (std::vector<std::string>{".zolvane/project.yaml", "README.md"}));
  for (const Value& f : m.Get("files")->as_array()) {
    EXPECT_EQ(Int(f.Get("mode")), 416);
    EXPECT_EQ(f.GetString("created_by"), "zv");
  }
  EXPECT_TRUE(Contains(registry(), p));
  RunResult plain = zv({"new", "second"});
  EXPECT_EQ(plain.out, "[OK] project second created at " + dir("second") + " (2 files tracked)\n");
}

TEST_F(Project, NewCopiesLocalKitsAndLeavesNoHalfProjectOnFailure) {
  WriteFile(dir("src/torvik/kit.yaml"), "name: torvik\n");
  WriteFile(dir("src/torvik/skills/s/SKILL.md"), "# s\n");
  // Blanks around a kit name are trimmed and empty entries between commas skipped, leaving torvik
  // alone.
  RunResult ok = zv({"new", "withkit", "--local", "--kits-dir", dir("src"), "--kits", " torvik ,,"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  const std::string p = dir("withkit");
  // Copied kit files are tracked like the seed files. README.md sorts before kits because capitals
  // have lower byte values.
  EXPECT_EQ(paths(manifest(p)), (std::vector<std::string>{".zolvane/project.yaml", "README.md",
                                                          "kits/torvik/kit.yaml",
                                                          "kits/torvik/skills/s/SKILL.md"}));
  EXPECT_EQ(Mode(p + "/kits/torvik/skills/s/SKILL.md"), 0640u);

  // The second kit is missing: nothing of the project stays behind.
  RunResult bad =
      zv({"new", "broken", "--local", "--kits-dir", dir("src"), "--kits", "torvik,absent"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(Contains(bad.err, "new: install kit absent")) << bad.err;
  // torvik was available and listed first, so the failure on absent also has to undo what came
  // before it.
  EXPECT_FALSE(fs::exists(dir("broken")));
  // The same kit twice fails at its second copy, and is undone too.
  RunResult twice = zv({"new", "twice", "--local", "--kits-dir", dir("src"), "--template", "torvik",
                        "--kits", "torvik"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_FALSE(fs::exists(dir("twice")));
}

TEST_F(Project, NewNeverOverwritesAndChecksTheTargetFirst) {
  WriteFile(dir("taken/README.md"), "mine\n");
  RunResult refused = zv({"new", "taken"});
  EXPECT_EQ(refused.exit_code, 6);
  EXPECT_TRUE(Contains(refused.err, "new: target " + dir("taken") +
                                        " already exists; re-run with --force to overwrite"))
      << refused.err;
  // Checked before any kit is fetched: the registry is never asked.
  RunResult remote = zv({"new", "taken", "--template", "torvik"},
                        RunOptions{{{"ZOLVANE_REGISTRY_URL", "http://127.0.0.1:9"}}});
  EXPECT_EQ(remote.exit_code, 6) << remote.err;

  // --force gets past the check for an existing folder, but a file that is already there is still
  // not replaced.
  RunResult forced = zv({"new", "taken", "--force"});
  EXPECT_EQ(forced.exit_code, 1);
  EXPECT_TRUE(Contains(forced.err, "new: write README.md")) << forced.err;
  EXPECT_EQ(ReadFile(dir("taken/README.md")), "mine\n");
  // The clean-up covers what this run created and leaves the folder and README that were there
  // before.
  EXPECT_FALSE(fs::exists(dir("taken/.zolvane"))) << "what the run made is removed again";
  EXPECT_TRUE(fs::exists(dir("taken/README.md")));

  ASSERT_EQ(zv({"new", "managed"}).exit_code, 0);
  // A folder that already has a manifest is refused even with --force, so an existing project is
  // not started over.
  RunResult again = zv({"new", "managed", "--force"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(Contains(again.err, "new: init manifest: ownership: manifest already exists"))
      << again.err;
  EXPECT_FALSE(fs::exists(home.zolvane_home() + "/backups")) << "no snapshot is taken";
}

TEST_F(Project, NewRefusesBadNamesAndFlags) {
  // Bad names and kits end with 1, flags that contradict each other with 2. The double dash makes
  // -x arrive as a name instead of a flag, and in the list a,Bad the second entry is the one
  // refused.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"new", "Demo"}, 1, "new: invalid project name \"Demo\" (allowed: ^[a-z0-9][a-z0-9_-]*$)"},
      {{"new", "--", "-x"}, 1, "new: invalid project name \"-x\""},
      {{"new", "_x"}, 1, "new: invalid project name \"_x\""},
      {{"new", "a.b"}, 1, "new: invalid project name \"a.b\""},
      {{"new", ".."}, 1, "new: \"..\" is not a valid project name"},
      {{"new", ""}, 1, "new: project name is required"},
      {{"new", "ok", "--kits", "a,Bad"}, 1, "new: invalid --kits entry \"Bad\""},
      {{"new", "ok", "--template", "core"}, 1, "new: internal composition kit is not installable"},
      {{"new", "ok", "--local", "--remote"}, 2, "new: --remote and --local are mutually exclusive"},
  };
  for (const Case& c : cases) {
    RunResult r = zv(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1] << ": " << r.err;
    if (!c.message.empty()) {
      EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    }
  }
  // The valid name ok was used with bad flags, so its folder must not have been created either.
  EXPECT_FALSE(fs::exists(dir("ok")));
  EXPECT_FALSE(fs::exists(dir("Demo")));
}

// ---- uninstall ---------------------------------------------------------------------

TEST_F(Project, UninstallDeletesOnlyWhatZvWroteAndCanBeRestored) {
  ASSERT_EQ(zv({"new", "demo"}).exit_code, 0);
  const std::string p = dir("demo");
  // This file never enters the manifest, while the command below lies in a managed folder and is
  // adopted by the next init.
  WriteFile(p + "/notes.txt", "mine\n");
  WriteFile(p + "/.claude/commands/x.md", "my command\n");
  ASSERT_EQ(zv({"init", p, "--no-interactive"}).exit_code, 0);  // adopts x.md

  RunResult dry = zv({"uninstall", "demo", "--dry-run", "--json"});
  // A dry run that finds something to do ends with 3, not 0.
  EXPECT_EQ(dry.exit_code, 3);
  Value d = *Json(dry.out).Get("data");
  EXPECT_TRUE(d.Get("dry_run")->as_bool());
  EXPECT_EQ(Int(d.Get("deleted")), 0);
  // Indexing by path is enough to catch a missing entry: it would read as class 0 and not to be
  // deleted, which matches none of the three expectations.
  std::map<std::string, std::pair<int64_t, bool>> plan;
  for (const Value& f : d.Get("files")->as_array())
    plan[f.GetString("RelPath")] = {Int(f.Get("Class")), f.Get("WillDelete")->as_bool()};
  EXPECT_EQ(plan["README.md"], std::make_pair(int64_t{0}, true));
  EXPECT_EQ(plan[".claude/commands/x.md"], std::make_pair(int64_t{2}, false));
  EXPECT_EQ(plan["notes.txt"], std::make_pair(int64_t{2}, false));
  EXPECT_TRUE(fs::exists(p + "/README.md"));

  RunResult r = zv({"uninstall", "demo", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "[i] pre-uninstall snapshot: ")) << r.out;
  // The two deleted files are README.md and .zolvane/project.yaml, the seed files that zv new
  // wrote.
  EXPECT_TRUE(Contains(r.out, "[OK] uninstalled " + p + " (2 deleted, 2 skipped, 2 orphans)"))
      << r.out;
  EXPECT_FALSE(fs::exists(p + "/README.md"));
  EXPECT_FALSE(fs::exists(p + "/.zolvane/project.yaml"));
  EXPECT_FALSE(fs::exists(p + "/.zolvane/ownership.json"));
  EXPECT_FALSE(fs::exists(p + "/.zolvane/.lock"));
  EXPECT_FALSE(fs::exists(p + "/.zolvane")) << "zv's own state folder goes whole";
  EXPECT_EQ(ReadFile(p + "/notes.txt"), "mine\n");
  // Being in the manifest is not enough to be deleted: this entry is marked adopted, so the file
  // stays.
  EXPECT_EQ(ReadFile(p + "/.claude/commands/x.md"), "my command\n");
  EXPECT_FALSE(Contains(registry(), p)) << registry();

  // The printed restore command brings the deleted files back.
  const std::string marker = "(restore: ";
  size_t at = r.out.find(marker);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Cuts out the text between the marker and the closing bracket at the end of that line.
  std::string cmd = r.out.substr(at + marker.size());
  cmd = cmd.substr(0, cmd.find(")\n"));
  ASSERT_TRUE(zv::strutil::HasPrefix(cmd, "zv backups restore ")) << cmd;
  // The printed command starts with zv, which may not be on the PATH here; dropping two characters
  // and putting the full path in front runs the binary under test. The project folder still exists
  // because the user's files kept it.
  const std::string line = "cd " + p + " && " + zv::testing::ZvBinary() + cmd.substr(2) + " --yes";
  RunOptions sh;
  sh.program = "/bin/sh";
  RunResult restored = RunZv(home.home(), {"-c", line}, sh);
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_EQ(ReadFile(p + "/README.md"),
            "# demo\n\nCreated by zv. Run `zv --help` to manage this project.\n");
  EXPECT_TRUE(fs::exists(p + "/.zolvane/ownership.json"));
}

TEST_F(Project, UninstallKeepsEditedFilesUnlessForced) {
  ASSERT_EQ(zv({"new", "demo"}).exit_code, 0);
  const std::string p = dir("demo");
  WriteFile(p + "/README.md", "edited by me\n");
  // Neither --yes nor --dry-run gets past an edited file, and both runs name it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"uninstall", p, "--yes"},
        std::vector<std::string>{"uninstall", p, "--dry-run"}}) {
    RunResult r = zv(args);
    EXPECT_EQ(r.exit_code, 6) << r.err;
    EXPECT_TRUE(Contains(r.err, "uninstall: user-modified files detected; re-run with --force to proceed"))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "[X] modified   README.md")) << r.err;
  }
  EXPECT_EQ(ReadFile(p + "/README.md"), "edited by me\n");
  // --force settles the edited file but is no consent to delete; without --yes and without a
  // prompt the run ends as a dry run.
  RunResult noconfirm = zv({"uninstall", p, "--force", "--no-interactive"});
  EXPECT_EQ(noconfirm.exit_code, 3);
  EXPECT_TRUE(Contains(noconfirm.err, "[i] dry-run complete; re-run with --yes to execute"));
  EXPECT_TRUE(fs::exists(p + "/README.md"));
  RunResult forced = zv({"uninstall", p, "--force", "--yes"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_FALSE(fs::exists(p + "/README.md"));
}

TEST_F(Project, UninstallPromptsAndTakesACapitalYes) {
  ASSERT_EQ(zv({"new", "demo"}).exit_code, 0);
  RunOptions no;
  // An empty line takes the default answer, which is no.
  no.stdin_data = "\n";
  RunResult declined = zv({"uninstall", "demo"}, no);
  EXPECT_EQ(declined.exit_code, 3);
  EXPECT_TRUE(Contains(declined.err, "Proceed with uninstall? [y/N]: ")) << declined.err;
  EXPECT_TRUE(Contains(declined.err, "[i] cancelled")) << declined.err;
  EXPECT_TRUE(fs::exists(dir("demo/README.md")));
  // From a folder inside the project, which it finds above.
  fs::create_directories(dir("demo/deep/er"));
  RunOptions yes;
  // The answer is trimmed and compared without regard to case, so this counts as yes.
  yes.stdin_data = "  YES \n";
  // The command gets no path, so it has to find the project two folders up from here.
  yes.cwd = dir("demo/deep/er");
  RunResult accepted = zv({"uninstall", "--keep-registry"}, yes);
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_FALSE(fs::exists(dir("demo/README.md")));
  EXPECT_TRUE(Contains(registry(), dir("demo"))) << "--keep-registry leaves the entry";
  // The project is gone; the entry --keep-registry left is what a rerun
  // without it takes out.
  RunResult again = zv({"uninstall", dir("demo"), "--yes"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(Contains(again.out, "was already uninstalled; removed what zv left there: registry entry"))
      << again.out;
  EXPECT_FALSE(Contains(registry(), dir("demo"))) << registry();
}

TEST_F(Project, UninstallAtTheHomeFolderNeedsForce) {
  const std::string h = home.home();
  WriteFile(h + "/.claude/skills/x/SKILL.md", "zv wrote this\n");
  // The digest matches the file, so the refusal below comes from the location and not from drift.
  handManifest(h, {{".claude/skills/x/SKILL.md", Sha("zv wrote this\n"), "zv"}});
  RunResult r = zv({"uninstall", h, "--yes"});
  EXPECT_EQ(r.exit_code, 6) << r.err;
  EXPECT_TRUE(Contains(r.err, "the project root is your home directory")) << r.err;
  EXPECT_TRUE(fs::exists(h + "/.claude/skills/x/SKILL.md"));
  RunResult forced = zv({"uninstall", h, "--yes", "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_FALSE(fs::exists(h + "/.claude/skills/x/SKILL.md"));
}

TEST_F(Project, UninstallWaitsForNoOneHoldingTheLifecycleLock) {
  ASSERT_EQ(zv({"new", "demo"}).exit_code, 0);
  fs::create_directories(home.zolvane_home() + "/locks");
  const std::string lock = home.zolvane_home() + "/locks/kit-lifecycle.lock";
  // Close-on-exec keeps the descriptor out of the zv process; a flock belongs to the open file, so
  // an inherited copy would share it.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes the test fail at once rather than hang if the lock is already held.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  RunResult r = zv({"uninstall", "demo", "--yes"});
  ::close(fd);
  // The command gives up with its own exit code instead of waiting for the lock.
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_TRUE(fs::exists(dir("demo/README.md")));
  // The lock is therefore taken before the snapshot, not just before the deletions.
  EXPECT_FALSE(fs::exists(home.zolvane_home() + "/backups")) << "no snapshot was taken";
}

TEST_F(Project, UninstallRefusesHostileManifestsAndLinksWithNothingDeleted) {
  const std::string p = dir("p");
  WriteFile(dir("victim"), "keep\n");
  WriteFile(p + "/a.md", "a\n");
  for (const std::string& bad : {std::string("../victim"), std::string("/etc/passwd")}) {
    // The first entry is valid and its digest matches. It has to survive as well, which shows that
    // all paths are checked before the first deletion. The digest for ../victim also matches, so
    // the path alone must cause the refusal.
    handManifest(p, {{"a.md", Sha("a\n"), "zv"}, {bad, Sha("keep\n"), "zv"}});
    RunResult r = zv({"uninstall", p, "--yes"});
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_TRUE(Contains(r.err, "corrupt manifest")) << r.err;
    EXPECT_EQ(ReadFile(dir("victim")), "keep\n");
    EXPECT_TRUE(fs::exists(p + "/a.md"));
  }
  // A recorded path reached through a linked folder.
  WriteFile(dir("outside/x"), "x\n");
  ASSERT_EQ(::symlink(dir("outside").c_str(), (p + "/kits").c_str()), 0);
  // kits/x looks like an ordinary path inside the project, and its digest matches. Only the check
  // for links on the way keeps the file outside from being deleted.
  handManifest(p, {{"a.md", Sha("a\n"), "zv"}, {"kits/x", Sha("x\n"), "zv"}});
  RunResult linked = zv({"uninstall", p, "--yes"});
  EXPECT_EQ(linked.exit_code, 1) << linked.err;
  EXPECT_EQ(ReadFile(dir("outside/x")), "x\n");
  EXPECT_TRUE(fs::exists(p + "/a.md"));
}

TEST_F(Project, UninstallNeverOpensAFifoEntry) {
  const std::string p = dir("p");
  WriteFile(p + "/a.md", "a\n");
  ASSERT_EQ(::mkfifo((p + "/pipe").c_str(), 0600), 0);
  handManifest(p, {{"a.md", Sha("a\n"), "zv"}, {"pipe", Sha(""), "zv"}});
  RunOptions o;
  // Opening a pipe for reading blocks until a writer appears, so if zv tried to hash it the run
  // would hang; the limit turns that into a failure.
  o.timeout_seconds = 20;
  RunResult plain = zv({"uninstall", p, "--yes"}, o);
  EXPECT_EQ(plain.exit_code, 6) << plain.err;
  RunResult forced = zv({"uninstall", p, "--yes", "--force"}, o);
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  // --force deletes the regular file beside it but leaves an entry that is not a regular file in
  // place.
  EXPECT_TRUE(fs::exists(p + "/pipe")) << "the pipe is not removed";
  EXPECT_FALSE(fs::exists(p + "/a.md"));
}

TEST_F(Project, UninstallWithoutAProjectSaysSo) {
  fs::create_directories(dir("empty/sub"));
  // The search starts in the given folder and climbs; the message names the folder where it began.
  RunResult r = zv({"uninstall", dir("empty/sub")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "no ZV project found at or above " + dir("empty/sub"))) << r.err;
}

}  // namespace
