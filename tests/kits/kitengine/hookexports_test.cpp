// The hook checks of kit validate: the manifest a hook-exporting kit needs,
// and the wired and required scripts it must export as files.
#include "kits/kitengine/hookexports.h"

#include <gtest/gtest.h>

#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Wires hooks/guard.cjs to PreToolUse. The checks report the script by its path inside the kit,
// without the plugin root variable and the node command before it.
const char* kWired =
    R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"node ${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs"}]}]}})";

// hooks_exports is pasted in as raw YAML under "hooks:", so each entry must bring its own
// four-space indent and final newline.
void Kit(const TempDir& kits, const std::string& id, const std::string& hooks_exports,
         const std::string& extra = "") {
  WriteFile(kits.Join(id + "/kit.yaml"), "name: " + id + "\nversion: \"1.0.0\"\ndescription: d\n" +
                                             extra + "exports:\n  hooks:\n" + hooks_exports);
}

// Loads the kit as validation would and returns just the message texts in reported order, checking
// category and kit path on the way. It returns a value, so the fatal ASSERT macros cannot be used
// here.
std::vector<std::string> Messages(const TempDir& kits, const std::string& id) {
  auto src = kitsource::NewLocalFS(kits.path());
  EXPECT_TRUE(src.ok());
  auto kit = kitloader::Load(ctx::Context::Background(), **src, id,
                             {kitloader::WithUserOverridesDir("")});
  EXPECT_TRUE(kit.ok()) << (kit.ok() ? "" : kit.error().Message());
  std::vector<std::string> out;
  // EXPECT_TRUE does not stop the function, so this return keeps a failed load from being
  // dereferenced below.
  if (!kit.ok()) return out;
  for (const Violation& v :
       ValidateWiredHookExports(ctx::Context::Background(), **src, id, id + "/kit.yaml", *kit)) {
    EXPECT_EQ(v.Category, "hooks");
    EXPECT_EQ(v.KitPath, id + "/kit.yaml");
    out.push_back(v.Message);
  }
  return out;
}

TEST(StaticRequires, CommentsLiteralsAndCallForms) {
  const std::string src =
      "// require('./in-comment')\n"
      "/* require(\"./in-block\") */\n"
      "const s = \"require('./in-string')\";\n"
      "const t = `require('./in-template')`;\n"
      "const a = require ( './spaced' ) ;\n"
      "const b = require(\"../up\");\n"
      "const c = require('pkg');\n"
      "const d = obj.require('./method');\n"
      "const e = myrequire('./longer');\n"
      "const f = require('./two', 1);\n"
      "const g = require(`./tick`);\n"
      "const h = require('./last')";
  // Only relative paths in a plain call with one quoted argument survive. Text in comments,
  // strings and templates is skipped, as are the package name, the method call, the longer
  // identifier, the two-argument call and the backtick argument. Blanks around the parenthesis and
  // a missing final semicolon do no harm.
  EXPECT_EQ(StaticRequires(src), (std::vector<std::string>{"./spaced", "../up", "./last"}));
  // The scanned text is ('a\b'): a literal with a backslash is refused instead of being unescaped.
  // The next case never closes its quote.
  EXPECT_FALSE(ParseRequireCall("('a\\b')", 0).ok);
  EXPECT_FALSE(ParseRequireCall("('open", 0).ok);
}

TEST(HookExportPaths, FilesAndFolders) {
  auto v = kitloader::Value::MakeList({
      kitloader::Value::MakeMap({{"path", kitloader::Value::String(" ./hooks/a.cjs ")}}),
      kitloader::Value::MakeMap({{"path", kitloader::Value::String("hooks/lib/")}}),
      kitloader::Value::MakeMap({{"path", kitloader::Value::String("")}}),
      kitloader::Value::String("hooks/x.cjs"),
  });
  // The first path loses its blanks and leading "./" and counts as a file; the trailing slash
  // makes the second a folder and is kept. The empty path and the entry that is no map are skipped
  // without an error.
  HookExports e = HookExportPaths(v);
  EXPECT_EQ(e.files, (std::set<std::string>{"hooks/a.cjs"}));
  EXPECT_EQ(e.dirs, (std::vector<std::string>{"hooks/lib/"}));
}

TEST(WiredHookExports, DirectoryExportDoesNotCoverWiredScript) {
  ScopedHome home;
  TempDir kits;
  Kit(kits, "k", "    - {path: hooks/}\n");
  WriteFile(kits.Join("k/hooks/hooks.json"), kWired);
  // The script exists on disk, so the violation is about the export alone.
  WriteFile(kits.Join("k/hooks/guard.cjs"), "module.exports = 1;\n");
  EXPECT_EQ(Messages(kits, "k"),
            (std::vector<std::string>{
                "merged hooks.json wires hooks/guard.cjs (event PreToolUse) but the kit does not "
                "export it as a file; directory export hooks/ does not cover it because Cursor "
                "skips directory hook exports; runtimes that copy only exported hooks will miss "
                "it"}));
}

TEST(WiredHookExports, RequiredFiles) {
  ScopedHome home;
  TempDir kits;
  Kit(kits, "k",
      "    - {path: hooks/hooks.json}\n    - {path: hooks/guard.cjs}\n"
      "    - {path: hooks/common/index.js}\n    - {path: hooks/data.json}\n");
  WriteFile(kits.Join("k/hooks/hooks.json"), kWired);
  // Paths resolve from hooks/: ./lib/util finds util.js by adding the extension, and ./common
  // finds its index.js, which is exported and so raises nothing. ../../shared/x climbs out of the
  // kit, while ../top stays inside it but leaves hooks/.
  WriteFile(kits.Join("k/hooks/guard.cjs"),
            "require('./lib/util');\nrequire('./common');\nrequire('./data.json');\n"
            "require('../../shared/x');\nrequire('./gone');\nrequire('../top');\n");
  // This file is not exported, and its own require, which also resolves to hooks/gone, is not
  // reported: only guard.cjs is named for that path.
  WriteFile(kits.Join("k/hooks/lib/util.js"), "require('../gone');\n");
  // Resolved from the folder of the requiring file, so ./deep means hooks/common/deep.js.
  WriteFile(kits.Join("k/hooks/common/index.js"), "require('./deep');\n");
  WriteFile(kits.Join("k/hooks/common/deep.js"), "\n");
  // The file is exported and required, yet its content must not be scanned, since it is JSON and
  // not a script.
  WriteFile(kits.Join("k/hooks/data.json"), "require('./never-scanned')");
  // Has to exist; otherwise ../top would be reported as missing, like ./gone, and not as lying
  // outside hooks/.
  WriteFile(kits.Join("k/top.js"), "\n");
  // The findings for guard.cjs come first, in the order of its require calls, then those for
  // common/index.js, although that path sorts earlier by name.
  std::vector<std::string> want = {
      "hook hooks/guard.cjs requires hooks/lib/util.js but the kit does not export it as a file; "
      "add it to exports.hooks (or overrides.hooks in a child kit); runtimes that copy only "
      "exported hooks will fail to load hooks/guard.cjs",
      "hook hooks/guard.cjs requires ../../shared/x, which resolves outside the kit; hook "
      "dependencies must ship under hooks/",
      "hook hooks/guard.cjs requires hooks/gone, which does not exist as a file in the kit or its "
      "parent",
      "hook hooks/guard.cjs requires top.js, which is outside hooks/; Cursor installs hook "
      "exports outside hooks/ under their base name, so move it under hooks/",
      "hook hooks/common/index.js requires hooks/common/deep.js but the kit does not export it as "
      "a file; add it to exports.hooks (or overrides.hooks in a child kit); runtimes that copy "
      "only exported hooks will fail to load hooks/common/index.js",
  };
  EXPECT_EQ(Messages(kits, "k"), want);
}

TEST(WiredHookExports, ParentHoldsTheScript) {
  ScopedHome home;
  TempDir kits;
  Kit(kits, "base", "    - {path: hooks/hooks.json}\n    - {path: hooks/guard.cjs}\n");
  WriteFile(kits.Join("base/hooks/hooks.json"), kWired);
  WriteFile(kits.Join("base/hooks/guard.cjs"), "require('./missing');\n");
  // The child has no hooks folder or exports of its own, so the manifest, the script and its
  // export all come from base. The violation is still filed under child/kit.yaml, which Messages
  // checks.
  WriteFile(kits.Join("child/kit.yaml"),
            "name: child\nversion: \"1.0.0\"\ndescription: d\nextends: base\n");
  std::vector<std::string> got = Messages(kits, "child");
  EXPECT_EQ(got, (std::vector<std::string>{"hook hooks/guard.cjs requires hooks/missing, which "
                                           "does not exist as a file in the kit or its parent"}));
}

TEST(WiredHookExports, LibraryOnlyExportIsNotChecked) {
  ScopedHome home;
  TempDir kits;
  Kit(kits, "k", "    - {path: hooks/lib/util.cjs}\n");
  // Reading this manifest would give a parse violation, as in the next test, so the empty result
  // shows that a kit exporting only library files is passed over before that.
  WriteFile(kits.Join("k/hooks/hooks.json"), "not json");
  EXPECT_TRUE(Messages(kits, "k").empty());
}

TEST(WiredHookExports, BrokenManifestIsOneViolation) {
  ScopedHome home;
  TempDir kits;
  Kit(kits, "k", "    - {path: hooks/hooks.json}\n    - {path: hooks/guard.cjs}\n");
  // guard.cjs is never written either, but an unreadable manifest ends the check with its own
  // violation and no follow-up ones.
  WriteFile(kits.Join("k/hooks/hooks.json"), "{");
  std::vector<std::string> got = Messages(kits, "k");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("parse hooks/hooks.json from kit \"k\""), std::string::npos) << got[0];
}

TEST(HooksManifest, TopLevelEntrypointNeedsManifest) {
  ScopedHome home;
  TempDir kits;
  // One script directly under hooks/ is enough to demand a manifest; kit "lib" differs only in
  // lacking it.
  Kit(kits, "k", "    - {path: hooks/lib/util.cjs}\n    - {path: hooks/guard.cjs}\n");
  Kit(kits, "lib", "    - {path: hooks/lib/util.cjs}\n");
  auto src = kitsource::NewLocalFS(kits.path());
  ASSERT_TRUE(src.ok());
  auto ctx = ctx::Context::Background();
  auto k = kitloader::Load(ctx, **src, "k", {kitloader::WithUserOverridesDir("")});
  ASSERT_TRUE(k.ok()) << k.error().Message();
  auto v = ValidateHooksManifest(ctx, **src, "k", "k/kit.yaml", *k);
  // Must be fatal, because the lines below dereference v.
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Category, "hooks");
  EXPECT_NE(v->Message.find("missing hooks/hooks.json - add a manifest"), std::string::npos);
  EXPECT_NE(v->Message.find("\"command\":\"${CLAUDE_PLUGIN_ROOT}/hooks/<script>\""),
            std::string::npos);
  auto lib = kitloader::Load(ctx, **src, "lib", {kitloader::WithUserOverridesDir("")});
  ASSERT_TRUE(lib.ok());
  EXPECT_FALSE(ValidateHooksManifest(ctx, **src, "lib", "lib/kit.yaml", *lib).has_value());
  // An entrypoint lies directly in hooks/ and ends in .cjs; the other two paths each miss one of
  // these conditions.
  EXPECT_TRUE(IsTopLevelHookEntrypoint("hooks/guard.cjs"));
  EXPECT_FALSE(IsTopLevelHookEntrypoint("hooks/lib/util.cjs"));
  EXPECT_FALSE(IsTopLevelHookEntrypoint("hooks/guard.js"));
}

}  // namespace
}  // namespace zv::kitengine
