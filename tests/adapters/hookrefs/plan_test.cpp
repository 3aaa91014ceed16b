// The hook plan: referenced scripts, exported hook folders, support folders
// without test material, owners, and destination collisions.
#include "adapters/hookrefs/plan.h"

#include <gtest/gtest.h>

#include "memsource.h"

namespace zv::hookrefs {
namespace {

using testing::BasicSource;
using testing::CheckingSource;
using testing::FullSource;
using testing::MemKits;
using testing::ReadAheadSource;
using testing::WalkingSource;

// The in-memory sources ignore the context they are handed, so one background context, never
// cancelled here, serves the calls in these tests.
const ctx::Context kCtx = ctx::Context::Background();

// Builds and parses a hook document with one "Stop" event holding one group, and one handler per
// command in the order given. The first command is therefore "group 0 handler 0" in the error
// texts checked below. An empty list gives a group without handlers.
DocumentPtr Manifest(std::vector<std::string> commands) {
  std::string handlers;
  for (const auto& c : commands) {
    if (!handlers.empty()) handlers += ",";
    // Quoting through json::Quote lets a command hold double quotes or backslashes without
    // breaking the text that is put together here.
    handlers += R"({"type":"command","command":)" + json::Quote(c) + "}";
  }
  auto doc = Parse(R"({"hooks":{"Stop":[{"hooks":[)" + handlers + "]}]}}");
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  // A parse failure is recorded above without stopping the test, and the null returned here means
  // "no manifest" to BuildPlan, so later failures in the same test may only be a result of the
  // first.
  return doc.ok() ? *doc : nullptr;
}

// Shapes paths like a kit's hook export list: a sequence of mappings with a "path" each. The name
// is the same for all of them, so no test here can tell entries apart by it.
json::Value Export(std::vector<std::string> paths) {
  json::Array a;
  for (auto& p : paths) a.push_back(json::Object{{"name", "h"}, {"path", p}});
  return json::Value(a);
}

// "path@owner" for each planned file.
std::vector<std::string> Summary(const Plan& plan) {
  // The plan's own order is kept, so comparing a summary checks the sorting of the files as well
  // as which files and owners were chosen.
  std::vector<std::string> out;
  for (const auto& f : plan.Files) out.push_back(f.Path + "@" + f.Owner);
  return out;
}

// The rows come in near-miss pairs. "hooks/library" shares only its first letters with "hooks/lib"
// and is no support path; "testing.js" and "latest" contain "test" but are still included, because
// folder names are matched as whole segments and files by their ".spec." or ".test." part. Both
// matches ignore case.
TEST(HookPlanSupportPaths, Rules) {
  struct Case {
    std::string path;
    // include implies support in these rows: a path outside the support folders is never included,
    // while test material inside one is still a support path but is not included.
    bool support, include;
  } cases[] = {
      {"hooks/lib", true, true},
      {" hooks/lib/ ", true, true},
      {"hooks/lib/a.js", true, true},
      {"hooks/./lib//a.js", true, true},
      {"hooks/dravenhold/x/y.js", true, true},
      {"hooks/notifications/n.sh", true, true},
      {"hooks/library/a.js", false, false},
      {"hooks/run.sh", false, false},
      {"hooks/lib/tests/x.js", true, false},
      {"hooks/lib/Fixtures/y.json", true, false},
      {"hooks/lib/a/__TESTS__/z.js", true, false},
      {"hooks/lib/testdata/z", true, false},
      {"hooks/lib/__fixtures__/z", true, false},
      {"hooks/lib/fixture/z", true, false},
      {"hooks/lib/test/z", true, false},
      {"hooks/lib/util.spec.js", true, false},
      {"hooks/lib/util.TEST.ts", true, false},
      {"hooks/lib/testing.js", true, true},
      {"hooks/lib/latest/x.js", true, true},
  };
  // Both functions get the raw path, so each has to cope by itself with outer blanks, a trailing
  // slash, "./" and doubled slashes.
  for (const auto& c : cases) {
    EXPECT_EQ(IsDeclaredSupportPath(c.path), c.support) << c.path;
    EXPECT_EQ(IncludeDeclaredSupportFile(c.path), c.include) << c.path;
  }
}

TEST(HookPlanExportPaths, OnlySequencesOfMappings) {
  json::Array a;
  a.push_back(json::Object{{"path", "hooks/a.sh"}});
  a.push_back(json::Object{{"name", "no path"}});
  a.push_back(json::Object{{"path", 3}});
  a.push_back("hooks/not-a-mapping.sh");
  // Four entries give three results. A mapping whose path is missing or not a string still yields
  // an empty string, while an entry that is not a mapping is skipped altogether. Callers must
  // therefore expect empty paths in the result.
  EXPECT_EQ(HookExportPaths(json::Value(a)), (std::vector<std::string>{"hooks/a.sh", "", ""}));
  // A single mapping is not taken as a list of one, and a null value counts as no exports; neither
  // is an error.
  EXPECT_TRUE(HookExportPaths(json::Value(json::Object{{"path", "hooks/"}})).empty());
  EXPECT_TRUE(HookExportPaths(json::Value()).empty());
}

TEST(HookPlan, OwnerIsRequired) {
  MemKits kits;
  FullSource src(kits);
  // An empty owner list is refused with the same message whether or not there is a manifest. The
  // null entry is spelled DocumentPtr() because the elements of a braced list in a range loop must
  // share one type.
  for (DocumentPtr doc : {DocumentPtr(), Manifest({"echo"})}) {
    auto plan = BuildPlan(kCtx, src, {}, doc, {}, json::Value());
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().Message(), "hook plan: source owner is required");
  }
}

TEST(HookPlan, ReferencesExportsAndSupportFolders) {
  MemKits kits;
  // The two kits overlap on purpose: "kid" comes first in the owner list below and should win
  // where both have a file, while "base" fills in what "kid" lacks. Three of the files under
  // hooks/lib are test material that the walk must leave out.
  kits.File("kid", "hooks/run.sh", "kid run")
      .File("base", "hooks/run.sh", "base run")
      .File("base", "hooks/only-parent.sh", "parent")
      .File("kid", "hooks/lib/a.js", "kid a")
      .File("base", "hooks/lib/a.js", "base a")
      .File("base", "hooks/lib/b.js", "base b")
      .File("kid", "hooks/lib/tests/x.js")
      .File("kid", "hooks/lib/Fixtures/y.json")
      .File("kid", "hooks/lib/util.spec.js")
      .File("kid", "hooks/notifications/n.sh")
      .File("kid", "hooks/unused.sh")
      .File("kid", "hooks/dropped.sh");
  // The source keeps a reference to kits, not a copy, so kits must outlive it, and files added to
  // kits later are seen through it.
  FullSource src(kits);
  auto doc =
      Manifest({"${CLAUDE_PLUGIN_ROOT}/hooks/run.sh", "${CLAUDE_PLUGIN_ROOT}/hooks/only-parent.sh",
                "bash ${CLAUDE_PLUGIN_ROOT}/hooks/run.sh --again",
                "${CLAUDE_PLUGIN_ROOT}/hooks/dropped.sh"});
  // Returning false drops the handler, and its script with it: hooks/dropped.sh exists in "kid"
  // and would be planned if the callback let its handler through.
  auto retain = [](const std::string&, const Group&, const Handler& h) {
    return h.Command.find("dropped") == std::string::npos;
  };
  // None of the three exports adds a file: hooks/unused.sh is a plain script that no handler
  // names, and neither the manifest path nor "." brings in anything.
  auto plan = BuildPlan(kCtx, src, {"kid", "base"}, doc, retain,
                        Export({"hooks/unused.sh", "hooks/hooks.json", "."}));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // The plan carries the document it was given, even though the callback turned one of its
  // handlers away.
  EXPECT_EQ(plan->Document, doc);
  // Owners are merged file by file, not folder by folder: hooks/lib gives a.js from "kid" and b.js
  // from "base" in the same plan.
  EXPECT_EQ(Summary(*plan),
            (std::vector<std::string>{"hooks/lib/a.js@kid", "hooks/lib/b.js@base",
                                      "hooks/notifications/n.sh@kid", "hooks/only-parent.sh@base",
                                      "hooks/run.sh@kid"}));
  // Positions 0 and 4 are a.js and run.sh, the two files both kits have. Checking their data shows
  // that the content comes from the owner named in the plan, not just the label.
  EXPECT_EQ(plan->Files[0].Data, "kid a");
  EXPECT_EQ(plan->Files[4].Data, "kid run");
}

// A script that several handlers name and the export lists as well is
// looked up and read once, from the first owner that has it; a file the
// kit does not have is still looked for in its parent.
TEST(HookPlan, AScriptNamedSeveralTimesIsReadOnce) {
  MemKits kits;
  kits.File("kid", "hooks/run.sh", "kid run").File("base", "hooks/run.sh", "base run");
  kits.File("base", "hooks/only-parent.sh", "parent");
  FullSource src(kits);
  auto doc = Manifest({"${CLAUDE_PLUGIN_ROOT}/hooks/run.sh",
                       "bash ${CLAUDE_PLUGIN_ROOT}/hooks/run.sh --again",
                       "${CLAUDE_PLUGIN_ROOT}/hooks/only-parent.sh"});
  // An empty callback keeps all handlers. Each script is named by a handler and by the export
  // list, and run.sh twice in both.
  auto plan = BuildPlan(kCtx, src, {"kid", "base"}, doc, {},
                        Export({"hooks/run.sh", "hooks/only-parent.sh", "hooks/run.sh"}));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(Summary(*plan),
            (std::vector<std::string>{"hooks/only-parent.sh@base", "hooks/run.sh@kid"}));
  EXPECT_EQ(plan->Files[1].Data, "kid run");
  std::vector<std::string> looked;
  // The log also holds the checks for support folders, which are not the point here, so only
  // entries about the two scripts are kept. Their order shows that scripts are looked up sorted by
  // path, since the manifest names run.sh first.
  for (const std::string& op : kits.log)
    if (strutil::Contains(op, "hooks/run.sh") || strutil::Contains(op, "hooks/only-parent.sh"))
      looked.push_back(op);
  // A regular file is taken on its type check alone; where the first owner
  // lacks it, its absence is asked as before.
  EXPECT_EQ(looked, (std::vector<std::string>{
                        "regular kid hooks/only-parent.sh", "exists kid hooks/only-parent.sh",
                        "regular base hooks/only-parent.sh", "read base hooks/only-parent.sh",
                        "regular kid hooks/run.sh", "read kid hooks/run.sh"}));
}

TEST(HookPlan, ExplicitSupportExportIsDeliveredEvenAsTestMaterial) {
  MemKits kits;
  kits.File("k", "hooks/lib/util.spec.js", "spec").File("k", "hooks/lib/tests/t.js");
  FullSource src(kits);
  // With a manifest: the walk skips test material, the explicit export wins.
  auto plan =
      BuildPlan(kCtx, src, {"k"}, Manifest({"true"}), {}, Export({"hooks/lib/util.spec.js"}));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // hooks/lib/tests/t.js lies in the same support folder but is not exported by name, so it stays
  // out.
  EXPECT_EQ(Summary(*plan), std::vector<std::string>{"hooks/lib/util.spec.js@k"});
  // Without a manifest: no support folder is walked and nothing is
  // reserved, but an explicit support export is still delivered.
  kits.File("k", "hooks/lib/other.js").File("k", "hooks/hooks.json/x");
  // Had hooks/lib been walked without a manifest, other.js would be in the plan too, as it is not
  // test material.
  plan = BuildPlan(kCtx, src, {"k"}, nullptr, {}, Export({"hooks/lib/util.spec.js"}));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(Summary(*plan), std::vector<std::string>{"hooks/lib/util.spec.js@k"});
}

TEST(HookPlan, ExportedFolderOverlay) {
  MemKits kits;
  kits.File("kid", "hooks/a.sh", "kid a")
      .File("kid", "hooks/hooks.json", "{}")
      .File("kid", "hooks/lib/tests/t.js")
      .File("kid", "hooks/lib/ok.js")
      .File("base", "hooks/a.sh", "base a")
      .File("base", "hooks/b/c.sh", "base c");
  FullSource src(kits);
  // White space around the path is trimmed before the trailing slash counts.
  auto plan = BuildPlan(kCtx, src, {"kid", "base"}, nullptr, {}, Export({" hooks/ "}));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // The trailing slash makes the export a folder, overlaid from both owners: "kid" wins a.sh and
  // "base" adds b/c.sh. The kit's own hooks/hooks.json and the test material under hooks/lib are
  // left out even though there is no manifest.
  EXPECT_EQ(Summary(*plan), (std::vector<std::string>{"hooks/a.sh@kid", "hooks/b/c.sh@base",
                                                      "hooks/lib/ok.js@kid"}));

  // A folder may be absent from some owners, as hooks/b is from "kid" above, but one that no owner
  // has is an error rather than an empty result.
  plan = BuildPlan(kCtx, src, {"kid", "base"}, nullptr, {}, Export({"hooks/missing/"}));
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Message(),
            R"(hook plan: exported directory "hooks/missing/" not found in effective kit source)");
}

TEST(HookPlan, UnreferencedExportedScriptIsNotDelivered) {
  MemKits kits;
  kits.File("k", "hooks/notify.sh");
  FullSource src(kits);
  // With a manifest, its handlers decide which plain scripts are delivered. The file exists, so
  // the empty plan comes from the missing reference and not from a failed lookup; an unused export
  // is not an error.
  auto plan = BuildPlan(kCtx, src, {"k"}, Manifest({"echo"}), {}, Export({"hooks/notify.sh"}));
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->Files.empty());
}

TEST(HookPlan, FilesSortedByBytes) {
  MemKits kits;
  kits.File("k", "hooks/a.sh").File("k", "hooks/B.sh");
  FullSource src(kits);
  // "B" is byte 0x42 and "a" is 0x61, so B.sh comes first. An order that ignores case, or one that
  // follows the handlers, would put a.sh first and fail.
  auto plan =
      BuildPlan(kCtx, src, {"k"},
                Manifest({"${CLAUDE_PLUGIN_ROOT}/hooks/a.sh", "${CLAUDE_PLUGIN_ROOT}/hooks/B.sh"}),
                {}, json::Value());
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(Summary(*plan), (std::vector<std::string>{"hooks/B.sh@k", "hooks/a.sh@k"}));
}

TEST(HookPlan, WindowsExportPathsUseBackslashes) {
  MemKits kits;
  kits.File("k", "hooks/lib/a.js");
  FullSource src(kits);
  // Naming the platform keeps the result the same on any host. MemKits looks paths up by their
  // exact text, so the backslashes must have become slashes before the source is asked.
  auto plan = BuildPlanFor("windows", kCtx, src, {"k"}, nullptr, {}, Export({"hooks\\lib\\a.js"}));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(Summary(*plan), std::vector<std::string>{"hooks/lib/a.js@k"});
}

TEST(HookPlan, SourceAbilities) {
  MemKits kits;
  // Dir puts a folder at hooks/run.sh in "k", while "base" has a regular file at the same path.
  // For "k", MemKits then says that the path exists but is not a file, which the last two blocks
  // rely on.
  kits.File("k", "hooks/lib/a.js").File("k", "hooks/x/y.sh").Dir("k", "hooks/run.sh");
  kits.File("base", "hooks/run.sh");
  {
    // Without walking: fine until a folder must be walked.
    CheckingSource src(kits);
    // A support file exported by name is looked up directly, so this source does not need to walk.
    auto plan = BuildPlan(kCtx, src, {"k"}, nullptr, {}, Export({"hooks/lib/a.js"}));
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    plan = BuildPlan(kCtx, src, {"k"}, nullptr, {}, Export({"hooks/x/"}));
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().Message(),
              R"(hook plan: source cannot walk exported hook directory "hooks/x")");
    // The manifest is what brings the support folders in. No handler needs a file, but hooks/lib
    // exists in "k" because of a.js, so it has to be walked and its absence of a walker is an
    // error, not a silent gap.
    plan = BuildPlan(kCtx, src, {"k"}, Manifest({"echo"}), {}, json::Value());
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(
        plan.error().Message(),
        R"(hook plan: source cannot walk required support directory "hooks/lib/" in kit "k")");
    // A manifest with no support folder present needs no walking.
    plan = BuildPlan(kCtx, src, {"base"}, Manifest({"echo"}), {}, json::Value());
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
  }
  auto doc = Manifest({"${CLAUDE_PLUGIN_ROOT}/hooks/run.sh"});
  {
    // A folder where a script is referenced is refused, even though the
    // parent has the file, when the source can tell regular files.
    CheckingSource src(kits);
    // The search ends at the first owner where the path exists in some form. Falling through to
    // "base" would deliver the parent's script and hide that the kit has a folder there.
    auto plan = BuildPlan(kCtx, src, {"k", "base"}, doc, {}, json::Value());
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(
        plan.error().Message(),
        R"(hook plan: event "Stop" group 0 handler 0 command: referenced file "hooks/run.sh" in kit "k" is not a regular file)");
  }
  {
    // A source that cannot tell just reads (and fails on the folder).
    WalkingSource src(kits);
    // Without a type check, "k" is chosen because Exists is true for a folder as well. MemKits
    // then has no file to read, and that read error is passed on instead of trying "base".
    auto plan = BuildPlan(kCtx, src, {"k", "base"}, doc, {}, json::Value());
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(
        plan.error().Message(),
        R"(hook plan: event "Stop" group 0 handler 0 command: read referenced file "hooks/run.sh" from kit "k": no such file)");
  }
}

TEST(HookPlan, SourceFailures) {
  auto doc = Manifest({"${CLAUDE_PLUGIN_ROOT}/hooks/run.sh"});
  // setup fills an empty kit set, a null manifest means only exports are planned, and message is
  // the complete error text, so a changed prefix or quote fails the case.
  struct Case {
    std::string name;
    std::function<void(MemKits&)> setup;
    DocumentPtr manifest;
    json::Value exports;
    std::string message;
  } cases[] = {
      {"missing reference", [](MemKits&) {}, doc, json::Value(),
       R"(hook plan: event "Stop" group 0 handler 0 command: referenced file "hooks/run.sh" not found in effective kit source)"},
      // A bare path cut at a blank: the refusal says how to write it.
      {"a command line cut at a blank", [](MemKits& k) { k.File("kid", "hooks/dir one/a.sh"); },
       Manifest({"${CLAUDE_PLUGIN_ROOT}/hooks/dir one/a.sh go"}), json::Value(),
       R"(hook plan: event "Stop" group 0 handler 0 command: referenced file "hooks/dir" not found in effective kit source; a command line is split at its blanks, so write a script path that holds one in double quotes ("\"${CLAUDE_PLUGIN_ROOT}/hooks/dir one/pre.sh\" arg"), or the path alone in "command" and its arguments in "args")"},
      {"exists fails", [](MemKits& k) { k.Fail("exists", "base", "hooks/run.sh"); }, doc,
       json::Value(),
       R"(hook plan: event "Stop" group 0 handler 0 command: check referenced file "hooks/run.sh" in kit "base": injected exists failure)"},
      {"type check fails",
       [](MemKits& k) { k.File("kid", "hooks/run.sh").Fail("regular", "kid", "hooks/run.sh"); },
       doc, json::Value(),
       R"(hook plan: event "Stop" group 0 handler 0 command: check referenced file type "hooks/run.sh" in kit "kid": injected regular failure)"},
      {"read fails",
       [](MemKits& k) { k.File("base", "hooks/run.sh").Fail("read", "base", "hooks/run.sh"); }, doc,
       json::Value(),
       R"(hook plan: event "Stop" group 0 handler 0 command: read referenced file "hooks/run.sh" from kit "base": injected read failure)"},
      {"exported support file missing", [](MemKits&) {}, nullptr, Export({"hooks/lib/gone.js"}),
       R"(hook plan: exported hook "hooks/lib/gone.js": referenced file "hooks/lib/gone.js" not found in effective kit source)"},
      {"exported folder check fails", [](MemKits& k) { k.Fail("exists", "base", "hooks/d"); },
       nullptr, Export({"hooks/d/"}),
       R"(hook plan: check exported directory "hooks/d/" in kit "base": injected exists failure)"},
      {"exported folder walk fails",
       [](MemKits& k) { k.File("kid", "hooks/d/x").Fail("walk", "kid", "hooks/d"); }, nullptr,
       Export({"hooks/d/"}), "injected walk failure"},
      {"exported folder read fails",
       [](MemKits& k) { k.File("kid", "hooks/d/x").Fail("read", "kid", "hooks/d/x"); }, nullptr,
       Export({"hooks/d/"}),
       R"(hook plan: read exported hook "hooks/d/x" from kit "kid": injected read failure)"},
      {"support folder check fails",
       [](MemKits& k) { k.File("kid", "hooks/run.sh").Fail("exists", "kid", "hooks/dravenhold"); },
       doc, json::Value(),
       R"(hook plan: check support directory "hooks/dravenhold/" in kit "kid": injected exists failure)"},
      {"support folder walk fails",
       [](MemKits& k) {
         // run.sh is put in place so that the handler's reference resolves and the walk failure is
         // the one reported. The failing path is written without a trailing slash because WalkDir
         // strips it before MemKits checks the name.
         k.File("kid", "hooks/run.sh")
             .File("base", "hooks/lib/a.js")
             .Fail("walk", "base", "hooks/lib");
       },
       doc, json::Value(),
       R"(hook plan: walk support directory "hooks/lib/" in kit "base": injected walk failure)"},
      {"support file read fails",
       [](MemKits& k) {
         // Here the folder can be walked and only one file in it cannot be read. The expected text
         // nests both steps, so folder, file and kit are all named.
         k.File("kid", "hooks/run.sh")
             .File("base", "hooks/lib/a.js")
             .Fail("read", "base", "hooks/lib/a.js");
       },
       doc, json::Value(),
       R"(hook plan: walk support directory "hooks/lib/" in kit "base": read support file "hooks/lib/a.js" from kit "base": injected read failure)"},
  };
  for (auto& c : cases) {
    // Each case runs with and without reading ahead, and the message must be the same. Reading
    // ahead reports no errors, just an empty entry for a path, so the lookup one by one has to
    // find the failure again and word it.
    for (bool ahead : {false, true}) {
      // A fresh kit set for each run keeps injected failures and the log from carrying over.
      MemKits kits;
      c.setup(kits);
      FullSource full(kits);
      ReadAheadSource reading(kits);
      // The cast gives both branches the common type const KitSource&, so src refers to one of the
      // two objects above and nothing is copied or cut down to the base class.
      const KitSource& src = ahead ? static_cast<const KitSource&>(reading) : full;
      auto plan = BuildPlan(kCtx, src, {"kid", "base"}, c.manifest, {}, c.exports);
      ASSERT_FALSE(plan.ok()) << c.name << (ahead ? " (read ahead)" : "");
      EXPECT_EQ(plan.error().Message(), c.message) << c.name << (ahead ? " (read ahead)" : "");
    }
  }
}

TEST(HookPlan, ScriptsReadAheadComeFromTheKitAndTheRestAsBefore) {
  MemKits kits;
  kits.File("kid", "hooks/a.sh", "kid a").File("base", "hooks/a.sh", "base a");
  kits.File("base", "hooks/b.sh", "base b");
  // c.sh is a good file that only the read ahead refuses to give, so an empty entry must mean
  // "look it up as usual" and not "missing".
  kits.File("kid", "hooks/c.sh", "kid c").Fail("ahead", "kid", "hooks/c.sh");
  // d.sh is not named by the first manifest; it is set up for the second plan at the end of this
  // test.
  kits.Dir("kid", "hooks/d.sh").File("base", "hooks/d.sh", "base d");
  auto doc = Manifest({"${CLAUDE_PLUGIN_ROOT}/hooks/a.sh", "${CLAUDE_PLUGIN_ROOT}/hooks/b.sh",
                       "${CLAUDE_PLUGIN_ROOT}/hooks/a.sh", "${CLAUDE_PLUGIN_ROOT}/hooks/c.sh"});
  ReadAheadSource src(kits);
  auto plan = BuildPlan(kCtx, src, {"kid", "base"}, doc, {},
                        Export({"hooks/a.sh", "hooks/b.sh", "hooks/c.sh"}));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(Summary(*plan),
            (std::vector<std::string>{"hooks/a.sh@kid", "hooks/b.sh@base", "hooks/c.sh@kid"}));
  std::vector<std::string> data;
  for (const File& f : plan->Files) data.push_back(f.Data);
  EXPECT_EQ(data, (std::vector<std::string>{"kid a", "base b", "kid c"}));
  // One pass over the kit for the named scripts, each once; only the ones
  // it did not give are looked up and read one by one.
  std::vector<std::string> reads;
  // Comparing rfind at position 0 is a prefix test. The log is gathered before the second plan is
  // built, because the same kits would go on adding entries to it.
  for (const std::string& op : kits.log)
    if (op.rfind("ahead ", 0) == 0 || op.rfind("read ", 0) == 0) reads.push_back(op);
  // a.sh was given ahead and needs no further read, b.sh is not in "kid" and is read from "base",
  // and c.sh is read from "kid" after all. "base" is not asked to read ahead.
  EXPECT_EQ(reads, (std::vector<std::string>{"ahead kid hooks/a.sh", "ahead kid hooks/b.sh",
                                             "ahead kid hooks/c.sh", "read base hooks/b.sh",
                                             "read kid hooks/c.sh"}));
  // A folder in the kit where a script is named is still refused, though
  // the parent has the file.
  auto refused = BuildPlan(kCtx, src, {"kid", "base"},
                           Manifest({"${CLAUDE_PLUGIN_ROOT}/hooks/d.sh"}), {}, json::Value());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().Message(),
      R"(hook plan: event "Stop" group 0 handler 0 command: referenced file "hooks/d.sh" in kit "kid" is not a regular file)");
}

// A walker that hands over a path outside the folder it was asked for.
class StrayWalker : public CheckingSource, public DirWalker {
 public:
  using CheckingSource::CheckingSource;
  // The folder asked for is ignored, and nothing is logged or checked, so the caller alone has to
  // notice the stray path.
  Status WalkDir(const ctx::Context&, const std::string&, const std::string&,
                 const Visit& visit) const override {
    // As plain text this path starts with "hooks/lib/", so a prefix test on it would pass. Only
    // after cleaning, which turns it into "hooks/run.sh", does it show that it leaves the folder;
    // the expected message quotes the cleaned form.
    return visit("hooks/lib/../run.sh");
  }
};

TEST(HookPlan, SupportWalkMustStayInItsFolder) {
  MemKits kits;
  // Without a file under hooks/lib the folder would not exist, and the walk under test would not
  // be started.
  kits.File("k", "hooks/lib/a.js");
  StrayWalker src(kits);
  auto plan = BuildPlan(kCtx, src, {"k"}, Manifest({"echo"}), {}, json::Value());
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(
      plan.error().Message(),
      R"(hook plan: walk support directory "hooks/lib/" in kit "k": support path "hooks/run.sh" escapes "hooks/lib/")");
}

TEST(HookPlanDestinations, Collisions) {
  // Paths are compared in a folded form, but the messages quote them as planned. The sharp s
  // literals are split in two because a \x escape takes in all the hex digits that follow, so an
  // "e" right after \x9F would be read as part of the number.
  struct Case {
    std::vector<std::string> planned;
    bool manifest;
    std::string message;  // "" when accepted
  } cases[] = {
      {{"hooks/Run.sh", "hooks/run.sh"},
       false,
       R"(hook plan: destination collision between "hooks/Run.sh" and "hooks/run.sh" on case/normalization-insensitive filesystems)"},
      {{"hooks/HOOKS.JSON"},
       true,
       R"(hook plan: destination "hooks/HOOKS.JSON" collides with generated manifest "hooks/hooks.json" on case/normalization-insensitive filesystems)"},
      {{"hooks/hooks.json"},
       true,
       R"(hook plan: destination "hooks/hooks.json" collides with generated manifest "hooks/hooks.json" on case/normalization-insensitive filesystems)"},
      {{"hooks/HOOKS.JSON"}, false, ""},
      {{"hooks/tools", "hooks/tools/a.sh"},
       false,
       R"(hook plan: destination collision: file "hooks/tools" is an ancestor of "hooks/tools/a.sh" on case/normalization-insensitive filesystems)"},
      {{"hooks/Tools", "hooks/tools/a.sh"},
       false,
       R"(hook plan: destination collision: file "hooks/Tools" is an ancestor of "hooks/tools/a.sh" on case/normalization-insensitive filesystems)"},
      {{"hooks/hooks.json/x"},
       true,
       R"(hook plan: destination "hooks/hooks.json/x" collides with generated manifest "hooks/hooks.json" because the manifest is its ancestor on case/normalization-insensitive filesystems)"},
      {{"hooks/Hooks.Json/x"},
       true,
       R"(hook plan: destination "hooks/Hooks.Json/x" collides with generated manifest "hooks/hooks.json" because the manifest is its ancestor on case/normalization-insensitive filesystems)"},
      {{"hooks"},
       true,
       R"(hook plan: destination collision: file "hooks" is an ancestor of "hooks/hooks.json" on case/normalization-insensitive filesystems)"},
      // Precomposed é against e + combining acute.
      {{"hooks/caf\xC3\xA9.sh", "hooks/cafe\xCC\x81.sh"},
       false,
       "hook plan: destination collision between \"hooks/caf\xC3\xA9.sh\" and "
       "\"hooks/cafe\xCC\x81.sh\" on case/normalization-insensitive filesystems"},
      // German sharp s against a double s.
      {{"hooks/Stra\xC3\x9F"
        "e.sh",
        "hooks/strasse.sh"},
       false,
       "hook plan: destination collision between \"hooks/Stra\xC3\x9F"
       "e.sh\" and "
       "\"hooks/strasse.sh\" on case/normalization-insensitive filesystems"},
      {{"hooks/a.sh", "hooks/b/a.sh", "hooks/lib/x.js"}, true, ""},
  };
  for (const auto& c : cases) {
    // The manifest path is reserved only when a manifest will be generated. That is why
    // hooks/HOOKS.JSON is refused in one row and accepted in another.
    std::vector<std::string> reserved;
    if (c.manifest) reserved.emplace_back("hooks/hooks.json");
    Status st = CheckDestinations(c.planned, reserved);
    // An accepted list leaves a status with an empty message, so one comparison covers both
    // outcomes.
    EXPECT_EQ(st.Message(), c.message) << c.planned[0];
  }
}

TEST(HookPlanDestinations, ReferenceToManifestIsRefused) {
  MemKits kits;
  // The file exists in the kit, so the reference itself resolves. The refusal comes from the
  // destination check, since the plan writes its own manifest to that path.
  kits.File("k", "hooks/hooks.json", "{}");
  FullSource src(kits);
  auto plan = BuildPlan(kCtx, src, {"k"}, Manifest({"cat ${CLAUDE_PLUGIN_ROOT}/hooks/hooks.json"}),
                        {}, json::Value());
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(
      plan.error().Message(),
      R"(hook plan: destination "hooks/hooks.json" collides with generated manifest "hooks/hooks.json" on case/normalization-insensitive filesystems)");
}

TEST(HookPlanDestinations, CollisionBetweenKitAndParentFiles) {
  MemKits kits;
  // The names differ only in case, so the overlay, which goes by exact path, keeps both instead of
  // letting "kid" hide the parent's file. The destination check is what stops one from overwriting
  // the other on a file system that ignores case.
  kits.File("kid", "hooks/lib/Util.js").File("base", "hooks/lib/util.js");
  FullSource src(kits);
  // The handler names no file; the manifest is there so that hooks/lib is walked in both kits.
  auto plan = BuildPlan(kCtx, src, {"kid", "base"}, Manifest({"echo"}), {}, json::Value());
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(
      plan.error().Message(),
      R"(hook plan: destination collision between "hooks/lib/Util.js" and "hooks/lib/util.js" on case/normalization-insensitive filesystems)");
}

}  // namespace
}  // namespace zv::hookrefs
