/*
 * Runs the merge of a kit's hooks into settings.json inside a test home and checks the resulting
 * file, the warnings and the hooks left unregistered. Its inputs are the kit's manifest and
 * exports, the set of delivered scripts, and the events an earlier install recorded, with a flag
 * telling whether that record could be read. Tests with node-run hooks set up a fake Node.js
 * before merging, since its path becomes part of the registered command. The fixtures share one
 * home and settings file, so repeated merges see earlier results; tests needing another root or a
 * project install build their own home. The last test checks the placement and warning helpers
 * directly.
 */
#include "adapters/claude_code/hookmerge.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "adapters/claude_code/hookforms.h"
#include "adapters/claude_code/policy.h"
#include "adapters/hookrefs/manifest.h"
#include "install/harnessconfig/hooks.h"
#include "support/claude_fake_node.h"
#include "support/claude_home_fixture.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::FakeNode;
using testfixture::PolicyHome;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Two events for two outcomes: guard.cjs is exported and delivered by the fixture, while
// missing.cjs is neither, so a plain merge registers PreToolUse and leaves Stop out.
const char* kManifest = R"({"hooks":{
  "PreToolUse":[{"matcher":"Bash","hooks":[
    {"type":"command","command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs"],"timeout":5}]}],
  "Stop":[{"hooks":[{"type":"command","command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/missing.cjs"]}]}]}})";

class HookMergeTest : public ::testing::Test {
 protected:
  // The exports, the manifest, the file on disk and the owned set must agree on guard.cjs for it
  // to be registered; tests change one of them to reach the other outcomes.
  void SetUp() override {
    h.SetExports({{"hooks", kitloader::Value::MakeList({kitloader::Value::MakeMap(
                                {{"path", kitloader::Value::String("hooks/guard.cjs")}})})}});
    auto doc = hookrefs::Parse(kManifest);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    h.req.HookManifest = *doc;
    guard = h.R("hooks/guard.cjs");
    WriteFile(guard, "// guard\n");
    owned = {guard};
  }
  // The expected command is built with the same folding helper the tests use for older
  // registrations: node and the script's absolute path become one shell line. The exact quoting is
  // therefore not checked through this method.
  std::string KitCommand(const std::string& node) const {
    return FoldSettingsHookCommand(node, {h.runtime + "/hooks/guard.cjs"});
  }
  // Each call takes a new policy from the home, so the guard's pending hash has to be entered
  // again before every merge. With the defaults the earlier record counts as read but empty, which
  // differs from prior_read=false, where it is unknown what was installed.
  Result<HookMergeResult> Merge(bool prior_read = true, const HookEvents& prior = {}) {
    auto p = h.Policy();
    p->pendingHashes[guard] = "x";
    return MergeNativeHooksSettings(ctx::Context::Background(), h.runtime, *p, owned, h.req, prior,
                                    prior_read);
  }
  // The document is returned by value, so a caller that keeps a pointer from Get must hold the
  // result in a local, as the tests do with s.
  json::Value Settings() {
    auto v = json::Decode(ReadFile(h.R("settings.json")));
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
  }
  PolicyHome h;
  std::string guard;
  std::set<std::string> owned;
};

TEST_F(HookMergeTest, RegistersDeliveredHooksAfterTheUsersAndKeepsForeignMembers) {
  FakeNode node(true);
  // Each event covers one case: a user's group with the kit's matcher, a bare "node" entry without
  // a script, a value that is not a list, and a list holding a group without hooks beside a
  // number.
  WriteFile(h.R("settings.json"), R"({"theme":"dark","hooks":{
    "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"my-own.sh"}]}],
    "Stop":[{"hooks":[{"type":"command","command":"node"}]}],
    "Weird":"not a list",
    "PostToolUse":[{"matcher":"x"},7]}})");
  auto r = Merge();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->written, 1);
  // The streamed text is evaluated just when the check fails, that is when there is a first
  // warning to index.
  EXPECT_TRUE(r->warnings.empty()) << r->warnings[0];
  const std::string text = ReadFile(h.R("settings.json"));
  json::Value s = Settings();
  EXPECT_EQ(s.GetString("theme"), "dark");
  const json::Value* pre = s.Get("hooks")->Get("PreToolUse");
  // The kit's hook gets a group of its own after the user's, although both have the matcher
  // "Bash"; the user's group is not extended.
  ASSERT_EQ(pre->as_array().size(), 2u);
  EXPECT_EQ(pre->At(0)->Get("hooks")->At(0)->GetString("command"), "my-own.sh");
  const json::Value* kit = pre->At(1)->Get("hooks")->At(0);
  // The manifest's args are folded into the command string, so the written entry has no args
  // member, while the timeout is carried over as it was.
  EXPECT_EQ(kit->GetString("command"), KitCommand(node.path()));
  EXPECT_EQ(kit->Get("args"), nullptr);
  EXPECT_EQ(kit->Get("timeout")->number_text(), "5");
  // The undelivered script is not registered and the bare node entry is gone.
  EXPECT_EQ(s.Get("hooks")->Get("Stop"), nullptr);
  // Members of shapes the merge does not read stay as they were.
  EXPECT_EQ(s.Get("hooks")->GetString("Weird"), "not a list");
  EXPECT_EQ(json::Compact(*s.Get("hooks")->Get("PostToolUse")), R"([{"matcher":"x"},7])");
  // Sorted members, two-space indentation, a final newline.
  EXPECT_EQ(text.substr(0, 12), "{\n  \"hooks\":");
  EXPECT_EQ(text.back(), '\n');

  // A second merge gives the same file.
  ASSERT_TRUE(Merge().ok());
  // The second merge meets the registration the first one wrote and must replace it, not add
  // another, even though no earlier record is passed in.
  EXPECT_EQ(ReadFile(h.R("settings.json")), text);
}

TEST_F(HookMergeTest, RemovingAKitScriptFromAnotherPlaceIsReportedOnce) {
  FakeNode node(true);
  // This command is unquoted and starts with a plain "node", so it differs from the folded form
  // and is tied to the kit by the script it runs.
  const std::string mine = "node " + h.runtime + "/hooks/guard.cjs";
  WriteFile(h.R("settings.json"), R"({"hooks":{"UserPromptSubmit":[{"hooks":[
    {"type":"command","command":")" + mine +
                                      R"("},{"type":"command","command":")" + mine + R"("}]}]}})");
  auto r = Merge();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Two equal entries in the same event and matcher are both removed but give one warning.
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(
      r->warnings[0],
      "claude-code native hooks: removed settings.json registration UserPromptSubmit [matcher "
      "\"*\"]: " +
          mine +
          ": it runs an Zolvane-managed hook script and the kit registers that "
          "script only under PreToolUse [matcher \"Bash\"]. If you added this registration "
          "yourself, copy the script to a new file name (for example my-<name>.cjs) and register "
          "that file.");
  // Once its last entry is gone, the event itself is removed rather than left as an empty list.
  EXPECT_EQ(Settings().Get("hooks")->Get("UserPromptSubmit"), nullptr);
}

TEST_F(HookMergeTest, UnrecordedPlacementsAreReportedTogether) {
  FakeNode node(true);
  const std::string kit = KitCommand(node.path());
  WriteFile(h.R("settings.json"),
            R"({"hooks":{"PostToolUse":[{"hooks":[{"type":"command","command":)" +
                json::Quote(kit) + R"(}]}]}})");
  // The command has exactly the kit's folded form but stands under an event the manifest does not
  // use. With no readable record of the last install, such removals are collected in one warning
  // with a line per placement, not explained one by one.
  auto r = Merge(/*prior_read=*/false);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(
      r->warnings[0].rfind(
          "claude-code native hooks: removed 1 settings.json registration(s) in Zolvane's own form",
          0),
      0u);
  EXPECT_NE(r->warnings[0].find("\n  - PostToolUse [matcher \"*\"]: " + kit), std::string::npos);
}

TEST_F(HookMergeTest, DisabledHookStaysAbsentWithoutWarning) {
  FakeNode node(true);
  // The disabled hook is keyed by the command as it stands in settings.json, with node's path and
  // the script folded together. An identity made from the manifest's "node" and args would not
  // match the registration.
  json::Object final_entry;
  final_entry.Append("command", KitCommand(node.path()));
  WriteFile(h.product() + "/hook-restore-recipes/0123456789abcdef.json",
            "{\"identityKey\":" +
                json::Quote(harnessconfig::ClaudeHookIdentityKey(
                    "PreToolUse", "Bash",
                    harnessconfig::ClaudeHookEntryIdentity(json::Value(final_entry)))) +
                "}");
  WriteFile(h.R("settings.json"),
            R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":)" +
                json::Quote(KitCommand(node.path())) + R"(}]}]}})");
  auto r = Merge();
  ASSERT_TRUE(r.ok());
  // The existing registration is taken out without a warning, because the recipe file records that
  // the hook was switched off.
  EXPECT_TRUE(r->warnings.empty());
  // Removing the last entry takes its group, its event and then the hooks member with it.
  EXPECT_EQ(Settings().Get("hooks"), nullptr);
}

TEST_F(HookMergeTest, WithoutNodeTheEarlierRegistrationIsLeftAlone) {
  // With false no Node.js can be resolved, so no new command can be formed. Removing the old
  // registration in that state would leave the user with no guard hook at all.
  FakeNode none(false);
  const std::string old = FoldSettingsHookCommand("/old/node", {h.runtime + "/hooks/guard.cjs"});
  WriteFile(h.R("settings.json"),
            R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":)" +
                json::Quote(old) + R"(}]}]}})");
  auto r = Merge();
  ASSERT_TRUE(r.ok());
  // One warning per node-run entry, in the order of the manifest's events.
  ASSERT_EQ(r->warnings.size(), 2u);
  EXPECT_EQ(r->warnings[0].rfind("claude-code native hooks: PreToolUse: could not resolve a "
                                 "Node.js runtime for hook command \"node\" (",
                                 0),
            0u);
  EXPECT_EQ(r->warnings[1].rfind("claude-code native hooks: Stop: could not resolve", 0), 0u);
  json::Value s = Settings();
  ASSERT_NE(s.Get("hooks"), nullptr) << ReadFile(h.R("settings.json"));
  const json::Value* pre = s.Get("hooks")->Get("PreToolUse");
  ASSERT_NE(pre, nullptr);
  // There is still one group, and its command keeps the /old/node path, so the old registration
  // was neither dropped nor doubled.
  ASSERT_EQ(pre->as_array().size(), 1u);
  EXPECT_EQ(pre->At(0)->Get("hooks")->At(0)->GetString("command"), old);
}

// A manifest script that is not this kit's file: its hook is not
// registered and the report says whose the file is. Another kit's file
// stays that kit's, so that kit's registration of it is left in place; the
// user's own file is not, so a registration of the kit's script goes.
TEST_F(HookMergeTest, AScriptThatIsNotTheKitsIsReportedByItsOwner) {
  FakeNode node(true);
  const std::string missing = h.R("hooks/missing.cjs");
  const std::string registration = FoldSettingsHookCommand(node.path(), {missing});
  struct Case {
    const char* label;
    std::string owner;  // "" : the user's
    std::string whose;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{
           {"the user's file", "", "a file of yours is there and was kept", false},
           {"another kit's file", "other", "it is kit \"other\"'s", true},
       }) {
    SCOPED_TRACE(c.label);
    WriteFile(h.R("settings.json"), R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":)" +
                                        json::Quote(registration) + R"(}]}]}})");
    // The policy is built here rather than through Merge(), because the owner of missing.cjs has
    // to be set on it before the merge runs.
    auto p = h.Policy();
    p->pendingHashes[guard] = "x";
    // An owner entry makes the script another kit's. Without one, the script is reported as the
    // user's file, which is the first case.
    if (!c.owner.empty()) p->sharedOwners[missing] = {c.owner};
    auto r = MergeNativeHooksSettings(ctx::Context::Background(), h.runtime, *p, owned, h.req, {},
                                      /*prior_read=*/true);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->unregistered.size(), 1u);
    EXPECT_EQ(r->unregistered[0],
              "Stop: the hook running \"hooks/missing.cjs\" is not registered by this install: \"" +
                  missing + "\" is not this kit's (" + c.whose + ")");
    EXPECT_EQ(r->unregisteredEvents, std::set<std::string>{"Stop"});
    // The warning belongs to the removal: the first case takes the Stop registration out and
    // reports it, the second leaves it in place and has nothing to warn about.
    EXPECT_EQ(r->warnings.size(), c.kept ? 0u : 1u);
    const json::Value s = Settings();
    const json::Value* hooks = s.Get("hooks");
    EXPECT_EQ(hooks != nullptr && hooks->Get("Stop") != nullptr, c.kept)
        << ReadFile(h.R("settings.json"));
    // The kit's own script is registered either way.
    ASSERT_NE(hooks, nullptr);
    EXPECT_NE(hooks->Get("PreToolUse"), nullptr);
  }
}

TEST_F(HookMergeTest, NothingToMergeLeavesSettingsUntouched) {
  WriteFile(h.R("settings.json"), "{\"a\":1}");
  h.SetExports({{"hooks", kitloader::Value::MakeList({})}});
  auto r = Merge();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->written, 0);
  // The compact text is still there byte for byte; a rewrite would have indented it and added a
  // final newline.
  EXPECT_EQ(ReadFile(h.R("settings.json")), "{\"a\":1}");
  // The text null is valid JSON but not an object. The merge must fail on it rather than treat it
  // as empty settings and replace the file.
  WriteFile(h.R("settings.json"), "null");
  // The guard is exported again so that there is something to merge and the settings have to be
  // loaded.
  h.SetExports({{"hooks", kitloader::Value::MakeList({kitloader::Value::MakeMap(
                              {{"path", kitloader::Value::String("hooks/guard.cjs")}})})}});
  FakeNode node(true);
  auto bad = Merge();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "claude-code emitter: load settings for hooks: parse " +
                                       h.R("settings.json") + ": settings JSON must be an object");
}

// The user's side of a settings.json: unknown top-level keys, their own
// groups before and between the kit's, members of shapes the merge does not
// read, and the kit's registrations from an earlier install under another
// Node.js path, including one for a script the kit has since retired.
class HookMergeUserEntriesTest : public HookMergeTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it sets guard, the manifest and the delivered set that
    // the lines below build on.
    HookMergeTest::SetUp();
    retired = h.R("hooks/retired.cjs");
    WriteFile(retired, "// retired\n");
    // Both scripts are entered as the kit's with the same text that is on disk. The retired one is
    // left out of owned and of the manifest, so this install does not deliver it.
    h.Own(guard, "// guard\n");
    h.Own(retired, "// retired\n");
    // The old commands are JSON-quoted here because they are spliced as string literals, quotes
    // included, into the raw settings text below.
    const std::string old_guard = json::Quote(KitCommand("/old/bin/node"));
    const std::string old_retired =
        json::Quote(FoldSettingsHookCommand("/old/bin/node", {retired}));
    // The third PreToolUse group mixes audit.sh with the kit's command, so removal has to work on
    // single entries and not on whole groups. In Stop the retired script fills a group alone, and
    // that whole group should go.
    WriteFile(h.R("settings.json"), R"({"env":{"Z":"1","A":"2"},"model":"opus","hooks":{
      "PreToolUse":[
        {"hooks":[{"command":"lint.sh --fast","type":"command"}],"matcher":"Edit"},
        {"hooks":[{"command":)" + old_guard +
                                        R"(,"timeout":5,"type":"command"}],"matcher":"Bash"},
        {"hooks":[{"command":"audit.sh","type":"command"},{"command":)" +
                                        old_guard +
                                        R"(,"type":"command"}],"matcher":"Bash"}],
      "Stop":[{"hooks":[{"command":)" + old_retired +
                                        R"(,"type":"command"}]},
              {"hooks":[{"command":"say done","type":"command"}]}],
      "Notification":"not a list",
      "PostToolUse":[{"matcher":"x"},7,{"hooks":"no list"},{"hooks":[],"matcher":"empty"}],
      "SubagentStop":[]}})");
    // The earlier install recorded what it registered.
    auto doc = json::Decode(R"({"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command",
      "command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs"]}]}],
      "Stop":[{"hooks":[{"type":"command","command":"node",
      "args":["${CLAUDE_PLUGIN_ROOT}/hooks/retired.cjs"]}]}]})");
    ASSERT_TRUE(doc.ok());
    // The record is in the manifest's form, with "node" and the plugin root variable, while the
    // file holds absolute commands; the merge has to relate the two. The parser takes the events
    // object itself, without an outer "hooks" member.
    prior = ParseClaudeSettingsHooks(&*doc);
  }
  // The user's values: everything but the kit's registrations, in order.
  void ExpectUserSideUnchanged(const json::Value& s) {
    // Values are compared, not bytes: the file listed Z before A, and a rewrite sorts the members.
    EXPECT_EQ(json::Compact(*s.Get("env")), R"({"A":"2","Z":"1"})");
    EXPECT_EQ(s.GetString("model"), "opus");
    const json::Value* hooks = s.Get("hooks");
    ASSERT_NE(hooks, nullptr);
    EXPECT_EQ(hooks->GetString("Notification"), "not a list");
    EXPECT_EQ(json::Compact(*hooks->Get("PostToolUse")),
              R"([{"matcher":"x"},7,{"hooks":"no list"},{"hooks":[],"matcher":"empty"}])");
    // A list that was empty before the merge stays, in contrast to an event the merge itself
    // emptied.
    ASSERT_NE(hooks->Get("SubagentStop"), nullptr);
    EXPECT_EQ(json::Compact(*hooks->Get("SubagentStop")), "[]");
    const json::Value* pre = hooks->Get("PreToolUse");
    ASSERT_NE(pre, nullptr);
    // At least two, because a merge that registers the guard adds a third group after the user's.
    // Callers check the exact count themselves.
    ASSERT_GE(pre->as_array().size(), 2u);
    EXPECT_EQ(json::Compact(*pre->At(0)),
              R"({"hooks":[{"command":"lint.sh --fast","type":"command"}],"matcher":"Edit"})");
    // This group was at index 2. The old kit group before it is gone, and the kit's entry was cut
    // out from beside audit.sh.
    EXPECT_EQ(json::Compact(*pre->At(1)),
              R"({"hooks":[{"command":"audit.sh","type":"command"}],"matcher":"Bash"})");
    const json::Value* stop = hooks->Get("Stop");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(json::Compact(*stop), R"([{"hooks":[{"command":"say done","type":"command"}]}])");
  }
  std::string retired;
  HookEvents prior;
};

TEST_F(HookMergeUserEntriesTest, ReinstallReplacesOnlyTheKitsEarlierRegistrations) {
  FakeNode node(true);
  auto r = Merge(/*prior_read=*/true, prior);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->warnings.empty()) << r->warnings[0];
  json::Value s = Settings();
  ExpectUserSideUnchanged(s);
  // The kit's hook appears once, after the user's groups, in its new form.
  const json::Value* pre = s.Get("hooks")->Get("PreToolUse");
  // Edit, the reduced audit group and the kit's new group make three; the guard's two old entries
  // became one.
  ASSERT_EQ(pre->as_array().size(), 3u);
  EXPECT_EQ(json::Compact(*pre->At(2)), R"({"hooks":[{"command":)" +
                                            json::Quote(KitCommand(node.path())) +
                                            R"(,"timeout":5,"type":"command"}],"matcher":"Bash"})");
  const std::string once = ReadFile(h.R("settings.json"));
  // The same record is passed again although the file now holds the new Node.js path, and the
  // result must not change.
  ASSERT_TRUE(Merge(true, prior).ok());
  EXPECT_EQ(ReadFile(h.R("settings.json")), once);
}

TEST_F(HookMergeUserEntriesTest, ARefreshThatRegistersNothingRemovesExactlyTheKits) {
  // The kit's scripts are not delivered this time (the user changed them, or
  // the kit retired its hooks): nothing of the kit is registered, every one
  // of its earlier registrations goes, and the user's stay as they were.
  FakeNode node(true);
  // The manifest still names guard.cjs and the file is still on disk. Just the delivered set is
  // empty, and that alone must stop the registration.
  owned.clear();
  auto r = Merge(/*prior_read=*/true, prior);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The retired script was recorded as moved away and goes silently; the
  // undelivered one is reported, as it still belongs to the kit's manifest.
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_NE(r->warnings[0].find("PreToolUse [matcher \"Bash\"]: '/old/bin/node' '" + guard +
                                "': it runs an Zolvane-managed hook script and this install does "
                                "not register that script."),
            std::string::npos)
      << r->warnings[0];
  json::Value s = Settings();
  ExpectUserSideUnchanged(s);
  // The shared check allows a third group, so the exact count here shows that the kit added none.
  EXPECT_EQ(s.Get("hooks")->Get("PreToolUse")->as_array().size(), 2u);
  EXPECT_EQ(ReadFile(h.R("settings.json")).find("guard.cjs"), std::string::npos);
  EXPECT_EQ(ReadFile(h.R("settings.json")).find("retired.cjs"), std::string::npos);
}

TEST_F(HookMergeUserEntriesTest, AKitThatNoLongerShipsHooksTakesOutOnlyItsEarlierOnes) {
  // A new version of the kit without hooks: the registrations its previous
  // install recorded go, the user's stay; with no record, or nothing of the
  // kit's in the file, or no file, nothing is written.
  FakeNode node(true);
  // The fixture's text is read before the loop, since each round deletes the settings file and
  // writes its own.
  const std::string mine = ReadFile(h.R("settings.json"));
  struct Case {
    const char* name;
    bool recorded;          // the previous install's record is read and lists hooks
    const char* settings;   // null: the fixture's file; "": no file
    bool rewritten;
  };
  const Case cases[] = {
      {"recorded", true, nullptr, true},
      {"no record", false, nullptr, false},
      {"nothing of the kit's", true, "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"x\","
                                     "\"type\":\"command\"}]}]},\"model\":\"opus\"}",
       false},
      {"hooks of another shape", true, "{\"hooks\":\"mine\"}", false},
      {"no settings file", true, "", false},
  };
  // Neither exports nor a manifest remain, so the earlier record is the one thing that still tells
  // which registrations were the kit's.
  h.SetExports({});
  h.req.HookManifest = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = h.R("settings.json");
    // The file of the round before must go, or the case without a settings file would start with
    // one. Removing a file that does not exist is not an error for this call.
    std::filesystem::remove(path);
    const std::string before = c.settings == nullptr ? mine : c.settings;
    if (!before.empty()) WriteFile(path, before);
    // Without a record both the flag and the events say so: prior_read is false and the list is
    // empty. The kit's old lines then stay in the file.
    auto r = Merge(c.recorded, c.recorded ? prior : HookEvents{});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The count is 1 when the file is rewritten even though no hook is registered, so it does not
    // count registrations.
    EXPECT_EQ(r->written, c.rewritten ? 1 : 0);
    EXPECT_TRUE(r->warnings.empty()) << r->warnings[0];
    if (before.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    const std::string after = ReadFile(path);
    if (!c.rewritten) {
      // An unchanged file must match byte for byte, so the merge may not reformat it when there is
      // nothing to remove.
      EXPECT_EQ(after, before);
      continue;
    }
    json::Value now = Settings();
    ExpectUserSideUnchanged(now);
    EXPECT_EQ(after.find("guard.cjs"), std::string::npos) << after;
    EXPECT_EQ(after.find("retired.cjs"), std::string::npos) << after;
  }
}

TEST(HookMergeShellQuoting, AHomeWithABlankGetsAQuotedCommandAndLosesTheOldOne) {
  PolicyHome h;
  // The root is changed before the first path is taken from h.R, which resolves below it. It holds
  // a quote, a blank and a semicolon, three characters a shell treats specially.
  h.runtime = h.home() + "/it's a;home/.claude";
  WriteFile(h.R("hooks/run.sh"), "#!/bin/sh\n");
  h.SetExports({{"hooks", kitloader::Value::MakeList({kitloader::Value::MakeMap(
                              {{"path", kitloader::Value::String("hooks/run.sh")}})})}});
  auto doc = hookrefs::Parse(R"({"hooks":{"Stop":[{"hooks":[
    {"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/run.sh --fast"}]}]}})");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  h.req.HookManifest = *doc;
  // An earlier install wrote the root unquoted, which no shell runs as meant.
  const std::string unquoted = h.runtime + "/hooks/run.sh --fast";
  WriteFile(h.R("settings.json"), R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":)" +
                                      json::Quote(unquoted) + R"(}]}]}})");
  auto p = h.Policy();
  ASSERT_NE(p, nullptr);
  // No fake Node.js is set up, as the command runs the .sh file directly. The earlier record is
  // empty, so the unquoted line has to be recognized from its own text.
  auto r = MergeNativeHooksSettings(ctx::Context::Background(), h.runtime, *p,
                                    {h.R("hooks/run.sh")}, h.req, {}, true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto s = json::Decode(ReadFile(h.R("settings.json")));
  ASSERT_TRUE(s.ok());
  const json::Value* stop = s->Get("hooks")->Get("Stop");
  ASSERT_NE(stop, nullptr);
  // One group means that the old unquoted line was replaced and does not stand beside the new one.
  ASSERT_EQ(stop->as_array().size(), 1u) << json::Compact(*stop);
  // Quotes go around the root alone, so --fast stays a separate word. A quote inside single quotes
  // is written by closing them, adding an escaped quote and opening them again: it's becomes
  // 'it'\''s'.
  EXPECT_EQ(stop->At(0)->Get("hooks")->At(0)->GetString("command"),
            "'" + h.home() + "/it'\\''s a;home/.claude'/hooks/run.sh --fast");
}

// The user switches a kit hook off after an install; the next install of
// the same kit writes the kit's hooks again but leaves that one out, and
// the user's own entries stay.
TEST_F(HookMergeTest, AHookDisabledAfterAnInstallStaysOffAcrossAReinstall) {
  FakeNode node(true);
  WriteFile(h.R("settings.json"), R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[
    {"type":"command","command":"my-own.sh"}]}]}})");
  auto first = Merge();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The file is read again on each call, so the same lambda shows the state after every install,
  // disable and enable. A missing hooks member or event gives an empty list.
  auto commands = [&] {
    std::vector<std::string> out;
    json::Value s = Settings();
    const json::Value* hooks = s.Get("hooks");
    const json::Value* pre = hooks ? hooks->Get("PreToolUse") : nullptr;
    if (pre)
      for (const auto& g : pre->as_array())
        for (const auto& e : g.Get("hooks")->as_array()) out.push_back(e.GetString("command"));
    return out;
  };
  const std::string kit_command = KitCommand(node.path());
  ASSERT_EQ(commands(), (std::vector<std::string>{"my-own.sh", kit_command}));

  json::Object kit_entry;
  kit_entry.Append("command", kit_command);
  harnessconfig::HookRef ref;
  ref.Harness = "claude-code";
  ref.Event = "PreToolUse";
  ref.Matcher = "Bash";
  // The reference needs the identity of the folded command as the first merge wrote it; the key
  // then joins event, matcher and entry, the same three parts a later merge has to look up.
  ref.EntryIdentity = harnessconfig::ClaudeHookEntryIdentity(json::Value(kit_entry));
  ref.IdentityKey = harnessconfig::ClaudeHookIdentityKey("PreToolUse", "Bash", ref.EntryIdentity);
  harnessconfig::Source src;
  src.Path = h.R("settings.json");
  auto off = harnessconfig::DisableHook(src, "", ref);
  ASSERT_TRUE(off.ok()) << off.error().Message();
  ASSERT_EQ(commands(), (std::vector<std::string>{"my-own.sh"}));

  HookEvents prior = ParseClaudeSettingsHooks(json::Decode(kManifest)->Get("hooks"));
  auto again = Merge(true, prior);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Both the manifest and the earlier record still list the guard, and neither may override the
  // user's choice to switch it off.
  EXPECT_EQ(commands(), (std::vector<std::string>{"my-own.sh"}));

  // Switched on again, the next install keeps it.
  ASSERT_TRUE(harnessconfig::EnableHook(src, "", ref.IdentityKey).ok());
  ASSERT_TRUE(Merge(true, prior).ok());
  EXPECT_EQ(commands(), (std::vector<std::string>{"my-own.sh", kit_command}));
}

// A project install used to write the project variable bare, which the
// shell splits at a blank in the project path. On a reinstall that
// registration is the kit's: it gives way to the quoted form, without a
// warning and without a duplicate, and a hook disabled in the old form
// stays disabled.
TEST(HookMergeShellQuoting, AProjectReinstallReplacesTheBareVariableForm) {
  const std::string old_form = "${CLAUDE_PROJECT_DIR}/.claude/hooks/run.sh --fast";
  // The variable stands in double quotes, so the shell still expands it but does not split the
  // result at blanks; single quotes would keep the name as literal text. The rest stays outside so
  // that --fast is its own argument.
  const std::string new_form = "\"${CLAUDE_PROJECT_DIR}\"/.claude/hooks/run.sh --fast";
  struct Case {
    const char* name;
    bool prior_manifest;  // the earlier install's manifest is read back
    bool disabled_in_old_form;
  };
  const Case cases[] = {
      {"no prior manifest", false, false},
      {"prior manifest", true, false},
      {"disabled", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyHome h;
    // These settings turn the request into a project install, for which the command names the
    // project variable instead of an absolute path.
    h.req.Global = false;
    h.req.Destination = runtimeinfo::Destination::kNativeProject;
    h.req.ProjectDir = h.home();
    WriteFile(h.R("hooks/run.sh"), "#!/bin/sh\n");
    h.SetExports({{"hooks", kitloader::Value::MakeList({kitloader::Value::MakeMap(
                                {{"path", kitloader::Value::String("hooks/run.sh")}})})}});
    const char* manifest = R"({"hooks":{"Stop":[{"hooks":[
      {"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/run.sh --fast"}]}]}})";
    auto doc = hookrefs::Parse(manifest);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    h.req.HookManifest = *doc;
    HookEvents prior;
    if (c.prior_manifest) prior = ParseClaudeSettingsHooks(json::Decode(manifest)->Get("hooks"));
    // The recipe is keyed by the bare form, whose identity differs from that of the quoted one.
    // The merge has to carry the choice over, or the hook would come back under its new spelling.
    if (c.disabled_in_old_form) {
      json::Object disabled;
      disabled.Append("command", old_form);
      WriteFile(
          h.product() + "/hook-restore-recipes/0123456789abcdef.json",
          "{\"identityKey\":" +
              json::Quote(harnessconfig::ClaudeHookIdentityKey(
                  "Stop", "", harnessconfig::ClaudeHookEntryIdentity(json::Value(disabled)))) +
              "}");
    }
    // The user's command and the kit's old form share one group, so the group must survive while
    // one of its entries is replaced.
    WriteFile(h.R("settings.json"),
              R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"my-own.sh"},)"
              R"({"type":"command","command":)" +
                  json::Quote(old_form) + R"(}]}]}})");
    auto p = h.Policy();
    ASSERT_NE(p, nullptr);
    auto r = MergeNativeHooksSettings(ctx::Context::Background(), h.runtime, *p,
                                      {h.R("hooks/run.sh")}, h.req, prior, true);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(r->warnings.empty()) << r->warnings[0];
    auto s = json::Decode(ReadFile(h.R("settings.json")));
    ASSERT_TRUE(s.ok());
    // Commands are collected across groups, so the check covers their order and number but not
    // which group the new form lands in.
    std::vector<std::string> commands;
    for (const auto& g : s->Get("hooks")->Get("Stop")->as_array())
      for (const auto& e : g.Get("hooks")->as_array()) commands.push_back(e.GetString("command"));
    std::vector<std::string> want = {"my-own.sh"};
    // A hook disabled in the old form appears in neither form afterwards, which leaves just
    // my-own.sh.
    if (!c.disabled_in_old_form) want.push_back(new_form);
    EXPECT_EQ(commands, want);
  }
}

// A forced update whose manifest changes a hook's arguments replaces the
// registration the previous install recorded, in the project and the Claude
// home alike: the old line, which names no .cjs script, is not left behind
// beside the new one; the user's own line with that script stays.
TEST(HookMergeRecordedForms, AnUpdateThatChangesAHooksArgumentsLeavesNoOldLine) {
  for (bool project : {true, false}) {
    SCOPED_TRACE(project ? "project" : "global");
    PolicyHome h;
    if (project) {
      h.req.Global = false;
      h.req.Destination = runtimeinfo::Destination::kNativeProject;
      h.req.ProjectDir = h.home();
    }
    // The project form quotes the variable, while the global form is the plain root. The helper
    // home needs no quoting here, in contrast to the root with a blank above.
    const std::string base = project ? "\"${CLAUDE_PROJECT_DIR}\"/.claude" : h.runtime;
    WriteFile(h.R("hooks/check.sh"), "#!/bin/sh\n");
    h.SetExports({{"hooks", kitloader::Value::MakeList({kitloader::Value::MakeMap(
                                {{"path", kitloader::Value::String("hooks/check.sh")}})})}});
    // Both manifests come from this one template, so the earlier record and the new install differ
    // in the flag alone: --fast before, --full now.
    auto manifest = [](const std::string& flag) {
      return R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[
        {"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/check.sh )" + flag + R"("}]}]}})";
    };
    auto doc = hookrefs::Parse(manifest("--full"));
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    h.req.HookManifest = *doc;
    const HookEvents prior =
        ParseClaudeSettingsHooks(json::Decode(manifest("--fast"))->Get("hooks"));
    // Both lines run the same script. The first equals the recorded command and must go; the
    // second, with --mine, is in neither manifest and so counts as the user's. Matching on the
    // script path alone would remove both.
    WriteFile(h.R("settings.json"),
              R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)"
              R"({"type":"command","command":)" + json::Quote(base + "/hooks/check.sh --fast") +
                  R"(},{"type":"command","command":)" + json::Quote(base + "/hooks/check.sh --mine") +
                  R"(}]}]}})");
    auto p = h.Policy();
    ASSERT_NE(p, nullptr);
    auto r = MergeNativeHooksSettings(ctx::Context::Background(), h.runtime, *p,
                                      {h.R("hooks/check.sh")}, h.req, prior, true);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto s = json::Decode(ReadFile(h.R("settings.json")));
    ASSERT_TRUE(s.ok());
    std::vector<std::string> commands;
    for (const auto& g : s->Get("hooks")->Get("PreToolUse")->as_array())
      for (const auto& e : g.Get("hooks")->as_array()) commands.push_back(e.GetString("command"));
    // The user's line now comes first and the new registration follows it; --fast is gone.
    EXPECT_EQ(commands, (std::vector<std::string>{base + "/hooks/check.sh --mine",
                                                  base + "/hooks/check.sh --full"}));
  }
}

TEST(KitHookPlacements, MatchersAndWarnings) {
  KitHookPlacements p("/h/.claude", false);
  auto e =
      json::Decode(R"({"type":"command","command":"node /h/.claude/hooks/a.cjs"})")->as_object();
  p.Add("Stop", "Bash", e);
  // Added under "Bash" but found under an empty matcher: for Stop the matcher makes no difference,
  // and the placement is described as "*".
  EXPECT_TRUE(p.RegisteredAt("Stop", "", e));
  EXPECT_EQ(p.Describe(e), std::vector<std::string>{"Stop [matcher \"*\"]"});
  // For PreToolUse the matcher does count. One of blanks alone becomes "*", but " Bash" keeps its
  // leading blank and is therefore a different placement from "Bash".
  EXPECT_EQ(KitHookPlacements::PlacementMatcher("PreToolUse", "  "), "*");
  EXPECT_EQ(KitHookPlacements::PlacementMatcher("PreToolUse", " Bash"), " Bash");
  auto other = json::Decode(R"({"command":"node /h/.claude/hooks/b.cjs"})")->as_object();
  // The script b.cjs was never added, so there is no placement to point to and the warning says
  // that this install does not register it.
  EXPECT_NE(p.PrunedHookWarning("Stop", "", other)
                .find("and this install does not register that script. If you added"),
            std::string::npos);
  EXPECT_EQ(UnrecordedPlacementsWarning({}), "");
  // Duplicates are dropped and the rest sorted before counting: b, a, b gives the count 2 and the
  // lines a and b.
  std::string w = UnrecordedPlacementsWarning({"b", "a", "b"});
  EXPECT_NE(w.find("removed 2 settings.json registration(s)"), std::string::npos);
  EXPECT_EQ(w.substr(w.find('\n')), "\n  - a\n  - b");
  // The command is trimmed, and an args list holding just a number adds nothing to the displayed
  // text.
  EXPECT_EQ(
      HookEntryDisplayCommand(json::Decode(R"({"command":" node ","args":[1]})")->as_object()),
      "node");
}

}  // namespace
}  // namespace zv::claude_code
