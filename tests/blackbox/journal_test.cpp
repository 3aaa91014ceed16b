// Black-box tests of `zv journal`: the files written, the renderings and the
// exit codes of each subcommand.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Runs the journal subcommands in a temporary project and checks the files they write, the text
// and JSON they print and their exit codes. The fixture registers the project before each test,
// because list and show look through registered projects; the last test covers a repository that
// was never registered. Zv starts each command inside the project, Dir names the journal folder
// the expected paths are built from, and Entries counts what was really written.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved so that the expected paths equal those zv prints even when the temporary directory
    // is reached through a symbolic link.
    project_ = std::filesystem::canonical(home_.home()).string() + "/proj";
    std::filesystem::create_directories(project_);
    RunResult added = Zv({"projects", "add", project_});
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }
  RunResult Zv(const std::vector<std::string>& args, const std::string& stdin_data = "") {
    RunOptions o;
    o.cwd = project_;
    o.stdin_data = stdin_data;
    return RunZv(home_.home(), args, o);
  }
  std::string Dir() const { return project_ + "/plans/journals"; }
  size_t Entries() const {
    // Iterating over a missing directory would throw, and before the first entry is created the
    // folder need not exist.
    if (!std::filesystem::exists(Dir())) return 0;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(Dir())) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  ScopedHome home_;
  std::string project_;
};

TEST_F(Journal, CreateWritesCollisionSafeNamesWithCapitalisedMembers) {
  RunResult r = Zv({"journal", "create", "Crème brûlée", "--date", "2024-01-15", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = zv::json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ(doc->Get("kind")->as_string(), "journal.create");
  EXPECT_EQ(doc->Get("schema_version")->number_text(), "1");
  const zv::json::Value* data = doc->Get("data");
  ASSERT_NE(data, nullptr);
  std::vector<std::string> keys;
  for (const auto& m : data->as_object().members()) keys.push_back(m.first);
  // Comparing whole vectors fixes the order of the members as well as their names, and an extra
  // member fails too.
  EXPECT_EQ(keys, (std::vector<std::string>{"Filename", "Path", "Slug", "Date"}));
  // The slug drops accents and capitals and turns the space into a hyphen.
  EXPECT_EQ(data->Get("Filename")->as_string(), "2024-01-15-creme-brulee.md");
  EXPECT_EQ(data->Get("Path")->as_string(), Dir() + "/2024-01-15-creme-brulee.md");
  EXPECT_EQ(data->Get("Date")->as_string(), "2024-01-15");
  std::string text = ReadFile(Dir() + "/2024-01-15-creme-brulee.md");
  // Only the beginning is compared, which leaves the rest of the entry's body open.
  EXPECT_EQ(text.rfind("---\ntitle: Crème brûlée\ndate: 2024-01-15\n---\n\n# Crème brûlée\n", 0), 0u);

  // The same title and date give the same base name, so the second entry takes the suffix -2 and
  // the first file is kept.
  RunResult second = Zv({"journal", "create", "Crème brûlée", "--date", "2024-01-15"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, Dir() + "/2024-01-15-creme-brulee-2.md\n");

  // The text has the right shape but names a day February does not have, so the calendar is
  // checked too. The count of 2 afterwards shows that nothing was written.
  RunResult bad = Zv({"journal", "create", "Later", "--date", "2024-02-30"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("journals: invalid entry: date must be YYYY-MM-DD"), std::string::npos) << bad.err;
  EXPECT_EQ(Entries(), 2u);

  // Standard input is empty here, so the summary fills the body as well as the frontmatter.
  RunResult stdin_body =
      Zv({"journal", "create", "Notes", "--stdin", "--summary", "Short one", "--date", "2024-01-16"}, "");
  ASSERT_EQ(stdin_body.exit_code, 0) << stdin_body.err;
  std::string notes = ReadFile(Dir() + "/2024-01-16-notes.md");
  EXPECT_NE(notes.find("summary: Short one\n---\n\n# Notes\n\nShort one\n"), std::string::npos) << notes;

  RunResult no_args = Zv({"journal", "create"});
  // A missing argument exits with 1, while the unknown flag below exits with 2.
  EXPECT_EQ(no_args.exit_code, 1);
  EXPECT_NE(no_args.err.find("accepts 1 arg(s), received 0"), std::string::npos) << no_args.err;
  RunResult bad_flag = Zv({"journal", "list", "--nope"});
  EXPECT_EQ(bad_flag.exit_code, 2);
}

TEST_F(Journal, ListShowAndValidateFollowTheExitCodes) {
  // The three entries differ in where their title and date come from: frontmatter or heading for
  // the title, and the file name for the date, which the last one lacks.
  WriteFile(Dir() + "/2024-01-15-x.md", "---\ntitle: First X\n---\nbody one\n");
  WriteFile(Dir() + "/2024-02-01-x.md", "# Second X\n\nbody two\n");
  WriteFile(Dir() + "/undated.md", "# Undated\n");
  WriteFile(project_ + "/elsewhere/notes.txt", "# Has a title\n");

  RunResult list = Zv({"journal", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // Rows run from newest to oldest with the undated entry last. Its date column is empty, so its
  // row starts with a tab.
  EXPECT_EQ(list.out,
            "2024-02-01\tproj\tx\tSecond X\n2024-01-15\tproj\tx\tFirst X\n\tproj\tundated\tUndated\n");
  // The starting day itself is included, so the February entry stays and the January one drops
  // out.
  RunResult json_list = Zv({"journal", "list", "--from", "2024-02-01", "--json"});
  ASSERT_EQ(json_list.exit_code, 0);
  auto doc = zv::json::Decode(json_list.out);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Get("kind")->as_string(), "journal.list");
  ASSERT_EQ(doc->Get("data")->as_array().size(), 2u);  // the undated row passes the filter
  // An unknown project is just an empty result for list, whereas show, in the table below, rejects
  // the same name with exit code 2.
  RunResult none = Zv({"journal", "list", "--project", "nobody"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");

  RunResult show = Zv({"journal", "show", "2024-02-01-x"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(show.out, "# Second X\n\nbody two\n");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The two dated files share the slug x, so the bare id is ambiguous. The first two cases expect
  // the same message with different exit codes, 2 from show and 1 from validate.
  const std::vector<Case> cases = {
      {{"show", "x"}, 2, "journals: ambiguous id x matches 2024-01-15-x.md, 2024-02-01-x.md"},
      {{"validate", "x"}, 1, "journals: ambiguous id x matches 2024-01-15-x.md, 2024-02-01-x.md"},
      {{"show", "missing"}, 1, "journals: entry not found"},
      {{"show", "../x.md"}, 2, "journals: path escapes journals directory"},
      {{"show", "x", "--project", "nobody"}, 2, "project \"nobody\" not found"},
      {{"validate", "--project", "proj"}, 2, "journal validate: path or id required"},
      {{"validate", project_ + "/elsewhere/notes.txt"}, 3, "journal validate: failed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"journal"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Zv(args);
    // Reading args[1] relies on every case having at least two words.
    EXPECT_EQ(r.exit_code, c.code) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }

  // The entry has no date at all and still passes, since a missing date is only a warning.
  RunResult ok = Zv({"journal", "validate", "undated"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "ok\t" + Dir() + "/undated.md\n");
  RunResult failed = Zv({"journal", "validate", project_ + "/elsewhere/notes.txt", "--json"});
  EXPECT_EQ(failed.exit_code, 3);
  // The JSON result goes to standard output even though the command fails, so a script can read
  // the reasons along with exit code 3.
  auto v = zv::json::Decode(failed.out);
  ASSERT_TRUE(v.ok()) << failed.out;
  const zv::json::Value* data = v->Get("data");
  EXPECT_FALSE(data->Get("ok")->as_bool());
  EXPECT_EQ(data->Get("errors")->as_array().at(0).as_string(), "file must end with .md");
  EXPECT_EQ(data->Get("warnings")->as_array().at(0).as_string(),
            "missing date (frontmatter or filename prefix)");
}

TEST(JournalOutsideProjects, CreateUsesTheGitTopLevelAndShowCannotReadIt) {
  ScopedHome home;
  std::string top = std::filesystem::canonical(home.home()).string() + "/repo";
  std::filesystem::create_directories(top + "/sub");
  ASSERT_EQ(std::system(("git -C '" + top + "' init -q >/dev/null 2>&1").c_str()), 0);
  RunOptions o;
  // Starting in a subdirectory shows that the entry goes to the top of the repository and not to
  // the current directory.
  o.cwd = top + "/sub";
  RunResult made = RunZv(home.home(), {"journal", "create", "Loose", "--date", "2024-05-05"}, o);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out, top + "/plans/journals/2024-05-05-loose.md\n");
  // Creating the entry did not register the repository, so show does not find the file just
  // written, and list below prints nothing yet succeeds.
  RunResult show = RunZv(home.home(), {"journal", "show", "loose"}, o);
  EXPECT_EQ(show.exit_code, 1);
  EXPECT_NE(show.err.find("journals: entry not found"), std::string::npos) << show.err;
  RunResult list = RunZv(home.home(), {"journal", "list"}, o);
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, "");
}

}  // namespace
