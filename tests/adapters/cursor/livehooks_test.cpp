/*
 * Checks how a finished install is read back to tell which live hooks and scripts are provably the
 * kit's. The first tests cover resolving script references and the Cursor root. The fixture then
 * writes scripts, hooks.json and an ownership index, and tests alter one of them before
 * summarizing. An entry counts only if it still matches its recorded hash and its script still
 * matches the recorded digest. A mismatch drops that entry alone, but it is an error when claims
 * exist and none of them holds.
 */
#include "adapters/cursor/livehooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/cursor/hooks.h"
#include "adapters/cursor/ownership.h"
#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::cursor {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::string Sha(const std::string& data) {
  digest::Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

TEST(CursorHookScripts, ReferencesResolveOnlyBelowTheHooksFolder) {
  const std::string root = "/p/.cursor";
  // The two results are separate. A false script flag means a plain command with nothing to
  // verify, while true without a path means a reference that could not be resolved below the hooks
  // folder. With root "/p/.cursor", "hooks/../../etc/passwd" climbs out and gives the second
  // outcome, and so does "run hooks/guard.sh".
  struct Case {
    std::string value;
    bool script;
    std::optional<std::string> path;
  } cases[] = {
      {"echo hi", false, std::nullopt},
      {"hooks/guard.sh", true, "/p/.cursor/hooks/guard.sh"},
      {"./hooks/a/b.sh", true, "/p/.cursor/hooks/a/b.sh"},
      {".cursor/hooks/guard.sh", true, "/p/.cursor/hooks/guard.sh"},
      {"  .cursor\\hooks\\guard.sh ", true, "/p/.cursor/hooks/guard.sh"},
      {"/p/.cursor/hooks/guard.sh", true, "/p/.cursor/hooks/guard.sh"},
      {"bash \"/p/.cursor/hooks/q.sh\" --flag", true, "/p/.cursor/hooks/q.sh"},
      {"bash \"echo\" hooks/x", false, std::nullopt},
      {"hooks/../../etc/passwd", true, std::nullopt},
      {"/p/.cursor/hooks/", true, std::nullopt},
      {"/p/.cursor/hooks", false, std::nullopt},
      {"/elsewhere/hooks/x.sh", true, std::nullopt},
      {"run hooks/guard.sh", true, std::nullopt},
  };
  for (const Case& c : cases) {
    CursorScriptRef ref = EmittedCursorHookScriptPath(root, c.value);
    EXPECT_EQ(ref.isScript, c.script) << c.value;
    EXPECT_EQ(ref.path, c.path) << c.value;
  }
}

TEST(CursorHookScripts, GlobalRootIsTheDotCursorMutationPath) {
  // Wraps a fixed list as the callable that supplies the global mutation paths.
  auto paths = [](Strings v) {
    return [v] { return Result<Strings>(v); };
  };
  // The skills path is passed over because it does not end in .cursor, and "/h/x/../.cursor/"
  // folds to the same folder as the last item.
  auto r = EmittedCursorRoot("", true, paths({"/h/.cursor/skills", "/h/x/../.cursor/", "/h/.cursor"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "/h/.cursor");
  r = EmittedCursorRoot("", true, paths({"/h/.cursor/skills"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "resolved Cursor mutation roots do not include .cursor");
  // A project root is derived from the project path alone, so no callable is needed.
  r = EmittedCursorRoot("/p", false, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "/p/.cursor");
}

// A project whose .cursor holds the hooks an install wrote, with the
// ownership index that records them.
class EmittedHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proj_ = home_.home() + "/proj";
    root_ = proj_ + "/.cursor";
    out_ = proj_ + "/.zolvane/adapters/cursor/demo";
    testing::WriteFile(root_ + "/hooks/guard.sh", "guard\n");
    testing::WriteFile(root_ + "/hooks/log.sh", "log\n");
  }
  json::Value Entry(const std::string& command) {
    json::Object o;
    o.Set("command", command);
    return json::Value(std::move(o));
  }
  // Writes hooks.json with the entries and records those owned.
  void Write(const std::vector<std::pair<std::string, json::Value>>& entries,
             const std::vector<size_t>& owned, int version = 1) {
    json::Object hooks;
    cursor::OwnershipIndex idx;
    // The owned list holds positions in entries, not event names, so entries sharing an event can
    // be claimed separately.
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& [event, entry] = entries[i];
      json::Value* list = hooks.Find(event);
      if (list == nullptr) {
        hooks.Set(event, json::Value(json::Array{}));
        // The new array was moved into hooks, so it is looked up again to get a pointer to the
        // stored one.
        list = hooks.Find(event);
      }
      list->as_array().push_back(entry);
      if (std::find(owned.begin(), owned.end(), i) != owned.end()) {
        const std::string key = cursor::HookOwnershipKey(event, entry);
        idx.HookIDs.push_back(key);
        idx.HookHashes[key] = cursor::HookHash(entry);
      }
    }
    json::Object doc;
    doc.Set("version", version);
    doc.Set("hooks", json::Value(std::move(hooks)));
    testing::WriteFile(root_ + "/hooks.json", json::Compact(json::Value(std::move(doc))));
    // Both scripts are recorded whichever entries are owned. The digests come from the original
    // text and not from disk, so a script edited later no longer matches.
    idx.AddPath(root_ + "/hooks/guard.sh", Sha("guard\n"));
    idx.AddPath(root_ + "/hooks/log.sh", Sha("log\n"));
    testing::WriteFile(out_ + "/" + cursor::kOwnershipFile, cursor::EncodeOwnership(idx));
  }
  Result<EmittedCursorHooks> Summarize() {
    return SummarizeEmittedCursorHooks(proj_, out_, false, nullptr);
  }
  testing::ScopedHome home_;
  std::string proj_, root_, out_;
};

TEST_F(EmittedHooksTest, CountsOnlyProvenEntriesAndEachScriptOnce) {
  // The first two entries name the same script, once relative and once as a quoted absolute path,
  // so three owned entries give two scripts. The fourth is not in the index and is left out.
  Write({{"preToolUse", Entry(".cursor/hooks/guard.sh")},
         {"stop", Entry("sh \"" + root_ + "/hooks/guard.sh\"")},
         {"sessionStart", Entry("./hooks/log.sh")},
         {"beforeShellExecution", Entry("my-own-hook")}},
        {0, 1, 2});
  auto r = Summarize();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Events come back sorted, not in the order they were written.
  EXPECT_EQ(r->events, (Strings{"preToolUse", "sessionStart", "stop"}));
  EXPECT_EQ(r->scripts, 2);
  EXPECT_EQ(r->hooksDir, root_ + "/hooks");
}

TEST_F(EmittedHooksTest, AnEditedEntryOrScriptIsNotCounted) {
  Write({{"preToolUse", Entry(".cursor/hooks/guard.sh")}, {"stop", Entry("hooks/log.sh")}}, {0, 1});
  // The user changes the stop entry's command after the install.
  std::string text = testing::ReadFile(root_ + "/hooks.json");
  // The 12 is the length of "hooks/log.sh". The command is part of both key and hash, so the
  // changed entry matches no claim, and log.sh drops out of the count although the script itself
  // is unchanged.
  text.replace(text.find("hooks/log.sh"), 12, "hooks/log.sh --v");
  testing::WriteFile(root_ + "/hooks.json", text);
  auto r = Summarize();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->events, (Strings{"preToolUse"}));
  EXPECT_EQ(r->scripts, 1);
  // Then the one remaining script changes: nothing is left to disclose.
  testing::WriteFile(root_ + "/hooks/guard.sh", "guard, edited\n");
  r = Summarize();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ownership records no exact live hook entries");
}

TEST_F(EmittedHooksTest, AReferenceOutsideTheHooksFolderFailsItsEntry) {
  // The file exists, so the entry fails because of where it points and not because the script is
  // missing.
  testing::WriteFile(root_ + "/other.sh", "x");
  Write({{"preToolUse", Entry("hooks/../other.sh")}, {"stop", Entry("hooks/log.sh")}}, {0, 1});
  auto r = Summarize();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->events, (Strings{"stop"}));
}

TEST_F(EmittedHooksTest, WhatCannotBeReadIsAnError) {
  // No index at all.
  auto r = Summarize();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("read ownership index: ", 0), 0u) << r.error().Message();
  // Another wrapper version.
  Write({{"stop", Entry("hooks/log.sh")}}, {0}, 2);
  // The entry is owned and intact; the wrapper version alone makes this fail.
  r = Summarize();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "emitted hooks are not the Cursor v1 wrapper");
  // Not JSON.
  testing::WriteFile(root_ + "/hooks.json", "{oops");
  // The index from the previous step is still on disk, so reading gets past it and stops at the
  // broken document.
  r = Summarize();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("parse emitted hooks: ", 0), 0u) << r.error().Message();
  // hooks.json behind a link.
  fs::remove(root_ + "/hooks.json");
  testing::WriteFile(home_.home() + "/elsewhere.json", "{\"version\":1,\"hooks\":{}}");
  fs::create_symlink(home_.home() + "/elsewhere.json", root_ + "/hooks.json");
  r = Summarize();
  ASSERT_FALSE(r.ok());
}

TEST_F(EmittedHooksTest, AnIndexWithoutHooksDisclosesNothingAndIsNoError) {
  // Nothing is claimed here although the scripts are recorded. That is a valid empty answer,
  // unlike the earlier case where claims existed but none matched.
  Write({{"stop", Entry("hooks/log.sh")}}, {});
  auto r = Summarize();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->events.empty());
  EXPECT_EQ(r->scripts, 0);
  EXPECT_EQ(r->hooksDir, "");
}

}  // namespace
}  // namespace zv::cursor
