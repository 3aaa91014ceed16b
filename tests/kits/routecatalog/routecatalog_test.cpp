/*
 * Builds skill trees in a private home and checks what the route catalog makes of them: which
 * roots it reads, which skills become entries and which end in a diagnostic. A test sets the
 * environment and writes files, Roots() derives the root list from that environment, and Scan()
 * hands the list to a LocalCatalog. EntryLines and DiagLines flatten the answer to text, so one
 * expected list fixes contents and order together. A second fixture scans a skill placed by
 * Install(), and the path helpers are checked on plain strings.
 */
#include "kits/routecatalog/routecatalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "kits/skilltransition/transition_fixture.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::routecatalog {
namespace {

using skilltransition::TransitionTest;

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the test inside dir and goes back afterwards.
class ScopedChdir {
 public:
  // The old path is read before the move because the destructor needs it, and the directory is
  // made first because chdir fails on a missing one. The working directory belongs to the whole
  // process, so objects whose lifetimes overlap must end in reverse order of creation.
  explicit ScopedChdir(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) back_ = buf;
    fs::create_directories(dir);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedChdir() { (void)::chdir(back_.c_str()); }

 private:
  std::string back_;
};

// Keeps the catalog's own order, so an expected list also checks sorting. The number after # is
// the entry's rank, and an empty runtime prints as "-" so that its column stays visible.
std::vector<std::string> EntryLines(const std::vector<skillroute::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(fmt::format("{} {} {}#{} {} kit={} {} {} {} {}", e.Identity, e.Alias, e.Root,
                              e.Rank, e.Exposure, e.Kit, e.Provider, e.Location,
                              e.Runtime.empty() ? "-" : e.Runtime, e.SideEffects));
  return out;
}

// "code: subject" for each subject (or the code alone).
std::vector<std::string> DiagLines(const std::vector<skillroute::Diagnostic>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) {
    // Without this line a diagnostic that has no subjects would vanish from the list;
    // store.unavailable is one and prints as its bare code.
    if (d.Subjects.empty()) out.push_back(d.Code);
    for (const auto& s : d.Subjects) out.push_back(d.Code + ": " + s);
  }
  return out;
}

// The extra text lands inside the front matter, just before the closing fence, so it has to be
// whole YAML lines that end in a newline.
std::string Skill(const std::string& description, const std::string& extra = "") {
  return "---\ndescription: " + description + "\n" + extra + "---\n# body\n";
}

// Every file and folder below dir with what a write would change.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // Keyed by path, so an added or removed file shows up as well as a changed one. The inode
  // exposes a file replaced by a rename, and the ctime a change whose mtime was set back. Access
  // times are left out because merely reading a file may move them.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat describes a link itself, not what it points to.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] =
        fmt::format("{} {} {} {}.{} {}.{}", st.st_mode, st.st_size, st.st_ino, st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  }
  return out;
}

// Points the Claude home, plugin and kits variables into a temporary home and works from its proj
// folder, which is where the project root comes from. The path helpers below name the same four
// places, so a test can fill a root before it scans.
class RouteCatalogTest : public ::testing::Test {
 protected:
  RouteCatalogTest() {
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
    env_.Set("ZOLVANE_PLUGIN_DIR", home_.home() + "/plugins");
    env_.Set("ZOLVANE_KITS_DIR", home_.home() + "/kits");
  }
  std::string user() const { return home_.home() + "/.claude/skills"; }
  std::string project() const { return home_.home() + "/proj/.claude/skills"; }
  std::string plugins() const { return home_.home() + "/plugins"; }
  std::string kits() const { return home_.home() + "/kits"; }
  void Write(const std::string& path, const std::string& text) {
    zv::testing::WriteFile(path, text);
  }
  void Link(const std::string& target, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    fs::create_directory_symlink(target, at);
  }
  // Reads the environment at the time of the call, so a test that sets or unsets a variable must
  // do so before this or Scan(). After a failure it returns an empty list and the test runs on
  // with the failure recorded.
  std::vector<catalogRoot> Roots() {
    auto roots = RouteRootsFromEnv();
    EXPECT_TRUE(roots.ok()) << roots.error().Message();
    return roots.ok() ? *roots : std::vector<catalogRoot>{};
  }
  // The flag goes straight to LocalCatalog. With true in this home, which has no usable store, the
  // answer also carries store.unavailable.
  skillroute::CatalogAnswer Scan(bool store = false) {
    LocalCatalog cat(Roots(), store);
    auto a = cat.Entries(ctx::Context::Background());
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? *a : skillroute::CatalogAnswer{};
  }

  // Order matters: cwd_ is built from home_, so home_ comes first. Destruction runs the other way,
  // so the process leaves the temporary home and the environment is restored before home_ itself
  // ends.
  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  ScopedChdir cwd_{home_.home() + "/proj"};
};

// The position in this list becomes the rank in the entries, user 0 to kits 3. The layout prints
// as its enum number, 0 for the roots that hold skills directly and 1 for the two that hold trees
// of them. Those two have no lock scope, hence the "-".
TEST_F(RouteCatalogTest, RootsInPrecedenceOrder) {
  std::vector<catalogRoot> roots = Roots();
  ASSERT_EQ(roots.size(), 4u);
  std::vector<std::string> shape;
  for (const auto& r : roots)
    shape.push_back(fmt::format("{} {} {} {} {}", r.Name, r.Dir, static_cast<int>(r.Layout),
                                r.Location, r.LockScope.empty() ? "-" : r.LockScope));
  EXPECT_THAT(shape, ElementsAre("user " + user() + " 0 installed global",
                                 "project " + project() + " 0 installed project",
                                 "plugin " + plugins() + " 1 installed -",
                                 "kits " + kits() + " 1 available -"));
  EXPECT_EQ(roots[0].LockHome, home_.zolvane_home());
}

TEST_F(RouteCatalogTest, NothingPresentNamesEveryRootMissing) {
  // With the variable gone, the kits root falls back to ./kits, and the message shows it in that
  // relative form.
  env_.Unset("ZOLVANE_KITS_DIR");
  skillroute::CatalogAnswer a = Scan(true);
  EXPECT_THAT(a.entries, IsEmpty());
  EXPECT_THAT(DiagLines(a.warnings),
              ElementsAre("store.unavailable", "catalog.empty: user " + user() + " (missing)",
                          "catalog.empty: project " + project() + " (missing)",
                          "catalog.empty: plugin " + plugins() + " (missing)",
                          "catalog.empty: kits ./kits (missing)"));
}

TEST_F(RouteCatalogTest, EmptyNamesEachRootsState) {
  fs::create_directories(user());
  // Makes the project root a plain file. It then gets a root_unreadable warning of its own and is
  // also named "(unreadable)" in the catalog.empty lines, unlike an empty folder ("no skills") or
  // an absent one ("missing").
  Write(project(), "a file where a folder should be");
  fs::create_directories(plugins());
  skillroute::CatalogAnswer a = Scan();
  EXPECT_THAT(DiagLines(a.warnings),
              ElementsAre("catalog.root_unreadable: project " + project(),
                          "catalog.empty: user " + user() + " (no skills)",
                          "catalog.empty: project " + project() + " (unreadable)",
                          "catalog.empty: plugin " + plugins() + " (no skills)",
                          "catalog.empty: kits " + kits() + " (missing)"));
}

// Puts one example of each case in the roots and checks the full answer. Entries come root by root
// in rank order and by name within a root, whatever order the files were written in.
TEST_F(RouteCatalogTest, EntriesAndDiagnosticsOverAllFourRoots) {
  const std::string elsewhere = home_.home() + "/elsewhere";
  Write(elsewhere + "/bar/SKILL.md", Skill("linked"));
  Write(elsewhere + "/zv-linked/SKILL.md", Skill("linked"));
  // user
  Write(user() + "/review/SKILL.md", Skill("Review code"));
  // This folder alone turns the side effects of the user's review into "scripts"; the project's
  // review has no such folder and stays at "instructions".
  fs::create_directories(user() + "/review/scripts");
  Write(user() + "/zv-plan/SKILL.md", Skill("Plan work"));
  // The link is not followed, yet it still claims the name: project/bar is a real skill but gets
  // no entry, and a catalog.shadowed warning says so. zv-linked has no copy further down, so it is
  // just skipped.
  Link(elsewhere + "/bar", user() + "/bar");
  Link(elsewhere + "/zv-linked", user() + "/zv-linked");
  Write(user() + "/Bad Name/SKILL.md", Skill("bad"));
  // A folder without SKILL.md claims nothing, so the project's no-doc is routed later. This
  // folder, .hidden and loose.md leave no warning either.
  fs::create_directories(user() + "/no-doc");
  Write(user() + "/.hidden/SKILL.md", Skill("hidden"));
  Write(user() + "/loose.md", "a file");
  // Front matter that cannot be parsed does not drop the skill: it stays an entry with AUTO
  // exposure, next to a skill.exposure_unreadable warning.
  Write(user() + "/broken/SKILL.md", "---\nname: [unterminated\n");
  // project: a real copy of the linked user directory, and the same
  // identity as a user skill
  Write(project() + "/bar/SKILL.md", Skill("real bar"));
  // Both reviews are @local/review, and the same identity in two roots gives two entries, at ranks
  // 0 and 1. Shadowing needs different identities, as in the recorded test further down.
  Write(project() + "/review/SKILL.md", Skill("Project review"));
  Write(project() + "/no-doc/SKILL.md", Skill("not held since the user copy is no skill"));
  // plugin: only zv- trees and zv- skills
  Write(plugins() + "/zv-torvik/skills/zv-lint/SKILL.md", Skill("Lint"));
  // In the plugin root, names without the zv- prefix are passed over in silence, which covers this
  // skill and linked-plugin. A linked tree that does have the prefix is reported.
  Write(plugins() + "/zv-torvik/skills/other/SKILL.md", Skill("ignored"));
  Link(elsewhere, plugins() + "/linked-plugin");
  Link(elsewhere, plugins() + "/zv-linked-plugin");
  // kits: a nested skill and a name that is no kit skill identity
  Write(kits() + "/torvik/skills/zv-ship/SKILL.md", Skill("Ship it"));
  // A skill nested in another is listed in its own right, but as EXPLICIT where the outer one is
  // AUTO.
  Write(kits() + "/torvik/skills/zv-ship/zv-sub/SKILL.md", Skill("Sub step"));
  // Unlike in the plugin root, a name without the prefix is reported here, as torvik/notzv.
  Write(kits() + "/torvik/skills/notzv/SKILL.md", Skill("plain"));
  Write(kits() + "/velcana/skills-not-here.txt", "x");

  skillroute::CatalogAnswer a = Scan();
  EXPECT_THAT(
      EntryLines(a.entries),
      ElementsAre(
          "@local/broken broken user#0 AUTO kit= local installed claude-code instructions",
          "@local/review review user#0 AUTO kit= local installed claude-code scripts",
          "@zolvane/plan zv-plan user#0 AUTO kit= kit installed claude-code instructions",
          "@local/no-doc no-doc project#1 AUTO kit= local installed claude-code instructions",
          "@local/review review project#1 AUTO kit= local installed claude-code instructions",
          "@zolvane/lint zv-lint plugin#2 AUTO kit=torvik kit installed claude-code instructions",
          "@zolvane/ship zv-ship kits#3 AUTO kit=torvik kit available - instructions",
          "@zolvane/sub zv-sub kits#3 EXPLICIT kit=torvik kit available - instructions"));
  std::vector<std::string> diags = DiagLines(a.warnings);
  EXPECT_THAT(diags,
              ElementsAre("catalog.entry_skipped: Bad Name", "skill.exposure_unreadable: broken",
                          "catalog.entry_skipped: zv-linked", "catalog.entry_skipped: user bar",
                          "catalog.shadowed: bar: unread copy (user) over @local/bar (project)",
                          "catalog.entry_skipped: zv-linked-plugin",
                          "catalog.entry_skipped: torvik/notzv"));
  // Codes, subjects and order are settled above, so this loop compares just the wording, picking
  // each diagnostic by its whole subject list.
  for (const auto& d : a.warnings) {
    if (d.Subjects == std::vector<std::string>{"user bar"}) {
      EXPECT_EQ(d.Message,
                "skipped linked skill directories; links are never followed, so these skills are "
                "not routed; "
                "replace a link with a copy of its skill directory to route it");
    }
    if (d.Subjects == std::vector<std::string>{"zv-linked"}) {
      EXPECT_EQ(d.Message,
                "skipped a linked or non-directory skill path; links are never followed");
    }
    if (d.Subjects == std::vector<std::string>{"torvik/notzv"}) {
      EXPECT_EQ(d.Message, "skipped a skill directory whose name is not an zv- skill identity");
    }
    if (d.Subjects == std::vector<std::string>{"Bad Name"}) {
      EXPECT_THAT(d.Message,
                  ::testing::StartsWith(
                      "skipped a skill directory whose name cannot form a skill identity"));
    }
  }
}

// Checks both sides of the limit. The text from Skill("sized") is 34 bytes, so "exact" is padded
// with the limit minus 34 and is routed, while "over" has one byte more and is skipped.
TEST_F(RouteCatalogTest, SkillFileSizeLimit) {
  const std::string frontmatter = Skill("sized");
  Write(user() + "/exact/SKILL.md",
        frontmatter + std::string(kMaxRouteSkillBytes - frontmatter.size(), 'x'));
  Write(user() + "/over/SKILL.md",
        frontmatter + std::string(kMaxRouteSkillBytes + 1 - frontmatter.size(), 'x'));
  Write(user() + "/fifo-home/.keep", "");
  // Opening a FIFO for reading normally blocks until a writer comes, so a scan that returns at all
  // shows that it did not wait on this one. The .keep file above is there because mkfifo makes no
  // parent folders.
  ASSERT_EQ(::mkfifo((user() + "/fifo-home/SKILL.md").c_str(), 0600), 0);
  skillroute::CatalogAnswer a = Scan();
  ASSERT_EQ(a.entries.size(), 1u);
  EXPECT_EQ(a.entries[0].Alias, "exact");
  EXPECT_THAT(DiagLines(a.warnings),
              ElementsAre("catalog.entry_skipped: fifo-home", "catalog.entry_skipped: over"));
  EXPECT_EQ(a.warnings[0].Message, "skipped a skill whose SKILL.md could not be read safely");
}

// With no Claude home set and the home as working directory, the user and project roots are the
// same folder. The user root stays, and the ranks close up: plugin is 1 here, not 2.
TEST_F(RouteCatalogTest, ProjectAtTheUserRootIsDropped) {
  env_.Unset("ZOLVANE_CLAUDE_HOME");
  ScopedChdir atHome(home_.home());
  Write(home_.home() + "/.claude/skills/zv-plan/SKILL.md", Skill("Plan"));
  Write(plugins() + "/zv-torvik/skills/zv-lint/SKILL.md", Skill("Lint"));
  std::vector<catalogRoot> roots = Roots();
  std::vector<std::string> names;
  for (const auto& r : roots) names.push_back(r.Name);
  EXPECT_THAT(names, ElementsAre("user", "plugin", "kits"));
  skillroute::CatalogAnswer a = Scan();
  EXPECT_THAT(
      EntryLines(a.entries),
      ElementsAre(
          "@zolvane/plan zv-plan user#0 AUTO kit= kit installed claude-code instructions",
          "@zolvane/lint zv-lint plugin#1 AUTO kit=torvik kit installed claude-code instructions"));
}

// Roots a and b spell one directory, as do d and e, and the first of each pair stays. Layout and
// location play no part: b is dropped although both differ from those of a.
TEST_F(RouteCatalogTest, UniqueRootsKeepsTheFirstOfEachDirectory) {
  std::vector<catalogRoot> in{
      {"a", "/x/y", RootLayout::layoutSkills, "installed", "global", "", ""},
      {"b", "/x/./y/", RootLayout::layoutKits, "available", "", "", ""},
      {"c", "/x/z", RootLayout::layoutKits, "available", "", "", ""},
      {"d", "rel", RootLayout::layoutKits, "available", "", "", ""},
      {"e", "./rel", RootLayout::layoutKits, "available", "", "", ""}};
  std::vector<std::string> names;
  for (const auto& r : UniqueRoots(in)) names.push_back(r.Name);
  EXPECT_THAT(names, ElementsAre("a", "c", "d"));
}

TEST_F(RouteCatalogTest, CancelledScanFails) {
  Write(user() + "/review/SKILL.md", Skill("Review"));
  auto [cancelled, cancel] = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the scan starts, with a skill waiting to be found: the call has to fail, not
  // return an empty or partial answer.
  cancel();
  LocalCatalog cat(Roots(), false);
  EXPECT_FALSE(cat.Entries(cancelled).ok());
}

TEST_F(RouteCatalogTest, ScanChangesNothing) {
  Write(user() + "/review/SKILL.md", Skill("Review"));
  Write(project() + "/review/SKILL.md", Skill("Review"));
  Write(plugins() + "/zv-torvik/skills/zv-lint/SKILL.md", Skill("Lint"));
  Write(kits() + "/torvik/skills/zv-ship/SKILL.md", Skill("Ship"));
  // Taken after the last write, so any difference at the end comes from the scan or the route
  // call.
  const auto before = Snapshot(home_.home());
  (void)Scan(true);
  (void)RouteLocal(ctx::Context::Background(), Roots(), "review code", "");
  EXPECT_EQ(Snapshot(home_.home()), before);
}

TEST(RouteDisplayPaths, Shorten) {
  struct Case {
    std::string cwd, home, in, want;
  };
  // A path must end at a name boundary: /home/me/project2 is not inside proj, so it falls through
  // to the home and becomes ~/project2. The longer base wins, which gives ~/a when the home lies
  // below the working directory. Text that runs on from a letter, like x/home/me/proj, is left
  // alone. An empty base is ignored, and backslashes stay backslashes.
  const std::vector<Case> cases{
      {"/home/me/proj", "/home/me", "(/home/me/proj/x)", "(./x)"},
      {"/home/me/proj", "/home/me", "/home/me/project2 and /home/me/proj", "~/project2 and ."},
      {"/home/me", "/home/me/deep/er", "/home/me/deep/er/a /home/me/b", "~/a ./b"},
      {"/home/me/proj", "/home/me", "x/home/me/proj, '/home/me/proj:'", "x/home/me/proj, '.:'"},
      {"", "/home/me", "/home/me", "~"},
      {"C:\\Users\\me\\proj", "C:\\Users\\me", "(C:\\Users\\me\\proj\\x) C:\\Users\\me\\project2",
       "(.\\x) ~\\project2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((DisplayPaths{c.cwd, c.home}.Shorten(c.in)), c.want) << c.in;
  }
  // The root and relative paths come back as "", the value that the empty cwd case above shows to
  // have no effect. Taken as a base, "/" would match the start of every absolute path.
  EXPECT_EQ(CleanBase("/"), "");
  EXPECT_EQ(CleanBase("relative/dir"), "");
  EXPECT_EQ(CleanBase("/a/b/../c/"), "/a/c");
}

// The skill state's record of a projected directory: the copy routes under
// the recorded identity, and an earlier native copy of the same name under
// another identity shadows it.
class RouteCatalogRecordedTest : public TransitionTest {
 protected:
  // The working directory is entered after the base class has set up and left before it tears
  // down. That is why cwd_ is optional and not a plain member, which would outlive TearDown.
  void SetUp() override {
    TransitionTest::SetUp();
    env_.Set("ZOLVANE_VENDRA", "1");
    env_.Set("ZOLVANE_CLAUDE_HOME", scoped_.home() + "/.claude");
    env_.Set("ZOLVANE_KITS_DIR", scoped_.home() + "/kits");
    cwd_.emplace(project_);
  }
  void TearDown() override {
    cwd_.reset();
    TransitionTest::TearDown();
  }
  // Derives the roots and scans afresh on each call, so files written between two calls are seen.
  skillroute::CatalogAnswer Scan() {
    auto roots = RouteRootsFromEnv();
    EXPECT_TRUE(roots.ok());
    auto a = LocalCatalog(*roots, false).Entries(ctx::Context::Background());
    EXPECT_TRUE(a.ok());
    return a.ok() ? *a : skillroute::CatalogAnswer{};
  }
  zv::testing::ScopedEnv env_;
  std::optional<ScopedChdir> cwd_;
};

// The installed copy is listed as @acme/review from provider vendra, where an unrecorded folder of
// that name would be @local/review. The user's own copy then has a different identity and a better
// rank, so the project entry disappears and a catalog.shadowed warning takes its place.
TEST_F(RouteCatalogRecordedTest, RecordedIdentityRoutesAndIsShadowed) {
  provider_->Add(Release("@acme/review", "1.0.0", Skill("Acme review")));
  auto installed = Install("@acme/review", "project", {"claude-code"});
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  ASSERT_TRUE(fs::exists(ClaudeRoot() + "/review/SKILL.md"));

  skillroute::CatalogAnswer alone = Scan();
  EXPECT_THAT(
      EntryLines(alone.entries),
      ElementsAre("@acme/review review project#1 AUTO kit= vendra installed claude-code scripts"));
  EXPECT_THAT(DiagLines(alone.warnings), Not(Contains(::testing::HasSubstr("catalog.lock"))));

  zv::testing::WriteFile(scoped_.home() + "/.claude/skills/review/SKILL.md", Skill("User review"));
  skillroute::CatalogAnswer both = Scan();
  EXPECT_THAT(
      EntryLines(both.entries),
      ElementsAre(
          "@local/review review user#0 AUTO kit= local installed claude-code instructions"));
  EXPECT_THAT(
      DiagLines(both.warnings),
      Contains("catalog.shadowed: review: @local/review (user) over @acme/review (project)"));
}

}  // namespace
}  // namespace zv::routecatalog
