// Black-box tests of `zv secrets import-env`: a file with its skip reasons,
// and a project directory planned as one import with its ignored files,
// conflicts, dry run and provenance. No value ever reaches the output.
#include <unistd.h>

#include "blackbox/secrets_cli.h"

namespace {

using zv::json::Value;
using zv::testing::OutputLines;
using zv::testing::ReadFile;
using zv::testing::RunResult;
using zv::testing::WriteFile;

// These strings are long and distinctive so that one turning up in output cannot be mistaken for
// ordinary text; SetUp registers them with Secret.
const std::string kA = "value-of-alpha-Qw83kz";
const std::string kB = "value-of-bravo-Lm27xp";
const std::string kProd = "production-db-password-9Tz";

// Each test writes dotenv files under the scratch directory, runs import-env on them, and then
// reads the store back through `list` and `describe`, so the results are checked through the same
// command line a user has.
class SecretsImportEnv : public zv::testing::SecretsCli {
 protected:
  // A skip raised in the base SetUp returns from that function alone, so IsSkipped has to be asked
  // here before going on.
  void SetUp() override {
    SecretsCli::SetUp();
    if (IsSkipped()) return;
    // The last two values sit on lines the importer skips. They are registered as well because a
    // skip report is where a rejected value could easily be quoted.
    for (const std::string& v : {kA, kB, kProd, std::string("multi-line-start"), std::string("commented-value")})
      Secret(v);
  }
  // Needs a ref that exists, since the result of Get is dereferenced unchecked. It returns a Value
  // of its own, usable after the parsed document is gone.
  Value Describe(const std::string& ref) { return *Json(zv({"describe", ref, "--json"}).out).Get("data"); }
  // Keeps the order of the listing, so comparing the result with a vector checks the order as well
  // as the names.
  std::vector<std::string> Refs() {
    std::vector<std::string> out;
    // The parsed document stays in a local because the loop walks an array inside it; a temporary
    // would be destroyed before the first row was read.
    Value list = Json(zv({"list", "--json"}).out);
    for (const Value& row : list.Get("data")->as_array()) out.push_back(row.GetString("ref"));
    return out;
  }
};

// Imports one file three times: into an empty store, again without --force, and again with it. The
// malformed lines give the same six skips, while the two good keys move between imported and
// skipped.
TEST_F(SecretsImportEnv, AFileStoresEachKeyAndNamesEverySkipWithItsReason) {
  const std::string path = files.Join("app.env");
  WriteFile(path,
            "# settings\n"                            // 1
            "ALPHA=" + kA + "\n"                      // 2
            "no separator here\n"                     // 3
            "export BRAVO=" + kB + "\n"               // 4
            "EMPTY=\n"                                // 5
            "QUOTED=\"commented-value\" # note\n"     // 6
            "BRAVO='" + kB + "'\n"                    // 7
            "MULTI=\"multi-line-start\n"              // 8
            "still inside\"\n"                        // 9
            "OPEN='never closed\n");                  // 10
  RunResult r = zv({"import-env", path, "--verbose", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value d = *Json(r.out).Get("data");
  EXPECT_EQ(Json(r.out).GetString("kind"), "secrets.import-env");
  int64_t imported = 0, skipped = 0;
  d.Get("imported")->GetInt64(&imported);
  d.Get("skipped")->GetInt64(&skipped);
  EXPECT_EQ(imported, 2);
  EXPECT_EQ(skipped, 6);
  struct Want {
    int64_t line;
    std::string key, reason;
  } want[] = {
      {3, "", "no '=' separator"},
      {4, "", "invalid key format"},
      {5, "EMPTY", "empty value"},
      {6, "QUOTED", "text after the closing quote (inline comments after a quoted value are not supported)"},
      {8, "MULTI",
       "unterminated quote (multi-line values are not supported; the lines up to the closing quote were skipped with "
       "it)"},
      {10, "OPEN", "unterminated quote (no closing quote; every line after it was skipped)"},
  };
  const auto& details = d.Get("details")->as_array();
  // Must stop the test on a mismatch, because the loop indexes `want` by the position in `details`
  // and a longer list would read past its end.
  ASSERT_EQ(details.size(), std::size(want));
  for (size_t i = 0; i < details.size(); ++i) {
    int64_t line = 0;
    details[i].Get("line")->GetInt64(&line);
    EXPECT_EQ(line, want[i].line) << i;
    EXPECT_EQ(details[i].GetString("key"), want[i].key) << i;
    EXPECT_EQ(details[i].GetString("reason"), want[i].reason) << i;
  }
  EXPECT_EQ(Refs(), (std::vector<std::string>{"ALPHA", "BRAVO"}));
  EXPECT_EQ(Describe("ALPHA").GetString("creator"), "cli");

  // Again, without --force: every key is there already.
  RunResult again = zv({"import-env", path, "--verbose"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // Eight is the six malformed lines plus ALPHA and BRAVO, which are now in the store.
  EXPECT_NE(again.out.find("[OK] " + path + ": imported 0, skipped 8\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("  ALPHA line 2: already exists (overwrite to replace it)\n"), std::string::npos)
      << again.out;
  // Three spaces are right here: two of indent, an empty key, and the space that separates the key
  // from "line".
  EXPECT_NE(again.out.find("   line 3: no '=' separator\n"), std::string::npos) << again.out;
  RunResult quiet_json = zv({"import-env", path, "--json"});
  // Without --verbose the member is absent altogether, not an empty array.
  EXPECT_EQ(Json(quiet_json.out).Get("data")->Get("details"), nullptr) << "details only with --verbose";
  RunResult forced = zv({"import-env", path, "--force", "--json"});
  int64_t n = 0;
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  Json(forced.out).Get("data")->Get("imported")->GetInt64(&n);
  // With --force the two existing keys count as imported again; the directory form below reports
  // such keys under "replaced".
  EXPECT_EQ(n, 2) << forced.out;

  // Each message is a fragment to be found in stderr, so the second row can match just the part it
  // shares with the first.
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  } refusals[] = {
      {{"import-env", path, "--dry-run"}, "--dry-run and --project apply to a directory; " + path + " is a file"},
      {{"import-env", path, "--project", "web"}, "apply to a directory"},
      {{"import-env", files.Join("missing.env")}, "secrets import-env: open " + files.Join("missing.env")},
  };
  for (const Refusal& c : refusals) {
    RunResult rr = zv(c.args);
    EXPECT_EQ(rr.exit_code, 2) << rr.err;
    EXPECT_NE(rr.err.find(c.message), std::string::npos) << rr.err;
  }
  // "BIG=" and the newline bring the file to 1048581 bytes, five over the limit, although the
  // value by itself would just fit.
  WriteFile(files.Join("big.env"), "BIG=" + std::string(1048576, 'x') + "\n");
  RunResult big = zv({"import-env", files.Join("big.env")});
  EXPECT_EQ(big.exit_code, 2);
  EXPECT_NE(big.err.find("secrets: import input is over the 1 MiB limit of 1048576 bytes"), std::string::npos)
      << big.err;
}

// Runs the same tree through a dry run, a real import and a forced import. Later steps depend on
// what the earlier ones left in the store.
TEST_F(SecretsImportEnv, ADirectoryIsPlannedAsOneImport) {
  const std::string root = files.Join("web");
  // BRAVO is defined in two files with different values to force a conflict. The files under
  // node_modules and a/b/c/d are expected nowhere in the plan, not even as ignored.
  WriteFile(root + "/.env", "ALPHA=" + kA + "\nSHARED=one-definition-here\nBRAVO=" + kB + "\n");
  WriteFile(root + "/.env.local", "# nothing here\n");
  WriteFile(root + "/.env.production", "BRAVO=another-bravo-value\nDB_PASSWORD=" + kProd + "\n");
  WriteFile(root + "/.env.example", "ALPHA=placeholder\n");
  WriteFile(root + "/.env.keys", "DOTENV_PRIVATE_KEY=abc\n");
  WriteFile(root + "/.env.vault", "DOTENV_VAULT=abc\n");
  WriteFile(root + "/.env.production.bak", "OLD=1\n");
  WriteFile(root + "/node_modules/pkg/.env", "DEP=1\n");
  WriteFile(root + "/a/b/c/d/.env", "DEEP=1\n");
  WriteFile(root + "/api/.env.staging", "API_TOKEN=staging-api-token-66\n");
  Secret("another-bravo-value");
  Secret("staging-api-token-66");
  // The link targets an importable file, so following it would define ALPHA, SHARED and BRAVO once
  // more and upset the counts.
  ASSERT_EQ(::symlink((root + "/.env").c_str(), (root + "/.env.linked").c_str()), 0);

  // The index may not exist yet, so a missing file is read as empty text and the comparison after
  // the dry run works either way.
  const std::string index_before = Exists(home.zolvane_home() + "/secrets/index.json")
                                       ? ReadFile(home.zolvane_home() + "/secrets/index.json")
                                       : "";
  RunResult dry = zv({"import-env", root, "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(Refs(), std::vector<std::string>{}) << "a dry run stores nothing";
  const std::string index_after = Exists(home.zolvane_home() + "/secrets/index.json")
                                      ? ReadFile(home.zolvane_home() + "/secrets/index.json")
                                      : "";
  EXPECT_EQ(index_after, index_before);
  const std::vector<std::string> lines = OutputLines(dry.out);
  // The plan lists files, then ignored files, then keys. The four imports are ALPHA, SHARED,
  // DB_PASSWORD and API_TOKEN, and the two skips are both definitions of BRAVO, since neither
  // wins. The project comes from the directory holding the file and the environment from its
  // suffix, which .env.local does not supply.
  std::vector<std::string> want = {
      "dry run: would import 4, replace 0, skip 2",
      "  file .env (3 keys) [project web]",
      "  file .env.local (0 keys) [project web]",
      "  file .env.production (2 keys) [project web, environment production]",
      "  file api/.env.staging (1 keys) [project api, environment staging]",
      "  ignored .env.example: example, template or backup file",
      "  ignored .env.keys: dotenvx private-key file",
      "  ignored .env.linked: symbolic link (not followed)",
      "  ignored .env.production.bak: example, template or backup file",
      "  ignored .env.vault: encrypted dotenv-vault file",
      "  import  ALPHA (.env:1)",
      "  import  SHARED (.env:2)",
      "  skip    BRAVO (.env:3): defined 2 times (.env:3, .env.production:1); keep one definition and run the import "
      "again",
      "  skip    BRAVO (.env.production:1): defined 2 times (.env:3, .env.production:1); keep one definition and run "
      "the import again",
      "  import  DB_PASSWORD (.env.production:2)",
      "  import  API_TOKEN (api/.env.staging:1)",
  };
  ASSERT_EQ(lines.size(), want.size()) << dry.out;
  EXPECT_NE(lines[0].find(": " + want[0]), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].rfind("[OK] ", 0), 0u) << lines[0];
  for (size_t i = 1; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;

  RunResult done = zv({"import-env", root, "--json"});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  Value d = *Json(done.out).Get("data");
  EXPECT_EQ(Json(done.out).GetString("kind"), "secrets.import-env.project");
  EXPECT_FALSE(d.Get("dryRun")->as_bool());
  // The listing is in name order, not plan order, and BRAVO is missing because its conflict still
  // stands.
  EXPECT_EQ(Refs(), (std::vector<std::string>{"ALPHA", "API_TOKEN", "DB_PASSWORD", "SHARED"}));
  Value db = Describe("DB_PASSWORD");
  EXPECT_EQ(db.Get("source")->GetString("type"), "dotenv");
  // Built from the root the command reports, so the check holds even if that path is spelled
  // differently from the test's own.
  EXPECT_EQ(db.Get("source")->GetString("path"), d.GetString("root") + "/.env.production");
  EXPECT_EQ(db.Get("profile")->Get("environment")->GetString("value"), "production");
  EXPECT_EQ(db.Get("profile")->Get("environment")->GetString("origin"), "import");

  // The user sets the environment by hand; a replace keeps it, while the
  // project the import recorded is refreshed.
  ASSERT_EQ(zv({"annotate", "DB_PASSWORD", "--environment", "staging"}).exit_code, 0);
  // Rewriting the file also drops its BRAVO line, which ends the conflict. BRAVO then arrives as a
  // new key, so the four replaced below are the keys stored by the previous run.
  WriteFile(root + "/.env.production", "DB_PASSWORD=" + kProd + "-rotated\n");
  Secret(kProd + "-rotated");
  RunResult replaced = zv({"import-env", root, "--force", "--project", "shop", "--json"});
  ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
  int64_t n = 0;
  Json(replaced.out).Get("data")->Get("replaced")->GetInt64(&n);
  EXPECT_EQ(n, 4) << replaced.out << replaced.err;
  Value after = Describe("DB_PASSWORD");
  EXPECT_EQ(after.Get("profile")->Get("environment")->GetString("value"), "staging");
  EXPECT_EQ(after.Get("profile")->Get("environment")->GetString("origin"), "local");
  // The whole array is compared to show that "shop" took the place of "web" instead of being added
  // beside it.
  EXPECT_EQ(zv::json::Compact(*after.Get("profile")->Get("projects")->Get("value")), "[\"shop\"]");

  // A project made of blanks is treated as no project at all and refused with exit code 2.
  RunResult bad_project = zv({"import-env", root, "--project", "  "});
  EXPECT_EQ(bad_project.exit_code, 2) << bad_project.err;
  EXPECT_NE(bad_project.err.find("secrets import-env: --project: secrets: invalid metadata: projects is empty"),
            std::string::npos)
      << bad_project.err;
}

// Finding nothing to import is a success with zero counts, whereas finding too many files is
// refused outright.
TEST_F(SecretsImportEnv, AnEmptyDirectoryPrintsZeroCountsAndEmptyLists) {
  const std::string root = files.Join("empty");
  WriteFile(root + "/README.md", "nothing\n");
  RunResult r = zv({"import-env", root});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(": imported 0, replaced 0, skipped 0\n  (no importable dotenv files found)\n"),
            std::string::npos)
      << r.out;
  Value d = *Json(zv({"import-env", root, "--json"}).out).Get("data");
  // The lists are present as [] so that a script can loop over them without first testing for
  // their absence.
  for (const char* list : {"files", "ignored", "items"}) EXPECT_EQ(zv::json::Compact(*d.Get(list)), "[]") << list;

  // Directories d0 to d64 make 65 files, one past the limit. Their keys are all different, so no
  // conflict gets mixed into the refusal, which applies to a dry run too.
  for (int i = 0; i < 65; ++i) WriteFile(root + "/d" + std::to_string(i) + "/.env", "K" + std::to_string(i) + "=v\n");
  RunResult many = zv({"import-env", root, "--dry-run"});
  EXPECT_EQ(many.exit_code, 2);
  EXPECT_NE(many.err.find("secrets: too many dotenv files under one directory: more than 64 under " + root),
            std::string::npos)
      << many.err;
}

}  // namespace
