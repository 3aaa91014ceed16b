// zv doctor as a user runs it: the whole list on a fresh home, the name and
// suite filters, the check list, and the exit code with --exit-on-fail.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

using zv::testing::RunZv;
using zv::testing::TempDir;
using zv::testing::WriteFile;

zv::json::Value Parse(const std::string& out) {
  auto v = zv::json::Decode(out);
  EXPECT_TRUE(v.ok()) << out;
  return v.ok() ? *v : zv::json::Value();
}

std::vector<std::string> CheckNames(const zv::json::Value& doc) {
  std::vector<std::string> out;
  for (const zv::json::Value& c : doc.Get("data")->Get("checks")->as_array()) {
    out.push_back(c.is_object() ? c.Get("name")->as_string() : c.as_string());
  }
  return out;
}

zv::testing::RunOptions Quiet() {
  zv::testing::RunOptions o;
  // No runtime program on PATH and no preview features: the fresh machine.
  o.unset = {"ZOLVANE_VENDRA", "ZOLVANE_SKILL_EXEC_BROKER", "ZOLVANE_CODEX_ENABLED",
             "ZOLVANE_CLAUDE_ENABLED", "ZOLVANE_CURSOR_ENABLED"};
  return o;
}

TEST(ZvDoctor, FreshHomeListsEveryCheckInOrder) {
  TempDir home;
  zv::testing::RunOptions o = Quiet();
  // A build carries no registry key of its own; the environment's pair
  // stands in for it, so the fresh machine has nothing to fail.
  o.env["ZOLVANE_REGISTRY_KEY_ID"] = "test-key";
  o.env["ZOLVANE_REGISTRY_PUBLIC_KEY"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  auto r = RunZv(home.path(), {"doctor", "--json", "--offline"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  zv::json::Value doc = Parse(r.out);
  EXPECT_EQ(doc.Get("kind")->as_string(), "doctor.report");
  const std::vector<std::string> names = CheckNames(doc);
  ASSERT_EQ(names.size(), 43u);
  EXPECT_EQ(names[0], "binary_version");
  EXPECT_EQ(names[16], "cache_health");
  EXPECT_EQ(names[17], "api_keys");
  EXPECT_EQ(names[24], "disk_space");
  EXPECT_EQ(names[42], "codex_agent_model_login");
  EXPECT_TRUE(doc.Get("data")->Get("healthy")->as_bool()) << r.out;
  int64_t total = 0;
  ASSERT_TRUE(doc.Get("data")->Get("summary")->Get("total")->GetInt64(&total));
  EXPECT_EQ(total, 43);
  // Nothing is made up: a check this build lacks says so.
  for (const zv::json::Value& c : doc.Get("data")->Get("checks")->as_array()) {
    if (c.Get("status")->as_string() != "skip") continue;
    EXPECT_NE(c.Get("evidence"), nullptr) << c.Get("name")->as_string();
  }
}

TEST(ZvDoctor, NameAndSuiteFilters) {
  TempDir home;
  auto bad = RunZv(home.path(), {"doctor", "--check", "api_keys,nope"}, Quiet());
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("no checks matched: nope; valid checks: "), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("no checks matched: api_keys"), std::string::npos);

  auto codex = RunZv(home.path(), {"doctor", "--json", "--adapter", "codex"}, Quiet());
  ASSERT_EQ(codex.exit_code, 0) << codex.err;
  const std::vector<std::string> ids = CheckNames(Parse(codex.out));
  EXPECT_EQ(ids.size(), 10u);
  for (const std::string& id : ids) EXPECT_EQ(id.rfind("codex_", 0), 0u) << id;

  auto refused = RunZv(home.path(), {"doctor", "--adapter", "Codex"}, Quiet());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("no doctor checks registered for adapter \"Codex\"; valid adapters are "
                             "[claude-code, codex, cursor]"),
            std::string::npos)
      << refused.err;

  auto json_err = RunZv(home.path(), {"doctor", "--json", "--adapter", "Codex"}, Quiet());
  EXPECT_EQ(json_err.exit_code, 1);
  EXPECT_NE((json_err.out + json_err.err).find("\"error\":\"no doctor checks registered"), std::string::npos)
      << json_err.out << json_err.err;
}

TEST(ZvDoctor, ListIsSortedAndRunsNothing) {
  TempDir home;
  auto r = RunZv(home.path(), {"doctor", "--list", "--json", "--check", "anything", "--exit-on-fail"},
                 Quiet());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  zv::json::Value doc = Parse(r.out);
  EXPECT_EQ(doc.Get("kind")->as_string(), "doctor.checklist");
  const std::vector<std::string> names = CheckNames(doc);
  EXPECT_EQ(names.size(), 43u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  auto plain = RunZv(home.path(), {"doctor", "--list"}, Quiet());
  ASSERT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.out.rfind("Available doctor checks:\n  api_keys\n  auto_update\n", 0), 0u)
      << plain.out;
}

TEST(ZvDoctor, ExitOnFailAfterTheReport) {
  TempDir home;
  // Direct provider mode without its key: api_keys fails.
  WriteFile(home.Join(".zolvane/config.yaml"), "provider:\n  default: openai\n");
  auto plain = RunZv(home.path(), {"doctor", "--offline", "--check", "api_keys"}, Quiet());
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("missing key(s): openai_api_key"), std::string::npos) << plain.out;

  auto strict =
      RunZv(home.path(), {"doctor", "--offline", "--check", "api_keys", "--exit-on-fail"}, Quiet());
  EXPECT_EQ(strict.exit_code, 1);
  EXPECT_NE(strict.out.find("Summary: 0 [OK]  0 [!]  1 [X]"), std::string::npos) << strict.out;
  EXPECT_NE(strict.err.find("one or more checks failed"), std::string::npos) << strict.err;

  auto json = RunZv(home.path(), {"doctor", "--json", "--offline", "--check", "api_keys"}, Quiet());
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_FALSE(Parse(json.out).Get("data")->Get("healthy")->as_bool());
}

TEST(ZvDoctor, FixAcceptsOnlyYAndFixesOnlyFailures) {
  TempDir home;
  WriteFile(home.Join(".zolvane/config.yaml"), "provider:\n  default: openai\n");
  // api_keys' fix is `zv setup`, which needs a terminal; declining keeps
  // the failure and runs nothing.
  for (const std::string answer : {"yes\n", "n\n", ""}) {
    zv::testing::RunOptions o = Quiet();
    o.stdin_data = answer;
    auto r = RunZv(home.path(), {"doctor", "--json", "--offline", "--check", "api_keys", "--fix"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[i] Fix api_keys: run \"zv setup\"? [y/N] "), std::string::npos) << r.err;
    EXPECT_FALSE(Parse(r.out).Get("data")->Get("healthy")->as_bool()) << answer;
  }
}

// The answer is read from the process's standard input: a y there runs the
// fix (which cannot succeed without a terminal, so its failure is reported).
TEST(ZvDoctor, FixRunsOnAYesReadFromStandardInput) {
  TempDir home;
  WriteFile(home.Join(".zolvane/config.yaml"), "provider:\n  default: openai\n");
  for (const auto& [answer, runs] : std::vector<std::pair<std::string, bool>>{
           {"y\n", true}, {" Y \n", true}, {"n\n", false}, {"yes\n", false}}) {
    zv::testing::RunOptions o = Quiet();
    o.stdin_data = answer;
    auto r = RunZv(home.path(), {"doctor", "--offline", "--check", "api_keys", "--fix"}, o);
    EXPECT_EQ(r.err.find("Automatic fix for api_keys failed.") != std::string::npos, runs)
        << answer << r.err;
  }
}

}  // namespace
