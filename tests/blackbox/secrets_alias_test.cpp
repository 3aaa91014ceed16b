// Black-box tests of `zv secrets alias`: the aliases file, the warnings of
// set, the shadowed mark and the refusals that leave the file as it was.
#include "blackbox/secrets_cli.h"

namespace {

using zv::json::Value;
using zv::testing::ReadFile;
using zv::testing::RunResult;
using zv::testing::WriteFile;

class SecretsAlias : public zv::testing::SecretsCli {
 protected:
  std::string AliasesFile() const { return home.zolvane_home() + "/secrets/aliases.json"; }
};

TEST_F(SecretsAlias, SetWarnsAboutAnUnstoredTargetAndWritesTheFile) {
  RunResult r = zv({"alias", "set", "CLAUDE_API_KEY", " CLAUDE_API_KEY_1 "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "CLAUDE_API_KEY -> CLAUDE_API_KEY_1\n");
  EXPECT_EQ(r.err,
            "warning: no secret named \"CLAUDE_API_KEY_1\" is stored yet; store it with `zv secrets set "
            "CLAUDE_API_KEY_1` or sync it in\n");
  EXPECT_EQ(Mode(AliasesFile()), 0600u);
  Value doc = Json(ReadFile(AliasesFile()));
  int64_t version = 0;
  EXPECT_TRUE(doc.Get("schemaVersion")->GetInt64(&version));
  EXPECT_EQ(version, 1);
  ASSERT_EQ(doc.Get("aliases")->as_array().size(), 1u);
  EXPECT_EQ(doc.Get("aliases")->as_array()[0].GetString("ref"), "CLAUDE_API_KEY_1") << "the trimmed ref is stored";

  RunResult quiet = zv({"alias", "set", "OTHER", "MISSING", "--quiet"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");

  // Switching reports the earlier target; re-pointing at the same one does
  // not, though JSON still holds it.
  Store("CLAUDE_API_KEY_2", "sk-ant-api03-Vx82KqLmT5hP0aZc1");
  Secret("sk-ant-api03-Vx82KqLmT5hP0aZc1");
  RunResult moved = zv({"alias", "set", "CLAUDE_API_KEY", "CLAUDE_API_KEY_2"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.out, "CLAUDE_API_KEY -> CLAUDE_API_KEY_2 (was CLAUDE_API_KEY_1)\n");
  EXPECT_EQ(moved.err, "") << "the target is stored now";
  RunResult same = zv({"alias", "set", "CLAUDE_API_KEY", "CLAUDE_API_KEY_2", "--json"});
  ASSERT_EQ(same.exit_code, 0) << same.err;
  Value d = *Json(same.out).Get("data");
  EXPECT_EQ(Json(same.out).GetString("kind"), "secrets.alias");
  EXPECT_EQ(d.GetString("action"), "set");
  EXPECT_EQ(d.GetString("previous"), "CLAUDE_API_KEY_2");
  ASSERT_EQ(d.Get("aliases")->as_array().size(), 1u);
  const Value& row = d.Get("aliases")->as_array()[0];
  EXPECT_EQ(row.GetString("name"), "CLAUDE_API_KEY");
  EXPECT_EQ(row.GetString("ref"), "CLAUDE_API_KEY_2");
  EXPECT_NE(row.GetString("updatedAt"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(row.Get("shadowed"), nullptr);
  EXPECT_EQ(zv({"alias", "set", "CLAUDE_API_KEY", "CLAUDE_API_KEY_2"}).out, "CLAUDE_API_KEY -> CLAUDE_API_KEY_2\n");

  RunResult list = zv({"alias", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, "CLAUDE_API_KEY -> CLAUDE_API_KEY_2\nOTHER -> MISSING\n") << "sorted by name";
}

TEST_F(SecretsAlias, AnAliasNamedLikeAStoredSecretIsMarkedShadowed) {
  Store("GH_TOKEN", "ghp_Tm3kQ9vXw2Lr8Yb5Nc1Jd7Hs");
  Secret("ghp_Tm3kQ9vXw2Lr8Yb5Nc1Jd7Hs");
  RunResult r = zv({"alias", "set", "GH_TOKEN", "GH_TOKEN_WORK"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: a secret named \"GH_TOKEN\" is stored, and a stored secret wins over an alias; "
                       "this alias is not followed while it exists\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "GH_TOKEN -> GH_TOKEN_WORK (shadowed: a stored secret has this name and wins; not followed)\n");
  Value list = Json(zv({"alias", "list", "--json"}).out);
  EXPECT_TRUE(list.Get("data")->Get("aliases")->as_array()[0].Get("shadowed")->as_bool());

  // A store that cannot be opened only drops the marks.
  RunResult broken = zv({"alias", "list", "--backend", "nonsense"});
  ASSERT_EQ(broken.exit_code, 0) << broken.err;
  EXPECT_EQ(broken.out, "GH_TOKEN -> GH_TOKEN_WORK\n");
}

TEST_F(SecretsAlias, RefusalsLeaveTheFileAsItWas) {
  ASSERT_EQ(zv({"alias", "set", "KEEP", "TARGET", "-q"}).exit_code, 0);
  const std::string before = ReadFile(AliasesFile());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"alias", "set", "X", "X"}, 2,
       "secrets alias set: secrets: invalid alias: \"X\" cannot point at itself; use the ref directly"},
      {{"alias", "set", "1X", "Y"}, 2,
       "secrets alias set: secrets: invalid alias: \"1X\" is not an environment-variable name (letters, digits, _; "
       "not starting with a digit)"},
      {{"alias", "set", "A", "team/key"}, 2,
       "secrets alias set: secrets: invalid alias: target: secrets: invalid ref: contains \"/\""},
      {{"alias", "set", "A", "   "}, 2, "secrets alias set: secrets: invalid alias: target: secrets: invalid ref: empty"},
      {{"alias", "set", "A", "B\xE2\x80\x8B"}, 2, "zero-width"},
      {{"alias", "unset", "NOPE"}, 3, "secrets alias unset: secrets: alias not found: \"NOPE\""},
  };
  for (const Case& c : cases) {
    RunResult r = zv(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[2] << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(AliasesFile()), before) << c.args[2];
  }
  RunResult js = zv({"alias", "unset", "NOPE", "--json"});
  EXPECT_EQ(js.exit_code, 3);
  EXPECT_EQ(Json(js.err).GetString("error_code"), "not_found") << js.err;

  RunResult gone = zv({"alias", "unset", "KEEP"});
  ASSERT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_EQ(gone.out, "removed KEEP (was TARGET)\n");
  Value row = Json(zv({"alias", "list", "--json"}).out);
  EXPECT_EQ(zv::json::Compact(*row.Get("data")->Get("aliases")), "[]");
}

TEST_F(SecretsAlias, ListReadsWhatTheFileHolds) {
  EXPECT_EQ(zv({"alias", "list"}).out, "(no aliases; set one with `zv secrets alias set NAME REF`)\n");
  Value empty = Json(zv({"alias", "list", "--json"}).out);
  EXPECT_EQ(zv::json::Compact(*empty.Get("data")->Get("aliases")), "[]");
  EXPECT_EQ(empty.Get("data")->Get("previous"), nullptr);

  const std::string path = files.Join("aliases.json");
  struct Case {
    std::string body;
    int code;
    std::string message;
  } cases[] = {
      {R"({"schemaVersion": 2, "aliases": []})", 5, "has schemaVersion 2, newer than this build understands (1)"},
      {R"({"schemaVersion": 1, "aliases": [{"name":"A","ref":"B"},{"name":"A","ref":"C"}]})", 2,
       "secrets: invalid alias: row \"A\""},
      {R"({"schemaVersion": 1, "aliases": [{"name":"A","ref":"A"}]})", 2, "secrets: invalid alias: row \"A\""},
      {"{not json", 5, "secrets: parse aliases"},
      {"  \n", 0, ""},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.body);
    RunResult r = zv({"alias", "list", "--aliases-path", path});
    EXPECT_EQ(r.exit_code, c.code) << c.body << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The flag points set and unset at the same file.
  ASSERT_EQ(zv({"alias", "set", "Z_LAST", "Y", "--aliases-path", path, "-q"}).exit_code, 0);
  EXPECT_NE(ReadFile(path).find("Z_LAST"), std::string::npos);
  EXPECT_FALSE(Exists(AliasesFile()));
  EXPECT_EQ(zv({"alias", "unset", "Z_LAST", "--aliases-path", path}).exit_code, 0);
}

}  // namespace
