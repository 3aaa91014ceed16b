// Taking a kit's entries out of Cursor's shared hooks.json and mcp.json:
// only an entry whose content still hashes to what the kit recorded, under
// any of the keys the kit may have recorded it by, and that no other kit of
// the same Cursor root owns too.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "adapters/cursor/hooks.h"
#include "adapters/cursor/ownership.h"
#include "adapters/cursor/uninstallplan.h"
#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::cursor {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Broken text fails the test but yields a default value, so the caller can go on without reading a
// failed result.
json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The same text is spliced into the config files and hashed as the kit's record, so entry and
// record agree unless a case changes one of them.
const char* kGuard = R"({"command":".cursor/hooks/guard.sh","matcher":"Shell","type":"command"})";
const char* kMine = R"({"command":"./my-stop.sh"})";

// The later fields have defaults that describe an unshared guard hook and no planned change, so a
// case expecting the file to be left alone can stop after its content.
struct HookCase {
  std::string name;
  std::string file;
  // The kit's record: the entry as installed, under the event it recorded.
  std::string recordedEvent = "preToolUse";
  std::string recordedEntry = kGuard;
  // Another kit's claim on the same key: its hash ("" for none), or bare.
  std::string siblingEntry;
  bool siblingBare = false;
  bool changed = false;
  // Empty together with changed means that the file is to be removed.
  std::string next;  // the planned content when changed
  bool warned = false;
};

TEST(CursorHooksStrip, TakesOutOnlyTheKitsUnchangedEntries) {
  const std::string guard_list = std::string("[") + kGuard + "]";
  // An event whose list becomes empty is dropped, and so is an empty hooks member. A version
  // alone, or beside an empty "stop" list, is not worth keeping, so the whole file goes; a "theme"
  // member is, so the file is rewritten. A sibling's matching or missing hash keeps the entry,
  // while a different hash lets it go with a warning. The event map may also sit at the top level,
  // without a hooks member around it.
  const std::vector<HookCase> cases = {
      {"the kit's entry goes, the user's stays, members sorted",
       std::string(R"({"version":1,"hooks":{"stop":[)") + kMine + R"(],"preToolUse":)" +
           guard_list + "}}",
       "preToolUse", kGuard, "", false, true,
       "{\n  \"hooks\": {\n    \"stop\": [\n      {\n        \"command\": \"./my-stop.sh\"\n      "
       "}\n"
       "    ]\n  },\n  \"version\": 1\n}\n"},
      {"an entry edited after install stays",
       R"({"version":1,"hooks":{"preToolUse":[{"command":".cursor/hooks/guard.sh","matcher":"Shell","type":"command","timeout":5}]}})"},
      {"an entry recorded under the older event name goes",
       std::string(R"({"version":1,"hooks":{"preToolUse":)") + guard_list + "}}",
       "onCursorPreToolUse", kGuard, "", false, true, ""},
      {"a sibling kit recording the same entry keeps it",
       std::string(R"({"version":1,"hooks":{"preToolUse":)") + guard_list + "}}", "preToolUse",
       kGuard, kGuard},
      {"a sibling kit listing the key without a hash keeps it",
       std::string(R"({"version":1,"hooks":{"preToolUse":)") + guard_list + "}}", "preToolUse",
       kGuard, "", true},
      {"a sibling kit recording other content: removed with a warning",
       std::string(R"({"version":1,"hooks":{"preToolUse":)") + guard_list + "}}", "preToolUse",
       kGuard, R"({"command":".cursor/hooks/guard.sh"})", false, true, "", true},
      {"nothing but the version left: the file goes",
       std::string(R"({"version":1,"hooks":{"preToolUse":)") + guard_list + R"(,"stop":[]}})",
       "preToolUse", kGuard, "", false, true, ""},
      {"other members left: rewritten without hooks",
       std::string(R"({"version":1,"theme":"x","hooks":{"preToolUse":)") + guard_list + "}}",
       "preToolUse", kGuard, "", false, true, "{\n  \"theme\": \"x\",\n  \"version\": 1\n}\n"},
      {"a flat event map",
       std::string(R"({"preToolUse":)") + guard_list + R"(,"stop":[)" + kMine + "]}", "preToolUse",
       kGuard, "", false, true,
       "{\n  \"stop\": [\n    {\n      \"command\": \"./my-stop.sh\"\n    }\n  ]\n}\n"},
      {"hooks that is not an object is left alone", R"({"version":1,"hooks":"none"})"},
      {"an entry of another command stays",
       std::string(R"({"version":1,"hooks":{"preToolUse":[)") + kMine + "]}}"},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join(".cursor/hooks.json");
    WriteFile(path, c.file);
    const json::Value recorded = Parse(c.recordedEntry);
    // Key and hash come from the adapter's own functions, so the cases do not depend on the format
    // of either. With the older event name this key differs from the one the event in the file
    // would give, and the planner has to find the record all the same.
    std::map<std::string, std::string> own = {
        {cursor::HookOwnershipKey(c.recordedEvent, recorded), cursor::HookHash(recorded)}};
    CursorClaims siblings;
    const std::string key = cursor::HookOwnershipKey(c.recordedEvent, recorded);
    // A bare claim has no content to compare, so it protects the entry whatever the file holds.
    // Hashed claims are kept as a set of hashes for each key.
    if (c.siblingBare) siblings.Bare.insert(key);
    if (!c.siblingEntry.empty())
      siblings.Hashed[key].insert(cursor::HookHash(Parse(c.siblingEntry)));
    std::vector<std::string> warnings;
    auto plan = PlanCursorHooksStrip(path, dir.path(), own, siblings, warnings);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_EQ(plan->changed, c.changed);
    if (c.changed) {
      EXPECT_EQ(plan->op.next, c.next);
      // The plan is tied to the exact bytes it was computed from, so a file that changes
      // afterwards no longer matches the hash.
      EXPECT_EQ(plan->op.expectedHash, cursor::HashCursorBytes(c.file));
      EXPECT_TRUE(plan->op.rejectLinks);
      EXPECT_EQ(plan->op.validationRoot, dir.path());
    }
    EXPECT_EQ(!warnings.empty(), c.warned);
    if (c.warned) {
      // The warning gives the event as the file spells it and the command, enough for a user to
      // find the entry the sibling loses.
      EXPECT_EQ(warnings[0],
                "cursor: removing preToolUse hook \".cursor/hooks/guard.sh\" that a sibling kit "
                "records with different content; refresh that kit to restore its entry");
    }
  }
}

TEST(CursorHooksStrip, RefusesWhatItCannotReadSafely) {
  TempDir dir;
  std::vector<std::string> warnings;
  // Absent: nothing to do.
  auto none = PlanCursorHooksStrip(dir.Join(".cursor/hooks.json"), dir.path(), {}, {}, warnings);
  // A missing config is a plan without changes, not an error, so a kit that never had hooks
  // installed can be uninstalled too.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->changed);

  WriteFile(dir.Join("a/.cursor/hooks.json"), "{not json");
  auto bad = PlanCursorHooksStrip(dir.Join("a/.cursor/hooks.json"), dir.path(), {}, {}, warnings);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("parse cursor hooks for uninstall: ", 0), 0u)
      << bad.error().Message();

  // The real file is valid JSON, so the failure below can come from the link alone.
  WriteFile(dir.Join("real/hooks.json"), "{}");
  std::filesystem::create_directories(dir.Join("b"));
  // The .cursor folder is the link here, not hooks.json, so the folders on the way have to be
  // checked as well as the file.
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("b/.cursor"));
  auto linked =
      PlanCursorHooksStrip(dir.Join("b/.cursor/hooks.json"), dir.path(), {}, {}, warnings);
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().Message().find("cursor uninstall: unsafe config path"),
            std::string::npos)
      << linked.error().Message();
}

TEST(CursorMCPStrip, TakesOutOnlyTheKitsUnchangedServersAndKeepsTheFile) {
  // Members are in sorted order here, while the first case lists command before args. It still
  // counts as unchanged because the hash is taken over a compact form with sorted members.
  const std::string fs_server = R"({"args":["--root","."],"command":"fs-server"})";
  struct Case {
    std::string name;
    std::string file;
    bool siblingBare = false;
    bool changed = false;
    std::string next;
  };
  // Removing the last server also removes the mcpServers member, which leaves "{}" and not an
  // empty map inside it. The edited case differs from the record in one argument, "/" for ".", and
  // that is enough to keep the server.
  const std::vector<Case> cases = {
      {"the last server goes: an empty object stays",
       R"({"mcpServers":{"fs":{"command":"fs-server","args":["--root","."]}}})", false, true,
       "{}\n"},
      {"the user's servers and settings stay",
       R"({"theme":"dark","mcpServers":{"mine":{"url":"https://mine"},"fs":)" + fs_server + "}}",
       false, true,
       "{\n  \"mcpServers\": {\n    \"mine\": {\n      \"url\": \"https://mine\"\n    }\n  },\n"
       "  \"theme\": \"dark\"\n}\n"},
      {"a server edited after install stays",
       R"({"mcpServers":{"fs":{"command":"fs-server","args":["--root","/"]}}})"},
      {"a sibling listing the server without a hash keeps it",
       R"({"mcpServers":{"fs":)" + fs_server + "}}", true},
      {"no server map: nothing to do", R"({"theme":"dark"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join(".cursor/mcp.json");
    WriteFile(path, c.file);
    // Servers are recorded under their plain name, unlike hooks, whose key is computed from event
    // and entry.
    std::map<std::string, std::string> own = {
        {"fs", cursor::HashCursorBytes(cursor::CompactSorted(Parse(fs_server)))}};
    CursorClaims siblings;
    if (c.siblingBare) siblings.Bare.insert("fs");
    std::vector<std::string> warnings;
    auto plan = PlanCursorMCPStrip(path, dir.path(), own, siblings, warnings);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_EQ(plan->changed, c.changed);
    if (c.changed) {
      EXPECT_EQ(plan->op.next, c.next);
      // For hooks.json an empty next stands for removal, so an empty string here would mean that
      // the user's file is deleted.
      EXPECT_FALSE(plan->op.next.empty()) << "mcp.json is never removed";
    }
    // No case gives a sibling a hash that differs from the kit's, the situation in which the hooks
    // planner warns.
    EXPECT_TRUE(warnings.empty());
  }
}

}  // namespace
}  // namespace zv::cursor
