/*
 * Tests how journal entries are named, dated, written, listed, fetched and validated. The first
 * tests pass plain strings to the slug, date and paragraph helpers. The rest share a fixture that
 * registers one project under a scoped home: Create and ValidatePathOrID are then given the
 * project folder, while List and Get are given the home and find the project by name. Many error
 * messages are compared word for word, so rewording one breaks a test.
 */
#include "state/journals/journals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/strutil/strutil.h"
#include "platform/projectregistry/projectregistry.h"
#include "support/testenv.h"

namespace zv::journals {
namespace {

using testing::ReadFile;
using testing::ScopedHome;
using testing::TempDir;
using testing::WriteFile;

// Callback that tells List and Get the plans folder. It ignores both arguments, so lookups land in
// plans/journals, the folder JournalDir() builds.
std::string PlansIsDefault(const std::string&, const std::string&) { return "plans"; }

const char* kFooter =
    "\n> Historical work record \xe2\x80\x94 not durable authority. Prefer docs/specs/ADRs for "
    "current decisions.\n";

TEST(JournalSlug, Cases) {
  // Accented letters fold to ASCII, and a run such as space, dot, space becomes one hyphen. A
  // title with nothing usable falls back to a fixed word. The last title would give 59 + 1 + 11 =
  // 71 characters; the slug stops after the a's, with no trailing hyphen or partial word.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Fix install race", "fix-install-race"},
      {"Crème brûlée", "creme-brulee"},
      {"Ærøskøbing Straße", "aeroskobing-strasse"},
      {"a . b", "a-b"},
      {"path/to_thing", "path-to-thing"},
      {"?!:;", "journal"},
      {std::string(59, 'a') + " b" + std::string(10, 'c'), std::string(59, 'a')},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(SlugOf(title), want) << title;
  EXPECT_EQ(std::string(kFooter).size(), 99u);
}

TEST(JournalDates, NormaliseAndFileNames) {
  EXPECT_EQ(NormalizeDate(" 2024-01-15 "), "2024-01-15");
  // The day stays as written and is not moved to UTC, where 23:30 at -05:00 is already 04:30 on
  // the 16th.
  EXPECT_EQ(NormalizeDate("2024-01-15T23:30:00-05:00"), "2024-01-15");
  // NormalizeDate lets an impossible day through, so its result alone does not prove that the date
  // exists; ValidDate does the calendar check.
  EXPECT_EQ(NormalizeDate("2024-02-30"), "2024-02-30");
  EXPECT_FALSE(ValidDate("2024-02-30"));
  EXPECT_TRUE(ValidDate("2024-02-29"));
  EXPECT_FALSE(ValidDate("2023-02-29"));

  struct Case {
    std::string name, date, slug;
    bool matched;
  };
  // A six-digit prefix expands, 240115 giving 2024-01-15, and a four-digit time after it is
  // dropped. Matched is about the pattern, not the calendar, so month 13 still matches. The
  // upper-case .MD name is not taken apart and comes back whole as the slug.
  const std::vector<Case> cases = {
      {"2026-07-27-fix-race-2.md", "2026-07-27", "fix-race-2", true},
      {"240115-1030-fix.md", "2024-01-15", "fix", true},
      {"240115-notes.md", "2024-01-15", "notes", true},
      {"2024-13-45-odd.md", "2024-13-45", "odd", true},
      {"notes.md", "", "notes", false},
      {"2024-01-15-x.MD", "", "2024-01-15-x.MD", false},
  };
  for (const Case& c : cases) {
    FilenameDate d = ParseFilenameDate(c.name);
    EXPECT_EQ(d.Date, c.date) << c.name;
    EXPECT_EQ(d.Slug, c.slug) << c.name;
    EXPECT_EQ(d.Matched, c.matched) << c.name;
  }
}

TEST(JournalParagraph, CutsAtACharacterBoundary) {
  // 236 ASCII bytes then a two-byte character: byte 237 falls inside it.
  std::string body = std::string(236, 'a') + "\xc3\xa9" + std::string(20, 'b');
  // The paragraph is 236 + 2 + 20 = 258 bytes. Cutting at 237 would split the two-byte character,
  // so the text stops one byte earlier and ends up 239 bytes long with the dots.
  std::string got = FirstParagraph("# T\n\n" + body + "\n\nsecond paragraph\n", false);
  EXPECT_EQ(got, std::string(236, 'a') + "...");
  EXPECT_TRUE(strutil::ValidUTF8(got));

  EXPECT_EQ(FirstParagraph("---\ntitle: x\n---\n# H\n\none\ntwo\n\nthree\n", true), "one two");
  EXPECT_EQ(FirstParagraph("plain start\n", false), "plain start");
  std::string long_ascii = std::string(300, 'z');
  EXPECT_EQ(FirstParagraph(long_ascii, false), std::string(237, 'z') + "...");
}

class JournalStore : public ::testing::Test {
 protected:
  // Registers the folder, then reads the entry back: name_ is what List and Get look up, and
  // project_ takes the registry's own Dir so that later path comparisons share its spelling. If an
  // assertion fails here, GoogleTest skips the test body.
  void SetUp() override {
    project_ = home_.home() + "/work/app";
    std::filesystem::create_directories(project_);
    Error added = projectregistry::AddFrom(ctx::Context::Background(), home_.zolvane_home(), project_);
    ASSERT_FALSE(added) << added.Message();
    auto all = projectregistry::ListFrom(ctx::Context::Background(), home_.zolvane_home());
    ASSERT_TRUE(all.ok() && all->size() == 1u);
    name_ = (*all)[0].Name;
    project_ = (*all)[0].Dir;
  }
  std::string JournalDir() const { return project_ + "/plans/journals"; }

  ScopedHome home_;
  std::string project_;
  std::string name_;
};

TEST_F(JournalStore, CreateNamesWritesAndCollides) {
  auto first = Create(project_, "Crème brûlée", "", "", "2024-01-15", "plans");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Filename, "2024-01-15-creme-brulee.md");
  EXPECT_EQ(first->Path, JournalDir() + "/2024-01-15-creme-brulee.md");
  EXPECT_EQ(first->Slug, "creme-brulee");
  EXPECT_EQ(first->Date, "2024-01-15");
  EXPECT_EQ(ReadFile(first->Path),
            std::string("---\ntitle: Crème brûlée\ndate: 2024-01-15\n---\n\n# Crème brûlée\n\n"
                        "_No body provided._\n") +
                kFooter);
  struct stat st{};
  ASSERT_EQ(::stat(first->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once normalised, the day and title equal the first entry's, so -2 is added to both file name
  // and slug instead of overwriting. The summary contains a colon and a space, which has a meaning
  // in YAML, hence the quotes in the front matter; lacking a body, the entry shows the summary
  // there too.
  auto second = Create(project_, "Crème brûlée", "Root: cause", "", "2024-01-15T23:30:00-05:00", "plans");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->Filename, "2024-01-15-creme-brulee-2.md");
  EXPECT_EQ(second->Slug, "creme-brulee-2");
  EXPECT_EQ(ReadFile(second->Path),
            std::string("---\ntitle: Crème brûlée\ndate: 2024-01-15\nsummary: \"Root: cause\"\n---"
                        "\n\n# Crème brûlée\n\nRoot: cause\n") +
                kFooter);
  // A temporary file left behind by either write would show up here by its suffix.
  for (const auto& e : std::filesystem::directory_iterator(JournalDir()))
    EXPECT_TRUE(strutil::HasSuffix(e.path().filename().string(), ".md")) << e.path();
}

TEST_F(JournalStore, CreateRefusals) {
  struct Case {
    std::string project, title, date, message;
  };
  const std::vector<Case> cases = {
      {"p", "  ", "", "journals: invalid entry: title is required"},
      {" ", "t", "", "journals: invalid entry: project directory is required"},
      {"p", "t", "2024-02-30", "journals: invalid entry: date must be YYYY-MM-DD"},
      {"p", "t", "yesterday", "journals: invalid entry: date must be YYYY-MM-DD"},
  };
  for (const Case& c : cases) {
    auto r = Create(c.project == "p" ? project_ : c.project, c.title, "", "", c.date, "plans");
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidEntry())) << c.message;
  }
  // The refusals above come before the folder is made, so a rejected entry leaves nothing in the
  // project.
  EXPECT_FALSE(std::filesystem::exists(project_ + "/plans"));

  TempDir outside;
  std::filesystem::create_directories(project_ + "/plans");
  // The journals folder now links out of the project. Create has to fail at the directory step,
  // with an error that is not the invalid-entry kind, and write nothing at the far end.
  std::filesystem::create_symlink(outside.path(), project_ + "/plans/journals");
  auto linked = Create(project_, "t", "", "", "2024-01-01", "plans");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message().rfind("journals: create directory: ", 0), 0u);
  EXPECT_FALSE(errors::Is(linked.error(), ErrInvalidEntry()));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST_F(JournalStore, ListReadsFiltersAndSorts) {
  // Of the eight names added below, four become rows. Both readme spellings, the temporary file
  // and the symbolic link are left out, while broken.md stays although its front matter is
  // malformed.
  std::filesystem::create_directories(JournalDir() + "/2024");
  WriteFile(JournalDir() + "/2024-01-15-a.md", "---\ntitle: Alpha\nsummary: about install\n---\nx\n");
  WriteFile(JournalDir() + "/2024-03-01-b.md",
            "---\ndate: 2024-02-01T10:00:00+02:00\n---\n# Beta heading\n\nFirst para\n");
  WriteFile(JournalDir() + "/notes.md", "just text\n");
  WriteFile(JournalDir() + "/README.md", "# never listed\n");
  WriteFile(JournalDir() + "/readme.MD", "# never listed\n");
  WriteFile(JournalDir() + "/broken.md", "---\ntitle: [unclosed\n# Fallback\n");
  WriteFile(JournalDir() + "/.journal-0011223344556677.tmp", "temp\n");
  std::filesystem::create_symlink(JournalDir() + "/notes.md", JournalDir() + "/link.md");

  auto rows = List(ctx::Context::Background(), home_.zolvane_home(), "", "", "", "", PlansIsDefault);
  ASSERT_EQ(rows.size(), 4u);
  // Newest first, with the front matter date outranking the file name: 2024-02-01 replaces
  // 2024-03-01. CreatedAt is midnight of that day; the 10:00 and its offset are dropped.
  EXPECT_EQ(rows[0].Filename, "2024-03-01-b.md");
  EXPECT_EQ(rows[0].Title, "Beta heading");
  EXPECT_EQ(rows[0].Date, "2024-02-01");
  EXPECT_EQ(rows[0].CreatedAt, "2024-02-01T00:00:00Z");
  EXPECT_EQ(rows[0].Summary, "First para");
  EXPECT_EQ(rows[0].ProjectID, name_);
  EXPECT_EQ(rows[1].Filename, "2024-01-15-a.md");
  EXPECT_EQ(rows[1].Summary, "about install");
  // Undated rows sort after dated ones, each by its modification time.
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(rows[i].Date, "");
    EXPECT_TRUE(strutil::HasSuffix(rows[i].CreatedAt, "Z"));
  }
  // The undated files were written moments apart, so the test does not rely on their order and
  // looks titles up by file name.
  std::map<std::string, std::string> titles = {{rows[2].Filename, rows[2].Title},
                                               {rows[3].Filename, rows[3].Title}};
  EXPECT_EQ(titles["notes.md"], "notes");
  EXPECT_EQ(titles["broken.md"], "Fallback");

  // Filters combine. Alpha contains the word, whatever its case, but is older than the lower
  // bound; Beta is recent enough but lacks the word, as do the undated rows.
  auto filtered = List(ctx::Context::Background(), home_.zolvane_home(), name_, "2024-02-01", "", "INSTALL",
                       PlansIsDefault);
  EXPECT_TRUE(filtered.empty());
  auto by_query = List(ctx::Context::Background(), home_.zolvane_home(), name_, "", "2024-01-31", "install",
                       PlansIsDefault);
  ASSERT_EQ(by_query.size(), 1u);
  EXPECT_EQ(by_query[0].Slug, "a");
  // A lower bound in 2030 drops both dated entries but lets the undated ones through.
  auto undated_pass =
      List(ctx::Context::Background(), home_.zolvane_home(), name_, "2030-01-01", "", "", PlansIsDefault);
  EXPECT_EQ(undated_pass.size(), 2u);
  EXPECT_TRUE(List(ctx::Context::Background(), home_.zolvane_home(), "nobody", "", "", "", PlansIsDefault).empty());

  json::Object o = rows[0].ToJSON();
  std::vector<std::string> keys;
  for (const auto& m : o.members()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "slug", "filename", "title", "summary",
                                            "date", "created_at"}));
}

TEST_F(JournalStore, ListedSummaryCutInsideACharacterStaysValid) {
  // Three-byte characters from byte 1 on: byte 237 falls inside one.
  std::string para = "a";
  while (para.size() < 300) para += "\xe2\x82\xac";
  WriteFile(JournalDir() + "/2024-01-15-euro.md", "# Euro\n\n" + para + "\n");
  auto rows = List(ctx::Context::Background(), home_.zolvane_home(), name_, "", "", "", PlansIsDefault);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(strutil::ValidUTF8(rows[0].Summary));
  // One byte plus 78 three-byte characters makes 235. The next character would end at 238, past
  // the limit of 237, so the cut falls before it.
  EXPECT_EQ(rows[0].Summary, para.substr(0, 235) + "...");
  EXPECT_TRUE(strutil::ValidUTF8(json::Compact(json::Value(rows[0].ToJSON()))));
}

TEST_F(JournalStore, GetResolvesIDs) {
  WriteFile(JournalDir() + "/2026-07-27-fix-install-race.md", "# Fix\n");
  WriteFile(JournalDir() + "/2024-01-15-x.md", "# X1\n");
  WriteFile(JournalDir() + "/2024-02-01-x.md", "# X2\n");
  WriteFile(JournalDir() + "/2024/notes.md", "# Nested\n");
  auto ctx = ctx::Context::Background();
  for (const char* id : {"fix-install-race", "2026-07-27-fix-install-race",
                         "2026-07-27-fix-install-race.md"}) {
    auto d = Get(ctx, home_.zolvane_home(), name_, id, PlansIsDefault);
    ASSERT_TRUE(d.ok()) << id << ": " << d.error().Message();
    EXPECT_EQ(d->Title, "Fix");
    EXPECT_EQ(d->Body, "# Fix\n");
    EXPECT_EQ(d->Path, JournalDir() + "/2026-07-27-fix-install-race.md");
  }
  auto nested = Get(ctx, home_.zolvane_home(), name_, "2024/notes.md", PlansIsDefault);
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->Title, "Nested");

  struct Case {
    std::string project, id;
    const Error* is;
    std::string message;
  };
  // The slug x fits two dated files, so the lookup names both and refuses to choose. An unknown
  // project gives the same not-found error as an unknown entry.
  const std::vector<Case> cases = {
      {name_, "x", &ErrInvalidEntry(),
       "journals: ambiguous id x matches 2024-01-15-x.md, 2024-02-01-x.md"},
      {name_, "../x.md", &ErrPathEscapes(), "journals: path escapes journals directory"},
      {name_, " ", &ErrInvalidEntry(), "journals: invalid entry"},
      {name_, "missing", &ErrEntryNotFound(), "journals: entry not found"},
      {"", "x", &ErrInvalidEntry(), "journals: invalid entry"},
      {"nobody", "x", &ErrEntryNotFound(), "journals: entry not found"},
  };
  for (const Case& c : cases) {
    auto d = Get(ctx, home_.zolvane_home(), c.project, c.id, PlansIsDefault);
    ASSERT_FALSE(d.ok()) << c.id;
    EXPECT_TRUE(errors::Is(d.error(), *c.is)) << c.id;
    EXPECT_EQ(d.error().Message(), c.message);
  }
}

TEST_F(JournalStore, Validate) {
  WriteFile(JournalDir() + "/2024-01-15-ok.md", "---\ntitle: Fine\n---\n");
  WriteFile(JournalDir() + "/undated.md", "# Title only\n");
  WriteFile(JournalDir() + "/bad-date.md", "---\ntitle: t\ndate: 2024-02-30\n---\n");
  TempDir elsewhere;
  WriteFile(elsewhere.Join("notes.txt"), "# Has a title\n");

  struct Case {
    std::string arg;
    bool ok;
    std::vector<std::string> errors, warnings;
  };
  // A missing date is a warning and the file still passes; an impossible date is an error. The
  // last case is a full path outside the project and draws both an error and a warning.
  const std::vector<Case> cases = {
      {"ok", true, {}, {}},
      {"undated", true, {}, {"missing date (frontmatter or filename prefix)"}},
      {"bad-date", false, {"date is not YYYY-MM-DD"}, {}},
      {elsewhere.Join("notes.txt"), false, {"file must end with .md"},
       {"missing date (frontmatter or filename prefix)"}},
  };
  for (const Case& c : cases) {
    auto r = ValidatePathOrID(project_, c.arg, "plans");
    // There are two levels of outcome: the call succeeds once the file has been checked, and the
    // report's own OK says whether it passed.
    ASSERT_TRUE(r.ok()) << c.arg << ": " << r.error().Message();
    EXPECT_EQ(r->OK, c.ok) << c.arg;
    EXPECT_EQ(r->Errors, c.errors) << c.arg;
    EXPECT_EQ(r->Warnings, c.warnings) << c.arg;
  }
  auto missing = ValidateFile(elsewhere.Join("nope.md"));
  EXPECT_FALSE(missing.OK);
  ASSERT_EQ(missing.Errors.size(), 1u);
  auto blank = ValidatePathOrID(project_, "", "plans");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "journals: invalid entry: path or id required");
}

}  // namespace
}  // namespace zv::journals
