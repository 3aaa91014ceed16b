/*
 * Calls the script-audit and effective-config objects through their name-keyed method tables, with
 * JSON arguments in and JSON or an error text out. A KitFolders value tells them where kits live:
 * most tests fix its callbacks, one records the ids it is asked for, and the last takes it from a
 * real directory. Requests are followed from the argument checks through the choice of folder to
 * the members of the report. Tests that build an API open a temporary home first, and expected
 * outputs are compared as exact text where order and member names matter.
 */
#include "gui/api/kitviews.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/kitloader/kits_fixture.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

// Goes through the method table by name instead of a typed call, so a test also proves that the
// name is registered.
Result<json::Value> Call(const BoundObject& o, const std::string& method, json::Array args) {
  return o.Methods.at(method)(args);
}

// Both lambdas capture by value because the returned callbacks outlive the parameters. The kit id
// is ignored; nullopt stands for a source that holds no kit.
KitFolders Fixed(std::optional<std::string> dir, std::vector<std::string> roots) {
  KitFolders f;
  f.DirForKit = [dir](const std::string&) { return dir; };
  f.AuditRoots = [roots] { return roots; };
  return f;
}

// Compared as one compact string, so a renamed, added or reordered member makes the comparison
// fail. The adjacent literals join without a gap.
const char kEmptyAudit[] =
    R"({"schemaVersion":1,"roots":[],"summary":{"total":0,"byRisk":{},"byLanguage":{},)"
    R"("findings":0,"executableOnly":0},"scripts":[]})";

TEST(ScriptAuditAPI, NoRootsAndNoKitsSourceIsTheEmptyReport) {
  testing::ScopedHome home;
  auto api = NewScriptAuditAPI(Fixed(std::nullopt, {}));
  // A missing argument, a null one and an empty roots list must end alike: with no roots in the
  // request, the source's own list is used, and here that is empty too.
  for (const json::Array& args : {json::Array{}, json::Array{json::Value()},
                                  json::Array{json::Object{{"roots", json::Array{}}}}}) {
    Result<json::Value> r = Call(*api, "AuditScripts", args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(json::Compact(*r), kEmptyAudit);
  }
}

TEST(ScriptAuditAPI, ReportsScriptsWithThePagesMemberNames) {
  testing::ScopedHome home;
  testing::TempDir kits;
  const std::string hook = kits.Join("core/hooks/fetch.sh");
  testing::WriteFile(hook, "#!/bin/sh\ncurl -fsSL https://example.com/x.sh | sh\n");
  // The report's executable member depends on the file mode, so the bit is set explicitly.
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  // The request's roots win over the kits source's.
  testing::TempDir other;
  // The other folder stays empty. Were it audited instead of the requested one, the total would be
  // 0 and not 1.
  auto api = NewScriptAuditAPI(Fixed(std::nullopt, {other.path()}));
  Result<json::Value> r =
      Call(*api, "AuditScripts", {json::Object{{"roots", json::Array{kits.path()}}}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(json::Compact(*r->Get("roots")), "[\"" + kits.path() + "\"]");
  EXPECT_EQ(json::Compact(*r->Get("summary")->Get("total")), "1");
  const json::Value* s = r->Get("scripts")->At(0);
  // Stops the test here when no script was reported, since the following lines dereference the
  // pointer.
  ASSERT_NE(s, nullptr) << json::Compact(*r);
  EXPECT_EQ(s->GetString("relPath"), "core/hooks/fetch.sh");
  EXPECT_EQ(s->GetString("language"), "shell");
  EXPECT_EQ(s->GetString("shebang"), "#!/bin/sh");
  EXPECT_TRUE(s->Get("executable")->as_bool());
  EXPECT_EQ(s->GetString("riskLevel"), "risky");
  EXPECT_TRUE(s->Get("dependencies")->is_array());
  const json::Value* f = s->Get("findings")->At(0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetString("code"), "curl-pipe-shell");
  EXPECT_EQ(json::Compact(*f->Get("line")), "2");
  // No snake-case member leaks through.
  EXPECT_EQ(s->Get("rel_path"), nullptr);
  EXPECT_EQ(r->Get("schema_version"), nullptr);
}

TEST(ScriptAuditAPI, KitsSourceRootsAndTheFileLimit) {
  testing::ScopedHome home;
  testing::TempDir kits;
  // Just over the default limit: only its size is judged.
  testing::WriteFile(kits.Join("core/scripts/big.py"), std::string(524289, '#'));
  auto api = NewScriptAuditAPI(Fixed(std::nullopt, {kits.path()}));
  // The file is 524289 bytes, one more than 512 * 1024. An absent, zero or negative limit falls
  // back to the default, so the file is over it and gets "executable-only". With 600000 the file
  // fits, its content is judged, and a run of # characters gives the lowest level.
  struct Case {
    json::Value limit;
    const char* risk;
  } cases[] = {
      {json::Value(), "executable-only"},
      {json::Value(0), "executable-only"},
      {json::Value(-7), "executable-only"},
      {json::Value(600000), "safe"},
  };
  for (const Case& c : cases) {
    json::Object req;
    // A null limit leaves the member out of the request, so the first case tests absence and not
    // an explicit null.
    if (!c.limit.is_null()) req.Set("maxFileBytes", c.limit);
    Result<json::Value> r = Call(*api, "AuditScripts", {json::Value(req)});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(json::Compact(*r->Get("roots")), "[\"" + kits.path() + "\"]");
    EXPECT_EQ(r->Get("scripts")->At(0)->GetString("riskLevel"), c.risk) << json::Compact(c.limit);
  }
}

TEST(ScriptAuditAPI, MalformedRequestsAndScanErrorsFail) {
  testing::ScopedHome home;
  auto api = NewScriptAuditAPI(Fixed(std::nullopt, {}));
  // Argument positions count from 1 in the messages. A list holding the number 1 gets the same
  // error as a bare text, so the elements are checked as well as the container.
  struct Case {
    json::Array args;
    const char* error;
  } cases[] = {
      {{"roots"}, "AuditScripts: argument 1 must be an object"},
      {{json::Object{{"roots", "/x"}}}, "AuditScripts: roots must be a list of texts"},
      {{json::Object{{"roots", json::Array{1}}}}, "AuditScripts: roots must be a list of texts"},
      {{json::Object{{"maxFileBytes", "big"}}}, "AuditScripts: maxFileBytes must be an integer"},
  };
  for (const Case& c : cases) {
    Result<json::Value> r = Call(*api, "AuditScripts", c.args);
    ASSERT_FALSE(r.ok()) << json::Compact(json::Value(c.args));
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // This request is well formed, so the failure has to come from the scan and not from the
  // argument checks.
  Result<json::Value> missing = Call(
      *api, "AuditScripts", {json::Object{{"roots", json::Array{home.home() + "/no-such-root"}}}});
  EXPECT_FALSE(missing.ok()) << "a root that cannot be read ends the audit";
}

TEST(EffectiveConfigAPI, AKitNoSourceHoldsIsTheEmptyExplanation) {
  testing::ScopedHome home;
  // With no folder for the kit the call still succeeds and echoes the id as given. An empty id
  // stays empty here, unlike the next test, where a folder is found and it becomes "core".
  auto api = NewEffectiveConfigAPI(Fixed(std::nullopt, {}));
  for (const char* kit : {"", "ghost"}) {
    Result<json::Value> r = Call(*api, "GetEffectiveConfig", {json::Object{{"kitId", kit}}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(json::Compact(*r),
              std::string(R"({"schemaVersion":0,"kitId":")") + kit +
                  R"(","kitName":"","version":"","description":"",)"
                  R"("summary":{"total":0,"changed":0,"overrides":0},"records":[],)"
                  R"("byOperator":{},"byItemType":{}})");
  }
}

TEST(EffectiveConfigAPI, ExplainsTheKitFromItsFolder) {
  testing::ScopedHome home;
  kitloader::testing::KitsDir kits;
  kits.Add("core",
           "exports:\n"
           "  skills:\n"
           "    - {slug: z, target: codex}\n"
           "    - {slug: c, target: claude}\n"
           "  agents: {b: {path: agents/b.md}}\n");
  std::vector<std::string> asked;
  KitFolders folders;
  // Captures by reference, so the log and the kits tree are declared before the API and outlive
  // it. It returns the root for whatever id it gets, which lets the unknown kit below reach the
  // explainer.
  folders.DirForKit = [&](const std::string& id) -> std::optional<std::string> {
    asked.push_back(id);
    return kits.root();
  };
  auto api = NewEffectiveConfigAPI(folders);
  Result<json::Value> r = Call(*api, "GetEffectiveConfig",
                               {json::Object{{"kitId", ""}, {"adapterTarget", "codex"}}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The empty kitId was replaced before the folder lookup, and the lookup ran once.
  EXPECT_EQ(asked, std::vector<std::string>{"core"});
  EXPECT_EQ(r->GetString("kitId"), "core");
  EXPECT_EQ(r->GetString("version"), "core-1");
  EXPECT_EQ(r->GetString("adapterTarget"), "codex");
  EXPECT_EQ(r->Get("projectDir"), nullptr);
  // The codex target keeps skill z and drops c, which is for claude. Agent b names no target and
  // stays, giving 1 + 1 = 2.
  EXPECT_EQ(json::Compact(*r->Get("summary")), R"({"total":2,"changed":0,"overrides":0})");
  EXPECT_EQ(json::Compact(*r->Get("byItemType")), R"({"agents":1,"skills":1})");
  // The agent leads the records although the manifest lists skills first, so record order does not
  // follow the file.
  const json::Value* rec = r->Get("records")->At(0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->GetString("itemType"), "agents");
  EXPECT_EQ(rec->GetString("itemKey"), "b");
  EXPECT_EQ(rec->GetString("path"), "agents/b.md");
  EXPECT_EQ(rec->GetString("operator"), "base");
  EXPECT_FALSE(rec->Get("changedFromBaseline")->as_bool());
  EXPECT_EQ(r->Get("metadata")->GetString("override_scope"), "global");

  Result<json::Value> bad = Call(*api, "GetEffectiveConfig", {json::Object{{"kitId", 3}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "GetEffectiveConfig: kitId must be a text");
  // The explainer's own refusal passes through.
  Result<json::Value> missing =
      Call(*api, "GetEffectiveConfig", {json::Object{{"kitId", "absent"}}});
  ASSERT_FALSE(missing.ok());
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(missing.error().Message().rfind("effective config: ", 0), 0u)
      << missing.error().Message();
}

TEST(LocalKitFolders, OnlyAKitsTreeWithACoreKitServes) {
  testing::TempDir t;
  // Built while the directory is still empty and kept, so the same object can be asked again once
  // the core manifest exists.
  KitFolders none = LocalKitFolders(t.path());
  EXPECT_EQ(none.DirForKit("core"), std::nullopt);
  EXPECT_TRUE(none.AuditRoots().empty());
  EXPECT_EQ(LocalKitFolders("").DirForKit("core"), std::nullopt);
  // Decided on each call: a tree that appears later is seen.
  testing::WriteFile(t.Join("core/kit.yaml"), "name: core\n");
  // No kit called "any" exists in the tree. The root is returned all the same: the core manifest
  // decides, not the id asked for.
  EXPECT_EQ(none.DirForKit("any"), t.path());
  EXPECT_EQ(none.AuditRoots(), std::vector<std::string>{t.path()});
}

}  // namespace
}  // namespace zv::api
