#include "install/harnessconfig/hooks.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fault/fault.h"
#include "install/harnessconfig/internal.h"
#include "platform/sanitize/sanitize.h"
#include "support/testenv.h"

namespace zv::harnessconfig {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

uint32_t permOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

json::Value J(std::string_view text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Fails the named fault point while alive.
class FailAt {
 public:
  explicit FailAt(std::string point) {
    point_ = std::move(point);
    fault::SetHook(&FailAt::Hit);
  }
  ~FailAt() { fault::SetHook(nullptr); }

 private:
  static Error Hit(std::string_view point) {
    if (point == point_) return Error::New("injected failure");
    return {};
  }
  static inline std::string point_;
};

struct Hooks : ::testing::Test {
  ScopedHome home;
  TempDir dir;
  std::string path = dir.Join("claude/settings.json");
  std::string recipes = home.zolvane_home() + "/hook-restore-recipes";

  Source src() const {
    Source s;
    s.Path = path;
    s.Format = FormatClaudeJSON;
    s.AllowlistRoot = dir.Join("claude");
    s.Home = home.zolvane_home();
    s.BackupKind = "hooks-json";
    return s;
  }

  static std::string identity(std::string_view entry) { return ClaudeHookEntryIdentity(J(entry)); }

  HookRef ref(std::string event, std::string matcher, std::string_view entry) const {
    HookRef r;
    r.EntryIdentity = identity(entry);
    r.IdentityKey = ClaudeHookIdentityKey(event, matcher, r.EntryIdentity);
    r.Harness = "claude-code";
    r.Event = std::move(event);
    r.Matcher = std::move(matcher);
    return r;
  }

  std::string recipeFile(std::string_view key, std::string_view suffix = "") const {
    return recipes + "/" + sanitize::DigestOf(key).substr(0, 16) + std::string(suffix) + ".json";
  }
};

// A canonical settings file: sorted members, two-space indentation, every
// object inside "hooks" sorted. Disabling and enabling again gives these
// bytes back.
constexpr const char* kCanonical = R"({
  "hooks": {
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "node guard.js \u0026\u0026 echo ok",
            "timeout": 30,
            "type": "command"
          }
        ],
        "matcher": "Bash"
      }
    ]
  },
  "model": "opus"
}
)";

constexpr const char* kGuardEntry =
    R"({"command":"node guard.js && echo ok","timeout":30,"type":"command"})";

TEST_F(Hooks, EntryIdentityIsTheCompactCommandAndTextArgs) {
  struct Case {
    const char* entry;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"command","command":"a && b <c>","timeout":5})",
            R"({"command":"a \u0026\u0026 b \u003cc\u003e"})"},
           {R"({"command":"x","args":["-y",1,null,"z"]})", R"({"command":"x","args":["-y","z"]})"},
           {R"({"command":"x","args":[1,{}]})", R"({"command":"x"})"},
           {R"({"command":7,"args":"no"})", R"({"command":""})"},
       }) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(identity(c.entry), c.want);
  }
  EXPECT_EQ(ClaudeHookIdentityKey("PreToolUse", "Bash", R"({"command":"x"})"),
            R"(claude-code|PreToolUse|Bash|{"command":"x"})");
}

TEST_F(Hooks, DisableThenEnableGivesTheFileBackByteForByte) {
  WriteFile(path, kCanonical);
  HookRef hook = ref("PreToolUse", "Bash", kGuardEntry);
  hook.Kit = "guardkit";
  auto off = DisableHook(src(), "", hook);
  ASSERT_TRUE(off.ok()) << off.error().Message();
  EXPECT_TRUE(off->Changed);
  EXPECT_EQ(off->Path, path);
  EXPECT_EQ(ReadFile(off->BackupPath), kCanonical);
  // The only entry of the only group of the only event: "hooks" goes.
  EXPECT_EQ(ReadFile(path), "{\n  \"model\": \"opus\"\n}\n");

  const std::string file = recipeFile(hook.IdentityKey);
  ASSERT_TRUE(exists(file));
  EXPECT_EQ(permOf(file), 0600u);
  EXPECT_EQ(permOf(recipes), 0750u);
  const std::string entry_text =
      R"({"command":"node guard.js \u0026\u0026 echo ok","timeout":30,"type":"command"})";
  EXPECT_EQ(ReadFile(file),
            "{\n  \"identityKey\": " + json::Quote(hook.IdentityKey) +
                ",\n  \"harness\": \"claude-code\",\n  \"event\": \"PreToolUse\",\n"
                "  \"matcher\": \"Bash\",\n  \"group\": {\n    \"hooks\": [\n      {\n"
                "        \"command\": \"node guard.js \\u0026\\u0026 echo ok\",\n"
                "        \"timeout\": 30,\n        \"type\": \"command\"\n      }\n    ],\n"
                "    \"matcher\": \"Bash\"\n  },\n  \"entry\": {\n"
                "    \"command\": \"node guard.js \\u0026\\u0026 echo ok\",\n"
                "    \"timeout\": 30,\n    \"type\": \"command\"\n  },\n"
                "  \"entryIdentity\": " +
                json::Quote(hook.EntryIdentity) + ",\n  \"fingerprint\": \"" +
                sanitize::DigestOf(entry_text) + "\",\n  \"kit\": \"guardkit\",\n" +
                "  \"settingsPath\": " + json::Quote(path) + "\n}\n");

  auto keys = DisabledHookIdentityKeys(home.zolvane_home());
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, std::set<std::string>{hook.IdentityKey});

  auto fp = ReadHooksFingerprint(src());
  ASSERT_TRUE(fp.ok());
  auto on = EnableHook(src(), *fp, hook.IdentityKey);
  ASSERT_TRUE(on.ok()) << on.error().Message();
  EXPECT_TRUE(on->Changed);
  EXPECT_TRUE(on->Warnings.empty());
  EXPECT_EQ(on->Recipe.Kit, "guardkit");
  EXPECT_EQ(ReadFile(path), kCanonical);
  EXPECT_FALSE(exists(file));
  EXPECT_TRUE(DisabledHookIdentityKeys(home.zolvane_home())->empty());
}

TEST_F(Hooks, ARestoredEntryGoesToTheEndOfItsGroupOrIntoANewGroup) {
  WriteFile(path, R"({"hooks":{"Stop":[
      {"matcher":"","hooks":[{"command":"a"},{"command":"b"}]},
      {"hooks":[{"command":"c","type":"command"}],"note":"kept"}]}})");
  auto a = DisableHook(src(), "", ref("Stop", "", R"({"command":"a"})"));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto c = DisableHook(src(), "", ref("Stop", "", R"({"command":"c"})"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Only "b" is left, in the first group; the second group went with "c".
  EXPECT_EQ(ReadFile(path),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n"
            "          {\n            \"command\": \"b\"\n          }\n        ],\n"
            "        \"matcher\": \"\"\n      }\n    ]\n  }\n}\n");
  ASSERT_TRUE(EnableHook(src(), "", a->Recipe.IdentityKey).ok());
  ASSERT_TRUE(EnableHook(src(), "", c->Recipe.IdentityKey).ok());
  // Both land after "b" in the first group with the matcher "".
  auto doc = json::Decode(ReadFile(path));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(json::Compact(*doc), R"({"hooks":{"Stop":[{"hooks":[{"command":"b"},{"command":"a"},)"
                                 R"({"command":"c","type":"command"}],"matcher":""}]}})");

  // With no group of that matcher left, the saved group comes back, with
  // the matcher set even when it had none.
  WriteFile(path, R"({"hooks":{"Stop":[{"hooks":[{"command":"c"}],"note":"kept"}]}})");
  auto only = DisableHook(src(), "", ref("Stop", "", R"({"command":"c"})"));
  ASSERT_TRUE(only.ok());
  WriteFile(path, "{}");
  ASSERT_TRUE(EnableHook(src(), "", only->Recipe.IdentityKey).ok());
  EXPECT_EQ(json::Compact(*json::Decode(ReadFile(path))),
            R"({"hooks":{"Stop":[{"hooks":[{"command":"c"}],"matcher":"","note":"kept"}]}})");
}

// Two entries that run the same command share one identity key. Each keeps
// a recipe of its own, and both come back, each with its own members.
TEST_F(Hooks, EqualEntriesDisabledInTurnBothComeBack) {
  const std::string original =
      R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)"
      R"({"command":"lint","timeout":5},{"command":"lint","timeout":60}]}]}})";
  WriteFile(path, original);
  HookRef hook = ref("PreToolUse", "Bash", R"({"command":"lint"})");
  auto first = DisableHook(src(), "", hook);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Recipe.Entry.Get("timeout")->number_text(), "5");
  auto second = DisableHook(src(), "", hook);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->Recipe.Entry.Get("timeout")->number_text(), "60");
  EXPECT_TRUE(exists(recipeFile(hook.IdentityKey)));
  EXPECT_TRUE(exists(recipeFile(hook.IdentityKey, "-2")));
  EXPECT_EQ(ListRestoreRecipes(home.zolvane_home())->size(), 2u);

  ASSERT_TRUE(EnableHook(src(), "", hook.IdentityKey).ok());
  auto again = EnableHook(src(), "", hook.IdentityKey);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(ListRestoreRecipes(home.zolvane_home())->empty());
  auto doc = json::Decode(ReadFile(path));
  ASSERT_TRUE(doc.ok());
  const json::Array& entries =
      doc->Get("hooks")->Get("PreToolUse")->At(0)->Get("hooks")->as_array();
  ASSERT_EQ(entries.size(), 2u);
  std::set<std::string> timeouts;
  for (const json::Value& e : entries) timeouts.insert(e.Get("timeout")->number_text());
  EXPECT_EQ(timeouts, (std::set<std::string>{"5", "60"}));

  auto none = EnableHook(src(), "", hook.IdentityKey);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "harnessconfig: restore recipe not found");
}

TEST_F(Hooks, OneOfTwoEqualEntriesComesBackBesideTheOther) {
  WriteFile(path, R"({"hooks":{"Stop":[{"hooks":[{"command":"x"},{"command":"x","t":1}]}]}})");
  HookRef hook = ref("Stop", "", R"({"command":"x"})");
  auto off = DisableHook(src(), "", hook);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->Recipe.EqualEntriesLeft, 1);
  auto on = EnableHook(src(), "", hook.IdentityKey);
  ASSERT_TRUE(on.ok()) << on.error().Message();
  EXPECT_EQ(json::Compact(*json::Decode(ReadFile(path))),
            R"({"hooks":{"Stop":[{"hooks":[{"command":"x","t":1},{"command":"x"}]}]}})");
}

TEST_F(Hooks, AnEntryAddedBackByHandIsAlreadyRegisteredAndTheRecipeStays) {
  WriteFile(path, kCanonical);
  HookRef hook = ref("PreToolUse", "Bash", kGuardEntry);
  ASSERT_TRUE(DisableHook(src(), "", hook).ok());
  WriteFile(path, kCanonical);
  auto on = EnableHook(src(), "", hook.IdentityKey);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().Message(), "harnessconfig: hook already registered");
  EXPECT_EQ(ReadFile(path), kCanonical);
  EXPECT_TRUE(exists(recipeFile(hook.IdentityKey)));
}

TEST_F(Hooks, RefusalsLeaveEveryFileAlone) {
  const std::string original = R"({"b":1,"hooks":{"Stop":[null,{"hooks":[{"command":"x"}]}]}})";
  WriteFile(path, original);
  struct Case {
    const char* name;
    HookRef hook;
    const char* want;
  };
  HookRef codex = ref("Stop", "", R"({"command":"x"})");
  codex.Harness = "codex";
  HookRef other = codex;
  other.Harness = "cursor";
  const std::vector<Case> cases = {
      {"codex", codex, "harnessconfig: codex hook registration mutations are read-only in beta"},
      {"other harness", other, "harnessconfig: unsupported harness"},
      {"wrong matcher", ref("Stop", "m", R"({"command":"x"})"),
       "harnessconfig: hook entry not found in harness config"},
      {"wrong event", ref("Start", "", R"({"command":"x"})"),
       "harnessconfig: hook entry not found in harness config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = DisableHook(src(), "", c.hook);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.want);
    EXPECT_TRUE(errors::As<ValidationError>(out.error()));
  }
  EXPECT_EQ(ReadFile(path), original);
  EXPECT_FALSE(exists(recipes));

  Source blank = src();
  blank.Path = "  ";
  auto no_path = DisableHook(blank, "", codex);
  ASSERT_FALSE(no_path.ok());
  EXPECT_EQ(no_path.error().Message(), "harnessconfig: path is required");

  for (const char* bad :
       {R"({"hooks":[1]})", R"({"hooks":{"Stop":{}}})", R"({"hooks":{"Stop":["x"]}})"}) {
    SCOPED_TRACE(bad);
    WriteFile(path, bad);
    auto out = DisableHook(src(), "", ref("Stop", "", R"({"command":"x"})"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message().rfind("harnessconfig: parse hooks: ", 0), 0u)
        << out.error().Message();
    EXPECT_EQ(ReadFile(path), bad);
  }
}

TEST_F(Hooks, NullHooksMemberCannotDisableButCanRestore) {
  WriteFile(path, R"({"hooks":{"Stop":[{"hooks":[{"command":"x"}]}]}})");
  HookRef hook = ref("Stop", "", R"({"command":"x"})");
  ASSERT_TRUE(DisableHook(src(), "", hook).ok());
  WriteFile(path, R"({"hooks":null,"z":"<&>"})");
  auto again = DisableHook(src(), "", hook);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "harnessconfig: hook entry not found in harness config");
  ASSERT_TRUE(EnableHook(src(), "", hook.IdentityKey).ok());
  EXPECT_EQ(ReadFile(path),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
            "            \"command\": \"x\"\n          }\n        ],\n        \"matcher\": \"\"\n"
            "      }\n    ]\n  },\n  \"z\": \"\\u003c\\u0026\\u003e\"\n}\n");
}

TEST_F(Hooks, ConflictsAndFailedWritesLeaveNoRecipe) {
  WriteFile(path, kCanonical);
  HookRef hook = ref("PreToolUse", "Bash", kGuardEntry);
  auto stale = DisableHook(src(), std::string(64, '0'), hook);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(errors::As<ConflictError>(stale.error()));
  EXPECT_FALSE(exists(recipeFile(hook.IdentityKey)));
  {
    FailAt fail(kApplyFaultBeforeWrite);
    auto failed = DisableHook(src(), "", hook);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(errors::Is(failed.error(), ErrReadOrWrite()));
  }
  EXPECT_FALSE(exists(recipeFile(hook.IdentityKey)));
  EXPECT_EQ(ReadFile(path), kCanonical);

  // A failed disable of an equal entry must not take an earlier recipe
  // with it.
  WriteFile(path, R"({"hooks":{"Stop":[{"hooks":[{"command":"x"},{"command":"x","t":1}]}]}})");
  HookRef x = ref("Stop", "", R"({"command":"x"})");
  ASSERT_TRUE(DisableHook(src(), "", x).ok());
  {
    FailAt fail(kApplyFaultBeforeWrite);
    ASSERT_FALSE(DisableHook(src(), "", x).ok());
  }
  EXPECT_TRUE(exists(recipeFile(x.IdentityKey)));
  EXPECT_FALSE(exists(recipeFile(x.IdentityKey, "-2")));
}

TEST_F(Hooks, EnableWithAStaleFingerprintOrAFailedWriteKeepsTheRecipe) {
  WriteFile(path, kCanonical);
  HookRef hook = ref("PreToolUse", "Bash", kGuardEntry);
  ASSERT_TRUE(DisableHook(src(), "", hook).ok());
  const std::string disabled = ReadFile(path);
  auto stale = EnableHook(src(), std::string(64, 'a'), hook.IdentityKey);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(errors::As<ConflictError>(stale.error()));
  {
    FailAt fail(kApplyFaultBeforeWrite);
    ASSERT_FALSE(EnableHook(src(), "", hook.IdentityKey).ok());
  }
  EXPECT_EQ(ReadFile(path), disabled);
  EXPECT_TRUE(exists(recipeFile(hook.IdentityKey)));
}

// The entry is back in the file, so the enable succeeds; the recipe that
// could not be deleted is reported.
TEST_F(Hooks, EnableSucceedsWhenOnlyTheRecipeDeleteFails) {
  WriteFile(path, kCanonical);
  HookRef hook = ref("PreToolUse", "Bash", kGuardEntry);
  ASSERT_TRUE(DisableHook(src(), "", hook).ok());
  FailAt fail(kHookFaultBeforeRecipeDelete);
  auto on = EnableHook(src(), "", hook.IdentityKey);
  ASSERT_TRUE(on.ok()) << on.error().Message();
  EXPECT_TRUE(on->Changed);
  ASSERT_EQ(on->Warnings.size(), 1u);
  EXPECT_NE(on->Warnings[0].find(recipeFile(hook.IdentityKey)), std::string::npos);
  EXPECT_EQ(ReadFile(path), kCanonical);
}

TEST_F(Hooks, RecipeStoreSkipsWhatItCannotReadAndKeepsKeysApart) {
  EXPECT_TRUE(ListRestoreRecipes(home.zolvane_home())->empty());
  RestoreRecipe r;
  r.IdentityKey = "claude-code|Stop||{\"command\":\"x\"}";
  r.Harness = "claude-code";
  r.Event = "Stop";
  r.EntryIdentity = R"({"command":"x"})";
  r.Entry = J(R"({"command":"x"})");
  auto saved = SaveRestoreRecipe(home.zolvane_home(), r);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(*saved, recipeFile(r.IdentityKey));
  // Another key stored under this key's file name (as a digest collision
  // would) is not this key's recipe, and saving this key again does not
  // replace it.
  RestoreRecipe other = r;
  other.IdentityKey = "claude-code|Stop||other";
  WriteFile(recipeFile(r.IdentityKey, "-2"), json::Compact(J(R"({"identityKey":"x"})")));
  ASSERT_TRUE(SaveRestoreRecipe(home.zolvane_home(), r).ok());
  EXPECT_TRUE(exists(recipeFile(r.IdentityKey, "-3")));
  EXPECT_EQ(ReadFile(recipeFile(r.IdentityKey, "-2")), R"({"identityKey":"x"})");

  ::mkdir((recipes + "/folder.json").c_str(), 0750);
  WriteFile(recipes + "/notes.txt", "{}");
  WriteFile(recipes + "/broken.json", "{not json");
  WriteFile(recipes + "/upper.JSON", R"({"identityKey":"upper"})");
  auto list = ListRestoreRecipes(home.zolvane_home());
  ASSERT_TRUE(list.ok());
  std::vector<std::string> keys;
  for (const RestoreRecipe& rr : *list) keys.push_back(rr.IdentityKey);
  EXPECT_EQ(keys.size(), 3u);
  auto disabled = DisabledHookIdentityKeys(home.zolvane_home());
  ASSERT_TRUE(disabled.ok());
  EXPECT_EQ(*disabled, (std::set<std::string>{"x", r.IdentityKey}));

  auto loaded = LoadRestoreRecipe(home.zolvane_home(), r.IdentityKey);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->EntryIdentity, r.EntryIdentity);
  auto missing = LoadRestoreRecipe(home.zolvane_home(), other.IdentityKey);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "harnessconfig: restore recipe not found");

  WriteFile(recipeFile("bad-key"), "[");
  auto bad = LoadRestoreRecipe(home.zolvane_home(), "bad-key");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("harnessconfig: parse restore recipe: ", 0), 0u);

  ASSERT_FALSE(DeleteRestoreRecipe(home.zolvane_home(), r.IdentityKey));
  EXPECT_FALSE(exists(recipeFile(r.IdentityKey)));
  EXPECT_FALSE(exists(recipeFile(r.IdentityKey, "-3")));
  EXPECT_TRUE(exists(recipeFile(r.IdentityKey, "-2")));
  EXPECT_FALSE(DeleteRestoreRecipe(home.zolvane_home(), "never saved"));
}

TEST_F(Hooks, IncompleteOrEmptyRecipesAreRefused) {
  WriteFile(path, "{}");
  struct Case {
    const char* key;
    const char* recipe;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"k1", R"({"identityKey":"k1","harness":"claude-code","entryIdentity":"i"})",
       "harnessconfig: restore recipe is incomplete"},
      {"k2", R"({"identityKey":"k2","harness":"claude-code","event":"Stop","entryIdentity":"i"})",
       "harnessconfig: restore recipe entry is empty"},
      {"k3",
       R"({"identityKey":"k3","harness":"claude-code","event":"Stop","entryIdentity":"i","entry":"x"})",
       "harnessconfig: parse recipe entry: json: cannot unmarshal string into a hook entry"},
      {"k4", R"({"identityKey":"k4","harness":"codex","event":"Stop","entryIdentity":"i"})",
       "harnessconfig: codex hook registration mutations are read-only in beta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    WriteFile(recipeFile(c.key), c.recipe);
    auto out = EnableHook(src(), "", c.key);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.want);
    EXPECT_TRUE(exists(recipeFile(c.key)));
  }
  EXPECT_EQ(ReadFile(path), "{}");
}

TEST_F(Hooks, UnsortedFilesComeBackSortedWithNumbersInShortForm) {
  WriteFile(path, R"({"z":1.50,"hooks":{"Stop":[{"hooks":[{"command":"x","timeout":1.50,)"
                  R"("id":12345678901234567890},{"command":"y"}]}]},"a":true})");
  ASSERT_TRUE(DisableHook(src(), "", ref("Stop", "", R"({"command":"y"})")).ok());
  EXPECT_EQ(ReadFile(path),
            "{\n  \"a\": true,\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n"
            "          {\n            \"command\": \"x\",\n"
            "            \"id\": 12345678901234567890,\n            \"timeout\": 1.5\n"
            "          }\n        ]\n      }\n    ]\n  },\n  \"z\": 1.50\n}\n");
}

}  // namespace
}  // namespace zv::harnessconfig
