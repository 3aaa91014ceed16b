/*
 * Tests how hook registrations are listed, and how one is switched off and on again, against a
 * real settings.json in a throwaway home. ListHooks merges three sources, which are the harness
 * settings, the hook manifests of the kits and the saved restore recipes, and joins them by
 * identity key. MutateHookRegistration takes such a key together with the fingerprint of the
 * settings the caller last saw; switching off saves a recipe and a backup, and switching on uses
 * the recipe up. The tests therefore list first, pass the fingerprint on, and compare the files on
 * disk afterwards.
 */
#include "core/browsers/hooks.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "install/harnessconfig/hooks.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::browsers {
namespace {

const ctx::Context kBg = ctx::Context::Background();

// Gathers what is logged so that a test can search it or require it to be empty. Write appends, so
// several calls build up one text, and the empty Error it returns reports success.
class StringLog : public io::Writer {
 public:
  Error Write(std::string_view s) override {
    text += s;
    return {};
  }
  std::string text;
};

// A private user home whose product home is the default one, so Claude
// Code's settings are read; the harness and plugin variables are unset.
struct Home {
  // Each path below is built from one declared above it, ending with settings, so the order of
  // these members matters.
  testing::ScopedHome home;
  testing::ScopedEnv env;
  std::string user = home.home();
  std::string zv = home.zolvane_home();
  std::string kits = user + "/kits";
  std::string claude = user + "/.claude";
  std::string settings = claude + "/settings.json";
  Home() {
    for (const char* v : {"CODEX_HOME", "ZOLVANE_CLAUDE_HOME", "ZOLVANE_PLUGIN_DIR"}) env.Unset(v);
  }
  void Write(const std::string& rel, const std::string& text) const {
    testing::WriteFile(user + "/" + rel, text);
  }
};

// settings.json: a plugin-owned hook (written with the plugin-root variable
// and other letter case than the file), a harness-home hook whose kit comes
// from a kit's declared path, a custom script, an entry with no script
// (twice: identical entries are one row) and a second event.
constexpr const char* kSettings = R"({
  "theme": "dark",
  "hooks": {
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [
        {"type": "command", "command": "node", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/Pre-Commit-Guard.cjs"]},
        {"type": "command", "command": "/opt/tools/my-check.cjs"},
        {"type": "command", "command": "echo <done> & more"},
        {"type": "command", "command": "echo <done> & more"},
        "not an entry"
      ]},
      {"matcher": 7, "hooks": "not a list"}
    ],
    "SessionStart": [
      {"hooks": [{"type": "command", "command": "node", "args": ["--quiet", "~/.claude/hooks/session-log.cjs"]}]}
    ]
  }
})";

void WriteFixture(const Home& h) {
  h.Write(".claude/settings.json", kSettings);
  // The file name is in lower case while the settings say Pre-Commit-Guard.cjs, so ownership has
  // to be matched on the normalised script. The kit torvik comes from the plugin folder's name
  // after zv-.
  h.Write(".claude/plugins/zv-torvik/hooks/pre-commit-guard.cjs", "// guard");
  // Shares its name with the custom script in /opt/tools. The plugin folder lacks the zv- prefix,
  // so this must not turn the custom hook into a kit's.
  h.Write(".claude/plugins/other/hooks/my-check.cjs", "// not a kit plugin");
  // This folder does not name a kit, so the kit has to be found through velcana's declared path
  // hooks/Session-Log.cjs.
  h.Write(".claude/hooks/session-log.cjs", "// log");
  h.Write("kits/velcana/kit.yaml",
          "name: velcana\nversion: 1.0.0\ndescription: v\nexports:\n  hooks:\n"
          "    - {name: session-log, path: hooks/Session-Log.cjs}\n"
          "    - {name: manifest, path: hooks/hooks.json}\n");
  // The manifest repeats the guard's registration (it adds nothing) and
  // declares one hook that is not registered.
  h.Write("kits/velcana/hooks/hooks.json", R"({"hooks": {
    "PreToolUse": [{"matcher": "Bash", "hooks": [
      {"command": "node", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/Pre-Commit-Guard.cjs"]}]}],
    "Stop": [{"hooks": [{"command": "node", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/stop-notes.cjs"]}]}]
  }})");
  // Unlike the agent and command listings, the hook listing passes over a broken kit silently:
  // RowsOfEveryKind has this kit in place and expects an empty log.
  h.Write("kits/broken/kit.yaml", "name: [unclosed\n");
}

std::string Key(std::string_view event, std::string_view matcher, std::string_view identity) {
  return harnessconfig::ClaudeHookIdentityKey(event, matcher, identity);
}

// Returns null when no row has the key. The pointer refers into rows and is lost once that vector
// is assigned again or destroyed.
const HookSummary* ByKey(const std::vector<HookSummary>& rows, const std::string& key) {
  for (const HookSummary& r : rows)
    if (r.IdentityKey == key) return &r;
  return nullptr;
}

// The identity keeps command and args as written in the settings, with the variable unexpanded and
// the letter case intact, and leaves out the type member. It must stay above kGuardKey, which is
// computed from it while the globals of this source file are initialised in order.
const std::string kGuardIdentity =
    R"({"command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/Pre-Commit-Guard.cjs"]})";
const std::string kGuardKey = Key("PreToolUse", "Bash", kGuardIdentity);
const std::string kCustomKey = Key("PreToolUse", "Bash", R"({"command":"/opt/tools/my-check.cjs"})");

// The result starts at the first hooks folder, so a/hooks/b/hooks/c.cjs gives hooks/b/hooks/c.cjs;
// a path without one is kept whole, as scripts/run.cjs is. Spaces and nested quotes come off,
// backslashes turn into slashes, and dot-dot and double slashes are resolved. Lower-casing reaches
// beyond ASCII, as the Ä shows.
TEST(HookBrowserHelpers, NormalizeHookScript) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"${CLAUDE_PLUGIN_ROOT}/hooks/Pre-Commit-Guard.cjs", "hooks/pre-commit-guard.cjs"},
      {"  \"'/home/u/.claude/hooks/sub/../X.CJS'\"  ", "hooks/x.cjs"},
      {"C:\\Users\\u\\.claude\\hooks\\Guard.cjs", "hooks/guard.cjs"},
      {"a/hooks/b/hooks/c.cjs", "hooks/b/hooks/c.cjs"},
      {"scripts//Run.cjs", "scripts/run.cjs"},
      {"hooks/Ärger.cjs", "hooks/ärger.cjs"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeHookScript(c.in), c.want) << c.in;
}

// The script is the first word that ends in .cjs, in any letter case, with the command looked at
// before the arguments. Numbers, a command that is no string and args that are no list are passed
// over, and run.cjs.bak does not count. A command line is split as a shell would do it, so
// neighbouring quoted pieces join into one word and an escaped space stays inside it.
TEST(HookBrowserHelpers, PrimaryScriptAndDisplayName) {
  struct Case {
    std::string entry, script, name;
  } cases[] = {
      {R"({"command":"node","args":[3,"--x","a/Guard.CJS","b.cjs"]})", "a/Guard.CJS", "Guard"},
      {R"({"command":"hooks\\win.cjs","args":["x.js"]})", "hooks\\win.cjs", "win"},
      {R"({"command":"run.cjs.bak"})", "", ""},
      {R"({"command":"bin/.cjs"})", "bin/.cjs", ""},
      {R"({"command":7,"args":"a.cjs"})", "", ""},
      // Whole command lines as zv writes them into settings.json.
      {R"({"command":"'node' '/h/.claude/hooks/Guard.cjs'"})", "/h/.claude/hooks/Guard.cjs", "Guard"},
      {R"({"command":"node \"$CLAUDE_PROJECT_DIR\"'/hooks/Two Words.cjs' --x"})",
       "$CLAUDE_PROJECT_DIR/hooks/Two Words.cjs", "Two Words"},
      {R"({"command":"node hooks/a\\ b.cjs"})", "hooks/a b.cjs", "a b"},
      {R"({"command":"'node' 'x.js' 'y.cjs.txt'"})", "", ""},
  };
  for (const Case& c : cases) {
    json::Value entry = *json::Decode(c.entry);
    std::string script = PrimaryScriptFromEntry(entry);
    EXPECT_EQ(script, c.script) << c.entry;
    std::string identity = harnessconfig::ClaudeHookEntryIdentity(entry);
    // With no script, the name falls back to the first eight hex digits of the identity's SHA-256.
    // For bin/.cjs there is a script, so the expected name is the empty text left after cutting
    // the extension, not a hash.
    std::string want =
        c.script.empty() ? digest::Sha256Hex(identity).substr(0, 8) : c.name;
    EXPECT_EQ(HookDisplayName(script, identity), want) << c.entry;
  }
  // A path with no file name in it is shown as it is.
  EXPECT_EQ(HookDisplayName(".", "{}"), ".");
}

// The identity the browser forms is the one harnessconfig stores, byte for
// byte, with the escapes a recipe lookup depends on.
TEST(HookBrowserHelpers, EntryIdentityEscapes) {
  json::Object entry{{"command", std::string("a<b>&c\xe2\x80\xa8\xe2\x80\xa9")},
                     {"args", json::Array{json::Value(std::string("x\xff")), json::Value(1)}},
                     {"timeout", 5}};
  EXPECT_EQ(harnessconfig::ClaudeHookEntryIdentity(json::Value(entry)),
            R"({"command":"a\u003cb\u003e\u0026c\u2028\u2029","args":["x\ufffd"]})");
}

TEST(HookBrowser, NothingToListIsEmpty) {
  Home h;
  StringLog log;
  Result<std::vector<HookSummary>> rows = ListHooks(kBg, "", h.zv, {&log});
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  // A home with no settings.json is an ordinary state and must not produce a log line.
  EXPECT_EQ(log.text, "");
}

TEST(HookBrowser, RowsOfEveryKind) {
  Home h;
  WriteFixture(h);
  // A hook switched off in Codex earlier: shown, never mutable.
  harnessconfig::RestoreRecipe codex;
  codex.IdentityKey = "codex|Stop||{\"command\":\"notify.cjs\"}";
  codex.Harness = "codex";
  codex.Event = "Stop";
  codex.EntryIdentity = R"({"command":"notify.cjs"})";
  codex.ScriptPath = "notify.cjs";
  codex.Kit = "torvik";
  codex.Entry = json::Value(json::Object{{"command", "notify.cjs"}});
  // The recipe is the sole trace of this hook, since nothing in the fixture registers or declares
  // it, so its row below can come from nowhere else.
  ASSERT_TRUE(harnessconfig::SaveRestoreRecipe(h.zv, codex).ok());

  StringLog log;
  Result<std::vector<HookSummary>> got = ListHooks(kBg, h.kits, h.zv, {&log});
  ASSERT_TRUE(got.ok());
  const std::vector<HookSummary>& rows = *got;
  // The fingerprint covers the full text of the settings file, so rows read from the same file
  // share it and an edit anywhere in the file changes it.
  const std::string fp = digest::Sha256Hex(kSettings);

  const HookSummary* guard = ByKey(rows, kGuardKey);
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(guard->ID, kGuardKey);
  EXPECT_EQ(guard->Name, "Pre-Commit-Guard");
  EXPECT_EQ(guard->Matcher, "Bash");
  EXPECT_EQ(guard->Harness, "claude-code");
  EXPECT_EQ(guard->Runtime, "claude-code");
  EXPECT_EQ(guard->Source, "kit");
  EXPECT_EQ(guard->Origin, "installed");
  EXPECT_EQ(guard->Kit, "torvik");
  EXPECT_EQ(guard->Status, "registered");
  // Mutable because its script belongs to a kit's plugin; the custom hook in the same file is
  // read-only.
  EXPECT_TRUE(guard->Mutable);
  EXPECT_EQ(guard->ReadOnlyReason, "");
  EXPECT_EQ(guard->SettingsPath, h.settings);
  EXPECT_EQ(guard->Fingerprint, fp);
  EXPECT_EQ(guard->EntryIdentity, kGuardIdentity);

  // Owned through the harness home's hooks folder; its kit is the one
  // whose declared path ends in the file's name, in any case.
  const HookSummary* log_hook = ByKey(
      rows, Key("SessionStart", "",
                R"({"command":"node","args":["--quiet","~/.claude/hooks/session-log.cjs"]})"));
  // Stops here on null, before the fields are read. The matcher in the key is empty because the
  // SessionStart entry has none.
  ASSERT_NE(log_hook, nullptr);
  EXPECT_EQ(log_hook->Source, "kit");
  EXPECT_EQ(log_hook->Kit, "velcana");
  EXPECT_TRUE(log_hook->Mutable);

  const HookSummary* custom = ByKey(rows, kCustomKey);
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->Source, "user");
  EXPECT_EQ(custom->Origin, "user");
  EXPECT_FALSE(custom->Mutable);
  EXPECT_EQ(custom->ReadOnlyReason, "custom hook — harness registration is read-only");
  EXPECT_EQ(custom->Kit, "");

  // The key holds the escaped form of the brackets and the ampersand; building it from the plain
  // text would find no row.
  const std::string echo_identity = R"({"command":"echo \u003cdone\u003e \u0026 more"})";
  const HookSummary* echo = ByKey(rows, Key("PreToolUse", "Bash", echo_identity));
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->Source, "unknown");
  EXPECT_EQ(echo->Origin, "user");
  EXPECT_EQ(echo->ReadOnlyReason, "ambiguous hook script path");
  // There is no .cjs word in the command, so the name is the short hash of the identity.
  EXPECT_EQ(echo->Name, digest::Sha256Hex(echo_identity).substr(0, 8));

  // Comes from velcana's manifest alone. It stands in no settings file, which is why path and
  // fingerprint are empty and the status is unknown.
  const HookSummary* stop = ByKey(
      rows, Key("Stop", "", R"({"command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/stop-notes.cjs"]})"));
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->Origin, "catalog");
  EXPECT_EQ(stop->Status, "unknown");
  EXPECT_EQ(stop->Kit, "velcana");
  EXPECT_FALSE(stop->Mutable);
  EXPECT_EQ(stop->ReadOnlyReason, "catalog-only until registered in harness");
  EXPECT_EQ(stop->SettingsPath, "");
  EXPECT_EQ(stop->Fingerprint, "");

  const HookSummary* codex_row = ByKey(rows, codex.IdentityKey);
  ASSERT_NE(codex_row, nullptr);
  EXPECT_EQ(codex_row->Harness, "codex");
  EXPECT_EQ(codex_row->Status, "not_registered");
  EXPECT_FALSE(codex_row->Mutable);

  // Five claude rows (the duplicate echo and the manifest's repeat of the
  // guard add none), the catalog row and the recipe; sorted.
  EXPECT_EQ(rows.size(), 6u);
  for (size_t i = 1; i < rows.size(); ++i) {
    const HookSummary& a = rows[i - 1];
    const HookSummary& b = rows[i];
    // The tuples compare harness first, then event, then name, so codex rows follow those of
    // claude-code. Equal tuples are allowed.
    EXPECT_LE(std::tie(a.Harness, a.Event, a.Name), std::tie(b.Harness, b.Event, b.Name));
  }
  EXPECT_EQ(log.text, "");
}

TEST(HookBrowser, RegistrationsOnlyForTheDefaultHomeOrTheVariables) {
  Home h;
  WriteFixture(h);
  const std::string other = h.user + "/elsewhere";
  // The kits path is empty, so no manifest can supply a row and the empty result speaks for the
  // settings alone.
  Result<std::vector<HookSummary>> rows = ListHooks(kBg, "", other);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  // Points at the same .claude folder as before; what changes is that it is now named explicitly,
  // which is enough for a product home that is not the default.
  h.env.Set("ZOLVANE_CLAUDE_HOME", h.claude);
  rows = ListHooks(kBg, "", other);
  ASSERT_TRUE(rows.ok());
  EXPECT_NE(ByKey(*rows, kGuardKey), nullptr);
}

TEST(HookBrowser, BrokenSettingsIsOneLogLineAndTheRestIsListed) {
  Home h;
  WriteFixture(h);
  // The first text is not JSON, the second has a string where an event's list belongs, and the
  // third has a list in place of the object of events.
  for (const char* bad : {"{not json", R"({"hooks": {"Stop": "one"}})", R"({"hooks": [1]})"}) {
    h.Write(".claude/settings.json", bad);
    StringLog log;
    Result<std::vector<HookSummary>> rows = ListHooks(kBg, h.kits, h.zv, {&log});
    ASSERT_TRUE(rows.ok());
    EXPECT_NE(log.text.find("[browsers] list claude harness hooks: "), std::string::npos) << bad;
    // The custom hook appears in the settings only, so its absence shows that nothing was taken
    // from the bad file.
    EXPECT_EQ(ByKey(*rows, kCustomKey), nullptr) << bad;
    // The catalog still comes through.
    const HookSummary* guard = ByKey(*rows, kGuardKey);
    ASSERT_NE(guard, nullptr) << bad;
    // The manifest declares the guard under the same key. With good settings the registered row
    // hides that declaration; here it surfaces as a catalog row.
    EXPECT_EQ(guard->Origin, "catalog");
  }
}

TEST(HookBrowser, DisableThenEnableComesBackUnderTheSameKey) {
  Home h;
  WriteFixture(h);
  Result<std::vector<HookSummary>> before = ListHooks(kBg, h.kits, h.zv);
  ASSERT_TRUE(before.ok());
  const HookSummary* guard = ByKey(*before, kGuardKey);
  ASSERT_NE(guard, nullptr);

  // Passes the fingerprint from the listing, which ties the change to the text the caller saw; an
  // outdated one is refused, as RefusalsWriteNothing shows.
  Result<HookMutation> off =
      MutateHookRegistration(kBg, h.kits, h.zv, kGuardKey, false, guard->Fingerprint);
  ASSERT_TRUE(off.ok()) << off.error().Message();
  EXPECT_EQ(off->IdentityKey, kGuardKey);
  EXPECT_EQ(off->Status, "not_registered");
  const std::string after_off = testing::ReadFile(h.settings);
  // The write changes the text, so the result carries a new fingerprint. The next call must use
  // this one, not the one from the first listing.
  EXPECT_EQ(off->Fingerprint, digest::Sha256Hex(after_off));
  ASSERT_FALSE(off->BackupPath.empty());
  // The backup holds the settings as they were before the change, byte for byte.
  EXPECT_EQ(testing::ReadFile(off->BackupPath), kSettings);
  // The recipe has to be on disk by now: the entry is gone from the settings, and this is what
  // switching on will restore it from.
  EXPECT_TRUE(harnessconfig::LoadRestoreRecipe(h.zv, kGuardKey).ok());
  EXPECT_EQ(after_off.find("Pre-Commit-Guard"), std::string::npos);
  // The other entries and members stay.
  json::Value doc = *json::Decode(after_off);
  EXPECT_EQ(doc.GetString("theme"), "dark");
  for (const char* kept : {"my-check.cjs", "echo", "session-log.cjs"})
    EXPECT_NE(after_off.find(kept), std::string::npos) << kept;

  Result<std::vector<HookSummary>> mid = ListHooks(kBg, h.kits, h.zv);
  ASSERT_TRUE(mid.ok());
  const HookSummary* off_row = ByKey(*mid, kGuardKey);
  ASSERT_NE(off_row, nullptr);
  // Velcana's manifest still declares this key, so not_registered, and not unknown, shows that the
  // recipe's row takes precedence over the catalog's.
  EXPECT_EQ(off_row->Status, "not_registered");
  EXPECT_EQ(off_row->Source, "kit");
  EXPECT_TRUE(off_row->Mutable);

  // Runs without a kits folder, because the recipe alone is enough to put the entry back.
  Result<HookMutation> on = MutateHookRegistration(kBg, "", h.zv, kGuardKey, true, off->Fingerprint);
  ASSERT_TRUE(on.ok()) << on.error().Message();
  EXPECT_EQ(on->Status, "registered");
  EXPECT_EQ(on->Fingerprint, digest::Sha256Hex(testing::ReadFile(h.settings)));
  // The recipe is gone once the entry is restored.
  EXPECT_FALSE(harnessconfig::LoadRestoreRecipe(h.zv, kGuardKey).ok());

  Result<std::vector<HookSummary>> after = ListHooks(kBg, h.kits, h.zv);
  ASSERT_TRUE(after.ok());
  const HookSummary* back = ByKey(*after, kGuardKey);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Status, "registered");
  EXPECT_EQ(back->Fingerprint, on->Fingerprint);
  // The kit is again torvik, from the plugin folder, and not velcana, whose manifest also names
  // the guard.
  EXPECT_EQ(back->Kit, "torvik");
}

TEST(HookBrowser, RefusalsWriteNothing) {
  Home h;
  WriteFixture(h);
  harnessconfig::RestoreRecipe codex;
  codex.IdentityKey = "codex|Stop||{\"command\":\"notify.cjs\"}";
  codex.Harness = "codex";
  codex.Event = "Stop";
  codex.EntryIdentity = R"({"command":"notify.cjs"})";
  codex.Entry = json::Value(json::Object{{"command", "notify.cjs"}});
  ASSERT_TRUE(harnessconfig::SaveRestoreRecipe(h.zv, codex).ok());
  // A well-formed digest of some other text, so the refusal is about a mismatch and not about the
  // form of the value.
  const std::string stale = digest::Sha256Hex("what the page saw before");

  struct Case {
    std::string key;
    bool enable;
    // The reason is the part after the common prefix. A key of blanks counts as none, and the
    // codex hook is refused both ways but with different wording for off and on.
    std::string fingerprint, reason;
  } cases[] = {
      {"  \t", false, "", "identity key is required"},
      {kCustomKey, false, "", "custom hook — harness registration is read-only"},
      {"claude-code|Stop||{\"command\":\"gone.cjs\"}", true, "", "hook not found"},
      {codex.IdentityKey, false, "", "hook is read-only"},
      {codex.IdentityKey, true, "", "codex hook registration is read-only in beta"},
      {kGuardKey, false, stale, "harnessconfig: " + h.settings + " changed since last read"},
  };
  for (const Case& c : cases) {
    Result<HookMutation> got = MutateHookRegistration(kBg, h.kits, h.zv, c.key, c.enable, c.fingerprint);
    ASSERT_FALSE(got.ok()) << c.reason;
    EXPECT_TRUE(errors::Is(got.error(), ErrHookMutationRejected())) << got.error().Message();
    // Compares the beginning only, so further detail may follow the reason.
    EXPECT_TRUE(strutil::HasPrefix(got.error().Message(),
                                   "browsers: hook mutation rejected before any write was "
                                   "attempted: " +
                                       c.reason))
        << got.error().Message();
    // Checked after each case, so the case that wrote to the file is the one named.
    EXPECT_EQ(testing::ReadFile(h.settings), kSettings) << c.reason;
  }
  // The stale one is still the editor's conflict underneath.
  Result<HookMutation> conflict = MutateHookRegistration(kBg, "", h.zv, kGuardKey, false, stale);
  EXPECT_TRUE(errors::Is(conflict.error(), harnessconfig::ErrConfigChanged()));
  // A refusal must leave no recipe either, or the guard would have a restore recipe while still
  // being registered.
  EXPECT_FALSE(harnessconfig::LoadRestoreRecipe(h.zv, kGuardKey).ok());
  struct stat st;
  // Stat failing on the backups folder shows that no backup was made, so the refusal came before
  // the first step that writes.
  EXPECT_NE(::stat((h.zv + "/backups").c_str(), &st), 0);
}

TEST(HookBrowser, EditorFailuresPassUnwrapped) {
  Home h;
  WriteFixture(h);
  // Enabling a hook that is registered and has no recipe.
  Result<HookMutation> got = MutateHookRegistration(kBg, "", h.zv, kGuardKey, true, "");
  ASSERT_FALSE(got.ok());
  // The absence of the rejected sentinel lets a caller tell a failure in the settings editor from
  // a request turned down beforehand. The settings still have to be untouched.
  EXPECT_FALSE(errors::Is(got.error(), ErrHookMutationRejected())) << got.error().Message();
  EXPECT_EQ(testing::ReadFile(h.settings), kSettings);
}

}  // namespace
}  // namespace zv::browsers
