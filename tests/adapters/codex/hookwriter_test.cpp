#include "adapters/codex/hookwriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "adapters/codex/hooksdoc.h"
#include "adapters/codex/outputs.h"
#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v.ok() ? *v : json::Value();
}

// Desired hooks of one Stop registration.
DesiredHooks StopHook(const std::string& entry) {
  DesiredHooks d;
  d["Stop"].push_back(Parse(R"({"hooks": [)" + entry + "]}"));
  return d;
}

class CodexHooksMergeTest : public ::testing::Test {
 protected:
  CodexHooksMergeTest()
      : ctx_(ctx::Context::Background()),
        lifecycle_(dir_.Join("out/guard")),
        root_(lifecycle_ + "/.codex"),
        hooks_(root_ + "/hooks.json"),
        index_(lifecycle_ + "/codex-ownership.json") {}

  Result<HooksMergeResult> Merge(const DesiredHooks& d) {
    return MergeCodexHooksJSONReported(ctx_, root_, lifecycle_, d, scoped_, false);
  }

  bool Has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  TempDir dir_;
  ctx::Context ctx_;
  bool scoped_ = false;  // global or project scope
  std::string lifecycle_, root_, hooks_, index_;
};

const char* kA = R"({"type": "command", "command": "/h/a.sh", "timeout": 30})";
const char* kA60 = R"({"type": "command", "command": "/h/a.sh", "timeout": 60})";

TEST_F(CodexHooksMergeTest, ClaimsUpdatesAndReleasesItsOwnRegistrations) {
  auto first = Merge(StopHook(kA));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->Wrote);
  EXPECT_EQ(first->Path, hooks_);
  EXPECT_TRUE(Has(first->Notices, CodexHookTrustNotice(hooks_)));
  EXPECT_EQ(ReadFile(hooks_),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
            "            \"type\": \"command\",\n            \"command\": \"/h/a.sh\",\n"
            "            \"timeout\": 30\n          }\n        ]\n      }\n    ]\n  }\n}\n");
  const std::string key = CodexHookOwnershipKey("Stop", "", Parse(kA));
  auto index = Parse(ReadFile(index_));
  ASSERT_EQ(index.Get("hook_ids")->as_array().size(), 1u);
  EXPECT_EQ(index.Get("hook_ids")->as_array()[0].as_string(), key);
  EXPECT_EQ(index.Get("hook_hashes")->GetString(key), *CodexHookContentHash(Parse(kA)));

  // Nothing changed: nothing written, the path still named.
  const std::string hooks_before = ReadFile(hooks_);
  const std::string index_before = ReadFile(index_);
  auto again = Merge(StopHook(kA));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->Wrote);
  EXPECT_EQ(again->Path, hooks_);
  EXPECT_TRUE(again->Notices.empty());
  EXPECT_EQ(ReadFile(hooks_), hooks_before);
  EXPECT_EQ(ReadFile(index_), index_before);

  // A new time-out of an untouched registration replaces it in place.
  auto updated = Merge(StopHook(kA60));
  ASSERT_TRUE(updated.ok());
  EXPECT_NE(ReadFile(hooks_).find("\"timeout\": 60"), std::string::npos);
  EXPECT_EQ(ReadFile(hooks_).find("\"timeout\": 30"), std::string::npos);

  // A registration the kit no longer ships goes when nobody changed it.
  auto released = Merge({});
  ASSERT_TRUE(released.ok()) << released.error().Message();
  EXPECT_EQ(ReadFile(hooks_), "{}\n");
  EXPECT_EQ(ReadFile(index_), "{\n  \"paths\": [],\n  \"hook_ids\": []\n}\n");
}

TEST_F(CodexHooksMergeTest, UsersRegistrationsArePreserved) {
  // The user edited the kit's registration: it stays, the old claim too.
  ASSERT_TRUE(Merge(StopHook(kA)).ok());
  std::string edited = ReadFile(hooks_);
  edited.replace(edited.find("30"), 2, "99");
  WriteFile(hooks_, edited);
  auto merged = Merge(StopHook(kA60));
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  EXPECT_EQ(ReadFile(hooks_), edited);
  EXPECT_TRUE(Has(merged->Warnings,
                  "codex hooks: preserving modified hook (event=Stop command=\"/h/a.sh\")"));
  const std::string key = CodexHookOwnershipKey("Stop", "", Parse(kA));
  EXPECT_EQ(Parse(ReadFile(index_)).Get("hook_hashes")->GetString(key),
            *CodexHookContentHash(Parse(kA)));

  // The user's own registration in the same slot is never taken.
  fs::remove_all(dir_.Join("out"));
  WriteFile(hooks_, R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/h/a.sh"}]}]}})");
  auto unowned = Merge(StopHook(kA));
  ASSERT_TRUE(unowned.ok()) << unowned.error().Message();
  EXPECT_TRUE(Has(unowned->Warnings,
                  "codex hooks: preserving unowned hook (event=Stop command=\"/h/a.sh\")"));
  EXPECT_FALSE(fs::exists(index_));

  // Equal to the user's and unclaimed: left alone and not claimed.
  fs::remove_all(dir_.Join("out"));
  WriteFile(hooks_, R"({"hooks": {"Stop": [{"hooks": [)" + std::string(kA) + "]}]}}");
  auto equal = Merge(StopHook(kA));
  ASSERT_TRUE(equal.ok());
  EXPECT_FALSE(fs::exists(index_));
}

TEST_F(CodexHooksMergeTest, ASiblingsDifferentContentIsRefused) {
  WriteFile(hooks_, R"({"hooks": {"Stop": [{"hooks": [)" + std::string(kA60) + "]}]}}");
  const std::string key = CodexHookOwnershipKey("Stop", "", Parse(kA));
  WriteFile(dir_.Join("out/other/codex-ownership.json"),
            "{\"paths\": [], \"hook_ids\": [" + json::Quote(key) + "], \"hook_hashes\": {" +
                json::Quote(key) + ": \"" + *CodexHookContentHash(Parse(kA60)) + "\"}}");
  const std::string before = ReadFile(hooks_);
  auto got = Merge(StopHook(kA));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "codex hooks: \"" + hooks_ +
                "\": event=Stop command=\"/h/a.sh\" is owned by another kit with different "
                "content; refusing merge");
  EXPECT_EQ(ReadFile(hooks_), before);
  EXPECT_FALSE(fs::exists(index_));

  // A sibling index that cannot be read stops the merge too.
  WriteFile(dir_.Join("out/other/codex-ownership.json"), "null");
  auto broken = Merge(StopHook(kA));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "codex ownership: sibling other: codex ownership: \"" +
                                          dir_.Join("out/other/codex-ownership.json") +
                                          "\": null is not a valid ownership index");
}

TEST_F(CodexHooksMergeTest, NothingDesiredAndNoFileWritesNothing) {
  auto got = Merge({});
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->Wrote);
  EXPECT_EQ(got->Path, "");
  EXPECT_FALSE(fs::exists(hooks_));
  EXPECT_FALSE(fs::exists(index_));
}

TEST_F(CodexHooksMergeTest, TheOriginRecordKeepsWhatTheFirstMergeFound) {
  const std::string origin = dir_.Join("out/codex-hooks-origin.json");
  scoped_ = true;
  ASSERT_TRUE(Merge(StopHook(kA)).ok());
  EXPECT_EQ(ReadFile(origin), "{\n  \"version\": 1,\n  \"origin\": \"zolvane-created\"\n}\n");
  // Another kit of the same destination finds the file there; the record
  // still says who created it.
  lifecycle_ = dir_.Join("out/second");
  index_ = lifecycle_ + "/codex-ownership.json";
  ASSERT_TRUE(Merge(StopHook(R"({"type": "command", "command": "/h/b.sh"})")).ok());
  EXPECT_EQ(ReadFile(origin), "{\n  \"version\": 1,\n  \"origin\": \"zolvane-created\"\n}\n");

  // A user's hooks.json that was there first.
  fs::remove_all(dir_.Join("out"));
  WriteFile(hooks_, "{}\n");
  lifecycle_ = dir_.Join("out/guard");
  ASSERT_TRUE(Merge(StopHook(kA)).ok());
  EXPECT_EQ(ReadFile(origin), "{\n  \"version\": 1,\n  \"origin\": \"preexisting\"\n}\n");

  // A build writes no record.
  fs::remove_all(dir_.Join("out"));
  scoped_ = false;
  ASSERT_TRUE(Merge(StopHook(kA)).ok());
  EXPECT_FALSE(fs::exists(origin));
}

TEST_F(CodexHooksMergeTest, TwoInstallsSharingARegistrationBothUpdateIt) {
  // Both installs claim the same registration with the same content.
  ASSERT_TRUE(Merge(StopHook(kA)).ok());
  const std::string first = lifecycle_;
  lifecycle_ = dir_.Join("out/twin");
  index_ = lifecycle_ + "/codex-ownership.json";
  fs::create_directories(lifecycle_);
  fs::copy_file(first + "/codex-ownership.json", index_);

  // The kit changes the timeout: the install that runs first updates it in
  // place, and the other then finds its desired content already there.
  auto updated = Merge(StopHook(kA60));
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_NE(ReadFile(hooks_).find("\"timeout\": 60"), std::string::npos);
  lifecycle_ = first;
  index_ = first + "/codex-ownership.json";
  auto second = Merge(StopHook(kA60));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  const std::string key = CodexHookOwnershipKey("Stop", "", Parse(kA60));
  EXPECT_EQ(Parse(ReadFile(index_)).Get("hook_hashes")->GetString(key),
            *CodexHookContentHash(Parse(kA60)));
  EXPECT_EQ(ReadFile(hooks_).find("\"timeout\": 30"), std::string::npos);
}

TEST_F(CodexHooksMergeTest, ARegistrationIsFoundOnlyInItsOwnEventAndMatcher) {
  ASSERT_TRUE(Merge(StopHook(kA)).ok());
  // The same command also under another matcher and another event, and
  // the kit's registration in a later group than the user's own.
  const std::string b = R"({"type": "command", "command": "/h/b.sh"})";
  const std::string a5 = R"({"type": "command", "command": "/h/a.sh", "timeout": 5})";
  const std::string a7 = R"({"type": "command", "command": "/h/a.sh", "timeout": 7})";
  WriteFile(hooks_, R"({"hooks": {"Stop": [{"hooks": [)" + b + R"(]}, {"matcher": "Bash", "hooks": [)" +
                        a5 + R"(]}, {"hooks": [)" + kA + R"(]}], "PreToolUse": [{"hooks": [)" + a7 +
                        "]}]}}");
  // The kit updates its registration and lists a new one twice, in a
  // group of a matcher the file does not have yet.
  const std::string c = R"({"type": "command", "command": "/h/c.sh"})";
  DesiredHooks d = StopHook(kA60);
  d["Stop"].push_back(Parse(R"({"matcher": "X", "hooks": [)" + c + "]}"));
  d["Stop"].push_back(Parse(R"({"matcher": "X", "hooks": [)" + c + "]}"));
  auto got = Merge(d);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Warnings.empty());

  // (event, matcher, command, timeout) of every registration in the file.
  std::multiset<std::tuple<std::string, std::string, std::string, int64_t>> found;
  json::Value doc = Parse(ReadFile(hooks_));
  for (const auto& [event, groups] : doc.Get("hooks")->as_object())
    for (const json::Value& g : groups.as_array())
      for (const json::Value& e : g.Get("hooks")->as_array()) {
        int64_t timeout = 0;
        if (const json::Value* t = e.Get("timeout")) t->GetInt64(&timeout);
        found.insert({event, GroupMatcher(g), e.Get("command")->as_string(), timeout});
      }
  const std::multiset<std::tuple<std::string, std::string, std::string, int64_t>> want = {
      {"PreToolUse", "", "/h/a.sh", 7}, {"Stop", "", "/h/b.sh", 0},
      {"Stop", "Bash", "/h/a.sh", 5},   {"Stop", "", "/h/a.sh", 60},
      {"Stop", "X", "/h/c.sh", 0}};
  EXPECT_EQ(found, want);
}

TEST_F(CodexHooksMergeTest, AFileChangedDuringTheMergeIsNotOverwritten) {
  // The observer's first call comes between the merge's read and its
  // write; another writer changes the file there.
  WriteFile(hooks_, "{}\n");
  MutationObserver obs;
  obs.Before = [&](const std::string& path) -> Error {
    if (path == hooks_) WriteFile(hooks_, "{\"mine\": true}\n");
    return {};
  };
  ctx_ = WithLinkedConfigMutationObserver(ctx_, obs);
  auto got = Merge(StopHook(kA));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "codex hooks: \"" + hooks_ + "\" changed during merge; refusing overwrite");
  EXPECT_EQ(ReadFile(hooks_), "{\"mine\": true}\n");
  EXPECT_FALSE(fs::exists(index_));
}

}  // namespace
}  // namespace zv::codex
