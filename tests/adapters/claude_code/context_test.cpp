/*
 * Pins down how an emit request is sorted into a destination class, how emitted text is scrubbed
 * of invisible characters, how callbacks travel in a context, how the Claude home and plugins root
 * come from the environment, and how raw settings JSON is decoded. The tests share no state: where
 * a test changes environment variables it does so through a local ScopedEnv. Warnings go to a
 * StringWriter, so their exact text can be compared along with the returned bytes.
 */
#include "adapters/claude_code/context.h"

#include <gtest/gtest.h>

#include "adapters/framework/homes.h"
#include "adapters/framework/observer.h"
#include "base/io/writer.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(ClassifyDestination, Table) {
  using runtimeinfo::Destination;
  struct Case {
    runtimeinfo::Destination dest;
    bool global, skip, plugin;
    DestinationClass want;
  };
  // An explicit destination wins over the flags: kNativeProject with global set still gives
  // NativeProject. With kNone the flags decide. Global alone gives NativeGlobal, even in plugin
  // mode, but global with skip gives OtherPluginTree. Without global, plugin mode gives
  // PluginProject, and no flag at all gives OtherPluginTree.
  const Case cases[] = {
      {Destination::kNativeGlobal, false, false, false, DestinationClass::NativeGlobal},
      {Destination::kNativeProject, true, false, false, DestinationClass::NativeProject},
      {Destination::kPluginGlobal, false, false, false, DestinationClass::PluginGlobal},
      {Destination::kPluginProject, false, false, false, DestinationClass::PluginProject},
      {Destination::kBuild, true, false, false, DestinationClass::Build},
      {Destination::kNone, true, false, false, DestinationClass::NativeGlobal},
      {Destination::kNone, true, true, false, DestinationClass::OtherPluginTree},
      {Destination::kNone, false, false, true, DestinationClass::PluginProject},
      {Destination::kNone, true, false, true, DestinationClass::NativeGlobal},
      {Destination::kNone, false, false, false, DestinationClass::OtherPluginTree},
  };
  for (const Case& c : cases) {
    framework::EmitRequest req;
    req.Destination = c.dest;
    req.Global = c.global;
    req.SkipActivation = c.skip;
    req.PluginMode = c.plugin;
    EXPECT_EQ(ClassifyDestination(req), c.want)
        << runtimeinfo::DestinationName(c.dest) << c.global << c.skip << c.plugin;
  }
}

TEST(ScrubEmitContent, RemovesInvisibleCharactersAndWarnsUnlessQuiet) {
  ScopedEnv env;
  // The character takes three bytes in UTF-8, yet the warning expected below counts it as one, so
  // the count is of characters and not of bytes.
  const std::string manifest = "{\"hooks\":\xE2\x80\x8B{}}";  // U+200B inside
  struct Case {
    const char* quiet;  // nullptr: unset
    bool warns;
  };
  // Of these values only "1" silences the warning; "0" and "yes" behave like an unset variable.
  // The scrubbed text is the same in all four cases, so being quiet never turns the scrub off.
  for (const Case c : {Case{nullptr, true}, Case{"1", false}, Case{"0", true}, Case{"yes", true}}) {
    if (c.quiet)
      env.Set("ZOLVANE_QUIET_EMITTER", c.quiet);
    else
      env.Unset("ZOLVANE_QUIET_EMITTER");
    // A new writer for each case keeps the warning of one case out of the comparison in the next.
    io::StringWriter warn;
    EXPECT_EQ(ScrubEmitContent(manifest, "hooks/hooks.json", &warn), "{\"hooks\":{}}");
    if (c.warns)
      EXPECT_EQ(warn.str(), "[!] skill emit: stripped 1 invisible chars from hooks/hooks.json\n");
    else
      EXPECT_EQ(warn.str(), "");
  }
}

TEST(ScrubEmitContent, BinaryAndNulContentPassUnchanged) {
  // The literal is split because b is a hex digit: written in one piece, it would be read as part
  // of the \x8B escape.
  const std::string zw =
      "a\xE2\x80\x8B"
      "b";
  io::StringWriter warn;
  // The extension is matched without regard to case, so .PNG marks the content as binary and the
  // invisible character stays.
  EXPECT_EQ(ScrubEmitContent(zw, "img/LOGO.PNG", &warn), zw);
  // The explicit length 3 keeps the NUL, which would otherwise end the string after x. It sits at
  // offset 1, inside the first 512 bytes, so the whole content is left alone despite its .txt
  // name.
  std::string nul = std::string("x\0y", 3) + zw;
  EXPECT_EQ(ScrubEmitContent(nul, "notes.txt", &warn), nul);
  // A NUL past the first 512 bytes does not stop the scrub.
  std::string late = std::string(600, 'a') + '\0' + zw;
  EXPECT_EQ(ScrubEmitContent(late, "notes.txt", &warn), std::string(600, 'a') + '\0' + "ab");
  EXPECT_EQ(ScrubEmitContent(zw, "hooks/run", &warn), "ab");  // no extension: text
  // Only a dot in the last path component starts an extension, and both slash and backslash
  // separate components.
  EXPECT_TRUE(IsTextPath("dir.png/file"));
  EXPECT_TRUE(IsTextPath("a\\b.x\\file"));
  EXPECT_FALSE(IsTextPath("a/b.SQLite3"));
}

// Both forms give the same bytes and the same warning wherever the first
// byte the scrub acts on sits: in the first or a later block of a long
// text, in a word or in the few bytes after the last full word.
TEST(ScrubEmitContent, TakingTheBytesOverGivesTheSameResult) {
  ScopedEnv env;
  env.Unset("ZOLVANE_QUIET_EMITTER");
  const std::string zw = "\xE2\x80\x8B";  // U+200B
  const std::string ascii(8195, 'a');     // two full blocks and three bytes
  // The offsets choose where the scrub first has to act. With blocks of 4096 bytes, 4100 lies four
  // bytes into the second block, and 8193 is the second of the three bytes left after two blocks.
  // The composed case changes bytes without removing a character: e plus U+0301 becomes U+00E9, so
  // removed is 0 and no warning is due.
  struct Case {
    std::string name, path, in, want;
    size_t removed;
  } cases[] = {
      {"plain ascii", "notes.md", ascii, ascii, 0},
      {"empty", "notes.md", "", "", 0},
      {"late in a word", "notes.md", ascii.substr(0, 4100) + zw + ascii.substr(4100),
       ascii, 1},
      {"in the last bytes", "notes.md", ascii + zw, ascii, 1},
      {"invalid byte", "notes.md", ascii.substr(0, 8193) + "\xFF" + "aa", ascii, 1},
      {"composed", "notes.md", ascii + "e\xCC\x81", ascii + "\xC3\xA9", 0},
      {"binary name", "logo.png", ascii + zw, ascii + zw, 0},
      {"nul at the start", "notes.md", std::string("\0", 1) + zw, std::string("\0", 1) + zw, 0},
  };
  for (const Case& c : cases) {
    io::StringWriter by_view, by_value;
    // The by-value form may consume its argument, so it gets a copy and c.in stays intact for the
    // view form and the next comparison.
    std::string copy = c.in;
    EXPECT_EQ(ScrubEmitContent(std::string_view(c.in), c.path, &by_view), c.want) << c.name;
    EXPECT_EQ(ScrubEmitContent(std::move(copy), c.path, &by_value), c.want) << c.name;
    EXPECT_EQ(by_value.str(), by_view.str()) << c.name;
    std::string warned = c.removed ? "[!] skill emit: stripped " + std::to_string(c.removed) +
                                         " invisible chars from " + c.path + "\n"
                                   : "";
    EXPECT_EQ(by_view.str(), warned) << c.name;
  }
}

TEST(ContextValues, CarryObserverAndSnapshotFunction) {
  ctx::Context base = ctx::Context::Background();
  // A context that carries nothing yields empty callbacks, so callers must test them before
  // calling.
  EXPECT_FALSE(framework::MutationObserverFrom(base).before);
  EXPECT_FALSE(framework::HookRuntimeSnapshotFrom(base));
  std::string seen;
  ctx::Context c = framework::WithMutationObserverWithRemoval(
      base,
      [&](const std::string& p) {
        seen = p;
        return Error();
      },
      nullptr, nullptr, nullptr);
  // The snapshot function is added on top of the context that already holds the observer. Both are
  // then read from the result, which shows that the second value does not displace the first.
  c = framework::WithHookRuntimeSnapshot(
      c, [](const ctx::Context&, const std::vector<std::string>& paths) {
        return Result<framework::HookRuntimeSnapshot>(
            framework::HookRuntimeSnapshot{"b1", std::to_string(paths.size())});
      });
  framework::MutationObserver obs = framework::MutationObserverFrom(c);
  ASSERT_TRUE(obs.before);
  EXPECT_FALSE(obs.after);
  // A default Error means success and converts to false, so this checks that the callback ran
  // without failing.
  EXPECT_FALSE(obs.before("/x"));
  EXPECT_EQ(seen, "/x");
  auto snap = framework::HookRuntimeSnapshotFrom(c)(c, {"a", "b"});
  ASSERT_TRUE(snap.ok());
  // The callback puts the number of paths in Recovery, so "2" proves that both paths reached it.
  EXPECT_EQ(snap->Recovery, "2");
}

TEST(Homes, ClaudeHomeAndPluginsRoot) {
  ScopedHome home;
  ScopedEnv env;
  env.Unset("ZOLVANE_PLUGIN_DIR");
  auto h = framework::ResolveClaudeHomeFromEnv();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, home.home() + "/.claude");
  env.Set("ZOLVANE_CLAUDE_HOME", "rel/claude");
  // The override is returned as given: a relative path is not made absolute.
  EXPECT_EQ(*framework::ResolveClaudeHomeFromEnv(), "rel/claude");
  EXPECT_EQ(framework::ResolvePluginsRootFor("rel/claude"), "rel/claude/plugins");
  env.Set("ZOLVANE_PLUGIN_DIR", "p");
  // ZOLVANE_PLUGIN_DIR replaces the whole plugins root, and the Claude home passed in no longer
  // matters.
  EXPECT_EQ(framework::ResolvePluginsRootFor("rel/claude"), "p");
  env.Unset("ZOLVANE_CLAUDE_HOME");
  env.Unset("HOME");
  env.Unset("USERPROFILE");
  auto none = framework::ResolveClaudeHomeFromEnv();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message().rfind("plugin activation: cannot determine home directory: ", 0),
            0u);
  // With HOME still unset, USERPROFILE alone is enough to find the home.
  env.Set("USERPROFILE", "/w/u");
  EXPECT_EQ(*framework::ResolveClaudeHomeFromEnv(), "/w/u/.claude");
}

TEST(ClaudeSettings, RawReading) {
  TempDir dir;
  std::string p = dir.Join("settings.json");
  // A file that does not exist reads as empty settings, not as an error.
  auto missing = LoadClaudeSettingsRaw(p);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  // Numbers must keep their spelling (1.50, 1e3) and keys their order, so that reading and writing
  // settings back does not alter entries.
  WriteFile(p, "{\"n\": 1.50, \"hooks\": {\"x\": [1e3]}, \"a\": null}");
  auto s = LoadClaudeSettingsRaw(p);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_NE(s->Find("n"), nullptr);
  EXPECT_EQ(s->Find("n")->number_text(), "1.50");
  EXPECT_EQ(json::Compact(json::Value(*s)), "{\"n\":1.50,\"hooks\":{\"x\":[1e3]},\"a\":null}");

  struct Case {
    std::string text;
    std::string want;
  };
  // These inputs contain valid JSON but are still refused, each with its own message: null is not
  // an object, and one complete object must not be followed by another value.
  const Case cases[] = {
      {"null", "parse f: settings JSON must be an object"},
      {"{} {}", "parse f: trailing JSON content"},
      {"{\"a\":1}\n[]", "parse f: trailing JSON content"},
  };
  for (const Case& c : cases) {
    auto r = DecodeClaudeSettingsRaw(c.text, "f");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  for (std::string bad : {"", "  ", "{", "[1]"}) {
    auto r = DecodeClaudeSettingsRaw(bad, "f");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message().rfind("parse f: ", 0), 0u);
  }
}

}  // namespace
}  // namespace zv::claude_code
