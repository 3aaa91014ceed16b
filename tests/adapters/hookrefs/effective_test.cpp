// The effective hook manifest: the kit's, its parent's or both merged, the
// owners, and the refusal of kits that export hooks without a manifest.
#include "adapters/hookrefs/effective.h"

#include <gtest/gtest.h>

#include "memsource.h"

namespace zv::hookrefs {
namespace {

using testing::BasicSource;
using testing::FullSource;
using testing::MemKits;

const ctx::Context kCtx = ctx::Context::Background();

// Both manifests hook the same event, Stop, so a merge has to join two lists and its order shows.
// The base also has a key the kid lacks, extra, which shows whether a merge carries over what only
// the parent has.
const std::string kKidManifest =
    R"({"description":"kid","hooks":{"Stop":[{"hooks":[{"type":"command","command":"kid"}]}]}})";
const std::string kBaseManifest =
    R"({"description":"base","extra":1,"hooks":{"Stop":[{"hooks":[{"type":"command","command":"base"}]}]}})";

// Export({}) gives an empty array, which the tables keep apart from the default json::Value() of a
// kit with no exports at all.
json::Value Export(std::vector<std::string> paths) {
  json::Array a;
  for (auto& p : paths) a.push_back(json::Object{{"path", p}});
  return json::Value(a);
}

KitRef Kit(std::string name, std::string extends, json::Value exports) {
  return KitRef{std::move(name), std::move(extends), std::move(exports)};
}

TEST(HookManifestTests, DeclaresAndRequires) {
  // The two answers are independent. Declaring looks for the manifest's own path after trimming
  // and cleaning, so " hooks//hooks.json " counts. Requiring looks for the hooks folder itself or
  // an entry point in it: hooks/notify.sh counts, while hooks/lib/util.js and hooks/notifications/
  // do not. The last row passes a lone object in place of an array and counts as neither.
  struct Case {
    json::Value exports;
    // The trailing underscore is needed because requires is a keyword from C++20 on.
    bool declares, requires_;
  } cases[] = {
      {json::Value(), false, false},
      {Export({}), false, false},
      {Export({"hooks/hooks.json"}), true, false},
      {Export({" hooks//hooks.json "}), true, false},
      {Export({"hooks/lib/util.js", "hooks/notifications/"}), false, false},
      {Export({"hooks/notify.sh"}), false, true},
      {Export({"hooks/"}), false, true},
      {Export({"hooks"}), false, true},
      {Export({"", "."}), false, false},
      {Export({"scripts/x.sh"}), false, false},
      {Export({"hooks/hooks.json", "hooks/a.sh"}), true, true},
      {json::Value(json::Object{{"path", "hooks/a.sh"}}), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeclaresManifest(c.exports), c.declares) << json::Compact(c.exports);
    EXPECT_EQ(RequiresManifest(c.exports), c.requires_) << json::Compact(c.exports);
  }
}

TEST(HookManifestLoadOptional, FoundMissingAndFailures) {
  MemKits kits;
  // Each kit after good stops the load in a different way. The manifests of unreadable and odd
  // exist and hold valid JSON, so their errors come from the injected failure; broken needs no
  // file because its existence check already fails.
  kits.File("good", "hooks/hooks.json", kKidManifest)
      .Dir("folder", "hooks/hooks.json")
      .File("bad", "hooks/hooks.json", R"({"hooks":null})")
      .File("unreadable", "hooks/hooks.json", "{}")
      .Fail("read", "unreadable", "hooks/hooks.json")
      .Fail("exists", "broken", "hooks/hooks.json")
      .File("odd", "hooks/hooks.json", "{}")
      .Fail("regular", "odd", "hooks/hooks.json");
  FullSource src(kits);

  auto found = LoadOptional(kCtx, src, "good");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->Found);
  EXPECT_EQ(found->Document->Bytes(), kKidManifest);

  // Absence is an answer, not an error: the result is ok with Found false, and Document is null,
  // so callers must test before they use it.
  auto missing = LoadOptional(kCtx, src, "nobody");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->Found);
  EXPECT_EQ(missing->Document, nullptr);

  struct Case {
    std::string kit, message;
  } cases[] = {
      {"folder", R"(hooks/hooks.json in kit "folder" is not a regular file)"},
      {"bad",
       R"(parse hooks/hooks.json from kit "bad": parse hook manifest: hooks must be an object)"},
      {"unreadable", R"(read hooks/hooks.json from kit "unreadable": injected read failure)"},
      {"broken", R"(check hooks/hooks.json in kit "broken": injected exists failure)"},
      {"odd", R"(check hooks/hooks.json file type in kit "odd": injected regular failure)"},
  };
  for (const auto& c : cases) {
    auto r = LoadOptional(kCtx, src, c.kit);
    ASSERT_FALSE(r.ok()) << c.kit;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(HookManifestLoadEffective, ChoosesManifestAndOwners) {
  MemKits kits;
  // The kit lonely has a support file but no manifest, so it can serve both as a parent that adds
  // nothing and as a kid that falls back on its parent.
  kits.File("kid", "hooks/hooks.json", kKidManifest)
      .File("base", "hooks/hooks.json", kBaseManifest)
      .File("lonely", "hooks/lib/a.js");
  FullSource src(kits);
  const json::Value hooks = Export({"hooks/"});
  struct Case {
    std::string name;
    KitRef kit;
    std::vector<std::string> owners;
    std::string bytes;  // "" for no manifest; "merged" for the merge
  } cases[] = {
      {"own manifest, no parent", Kit("kid", "", hooks), {"kid"}, kKidManifest},
      {"own manifest, parent without one",
       Kit("kid", "lonely", hooks),
       {"kid", "lonely"},
       kKidManifest},
      {"parent's manifest unchanged",
       Kit("lonely", "base", hooks),
       {"lonely", "base"},
       kBaseManifest},
      {"both merged", Kit("kid", "base", hooks), {"kid", "base"}, "merged"},
      {"blank extends is no parent", Kit("kid", "  ", hooks), {"kid"}, kKidManifest},
      {"no hooks export installs none", Kit("kid", "base", json::Value()), {"kid", "base"}, ""},
      {"empty hooks export installs none", Kit("kid", "", Export({})), {"kid"}, ""},
      {"support-only export installs none",
       Kit("kid", "", Export({"hooks/lib/util.js"})),
       {"kid"},
       ""},
      {"declared manifest", Kit("kid", "", Export({"hooks/hooks.json"})), {"kid"}, kKidManifest},
  };
  for (const auto& c : cases) {
    auto r = LoadEffective(kCtx, src, &c.kit);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    // Owners lists the kit first and then its parent, even when the parent has no manifest or
    // nothing is installed. It is therefore checked before the rows without a document leave the
    // loop.
    EXPECT_EQ(r->Owners, c.owners) << c.name;
    if (c.bytes.empty()) {
      EXPECT_EQ(r->Document, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(r->Document, nullptr) << c.name;
    if (c.bytes != "merged") {
      // A manifest that comes from one kit keeps its source bytes; it is not laid out anew as a
      // merged one is.
      EXPECT_EQ(r->Document->Bytes(), c.bytes) << c.name;
      continue;
    }
    // In the merge the kid's description wins, the base's extra is kept, and the Stop lists are
    // joined with the base entry first. The result is written with two-space indents and a final
    // newline, so a change of key order or layout fails here too.
    EXPECT_EQ(r->Document->Bytes(), R"({
  "description": "kid",
  "extra": 1,
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "base"
          }
        ]
      },
      {
        "hooks": [
          {
            "type": "command",
            "command": "kid"
          }
        ]
      }
    ]
  }
}
)");
  }
}

TEST(HookManifestLoadEffective, Refusals) {
  MemKits kits;
  kits.File("broken", "hooks/hooks.json", "[")
      .File("kid", "hooks/hooks.json", kKidManifest)
      .Dir("dir", "hooks/hooks.json");
  FullSource src(kits);
  // The rows with an empty name and a bad parent export nothing, yet they are refused: names must
  // be valid even when no manifest would be installed. For a missing manifest the text follows the
  // export, "requiring" for entry points and "declares" for the manifest's own path.
  struct Case {
    std::string name;
    KitRef kit;
    std::string message;
  } cases[] = {
      {"entry points without a manifest", Kit("k", "p", Export({"hooks/notify.sh"})),
       R"(hook manifest: kit "k" exports hook entrypoints requiring hooks/hooks.json but neither it nor its parent provides that regular file)"},
      {"hooks folder without a manifest", Kit("k", "", Export({"hooks/"})),
       R"(hook manifest: kit "k" exports hook entrypoints requiring hooks/hooks.json but neither it nor its parent provides that regular file)"},
      {"declared without a manifest", Kit("k", "", Export({"hooks/hooks.json"})),
       R"(hook manifest: kit "k" declares hooks/hooks.json but neither it nor its parent provides that regular file)"},
      {"capital letters", Kit("Kid", "", Export({"hooks/"})),
       R"(hook manifest: invalid kit name "Kid": invalid kit id: must match ^[a-z0-9-]+$: "Kid")"},
      {"empty name", Kit("", "", json::Value()),
       R"(hook manifest: invalid kit name "": invalid kit id: must match ^[a-z0-9-]+$: "")"},
      {"bad parent", Kit("kid", "Base Kit", json::Value()),
       R"(hook manifest: invalid parent kit "Base Kit": invalid kit id: must match ^[a-z0-9-]+$: "Base Kit")"},
      {"parent manifest does not parse", Kit("kid", "broken", Export({"hooks/"})),
       R"(parse hooks/hooks.json from kit "broken": parse hook manifest: json: unexpected end of JSON input (line 1, column 2))"},
      {"manifest is a folder", Kit("dir", "", Export({"hooks/"})),
       R"(hooks/hooks.json in kit "dir" is not a regular file)"},
  };
  for (const auto& c : cases) {
    auto r = LoadEffective(kCtx, src, &c.kit);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
  auto none = LoadEffective(kCtx, src, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "hook manifest: kit is required");
}

TEST(HookManifestLoadEffective, InvalidNameReadsNothing) {
  MemKits kits;
  FullSource src(kits);
  KitRef kit = Kit("Kid", "", Export({"hooks/"}));
  auto r = LoadEffective(kCtx, src, &kit);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidKitID()));
  // The empty log shows that the name is checked before the source is asked for anything.
  EXPECT_TRUE(kits.log.empty());
}

TEST(HookManifestLoadEffective, WithoutFileTypeCheck) {
  // A source that cannot tell regular files reads the manifest directly.
  MemKits kits;
  kits.File("kid", "hooks/hooks.json", kKidManifest);
  BasicSource src(kits);
  // An entry point makes the manifest compulsory, so this load succeeds only if the file is found
  // without the type check.
  KitRef kit = Kit("kid", "", Export({"hooks/run.sh"}));
  auto r = LoadEffective(kCtx, src, &kit);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Document->Bytes(), kKidManifest);
}

}  // namespace
}  // namespace zv::hookrefs
