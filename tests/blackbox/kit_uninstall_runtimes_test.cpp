// Black-box tests of `zv kit uninstall` over what `zv kit install` wrote
// into Cursor, OpenCode, OMP and DSH: the confirmed run removes exactly the
// files the kit's records hold at their recorded hashes and only the kit's
// entries, sections and blocks of the shared files; what the user edited or
// added and what another kit owns at the same content stays; a section or
// block the user changed stays with its record, and a later run finishes
// once the user took it out. The pinned OpenCode, when present, no longer
// loads the kit afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/agent_programs.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Substring test for messages and file texts whose full wording the tests leave open. An empty
// part is found in any string, so pass text that could really be missing.
bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// A text that does not decode is recorded as a failure with the text itself, and the caller goes
// on with a default value. EXPECT is needed here because the ASSERT macros only work in functions
// that return void.
zv::json::Value Parse(const std::string& text) {
  auto v = zv::json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : zv::json::Value();
}

// A null pointer or a value that is not an array gives an empty vector. A report without the
// member therefore fails an EXPECT_TRUE(Has(...)) check instead of crashing the test.
std::vector<std::string> Strings(const zv::json::Value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const zv::json::Value& v : list->as_array()) out.push_back(v.as_string());
  return out;
}

// Compares whole strings, so a path has to be spelled exactly as the report prints it, from the
// root down.
bool Has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Shared by both demo kits, so their copies of the skill have the same bytes and hence the same
// hash. The Cursor test depends on this: change it for one kit only and the uninstall of demo
// would have no co-owned file left to keep.
const char* kSkill = "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n";

// The demo kit, with every kind these runtimes take, and a second kit that
// ships the same skill byte for byte beside a rule of its own.
void WriteKits(const std::string& kits) {
  const std::string k = kits + "/demo";
  // Each path listed here has to match a file written further down. The skill entry is a folder,
  // with its text in SKILL.md.
  WriteFile(k + "/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  agents:\n    - {path: agents/reviewer.md}\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n"
            "  rules:\n    - {path: rules/style.md}\n"
            "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/guard.sh}\n"
            "  mcp_servers:\n    - {name: fs, path: mcp/servers.json}\n");
  WriteFile(k + "/agents/reviewer.md",
            "---\nname: reviewer\ndescription: Reviews changes\n---\nReview the change.\n");
  // Both kits put their skill at skills/hello, so the installed copies also meet at one path and
  // not just in content.
  WriteFile(k + "/skills/hello/SKILL.md", kSkill);
  WriteFile(k + "/rules/style.md", "Be terse.\n");
  // The event is spelled PreToolUse here, but the Cursor test looks it up as preToolUse, the key
  // Cursor's own hooks.json uses. Renaming the event means changing both places.
  WriteFile(k + "/hooks/hooks.json",
            R"({"hooks":{"PreToolUse":[{"matcher":"Bash|Edit","hooks":[{"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh"}]}]}})");
  WriteFile(k + "/hooks/guard.sh", "#!/bin/sh\nexit 0\n");
  // The word fs-server is what the OpenCode tests search for in the project's config, so it must
  // not occur in kUserConfig.
  WriteFile(k + "/mcp/servers.json",
            R"({"mcpServers":{"fs":{"command":"fs-server","args":["--root","."]}}})");
  const std::string o = kits + "/other";
  WriteFile(o + "/kit.yaml",
            "name: other\nversion: \"1.0.0\"\ndescription: other kit\nexports:\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n"
            "  rules:\n    - {path: rules/own.md}\n");
  // The same bytes as demo's skill, which makes this a file with two owners. The rule on the next
  // line gives the kit a file that only it records.
  WriteFile(o + "/skills/hello/SKILL.md", kSkill);
  WriteFile(o + "/rules/own.md", "Other rule.\n");
}

// Builds the arguments of an install that takes its kits from the given folder and never stops to
// ask. The extra arguments go last, for example {"--global"}; without it the install goes into the
// project the run starts in. Where a runtime's home lies is not set here but in the environment of
// the caller's RunOptions.
std::vector<std::string> Install(const std::string& kit, const std::string& target,
                                 const std::string& kits, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"kit", "install", kit, "--target", target, "--local",
                                "--kits-dir", kits, "--yes"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Always asks for JSON, so messages matched in the raw output show their quotes escaped. Without
// "--yes" among the extras the command is a dry run, which ends with exit code 3 instead of 0.
std::vector<std::string> Uninstall(const std::string& kit, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"kit", "uninstall", kit, "--json"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The report's data member.
zv::json::Value Data(const RunResult& r) {
  // A report without data is recorded as a failure along with both output streams, and the caller
  // gets a default value. Lookups on that value then find nothing, so later checks may fail as a
  // consequence of this one.
  zv::json::Value env = Parse(r.out);
  const zv::json::Value* d = env.Get("data");
  EXPECT_NE(d, nullptr) << r.out << r.err;
  return d ? *d : zv::json::Value();
}

// Replaces only the first occurrence, and thereby makes the file differ from the hash recorded at
// install. That is how the tests turn a kit's file or section into one the user edited.
void Edit(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = ReadFile(path);
  const size_t at = text.find(from);
  // The assertion leaves only this helper, not the calling test: when the text is not found, the
  // file stays as it was and the test runs on with a recorded failure.
  ASSERT_NE(at, std::string::npos) << path << ":\n" << text;
  text.replace(at, from.size(), to);
  WriteFile(path, text);
}

TEST(ZvKitUninstallCursor, RemovesOnlyTheKitsOwnFilesAndEntries) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKits(kits);
  const std::string proj = work.Join("proj");
  const std::string cursor = proj + "/.cursor";
  fs::create_directories(proj);
  RunOptions opts;
  opts.cwd = proj;
  // Points the Cursor home away from the project, so everything found under proj/.cursor came
  // there by the project route.
  opts.env["ZOLVANE_CURSOR_HOME"] = work.Join("elsewhere");
  // Demo goes first and other second, so the second install meets the shared skill already in
  // place and records it as well. From then on two sets of records name the one file.
  for (const char* kit : {"demo", "other"}) {
    RunResult r = RunZv(home.home(), Install(kit, "cursor", kits), opts);
    ASSERT_EQ(r.exit_code, 0) << kit << r.err << r.out;
  }
  // The user edits the kit's agent and adds a hook and a server of their own.
  Edit(cursor + "/agents/reviewer.md", "Review the change.", "Review it my way.");
  zv::json::Value hooks = Parse(ReadFile(cursor + "/hooks.json"));
  // The user's entry goes beside the kit's in the same object. Writing the file back in compact
  // form also changes its layout, so the uninstall has to recognise the kit's entry by its
  // content; the bytes of the whole file no longer match what install wrote.
  hooks.as_object().Find("hooks")->as_object().Set("stop", Parse(R"([{"command":"./my-stop.sh"}])"));
  WriteFile(cursor + "/hooks.json", zv::json::Compact(hooks));
  zv::json::Value mcp = Parse(ReadFile(cursor + "/mcp.json"));
  mcp.as_object().Find("mcpServers")->as_object().Set("mine", Parse(R"({"url":"https://mine"})"));
  WriteFile(cursor + "/mcp.json", zv::json::Compact(mcp));
  // Taken before any uninstall, to show later that removing demo leaves the records of other alone
  // byte for byte.
  const auto other_records = zv::testing::TreeContents(proj + "/.zolvane/adapters/cursor/other");

  // A dry run changes nothing.
  const auto before = zv::testing::TreeContents(proj);
  // No "--yes", so this only plans. The whole project is compared, the kit's records included,
  // because a plan that rewrote its own records would spoil the confirmed run after it.
  RunResult dry = RunZv(home.home(), Uninstall("demo"), opts);
  EXPECT_EQ(dry.exit_code, 3) << dry.err << dry.out;
  EXPECT_EQ(zv::testing::TreeContents(proj), before);

  RunResult r = RunZv(home.home(), Uninstall("demo", {"--yes"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  zv::json::Value data = Data(r);
  const std::vector<std::string> removed = Strings(data.Get("removedPaths"));
  const std::vector<std::string> preserved = Strings(data.Get("preservedPaths"));
  // Neither file was edited or is shared, so both must go. Disk and report are checked together: a
  // file deleted but not listed, or listed but not deleted, fails. The rule was shipped as
  // style.md and is installed as style.mdc.
  for (const char* rel : {"/rules/style.mdc", "/hooks/guard.sh"}) {
    EXPECT_FALSE(fs::exists(cursor + rel)) << rel;
    EXPECT_TRUE(Has(removed, cursor + rel)) << rel;
  }
  // Edited: kept. The same skill the other kit records at this content: kept.
  EXPECT_TRUE(Contains(ReadFile(cursor + "/agents/reviewer.md"), "Review it my way."));
  EXPECT_TRUE(Has(preserved, cursor + "/agents/reviewer.md"));
  EXPECT_EQ(ReadFile(cursor + "/skills/hello/SKILL.md"), kSkill);
  EXPECT_TRUE(Has(preserved, cursor + "/skills/hello/SKILL.md"));
  // A rule of the other kit in the same folder as the removed style.mdc: the folder being cleared
  // must not take its neighbours along.
  EXPECT_EQ(ReadFile(cursor + "/rules/own.mdc"), "Other rule.\n");
  // The shared files lose the kit's entries only.
  zv::json::Value hooks_after = Parse(ReadFile(cursor + "/hooks.json"));
  // The whole preToolUse key has to go, not just its list be emptied. The file itself survives
  // because the user's stop hook is still in it; the global test below shows the case where
  // nothing is left.
  EXPECT_EQ(hooks_after.Get("hooks")->Get("preToolUse"), nullptr) << ReadFile(cursor + "/hooks.json");
  ASSERT_NE(hooks_after.Get("hooks")->Get("stop"), nullptr);
  EXPECT_EQ(hooks_after.Get("hooks")->Get("stop")->as_array()[0].GetString("command"), "./my-stop.sh");
  zv::json::Value mcp_after = Parse(ReadFile(cursor + "/mcp.json"));
  EXPECT_EQ(mcp_after.Get("mcpServers")->Get("fs"), nullptr);
  EXPECT_EQ(mcp_after.Get("mcpServers")->Get("mine")->GetString("url"), "https://mine");
  // The kit's records are gone, the other kit's untouched.
  EXPECT_FALSE(fs::exists(proj + "/.zolvane/adapters/cursor/demo"));
  EXPECT_EQ(zv::testing::TreeContents(proj + "/.zolvane/adapters/cursor/other"), other_records);

  // The other kit goes too; mcp.json, which Cursor reads, stays.
  RunResult second = RunZv(home.home(), Uninstall("other", {"--yes"}), opts);
  ASSERT_EQ(second.exit_code, 0) << second.err << second.out;
  // Now no record holds the shared skill any more, so the file goes this time, together with its
  // folder.
  EXPECT_FALSE(fs::exists(cursor + "/skills/hello"));
  EXPECT_FALSE(fs::exists(cursor + "/rules/own.mdc"));
  EXPECT_TRUE(fs::exists(cursor + "/mcp.json"));
  // The edited agent outlives the second run too: the records that named it went with demo, and
  // other never owned it.
  EXPECT_TRUE(Contains(ReadFile(cursor + "/agents/reviewer.md"), "Review it my way."));
}

TEST(ZvKitUninstallCursor, GlobalInstallLeavesAnEmptyMCPFileAndRefusesALinkedFolder) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKits(kits);
  const std::string cursor_home = work.Join("cursor-home");
  // ZOLVANE_CURSOR_HOME names the parent folder; the runtime's files lie in .cursor below it.
  const std::string cursor = cursor_home + "/.cursor";
  RunOptions opts;
  opts.cwd = work.path();
  opts.env["ZOLVANE_CURSOR_HOME"] = cursor_home;
  ASSERT_EQ(RunZv(home.home(), Install("demo", "cursor", kits, {"--global"}), opts).exit_code, 0);

  // A rules folder that became a link to a copy stops the plan: nothing
  // is removed through a link.
  fs::rename(cursor + "/rules", work.Join("rules-copy"));
  fs::create_directory_symlink(work.Join("rules-copy"), cursor + "/rules");
  // Taken after the folder was swapped for the link, so the comparison below covers the link, the
  // moved copy and every file of the kit. A refusal that came after the first deletion would show.
  const auto before = zv::testing::TreeContents(work.path());
  RunResult refused = RunZv(home.home(), Uninstall("demo", {"--global", "--yes"}), opts);
  EXPECT_EQ(refused.exit_code, 1) << refused.err << refused.out;
  EXPECT_TRUE(Contains(refused.out + refused.err, "kit uninstall: unsafe external native path"))
      << refused.out << refused.err;
  EXPECT_TRUE(Contains(refused.out + refused.err, cursor + "/rules")) << refused.err;
  EXPECT_EQ(zv::testing::TreeContents(work.path()), before);
  // Removing a symbolic link takes away the link and not its target, so the renamed copy can move
  // back and the kit's files are again where the records say.
  fs::remove(cursor + "/rules");
  fs::rename(work.Join("rules-copy"), cursor + "/rules");

  RunResult r = RunZv(home.home(), Uninstall("demo", {"--global", "--yes"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The kit's server was the only entry, so mcpServers goes with it and an empty object remains.
  // The file is kept, unlike hooks.json below, which is deleted in the same situation.
  EXPECT_EQ(ReadFile(cursor + "/mcp.json"), "{}\n");
  // hooks.json held nothing but the kit's entry and its version.
  EXPECT_FALSE(fs::exists(cursor + "/hooks.json"));
  // The kit's folders go with their files; Cursor's own folders stay.
  EXPECT_FALSE(fs::exists(cursor + "/skills/hello"));
  // fs::is_empty throws for a missing folder, so this line also demands that rules still exists.
  EXPECT_TRUE(fs::is_empty(cursor + "/rules"));
  // A global install keeps its records under the Zolvane home, where a project install keeps them
  // in the project's own .zolvane folder.
  EXPECT_FALSE(fs::exists(home.zolvane_home() + "/adapters/cursor/demo"));
}

// Holds comments at two depths and a server of the user's own. Parsing the file and printing it
// again as plain JSON would lose the comments, so their survival shows that only the kit's part of
// the text is touched.
const char* kUserConfig =
    "// the user's own settings\n{\n  \"$schema\": \"https://opencode.ai/config.json\",\n"
    "  \"mcp\": {\n    // theirs\n    \"mine\": {\"type\": \"remote\", \"url\": \"https://mine.example\"}\n"
    "  }\n}\n";

TEST(ZvKitUninstallOpenCode, TakesOutTheSectionAndServersAndOpenCodeNoLongerLoadsTheKit) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKits(kits);
  const std::string proj = work.Join("proj");
  const std::string mine = "# My project\n\nMy own words.\n";
  WriteFile(proj + "/AGENTS.md", mine);
  WriteFile(proj + "/opencode.jsonc", kUserConfig);
  RunOptions opts;
  opts.cwd = proj;
  opts.env["ZOLVANE_OPENCODE_HOME"] = work.Join("elsewhere");
  opts.env["ZOLVANE_OPENCODE_MAJOR"] = "1";
  ASSERT_EQ(RunZv(home.home(), Install("demo", "opencode", kits), opts).exit_code, 0);
  // These two assertions make the later absence checks mean something: had install written neither
  // the section nor the server, the test would stop here and not pass for the wrong reason.
  ASSERT_TRUE(Contains(ReadFile(proj + "/AGENTS.md"), "Be terse."));
  ASSERT_TRUE(Contains(ReadFile(proj + "/opencode.jsonc"), "fs-server"));

  RunResult r = RunZv(home.home(), Uninstall("demo", {"--yes"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string agents = ReadFile(proj + "/AGENTS.md");
  // rfind with position 0 can match only at the very start, so this asks whether the file still
  // begins with the user's text. What may follow, such as a blank line, is left open. The OMP
  // tests below use the same form.
  EXPECT_EQ(agents.rfind(mine, 0), 0u) << agents;
  EXPECT_FALSE(Contains(agents, "ZOLVANE-OPENCODE")) << agents;
  EXPECT_FALSE(Contains(agents, "Be terse.")) << agents;
  const std::string config = ReadFile(proj + "/opencode.jsonc");
  EXPECT_EQ(config.rfind("// the user's own settings\n{\n", 0), 0u) << config;
  EXPECT_TRUE(Contains(config, "// theirs")) << config;
  EXPECT_TRUE(Contains(config, "https://mine.example")) << config;
  EXPECT_FALSE(Contains(config, "fs-server")) << config;
  EXPECT_FALSE(fs::exists(proj + "/.opencode/agents/reviewer.md"));
  // Asks for the folder, not just SKILL.md, so an empty folder left behind fails.
  EXPECT_FALSE(fs::exists(proj + "/.opencode/skills/hello"));
  EXPECT_FALSE(fs::exists(proj + "/.zolvane/adapters/opencode/demo"));

  // From here on the real program is asked. Everything checked on disk has already run, so without
  // OpenCode only the loading checks are skipped.
  const std::string program = zv::testing::OpenCodeProgram();
  if (program.empty()) GTEST_SKIP() << "the pinned OpenCode is not installed";
  // A home of its own inside the temporary folder, so an agent, server or skill set up for the
  // person running the tests cannot appear in the program's answers.
  const std::string oc_home = work.Join("oc-home");
  auto loaded = zv::json::Decode(
      zv::testing::RunOpenCode(program, oc_home, proj, {"debug", "config"}));
  ASSERT_TRUE(loaded.ok());
  const zv::json::Value* agent = loaded->Get("agent");
  // With its only agent gone the config may lack the agent member altogether or hold it without
  // reviewer; both mean that the kit's agent is not loaded.
  EXPECT_TRUE(agent == nullptr || agent->Get("reviewer") == nullptr);
  const zv::json::Value* servers = loaded->Get("mcp");
  // The user's server keeps this member present. Finding it also shows that OpenCode can still
  // read the file after the kit's entry was cut out of it.
  ASSERT_NE(servers, nullptr);
  EXPECT_EQ(servers->Get("fs"), nullptr);
  EXPECT_NE(servers->Get("mine"), nullptr);
  auto skills = zv::json::Decode(
      zv::testing::RunOpenCode(program, oc_home, proj, {"debug", "skill"}));
  ASSERT_TRUE(skills.ok());
  for (const zv::json::Value& s : skills->as_array()) EXPECT_NE(s.GetString("name"), "hello");
}

// A section the user changed stays with the record that names it; once the
// user took the lines out, the same command finishes the uninstall.
TEST(ZvKitUninstallOpenCode, AnEditedSectionStaysWithItsRecordUntilTheUserRemovesIt) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKits(kits);
  const std::string proj = work.Join("proj");
  WriteFile(proj + "/AGENTS.md", "# Mine\n");
  RunOptions opts;
  opts.cwd = proj;
  opts.env["ZOLVANE_OPENCODE_HOME"] = work.Join("elsewhere");
  opts.env["ZOLVANE_OPENCODE_MAJOR"] = "1";
  ASSERT_EQ(RunZv(home.home(), Install("demo", "opencode", kits), opts).exit_code, 0);
  // The edit falls between the kit's markers, so the section is still found but no longer has the
  // recorded content. An edit outside the markers would leave the section removable.
  Edit(proj + "/AGENTS.md", "Be terse.", "Be terse, and kind.");
  const std::string edited = ReadFile(proj + "/AGENTS.md");
  const std::string records = proj + "/.zolvane/adapters/opencode/demo";

  RunResult r = RunZv(home.home(), Uninstall("demo", {"--yes"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(ReadFile(proj + "/AGENTS.md"), edited);
  // Matched in the raw JSON output, where a quote inside a message is printed as a backslash and a
  // quote; hence the three backslashes before each quote in the literal.
  EXPECT_TRUE(Contains(r.out, "kit uninstall: opencode AGENTS.md section in \\\"" + proj +
                                  "/AGENTS.md\\\" was modified after install; preserved with its "
                                  "ownership index"))
      << r.out;
  // Only the section is held back. The run still ends with 0 and removes the agent and the server,
  // while the index stays as the one record of who owns the section.
  EXPECT_TRUE(fs::exists(records + "/opencode-ownership.json"));
  EXPECT_FALSE(fs::exists(proj + "/.opencode/agents/reviewer.md"));
  EXPECT_FALSE(Contains(ReadFile(proj + "/opencode.json"), "fs-server"));

  // The user takes the section out by hand and runs the command again.
  std::string text = edited;
  const size_t start = text.find("<!-- ZOLVANE-OPENCODE:START:demo -->");
  // The end marker includes its line break so that the erase takes the last line whole. It is 35
  // characters long: with the start marker at 8 and the end marker at 60, 60 + 35 - 8 = 87
  // characters go, positions 8 to 94.
  const std::string end_line = "<!-- ZOLVANE-OPENCODE:END:demo -->\n";
  const size_t end = text.find(end_line);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  text.erase(start, end + end_line.size() - start);
  WriteFile(proj + "/AGENTS.md", text);
  RunResult again = RunZv(home.home(), Uninstall("demo", {"--yes"}), opts);
  ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
  // With no section left to account for, the index is no longer needed, and the whole records
  // folder goes without a further change to AGENTS.md.
  EXPECT_FALSE(fs::exists(records));
  EXPECT_EQ(ReadFile(proj + "/AGENTS.md"), text);
}

// An AGENTS.md the user turned into a link after install is never written
// through: the section stays in the link's target, with the index, and the
// warning says how to finish.
TEST(ZvKitUninstallOpenCode, ALinkedAgentsFileKeepsTheSectionAndSaysHowToFinish) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKits(kits);
  const std::string proj = work.Join("proj");
  fs::create_directories(proj);
  RunOptions opts;
  opts.cwd = proj;
  opts.env["ZOLVANE_OPENCODE_HOME"] = work.Join("elsewhere");
  opts.env["ZOLVANE_OPENCODE_MAJOR"] = "1";
  ASSERT_EQ(RunZv(home.home(), Install("demo", "opencode", kits), opts).exit_code, 0);
  // The project had no AGENTS.md before install, so the file moved here is the one install made.
  // Moving it and linking back keeps the same bytes readable under the old path, and only the link
  // tells the two situations apart.
  const std::string shared = work.Join("notes/AGENTS.md");
  fs::create_directories(work.Join("notes"));
  fs::rename(proj + "/AGENTS.md", shared);
  fs::create_symlink(shared, proj + "/AGENTS.md");
  const std::string held = ReadFile(shared);

  RunResult r = RunZv(home.home(), Uninstall("demo", {"--yes"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(ReadFile(shared), held);
  EXPECT_TRUE(fs::is_symlink(proj + "/AGENTS.md"));
  EXPECT_TRUE(Contains(r.out, "kit uninstall: opencode AGENTS.md " + proj +
                                  "/AGENTS.md is a symbolic link (to " + shared + ")"))
      << r.out;
  // The hint names both marker lines literally. Since this is matched in raw JSON, the angle
  // brackets must be printed as they are and not as escapes.
  EXPECT_TRUE(Contains(r.out, "delete the lines from <!-- ZOLVANE-OPENCODE:START:demo --> through "
                              "<!-- ZOLVANE-OPENCODE:END:demo -->"))
      << r.out;
  EXPECT_TRUE(fs::exists(proj + "/.zolvane/adapters/opencode/demo/opencode-ownership.json"));
  EXPECT_FALSE(fs::exists(proj + "/.opencode/agents/reviewer.md"));
}

TEST(ZvKitUninstallOMP, TakesOutOnlyTheKitsSectionAndKeepsAnEditedOne) {
  // Home and temporary folder are created inside the loop, so the edited case starts from nothing
  // the unchanged case left.
  for (bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "edited section" : "unchanged section");
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    WriteKits(kits);
    const std::string proj = work.Join("proj");
    // A section written by hand with no installed kit behind it. The uninstall of demo has to go
    // by the kit name in the markers and leave this one, although it is of the same runtime.
    const std::string other =
        "<!-- ZOLVANE-OMP:START:other -->\nOther kit.\n<!-- ZOLVANE-OMP:END:other -->\n";
    const std::string mine = "# My project\n\nMy own words.\n\n";
    WriteFile(proj + "/AGENTS.md", mine + other);
    RunOptions opts;
    opts.cwd = proj;
    opts.env["ZOLVANE_OMP_HOME"] = work.Join("unused");
    ASSERT_EQ(RunZv(home.home(), Install("demo", "omp", kits), opts).exit_code, 0);
    if (edit) Edit(proj + "/AGENTS.md", "Be terse.", "Be verbose.");
    // Read after the optional edit, so in the edited case this is the user's version, which must
    // come through unchanged.
    const std::string installed = ReadFile(proj + "/AGENTS.md");
    const std::string records = proj + "/.zolvane/adapters/omp/demo";

    RunResult r = RunZv(home.home(), Uninstall("demo", {"--yes"}), opts);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    // The kit's own files go in both cases; a changed section holds back only itself and its
    // index.
    EXPECT_FALSE(fs::exists(proj + "/.omp/skills/hello/SKILL.md"));
    EXPECT_FALSE(fs::exists(proj + "/.omp/agents/reviewer.md"));
    if (edit) {
      EXPECT_EQ(ReadFile(proj + "/AGENTS.md"), installed);
      EXPECT_TRUE(Contains(r.out, "kit uninstall: omp AGENTS.md section in \\\"" + proj +
                                      "/AGENTS.md\\\" was modified after install"))
          << r.out;
      EXPECT_TRUE(fs::exists(records + "/omp-ownership.json"));
    } else {
      const std::string text = ReadFile(proj + "/AGENTS.md");
      EXPECT_EQ(text.rfind(mine + other, 0), 0u) << text;
      EXPECT_FALSE(Contains(text, "ZOLVANE-OMP:START:demo")) << text;
      EXPECT_FALSE(fs::exists(records));
    }
  }
}

// A lifecycle folder an earlier run left with nothing but the OMP index
// (the only record of a section the user had changed): once the section is
// the kit's again, the next run takes it out and the index with it; while
// a file the index claims is still the kit's, the run warns and keeps all.
TEST(ZvKitUninstallOMP, AFolderHoldingOnlyTheKeptIndexIsFinishedByALaterRun) {
  for (bool live_agent : {false, true}) {
    SCOPED_TRACE(live_agent ? "a claimed agent still the kit's" : "every claimed file gone");
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    WriteKits(kits);
    const std::string proj = work.Join("proj");
    const std::string mine = "# My project\n\nMy own words.\n";
    WriteFile(proj + "/AGENTS.md", mine);
    RunOptions opts;
    opts.cwd = proj;
    opts.env["ZOLVANE_OMP_HOME"] = work.Join("unused");
    ASSERT_EQ(RunZv(home.home(), Install("demo", "omp", kits), opts).exit_code, 0);
    const std::string installed = ReadFile(proj + "/AGENTS.md");
    // The installed bytes of the agent, kept because the first uninstall deletes the file and the
    // live case needs it back with the recorded hash.
    const std::string agent = ReadFile(proj + "/.omp/agents/reviewer.md");
    // Forces the first run to keep the index; with an unchanged section it would remove the
    // records folder and leave nothing to test.
    Edit(proj + "/AGENTS.md", "Be terse.", "Be verbose.");
    const std::string records = proj + "/.zolvane/adapters/omp/demo";
    RunResult first = RunZv(home.home(), Uninstall("demo", {"--yes"}), opts);
    ASSERT_EQ(first.exit_code, 0) << first.err << first.out;
    ASSERT_TRUE(fs::exists(records + "/omp-ownership.json"));
    // What an earlier version left: the index alone.
    for (const auto& e : fs::directory_iterator(records))
      if (e.path().filename() != "omp-ownership.json") fs::remove_all(e.path());
    // The user puts the kit's section back as it was installed.
    WriteFile(proj + "/AGENTS.md", installed);
    if (live_agent) WriteFile(proj + "/.omp/agents/reviewer.md", agent);

    RunResult r = RunZv(home.home(), Uninstall("demo", {"--yes"}), opts);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    if (live_agent) {
      // The section is removable by its hash here, yet it stays: taking it out together with the
      // index would leave the agent without any record that it belongs to the kit.
      EXPECT_EQ(ReadFile(proj + "/AGENTS.md"), installed);
      EXPECT_TRUE(fs::exists(records + "/omp-ownership.json"));
      EXPECT_EQ(ReadFile(proj + "/.omp/agents/reviewer.md"), agent);
      EXPECT_TRUE(Contains(r.out + r.err, "because the index still owns " + proj +
                                              "/.omp/agents/reviewer.md"))
          << r.out << r.err;
    } else {
      const std::string text = ReadFile(proj + "/AGENTS.md");
      EXPECT_EQ(text.rfind(mine, 0), 0u) << text;
      EXPECT_FALSE(Contains(text, "ZOLVANE-OMP:START:demo")) << text;
      EXPECT_FALSE(fs::exists(records)) << r.out << r.err;
    }
  }
}

// OMP never writes through a link: an AGENTS.md the user linked after
// install refuses the whole plan, and nothing changes.
TEST(ZvKitUninstallOMP, ALinkedAgentsFileRefusesThePlan) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKits(kits);
  const std::string proj = work.Join("proj");
  WriteFile(proj + "/AGENTS.md", "# Mine\n");
  RunOptions opts;
  opts.cwd = proj;
  opts.env["ZOLVANE_OMP_HOME"] = work.Join("unused");
  ASSERT_EQ(RunZv(home.home(), Install("demo", "omp", kits), opts).exit_code, 0);
  fs::create_directories(work.Join("notes"));
  fs::rename(proj + "/AGENTS.md", work.Join("notes/AGENTS.md"));
  fs::create_symlink(work.Join("notes/AGENTS.md"), proj + "/AGENTS.md");
  // Covers both the project and the notes folder, so neither the link nor the file it leads to may
  // change. The OpenCode test above expects a warning and exit 0 for the same situation; here it
  // is an error.
  const auto before = zv::testing::TreeContents(work.path());

  RunResult r = RunZv(home.home(), Uninstall("demo", {"--yes"}), opts);
  EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
  EXPECT_TRUE(Contains(r.out + r.err, "kit uninstall: plan omp AGENTS.md strip: omp: AGENTS.md"))
      << r.out << r.err;
  EXPECT_TRUE(Contains(r.out + r.err, "is not a regular file")) << r.out << r.err;
  EXPECT_EQ(zv::testing::TreeContents(work.path()), before);
}

// One AGENTS.md holds the kit's OpenCode and OMP sections; the one run
// takes both out, each planned from the same bytes, and the user's text
// stays.
TEST(ZvKitUninstallOMP, OneRunTakesTheKitsSectionsOfTwoRuntimesOutOfOneFile) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKits(kits);
  const std::string proj = work.Join("proj");
  const std::string mine = "# My project\n\nMy own words.\n";
  WriteFile(proj + "/AGENTS.md", mine);
  RunOptions opts;
  opts.cwd = proj;
  opts.env["ZOLVANE_OMP_HOME"] = work.Join("unused");
  opts.env["ZOLVANE_OPENCODE_HOME"] = work.Join("elsewhere");
  opts.env["ZOLVANE_OPENCODE_MAJOR"] = "1";
  // Both runtimes write a section of their own into one file, and each install adds its own set of
  // records.
  for (const char* target : {"opencode", "omp"})
    ASSERT_EQ(RunZv(home.home(), Install("demo", target, kits), opts).exit_code, 0) << target;
  const std::string both = ReadFile(proj + "/AGENTS.md");
  // Both markers must be there before the run. If each removal were written out on its own from
  // the same starting bytes, the later write would bring the other section back; that is the
  // mistake this test would catch.
  ASSERT_TRUE(Contains(both, "ZOLVANE-OPENCODE:START:demo")) << both;
  ASSERT_TRUE(Contains(both, "ZOLVANE-OMP:START:demo")) << both;

  RunResult r = RunZv(home.home(), Uninstall("demo", {"--yes"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string text = ReadFile(proj + "/AGENTS.md");
  EXPECT_EQ(text.rfind(mine, 0), 0u) << text;
  // The prefix is common to the start and end markers of both runtimes, so one check covers all
  // four lines.
  EXPECT_FALSE(Contains(text, "ZOLVANE-")) << text;
  EXPECT_FALSE(Contains(text, "Be terse.")) << text;
  EXPECT_FALSE(fs::exists(proj + "/.zolvane/adapters/opencode/demo"));
  EXPECT_FALSE(fs::exists(proj + "/.zolvane/adapters/omp/demo"));
}

TEST(ZvKitUninstallDSH, TheRulesBlockGoesAndTheUsersBytesStayExactly) {
  for (bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "edited block" : "unchanged block");
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    WriteKits(kits);
    const std::string dsh_home = work.Join("dsh");
    // The line ends are CR LF on purpose: a run that read the file as lines and wrote them back
    // with LF would fail the comparison at the end.
    const std::string before = "# My notes\r\nKeep these words.\r\n";
    WriteFile(dsh_home + "/AGENTS.md", before);
    RunOptions opts;
    opts.cwd = work.path();
    // DSH_HOME is the runtime's folder itself, with AGENTS.md and skills directly in it, unlike
    // the Cursor home, which has .cursor in between.
    opts.env["DSH_HOME"] = dsh_home;
    ASSERT_EQ(RunZv(home.home(), Install("demo", "dsh", kits, {"--global"}), opts).exit_code, 0);
    ASSERT_TRUE(Contains(ReadFile(dsh_home + "/AGENTS.md"), "zv-managed-rules-demo-start"));
    if (edit) Edit(dsh_home + "/AGENTS.md", "Be terse.", "Be chatty.");
    const std::string installed = ReadFile(dsh_home + "/AGENTS.md");
    const std::string records = home.zolvane_home() + "/adapters/dsh/demo";

    RunResult r = RunZv(home.home(), Uninstall("demo", {"--global", "--yes"}), opts);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_FALSE(fs::exists(dsh_home + "/skills/hello/SKILL.md"));
    if (edit) {
      EXPECT_EQ(ReadFile(dsh_home + "/AGENTS.md"), installed);
      EXPECT_TRUE(Contains(r.out, "dsh: rules block modified; preserved")) << r.out;
      EXPECT_TRUE(fs::exists(records + "/dsh-ownership.json"));
    } else {
      // The whole file must equal the user's text, which is stricter than the prefix check of the
      // other runtimes: whatever install put between the text and its block has to go as well.
      EXPECT_EQ(ReadFile(dsh_home + "/AGENTS.md"), before);
      EXPECT_FALSE(fs::exists(records));
    }
  }
}

}  // namespace
