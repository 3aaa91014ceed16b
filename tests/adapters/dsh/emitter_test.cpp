/*
 * Runs the emitter on small kits in temporary folders and checks what reaches disk, what is
 * reported and what is refused. Much of it turns on the saved ownership index, where a claim ties
 * a path to a digest, so that a later emission can tell an untouched file from an edited one.
 * Several tests therefore emit, alter files or the index by hand, then emit again, and the order
 * of those steps is the scenario. A mutation observer carried in the context lets a test inspect
 * the index, or stop the run, just before a native write.
 */
#include "adapters/dsh/emitter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "adapters/dsh/dsh_fixture.h"
#include "adapters/dsh/rulesblock.h"
#include "adapters/dsh/writepolicy.h"
#include "adapters/writefamily/lifecycle.h"
#include "adapters/writefamily/ownership.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/testenv.h"

namespace zv::dsh {
namespace {

using testing::Bg;
using testing::DshEmit;
using testing::Exists;
using testing::FilesBelow;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Six skill entries give two native skills, zv-cook and lint; the other four are skipped with a
// warning while the emission still succeeds. skills/lint.md is listed twice on purpose: without a
// name the folder name becomes lint.md, whose dot fails the kebab check, and with the name lint it
// passes.
TEST_F(DshEmit, SkillsAreNativeAndEverythingElseASidecar) {
  SetKit(
      "  agents:\n    - {path: agents/a.md}\n"
      "  hooks:\n    - {path: hooks/h.sh}\n"
      "  rules:\n    - {path: rules/style.md}\n"
      "  skills:\n"
      "    - {name: zv-cook, path: skills/cook/}\n"
      "    - {path: skills/Bad_Name/}\n"
      "    - {path: skills/lint.md}\n"
      "    - {path: skills/nofront/}\n"
      "    - {path: skills/twin/}\n"
      "    - {name: \"lint\", path: skills/lint.md}\n",
      {{"agents/a.md", "agent\n"},
       {"hooks/h.sh", "#!/bin/sh\n"},
       {"rules/style.md", "Use tabs.\n"},
       {"skills/cook/SKILL.md",
        "\xEF\xBB\xBF---\nname: zv-cook\nmodel: opus\nuserInvocable: true\n---\nCook.\n"},
       {"skills/cook/refs/r.md", "ref\n"},
       {"skills/Bad_Name/SKILL.md", "---\nname: bad\n---\n"},
       {"skills/lint.md", "---\nname: lint\n---\nLint.\n"},
       {"skills/nofront/SKILL.md", "no front matter\n"},
       {"skills/twin/SKILL.md", "---\nname: zv-cook\n---\n"}});
  // The loader refuses an MCP map; a kit from elsewhere may still hold one.
  framework::EmitRequest req = Request();
  kitloader::Kit kit = *req.Kit;
  kit.Exports["mcp"] = kitloader::Value::MakeMap(
      {{"gh", kitloader::Value::MakeMap({{"command", kitloader::Value::String("gh")}})}});
  req.Kit = std::make_shared<const kitloader::Kit>(std::move(kit));
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();

  EXPECT_EQ(FilesBelow(out_.Join(".dsh")),
            (std::vector<std::string>{"skills/lint/SKILL.md", "skills/zv-cook/SKILL.md",
                                      "skills/zv-cook/refs/r.md"}));
  // The source began with a byte order mark and had model and userInvocable keys. The native file
  // has lost the mark and the model key, and the other key is spelled user-invocable.
  EXPECT_EQ(ReadFile(Native("skills/zv-cook/SKILL.md")),
            "---\nname: zv-cook\nuser-invocable: true\n---\nCook.\n");
  EXPECT_EQ(ReadFile(Native("skills/lint/SKILL.md")), "---\nname: lint\n---\nLint.\n");
  EXPECT_FALSE(Exists(Native("AGENTS.md")));

  EXPECT_EQ(ReadFile(Records("sidecars/agents/a.md")), "agent\n");
  EXPECT_EQ(ReadFile(Records("sidecars/hooks/h.sh")), "#!/bin/sh\n");
  EXPECT_EQ(ReadFile(Records("sidecars/rules/style.md")), "Use tabs.\n");
  // An MCP map is kept whole as JSON.
  EXPECT_EQ(ReadFile(Records("sidecars/mcp/export.json")),
            "{\n  \"gh\": {\n    \"command\": \"gh\"\n  }\n}\n");
  EXPECT_TRUE(Exists(Records("dsh-ownership.json")));

  EXPECT_EQ(rep->CapabilityExclusions, 1);
  EXPECT_EQ(rep->Notices,
            (std::vector<std::string>{
                "dsh: agents export sidecar-preserved; no active native DSH projection",
                "dsh: hooks export sidecar-preserved; no active native DSH projection",
                "dsh: MCP export preserved as inactive sidecar; no safe multi-owner DSH MCP config",
                "dsh: rules sidecar-preserved (project scope); no native DSH AGENTS.md merge",
            }));
  EXPECT_EQ(rep->Warnings,
            (std::vector<std::string>{
                "dsh: skill \"Bad_Name\" name is not valid kebab; skipped",
                "dsh: skill \"lint.md\" name is not valid kebab; skipped",
                "dsh: skill \"nofront\" missing required frontmatter name; skipped",
                "dsh: skill \"twin\" frontmatter name \"zv-cook\" collides with another skill; "
                "skipped",
            }));
  // agents, hooks, mcp, rules and three skill files.
  EXPECT_EQ(rep->FilesWritten, 7 + 3);

  // With the same request and the outputs in place, the seven content files are no longer counted
  // as written, so 10 falls to 3.
  auto again = Emit(req);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->FilesWritten, 3);
}

// Each refused case must give its exact message and leave neither a record folder nor a user-wide
// root behind, so the refusal has to come before the first write.
TEST_F(DshEmit, Refusals) {
  struct Case {
    std::string label, exports;
    std::function<void(framework::EmitRequest&)> change;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no OutDir", "", [](framework::EmitRequest& r) { r.OutDir = ""; },
       "dsh emitter: OutDir is required for project emit"},
      {"user-wide records inside the root", "",
       [this](framework::EmitRequest& r) {
         // Request sets SkipActivation, under which a global request still builds into OutDir, so
         // this case clears it to make the .dsh root under home the target.
         r.Global = true;
         r.SkipActivation = false;
         // Records below the native root are refused here; the next case is the reverse, a record
         // folder that contains the root.
         r.LifecycleDir = home_.home() + "/.dsh/records";
       },
       "dsh emitter: lifecycle metadata must be separate from the native .dsh root"},
      {"records are the project", "",
       [this](framework::EmitRequest& r) { r.LifecycleDir = out_.path(); },
       "dsh emitter: lifecycle metadata must be separate from the native .dsh root"},
      {"agents map", "  agents:\n    a: agents/a.md\n", nullptr,
       "dsh emitter: export \"agents\" must be a list"},
      {"unsafe skill", "  skills:\n    - {name: \"a/b\", path: skills/cook/}\n", nullptr,
       "dsh emitter: unsafe skill name \"a/b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetKit(c.exports.empty() ? "  {}\n" : c.exports, {{"skills/cook/SKILL.md", "---\nname: c\n---\n"}});
    framework::EmitRequest req = Request();
    if (c.change) c.change(req);
    auto rep = Emit(req);
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().Message(), c.err);
    EXPECT_FALSE(Exists(out_.Join(".zolvane")));
    EXPECT_FALSE(Exists(home_.home() + "/.dsh"));
  }
  // A global request that skips activation is a build into OutDir.
  SetKit("  skills:\n    - {path: skills/cook/}\n", {});
  // skills/cook/SKILL.md remains from the loop. Its front matter says c, yet the folder is cook,
  // because the export has no name and the path supplies it.
  framework::EmitRequest staged = Request();
  staged.Global = true;
  ASSERT_TRUE(Emit(staged).ok());
  EXPECT_TRUE(Exists(Native("skills/cook/SKILL.md")));
}

// Writes land in groups of 1, 2, 4, ...: before each group every one of its
// pending claims is in the saved ownership index.
TEST_F(DshEmit, PendingClaimsAreSavedPerGroup) {
  // SKILL.md and f0 to f5 make seven files, exactly enough to fill groups of 1, 2 and 4.
  std::map<std::string, std::string> files = {{"skills/big/SKILL.md", "---\nname: big\n---\n"}};
  for (int i = 0; i < 6; ++i) files["skills/big/f" + std::to_string(i) + ".md"] = "x" + std::to_string(i);
  SetKit("  skills:\n    - {path: skills/big/}\n", files);
  std::vector<int> pendingSeen;
  const std::string index = Records("dsh-ownership.json");
  ctx::Context ctx = writefamily::WithMutationObserver(
      Bg(), DshMember(),
      [&](const std::string& path) -> Error {
        // Record paths contain adapters/dsh without the dot, so they do not match and just the
        // native writes are counted.
        if (path.find("/.dsh/") == std::string::npos) return {};
        auto doc = json::Decode(ReadFile(index));
        int pending = 0;
        if (doc.ok() && doc->Get("claims") && doc->Get("claims")->is_array())
          for (const json::Value& c : doc->Get("claims")->as_array())
            if (c.Get("pending") && c.Get("pending")->is_bool() && c.Get("pending")->as_bool())
              ++pending;
        pendingSeen.push_back(pending);
        return {};
      },
      {});
  auto rep = Emit(Request(), ctx);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // One entry per file. The second group sees 2 rather than 3, so the first claim was settled on
  // disk before that group began. The third group holds at 4 through its four writes, so claims
  // are settled after the whole group, not file by file.
  EXPECT_EQ(pendingSeen, (std::vector<int>{1, 2, 2, 4, 4, 4, 4}));
  auto doc = json::Decode(ReadFile(index));
  ASSERT_TRUE(doc.ok());
  for (const json::Value& c : doc->Get("claims")->as_array()) {
    const json::Value* pending = c.Get("pending");
    EXPECT_TRUE(pending == nullptr || (pending->is_bool() && !pending->as_bool()))
        << json::Compact(c);
  }
}

TEST_F(DshEmit, OwnedFilesAcrossRefreshes) {
  SetKit("  skills:\n    - {path: skills/a/}\n    - {path: skills/b/}\n    - {path: skills/c/}\n",
         {{"skills/a/SKILL.md", "---\nname: a\n---\nA\n"},
          {"skills/b/SKILL.md", "---\nname: b\n---\nB\n"},
          {"skills/c/SKILL.md", "---\nname: c\n---\nC\n"}});
  ASSERT_TRUE(Emit(Request()).ok());
  // Three states for one refresh: a is edited and still exported, c is edited and dropped, b is
  // deleted and still exported.
  WriteFile(Native("skills/a/SKILL.md"), "mine\n");
  WriteFile(Native("skills/c/SKILL.md"), "edited\n");
  ASSERT_EQ(::unlink(Native("skills/b/SKILL.md").c_str()), 0);
  // Only a's source changes. The sources of b and c stay from the first SetKit, but c is no longer
  // exported.
  SetKit("  skills:\n    - {path: skills/a/}\n    - {path: skills/b/}\n",
         {{"skills/a/SKILL.md", "---\nname: a\n---\nA2\n"}});
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(Native("skills/a/SKILL.md")), "mine\n");
  EXPECT_EQ(ReadFile(Native("skills/b/SKILL.md")), "---\nname: b\n---\nB\n");  // written again
  EXPECT_EQ(ReadFile(Native("skills/c/SKILL.md")), "edited\n");
  EXPECT_EQ(rep->Warnings,
            (std::vector<std::string>{
                "dsh: preserving modified skill \"skills/a/SKILL.md\"; snapshot-authorized "
                "--force is required",
                "dsh: preserving modified stale skill \"" + Native("skills/c/SKILL.md") + "\"",
            }));
  // Both flags are set, as the warning above asks for an authorized force.
  framework::EmitRequest forced = Request();
  forced.Force = true;
  forced.DestructiveForceAuthorized = true;
  ASSERT_TRUE(Emit(forced).ok());
  EXPECT_EQ(ReadFile(Native("skills/a/SKILL.md")), "---\nname: a\n---\nA2\n");

  // Dropping a skill whose file is unchanged removes it.
  SetKit("  skills:\n    - {path: skills/a/}\n", {});
  rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // b was written again by the second emission and not edited since, so it still matches its claim
  // and can be deleted. c is missing from the warnings because it is no longer reported as stale.
  EXPECT_FALSE(Exists(Native("skills/b/SKILL.md")));
  EXPECT_EQ(rep->Warnings, std::vector<std::string>{"dsh: removed stale owned skill \"" +
                                                    Native("skills/b/SKILL.md") + "\""});
}

// Covers the gap between saving a pending claim and writing the file: the index says the kit is
// taking the path, but the content is still the user's.
TEST_F(DshEmit, InterruptedForceOverAUsersFileIsReleased) {
  SetKit("  skills:\n    - {path: skills/a/}\n", {{"skills/a/SKILL.md", "---\nname: a\n---\n"}});
  WriteFile(Native("skills/a/SKILL.md"), "the user's\n");
  framework::EmitRequest forced = Request();
  forced.Force = true;
  forced.DestructiveForceAuthorized = true;
  ctx::Context stop =
      writefamily::WithMutationObserver(Bg(), DshMember(),
                                        [](const std::string& path) -> Error {
                                          // Failing on native paths alone lets the index save go
                                          // through, so the pending claim is on disk when the run
                                          // stops.
                                          if (path.find("/.dsh/") != std::string::npos)
                                            return Error::New("stopped");
                                          return {};
                                        },
                                        {});
  auto rep = Emit(forced, stop);
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message(),
            "dsh: prepare native mutation \"" + Native("skills/a/SKILL.md") + "\": stopped");
  // An ordinary run finds a pending claim whose file does not hold the kit's content, so it drops
  // the claim, keeps the file and warns.
  rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(Native("skills/a/SKILL.md")), "the user's\n");
  EXPECT_EQ(rep->Warnings,
            std::vector<std::string>{
                "dsh: preserving skill \"skills/a/SKILL.md\"; an interrupted --force write never "
                "replaced it, and snapshot-authorized --force is required to resume"});
  // Released: the next authorized emission writes it as a fresh foreign file.
  ASSERT_TRUE(Emit(forced).ok());
  EXPECT_EQ(ReadFile(Native("skills/a/SKILL.md")), "---\nname: a\n---\n");
}

// A rules block the kit once merged into AGENTS.md and no longer exports is
// stripped when it still holds what the kit wrote, and kept otherwise.
TEST_F(DshEmit, StaleRulesBlockIsStrippedOnlyWhenUnchanged) {
  // The kit exports no rules, which is what makes the claim written below stale.
  SetKit("  skills:\n    - {path: skills/a/}\n", {{"skills/a/SKILL.md", "---\nname: a\n---\n"}});
  const std::string agents = Native("AGENTS.md");
  const std::string block =
      BuildRulesBlock(RulesStartMarker("cook"), "Use tabs.", RulesEndMarker("cook"));
  struct Case {
    std::string file, want, warning;
    bool claimKept;
  };
  // In the first case the body still has the claimed digest, so the block goes along with the
  // recorded separator: "user\n\n" plus the block becomes "user\n". In the second, tabs becomes
  // spaces, the digest differs, and both the file and the claim stay.
  const std::vector<Case> cases = {
      {"user\n\n" + block, "user\n", "dsh: stripped stale rules block from \"" + agents + "\"",
       false},
      {"user\n\n" + strutil::ReplaceAll(block, "tabs", "spaces"),
       "user\n\n" + strutil::ReplaceAll(block, "tabs", "spaces"),
       "dsh: stale rules block in \"" + agents + "\" preserved (modified, malformed, or duplicate)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    std::filesystem::remove_all(Native("skills"));  // the index below claims no skill
    WriteFile(agents, c.file);
    // The index is built by hand, since emitting rules puts them in a sidecar and merges no block
    // into AGENTS.md.
    writefamily::OwnershipIndex index = writefamily::FreshIndex("cook");
    writefamily::OwnershipClaim claim;
    claim.path = agents;
    claim.sha256 = RulesBodyDigest("Use tabs.");
    claim.kind = "rules_block";
    claim.kit = "cook";
    claim.cls = "rules_block";
    claim.separator = "\n";
    index.Append(claim);
    const std::string lifecycle = out_.Join(".zolvane/adapters/dsh/cook");
    // A set Error converts to true, so ASSERT_FALSE means the save worked.
    ASSERT_FALSE(writefamily::SaveOwnership(Bg(), DshMember(), lifecycle, index));
    auto rep = Emit(Request());
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(ReadFile(agents), c.want);
    EXPECT_EQ(rep->Warnings, std::vector<std::string>{c.warning});
    auto loaded = writefamily::LoadOwnership(DshMember(), lifecycle, "cook");
    ASSERT_TRUE(loaded.ok());
    // A stripped block gives up its claim; a preserved one keeps it, so a later emission can still
    // find it.
    EXPECT_EQ(writefamily::FindClaim(*loaded, agents) != nullptr, c.claimKept);
  }

  // A rules claim recorded for another file is refused before anything is written.
  writefamily::OwnershipIndex index = writefamily::FreshIndex("cook");
  writefamily::OwnershipClaim claim;
  // This claim names AGENTS.md at the project root, while the target is the one inside .dsh. The
  // mismatch alone fails the emission, though no file exists at the claimed path.
  claim.path = out_.Join("AGENTS.md");
  claim.sha256 = RulesBodyDigest("x");
  claim.kind = claim.cls = "rules_block";
  claim.kit = "cook";
  index.Append(claim);
  ASSERT_FALSE(writefamily::SaveOwnership(Bg(), DshMember(),
                                          out_.Join(".zolvane/adapters/dsh/cook"), index));
  auto rep = Emit(Request());
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message(), "dsh: prior ownership claim: rules block path \"" +
                                       out_.Join("AGENTS.md") +
                                       "\" does not match expected rules target \"" + agents + "\"");
}

TEST_F(DshEmit, LinksAreNeverWrittenThrough) {
  SetKit("  skills:\n    - {path: skills/a/}\n", {{"skills/a/SKILL.md", "---\nname: a\n---\n"}});
  // Starts empty, so a file found here later means a link was followed.
  TempDir outside;
  ASSERT_EQ(::mkdir(out_.Join(".dsh").c_str(), 0750), 0);
  // The link is a parent folder: skills/a/SKILL.md would resolve into outside even though no link
  // sits at the file itself.
  ASSERT_EQ(::symlink(outside.path().c_str(), out_.Join(".dsh/skills").c_str()), 0);
  auto rep = Emit(Request());
  ASSERT_FALSE(rep.ok());
  EXPECT_NE(rep.error().Message().find("dsh: unsafe native destination"), std::string::npos)
      << rep.error().Message();
  EXPECT_TRUE(FilesBelow(outside.path()).empty());

  // A planted link where a skill file goes is refused, not followed.
  ASSERT_EQ(::unlink(out_.Join(".dsh/skills").c_str()), 0);
  ASSERT_EQ(::mkdir(out_.Join(".dsh/skills").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(out_.Join(".dsh/skills/a").c_str(), 0750), 0);
  // The link dangles, since outside has no x. Opening it for writing would create x there, which
  // the last check would catch.
  ASSERT_EQ(::symlink(outside.Join("x").c_str(), Native("skills/a/SKILL.md").c_str()), 0);
  rep = Emit(Request());
  ASSERT_FALSE(rep.ok());
  EXPECT_NE(rep.error().Message().find("dsh: unsafe native destination \"" +
                                       Native("skills/a/SKILL.md") + "\""),
            std::string::npos)
      << rep.error().Message();
  EXPECT_TRUE(FilesBelow(outside.path()).empty());
}

// A given name wins. Otherwise a leading skills segment is dropped and the next segment is used,
// with a backslash counting as a separator: skills/group/review/ gives group, not review, and
// other/thing/ gives other. An extension stays, so an unnamed skills/lint.md gives lint.md.
TEST(DshSkillDirName, FromNameOrPath) {
  struct Case {
    std::string name, path, want;
  };
  const Case cases[] = {
      {"given", "skills/x/", "given"},
      {"", "skills/review/", "review"},
      {"", "skills/group/review/", "group"},
      {"", "skills\\win\\", "win"},
      {"", "skills/lint.md", "lint.md"},
      {"", "other/thing/", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(SkillDirName(c.name, c.path), c.want) << c.path;
}

}  // namespace
}  // namespace zv::dsh
